// The chat-engine tuning progress: see tune_progress.h.
#include "gui/perf/tune_progress.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "infra/llama/probed_devices.h"

namespace lorvex::gui {
namespace {

constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint32_t>::max();

// a × 100 / b with the product saturating at 2^32 − 1, a zero divisor taken as 1 and the result
// capped at 99.
std::uint8_t share(std::uint64_t a, std::uint64_t b) {
  // The result stops at 99 because 100 is left to the final "done" report. For example, share(1,
  // 6) gives 100 / 6 = 16, and share(5, 5) gives 99 instead of 100.
  const std::uint64_t scaled = std::min<std::uint64_t>(a * 100, kSaturated);
  const std::uint64_t quotient = scaled / std::max<std::uint64_t>(b, 1);
  return static_cast<std::uint8_t>(std::min<std::uint64_t>(quotient, 99));
}

std::size_t probed_device_count() {
  // Without a probed list the count is 0, which still leaves a nonzero divisor in every stage's
  // formula.
  auto devices = llama::probed_llama_devices();
  return devices ? devices->size() : 0;
}

}  // namespace

// The default json object sorts its keys itself, so the order of these assignments does not decide
// the order in the payload.
nlohmann::json chat_tune_progress_json(const ChatTuneProgress& p) {
  nlohmann::json out = nlohmann::json::object();
  out["decodeTps"] = p.decode_tps && std::isfinite(*p.decode_tps) ? nlohmann::json(*p.decode_tps)
                                                                  : nlohmann::json(nullptr);
  out["device"] = p.device ? nlohmann::json(*p.device) : nlohmann::json(nullptr);
  out["engine"] = p.engine;
  out["index"] = p.index;
  out["percent"] = p.percent;
  out["step"] = p.step;
  out["total"] = p.total;
  return out;
}

TuneProgressSink::TuneProgressSink(PerfState& state, const EventSinkSlot& events,
                                   std::function<std::size_t()> device_count)
    : state_(state), events_(events), device_count_(std::move(device_count)) {
  if (!device_count_) device_count_ = probed_device_count;
}

void TuneProgressSink::on_tune_event(const llama::TuneStage& stage) {
  // Asked anew for each report, so a device list probed during the tuning counts from the next
  // report on.
  const std::uint64_t n = device_count_();
  // An index of 0 stays 0; subtracting from it would wrap to the largest 32-bit value.
  const std::uint32_t i = stage.index > 0 ? stage.index - 1 : 0;
  const std::uint32_t t = stage.count;
  using Kind = llama::TuneStageKind;
  switch (stage.kind) {
    case Kind::devices:
      emit_tune_progress("devices", 0, 0, std::nullopt, 0);
      break;
    case Kind::cpu:
      // With two devices this is 1 of 6 parts, so 16 percent.
      emit_tune_progress("cpu", 0, 0, std::nullopt, share(1, n + 4));
      break;
    case Kind::device:
      // The divisor comes from the stage's own count, not from the probed list: the first of two
      // devices gives 100 / 6 = 16, the second 200 / 6 = 33.
      emit_tune_progress("device", i, t, stage.device_name,
                         share(std::uint64_t{i} + 1, std::uint64_t{t} + 4));
      break;
    case Kind::ubatch:
      // The devices count as parts already done. With two devices and three candidates the first
      // gives 300 / 7 = 42 and the last 500 / 7 = 71.
      emit_tune_progress("ubatch", i, t, std::nullopt, share(n + i + 1, n + t + 2));
      break;
    case Kind::threads:
      emit_tune_progress("threads", i, t, std::nullopt, share(n + i + 1, n + t + 2));
      break;
    case Kind::waiting:
      // Waiting carries no percent of its own, so the bar stays where the previous stage left it.
      emit_tune_progress("waiting", 0, 0, std::nullopt, std::nullopt);
      break;
  }
}

void TuneProgressSink::emit_tune_progress(std::string_view step, std::uint32_t index,
                                          std::uint32_t total, std::optional<std::string> device,
                                          std::optional<std::uint8_t> percent) {
  if (percent) last_percent_ = *percent;
  ChatTuneProgress progress;
  progress.device = std::move(device);
  progress.index = index;
  progress.percent = last_percent_;
  progress.step = std::string(step);
  progress.total = total;
  {
    // The lock covers only the store and is released before the event goes out. Storing first
    // means that whoever reacts to the event can already read this progress.
    std::lock_guard guard(state_.tune_progress_mutex);
    state_.latest_tune_progress = progress;
  }
  emit_app_event(events_, AppEvent::ChatTuneProgress, chat_tune_progress_json(progress));
}

void TuneProgressSink::emit_tune_final(std::string_view step, std::optional<std::string> device,
                                       std::optional<double> decode_tps) {
  {
    // Cleared before the final event is sent, so a reader that reacts to it no longer finds the
    // finished run's progress.
    std::lock_guard guard(state_.tune_progress_mutex);
    state_.latest_tune_progress.reset();
  }
  ChatTuneProgress progress;
  progress.decode_tps = decode_tps;
  progress.device = std::move(device);
  // A run that fails after reporting 42 ends at 42; index and total are left at their defaults.
  progress.percent = step == "done" ? 100 : last_percent_;
  progress.step = std::string(step);
  emit_app_event(events_, AppEvent::ChatTuneProgress, chat_tune_progress_json(progress));
}

}  // namespace lorvex::gui
