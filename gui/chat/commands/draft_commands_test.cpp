// The draft commands through the real dispatcher over a real vault: a turn whose model (a fake
// OpenAI-compatible server on 127.0.0.1) proposes an edit and a deletion leaves draft rows and an
// unchanged library; the user's commit or discard of each kind settles them, a stale edit is
// refused, and the arguments are checked before any body runs.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "gui/chat/scheduler/chat_scheduler.h"
#include "gui/testing/chat_commands_fixture.h"
#include "infra/chat/store/create_delete_drafts.h"
#include "infra/chat/store/edit_drafts.h"
#include "infra/chat/store/message_reads.h"
#include "infra/library/document_creation.h"
#include "infra/library/document_reads.h"
#include "infra/library/version_writer.h"
#include "infra/testing/chat_model_fixture.h"
#include "testing/http_server.h"

namespace lorvex::gui::chat_test {
namespace {

using namespace std::chrono_literals;
using Script = std::function<std::vector<std::string>()>;

// Builds one model response that asks for several tools at once. Calls are numbered from 0, giving
// ids "call-0", "call-1" and so on, and the closing finish reason tells the client to run them and
// come back. The calls are captured by value because the script runs later, when the test's
// temporaries are gone.
Script tool_round(std::vector<std::pair<std::string, json>> calls) {
  return [calls] {
    std::vector<std::string> events;
    int index = 0;
    for (const auto& [name, arguments] : calls) {
      // The protocol carries a call's arguments as a string of JSON, not as a nested object, hence
      // the dump.
      events.push_back(chat::test::tool_call_event(index, "call-" + std::to_string(index), name,
                                                   arguments.dump()));
      ++index;
    }
    events.push_back(chat::test::finish_event("tool_calls"));
    events.push_back(chat::test::sse_done());
    return events;
  };
}

// A response with text and no tool calls, which ends the turn. A script therefore needs one
// `answer` as the last entry for each message sent.
Script answer(std::string text) {
  return [text] {
    return std::vector<std::string>{chat::test::content_event(text), chat::test::sse_done()};
  };
}

// Tests prepare documents and versions directly through the library and exercise the drafts
// through `call`. `vault` is the fixture's own handle on the open vault; a test that closes the
// vault releases it first.
class DraftCommands : public ChatCommandTest {
 protected:
  // Returns the document id and the id of its first version. A failed creation is recorded and
  // yields two empty strings, so the test goes on and later checks fail as well.
  std::pair<std::string, std::string> document(std::string_view title, std::string_view text) {
    auto d = library::create_document(*vault, title, "", text);
    EXPECT_TRUE(d) << (d ? "" : d.error().message());
    return d ? *d : std::pair<std::string, std::string>{};
  }
  // Adds a version on top of `parent`, which is how a test moves a document's head past the base
  // of an existing draft. The id is chosen here and returned even if the write failed; the
  // expectation reports that.
  std::string add_version(const std::string& doc, const std::string& parent, std::string_view md) {
    const std::string id = "ver-" + common::new_uuid_v4();
    auto r = library::add_document_version(*vault, id, doc, "human_reviewed", parent, md,
                                           library::kCreatedDocumentQuality, {});
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return id;
  }
  // Reads through the command rather than the tables, so the tests see the same rows as the draft
  // bar.
  json drafts(const std::string& session) {
    auto r = call("chat_edit_drafts", {{"sessionId", session}});
    EXPECT_TRUE(r.ok) << r.value.dump();
    return r.value;
  }
  // The message with the highest ordinal is the newest. The database lock is held until the
  // function returns.
  std::string last_message(const std::string& session) {
    auto db = vault->lock_db();
    auto t = db->query_optional_text(
        "SELECT content FROM chat_message WHERE session_id = ?1 ORDER BY ordinal DESC LIMIT 1",
        session);
    // The first test is for a failed query, the second for no value; both give an empty string, so
    // a caller's text search fails instead of dereferencing nothing.
    return t && *t ? **t : std::string();
  }
};

TEST_F(DraftCommands, ATurnProposesAnEditAndADeletionAndTheLibraryWaitsForTheUser) {
  install_chat_scheduler_starter();
  // The starter is a process-wide hook. Clearing it in a destructor also covers an ASSERT that
  // leaves the test early; otherwise later tests would open their vaults with a scheduler running.
  struct StarterReset {
    ~StarterReset() { runtime_starters().start_chat_scheduler = nullptr; }
  } starter_reset;
  // The vault was opened before the starter was installed: reopen it so the runtime starts the
  // scheduler.
  const std::string path = vault->path().string();
  // The path was copied out beforehand because this handle is gone from here on.
  vault.reset();
  ASSERT_TRUE(call("vault_close").ok);
  ASSERT_TRUE(call("vault_open", {{"path", path}}).ok);
  // The earlier handle belonged to the closed vault, so the helpers need the one the reopened
  // vault provides.
  vault = driver.state().vault_slot->vault();
  ASSERT_NE(vault, nullptr);

  auto [policy, policy_v1] =
      document("Password policy", "# Password policy\n\nReset every ninety days.\n");
  auto [memo, memo_v1] = document("Old memo", "Reset every thirty days.\n");

  // The server runs its handler outside the test's thread, so the script is guarded. Both are
  // declared before the server and so outlive it.
  std::mutex mutex;
  // Two requests make up the turn: the first response proposes the edit and the deletion together,
  // the second closes with text once the tool results have been sent back.
  std::deque<Script> script = {
      tool_round({{"kb_edit",
                   {{"document", "Password policy"},
                    {"edits", {{{"old_text", "ninety"}, {"new_text", "sixty"}}}}}},
                  {"kb_delete", {{"document", "Old memo"}, {"reason", "outdated"}}}}),
      answer("Proposed; please review the cards below."),
  };
  lorvex::testing::HttpServer server(
      [&](const lorvex::testing::RecordedRequest& r, lorvex::testing::HttpResponseWriter& w) {
        Script next;
        {
          std::lock_guard lock(mutex);
          // A request beyond the script gets a 500, so an extra round shows up as an error instead
          // of an invented answer.
          if (script.empty()) {
            w.reply(500, "unscripted");
            return;
          }
          // The entry is taken under the lock, but the reply is streamed after it is released.
          next = script.front();
          script.pop_front();
        }
        chat::test::sse_reply(next())(r, w);
      });
  activate_fake_provider(*vault, server.url("/v1/chat/completions"));
  chat_store::ChatSessionScope scope;
  scope.grounded_only = false;
  const std::string session = new_session(scope);

  // The message asks, in Chinese, to change the reset period of the Password policy and to delete
  // the Old memo. `chat_send` returns a request id while the turn is still running; its end
  // arrives as an event.
  auto sent = call("chat_send", {{"sessionId", session},
                                 {"text", "请修改 Password policy 的重置周期，并删除 Old memo"}});
  ASSERT_TRUE(sent.ok) << sent.value.dump();
  const std::string request = sent.value["requestId"];
  // Waits for any final state, not only "completed". A failed turn then ends the wait at once and
  // the assertion below prints its payload, instead of running into the 60-second limit.
  auto end = driver.wait_for_event("lorvex://chat-state", 60s, [&](const json& p) {
    const std::string s = p.value("state", "");
    return p.value("requestId", "") == request &&
           (s == "completed" || s == "failed" || s == "cancelled");
  });
  ASSERT_TRUE(end.has_value());
  ASSERT_EQ(end->payload["state"], "completed") << end->payload.dump();

  // Both proposals are drafts; the library is exactly as it was.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_edit_draft WHERE session_id = ?1 AND document_id = ?2 "
                  "AND base_version_id = ?3 AND revision = 1",
                  session, policy, policy_v1),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_delete_draft WHERE session_id = ?1 AND document_id = "
                  "?2 AND base_version_id = ?3 AND reason = 'outdated'",
                  session, memo, memo_v1),
            1);
  // Two documents with one version each. A third version or a missing document would mean that a
  // tool had written to the library itself.
  EXPECT_EQ(count("SELECT COUNT(*) FROM document_version"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_document"), 2);
  auto stored = chat_store::list_session_messages(*vault, session);
  ASSERT_TRUE(stored.has_value());
  // One user message and one answer; the tool steps hang on the answer, which is the last.
  ASSERT_EQ(stored->size(), 2u);
  ASSERT_EQ(stored->back().tool_steps.size(), 2u);
  EXPECT_EQ(stored->back().tool_steps[0].tool, "kb_edit");
  EXPECT_EQ(stored->back().tool_steps[0].status, chat_store::ToolStepStatus::ok);
  EXPECT_EQ(stored->back().tool_steps[1].tool, "kb_delete");
  EXPECT_EQ(stored->back().tool_steps[1].status, chat_store::ToolStepStatus::ok);

  const json list = drafts(session);
  ASSERT_EQ(list.size(), 2u) << list.dump();
  // Only the user's commit changes the library.
  auto edited = call("chat_edit_draft_commit",
                     {{"sessionId", session}, {"documentId", policy}, {"revision", 1}});
  ASSERT_TRUE(edited.ok) << edited.value.dump();
  // The document was created at version 1, so the commit writes version 2, with "ninety" replaced
  // by "sixty" and the rest of the text intact.
  EXPECT_EQ(edited.value["versionNo"], 2);
  EXPECT_EQ(*library::read_version_markdown(*vault, edited.value["versionId"].get<std::string>()),
            "# Password policy\n\nReset every sixty days.\n");
  auto deleted = call("chat_delete_draft_commit", {{"sessionId", session}, {"documentId", memo}});
  ASSERT_TRUE(deleted.ok) << deleted.value.dump();
  EXPECT_EQ(deleted.value, true);
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_document WHERE id = ?1", memo), 0);
  // A commit also uses up its draft, so both rows are gone from the list.
  EXPECT_TRUE(drafts(session).empty());

  // Stop the scheduler with the vault and wait for its workers before the server goes.
  auto scheduler = current_chat_scheduler(*driver.state().runtime);
  ASSERT_TRUE(scheduler.has_value());
  vault.reset();
  ASSERT_TRUE(call("vault_close").ok);
  // Polls for at most 1000 × 10 ms, about ten seconds, and leaves early once the workers are done.
  // The expectation after it catches a timeout.
  for (int i = 0; i < 1000 && !(*scheduler)->finished(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE((*scheduler)->finished());
}

// chat_send through the real scheduler: one turn whose model finds, outlines, summarises, reads
// and drafts, a second whose model uses every utility tool; each call is a started and a finished
// lorvex://chat-tool event and a stored step, the model reads each result in the next round, and
// the new document is a draft row until the user commits it.
TEST_F(DraftCommands, ChatSendRunsTheKnowledgeDraftingAndUtilityTools) {
  install_chat_scheduler_starter();
  struct StarterReset {
    ~StarterReset() { runtime_starters().start_chat_scheduler = nullptr; }
  } starter_reset;
  const std::string path = vault->path().string();
  vault.reset();
  ASSERT_TRUE(call("vault_close").ok);
  ASSERT_TRUE(call("vault_open", {{"path", path}}).ok);
  vault = driver.state().vault_slot->vault();
  ASSERT_NE(vault, nullptr);
  widen_chat_window();
  document("Password policy", "# Password policy\n\n## Reset\n\nReset every ninety days.\n");

  std::mutex mutex;
  // Keeps each request body in order of arrival, under the same mutex as the script. The checks at
  // the end read it after both turns have completed.
  std::vector<json> bodies;
  // Six responses for two turns: entries 0 to 2 serve the first message and 3 to 5 the second.
  // `bodies` uses the same numbering, so the results of round n are found in body n + 1. The
  // section read names its document "D1", the label that the results of the first round gave it.
  std::deque<Script> script = {
      tool_round({{"find_documents", {{"query", "password"}}},
                  {"document_outline", {{"document", "Password policy"}}},
                  {"vault_summary", json::object()}}),
      tool_round(
          {{"kb_read_section", {{"document", "D1"}, {"find", "ninety"}}},
           {"kb_create",
            {{"title", "Rotation notes"}, {"markdown", "# Rotation notes\n\nEvery 90 days.\n"}}}}),
      answer("Drafted; please review the card."),
      tool_round({{"current_datetime", {{"timezone", "utc"}}},
                  {"calculator", {{"expression", "90 * 4"}}},
                  {"unit_convert", {{"value", 90}, {"from", "d"}, {"to", "week"}}}}),
      tool_round({{"text_codec", {{"action", "md5"}, {"input", "abc"}}},
                  {"json_query", {{"json", R"({"days": [30, 90]})"}, {"path", "days[1]"}}}}),
      answer("360 days."),
  };
  lorvex::testing::HttpServer server(
      [&](const lorvex::testing::RecordedRequest& r, lorvex::testing::HttpResponseWriter& w) {
        Script next;
        {
          std::lock_guard lock(mutex);
          // Parsing without exceptions turns a malformed body into a discarded value instead of
          // throwing inside the server. Recording comes before the script check, so an unscripted
          // request also counts in the size check below.
          bodies.push_back(json::parse(r.body, nullptr, false));
          if (script.empty()) {
            w.reply(500, "unscripted");
            return;
          }
          next = script.front();
          script.pop_front();
        }
        chat::test::sse_reply(next())(r, w);
      });
  activate_fake_provider(*vault, server.url("/v1/chat/completions"));
  chat_store::ChatSessionScope scope;
  scope.grounded_only = false;
  const std::string session = new_session(scope);

  // Sends one message, waits for its end and returns its tool events as strings:
  // "started:calculator" for a start, "finished:calculator:ok" for an end. It uses EXPECT because
  // a lambda that returns a value cannot use ASSERT, so the missing end event is tested again
  // before use.
  auto run_turn = [&](const std::string& text) {
    // Cleared before the send; clearing afterwards could drop the first events of this very turn.
    driver.clear_events();
    auto sent = call("chat_send", {{"sessionId", session}, {"text", text}});
    EXPECT_TRUE(sent.ok) << sent.value.dump();
    const std::string request = sent.value.value("requestId", "");
    auto end = driver.wait_for_event("lorvex://chat-state", 60s, [&](const json& p) {
      const std::string s = p.value("state", "");
      return p.value("requestId", "") == request &&
             (s == "completed" || s == "failed" || s == "cancelled");
    });
    EXPECT_TRUE(end.has_value());
    if (end) EXPECT_EQ(end->payload["state"], "completed") << end->payload.dump();
    std::vector<std::string> steps;
    for (const auto& e : driver.events()) {
      // Other events, and those of other requests, are left out, so the returned order is that of
      // this turn's calls alone.
      if (e.name != "lorvex://chat-tool" || e.payload.value("requestId", "") != request) continue;
      steps.push_back(
          e.payload.value("phase", "") + ":" + e.payload.value("tool", "") +
          (e.payload["status"].is_string() ? ":" + e.payload["status"].get<std::string>() : ""));
    }
    return steps;
  };
  // A round reports its calls as started, then as finished. A document written from text has no
  // stored outline: the outline tool says so (degraded, shown as failed).
  using Round = std::vector<std::pair<std::string, std::string>>;
  // Builds the expected strings for a whole turn. A round with tools a and b gives started:a,
  // started:b, finished:a, finished:b, not alternating pairs; the next round begins only after
  // that.
  const auto steps = [](std::initializer_list<Round> rounds) {
    std::vector<std::string> out;
    for (const Round& round : rounds) {
      for (const auto& [tool, status] : round) out.push_back("started:" + tool);
      for (const auto& [tool, status] : round) out.push_back("finished:" + tool + ":" + status);
    }
    return out;
  };

  // The Chinese message asks to find the Password policy and create a Rotation notes document. The
  // failed outline does not end the turn: the second round still runs and the turn completes.
  EXPECT_EQ(
      run_turn("请查找 Password policy 并新建一篇 Rotation notes 文档"),
      steps({{{"find_documents", "ok"}, {"document_outline", "failed"}, {"vault_summary", "ok"}},
             {{"kb_read_section", "ok"}, {"kb_create", "ok"}}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_create_draft WHERE session_id = ?1 AND title = "
                  "'Rotation notes' AND revision = 1",
                  session),
            1);
  // The draft row exists while no document of that title does.
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_document WHERE title = 'Rotation notes'"), 0);
  EXPECT_EQ(run_turn("What is 90 times 4, how many weeks are 90 days, and what is the md5 of abc?"),
            steps({{{"current_datetime", "ok"}, {"calculator", "ok"}, {"unit_convert", "ok"}},
                   {{"text_codec", "ok"}, {"json_query", "ok"}}}));

  // What the model read in the round after each call.
  ASSERT_EQ(bodies.size(), 6u);
  // Each match overwrites the last, so this returns the final user message whose content is plain
  // text, or an empty string. That is where the tool results are looked for.
  const auto user_text = [](const json& body) {
    std::string out;
    for (const auto& m : body["messages"]) {
      if (m["role"] == "user" && m["content"].is_string()) out = m["content"];
    }
    return out;
  };
  const std::string second = user_text(bodies[1]);
  // The results of the first round: the search hit labelled D1, the notice that no structured
  // outline is available, and the summary counting one document.
  EXPECT_NE(second.find("D1  《Password policy》"), std::string::npos) << second;
  EXPECT_NE(second.find("无可用的结构化大纲"), std::string::npos) << second;
  EXPECT_NE(second.find("知识库总览：共 1 篇文档"), std::string::npos) << second;
  const std::string third = user_text(bodies[2]);
  EXPECT_NE(third.find("ninety"), std::string::npos) << third;
  // The text says that a new document has been drafted, so the model learns of the draft in the
  // very next round.
  EXPECT_NE(third.find("已起草新文档"), std::string::npos) << third;
  // The last request holds the results of both tool rounds of the second turn: the calculator ran
  // in the first, the md5 in the second.
  const std::string last = user_text(bodies[5]);
  // 90 days over 7 is 12.8571428571 weeks, and `days[1]` counts from zero, so it picks 90 from
  // [30, 90]. For the clock only the "UTC：" label is checked, as the time differs on each run.
  for (const char* result : {"表达式：90*4 = 360", "90 d = 12.8571428571 week",
                             "md5 → 900150983cd24fb0d6963f7d28e17f72", "`days[1]` = 90", "UTC："}) {
    EXPECT_NE(last.find(result), std::string::npos) << result << "\n" << last;
  }
  // Both answers are stored with their steps, in call order.
  auto stored = chat_store::list_session_messages(*vault, session);
  ASSERT_TRUE(stored.has_value());
  // Two turns of a question and an answer each, which puts the answers at indexes 1 and 3.
  ASSERT_EQ(stored->size(), 4u);
  std::vector<std::string> first_steps, second_steps;
  for (const auto& s : (*stored)[1].tool_steps) first_steps.push_back(s.tool);
  for (const auto& s : (*stored)[3].tool_steps) second_steps.push_back(s.tool);
  EXPECT_EQ(first_steps,
            (std::vector<std::string>{"find_documents", "document_outline", "vault_summary",
                                      "kb_read_section", "kb_create"}));
  EXPECT_EQ(second_steps, (std::vector<std::string>{"current_datetime", "calculator",
                                                    "unit_convert", "text_codec", "json_query"}));

  auto scheduler = current_chat_scheduler(*driver.state().runtime);
  ASSERT_TRUE(scheduler.has_value());
  // As in the first scheduler test, the handle is released before the close and the workers are
  // awaited while the fake server still exists.
  vault.reset();
  ASSERT_TRUE(call("vault_close").ok);
  for (int i = 0; i < 1000 && !(*scheduler)->finished(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE((*scheduler)->finished());
}

TEST_F(DraftCommands, EditDraftsListDiffCommitAndRefuseAStaleBase) {
  const std::string session = new_session();
  auto [doc, v1] = document("Guide", "a\nb\nc\n");
  // The store is given both the finished text and the list of edits. The diff shows the text; a
  // replay can apply the edit b → B to a newer version.
  ASSERT_TRUE(chat_store::save_edit_draft(*vault, session, doc, v1, "a\nB\nc\n",
                                          std::vector<chat_store::TextEdit>{{"b", "B"}}));
  json list = drafts(session);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["kind"], "edit");
  // An edit draft is identified by its document, so its key and `documentId` are the same.
  EXPECT_EQ(list[0]["key"], doc);
  EXPECT_EQ(list[0]["documentId"], doc);
  EXPECT_EQ(list[0]["baseVersionNo"], 1);
  EXPECT_EQ(list[0]["headVersionNo"], 1);
  EXPECT_EQ(list[0]["editCount"], 1);
  EXPECT_EQ(list[0]["stale"], false);
  EXPECT_FALSE(list[0].contains("reason"));

  auto diff = call("chat_edit_draft_diff", {{"sessionId", session}, {"documentId", doc}});
  ASSERT_TRUE(diff.ok) << diff.value.dump();
  EXPECT_EQ(diff.value["baseMarkdown"], "a\nb\nc\n");
  EXPECT_EQ(diff.value["draftMarkdown"], "a\nB\nc\n");
  EXPECT_EQ(diff.value["revision"], 1);

  // A version written after the draft was made: the commit refuses and writes nothing.
  const std::string v2 = add_version(doc, v1, "a\nb\nc\nd\n");
  // The draft itself was not saved again: staleness follows from the head having moved to version
  // 2 while the base is still version 1.
  EXPECT_EQ(drafts(session)[0]["stale"], true);
  auto stale = call("chat_edit_draft_commit",
                    {{"sessionId", session}, {"documentId", doc}, {"revision", 1}});
  ASSERT_TRUE(stale.rejected_with("INVALID_OPERATION")) << stale.value.dump();
  EXPECT_EQ(stale.value["message_key"], "backend.operation.edit_draft_base_stale");
  // The two versions are v1 and v2; the refused commit added none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM document_version WHERE document_id = ?1", doc), 2);

  auto replay = call("chat_edit_draft_replay", {{"sessionId", session}, {"documentId", doc}});
  ASSERT_TRUE(replay.ok) << replay.value.dump();
  // The edit still finds its "b" in v2, so the replay succeeds and the draft becomes
  // "a\nB\nc\nd\n" on top of v2.
  EXPECT_EQ(replay.value, (json{{"ok", true}, {"failedIndex", nullptr}, {"reason", nullptr}}));
  // The replay raised the revision from 1 to 2. A commit that still names 1 refers to text the
  // user saw before the replay, so it is refused although the base is current again.
  auto old_revision = call("chat_edit_draft_commit",
                           {{"sessionId", session}, {"documentId", doc}, {"revision", 1}});
  ASSERT_TRUE(old_revision.rejected_with("INVALID_OPERATION"));
  EXPECT_EQ(old_revision.value["message_key"], "backend.operation.edit_draft_revision_changed");
  auto commit = call("chat_edit_draft_commit",
                     {{"sessionId", session}, {"documentId", doc}, {"revision", 2}});
  ASSERT_TRUE(commit.ok) << commit.value.dump();
  EXPECT_EQ(commit.value["versionNo"], 3);
  // The line "d" from v2 and the edit to "B" are both present: committing after a replay does not
  // undo the version written in between.
  EXPECT_EQ(*library::read_version_markdown(*vault, commit.value["versionId"].get<std::string>()),
            "a\nB\nc\nd\n");
  // The commit leaves a record in the conversation. It is matched as raw text, so the check
  // depends on compact JSON with its keys in sorted order.
  EXPECT_NE(last_message(session).find("\"afterVersionNo\":3,\"beforeVersionNo\":2"),
            std::string::npos)
      << last_message(session);

  // Discarding: true once, then false; an unknown draft is not found for the diff.
  ASSERT_TRUE(chat_store::save_edit_draft(*vault, session, doc,
                                          commit.value["versionId"].get<std::string>(), "x\n",
                                          std::vector<chat_store::TextEdit>{{"a", "x"}}));
  auto discard = call("chat_edit_draft_discard", {{"sessionId", session}, {"documentId", doc}});
  ASSERT_TRUE(discard.ok);
  EXPECT_EQ(discard.value, true);
  EXPECT_EQ(call("chat_edit_draft_discard", {{"sessionId", session}, {"documentId", doc}}).value,
            false);
  // Where a second discard just answers false, a diff has nothing to show and is an error.
  auto gone = call("chat_edit_draft_diff", {{"sessionId", session}, {"documentId", doc}});
  ASSERT_TRUE(gone.rejected_with("INVALID_OPERATION"));
  EXPECT_EQ(gone.value["message_key"], "backend.operation.edit_draft_not_found");
}

TEST_F(DraftCommands, CreateDraftViewCommitAndDiscard) {
  const std::string session = new_session();
  // The draft is written through the store, as no model is needed here. Its generated id addresses
  // it in every later call, because no document exists yet.
  auto saved =
      chat_store::save_create_draft(*vault, session, "Moon", std::nullopt, "# Moon\n", false);
  ASSERT_TRUE(saved);
  auto view = call("chat_create_draft_view", {{"sessionId", session}, {"draftId", saved->id}});
  ASSERT_TRUE(view.ok) << view.value.dump();
  EXPECT_EQ(
      view.value,
      (json{{"key", saved->id}, {"title", "Moon"}, {"revision", 1}, {"markdown", "# Moon\n"}}));
  EXPECT_EQ(drafts(session)[0]["kind"], "create");
  EXPECT_EQ(drafts(session)[0]["documentId"], "");

  // The user's title replaces the proposed "Moon" and is stored without its surrounding spaces; a
  // null category is accepted.
  auto commit = call("chat_create_draft_commit", {{"sessionId", session},
                                                  {"draftId", saved->id},
                                                  {"revision", 1},
                                                  {"title", " Luna "},
                                                  {"category", nullptr}});
  ASSERT_TRUE(commit.ok) << commit.value.dump();
  EXPECT_EQ(commit.value["title"], "Luna");
  // Reads the title back from the library, so the stored document is checked as well as the
  // command's answer.
  EXPECT_EQ(
      library::get_document_brief(*vault, commit.value["documentId"].get<std::string>())->title,
      "Luna");
  // After the commit the draft is gone, so viewing it again reports not found rather than the old
  // text.
  auto again = call("chat_create_draft_view", {{"sessionId", session}, {"draftId", saved->id}});
  ASSERT_TRUE(again.rejected_with("INVALID_OPERATION"));
  EXPECT_EQ(again.value["message_key"], "backend.operation.edit_draft_not_found");

  auto other = chat_store::save_create_draft(*vault, session, "Sun", std::nullopt, "hot", false);
  ASSERT_TRUE(other);
  auto discard =
      call("chat_create_draft_discard", {{"sessionId", session}, {"draftId", other->id}});
  ASSERT_TRUE(discard.ok);
  EXPECT_EQ(discard.value, true);
  EXPECT_EQ(
      call("chat_create_draft_discard", {{"sessionId", session}, {"draftId", other->id}}).value,
      false);
  // Only "Luna" was ever created; the discarded "Sun" left no document behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_document"), 1);
}

TEST_F(DraftCommands, DeleteDraftDiscardKeepsTheDocument) {
  const std::string session = new_session();
  auto [doc, v1] = document("Keep", "k\n");
  // The proposal is inserted as a row, with placeholder timestamps. No revision is named, yet the
  // list is expected to report 1.
  exec(
      "INSERT INTO chat_delete_draft (session_id, document_id, reason, created_at, updated_at, "
      "base_version_id) VALUES (?1, ?2, 'old', 'x', 'x', ?3)",
      session, doc, v1);
  json list = drafts(session);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["kind"], "delete");
  EXPECT_EQ(list[0]["reason"], "old");
  EXPECT_EQ(list[0]["revision"], 1);
  auto discard = call("chat_delete_draft_discard", {{"sessionId", session}, {"documentId", doc}});
  ASSERT_TRUE(discard.ok);
  EXPECT_EQ(discard.value, true);
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_document WHERE id = ?1", doc), 1);
  // The document still exists, but its draft was discarded. The commit must be refused: a document
  // id alone is not enough to delete anything.
  auto commit = call("chat_delete_draft_commit", {{"sessionId", session}, {"documentId", doc}});
  ASSERT_TRUE(commit.rejected_with("INVALID_OPERATION"));
  EXPECT_EQ(commit.value["message_key"], "backend.operation.edit_draft_not_found");
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_document WHERE id = ?1", doc), 1);
}

// The bad arguments are a fractional revision, a missing revision, a number as title and a number
// as session id.
TEST_F(DraftCommands, ArgumentsOfTheWrongTypeAreRefusedBeforeTheBody) {
  const std::string session = new_session();
  for (const auto& [command, args] : std::vector<std::pair<std::string, json>>{
           {"chat_edit_draft_commit",
            {{"sessionId", session}, {"documentId", "d"}, {"revision", 1.5}}},
           {"chat_edit_draft_commit", {{"sessionId", session}, {"documentId", "d"}}},
           {"chat_create_draft_commit",
            {{"sessionId", session}, {"draftId", "d"}, {"revision", 1}, {"title", 3}}},
           {"chat_edit_drafts", {{"sessionId", 5}}},
       }) {
    auto r = call(command, args);
    EXPECT_FALSE(r.ok) << command << " " << args.dump();
    // The document and draft id "d" match no draft, so a commit body that ran would answer
    // INVALID_OPERATION. Any other error shows that the call was turned away earlier.
    EXPECT_FALSE(r.rejected_with("INVALID_OPERATION")) << r.value.dump();
  }
  vault.reset();
  ASSERT_TRUE(call("vault_close").ok);
  // With well-formed arguments but no open vault, the refusal has its own code, distinct from both
  // the argument errors and the store's.
  EXPECT_TRUE(call("chat_edit_drafts", {{"sessionId", session}}).rejected_with("VAULT_NOT_OPEN"));
}

}  // namespace
}  // namespace lorvex::gui::chat_test
