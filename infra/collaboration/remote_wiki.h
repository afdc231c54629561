// PROVISIONAL: thin clients of the remote wiki endpoints the classification and OCR commands
// use, each one call through the remote-call gate (remote_gate.h): the classification of a batch
// of digests, the classification quote, the first page of remote categories, and the submission
// and poll of a platform OCR job. Answers are checked strictly (a repeated key, a missing member
// or a member of the wrong type is REMOTE_FAILURE).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "infra/collaboration/remote_gate.h"
#include "infra/processing/classifier.h"

namespace lorvex::collaboration {

inline constexpr std::string_view kClassifyPath = "/api/v1/lorvex/wiki/ai/classify";
inline constexpr std::string_view kClassifyQuotePath = "/api/v1/lorvex/wiki/ai/classify/quote";
inline constexpr std::string_view kCategoriesPath = "/api/v1/lorvex/wiki/categories";
inline constexpr std::string_view kOcrSubmitPath = "/api/v1/lorvex/wiki/ocr";
inline constexpr std::string_view kJobsPath = "/api/v1/lorvex/wiki/jobs/";

// The platform back end of the classifier.
class PlatformClassifier final : public processing::ClassifierBackend {
 public:
  explicit PlatformClassifier(RemoteContext ctx) : ctx_(std::move(ctx)) {}
  std::expected<std::vector<processing::ClassifyEntry>, RemoteErrorCode> classify_batch(
      std::span<const processing::DocumentDigest> batch, std::span<const std::string> candidates,
      bool allow_new) override;

 private:
  RemoteContext ctx_;
};

// The entries of a classification answer: {"results": [{ref, label, isNew?}], "model"?} or the
// array form [results, model?].
std::expected<std::vector<processing::ClassifyEntry>, RemoteErrorCode> read_classify_response(
    std::string_view body);

struct ClassifyQuote {
  bool available = false;
  std::optional<std::string> reason_code;
  bool billing_enabled = false;
  std::uint64_t estimated_credits = 0;
  std::optional<std::uint64_t> remaining_credits;
  std::uint64_t max_documents = 0;
};
std::expected<ClassifyQuote, RemoteErrorCode> read_classify_quote(std::string_view body);
std::expected<ClassifyQuote, RemoteErrorCode> fetch_classify_quote(const RemoteContext& ctx,
                                                                   std::uint64_t documents,
                                                                   std::uint64_t candidates);

// The "name" texts of the first page (100) of remote categories; nothing on any failure.
std::vector<std::string> remote_category_names(const RemoteContext& ctx);
// The names in a listing: the listing itself when it is an array, else its first member (in key
// order) whose value is an array; objects without a "name" text are skipped.
std::vector<std::string> category_names_of_listing(std::string_view body);

}  // namespace lorvex::collaboration
