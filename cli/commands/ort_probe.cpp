// The ONNX Runtime probe: see ort_probe.h.
#include "cli/commands/ort_probe.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <string>

#include "cli/commands/command_vault.h"
#include "cli/output/terminal.h"
#include "infra/i18n/catalog.h"
#include "infra/i18n/format.h"
#include "infra/onnx/onnx_runtime.h"

namespace lorvex::cli::commands {
namespace {

using output::print_error_line;
using output::print_line;

// The device allocator of the runtime's allocator kinds.
constexpr int kOrtDeviceAllocator = 0;

// Wraps four floats as a 2 x 2 tensor over CPU memory and reads them back: the values, or the
// failing step's text.
std::expected<std::array<float, 4>, std::string> tensor_round_trip(const onnx::OrtBinding& ort) {
  // The binding and its function table are borrowed, so this function releases only the handles it
  // creates itself.
  const onnx::OrtFunctions& api = ort.api();
  onnx::OrtMemoryInfo* memory = nullptr;
  // An empty text from take_error means the step succeeded. When this first step fails there is
  // nothing to release, so it can return at once; later failures have handles to clean up.
  if (std::string e = ort.take_error(
          api.CreateCpuMemoryInfo(kOrtDeviceAllocator, onnx::kOrtMemTypeDefault, &memory));
      !e.empty()) {
    return std::unexpected(e);
  }
  // The tensor wraps this array instead of copying it, so the array must outlive the value. Both
  // end inside this function, and the value is released first.
  std::array<float, 4> data{1.0f, 2.0f, 3.0f, 4.0f};
  const std::int64_t shape[] = {2, 2};
  onnx::OrtValue* value = nullptr;
  std::string e = ort.take_error(api.CreateTensorWithDataAsOrtValue(
      memory, data.data(), sizeof data, shape, 2, onnx::kOrtTensorFloat, &value));
  // Released before the error is looked at, so that neither the failure return nor the success
  // path leaks it.
  api.ReleaseMemoryInfo(memory);
  if (!e.empty()) return std::unexpected(e);
  std::array<float, 4> out{};
  // From here on a failed step returns nothing at once. It fills this text, each later step runs
  // only while the text is empty, and control still reaches the single release point below. The
  // first failure is the one reported.
  std::string failure;
  int is_tensor = 0;
  void* raw = nullptr;
  onnx::OrtTensorTypeAndShapeInfo* info = nullptr;
  std::size_t rank = 0;
  std::int64_t dims[2] = {0, 0};
  // A call that succeeds but says "not a tensor" has no runtime error text, so one is supplied
  // here.
  if (failure = ort.take_error(api.IsTensor(value, &is_tensor)); failure.empty() && !is_tensor) {
    failure = "the value is not a tensor";
  }
  if (failure.empty()) failure = ort.take_error(api.GetTensorMutableData(value, &raw));
  if (failure.empty()) failure = ort.take_error(api.GetTensorTypeAndShape(value, &info));
  if (failure.empty()) failure = ort.take_error(api.GetDimensionsCount(info, &rank));
  // The rank has to be checked before the dimensions are fetched: the array has room for two, and
  // the next call is told to fill exactly two.
  if (failure.empty() && rank != 2) failure = fmt::format("the shape has {} dimensions", rank);
  if (failure.empty()) failure = ort.take_error(api.GetDimensions(info, dims, 2));
  if (failure.empty() && (dims[0] != 2 || dims[1] != 2)) {
    failure = fmt::format("the shape is [{}, {}]", dims[0], dims[1]);
  }
  // The floats are copied out while the value is alive, because the raw pointer belongs to it and
  // must not be used after the release below.
  if (failure.empty()) std::copy_n(static_cast<const float*>(raw), 4, out.begin());
  // The shape info stays null when an earlier step failed, hence the test; the value was created
  // before any of these steps and is released unconditionally.
  if (info != nullptr) api.ReleaseTensorTypeAndShapeInfo(info);
  api.ReleaseValue(value);
  if (!failure.empty()) return std::unexpected(failure);
  return out;
}

}  // namespace

// Prints its findings as it goes, so a failed round trip still leaves the API level and library
// lines on the console.
int ort_probe() {
  // Must come first: the round trip below dereferences the runtime pointer without a test and
  // relies on this having succeeded.
  if (auto started = onnx::initialize_onnx_runtime(); !started) {
    print_error_line(
        i18n::format_message("cli.ort.probe.unavailable", {{"error", started.error()}}));
    return kExitFailure;
  }
  print_line(i18n::format_message("cli.ort.probe.api_level",
                                  {{"level", std::to_string(onnx::kOrtApiVersion)}}));
  // Finding no library path is not a failure here, since the runtime has already started; the line
  // then says that it is linked.
  if (auto library = onnx::find_onnxruntime_library()) {
    print_line(i18n::format_message("cli.ort.probe.runtime_path", {{"path", library->string()}}));
  } else {
    print_line(i18n::text("cli.ort.probe.runtime_linked"));
  }
  // DirectML is a provider of the Windows builds only; no runtime on this platform carries it.
  print_line(i18n::text("cli.ort.probe.directml_unavailable"));
  auto values = tensor_round_trip(*onnx::onnx_runtime());
  if (!values) {
    print_error_line(
        i18n::format_message("cli.ort.probe.tensor_failed", {{"detail", values.error()}}));
    return kExitFailure;
  }
  // One decimal is enough for the four whole numbers: a good run shows [1.0, 2.0, 3.0, 4.0].
  const std::string list = fmt::format("[{:.1f}, {:.1f}, {:.1f}, {:.1f}]", (*values)[0],
                                       (*values)[1], (*values)[2], (*values)[3]);
  print_line(i18n::format_message("cli.ort.probe.tensor_ok", {{"values", list}}));
  return kExitOk;
}

}  // namespace lorvex::cli::commands
