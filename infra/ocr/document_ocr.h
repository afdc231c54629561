// The document OCR run: the page images of a stored document (its image assets, else its
// original file when that is a PNG, JPEG or WebP image) go one after another to a vision model;
// the texts are merged into Markdown and stored as a new version. Every run works under an OCR
// task of the vault: created or resumed from the user's confirmation and leased before anything
// is sent, finished as failed (with the document marked "failed") when a page or a limit stops
// the run, completed with the new version on success.
//
// The vision call is the `PageRecognizer` of the run context (the model-call layer's page
// recognition); it brings its own retries. Before each page the run extends the task's lease by
// the longest time one page may take, so another runner cannot lease the task while a slow page
// is still being read. Nothing is held across a page call.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/config/global_config.h"
#include "infra/ocr/ocr_tasks.h"

namespace lorvex::ocr {

inline constexpr std::size_t kMaxOcrPages = 100;
inline constexpr std::uint64_t kMaxOcrBytes = 67108864;
// One page call: at most three attempts of 300 seconds, plus the 120-second lease margin.
inline constexpr std::int64_t kOcrPageLeaseSeconds = 3 * 300 + kOcrLeaseSeconds;

enum class OcrProtocolKind : std::uint8_t {
  EmptyModel = 0,
  InvalidAsset = 1,
  TooLarge = 2,
  InvalidResponse = 3
};
std::string_view ocr_protocol_kind_name(OcrProtocolKind kind);

// What one page call hands to the vision model.
struct PageRequest {
  std::string_view endpoint;  // empty with the platform relay
  std::string_view api_key;
  std::string_view model;
  std::string attempt_key;  // "doc:<document id>:<page number>"
  config::ThinkingEffort effort = config::ThinkingEffort{};
  bool use_platform = false;
  std::string_view prompt;
  std::string_view mime;
  std::span<const std::uint8_t> bytes;
  const std::atomic<bool>* cancel = nullptr;
};

enum class PageOutcomeKind : std::uint8_t { text, protocol, endpoint_blocked, failed, cancelled };

struct PageOutcome {
  PageOutcomeKind kind = PageOutcomeKind::failed;
  std::string text;  // the recognised text, or the failure's message
  OcrProtocolKind protocol = OcrProtocolKind::InvalidResponse;
};

using PageRecognizer = std::function<PageOutcome(const PageRequest&)>;

struct OcrDocumentResult;

// What a run reports while it works, on the run's own thread; every member may be empty.
// Documents count from 1; a batch reports each document's start and end, a run of one document
// only its pages.
struct OcrProgressSink {
  std::function<void(std::size_t index, std::size_t total, std::string_view document_id)>
      document_started;
  std::function<void(std::string_view document_id, std::size_t page, std::size_t pages)>
      page_started;
  std::function<void(std::size_t index, std::size_t total, const OcrDocumentResult& result)>
      document_finished;
};

struct OcrRunContext {
  std::shared_ptr<Vault> vault;
  config::ThinkingEffort default_effort = config::ThinkingEffort{};
  bool use_platform = false;
  PageRecognizer recognize;
  const OcrProgressSink* progress = nullptr;
};

struct OcrDocumentResult {
  std::string doc_id;
  bool success = false;
  std::optional<std::string> version_id;
  std::optional<std::string> error;
  std::uint64_t pages_processed = 0;
};

struct OcrBatchResult {
  std::uint64_t total = 0;
  std::uint64_t succeeded = 0;
  std::uint64_t failed = 0;
  std::vector<OcrDocumentResult> results;
};

struct ProcessingError {
  enum class Kind : std::uint8_t {
    Vault = 0,
    Protocol = 1,
    EndpointBlocked = 2,
    Network = 3,
    InvalidDocument = 4,
    NoAssets = 5,
    QualityFailed = 6,
    Prompt = 7
  };
  Kind kind = Kind::Vault;
  std::optional<VaultError> vault;
  OcrProtocolKind protocol = OcrProtocolKind::EmptyModel;
  std::string text;
};

// The variant name with its payload in parentheses: NoAssets("..."), Protocol(EmptyModel), ...
std::string processing_error_debug(const ProcessingError& error);

std::expected<OcrDocumentResult, ProcessingError> run_document_ocr(
    const OcrRunContext& context, std::string_view document_id, std::string_view endpoint,
    std::string_view api_key, std::string_view model, const OcrConfirmation& confirmation);

OcrBatchResult run_batch_ocr(const OcrRunContext& context,
                             std::span<const std::string> document_ids, std::string_view endpoint,
                             std::string_view api_key, std::string_view model,
                             const OcrConfirmation& confirmation, bool only_pending);

// The pages an OCR run of the document would send, for an estimate before the run: the image
// assets of its newest version, at least 1 (also when its versions or assets cannot be read).
std::uint64_t estimated_ocr_pages(Vault& vault, std::string_view document_id);

}  // namespace lorvex::ocr
