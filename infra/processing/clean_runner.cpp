// The cleaning runner: see clean_runner.h.
#include "infra/processing/clean_runner.h"

#include <map>
#include <nlohmann/json.hpp>

#include "core/base/utf8.h"
#include "core/helpers/base64.h"
#include "core/helpers/unicode_text.h"
#include "core/provider/url_policy.h"
#include "core/provider/vision_request.h"
#include "infra/library/document_reads.h"
#include "infra/library/document_records.h"
#include "infra/library/version_assets.h"
#include "infra/processing/data_boundary.h"
#include "infra/prompts/prompt_file.h"
#include "infra/prompts/thinking_dialect.h"
#include "infra/prompts/thinking_effort.h"
#include "infra/providers/provider_store.h"

namespace lorvex::processing {
namespace {

using nlohmann::json;
using Kind = CleanError::Kind;

// Maps the vision reader's failures onto the protocol error kinds used by the task rows and
// CleanError. InvalidResponse leaves the switch by break, so it shares the final return with any
// value that has no case of its own.
ProviderProtocolError protocol_of(provider::VisionFailure f) {
  switch (f) {
    case provider::VisionFailure::BlankModel:
      return ProviderProtocolError::EmptyModel;
    case provider::VisionFailure::InvalidImage:
      return ProviderProtocolError::InvalidAsset;
    case provider::VisionFailure::TooLarge:
      return ProviderProtocolError::TooLarge;
    case provider::VisionFailure::InvalidResponse:
      break;
  }
  return ProviderProtocolError::InvalidResponse;
}

// The first `limit` bytes of a text, cut back to a whole UTF-8 character.
std::string bounded_text(std::string_view text, std::size_t limit) {
  // A text that already fits is returned whole, so the index text[end] below is always inside the
  // text.
  if (text.size() <= limit) return std::string(text);
  // Steps back while the first dropped byte is a UTF-8 continuation byte (10xxxxxx). With limit 4
  // and "abc" followed by a three-byte character, text[4] is a continuation byte and text[3] is a
  // lead byte, so the result is "abc".
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

// Finishes the task as failed with the (already bounded) text; a failing finish is ignored.
void fail_task(Vault& vault, std::string_view task_id, std::string code) {
  (void)finish_processing_task(vault, task_id, "failed", std::nullopt, std::move(code));
}

// The model and endpoint about to be used must equal the confirmed ones exactly, and the
// confirmation needs an id and a time. The subject is either this document's id or starts with
// "batch", which lets one confirmation cover many documents.
bool confirmation_matches(const CleaningConfirmation& c, std::string_view document_id,
                          const CleanRunInputs& in) {
  return c.model_version == in.model && c.endpoint == in.endpoint && !c.confirmation_id.empty() &&
         !c.confirmed_at.empty() && (c.subject == document_id || c.subject.starts_with("batch"));
}

}  // namespace

// Builds one text that serves both as the task's error code and as the returned error. It tries
// the provider's own message first, then the whole body, then the kind's name.
std::string provider_answer_failure(int status, std::string_view body, ProviderProtocolError kind) {
  std::string message;
  // With exceptions off, a body that is not JSON yields a discarded value instead of a throw; an
  // empty body takes that path too.
  const json doc = json::parse(body, nullptr, false);
  if (!doc.is_discarded()) {
    const json* m = nullptr;
    if (doc.is_object()) {
      if (auto e = doc.find("error"); e != doc.end() && e->is_object()) {
        if (auto mm = e->find("message"); mm != e->end() && mm->is_string()) m = &*mm;
      }
    }
    // A body that parsed as JSON is already valid UTF-8, so it can be copied as it is. Only the
    // unparsed body needs the lossy conversion.
    message = m != nullptr ? m->get<std::string>() : std::string(body);
  } else {
    message = base::utf8_lossy(body);
  }
  // The cut comes after the UTF-8 conversion, because bounded_text finds character borders only in
  // well-formed text. The "HTTP <status>: " prefix is added later and is not counted in the limit.
  message = bounded_text(message, kProviderErrorTextLimit);
  if (message.empty()) message = std::string(provider_protocol_error_name(kind));
  return "HTTP " + std::to_string(status) + ": " + message;
}

// Runs one document through confirmation check, task, lease, request and gate, in that order. The
// task row exists before anything can fail on the provider's side, so the later failures have a
// place to be recorded.
std::expected<CleanOutcome, CleanError> run_clean_task(Vault& vault, std::string_view document_id,
                                                       std::string_view input_version_id,
                                                       const CleanRunInputs& in) {
  const CleaningConfirmation& confirmation = in.confirmation;
  // Checked before the task is created, so a mismatched confirmation leaves no row behind.
  if (!confirmation_matches(confirmation, document_id, in)) {
    return std::unexpected(
        CleanError::of_text(Kind::InvalidDocument, "confirmation does not match actual request"));
  }
  auto task = create_or_resume_clean_task(vault, document_id, input_version_id, confirmation);
  if (!task) return std::unexpected(CleanError::of_vault(task.error()));
  const std::string task_id = *task;
  // Creating or resuming a task does not claim it; the lease does. A second runner may get the
  // same task id above and is turned away here.
  if (auto leased = lease_clean_task(vault, task_id); !leased) {
    return std::unexpected(CleanError::of_vault(leased.error()));
  }

  // A server on the user's network is reached as given, and every connection must reach a
  // loopback or local-network address; any other endpoint only where the provider URL policy
  // admits (which never admits a local one).
  std::string url = in.endpoint;
  const bool local = http::is_private_host(in.endpoint);
  if (!local) {
    auto checked = provider::validate_provider_url(in.endpoint);
    if (!checked) {
      // The policy's text goes both to the task row and to the caller, and the document itself is
      // marked failed. Both writes are best effort, so the caller still gets the blocked endpoint
      // as the reason.
      fail_task(vault, task_id, checked.error());
      (void)library::set_content_status(vault, document_id, "failed");
      return std::unexpected(CleanError::of_text(Kind::EndpointBlocked, checked.error()));
    }
    url = *checked;
  }
  auto markdown = library::read_version_markdown(vault, input_version_id);
  if (!markdown) {
    fail_task(vault, task_id, fmt_vault_error(markdown.error()));
    (void)library::set_content_status(vault, document_id, "failed");
    return std::unexpected(CleanError::of_vault(markdown.error()));
  }
  auto assets = library::list_version_assets(vault, input_version_id);
  if (!assets) return std::unexpected(CleanError::of_vault(assets.error()));

  // These pointers refer into *assets, which must stay unchanged until the request is built. The
  // images follow the order of the version's asset list, not the order of the confirmation.
  std::vector<const library::VersionAsset*> selected;
  for (const auto& a : *assets) {
    for (const auto& wanted : confirmation.selected_assets) {
      if (wanted == a.id) {
        selected.push_back(&a);
        // One asset is taken at most once, even if the confirmation names it twice.
        break;
      }
    }
  }
  // Comparing the counts catches both unknown and repeated ids: a selection of {"a", "a"} finds
  // one asset for two wanted, and {"a", "b"} without a stored "b" also gives one for two.
  if (selected.size() != confirmation.selected_assets.size()) {
    // Unlike fail_task, a failing write is reported here, and the vault error takes the place of
    // the asset error.
    if (auto f = finish_processing_task(vault, task_id, "failed", std::nullopt,
                                        std::string("ASSET_SELECTION_INVALID"));
        !f) {
      return std::unexpected(CleanError::of_vault(f.error()));
    }
    return std::unexpected(CleanError::of_protocol(ProviderProtocolError::InvalidAsset));
  }
  // All strings are encoded before the first image is built, and the space is reserved, so none of
  // them moves once an image has been made from it.
  std::vector<std::string> encoded;
  encoded.reserve(selected.size());
  for (const auto* a : selected) {
    encoded.push_back(helpers::base64_encode(std::span<const std::uint8_t>(a->bytes),
                                             helpers::Base64Alphabet::Standard, true));
  }
  std::vector<provider::ImageInput> images;
  for (std::size_t i = 0; i < selected.size(); ++i) {
    images.push_back({selected[i]->mime, encoded[i]});
  }

  auto prompts = prompts::prompts_for_ui_language();
  if (!prompts) {
    return std::unexpected(
        CleanError::of_text(Kind::Prompt, prompts::prompt_load_error_text(prompts.error())));
  }
  auto body = provider::build_vision_chat_request(in.model, *markdown, images,
                                                  (*prompts)->pipeline.cleaner_prompt);
  if (!body) {
    fail_task(vault, task_id, "protocol_error");
    return std::unexpected(CleanError::of_protocol(protocol_of(body.error())));
  }
  // The built body is parsed again because the thinking settings are applied to a JSON document,
  // not to text.
  json request = json::parse(*body, nullptr, false);
  if (request.is_discarded()) {
    return std::unexpected(CleanError::of_protocol(ProviderProtocolError::InvalidAsset));
  }
  // The effort is looked up by the endpoint as the user gave it, not by the checked url, which the
  // policy may have returned in another form.
  const config::ThinkingEffort effort =
      providers::provider_thinking_effort(vault, in.endpoint, in.model, in.default_effort);
  prompts::apply_thinking_effort(in.endpoint, in.model, effort, request,
                                 prompts::thinking_levels_for_model);
  std::string bytes;
  // dump() throws when a string is not valid UTF-8; the catch keeps this function to its rule of
  // reporting failures through the result.
  try {
    bytes = request.dump();
  } catch (...) {
    return std::unexpected(CleanError::of_protocol(ProviderProtocolError::InvalidAsset));
  }

  // The answer may take the whole request time-out: hold the lease that long (and a lease's
  // length beyond it, for the gate's writes).
  if (auto extended =
          extend_clean_task_lease(vault, task_id, kCleanRequestSeconds + kCleanLeaseSeconds);
      !extended) {
    return std::unexpected(CleanError::of_vault(extended.error()));
  }

  http::ProviderHttpRequest req;
  req.method = "POST";
  req.url = url;
  req.credential = in.api_key;
  req.body = std::move(bytes);
  req.timeout = std::chrono::seconds(kCleanRequestSeconds);
  req.max_response_bytes = kCleanAnswerLimit;
  if (local) req.local_peer_filter = local_peer_allowed;
  // Without a transport in the inputs, the overload that takes only the request is used.
  auto answer = in.transport != nullptr ? http::provider_request(req, *in.transport)
                                        : http::provider_request(req);
  if (!answer) {
    // The same shortened text goes to the task row and to the caller, so the two can be compared.
    const std::string text = bounded_text(answer.error(), kProviderErrorTextLimit);
    if (auto f = finish_processing_task(vault, task_id, "failed", std::nullopt, text); !f) {
      return std::unexpected(CleanError::of_vault(f.error()));
    }
    return std::unexpected(CleanError::of_text(Kind::Network, text));
  }
  // The status goes in with the body, so an HTTP error and an unusable 200 answer both end in the
  // branch below.
  auto cleaned = provider::extract_chat_completion_text(answer->status, answer->body);
  if (!cleaned) {
    const std::string text =
        provider_answer_failure(answer->status, answer->body, protocol_of(cleaned.error()));
    fail_task(vault, task_id, text);
    return std::unexpected(CleanError::of_text(Kind::InvalidDocument, text));
  }
  // The gate has the last word: it stores the new version and finishes the task, or rejects the
  // text and fails the task. Nothing is written here after it.
  return commit_cleaned_text(vault, document_id, input_version_id, task_id, *cleaned);
}

// Works in two passes: the first settles the input version and task of each document, the second
// sends them. A failure is kept with its document, so the remaining ones still run.
CleanBatchReport run_clean_batch(Vault& vault, std::span<const std::string> document_ids,
                                 const CleanRunInputs& in, bool skip_cleaned,
                                 const CleanBatchProgress* progress) {
  // Maps an id to the input version to clean. An id listed twice has one entry here, but the
  // second pass walks document_ids and still reports it twice.
  std::map<std::string, std::string, std::less<>> ready;
  std::map<std::string, std::string, std::less<>> errors;
  for (const auto& id : document_ids) {
    auto tasks = list_processing_tasks(vault, id, std::string("clean"));
    if (!tasks) {
      errors[id] = fmt_vault_error(tasks.error());
      continue;
    }
    std::optional<std::string> input;
    // Searches from the end of the list for a task that has not ended. Its input version wins over
    // a newer one, since the task is bound to the version it was created for.
    for (auto it = tasks->rbegin(); it != tasks->rend(); ++it) {
      const std::string& s = it->status;
      if (s == "failed" || s == "needs_review" || s == "succeeded" || s == "cancelled") continue;
      input = it->input_version_id;
      break;
    }
    if (!input) {
      auto versions = library::list_document_versions(vault, id);
      // The id then stands in neither map, and the second pass reports it as having no versions to
      // clean.
      if (!versions || versions->empty()) continue;
      input = versions->back().id;
    }
    auto cleaned = library::has_ai_cleaned_version(vault, id);
    // Only a successful check that says yes counts as cleaned; if the check fails, the document is
    // prepared as usual. A skipped one gets no task.
    if (skip_cleaned && cleaned && *cleaned) {
      ready[id] = *input;
      continue;
    }
    auto task = create_or_resume_clean_task(vault, id, *input, in.confirmation);
    if (task) {
      ready[id] = *input;
    } else {
      errors[id] = fmt_vault_error(task.error());
    }
  }

  // Each entry adds one to either succeeded or failed, so the two sum to total. Skipped documents
  // count as succeeded.
  CleanBatchReport report;
  report.total = document_ids.size();
  const std::size_t total = document_ids.size();
  // Reads the last entry of the report, so an entry must be pushed before this is called.
  auto finished = [&](std::size_t index, bool started) {
    if (progress != nullptr && progress->document_finished) {
      progress->document_finished(index, total, report.entries.back(), started);
    }
  };
  for (std::size_t i = 0; i < total; ++i) {
    const std::string& id = document_ids[i];
    CleanBatchEntry e;
    e.document_id = id;
    auto brief = library::get_document_brief(vault, id);
    if (!brief) {
      e.status = "failed";
      e.error = fmt_vault_error(brief.error());
      report.entries.push_back(std::move(e));
      ++report.failed;
      finished(i + 1, false);
      continue;
    }
    // Asked again because the answer can change during the batch: if an id is listed twice, its
    // first run may have stored the cleaned version that lets the second be skipped.
    auto cleaned = library::has_ai_cleaned_version(vault, id);
    if (skip_cleaned && cleaned && *cleaned) {
      // Nothing ran, so the status is the document's stored content status instead of a gate
      // verdict, and version_id stays empty.
      e.status = brief->content_status;
      e.completed = true;
      e.quality_passed = true;
      report.entries.push_back(std::move(e));
      ++report.succeeded;
      finished(i + 1, false);
      continue;
    }
    bool started = false;
    if (auto r = ready.find(id); r != ready.end()) {
      started = true;
      if (progress != nullptr && progress->document_started) {
        progress->document_started(i + 1, total, id);
      }
      // This asks for the task again and resumes the one prepared in the first pass, as the input
      // version and confirmation are the same.
      auto run = run_clean_task(vault, id, r->second, in);
      if (run) {
        e.status = run->report.eligibility;
        e.version_id = run->version_id;
        // A version that was stored with warnings, or with an eligibility other than "clean",
        // still counts as succeeded; the error text only marks it for the user.
        if (!(run->report.eligibility == "clean" && run->report.warnings.empty())) {
          e.error = "quality_gate_warning";
        }
        e.completed = true;
        e.quality_passed = run->report.passed;
        ++report.succeeded;
      } else if (run.error().kind == Kind::QualityGateFailed) {
        // A gate rejection keeps the gate's own verdict as status, so it can be told apart from a
        // technical failure, which is "failed" with the error's debug text.
        e.status = run.error().report ? run.error().report->eligibility : "needs_review";
        e.error = "QUALITY_GATE_FAILED";
        ++report.failed;
      } else {
        e.status = "failed";
        e.error = clean_error_debug(run.error());
        ++report.failed;
      }
    } else {
      e.status = "failed";
      auto err = errors.find(id);
      e.error = err != errors.end() ? err->second : "document has no versions to clean";
      ++report.failed;
    }
    report.entries.push_back(std::move(e));
    finished(i + 1, started);
  }
  return report;
}

}  // namespace lorvex::processing
