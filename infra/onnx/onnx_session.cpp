// The session factory and running a session.
#include "infra/onnx/onnx_session.h"

#include <cstdio>
#include <limits>
#include <memory>
#include <utility>

#include "infra/engine/engine_dirs.h"
#include "infra/onnx/onnx_runtime.h"

namespace lorvex::onnx {
namespace {

// ONNX Runtime's graph optimisation level used for every session.
constexpr int kGraphOptimizationLevel = 3;

using catalog::load_failure;

// Owns one runtime object of type T through its release function.
template <typename T>
struct Owned {
  T* p = nullptr;
  void (*release)(T*) = nullptr;
  // Callers usually pass a null pointer and then hand `&x.p` to a runtime function that fills it.
  // Whatever arrives there is released on every way out, early error returns included.
  Owned(T* ptr, void (*fn)(T*)) : p(ptr), release(fn) {}
  // The source is left with null, so a vector may relocate its elements and each object is still
  // released once.
  Owned(Owned&& o) noexcept : p(std::exchange(o.p, nullptr)), release(o.release) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  Owned& operator=(Owned&&) = delete;
  ~Owned() {
    if (p != nullptr && release != nullptr) release(p);
  }
};

// Names are all or nothing: if the count, the allocator or one name cannot be read, the list is
// empty, so a list that is not empty matches the model's order index by index. An unreadable type
// is milder and leaves 0 in that entry.
std::vector<ValueDescription> describe(const OrtBinding& rt, const OrtSession* session,
                                       bool inputs) {
  const auto& api = rt.api();
  std::vector<ValueDescription> out;
  std::size_t count = 0;
  auto count_fn = inputs ? api.SessionGetInputCount : api.SessionGetOutputCount;
  if (!rt.take_error(count_fn(session, &count)).empty()) return {};
  OrtAllocator* allocator = nullptr;
  if (!rt.take_error(api.GetAllocatorWithDefaultOptions(&allocator)).empty()) return {};
  auto name_fn = inputs ? api.SessionGetInputName : api.SessionGetOutputName;
  auto type_fn = inputs ? api.SessionGetInputTypeInfo : api.SessionGetOutputTypeInfo;
  for (std::size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    if (!rt.take_error(name_fn(session, i, allocator, &name)).empty() || name == nullptr) {
      return {};
    }
    ValueDescription d;
    d.name = name;
    // The runtime allocated the name, so it must go back through the same allocator, and only
    // after `d.name` holds its copy.
    rt.take_error(api.AllocatorFree(allocator, name));
    Owned<OrtTypeInfo> info{nullptr, api.ReleaseTypeInfo};
    if (rt.take_error(type_fn(session, i, &info.p)).empty() && info.p != nullptr) {
      if (!rt.take_error(api.GetOnnxTypeFromTypeInfo(info.p, &d.onnx_type)).empty()) {
        d.onnx_type = 0;
      }
      const OrtTensorTypeAndShapeInfo* tensor = nullptr;  // borrowed from info
      // The chain stops at the first condition that fails, so the element type is read only for a
      // tensor whose info was obtained. For other kinds it keeps its initial 0.
      if (d.onnx_type == kOrtTypeTensor &&
          rt.take_error(api.CastTypeInfoToTensorInfo(info.p, &tensor)).empty() &&
          tensor != nullptr &&
          !rt.take_error(api.GetTensorElementType(tensor, &d.element_type)).empty()) {
        d.element_type = 0;
      }
    }
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace

OnnxSession::OnnxSession(OnnxSession&& other) noexcept
    : rt_(other.rt_),
      session_(std::exchange(other.session_, nullptr)),
      inputs_(std::move(other.inputs_)),
      outputs_(std::move(other.outputs_)),
      threads_(other.threads_) {}

// The session already held is released before the new one is taken over. The self-check matters:
// without it, assigning a session to itself would release the object it is about to keep.
OnnxSession& OnnxSession::operator=(OnnxSession&& other) noexcept {
  if (this != &other) {
    if (session_ != nullptr) rt_->api().ReleaseSession(session_);
    rt_ = other.rt_;
    session_ = std::exchange(other.session_, nullptr);
    inputs_ = std::move(other.inputs_);
    outputs_ = std::move(other.outputs_);
    threads_ = other.threads_;
  }
  return *this;
}

OnnxSession::~OnnxSession() {
  // A session moved from, or one whose creation failed, has a null `session_` and releases
  // nothing. `rt_` is therefore used only when it was set together with a live session.
  if (session_ != nullptr) rt_->api().ReleaseSession(session_);
}

// The order of the checks decides the code a caller sees: library, start-up, environment, options,
// device, and the weights file last. A bad file is therefore reported only when everything before
// it worked.
std::expected<OnnxSession, EngineError> create_onnx_session(const std::filesystem::path& weights,
                                                            std::uint64_t intra_op_threads,
                                                            bool use_directml,
                                                            std::int32_t directml_device) {
  (void)directml_device;  // DirectML sessions are refused below on this platform
  // This runs on each call, even after the runtime has been bound. It returns without printing, so
  // an engine that is not installed stays quiet, while a failed start-up is logged below.
  if (!find_onnxruntime_library()) {
    return std::unexpected(catalog::engine_error(catalog::kRagEngineNotInstalled));
  }
  if (auto started = initialize_onnx_runtime(); !started) {
    std::fprintf(stderr, "Lorvex: ONNX Runtime 不可用: %s\n", started.error().c_str());
    std::fflush(stderr);
    return std::unexpected(load_failure());
  }
  // The pointer cannot be null here, because a successful start-up has stored the binding.
  const OrtBinding& rt = *onnx_runtime();
  const auto& api = rt.api();
  auto env = onnx_environment();
  if (!env) return std::unexpected(load_failure());

  Owned<OrtSessionOptions> options{nullptr, api.ReleaseSessionOptions};
  if (!rt.take_error(api.CreateSessionOptions(&options.p)).empty()) {
    return std::unexpected(load_failure());
  }
  // The count is clamped to what the C interface's int can hold: 0 becomes 1, 4 stays 4 and
  // 3000000000 becomes 2147483647.
  const auto threads = static_cast<int>(
      std::min<std::uint64_t>(std::max<std::uint64_t>(intra_op_threads, 1),
                              static_cast<std::uint64_t>(std::numeric_limits<int>::max())));
  if (!rt.take_error(api.SetSessionGraphOptimizationLevel(options.p, kGraphOptimizationLevel))
           .empty() ||
      !rt.take_error(api.SetInterOpNumThreads(options.p, 1)).empty() ||
      !rt.take_error(api.SetIntraOpNumThreads(options.p, threads)).empty()) {
    return std::unexpected(load_failure());
  }
  // This stands before the weights are opened, so a DirectML request gives the GPU code even when
  // the weights file does not exist.
  if (use_directml && !engine::directml_available()) {
    return std::unexpected(catalog::engine_error(catalog::kRagGpuEngineMissing));
  }
  // `rt_` is set before the runtime fills `session_`, because the destructor needs it to release a
  // session. If creation fails, `session_` is null and the early return releases nothing.
  OnnxSession s;
  s.rt_ = &rt;
  s.threads_ = static_cast<std::uint32_t>(threads);
  if (!rt.take_error(api.CreateSession(*env, weights.c_str(), options.p, &s.session_)).empty() ||
      s.session_ == nullptr) {
    return std::unexpected(load_failure());
  }
  // A failure to describe the model does not fail the creation; the list is then empty, and
  // callers that look for a name will not find it.
  s.inputs_ = describe(rt, s.session_, true);
  s.outputs_ = describe(rt, s.session_, false);
  return s;
}

std::vector<std::string> OnnxSession::input_names() const {
  std::vector<std::string> names;
  for (const auto& d : inputs_) names.push_back(d.name);
  return names;
}

std::vector<std::string> OnnxSession::output_names() const {
  std::vector<std::string> names;
  for (const auto& d : outputs_) names.push_back(d.name);
  return names;
}

std::expected<std::vector<FloatOutput>, std::string> OnnxSession::run(
    std::span<const Int64Input> inputs, std::span<const std::string> output_names) const {
  // Names and shapes are copied into `tensors`, but the numbers are only pointed to. That is
  // enough, because `run_values` finishes with them before it returns.
  std::vector<TensorInput> tensors;
  tensors.reserve(inputs.size());
  for (const auto& in : inputs) {
    tensors.push_back(
        TensorInput{in.name, in.shape, kOrtTensorInt64, in.data.data(), in.data.size()});
  }
  return run_values(tensors, output_names);
}

std::expected<std::vector<FloatOutput>, std::string> OnnxSession::run_tensors(
    std::span<const TensorInput> inputs, std::span<const std::string> output_names) const {
  for (const auto& in : inputs) {
    // `run_values` counts 8 bytes per element for int64 and 4 for everything else, so a type of
    // another width would get a wrong buffer length. Int64 tensors go through `run` instead.
    if (in.element_type != kOrtTensorFloat && in.element_type != kOrtTensorInt32) {
      return std::unexpected("input " + in.name +
                             " has an element type this session does not send");
    }
  }
  return run_values(inputs, output_names);
}

// On success the result has one entry per key, in the order asked, so callers may match them by
// index. A key the model lacks is an empty entry and not an error; one failed lookup discards the
// values read so far.
std::expected<std::vector<std::optional<std::string>>, std::string> OnnxSession::custom_metadata(
    std::span<const std::string> keys) const {
  const auto& api = rt_->api();
  Owned<OrtModelMetadata> metadata{nullptr, api.ReleaseModelMetadata};
  if (auto e = rt_->take_error(api.SessionGetModelMetadata(session_, &metadata.p)); !e.empty()) {
    return std::unexpected(e);
  }
  if (metadata.p == nullptr) return std::unexpected(std::string("the model has no metadata"));
  OrtAllocator* allocator = nullptr;
  if (auto e = rt_->take_error(api.GetAllocatorWithDefaultOptions(&allocator)); !e.empty()) {
    return std::unexpected(e);
  }
  std::vector<std::optional<std::string>> values;
  for (const std::string& key : keys) {
    char* value = nullptr;
    if (auto e = rt_->take_error(
            api.ModelMetadataLookupCustomMetadataMap(metadata.p, allocator, key.c_str(), &value));
        !e.empty()) {
      return std::unexpected(e);
    }
    if (value == nullptr) {
      values.emplace_back(std::nullopt);
      continue;
    }
    values.emplace_back(std::string(value));
    rt_->take_error(api.AllocatorFree(allocator, value));
  }
  return values;
}

std::expected<std::vector<FloatOutput>, std::string> OnnxSession::run_values(
    std::span<const TensorInput> inputs, std::span<const std::string> output_names) const {
  const auto& api = rt_->api();
  // This describes plain CPU memory. The input tensors are built over the callers' buffers with
  // it, without copying them.
  Owned<OrtMemoryInfo> memory{nullptr, api.ReleaseMemoryInfo};
  if (auto e = rt_->take_error(
          api.CreateCpuMemoryInfo(kOrtArenaAllocator, kOrtMemTypeDefault, &memory.p));
      !e.empty()) {
    return std::unexpected(e);
  }
  // `input_ptrs` is the plain array the runtime wants, and this vector owns the same values. It
  // must live until the run has returned.
  std::vector<std::unique_ptr<Owned<OrtValue>>> input_values;
  std::vector<const OrtValue*> input_ptrs;
  std::vector<const char*> input_names;
  for (const auto& in : inputs) {
    std::size_t elements = 1;
    // A negative dimension counts as 0. Shape {2, 8} needs 16 elements, {2, -1} needs 0, and an
    // empty shape needs 1, a scalar. The comparison below keeps the runtime from reading past the
    // end of the caller's data.
    for (auto d : in.shape) elements *= static_cast<std::size_t>(std::max<std::int64_t>(d, 0));
    if (elements != in.element_count) {
      return std::unexpected("input " + in.name + " has a shape that does not fit its data");
    }
    // The runtime takes a length in bytes: 6 int64 values give 48, 6 floats give 24.
    const std::size_t width = in.element_type == kOrtTensorInt64 ? 8 : 4;
    auto value = std::make_unique<Owned<OrtValue>>(nullptr, api.ReleaseValue);
    // The runtime only reads inputs; the cast is required by the C signature.
    if (auto e = rt_->take_error(api.CreateTensorWithDataAsOrtValue(
            memory.p, const_cast<void*>(in.data), in.element_count * width, in.shape.data(),
            in.shape.size(), in.element_type, &value->p));
        !e.empty()) {
      return std::unexpected(e);
    }
    input_ptrs.push_back(value->p);
    input_names.push_back(in.name.c_str());
    input_values.push_back(std::move(value));
  }
  std::vector<const char*> out_names;
  for (const auto& n : output_names) out_names.push_back(n.c_str());
  std::vector<OrtValue*> outputs(output_names.size(), nullptr);
  // The error is kept for now instead of returned, so that the outputs get owners first. The names
  // passed here point into the callers' strings, which outlive the call.
  std::string run_error = rt_->take_error(
      api.Run(session_, nullptr, input_names.data(), input_ptrs.data(), input_ptrs.size(),
              out_names.data(), out_names.size(), outputs.data()));
  std::vector<Owned<OrtValue>> owned_outputs;
  owned_outputs.reserve(outputs.size());
  // Outputs are owned before the error is looked at, so values are released even when the run
  // failed. Null entries are harmless.
  for (OrtValue* v : outputs) owned_outputs.emplace_back(v, api.ReleaseValue);
  if (!run_error.empty()) return std::unexpected(run_error);

  std::vector<FloatOutput> result;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    OrtValue* v = outputs[i];
    int is_tensor = 0;
    if (v == nullptr || !rt_->take_error(api.IsTensor(v, &is_tensor)).empty() || !is_tensor) {
      return std::unexpected("output " + output_names[i] + " is not a tensor");
    }
    Owned<OrtTensorTypeAndShapeInfo> info{nullptr, api.ReleaseTensorTypeAndShapeInfo};
    int type = 0;
    std::size_t rank = 0;
    if (auto e = rt_->take_error(api.GetTensorTypeAndShape(v, &info.p)); !e.empty()) {
      return std::unexpected(e);
    }
    if (auto e = rt_->take_error(api.GetTensorElementType(info.p, &type)); !e.empty()) {
      return std::unexpected(e);
    }
    if (type != kOrtTensorFloat) {
      return std::unexpected("output " + output_names[i] + " is not a float tensor");
    }
    if (auto e = rt_->take_error(api.GetDimensionsCount(info.p, &rank)); !e.empty()) {
      return std::unexpected(e);
    }
    FloatOutput out;
    // The rank must be known before the dimensions are read, since the runtime writes exactly
    // `rank` numbers into this buffer.
    out.shape.resize(rank);
    if (auto e = rt_->take_error(api.GetDimensions(info.p, out.shape.data(), rank)); !e.empty()) {
      return std::unexpected(e);
    }
    std::size_t elements = 1;
    for (auto d : out.shape) elements *= static_cast<std::size_t>(std::max<std::int64_t>(d, 0));
    void* data = nullptr;
    if (auto e = rt_->take_error(api.GetTensorMutableData(v, &data)); !e.empty()) {
      return std::unexpected(e);
    }
    const auto* f = static_cast<const float*>(data);
    // The floats are copied out, because the runtime's buffer goes away with `owned_outputs` at
    // the end of the call. A null pointer gives an empty vector.
    out.data.assign(f, f + (data != nullptr ? elements : 0));
    result.push_back(std::move(out));
  }
  return result;
}

}  // namespace lorvex::onnx
