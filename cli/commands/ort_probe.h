// `lorvex ort probe`: whether the ONNX Runtime library is found and loads, the API level this
// build needs, where the library came from, the DirectML provider, and a minimal tensor round
// trip through the runtime. Exit codes: 0 all went through, 1 no runtime or the round trip
// failed, 2 an argument followed the command.
#pragma once

namespace lorvex::cli::commands {

int ort_probe();

}  // namespace lorvex::cli::commands
