// The probe child mode of both programs: started with `--llama-probe` as its first argument, the
// program reads one request line on standard input, performs that one measurement - list the GPU
// devices llama.cpp sees, report the CUDA driver's capabilities, or load a GGUF model on one
// device, record a short greedy decode and time prompt evaluation and token generation - writes
// one reply line on standard output and exits with code 0 whatever the reply says. Every driver
// and library call of a measurement happens here, so a crash or a hang ends only this process.
//
// The check is the first thing `main` does, before logging, configuration or any window:
//     int main(int argc, char** argv) {
//       if (lorvex::llama::llama_probe_main(argc, argv)) return 0;
//       ...
// The child reads no configuration; it runs with the interface language the process starts
// with (English) and keeps no state between runs.
#pragma once

#include <string>
#include <string_view>

#include "infra/llama/probe_protocol.h"

namespace lorvex::llama {

inline constexpr std::string_view kLlamaProbeSwitch = "--llama-probe";

// False when the first argument is not exactly `--llama-probe` (start normally); otherwise runs
// the child and answers true (the caller then exits with code 0).
bool llama_probe_main(int argc, const char* const* argv);

// Sets CUDA_CACHE_MAXSIZE when unset, reads the request from standard input, writes the reply.
void run_probe_child();

// The reply line (without its line feed) for one request line.
std::string probe_reply(std::string_view request_line);

}  // namespace lorvex::llama
