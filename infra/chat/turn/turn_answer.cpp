// The answer phase of a turn; see turn_phases.h. The answer and its citations go in one
// transaction (an agent delivery's into its delivery message, with the generated file); the tool
// steps, solutions and usage follow, each on its own (a failure there leaves the answer stored).
// The citations are the tool state's (seeded with the knowledge items) that the answer cites.
#include <algorithm>
#include <utility>

#include "core/chat/answer_preamble.h"
#include "core/chat/tool_call_text.h"
#include "core/helpers/unicode_text.h"
#include "infra/chat/images/generated_image_prep.h"
#include "infra/chat/store/assistant_messages.h"
#include "infra/chat/store/tool_steps.h"
#include "infra/chat/tools/tool_solutions.h"
#include "infra/chat/turn/kb_instructions.h"
#include "infra/chat/turn/turn_phases.h"
#include "infra/i18n/catalog.h"

namespace lorvex::chat_turn {
namespace {

using chat::chat_failure;
using chat_store::ChatMessageStatus;

// The images tools generated, prepared as stored chat images (PNG and JPEG within 4096 pixels
// kept as the service sent them, the rest converted, each with a thumbnail); one that cannot be
// prepared is left out with a trace line.
std::vector<chat_store::ImageAttachmentRecord> generated_image_records(
    const std::vector<tools::GeneratedImage>& images, const std::string& trace_id) {
  std::vector<chat_store::ImageAttachmentRecord> out;
  for (const auto& image : images) {
    // Images are handled one by one and in order, so one that fails costs only itself. The result
    // can be shorter than the input, or empty, and callers must not match the two lists by index.
    auto prepared = chat_images::prepare_generated_image(image.bytes);
    if (!prepared) {
      trace_turn_line(trace_id, "generated_image=skipped kind=" +
                                    std::to_string(static_cast<int>(prepared.error())));
      continue;
    }
    chat_store::ImageAttachmentRecord record;
    record.id = std::move(prepared->id);
    record.mime = std::move(prepared->mime);
    record.content_hash = std::move(prepared->content_hash);
    record.data = std::move(prepared->data);
    record.thumb = std::move(prepared->thumbnail);
    record.size = static_cast<std::int64_t>(prepared->size);
    record.width = prepared->width;
    record.height = prepared->height;
    out.push_back(std::move(record));
  }
  return out;
}

// An agent delivery's answer: the last generated file (else the last generated image) becomes the
// delivery message's attachment and the delivery item succeeds with it, then the answer and its
// citations fill the message. The delivery message's id.
std::expected<std::string, ChatError> store_delivery_answer(vault::Vault& vault,
                                                            const ChatTurnJob& job,
                                                            const tools::TurnToolState& state,
                                                            const std::string& answer,
                                                            const std::vector<Citation>& citations,
                                                            const std::string& trace_id) {
  // At most one of the two is set: a file wins over an image, and of several the last one made is
  // taken.
  std::optional<chat_store::FileAttachmentRecord> file;
  std::optional<chat_store::ImageAttachmentRecord> image;
  if (!state.files.empty()) {
    file = state.files.back();
  } else if (!state.images.empty()) {
    // The image goes through the same preparation as in an ordinary answer. If that fails the list
    // comes back empty, `image` stays unset and the check below turns this into the missing
    // attachment error.
    auto prepared = generated_image_records({state.images.back()}, trace_id);
    if (!prepared.empty()) image = std::move(prepared.back());
  }
  // This check comes before both writes, so a delivery that produced nothing usable returns
  // without this function having changed the message or the item.
  if (!file && !image) return std::unexpected(chat_failure("CHAT_DELIVERY_MISSING_ATTACHMENT"));
  // Both delivery ids of the job are dereferenced without a test, here and in the next call, so a
  // delivery job must carry them.
  const std::string& message_id = *job.delivery_message_id;
  // The attachment goes in before the text. If this call fails the answer is not written, and the
  // caller gets a storage error.
  if (auto r = chat_store::commit_delivery_attachment(vault, *job.delivery_item_id, message_id,
                                                      image, file);
      !r) {
    return std::unexpected(turn_storage_error(r.error()));
  }
  if (auto r = chat_store::finish_assistant_message(
          vault, message_id, chat_store::AssistantMessageStatus::complete, answer, citations);
      !r) {
    return std::unexpected(turn_storage_error(r.error()));
  }
  return message_id;
}

// Saves the turn's solutions under the answer; a failure only leaves a trace line.
void store_turn_solutions(vault::Vault& vault, const std::string& session_id,
                          const std::string& message_id, const tools::TurnToolState& state,
                          const std::string& trace_id) {
  if (state.latest_solutions.empty()) return;
  auto saved = tools::save_solutions(vault, session_id, tools::SolutionOwner::message, message_id,
                                     state.latest_solutions);
  if (saved) return;
  const vault::VaultError& e = saved.error();
  // The code of a failed operation is the most exact and is taken first; otherwise the error kind
  // decides, and a kind not named here counts as DATABASE_ERROR. An Io error without an operation,
  // for example, is traced as "solutions_store=failed code=IO_ERROR".
  const std::string code = e.operation() != nullptr                       ? e.operation()->code
                           : e.is(vault::VaultError::Kind::AlreadyExists) ? "ALREADY_EXISTS"
                           : e.is(vault::VaultError::Kind::Integrity)     ? "INTEGRITY_ERROR"
                           : e.is(vault::VaultError::Kind::Credential)    ? "CREDENTIAL_ERROR"
                           : e.is(vault::VaultError::Kind::NotFound)      ? "NOT_FOUND"
                           : e.is(vault::VaultError::Kind::Io)            ? "IO_ERROR"
                                                                          : "DATABASE_ERROR";
  trace_turn_line(trace_id, "solutions_store=failed code=" + code);
}

// The stored answer's images, files and solutions as the done report lists them (the stored
// answer read back); a message that cannot be read back lists none (it is stored all the same).
void collect_result_items(vault::Vault& vault, const std::string& message_id,
                          TurnProgress& progress) {
  // On failure `pending_items` is left as it was, and the error goes no further because the answer
  // itself is already in the vault.
  auto stored = chat_store::load_chat_message(vault, message_id);
  if (!stored) return;
  progress.pending_items = {std::move(stored->attachments), std::move(stored->files),
                            std::move(stored->solutions)};
}

// Takes the plain citations out of the tool state's entries, in the same order, for
// highest_reference and cited_sources to work on.
std::vector<Citation> turn_citations(const tools::TurnToolState& state) {
  std::vector<Citation> out;
  out.reserve(state.citations.size());
  for (const auto& c : state.citations) out.push_back(c.citation);
  return out;
}

// The largest reference number in use, which cited_sources takes as its limit. An empty list gives
// 0, and with that limit no marker in the answer can count as a citation.
std::uint64_t highest_reference(std::span<const Citation> citations) {
  std::uint64_t top = 0;
  for (const auto& c : citations) top = std::max(top, c.ref);
  return top;
}

// A plain range test that does not depend on the locale and also accepts negative char values,
// which the bytes of non-ASCII UTF-8 text can have; std::isdigit is undefined for those.
bool is_ascii_digit_char(char c) { return c >= '0' && c <= '9'; }

// The tool steps, solutions and usage of a stored answer, then its items read back for the done
// report; the steps and the usage are best effort.
void store_answer_extras(vault::Vault& vault, const TurnSnapshot& snapshot,
                         const std::string& message_id, const tools::ToolRunContext& run,
                         const UsageStats* usage, std::span<const std::string> chunk_ids,
                         TurnProgress& progress) {
  (void)chat_store::insert_chat_tool_steps(vault, message_id, run.steps);
  // The solutions must be saved before collect_result_items runs, since the done report lists only
  // what is read back from the stored message.
  store_turn_solutions(vault, snapshot.job.session_id, message_id, run.state, snapshot.trace_id);
  if (usage != nullptr)
    (void)chat_store::update_message_usage(vault, message_id, *usage, chunk_ids);
  // This stays last: it reads the message after the writes above and leaves the items in
  // `progress`, where report_done picks them up.
  collect_result_items(vault, message_id, progress);
}

// Builds the done report from its arguments and from `progress`, so the usage, the truncation flag
// and the pending items must be final before the call. A missing message id means that nothing was
// stored.
void report_done(const TurnRoute& route, std::optional<std::string> message_id, std::string answer,
                 std::vector<Citation> citations, ChatMessageStatus status, TurnProgress& progress,
                 ChatTurnSink& sink) {
  const bool cancelled = status == ChatMessageStatus::cancelled;
  ChatDoneRecord done{std::move(message_id), std::move(answer), std::move(citations),
                      progress.usage, cancelled};
  // The exchange leaves `pending_items` empty, so the same items cannot be reported a second time.
  done.items = std::exchange(progress.pending_items, {});
  done.status = status;
  done.truncated = progress.finish_truncated;
  done.decision = done_decision_of(route.routing);
  sink.emit_chat_done(done);
}

// A cancelled turn keeps what it has (answer text or generated items) as a cancelled message.
std::expected<void, ChatError> store_cancelled_answer(vault::Vault& vault,
                                                      const TurnSnapshot& snapshot,
                                                      const TurnRoute& route,
                                                      const tools::ToolRunContext& run,
                                                      TurnProgress& progress, ChatTurnSink& sink) {
  const std::vector<Citation> sources = turn_citations(run.state);
  // Generated items count even without text, so a turn cancelled after a tool made an image still
  // stores a message that holds it.
  const bool generated = !run.state.images.empty() || !run.state.files.empty();
  std::optional<std::string> message_id;
  // The markers are looked up in the text as it was streamed. A cancelled answer is stored that
  // way too, without the clean-up of final_answer_text.
  std::vector<Citation> citations =
      cited_sources(sources, progress.answer, highest_reference(sources));
  // With neither text nor generated items no message is written and `message_id` stays empty, but
  // the done report below is still sent.
  if (!progress.answer.empty() || generated) {
    auto id = chat_store::append_chat_message(
        vault, snapshot.job.session_id, chat::ChatRole::assistant, ChatMessageStatus::cancelled,
        progress.answer, citations, generated_image_records(run.state.images, snapshot.trace_id),
        {}, run.state.files, snapshot.scope().skill_id);
    if (!id) return std::unexpected(turn_storage_error(id.error()));
    message_id = *id;
    // The usage is stored as far as it was counted, without the completion that a finished turn
    // gets, and therefore with no chunk ids.
    store_answer_extras(vault, snapshot, *id, run, progress.usage ? &*progress.usage : nullptr, {},
                        progress);
  }
  // A cancelled turn ends as a success with a report marked cancelled; only a failed append makes
  // it an error.
  report_done(route, std::move(message_id), progress.answer, std::move(citations),
              ChatMessageStatus::cancelled, progress, sink);
  return {};
}

}  // namespace

// The preamble is removed first, then the tool call echo from what remains, and the white space
// last because both cuts can leave some at the ends. The result may be empty, for which
// store_turn_answer has its captions.
std::string final_answer_text(std::string_view answer) {
  return std::string(
      helpers::trim_white_space(chat::strip_tool_call_echo(chat::strip_answer_preamble(answer))));
}

// Picks the sources that the answer names with markers such as [3]. Only a bracket pair around one
// to four ASCII digits counts, so "[1, 2]" and "[a]" are ordinary text. If no marker counts, all
// sources are returned.
std::vector<Citation> cited_sources(std::span<const Citation> sources, std::string_view answer,
                                    std::uint64_t limit) {
  std::vector<std::uint64_t> cited;
  for (std::size_t i = 0; i < answer.size(); ++i) {
    if (answer[i] != '[') continue;
    // The scan stops after five digits, one more than allowed, which is enough to tell that a
    // number is too long. For "[12]" at i = 0, j stops at 3, `digits` is 2 and answer[3] is the
    // closing bracket.
    std::size_t j = i + 1;
    while (j < answer.size() && j - i - 1 < 5 && is_ascii_digit_char(answer[j])) ++j;
    const std::size_t digits = j - i - 1;
    if (digits == 0 || digits > 4 || j >= answer.size() || answer[j] != ']') continue;
    // With at most four digits, all checked above, the conversion can neither throw nor overflow.
    const std::uint64_t n = std::stoull(std::string(answer.substr(i + 1, digits)));
    // With a limit of 7, "[0]" and "[12]" are passed over as if they were plain text.
    if (n >= 1 && n <= limit) cited.push_back(n);
  }
  // An answer without a usable marker still shows what it was based on, so the whole list is kept.
  if (cited.empty()) return {sources.begin(), sources.end()};
  // Walking the sources rather than the markers keeps the source order and drops repeats: with
  // sources 1, 2 and 3, an answer containing "[3] [1] [3]" gives 1 and 3.
  std::vector<Citation> out;
  for (const auto& s : sources) {
    if (std::find(cited.begin(), cited.end(), s.ref) != cited.end()) out.push_back(s);
  }
  return out;
}

// Stores a fixed text as the answer, with status no_hit and without citations, images, files or a
// skill. The same text goes to the sink, so the stored message and the report agree.
std::expected<void, ChatError> store_no_hit_answer(vault::Vault& vault,
                                                   const TurnSnapshot& snapshot,
                                                   const TurnRoute& route,
                                                   const TurnProgress& progress,
                                                   ChatTurnSink& sink) {
  auto id = chat_store::append_chat_message(vault, snapshot.job.session_id,
                                            chat::ChatRole::assistant, ChatMessageStatus::no_hit,
                                            chat_store::kNoHitAnswer, {}, {}, {}, {}, std::nullopt);
  if (!id) return std::unexpected(turn_storage_error(id.error()));
  // There are no items to read back, so the report is filled in directly. The usage is passed on
  // here but not stored with the message.
  sink.emit_chat_done({*id,
                       std::string(chat_store::kNoHitAnswer),
                       {},
                       progress.usage,
                       false,
                       ChatMessageStatus::no_hit,
                       false,
                       done_decision_of(route.routing)});
  return {};
}

std::expected<void, ChatError> store_turn_answer(vault::Vault& vault, const TurnSnapshot& snapshot,
                                                 const TurnRoute& route, const TurnPrompt& prompt,
                                                 const TurnRounds& rounds,
                                                 const tools::ToolRunContext& run,
                                                 TurnProgress& progress, ChatTurnSink& sink) {
  // Cancellation is tested before the check for an empty answer, because a turn cancelled before
  // any output is not a failure.
  if (rounds.outcome == chat::RoundOutcome::Kind::Cancelled) {
    return store_cancelled_answer(vault, snapshot, route, run, progress, sink);
  }
  const ChatTurnJob& job = snapshot.job;
  const tools::TurnToolState& state = run.state;
  // Generated images or files are enough for an answer. With nothing at all, a reply cut off by
  // its length limit gets its own error code, apart from that of a failed stream.
  if (progress.answer.empty() && state.images.empty() && state.files.empty()) {
    return std::unexpected(progress.finish_truncated ? chat_failure("CHAT_OUTPUT_TRUNCATED")
                                                     : chat_failure("CHAT_STREAM_FAILED", true));
  }
  // Cleaning can empty a text that passed the check above, for instance one of white space only.
  // The caption then stands in for it, and images come before files when there are both.
  std::string answer = final_answer_text(progress.answer);
  if (answer.empty()) {
    if (!state.images.empty()) {
      answer = i18n::text("backend.chat.image_turn_caption");
    } else if (!state.files.empty()) {
      answer = i18n::text("backend.chat.file_turn_caption");
    }
  }
  // The note is added after the caption step, so it cannot keep a caption from being used, and it
  // reaches both the stored text and the done report.
  if (prompt.edit_instructions && !edit_was_applied(run.steps)) {
    answer += "\n\n" + i18n::text("backend.chat.edit_not_applied");
  }
  const std::vector<Citation> sources = turn_citations(state);
  // The cleaned text is searched, so a marker that stood only in a removed preamble does not count
  // as a citation.
  std::vector<Citation> citations = cited_sources(sources, answer, highest_reference(sources));
  std::expected<std::string, ChatError> id;
  if (snapshot.delivery) {
    // A delivery fills a message that already has an id, while the other branch appends a new one.
    // Only this branch can leave an error in `id` for the check below.
    id = store_delivery_answer(vault, job, state, answer, citations, snapshot.trace_id);
  } else {
    auto appended = chat_store::append_chat_message(
        vault, job.session_id, chat::ChatRole::assistant, ChatMessageStatus::complete, answer,
        citations, generated_image_records(state.images, snapshot.trace_id), {}, state.files,
        snapshot.scope().skill_id);
    if (!appended) return std::unexpected(turn_storage_error(appended.error()));
    id = std::move(*appended);
  }
  if (!id) return std::unexpected(id.error());
  // The ids stay empty unless the rounds left a usage base.
  std::vector<std::string> chunk_ids;
  if (progress.usage) {
    if (rounds.usage_base) {
      // The completed figures replace those in `progress`, so this must happen before the usage is
      // stored and before report_done reads it.
      progress.usage = complete_turn_usage(*progress.usage, *rounds.usage_base);
      chunk_ids = rounds.usage_base->chunk_ids;
    }
  }
  // The answer is stored by now, and from here on nothing returns an error: a failed extra must
  // not make a saved turn look failed.
  store_answer_extras(vault, snapshot, *id, run, progress.usage ? &*progress.usage : nullptr,
                      chunk_ids, progress);
  // `progress` gets the final text and citations in place of the streamed text. The copies must be
  // made before both are moved into the report.
  progress.answer = answer;
  progress.citations = citations;
  report_done(route, *id, std::move(answer), std::move(citations), ChatMessageStatus::complete,
              progress, sink);
  return {};
}

}  // namespace lorvex::chat_turn
