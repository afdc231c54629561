// The probe protocol: see probe_protocol.h.
#include "infra/llama/probe_protocol.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "core/base/utf8.h"
#include "infra/common/json_text.h"

namespace lorvex::llama {
namespace {

using nlohmann::json;

// One strict JSON value; the parent also refuses a key given twice in one object.
std::optional<json> parse(std::string_view text, bool refuse_repeats) {
  // Checked first so that both parsers below get valid UTF-8 only.
  if (!base::is_valid_utf8(text)) return std::nullopt;
  if (refuse_repeats) {
    auto doc = common::parse_json_no_repeats(text);
    if (!doc) return std::nullopt;
    return std::move(*doc);
  }
  // No callback, no exceptions, no comments: a syntax error comes back as a discarded value. Text
  // after the first value is such an error; surrounding white space is not.
  json doc = json::parse(text, nullptr, false, false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

// Accepts only numbers the parser stored as unsigned, which rules out -1 and 1.5, then checks the
// width of T: for 32 bits 4294967295 passes and 4294967296 is refused, not wrapped.
template <typename T>
std::optional<T> unsigned_of(const json& v) {
  if (!v.is_number_unsigned()) return std::nullopt;
  const auto n = v.get<std::uint64_t>();
  if (n > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(n);
}

// The signed counterpart of unsigned_of: negative values are allowed, fractions are not.
std::optional<std::int32_t> int32_of(const json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  // Non-negative numbers are stored unsigned and must be compared as such. Read as a signed 64-bit
  // value, 18446744073709551615 would turn into -1 and pass the range check below.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
      return std::nullopt;
    return static_cast<std::int32_t>(n);
  }
  const auto n = v.get<std::int64_t>();
  if (n < std::numeric_limits<std::int32_t>::min() ||
      n > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(n);
}

// Fills the record only after the required members have been checked; one bad member refuses the
// whole device, and with it the reply in read_response.
std::optional<ProbeDevice> read_device(const json& v) {
  if (!v.is_object()) return std::nullopt;
  ProbeDevice d;
  auto key = common::json_string_member(v, "key");
  auto name = common::json_string_member(v, "name");
  const json* integrated = common::json_member(v, "integrated");
  const json* memory = common::json_member(v, "memoryTotal");
  if (!key || !name || integrated == nullptr || !integrated->is_boolean() || memory == nullptr) {
    return std::nullopt;
  }
  // The full 64-bit range is allowed, as memory sizes pass 4 GiB: 8589934592 would not fit in 32
  // bits.
  auto total = unsigned_of<std::uint64_t>(*memory);
  if (!total) return std::nullopt;
  d.key = std::move(*key);
  d.name = std::move(*name);
  d.integrated = integrated->get<bool>();
  d.memory_total = *total;
  // The only optional member. Left out, it gives an empty list; present, it must be an array of
  // strings.
  if (const json* fallbacks = common::json_member(v, "fallbackKeys")) {
    if (!fallbacks->is_array()) return std::nullopt;
    for (const json& f : *fallbacks) {
      if (!f.is_string()) return std::nullopt;
      d.fallback_keys.push_back(f.get<std::string>());
    }
  }
  return d;
}

// One malformed device refuses the whole record instead of being skipped. An empty device array is
// valid.
std::optional<CudaCaps> read_cuda(const json& v) {
  if (!v.is_object()) return std::nullopt;
  const json* version = common::json_member(v, "driverVersion");
  const json* devices = common::json_member(v, "devices");
  if (version == nullptr || devices == nullptr || !devices->is_array()) return std::nullopt;
  CudaCaps caps;
  auto driver = int32_of(*version);
  if (!driver) return std::nullopt;
  caps.driver_version = *driver;
  for (const json& d : *devices) {
    if (!d.is_object()) return std::nullopt;
    auto name = common::json_string_member(d, "name");
    const json* major = common::json_member(d, "ccMajor");
    const json* minor = common::json_member(d, "ccMinor");
    if (!name || major == nullptr || minor == nullptr) return std::nullopt;
    auto ma = int32_of(*major);
    auto mi = int32_of(*minor);
    if (!ma || !mi) return std::nullopt;
    caps.devices.push_back({std::move(*name), *ma, *mi});
  }
  return caps;
}

// The ids must fit 32 unsigned bits, while the gap may be written as an integer or a fraction. A
// gap of null, which is how a non-finite value is written, is no number and refuses the step.
std::optional<GreedyStep> read_step(const json& v) {
  if (!v.is_object()) return std::nullopt;
  const json* id = common::json_member(v, "id");
  const json* runner = common::json_member(v, "runnerUp");
  const json* gap = common::json_member(v, "gap");
  if (id == nullptr || runner == nullptr || gap == nullptr || !gap->is_number()) {
    return std::nullopt;
  }
  auto a = unsigned_of<std::uint32_t>(*id);
  auto b = unsigned_of<std::uint32_t>(*runner);
  if (!a || !b) return std::nullopt;
  // Narrowed back to the width it was written from, so 0.1f travels as 0.1 and returns as 0.1f.
  return GreedyStep{*a, *b, gap->get<float>()};
}

}  // namespace

// Builds the text by hand to fix the key order. The bench fields are written for a bench only; for
// the other two operations whatever `bench` holds is dropped.
std::string write_request(const Request& request) {
  switch (request.op) {
    case ProbeOp::devices:
      return R"({"op":"devices"})";
    case ProbeOp::cuda_caps:
      return R"({"op":"cudaCaps"})";
    case ProbeOp::bench:
      break;
  }
  const BenchRequest& b = request.bench;
  // Both strings go through json_quoted because a path may hold quotes or backslashes, and a raw
  // line feed would break the one-line rule.
  return R"({"op":"bench","model":)" + common::json_quoted(b.model) + R"(,"device":)" +
         common::json_quoted(b.device) + R"(,"nUbatch":)" + std::to_string(b.n_ubatch) +
         R"(,"threads":)" + std::to_string(b.threads) + "}";
}

// The inverse of write_request. Members that an operation does not use are not looked at, so a
// "devices" request with extra keys is still read.
std::optional<Request> read_request(std::string_view line) {
  const auto doc = parse(line, false);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto op = common::json_string_member(*doc, "op");
  if (!op) return std::nullopt;
  Request request;
  // Operation names are compared exactly; "Devices" is refused.
  if (*op == "devices") {
    request.op = ProbeOp::devices;
    return request;
  }
  if (*op == "cudaCaps") {
    request.op = ProbeOp::cuda_caps;
    return request;
  }
  if (*op != "bench") return std::nullopt;
  request.op = ProbeOp::bench;
  auto model = common::json_string_member(*doc, "model");
  auto device = common::json_string_member(*doc, "device");
  const json* batch = common::json_member(*doc, "nUbatch");
  const json* threads = common::json_member(*doc, "threads");
  if (!model || !device || batch == nullptr || threads == nullptr) return std::nullopt;
  // Only the width is checked here: zero passes for both numbers.
  auto b = unsigned_of<std::uint32_t>(*batch);
  auto t = unsigned_of<std::uint32_t>(*threads);
  if (!b || !t) return std::nullopt;
  request.bench = BenchRequest{std::move(*model), std::move(*device), *b, *t};
  return request;
}

// Appends each part only if its optional is set. An optional holding an empty vector is still
// written, as [], so the reader can tell an empty list from an absent one.
std::string write_response(const Response& r) {
  std::string out = r.ok ? R"({"ok":true)" : R"({"ok":false)";
  // "ok" is written unconditionally, so each later part can begin with a comma without checking
  // what came before.
  if (r.code) out += R"(,"code":)" + common::json_quoted(*r.code);
  if (r.devices) {
    out += R"(,"devices":[)";
    for (std::size_t i = 0; i < r.devices->size(); ++i) {
      const ProbeDevice& d = (*r.devices)[i];
      if (i > 0) out += ',';
      out += R"({"key":)" + common::json_quoted(d.key) + R"(,"name":)" +
             common::json_quoted(d.name) + R"(,"integrated":)" + (d.integrated ? "true" : "false") +
             R"(,"memoryTotal":)" + std::to_string(d.memory_total) + R"(,"fallbackKeys":[)";
      for (std::size_t k = 0; k < d.fallback_keys.size(); ++k) {
        if (k > 0) out += ',';
        out += common::json_quoted(d.fallback_keys[k]);
      }
      out += "]}";
    }
    out += ']';
  }
  if (r.cuda) {
    out +=
        R"(,"cuda":{"driverVersion":)" + std::to_string(r.cuda->driver_version) + R"(,"devices":[)";
    for (std::size_t i = 0; i < r.cuda->devices.size(); ++i) {
      const CudaDevice& d = r.cuda->devices[i];
      if (i > 0) out += ',';
      out += R"({"name":)" + common::json_quoted(d.name) + R"(,"ccMajor":)" +
             std::to_string(d.cc_major) + R"(,"ccMinor":)" + std::to_string(d.cc_minor) + "}";
    }
    out += "]}";
  }
  if (r.greedy) {
    out += R"(,"greedy":[)";
    for (std::size_t i = 0; i < r.greedy->size(); ++i) {
      const GreedyStep& s = (*r.greedy)[i];
      if (i > 0) out += ',';
      // The gap is passed as a float, which keeps its text short: 0.1 and not the longer digits of
      // the widened double.
      out += R"({"id":)" + std::to_string(s.id) + R"(,"runnerUp":)" + std::to_string(s.runner_up) +
             R"(,"gap":)" + common::json_number(s.gap) + "}";
    }
    out += ']';
  }
  if (r.prefill_ms) out += R"(,"prefillMs":)" + common::json_number(*r.prefill_ms);
  if (r.decode_ms_per_token)
    out += R"(,"decodeMsPerToken":)" + common::json_number(*r.decode_ms_per_token);
  out += '}';
  return out;
}

// Checks the shape of what is present, not whether it suits the request: {"ok":true} alone is
// readable. Callers such as run_llama_bench test for the fields they need.
std::optional<Response> read_response(std::string_view text) {
  const auto doc = parse(text, true);
  if (!doc || !doc->is_object()) return std::nullopt;
  Response r;
  // A missing "ok" leaves the default false, so the client treats such a reply as a failed probe.
  if (const json* ok = common::json_member(*doc, "ok")) {
    if (!ok->is_boolean()) return std::nullopt;
    r.ok = ok->get<bool>();
  }
  if (const json* code = common::json_member(*doc, "code")) {
    if (!code->is_string()) return std::nullopt;
    r.code = code->get<std::string>();
  }
  if (const json* devices = common::json_member(*doc, "devices")) {
    if (!devices->is_array()) return std::nullopt;
    // Set before the loop so that an empty array yields a present, empty list.
    r.devices.emplace();
    for (const json& d : *devices) {
      auto device = read_device(d);
      if (!device) return std::nullopt;
      r.devices->push_back(std::move(*device));
    }
  }
  if (const json* cuda = common::json_member(*doc, "cuda")) {
    auto caps = read_cuda(*cuda);
    // A broken optional part refuses the whole reply; it is not treated as absent.
    if (!caps) return std::nullopt;
    r.cuda = std::move(*caps);
  }
  if (const json* greedy = common::json_member(*doc, "greedy")) {
    if (!greedy->is_array()) return std::nullopt;
    r.greedy.emplace();
    for (const json& s : *greedy) {
      auto step = read_step(s);
      if (!step) return std::nullopt;
      r.greedy->push_back(*step);
    }
  }
  // Pairs each key with the address of its field, so both times follow one rule. Integers are
  // accepted too: 3 becomes 3.0.
  for (auto [key, slot] : {std::pair{"prefillMs", &r.prefill_ms},
                           std::pair{"decodeMsPerToken", &r.decode_ms_per_token}}) {
    if (const json* v = common::json_member(*doc, key)) {
      if (!v->is_number()) return std::nullopt;
      *slot = v->get<double>();
    }
  }
  return r;
}

}  // namespace lorvex::llama
