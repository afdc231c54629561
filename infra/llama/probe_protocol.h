// The probe protocol: device discovery, CUDA capability queries and benchmarks of the llama.cpp
// library run in a child process of the same executable (started with `--llama-probe`), so a
// crash, hang or driver fault ends only the child. One request, one reply, both one line of
// compact JSON, over the child's standard input and standard output.
//
// Writing (both sides): compact JSON, keys in the orders below, integers in plain decimal,
// floating-point numbers in the shortest form that reads back to the same value (a 32-bit float
// as a 32-bit float), non-finite numbers as null; a reply key without a value is left out, never
// written as null. Reading: keys in any order, unknown keys skipped; the child refuses an
// integer outside its width, a negative or fractional number, a missing key or a wrong type; the
// parent also refuses a key given twice.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lorvex::llama {

struct BenchRequest {
  std::string model;   // path of the GGUF file
  std::string device;  // a device key from a "devices" reply; empty for the CPU
  std::uint32_t n_ubatch = 512;
  std::uint32_t threads = 1;
  bool operator==(const BenchRequest&) const = default;
};

enum class ProbeOp : std::uint8_t { devices, cuda_caps, bench };

struct Request {
  ProbeOp op = ProbeOp::devices;
  BenchRequest bench;  // with `bench` only
  bool operator==(const Request&) const = default;
};

struct ProbeDevice {
  std::string key;
  std::string name;
  bool integrated = false;
  std::uint64_t memory_total = 0;
  std::vector<std::string> fallback_keys;
  bool operator==(const ProbeDevice&) const = default;
};

struct CudaDevice {
  std::string name;
  std::int32_t cc_major = 0;
  std::int32_t cc_minor = 0;
  bool operator==(const CudaDevice&) const = default;
};

struct CudaCaps {
  std::int32_t driver_version = 0;
  std::vector<CudaDevice> devices;
  bool operator==(const CudaCaps&) const = default;
};

struct GreedyStep {
  std::uint32_t id = 0;
  std::uint32_t runner_up = 0;
  float gap = 0;
  bool operator==(const GreedyStep&) const = default;
};

struct Response {
  bool ok = false;
  std::optional<std::string> code;
  std::optional<std::vector<ProbeDevice>> devices;
  std::optional<CudaCaps> cuda;
  std::optional<std::vector<GreedyStep>> greedy;
  std::optional<double> prefill_ms;
  std::optional<double> decode_ms_per_token;
  bool operator==(const Response&) const = default;
};

// The fixed reply to an unreadable request (without its line feed).
inline constexpr std::string_view kBadRequestReply = R"({"ok":false,"code":"bad_request"})";

std::string write_request(const Request& request);
// The child's reading of one request line (surrounding white space allowed).
std::optional<Request> read_request(std::string_view line);

std::string write_response(const Response& response);
// The parent's reading of the child's whole output.
std::optional<Response> read_response(std::string_view text);

}  // namespace lorvex::llama
