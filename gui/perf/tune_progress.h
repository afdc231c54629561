// The progress sink of a chat-engine tuning: every stage the tuner reports becomes one
// lorvex://chat-tune-progress event with an overall percent and is kept as the latest progress
// of the performance state; the job ends the tuning with one final event ("done", "failed" or
// "cancelled"), which clears the latest progress.
#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "gui/events.h"
#include "gui/perf_state.h"
#include "infra/llama/llama_tune.h"

namespace lorvex::gui {

// The payload: every member present, keys in ascending order, a missing or non-finite speed and a
// missing device as null.
nlohmann::json chat_tune_progress_json(const ChatTuneProgress& progress);

class TuneProgressSink {
 public:
  // `device_count`: the number of devices the engine's probe listed (0 when none were probed);
  // none: the process-wide probed list is counted.
  TuneProgressSink(PerfState& state, const EventSinkSlot& events,
                   std::function<std::size_t()> device_count = {});

  // One tuner report. The tuner counts positions from 1; the reports count them from 0.
  void on_tune_event(const llama::TuneStage& stage);
  // Records and emits one running report; a missing percent repeats the last one.
  void emit_tune_progress(std::string_view step, std::uint32_t index, std::uint32_t total,
                          std::optional<std::string> device, std::optional<std::uint8_t> percent);
  // The final report: percent 100 for "done", else the last percent; clears the latest progress.
  void emit_tune_final(std::string_view step, std::optional<std::string> device,
                       std::optional<double> decode_tps);

  std::uint8_t last_percent() const { return last_percent_; }

 private:
  PerfState& state_;
  const EventSinkSlot& events_;
  std::function<std::size_t()> device_count_;
  std::uint8_t last_percent_ = 0;
};

}  // namespace lorvex::gui
