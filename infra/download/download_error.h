// The error values of model and package downloads. Every failure of this folder is an
// `EngineError` with one of five codes; the retryable flag tells the caller whether offering a
// retry makes sense (a cancellation never is). HTTP statuses map by one rule: a redirect is
// blocked (redirects are never followed), any other unaccepted status failed, retryable exactly
// for 429 and 500 to 599.
#pragma once

#include <string_view>

#include "infra/catalog/engine_error.h"

namespace lorvex::download {

using catalog::EngineError;

inline constexpr std::string_view kRagModelDownloadFailed = "RAG_MODEL_DOWNLOAD_FAILED";
inline constexpr std::string_view kRagModelDownloadBlocked = "RAG_MODEL_DOWNLOAD_BLOCKED";
inline constexpr std::string_view kRagModelDownloadCancelled = "RAG_MODEL_DOWNLOAD_CANCELLED";
using catalog::kRagModelIntegrityFailure;
using catalog::kRagModelStorageFailed;

inline EngineError download_failed(bool retryable) {
  return EngineError{std::string(kRagModelDownloadFailed), retryable};
}
inline EngineError download_blocked() { return catalog::engine_error(kRagModelDownloadBlocked); }
inline EngineError download_cancelled() {
  return catalog::engine_error(kRagModelDownloadCancelled);
}
inline EngineError integrity_failure() { return catalog::engine_error(kRagModelIntegrityFailure); }
inline EngineError storage_failure() { return catalog::engine_error(kRagModelStorageFailed); }

// The error of an HTTP status the operation does not accept.
inline EngineError status_error(int status) {
  if (status >= 300 && status <= 399) return download_blocked();
  return download_failed(status == 429 || (status >= 500 && status <= 599));
}

}  // namespace lorvex::download
