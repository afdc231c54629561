// Fuzz entry point of the probe protocol's readers: the child's reading of a request line and
// the parent's reading of the child's output. Anything is refused or read; what is read writes
// out as a line that reads back to the same value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "infra/llama/probe_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto request = lorvex::llama::read_request(text)) {
    const std::string line = lorvex::llama::write_request(*request);
    if (line.find('\n') != std::string::npos) std::abort();
    auto again = lorvex::llama::read_request(line);
    if (!again || !(*again == *request)) std::abort();
  }
  if (auto response = lorvex::llama::read_response(text)) {
    const std::string line = lorvex::llama::write_response(*response);
    if (line.find('\n') != std::string::npos) std::abort();
    auto again = lorvex::llama::read_response(line);
    if (!again || !(*again == *response)) std::abort();
  }
  return 0;
}
