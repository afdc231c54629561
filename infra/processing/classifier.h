// The document classifier: documents of the vault filed under categories by a language model.
// Documents that already have a category (unless overwriting) or have no readable text are
// skipped; the others are reduced to a short digest (title, outline, excerpt of the newest
// version) and sent in batches of five with the candidate category names; a label whose key
// matches a candidate files the document there, any other label creates a category (at most ten
// in one run). Synchronous on the caller's thread; never fails as a whole.
//
// The back end is either an OpenAI-compatible chat provider (`ProviderClassifier`) or the
// maker's platform (the collaboration module's classifier); both answer a batch with (ref,
// label) entries or a remote error code.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/chat/enumeration_words.h"
#include "infra/config/global_config.h"
#include "infra/http/provider_request.h"
#include "infra/vault/vault.h"

namespace lorvex::processing {

using chat::RemoteErrorCode;

inline constexpr std::size_t kClassifyBatchSize = 5;
inline constexpr std::uint64_t kNewLabelBudget = 10;
inline constexpr std::size_t kDigestTitleChars = 120;
inline constexpr std::size_t kDigestOutlineEntries = 12;
inline constexpr std::size_t kDigestOutlineChars = 60;
inline constexpr std::size_t kDigestExcerptChars = 800;
inline constexpr std::size_t kMaxLabelChars = 60;

struct DocumentDigest {
  std::string ref;
  std::string title;
  std::vector<std::string> outline;
  std::string excerpt;
};

// The digest of a Markdown text; `stored_title` stands in when no level-1 heading gives one.
DocumentDigest digest_markdown(std::string_view ref, std::string_view markdown,
                               std::string_view stored_title);

struct ClassifyEntry {
  std::string ref;
  std::string label;
};

class ClassifierBackend {
 public:
  virtual ~ClassifierBackend() = default;
  virtual std::expected<std::vector<ClassifyEntry>, RemoteErrorCode> classify_batch(
      std::span<const DocumentDigest> batch, std::span<const std::string> candidates,
      bool allow_new) = 0;
};

// The chat-provider back end.
class ProviderClassifier final : public ClassifierBackend {
 public:
  ProviderClassifier(std::string endpoint, std::string api_key, std::string model,
                     config::ThinkingEffort effort,
                     const http::ProviderTransport* transport = nullptr);
  ~ProviderClassifier() override;
  std::expected<std::vector<ClassifyEntry>, RemoteErrorCode> classify_batch(
      std::span<const DocumentDigest> batch, std::span<const std::string> candidates,
      bool allow_new) override;

 private:
  std::string endpoint_;
  std::string api_key_;
  std::string model_;
  config::ThinkingEffort effort_;
  const http::ProviderTransport* transport_;
};

// The provider's user message for a batch (fixed Chinese text whatever the interface language).
std::string classify_user_message(std::span<const DocumentDigest> batch,
                                  std::span<const std::string> candidates);
// The entries of a provider answer body; AI_OUTPUT_INVALID when it holds no usable list.
std::expected<std::vector<ClassifyEntry>, RemoteErrorCode> read_provider_classification(
    std::string_view body);

struct ClassifyResultItem {
  std::string document_id;
  std::string status;  // classified, skipped, failed
  std::optional<std::string> label;
  bool is_new = false;
  std::optional<std::string> reason;
};

struct ClassifyRunResult {
  std::vector<ClassifyResultItem> items;
  std::uint64_t classified = 0;
  std::uint64_t skipped = 0;
  std::uint64_t failed = 0;
  std::uint64_t new_labels = 0;
  std::optional<std::string> aborted;
};

void record_classify_item(ClassifyRunResult& result, std::string document_id, std::string status,
                          std::optional<std::string> label, bool is_new,
                          std::optional<std::string> reason);

ClassifyRunResult classify_documents(vault::Vault& vault, ClassifierBackend& backend,
                                     std::span<const std::string> document_ids, bool overwrite,
                                     std::span<const std::string> extra_candidates);

}  // namespace lorvex::processing
