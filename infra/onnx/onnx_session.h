// ONNX inference sessions: one factory turns a weights file, a thread count and a device choice
// into a ready session with the system's session options, and maps every failure to one of three
// codes (RAG_ENGINE_NOT_INSTALLED, RAG_MODEL_LOAD_FAILED, RAG_GPU_ENGINE_MISSING).
//
// A session owns its runtime object and knows its input and output names in the model's order.
// Running it is safe from several threads (the runtime allows concurrent runs); callers that
// swap sessions guard them with their own lock.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "infra/catalog/engine_error.h"
#include "infra/onnx/ort_api.h"

namespace lorvex::onnx {

using catalog::EngineError;

// An int64 input tensor borrowed from the caller for the duration of a run.
struct Int64Input {
  std::string name;
  std::vector<std::int64_t> shape;
  std::span<const std::int64_t> data;
};

// A float or int32 input tensor borrowed from the caller for the duration of a run.
struct TensorInput {
  std::string name;
  std::vector<std::int64_t> shape;
  int element_type = kOrtTensorFloat;  // kOrtTensorFloat or kOrtTensorInt32
  const void* data = nullptr;
  std::size_t element_count = 0;
};

// One input or output of a model: its name and value type (the ONNX value kind, and for
// tensors the element type; 0 when unknown).
struct ValueDescription {
  std::string name;
  int onnx_type = 0;     // kOrtTypeTensor for tensors
  int element_type = 0;  // kOrtTensorInt64, kOrtTensorFloat, ...
};

// A float output tensor.
struct FloatOutput {
  std::vector<std::int64_t> shape;
  std::vector<float> data;
};

class OnnxSession {
 public:
  OnnxSession(OnnxSession&& other) noexcept;
  OnnxSession& operator=(OnnxSession&& other) noexcept;
  OnnxSession(const OnnxSession&) = delete;
  OnnxSession& operator=(const OnnxSession&) = delete;
  ~OnnxSession();

  // Inputs and outputs in the model's order.
  const std::vector<ValueDescription>& inputs() const { return inputs_; }
  const std::vector<ValueDescription>& outputs() const { return outputs_; }
  std::vector<std::string> input_names() const;
  std::vector<std::string> output_names() const;
  // The intra-op thread count the session was created with.
  std::uint32_t intra_op_threads() const { return threads_; }

  // Runs the model and returns the named outputs, in the order asked; each must be a float
  // tensor. The error is the runtime's text (for logs).
  std::expected<std::vector<FloatOutput>, std::string> run(
      std::span<const Int64Input> inputs, std::span<const std::string> output_names) const;
  // The same with float and int32 inputs.
  std::expected<std::vector<FloatOutput>, std::string> run_tensors(
      std::span<const TensorInput> inputs, std::span<const std::string> output_names) const;

  // The custom metadata of the model: the values of the keys asked for, none for a key the model
  // does not have; the runtime's text when the metadata cannot be read.
  std::expected<std::vector<std::optional<std::string>>, std::string> custom_metadata(
      std::span<const std::string> keys) const;

 private:
  friend std::expected<OnnxSession, EngineError> create_onnx_session(const std::filesystem::path&,
                                                                     std::uint64_t, bool,
                                                                     std::int32_t);
  OnnxSession() = default;
  const OrtBinding* rt_ = nullptr;
  OrtSession* session_ = nullptr;
  std::vector<ValueDescription> inputs_;
  std::vector<ValueDescription> outputs_;
  std::uint32_t threads_ = 1;

  std::expected<std::vector<FloatOutput>, std::string> run_values(
      std::span<const TensorInput> inputs, std::span<const std::string> output_names) const;
};

// `intra_op_threads` 0 means 1. `directml_device` is read only when `use_directml`.
std::expected<OnnxSession, EngineError> create_onnx_session(const std::filesystem::path& weights,
                                                            std::uint64_t intra_op_threads,
                                                            bool use_directml,
                                                            std::int32_t directml_device);

}  // namespace lorvex::onnx
