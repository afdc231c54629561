// The refresh of the local chat engine's readiness information: the walk over the engine's inputs
// that loads the process-wide caches behind them and reads the chat model's status afresh, done
// before a command decides whether the local chat model is ready.
//
// It walks, in order: the active chat model of the registry and its status on disk (twice); the
// llama library folder, stopping when there is none or it lacks the core libraries; the stored
// performance profile, stopping when it holds the llama engine's tuning; else the list of probed
// devices. Nothing fails: a registry that cannot be read, an unreadable profile or a missing list
// only end that step. The steps it took are returned for whoever wants to know; the commands that
// call it do not look at them.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace lorvex::gui {

struct ChatEngineStateWalk {
  int model_status_reads = 0;                 // answers of the chat model status that were read
  bool libraries_found = false;               // a library folder with the core libraries
  bool stored_tuning = false;                 // the profile holds the llama engine's tuning
  std::optional<std::size_t> probed_devices;  // the probed list, when it was read and exists
};

// `hardware_profile`: the performance profile text of the configuration.
ChatEngineStateWalk local_chat_engine_state(std::string_view hardware_profile);

}  // namespace lorvex::gui
