// The failure of binding the llama.cpp libraries: Missing (a core library file is not in the
// library folder, or there is no folder), LoadFailed (a library did not open or a symbol is
// missing), or Unavailable (never produced on this platform). Callers print `text()`.
#pragma once

#include <cstdint>
#include <string>

namespace lorvex::llama {

enum class LlamaLoadErrorKind : std::uint8_t { Unavailable, Missing, LoadFailed };

struct LlamaLoadError {
  LlamaLoadErrorKind kind = LlamaLoadErrorKind::Missing;
  std::string detail;  // the file name (Missing) or the description (LoadFailed)

  // "llama.cpp library missing: {}", "llama.cpp could not be loaded: {}", or the Unavailable text.
  std::string text() const;
  bool operator==(const LlamaLoadError&) const = default;
};

}  // namespace lorvex::llama
