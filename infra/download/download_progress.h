// The progress records a download or an extraction hands to its caller. One record per call;
// the callee owns it. Records are sent at most once per 256 KiB of body (and at the end), so a
// user interface can forward every one of them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace lorvex::download {

enum class ProgressStage : std::uint8_t {
  downloading = 0,
  extracting = 1,
  verifying = 2,
  finished = 3
};

struct DownloadProgress {
  std::string label;        // the file being fetched, or the caller's label of an extraction
  std::uint64_t done = 0;   // bytes so far, a resumed partial file included
  std::uint64_t total = 0;  // expected size (extraction: sum of the uncompressed entry sizes)
  std::optional<std::string> code;  // never set by this folder
  ProgressStage stage = ProgressStage::downloading;

  bool operator==(const DownloadProgress&) const = default;
};

// May be empty: then nothing is reported.
using ProgressCallback = std::function<void(const DownloadProgress&)>;

inline DownloadProgress make_progress(std::string_view label, std::uint64_t done,
                                      std::uint64_t total, ProgressStage stage) {
  return DownloadProgress{std::string(label), done, total, std::nullopt, stage};
}

}  // namespace lorvex::download
