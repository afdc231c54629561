// The probed device list: see probed_devices.h.
#include "infra/llama/probed_devices.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "core/helpers/unicode_text.h"
#include "infra/llama/gpu_devices.h"

namespace lorvex::llama {
namespace {

// Keeps one process-wide copy of the last device probe and matches stored selections against its
// entries. A probe runs first without the lock, then its list is swapped in under the write lock,
// so readers wait only for the swap and not for the child program. The optional separates "no
// probe recorded yet" from "a probe found nothing", which is an empty vector. Matching works on a
// single device and touches neither the list nor the lock.
struct ProbedList {
  std::shared_mutex mutex;
  std::optional<std::vector<ProbeDevice>> devices;
};

// The local static is built on first use, and the language makes that first construction
// thread-safe.
ProbedList& probed_list() {
  static ProbedList list;
  return list;
}

}  // namespace

std::optional<std::vector<ProbeDevice>> probe_llama_devices(const std::filesystem::path& executable,
                                                            const StopTest& is_cancelled,
                                                            const StopTest& is_paused) {
  ProbeOutcome outcome = run_llama_probe(executable, Request{ProbeOp::devices, {}},
                                         kProbeDevicesDeadline, is_cancelled, is_paused);
  std::vector<ProbeDevice> devices;
  switch (outcome.kind) {
    case ProbeOutcomeKind::cancelled:
    case ProbeOutcomeKind::paused:
      return std::nullopt;
    case ProbeOutcomeKind::reply:
      if (outcome.reply.devices) devices = std::move(*outcome.reply.devices);
      break;
    case ProbeOutcomeKind::failed:
    // A failure falls through to the recording step with the empty vector, so it replaces an
    // earlier good list.
    case ProbeOutcomeKind::timed_out:
      break;
  }
  // Passes a copy, because the same list is still returned to the caller below.
  record_probed_llama_devices(devices);
  return devices;
}

std::optional<std::vector<ProbeDevice>> probed_llama_devices() {
  ProbedList& list = probed_list();
  std::shared_lock lock(list.mutex);
  return list.devices;
}

void record_probed_llama_devices(std::vector<ProbeDevice> devices) {
  ProbedList& list = probed_list();
  std::unique_lock lock(list.mutex);
  list.devices = std::move(devices);
}

std::optional<std::string> match_probe_device(const ProbeDevice& device,
                                              std::string_view selection) {
  if (selection.empty()) return std::nullopt;
  bool matched = selection == device.key ||
                 std::find(device.fallback_keys.begin(), device.fallback_keys.end(), selection) !=
                     device.fallback_keys.end();
  if (!matched) {
    // No key matched exactly, so compare the description part of the selection with the device
    // name. An empty description must not match, or it would pair with a device whose name is
    // blank.
    const std::string_view description = device_key_description(selection);
    matched = !description.empty() &&
              equals_ignoring_ascii_case(description, helpers::trim_white_space(device.name));
  }
  if (!matched) return std::nullopt;
  const BackendKind wanted = llama_backend_kind(selection);
  // A selection of kind Other names no back end to hold to, so the primary key is good enough.
  if (wanted == BackendKind::Other || llama_backend_kind(device.key) == wanted) return device.key;
  for (const std::string& key : device.fallback_keys) {
    if (llama_backend_kind(key) == wanted) return key;
  }
  return std::nullopt;
}

std::uint32_t logical_processor_count() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 on error, which gives 2 here just as 0 does.
  return n <= 0 ? 2u : static_cast<std::uint32_t>(n);
}

}  // namespace lorvex::llama
