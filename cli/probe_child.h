// The local-engine probe child: the program started with `--llama-probe` as its first argument
// reads one JSON request line on standard input and writes one compact JSON reply line on
// standard output, then ends with exit code 0 whatever the reply says.
//
// This build carries no local engine, so the engine library can never be bound: a readable
// "devices" or "bench" request is answered "runtime_missing", "cudaCaps" reports driver version
// 0 and no devices, and anything unreadable is "bad_request".
#pragma once

#include <string>
#include <string_view>

namespace lorvex::cli {

inline constexpr std::string_view kProbeSwitch = "--llama-probe";

// The reply line (without its line feed) for one request line.
std::string probe_reply(std::string_view request_line);

// Reads the request from standard input and writes the reply to standard output.
void run_probe_child();

}  // namespace lorvex::cli
