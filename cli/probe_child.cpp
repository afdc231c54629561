// The probe child: see probe_child.h.
#include "cli/probe_child.h"

#include <stdio.h>
#include <stdlib.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/base/utf8.h"

namespace lorvex::cli {
namespace {

using nlohmann::json;

// Answers one request line with one fixed JSON reply. request_op reduces the line to an operation
// name or nothing, probe_reply turns that into the reply, and run_probe_child moves the bytes
// between the standard streams. Bad UTF-8, bad JSON, an unknown operation and a missing bench
// field all end in the same bad_request reply.
bool is_u32(const json& v) {
  return v.is_number_unsigned() && v.get<std::uint64_t>() <= 0xFFFFFFFFull;
}

// The operation of a readable request, or nothing.
std::optional<std::string> request_op(std::string_view line) {
  if (!base::is_valid_utf8(line)) return std::nullopt;
  json request;
  try {
    request = json::parse(line);
  } catch (const json::exception&) {
    return std::nullopt;
  }
  if (!request.is_object()) return std::nullopt;
  const auto op = request.find("op");
  if (op == request.end() || !op->is_string()) return std::nullopt;
  const std::string name = op->get<std::string>();
  // These two need no further field; bench is refused unless its two strings and two 32-bit
  // numbers are all there.
  if (name == "devices" || name == "cudaCaps") return name;
  if (name != "bench") return std::nullopt;
  const auto model = request.find("model");
  const auto device = request.find("device");
  const auto batch = request.find("nUbatch");
  const auto threads = request.find("threads");
  if (model == request.end() || !model->is_string() || device == request.end() ||
      !device->is_string() || batch == request.end() || !is_u32(*batch) ||
      threads == request.end() || !is_u32(*threads)) {
    return std::nullopt;
  }
  return name;
}

}  // namespace

std::string probe_reply(std::string_view request_line) {
  const auto op = request_op(request_line);
  if (!op) return R"({"ok":false,"code":"bad_request"})";
  if (*op == "cudaCaps") return R"({"ok":true,"cuda":{"driverVersion":0,"devices":[]}})";
  return R"({"ok":false,"code":"runtime_missing"})";
}

void run_probe_child() {
  // Set only when absent, so a value from the caller's environment wins.
  if (std::getenv("CUDA_CACHE_MAXSIZE") == nullptr) setenv("CUDA_CACHE_MAXSIZE", "1073741824", 0);
  std::string line;
  bool read_error = false;
  // End of input also ends the loop, so a request without a line feed is still answered.
  for (int c = std::fgetc(stdin); c != EOF; c = std::fgetc(stdin)) {
    line.push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  // EOF stands for both end of input and failure; only ferror tells them apart.
  if (std::ferror(stdin)) read_error = true;
  std::string reply = read_error ? R"({"ok":false,"code":"bad_request"})" : probe_reply(line);
  reply += '\n';
  std::fwrite(reply.data(), 1, reply.size(), stdout);
  std::fflush(stdout);
}

}  // namespace lorvex::cli
