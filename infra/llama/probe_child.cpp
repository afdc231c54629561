// The probe child mode: see probe_child.h.
#include "infra/llama/probe_child.h"

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "core/base/utf8.h"
#include "infra/llama/chatml_prompt.h"
#include "infra/llama/cuda_driver.h"
#include "infra/llama/llama_library.h"
#include "infra/llama/loaded_model.h"
#include "infra/llama/probe_measurement.h"

namespace lorvex::llama {
namespace {

// Used for each bench load, on a GPU or the CPU, so that runs on different devices share one
// context size.
constexpr std::uint64_t kBenchContext = 2048;

Response failure(std::string_view code) {
  Response r;
  r.code = std::string(code);
  return r;
}

Response devices_reply() {
  auto library = llama_library();
  if (!library) return failure("runtime_missing");
  Response r;
  r.ok = true;
  // Makes the list present even when no GPU is found, so "no devices" differs from a reply that
  // carries no list.
  r.devices.emplace();
  for (const LlamaGpu& gpu : list_llama_gpus(**library)) {
    ProbeDevice d{gpu.key, gpu.name, gpu.integrated, gpu.memory_total, {}};
    for (const GpuFallback& f : gpu.fallbacks) d.fallback_keys.push_back(f.key);
    r.devices->push_back(std::move(d));
  }
  return r;
}

// Does not need the llama library, so it answers even where `devices_reply` reports
// "runtime_missing". `ok` says only that the probe ran; the findings are in `cuda`.
Response cuda_reply() {
  Response r;
  r.ok = true;
  r.cuda = probe_cuda_driver();
  return r;
}

// Each step that can fail ends the run with its own code. An empty device means the CPU.
Response bench_reply(const BenchRequest& request) {
  auto library = llama_library();
  if (!library) return failure("runtime_missing");
  std::optional<LlamaGpu> device;
  if (!request.device.empty()) {
    device = find_llama_gpu_strict(list_llama_gpus(**library), request.device);
    // A named device that is not found is an error, not a reason to measure the CPU instead.
    if (!device) return failure("device_missing");
  }
  auto model = load_llama_model(
      *library, request.model, device ? &*device : nullptr,
      ModelLoadParams{kBenchContext, request.threads, request.n_ubatch, !device.has_value()});
  if (!model) return failure("model_load_failed");
  auto measured = run_bench_measurement(**model, diagnostic_prompts());
  model->reset();  // released before the reply is written
  if (!measured) return failure("decode_failed");
  Response r;
  r.ok = true;
  r.greedy = std::move(measured->greedy);
  r.prefill_ms = measured->prefill_ms;
  r.decode_ms_per_token = measured->decode_ms_per_token;
  return r;
}

}  // namespace

std::string probe_reply(std::string_view request_line) {
  const auto request = read_request(request_line);
  if (!request) return std::string(kBadRequestReply);
  switch (request->op) {
    case ProbeOp::devices:
      return write_response(devices_reply());
    case ProbeOp::cuda_caps:
      return write_response(cuda_reply());
    case ProbeOp::bench:
      // Leaves the switch for the bench reply below.
      break;
  }
  return write_response(bench_reply(request->bench));
}

void run_probe_child() {
  ::setenv("CUDA_CACHE_MAXSIZE", "1073741824", 0);
  std::string line;
  ::flockfile(stdin);
  // The stream is locked once around the loop, which is what permits the unlocked reads. A last
  // line without a line feed is accepted as well.
  for (int c = getc_unlocked(stdin); c != EOF; c = getc_unlocked(stdin)) {
    line.push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  // Tells a failed read from a plain end of input; after a failure the partial line is not parsed.
  const bool read_error = std::ferror(stdin) != 0;
  ::funlockfile(stdin);
  std::string reply = read_error ? std::string(kBadRequestReply) : probe_reply(line);
  // `probe_reply` leaves the line feed out, and the reader needs it to see the end of the reply.
  reply += '\n';
  ::flockfile(stdout);
  (void)std::fwrite(reply.data(), 1, reply.size(), stdout);
  (void)std::fflush(stdout);
  ::funlockfile(stdout);
}

bool llama_probe_main(int argc, const char* const* argv) {
  // Only the first argument counts, and the length and null checks must come before it is read as
  // text.
  if (argc < 2 || argv[1] == nullptr || std::string_view(argv[1]) != kLlamaProbeSwitch) {
    return false;
  }
  run_probe_child();
  return true;
}

}  // namespace lorvex::llama
