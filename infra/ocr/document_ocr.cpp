// The document OCR run: see document_ocr.h.
#include "infra/ocr/document_ocr.h"

#include <fmt/format.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "core/helpers/image_signature.h"
#include "core/helpers/unicode_text.h"
#include "core/provider/url_policy.h"
#include "infra/http/provider_agent.h"
#include "infra/library/document_reads.h"
#include "infra/library/document_records.h"
#include "infra/library/version_assets.h"
#include "infra/prompts/prompt_file.h"
#include "infra/providers/provider_store.h"

namespace lorvex::ocr {
namespace {

using Kind = ProcessingError::Kind;

// Never raised: a run cannot be cancelled from outside.
std::atomic<bool> g_ocr_never_cancelled{false};

ProcessingError text_error(Kind kind, std::string text) {
  ProcessingError e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}

// Keeps the whole vault error instead of a text; processing_error_debug takes its message from
// there.
ProcessingError vault_failure(VaultError v) {
  ProcessingError e;
  e.kind = Kind::Vault;
  e.vault = std::move(v);
  return e;
}

// One image to be recognized, held in page order. Its type is already in the form that is sent:
// lower case, with image/jpg turned into image/jpeg.
struct OcrPage {
  std::string mime;
  std::vector<std::uint8_t> bytes;
};

std::string assets_limit_text() {
  return fmt::format("OCR image assets exceed the limit of {} pages / {} bytes", kMaxOcrPages,
                     kMaxOcrBytes);
}

// The page images the OCR model reads: PNG, JPEG and WebP.
std::optional<std::string_view> sniff_page_image(std::span<const std::uint8_t> b) {
  const auto type = helpers::sniff_image_type(b);
  if (type == helpers::ImageType::Png || type == helpers::ImageType::Jpeg ||
      type == helpers::ImageType::WebP) {
    return helpers::image_type_mime(*type);
  }
  return std::nullopt;
}

// The run after the task lease; `fail` finishes the task and marks the document.
std::expected<OcrDocumentResult, ProcessingError> run_leased(
    const OcrRunContext& ctx, std::string_view document_id, const std::string& input_version,
    const std::string& task_id, std::string_view endpoint, std::string_view api_key,
    std::string_view model) {
  Vault& vault = *ctx.vault;
  // Both updates are best effort: their own failures are dropped, so the caller still gets the
  // cause. The message is what the task records, while the error is what the caller receives, and
  // the two may differ in form.
  const auto fail = [&](ProcessingError e, const std::string& message) {
    (void)finish_processing_task(vault, task_id, "failed", std::nullopt, message);
    (void)library::set_content_status(vault, document_id, "failed");
    return std::unexpected(std::move(e));
  };
  (void)library::set_content_status(vault, document_id, "pending_ocr");

  // Stays empty when the platform is used. A private host is taken as given; any other must pass
  // the provider URL check, and the checked form is then used in place of the caller's text.
  std::string endpoint_used;
  if (!ctx.use_platform) {
    if (http::is_private_host(endpoint)) {
      endpoint_used = std::string(endpoint);
    } else if (auto checked = provider::validate_provider_url(endpoint)) {
      endpoint_used = *checked;
    } else {
      return fail(text_error(Kind::EndpointBlocked, checked.error()), checked.error());
    }
  }

  auto assets = library::list_version_assets(vault, input_version);
  if (!assets) return std::unexpected(vault_failure(assets.error()));
  std::vector<OcrPage> pages;
  std::uint64_t total = 0;
  // Assets of other types are skipped and count towards neither limit.
  for (auto& asset : *assets) {
    std::string mime = helpers::unicode_lower(asset.mime);
    if (mime != "image/png" && mime != "image/jpg" && mime != "image/jpeg" &&
        mime != "image/webp") {
      continue;
    }
    const std::uint64_t size = asset.bytes.size();
    // Stops at the maximum instead of wrapping, since a wrapped total would look small again and
    // pass the check below.
    total = total > UINT64_MAX - size ? UINT64_MAX : total + size;
    // Total already includes this asset, while pages does not. Exactly kMaxOcrPages images pass;
    // one more fails the whole run instead of being cut off silently.
    if (pages.size() == kMaxOcrPages || total > kMaxOcrBytes) {
      return fail(text_error(Kind::InvalidDocument, assets_limit_text()), assets_limit_text());
    }
    // image/jpg is a common misspelling; the registered type is image/jpeg.
    if (mime == "image/jpg") mime = "image/jpeg";
    pages.push_back(OcrPage{std::move(mime), std::move(asset.bytes)});
  }
  // The source file itself is tried only when the version holds no usable image, as with a
  // document that is a single photo. Its type is judged by its bytes. A file that cannot be read
  // and one of another type, such as a PDF, both end as NoAssets.
  if (pages.empty()) {
    static constexpr std::string_view kNoAssets =
        "no transcribeable image assets found in document";
    auto original = read_source_original(vault, document_id);
    const auto kind = original ? sniff_page_image(*original) : std::nullopt;
    if (!kind)
      return fail(text_error(Kind::NoAssets, std::string(kNoAssets)), std::string(kNoAssets));
    // The original is certain to be there at this point, because a kind is found only after a
    // successful read.
    if (original->size() > kMaxOcrBytes) {
      const std::string text =
          fmt::format("OCR source image exceeds the limit of {} bytes", kMaxOcrBytes);
      return fail(text_error(Kind::InvalidDocument, text), text);
    }
    pages.push_back(OcrPage{std::string(*kind), std::move(*original)});
  }

  // Looked up once, so every page of a run uses the same effort.
  const config::ThinkingEffort effort =
      providers::provider_thinking_effort(vault, endpoint_used, model, ctx.default_effort);
  std::vector<std::pair<std::uint64_t, std::string>> texts;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const std::uint64_t n = i + 1;
    auto prompts = prompts::prompts_for_ui_language();
    if (!prompts) {
      return std::unexpected(
          text_error(Kind::Prompt, prompts::prompt_load_error_text(prompts.error())));
    }
    // One page may take up to three attempts of 300 s: the lease covers them all.
    (void)extend_ocr_task_lease(vault, task_id, kOcrPageLeaseSeconds);
    // Both the sink and each of its functions are optional. Pages are reported counting from 1.
    if (ctx.progress != nullptr && ctx.progress->page_started) {
      ctx.progress->page_started(document_id, n, pages.size());
    }
    PageRequest request;
    request.endpoint = endpoint_used;
    request.api_key = api_key;
    request.model = model;
    // Built from the document and the page: page 2 of document "abc" gives "doc:abc:2", in this
    // run and in a later one.
    request.attempt_key = fmt::format("doc:{}:{}", document_id, n);
    request.effort = effort;
    request.use_platform = ctx.use_platform;
    request.prompt = (*prompts)->pipeline.ocr_prompt;
    request.mime = pages[i].mime;
    request.bytes = pages[i].bytes;
    request.cancel = &g_ocr_never_cancelled;
    PageOutcome outcome = ctx.recognize(request);
    // Only a text lets the run go on, and its continue moves the page loop, not the switch. Any
    // other outcome ends the run at once and drops the texts of earlier pages, so a document is
    // never completed with pages missing.
    switch (outcome.kind) {
      case PageOutcomeKind::text:
        texts.emplace_back(n, std::move(outcome.text));
        continue;
      case PageOutcomeKind::protocol: {
        ProcessingError e;
        e.kind = Kind::Protocol;
        e.protocol = outcome.protocol;
        return fail(e, fmt::format("protocol_error: {}", ocr_protocol_kind_name(outcome.protocol)));
      }
      case PageOutcomeKind::endpoint_blocked:
        return fail(text_error(Kind::EndpointBlocked, outcome.text), outcome.text);
      case PageOutcomeKind::failed: {
        const std::string text =
            fmt::format("Page {} OCR failed after retries: {}", n, outcome.text);
        return fail(text_error(Kind::Network, text), text);
      }
      // The flag handed to the recognizer is never raised, so this is not the result of a user's
      // cancel. It is reported as Network, like a page that used up its retries.
      case PageOutcomeKind::cancelled: {
        const std::string text = fmt::format("Page {} OCR was cancelled", n);
        return fail(text_error(Kind::Network, text), text);
      }
    }
  }

  std::string merged;
  // A single page keeps its text exactly as recognized, without heading or trimming. With more
  // pages, each text is trimmed and put under its own heading, "## Page 1" and so on, with a "---"
  // line between pages.
  if (texts.size() == 1) {
    merged = texts.front().second;
  } else {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i > 0) merged += "\n\n---\n\n";
      merged += fmt::format("## Page {}\n\n{}\n", texts[i].first,
                            helpers::trim_white_space(texts[i].second));
    }
  }
  // The input version goes along with the text, so the result is tied to the version whose images
  // were read.
  auto version = complete_ocr_task(vault, document_id, input_version, task_id, merged);
  if (!version) {
    (void)finish_processing_task(vault, task_id, "failed", std::nullopt, version.error().message());
    return std::unexpected(vault_failure(version.error()));
  }
  return OcrDocumentResult{std::string(document_id), true, *version, std::nullopt, texts.size()};
}

// The JSON form supplies the quotes and escapes, so a quote or line break inside the text cannot
// blur where it ends. The text has to be valid UTF-8, as dump throws otherwise.
std::string debug_quoted(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

}  // namespace

// These names go into the failed task's message and into batch results, so renaming one changes
// recorded text. The last case leaves the switch so that a value outside the enum also gets a
// name.
std::string_view ocr_protocol_kind_name(OcrProtocolKind kind) {
  switch (kind) {
    case OcrProtocolKind::EmptyModel:
      return "EmptyModel";
    case OcrProtocolKind::InvalidAsset:
      return "InvalidAsset";
    case OcrProtocolKind::TooLarge:
      return "TooLarge";
    case OcrProtocolKind::InvalidResponse:
      break;
  }
  return "InvalidResponse";
}

// Writes the kind with its detail in brackets: a protocol error as a bare name, as in
// Protocol(TooLarge), the others as a quoted text. A vault error with nothing stored gives
// Vault(). Batch results carry this form.
std::string processing_error_debug(const ProcessingError& e) {
  switch (e.kind) {
    case Kind::Vault:
      return "Vault(" + (e.vault ? debug_quoted(e.vault->message()) : std::string()) + ")";
    case Kind::Protocol:
      return "Protocol(" + std::string(ocr_protocol_kind_name(e.protocol)) + ")";
    case Kind::EndpointBlocked:
      return "EndpointBlocked(" + debug_quoted(e.text) + ")";
    case Kind::Network:
      return "Network(" + debug_quoted(e.text) + ")";
    case Kind::InvalidDocument:
      return "InvalidDocument(" + debug_quoted(e.text) + ")";
    case Kind::NoAssets:
      return "NoAssets(" + debug_quoted(e.text) + ")";
    case Kind::QualityFailed:
      return "QualityFailed(" + debug_quoted(e.text) + ")";
    case Kind::Prompt:
      break;
  }
  return "Prompt(" + debug_quoted(e.text) + ")";
}

std::expected<OcrDocumentResult, ProcessingError> run_document_ocr(
    const OcrRunContext& ctx, std::string_view document_id, std::string_view endpoint,
    std::string_view api_key, std::string_view model, const OcrConfirmation& confirmation) {
  // The confirmation must name exactly the endpoint and model about to be used. The check comes
  // first, so a mismatch neither reads nor changes anything in the vault.
  if (confirmation.endpoint != endpoint || confirmation.model_version != model ||
      confirmation.confirmation_id.empty() || confirmation.confirmed_at.empty()) {
    return std::unexpected(
        text_error(Kind::InvalidDocument, "confirmation does not match actual request"));
  }
  Vault& vault = *ctx.vault;
  auto versions = library::list_document_versions(vault, document_id);
  if (!versions) return std::unexpected(vault_failure(versions.error()));
  if (versions->empty()) {
    return std::unexpected(text_error(
        Kind::InvalidDocument, fmt::format("document '{}' has no existing version", document_id)));
  }
  // The last entry of the list is the input. Its id is fixed here for the whole run, so a version
  // added meanwhile does not change what is read or completed.
  const std::string input_version = versions->back().id;
  auto task = create_or_resume_ocr_task(vault, document_id, input_version, confirmation);
  if (!task) return std::unexpected(vault_failure(task.error()));
  // The lease must be held before run_leased, which marks the document as pending and starts on
  // its pages. If it is refused, the function returns without doing either.
  if (auto leased = lease_local_ocr_task(vault, *task); !leased) {
    return std::unexpected(vault_failure(leased.error()));
  }
  return run_leased(ctx, document_id, input_version, *task, endpoint, api_key, model);
}

// An estimate that never fails: a lookup error, no version or no image all give 1, which also fits
// a document whose source file is its only page. It counts every image type, so two PNGs and a GIF
// give 3 although a run sends only the PNGs.
std::uint64_t estimated_ocr_pages(Vault& vault, std::string_view document_id) {
  auto versions = library::list_document_versions(vault, document_id);
  if (!versions || versions->empty()) return 1;
  auto assets = library::list_version_assets(vault, versions->back().id);
  if (!assets) return 1;
  std::uint64_t images = 0;
  for (const auto& asset : *assets) {
    if (helpers::ascii_lower(asset.mime).starts_with("image/")) ++images;
  }
  return images == 0 ? 1 : images;
}

// Runs the documents one after another and does not stop at a failure. Each id adds exactly one
// result, in the order given, so succeeded and failed add up to total.
OcrBatchResult run_batch_ocr(const OcrRunContext& ctx, std::span<const std::string> ids,
                             std::string_view endpoint, std::string_view api_key,
                             std::string_view model, const OcrConfirmation& confirmation,
                             bool only_pending) {
  OcrBatchResult batch;
  batch.total = ids.size();
  const OcrProgressSink* sink = ctx.progress;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::string& id = ids[i];
    if (sink != nullptr && sink->document_started) sink->document_started(i + 1, ids.size(), id);
    bool skipped = false;
    if (only_pending) {
      auto brief = library::get_document_brief(*ctx.vault, id);
      // A document with another status counts as a success with no version and 0 pages. If its
      // status cannot be read it is not skipped, and the run below decides the result.
      if (brief && brief->content_status != "pending_ocr" && brief->content_status != "failed") {
        batch.results.push_back(OcrDocumentResult{id, true, std::nullopt, std::nullopt, 0});
        ++batch.succeeded;
        skipped = true;
      }
    }
    if (!skipped) {
      // The same confirmation is checked again for each document, so a mismatch fails every
      // document that is not skipped.
      auto r = run_document_ocr(ctx, id, endpoint, api_key, model, confirmation);
      if (r) {
        batch.results.push_back(std::move(*r));
        ++batch.succeeded;
      } else {
        batch.results.push_back(
            OcrDocumentResult{id, false, std::nullopt, processing_error_debug(r.error()), 0});
        ++batch.failed;
      }
    }
    if (sink != nullptr && sink->document_finished) {
      // The last result belongs to this document, as both the skipped and the run path have just
      // added one.
      sink->document_finished(i + 1, ids.size(), batch.results.back());
    }
  }
  return batch;
}

}  // namespace lorvex::ocr
