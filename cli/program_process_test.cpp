// `lorvex process ocr` and `process clean` through the real program: the argument forms and
// their exit codes, the data-boundary gate, the batch estimates and questions, and real runs
// against a vision and chat model server on 127.0.0.1, in a pipe and on a pseudo-terminal.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "cli/testing/program_fixture.h"
#include "infra/library/version_writer.h"
#include "testing/http_server.h"

namespace lorvex::cli {
namespace {

using lorvex::testing::HttpServer;
using nlohmann::json;
using test::run_lorvex;

// The text of docs/note.md, which the fixture imports, and also the text of each version that
// add_assets stores. The fake model hands cleaning text back as it came, so cleaning runs need no
// second expected text.
constexpr std::string_view kNote =
    "# Harbour note\n\nThe harbour authority invoice number INV-4471 lists a total of 1234.56 "
    "euros for the lighthouse repairs carried out in May.\n";
// The page text the fake model returns for a request with an image, whatever the image shows.
constexpr std::string_view kRecognised =
    "Harbour authority receipt INV-9921: the pilot fees of 310.40 euros were paid in June.";
// A 1 x 1 grey PNG.
constexpr unsigned char kPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
    0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00, 0x00, 0x00,
    0x00, 0x3a, 0x7e, 0x9b, 0x55, 0x00, 0x00, 0x00, 0x0a, 0x49, 0x44, 0x41, 0x54, 0x78,
    0x9c, 0x63, 0x60, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x48, 0xaf, 0xa4, 0x71, 0x00,
    0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// An OpenAI-compatible chat server: a request carrying an image is a page to read and gets the
// recognised text; any other request is a cleaning request and gets its own text back, which the
// quality gate passes.
struct FakeModel {
  // Counted while the test's own thread waits for the program to finish, and read by the test
  // afterwards, hence atomic. calls includes the image requests.
  std::atomic<int> calls{0};
  std::atomic<int> image_calls{0};
  // The returned handler keeps a pointer to this object, so the FakeModel must outlive the server
  // that uses it.
  lorvex::testing::HttpHandler handler() {
    return [this](const lorvex::testing::RecordedRequest& r,
                  lorvex::testing::HttpResponseWriter& w) {
      ++calls;
      // With exceptions switched off, a body that is not JSON gives a discarded value. It is not
      // an object, so the request still gets a 200 reply, with an empty answer.
      const json body = json::parse(r.body, nullptr, false);
      std::string answer;
      bool image = false;
      if (body.is_object() && body.contains("messages")) {
        for (const auto& m : body["messages"]) {
          // Only content given as a list of parts is looked at; a message whose content is a plain
          // string adds nothing to the answer.
          if (!m.contains("content") || !m["content"].is_array()) continue;
          for (const auto& part : m["content"]) {
            if (part.value("type", "") == "image_url") image = true;
            // A later text part replaces an earlier one, also across messages: parts "A" and then
            // "B" give the answer "B".
            if (part.value("type", "") == "text") answer = part.value("text", "");
          }
        }
      }
      // An image anywhere in the request wins over any text found, so the prompt sent along with a
      // page is not echoed.
      if (image) {
        ++image_calls;
        answer = std::string(kRecognised);
      }
      // The smallest reply in the chat completion shape: one choice whose message holds the role
      // and the answer.
      const json reply{
          {"choices", json::array({{{"message", {{"role", "assistant"}, {"content", answer}}}}})}};
      w.reply(200, reply.dump(), {{"Content-Type", "application/json"}});
    };
  }
};

bool has(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// Gives each test a vault with two imported documents, a note with text and a scan that is only an
// image, and a model server inside the test process. The commands run as separate processes and
// reach that server over HTTP, so the counters in model_ show whether anything was really sent.
// Tests add their providers themselves, because some checks need a vault without any.
class ProcessCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    test::quiet_update_check(dir_);
    opts_ = test::in_home(dir_);
    opts_.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent";
    // Keeps colour codes out of the output, which the tests compare as plain text.
    opts_.env["NO_COLOR"] = "1";
    ASSERT_TRUE(test::copy_new_vault(dir_, "v/kb.vault"));
    dir_.write("docs/note.md", kNote);
    // The length is passed explicitly because the image contains zero bytes: read as a C string it
    // would end after the first eight.
    dir_.write("docs/scan.png", std::string_view(reinterpret_cast<const char*>(kPng), sizeof kPng));
    ASSERT_EQ(run_lorvex({"source", "import", "v/kb.vault", "docs"}, opts_).exit_code, 0);
    // Ids are generated on import, so the tests look them up by title, "note" and "scan".
    for (const auto& row : rows("SELECT title, id FROM local_document")) ids_[row[0]] = row[1];
    // Indexing the map with an unknown title would quietly add an empty id. This check makes sure
    // that both real ones are there.
    ASSERT_EQ(ids_.size(), 2u);
    scan_source_ = rows("SELECT source_id FROM local_document_source WHERE document_id = '" +
                        ids_["scan"] + "'")[0][0];
  }

  test::RunResult lorvex(std::vector<std::string> args, test::RunOptions o) {
    return run_lorvex(args, o);
  }
  // "process <sub> v/kb.vault <words...>".
  test::RunResult process(const std::string& sub, std::vector<std::string> words,
                          std::string stdin_text = "") {
    // The vault goes between the subcommand and the words: process("ocr", {"--all"}) runs "process
    // ocr v/kb.vault --all".
    std::vector<std::string> full{"process", sub, "v/kb.vault"};
    full.insert(full.end(), words.begin(), words.end());
    auto o = opts_;
    o.stdin_text = std::move(stdin_text);
    return run_lorvex(full, o);
  }
  // Has to return void for ASSERT_EQ to compile. A failure ends this helper only; the calling test
  // is marked as failed but carries on.
  void add_model(std::vector<std::string> words) {
    std::vector<std::string> full{"model", "add", "v/kb.vault"};
    full.insert(full.end(), words.begin(), words.end());
    auto o = opts_;
    // A blank answer to the key question, which leaves a provider added without --key stored
    // without one.
    o.stdin_text = "\n";
    auto r = run_lorvex(full, o);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }
  // The model server's provider, active, as "near" (with a key) and "keyless" (without).
  void add_local_models() {
    // As the active provider, "near" is the one used by commands that give no --provider.
    add_model({"near", "--endpoint", server_.url("/v1/chat/completions"), "--model", "vis",
               "--vision", "--key", "sk-near-3Q", "--active"});
    // Same server and model but neither key nor --active, so it has to be named with --provider.
    add_model({"keyless", "--endpoint", server_.url("/v1/chat/completions"), "--model", "vis"});
  }
  // A new newest version of the document holding these assets (name, MIME type).
  void add_assets(const std::string& doc,
                  const std::vector<std::pair<std::string, std::string>>& assets) {
    // Writes through the library in the test process instead of running a command, so a test can
    // choose asset names and MIME types freely.
    auto vault = maintenance::open_vault_database(dir_ / "v/kb.vault");
    ASSERT_TRUE(vault.has_value());
    auto versions = library::list_document_versions(**vault, doc);
    ASSERT_TRUE(versions && !versions->empty());
    std::vector<library::VersionAssetInput> inputs;
    for (const auto& [name, mime] : assets) {
      // Each asset gets the same PNG bytes, even one declared as a PDF. Only the name and the
      // declared type tell them apart.
      inputs.push_back({name, mime, "{}", std::vector<std::uint8_t>(kPng, kPng + sizeof kPng)});
    }
    auto added =
        library::add_document_version(**vault, common::new_uuid_v4(), doc, "human_reviewed",
                                      versions->back().id, std::string(kNote), "{}", inputs);
    ASSERT_TRUE(added.has_value()) << added.error().message();
  }
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    return test::query_rows(dir_ / "v/kb.vault", sql);
  }
  // The kinds in version order, each followed by a space, so an expected value ends in a space
  // too: "parsed ai_cleaned ".
  std::string versions_of(const std::string& doc) {
    std::string kinds;
    for (const auto& r : rows("SELECT kind FROM document_version WHERE document_id = '" + doc +
                              "' ORDER BY version_no")) {
      kinds += r[0] + " ";
    }
    return kinds;
  }

  lorvex::testing::TempDir dir_;
  test::RunOptions opts_;
  std::map<std::string, std::string> ids_;
  std::string scan_source_;
  // Must stay declared before server_, whose initialiser calls model_.handler(). Members are
  // destroyed in reverse order, so the server goes first and its handler is left with no dangling
  // pointer.
  FakeModel model_;
  HttpServer server_{model_.handler()};
};

// One command line and what it must give: words follow the vault name, and sub is "ocr" or
// "clean".
struct Case {
  const char* name;
  const char* sub;
  std::vector<std::string> words;
  int exit_code;
  std::vector<std::string> printed;  // parts of standard output and error, in any order
};

// Uses expectations that do not abort, so one failing case does not hide the ones after it. The
// trace adds the case name to each failure.
void run_cases(ProcessCommands& t, std::initializer_list<Case> cases,
               const std::function<test::RunResult(const Case&)>& run) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run(c);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    for (const auto& part : c.printed)
      EXPECT_TRUE(has(r.out + r.err, part)) << part << "\n" << r.out << r.err;
  }
}

TEST_F(ProcessCommands, ArgumentFormsProvidersAndBoundary) {
  // Passes no typed input, so each case meets end of input in a pipe and a question cannot be
  // answered.
  const auto run = [this](const Case& c) { return process(c.sub, c.words); };
  // Before any provider exists.
  run_cases(
      *this,
      {{"no words in a pipe",
        "ocr",
        {},
        2,
        {"usage: lorvex process ocr <vault> <doc_id|source_id> [--provider <name>]"}},
       {"clean without words", "clean", {}, 2, {"Usage: lorvex process clean <vault> <doc_id>"}},
       {"pause ignores what follows", "ocr", {"--pause", "x", "--all"}, 0, {"paused ocr tasks: 0"}},
       {"pause of clean tasks", "clean", {"--pause"}, 0, {"Paused format tasks: 0"}},
       {"pause not first is ignored",
        "ocr",
        {"doc", "--pause"},
        2,
        {"no active provider configured"}},
       {"cancel needs a target even with a batch",
        "ocr",
        {"--cancel", "--batch", "a"},
        2,
        {"missing target doc_id, task_id, or source_id to cancel"}},
       {"cancel needs no provider",
        "ocr",
        {"nothing-here", "--cancel"},
        0,
        {"No cancelable OCR tasks found: nothing-here"}},
       {"the provider comes before the combination",
        "ocr",
        {"--all", "doc"},
        2,
        {"no active provider configured"}},
       {"clean too", "clean", {"--all", "doc"}, 2, {"no active provider configured"}},
       {"named provider missing (ocr)",
        "ocr",
        {"doc", "--provider", "nobody"},
        2,
        {"provider 'nobody' not found"}},
       {"named provider missing (clean)",
        "clean",
        {"doc", "--provider", "nobody"},
        2,
        {"Provider 'nobody' not found"}}},
      run);

  // Added only now because the cases above depend on there being no provider. They show that pause
  // and cancel work without one, and that a missing provider is reported before a wrong mix of
  // arguments.
  add_local_models();
  add_model({"far", "--endpoint", "https://api.example.com/v1/chat/completions", "--model", "big"});
  // Unlike "far" it has a key, so it gets past the key check and stops at the data boundary, since
  // --confirm is not given.
  add_model({"paid", "--endpoint", "https://api.example.com/v1/chat/completions", "--model", "big",
             "--key", "sk-paid-8R"});
  const std::string note = ids_["note"];
  // The cases show which check comes first: the key (exit code 4), then the boundary, then the
  // target and the mix of arguments. A trailing --provider falls back to "near", which needs no
  // OCR confirmation. Batch ids are not merged: scan, "a" and scan make 3 documents of one page
  // each, so the estimate is 3 x 1500 = 4500 to 3 x 2400 = 7200 tokens. The "x" after --yes is not
  // taken as a document, so that batch stays at two.
  run_cases(
      *this,
      {{"remote without a key",
        "ocr",
        {note, "--provider", "far"},
        4,
        {"API key not found in the OS credential store for provider 'far'"}},
       {"a private host needs no key for ocr",
        "ocr",
        {"--confirm", "--provider", "keyless"},
        2,
        {"missing target doc_id or source_id for ocr command"}},
       {"clean always needs a key",
        "clean",
        {note, "--provider", "keyless"},
        4,
        {"provider 'keyless'"}},
       {"remote boundary notice",
        "ocr",
        {note, "--provider", "paid"},
        2,
        {"OCR confirmation\nprovider: paid (model: big)\n"
         "endpoint: https://api.example.com/v1/chat/completions\n"
         "data_boundary: external_provider (will transmit raw images to remote model)\n"
         "not_submitted: rerun with --confirm after reviewing the boundary\n"}},
       {"--all alone does not pass the gate",
        "ocr",
        {"--all", "--provider", "paid"},
        2,
        {"not_submitted"}},
       {"--provider as last word is ignored",
        "ocr",
        {"--all", note, "--provider"},
        2,
        {"--all cannot be combined with single target or --batch"}},
       {"-all with a batch (clean)",
        "clean",
        {"-all", "--batch", note},
        2,
        {"--all cannot be combined with a single <doc_id> or --batch"}},
       {"a batch with --yes runs in a pipe",
        "ocr",
        {"--batch", note, note, "--yes", "x"},
        1,
        {"[1/2] Processing document", "[2/2] Processing document", "failed: 2"}},
       {"estimate then refusal in a pipe",
        "ocr",
        {"--batch", ids_["scan"], "a", ids_["scan"]},
        2,
        {"Documents to process: 3\n", "approximately 3 pages",
         "about 4500 ~ 7200 Tokens (visual input about 4k ~ 5k, text output about 1k ~ 2k)",
         "Target provider: near | Target model: [vis]",
         "batch OCR requires explicitly including --yes"}},
       {"one page",
        "ocr",
        {"--batch", ids_["scan"]},
        2,
        {"about 1500 ~ 2400 Tokens (visual input about 1k ~ 2k, text output about 0k ~ 1k)"}},
       {"statement without consent",
        "clean",
        {note},
        2,
        {"Format confirmation\nprovider: near\ntype: openai_compatible\nmodel_version: vis\n"
         "endpoint: " +
             server_.url("/v1/chat/completions") +
             "\ndata_boundary: external_https_openai_compatible\nsubject: " + note + "\n",
         "not_submitted"}},
       {"--yes is not consent", "clean", {"--yes"}, 2, {"subject: <unspecified>", "not_submitted"}},
       {"consent without a target",
        "clean",
        {"--confirm"},
        2,
        {"subject: <unspecified>", "missing doc_id for format command"}},
       {"no such document",
        "clean",
        {"no-such-doc", "--confirm"},
        2,
        {"document 'no-such-doc' has no versions to format"}},
       {"batch estimate then refusal",
        "clean",
        {"--batch", note, "--confirm"},
        2,
        {"subject: batch (1 documents)", "Documents to format: 1\n",
         "Target provider: near | Target model: [vis]",
         "Batch formating in a non-interactive environment requires"}}},
      run);
  // Nothing was sent for any of these but the two failed batch documents (which have no
  // images): the server saw no request.
  EXPECT_EQ(model_.calls.load(), 0);
  // The refused clean commands must not leave a task behind either.
  EXPECT_TRUE(rows("SELECT id FROM processing_task WHERE task_type = 'clean'").empty());
}

TEST_F(ProcessCommands, EstimatesAndAssetLinesFromTheNewestVersion) {
  add_local_models();
  add_model({"paid", "--endpoint", "https://api.example.com/v1/chat/completions", "--model", "big",
             "--key", "sk-paid-8R"});
  // Four of the five count as pages: the estimate ignores case in the MIME type, so IMAGE/PNG
  // counts, and the PDF does not.
  add_assets(ids_["note"], {{"a.png", "image/png"},
                            {"b.jpg", "image/jpeg"},
                            {"c.png", "IMAGE/PNG"},
                            {"d.webp", "image/webp"},
                            {"e.pdf", "application/pdf"}});
  add_assets(ids_["scan"], {{"page.png", "image/png"}});
  // 0 (an unknown document counts 1), 1 and 4 image assets: 6 pages.
  auto estimate = process("ocr", {"--batch", "ghost", ids_["scan"], ids_["note"]});
  // The estimate is printed first, then the run is refused because a pipe without --yes cannot
  // confirm.
  EXPECT_EQ(estimate.exit_code, 2);
  EXPECT_TRUE(has(estimate.out, "approximately 6 pages")) << estimate.out;
  // 6 pages x 1500 = 9000 and 6 x 2400 = 14400 tokens.
  EXPECT_TRUE(has(estimate.out,
                  "about 9000 ~ 14400 Tokens (visual input about 7k ~ 10k, text "
                  "output about 2k ~ 5k)"))
      << estimate.out;

  std::map<std::string, std::string> asset_ids;
  for (const auto& row : rows("SELECT a.name, a.id FROM asset a JOIN document_version v ON "
                              "v.id = a.version_id WHERE v.document_id = '" +
                              ids_["note"] + "'")) {
    asset_ids[row[0]] = row[1];
  }
  // Exactly the five added above, so the imported version brought no assets that could mix with
  // them.
  ASSERT_EQ(asset_ids.size(), 5u);
  // Without --confirm the command prints its statement and stops, so the asset lines can be
  // checked with nothing sent.
  auto statement =
      process("clean", {ids_["note"], "--provider", "paid", "--asset", asset_ids["a.png"],
                        "--asset", asset_ids["e.pdf"], "--asset", asset_ids["c.png"]});
  EXPECT_EQ(statement.exit_code, 2);
  struct Line {
    const char* name;
    const char* action;
  };
  // Being selected is not enough: e.pdf is named with --asset and still omitted. So is c.png,
  // because this check, unlike the page estimate, does not accept the upper-case MIME type. b.jpg
  // has a usable type but was not selected.
  for (const Line& l : {Line{"a.png", "action=send reason=explicitly_selected"},
                        Line{"b.jpg", "action=omit reason=not_selected_or_unsupported"},
                        Line{"c.png", "action=omit reason=not_selected_or_unsupported"},
                        Line{"e.pdf", "action=omit reason=not_selected_or_unsupported"}}) {
    EXPECT_TRUE(
        has(statement.out, "asset_id=" + asset_ids[l.name] + " name=" + l.name + " " + l.action))
        << l.name << "\n"
        << statement.out;
  }
  EXPECT_EQ(model_.calls.load(), 0);
}

TEST_F(ProcessCommands, OcrRunsAndTaskControl) {
  add_local_models();
  // One document named by its source id, through the progress line of a pipe.
  auto one = process("ocr", {scan_source_});
  EXPECT_EQ(one.exit_code, 0) << one.out << one.err;
  // The command was given the source id, but the output names the document id it was resolved to.
  EXPECT_TRUE(has(one.out, "[vis] Running OCR on " + ids_["scan"] + "...\n")) << one.out;
  EXPECT_TRUE(has(one.out, "✔ [Succeeded] " + ids_["scan"] + " (generated version: "));
  EXPECT_TRUE(has(one.out, "pages processed: 1)"));
  EXPECT_TRUE(has(one.out, "ocr completed: doc_id: " + ids_["scan"]));
  // One page means one request with an image. The later checks count on from here.
  EXPECT_EQ(model_.image_calls.load(), 1);
  EXPECT_EQ(rows("SELECT content_status FROM local_document WHERE id = '" + ids_["scan"] + "'"),
            (std::vector<std::vector<std::string>>{{"draft"}}));
  const auto boundary = rows(
      "SELECT status, data_boundary FROM processing_task WHERE "
      "task_type = 'ocr'");
  ASSERT_EQ(boundary.size(), 1u);
  EXPECT_EQ(boundary[0][0], "succeeded");
  EXPECT_TRUE(has(boundary[0][1], "local_host")) << boundary[0][1];

  // Nothing waits any more; --force takes every document again.
  auto done = process("ocr", {"--all", "--yes"});
  // Having nothing to do counts as success. The total of 2 includes the note, which never needed
  // OCR.
  EXPECT_EQ(done.exit_code, 0);
  EXPECT_TRUE(has(done.out, "All documents (2 total) have already been processed as text"));

  // A batch with a document that does not exist fails that one and exits 1; its line shows the
  // fixed sentence, not the detailed error.
  auto batch = process("ocr", {"--batch", ids_["scan"], "ghost", "--yes", "--force"});
  EXPECT_EQ(batch.exit_code, 1) << batch.out << batch.err;
  EXPECT_TRUE(has(batch.out, "🚀 Starting batch OCR: 2 documents total (model: [vis])"));
  EXPECT_TRUE(has(batch.out, "[1/2] Processing document: " + ids_["scan"] + "...\n  -> [" +
                                 ids_["scan"] + "] Transcribing page 1/1...\n  ✔ ["));
  EXPECT_TRUE(has(batch.out,
                  "  ✖ [ghost] Failed: Document processing failed. The original source "
                  "and history are retained."));
  EXPECT_TRUE(has(batch.out, "Batch OCR complete: total: 2, succeeded: 1, failed: 1"));
  // One more than before: the forced run sent the scan's page again, and "ghost" failed without a
  // request.
  EXPECT_EQ(model_.image_calls.load(), 2);

  // --resume skips a document that no longer waits for OCR: counted, not sent.
  auto resumed = process("ocr", {"--batch", ids_["scan"], "--yes", "--resume"});
  EXPECT_EQ(resumed.exit_code, 0);
  // A skipped document is counted as succeeded in this line.
  EXPECT_TRUE(has(resumed.out, "succeeded: 1, failed: 0"));
  EXPECT_EQ(model_.image_calls.load(), 2);

  // Pause and cancel: the scan's two tasks (the single run's and the forced batch's) queued
  // again are paused, then cancelled by their document id.
  auto conn = test::open_db(dir_ / "v/kb.vault");
  // The runs above have already ended, so no task is left waiting. Setting the status by hand
  // gives pause and cancel something to act on. The expected count of 2 also shows that "ghost"
  // and the skipped runs left no OCR task.
  ASSERT_TRUE(conn.execute("UPDATE processing_task SET status = 'queued' WHERE task_type = 'ocr'")
                  .has_value());
  auto paused = process("ocr", {"--pause"});
  EXPECT_TRUE(has(paused.out, "paused ocr tasks: 2")) << paused.out;
  // Here --all next to a document id is no error, because --cancel is handled before that check.
  // Paused tasks can be cancelled as well.
  auto cancelled = process("ocr", {ids_["scan"], "--cancel", "--all"});
  EXPECT_EQ(cancelled.exit_code, 0);
  EXPECT_TRUE(has(cancelled.out, "OCR tasks canceled successfully (canceled 2 tasks)"))
      << cancelled.out;
  // The database spells the status "cancelled" while the printed line says "canceled", so a search
  // for one form misses the other.
  EXPECT_EQ(rows("SELECT status FROM processing_task WHERE document_id = '" + ids_["scan"] +
                 "' ORDER BY status"),
            (std::vector<std::vector<std::string>>{{"cancelled"}, {"cancelled"}}));
}

TEST_F(ProcessCommands, CleanRunsReportsAndRecleaning) {
  add_local_models();
  const std::string note = ids_["note"];
  // --confirm agrees to the data boundary. It does not answer the question about cleaning a
  // document again, which is why the second run below is refused.
  auto one = process("clean", {note, "--confirm"});
  EXPECT_EQ(one.exit_code, 0) << one.out << one.err;
  EXPECT_TRUE(has(one.out,
                  "[vis] Formatting " + note + "...\n✔ [Passed] " + note + " (generated version: "))
      << one.out;
  EXPECT_TRUE(has(one.out, "quality_passed: true eligibility: clean"));
  // "parsed" is the version made by the import; the cleaning run adds its result behind it and
  // keeps the original.
  EXPECT_EQ(versions_of(note), "parsed ai_cleaned ");

  // Again: the re-clean warning names the earlier AI version and the next number, and a pipe
  // cannot answer it.
  auto again = process("clean", {note, "--confirm"});
  EXPECT_EQ(again.exit_code, 2);
  EXPECT_TRUE(has(again.out, "⚠️  Re-formatting Warning"));
  // v2 is the cleaned version from the first run, after the parsed v1, so the next one would be
  // v3. The document appears here by its title, not its id.
  EXPECT_TRUE(has(again.out, "“note” has already been AI-formatted (an ai_formatted version v2"));
  EXPECT_TRUE(has(again.out, "generate a derived version v3."));
  EXPECT_TRUE(has(again.err, "requires explicitly specifying the --force or --yes flag"));
  // The refusal comes before anything is stored.
  EXPECT_EQ(versions_of(note), "parsed ai_cleaned ");

  // Every document already cleaned but the scan, which has no text to clean yet: --all.
  auto all = process("clean", {"--all", "--confirm", "--yes"});
  EXPECT_TRUE(has(all.out, "subject: all (1 documents)")) << all.out;

  // A batch: one cleaned again, one skipped as already cleaned (--resume), one missing.
  auto batch = process("clean", {"--batch", note, "ghost", "--confirm", "--yes", "--resume"});
  EXPECT_EQ(batch.exit_code, 1) << batch.out << batch.err;
  EXPECT_TRUE(has(batch.out, "=== Starting Batch Formating"));
  EXPECT_TRUE(has(batch.out, "Target documents: 2 | Provider: near | Model: vis"));
  EXPECT_TRUE(has(batch.out, "⏭ [Skipped] [1/2] " + note + " (already formatted)"));
  EXPECT_TRUE(has(batch.out,
                  "✖ [Failed] [2/2] ghost - Document processing failed. The original source and "
                  "history are retained."));
  // This line and the table below count differently: here the skipped note is among the succeeded,
  // so 2 = 1 + 1, while the table shows it on its own, 2 = 0 passed + 1 failed + 1 skipped.
  EXPECT_TRUE(has(batch.out, "batch format completed: total: 2, succeeded: 1, failed: 1"));
  // The summary row: total 2, passed 0, failed 1, skipped 1; the details list both documents.
  EXPECT_TRUE(has(batch.out, "│   2   │      0      │   1    │    1    │")) << batch.out;
  EXPECT_TRUE(has(batch.out, "│ " + note + " │ -")) << batch.out;
  EXPECT_TRUE(has(batch.out, "Skipped"));
  // --resume left the note alone: no third version, although --yes was given.
  EXPECT_EQ(versions_of(note), "parsed ai_cleaned ");
}

TEST_F(ProcessCommands, QuestionsAndProgressOnATerminal) {
  add_local_models();
  // Runs a command on a pseudo-terminal, where the program asks its questions instead of refusing
  // as it does in a pipe. words.at(0) is the subcommand and must be present.
  auto on_terminal = [this](std::vector<std::string> words, std::string typed) {
    std::vector<std::string> full{"process", words.at(0), "v/kb.vault"};
    full.insert(full.end(), words.begin() + 1, words.end());
    auto o = opts_;
    o.pty = true;
    test::Child child = test::spawn_lorvex(full, o);
    // The typed text is written at once, before the question appears; the terminal holds it until
    // the program reads. out_fd therefore serves for both typing and reading.
    EXPECT_GT(child.pid, 0);
    (void)lorvex::common::write_all(child.out_fd, typed);
    return test::finish(child, "");
  };
  // image_calls is the running total after the answer, not the number of requests of that run
  // alone.
  struct Answer {
    const char* typed;
    int exit_code;
    const char* printed;
    int image_calls;
  };
  // The accepted answer comes last: until then the scan still waits for OCR and the total stays 0.
  // An empty line counts as no, and "  YES " shows that blanks and case do not matter.
  const Answer answers[] = {
      {"n\n", 0, "Batch OCR canceled.", 0},
      {"\n", 0, "Batch OCR canceled.", 0},
      {"  YES \n", 0, "Batch OCR complete: total: 1, succeeded: 1, failed: 0", 1},
  };
  for (const Answer& a : answers) {
    SCOPED_TRACE(a.typed);
    auto r = on_terminal({"ocr", "--batch", ids_["scan"]}, a.typed);
    // Declining on a terminal is a normal end with exit code 0, while the same command in a pipe
    // exits with 2.
    EXPECT_EQ(r.exit_code, a.exit_code) << r.out;
    EXPECT_TRUE(has(r.out, "Confirm continuing with batch OCR transcription? [y/N]: ")) << r.out;
    EXPECT_TRUE(has(r.out, a.printed)) << r.out;
    EXPECT_EQ(model_.image_calls.load(), a.image_calls);
  }
  // A single run animates its line on the terminal (carriage returns, no "..." form) and ends
  // with the result line.
  auto single = on_terminal({"clean", ids_["note"], "--confirm"}, "");
  EXPECT_EQ(single.exit_code, 0) << single.out;
  EXPECT_TRUE(has(single.out, "\r")) << single.out;
  // The form with the three dots belongs to the pipe; seeing it here would mean the program had
  // not noticed the terminal.
  EXPECT_FALSE(has(single.out, "Formatting " + ids_["note"] + "...")) << single.out;
  EXPECT_TRUE(has(single.out, "✔ [Passed] " + ids_["note"]));
  // The re-clean question answered yes on the terminal.
  auto reclean = on_terminal({"clean", ids_["note"], "--confirm"}, "y\n");
  EXPECT_EQ(reclean.exit_code, 0) << reclean.out;
  EXPECT_TRUE(has(reclean.out, "Are you sure you want to continue re-formatting? [y/N]: "));
  // A confirmed second cleaning adds a third version and leaves the earlier cleaned one in place.
  EXPECT_EQ(versions_of(ids_["note"]), "parsed ai_cleaned ai_cleaned ");
}

}  // namespace
}  // namespace lorvex::cli
