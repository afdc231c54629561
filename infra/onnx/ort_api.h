// Our own declarations of the few ONNX Runtime C API entries the system calls, and the one-time
// binding of a runtime library loaded at run time.
//
// No ONNX Runtime header is used: the library exports only `OrtGetApiBase`, whose `GetApi`
// answers a table of function pointers in a fixed order that the C API keeps stable across
// versions (new entries are only ever appended). We read the entries we need by their position;
// each position is proven by tests that run real models through it. Opaque runtime objects are
// incomplete types here. The binding is created once per process and never unloaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace lorvex::onnx {

struct OrtStatus;
struct OrtEnv;
struct OrtSession;
struct OrtSessionOptions;
struct OrtValue;
struct OrtMemoryInfo;
struct OrtAllocator;
struct OrtRunOptions;
struct OrtTensorTypeAndShapeInfo;
struct OrtTypeInfo;
struct OrtModelMetadata;

// The C API version requested from the runtime (runtime 1.24 or later).
inline constexpr std::uint32_t kOrtApiVersion = 24;

// Enumerator values of the C API that we pass or read.
inline constexpr int kOrtLoggingLevelWarning = 2;
inline constexpr int kOrtArenaAllocator = 1;
inline constexpr int kOrtMemTypeDefault = 0;
inline constexpr int kOrtTensorFloat = 1;
inline constexpr int kOrtTensorInt32 = 6;
inline constexpr int kOrtTensorInt64 = 7;
inline constexpr int kOrtTypeTensor = 1;  // ONNXType of a tensor value

struct OrtFunctions {
  const char* (*GetErrorMessage)(const OrtStatus*);
  OrtStatus* (*CreateEnv)(int level, const char* log_id, OrtEnv** out);
  OrtStatus* (*CreateSession)(const OrtEnv*, const char* path, const OrtSessionOptions*,
                              OrtSession** out);
  OrtStatus* (*CreateSessionFromArray)(const OrtEnv*, const void* data, std::size_t length,
                                       const OrtSessionOptions*, OrtSession** out);
  OrtStatus* (*Run)(OrtSession*, const OrtRunOptions*, const char* const* input_names,
                    const OrtValue* const* inputs, std::size_t input_count,
                    const char* const* output_names, std::size_t output_count, OrtValue** outputs);
  OrtStatus* (*CreateSessionOptions)(OrtSessionOptions** out);
  OrtStatus* (*SetSessionGraphOptimizationLevel)(OrtSessionOptions*, int level);
  OrtStatus* (*SetIntraOpNumThreads)(OrtSessionOptions*, int threads);
  OrtStatus* (*SetInterOpNumThreads)(OrtSessionOptions*, int threads);
  OrtStatus* (*SessionGetInputCount)(const OrtSession*, std::size_t* out);
  OrtStatus* (*SessionGetOutputCount)(const OrtSession*, std::size_t* out);
  OrtStatus* (*SessionGetInputName)(const OrtSession*, std::size_t index, OrtAllocator*,
                                    char** out);
  OrtStatus* (*SessionGetOutputName)(const OrtSession*, std::size_t index, OrtAllocator*,
                                     char** out);
  OrtStatus* (*SessionGetInputTypeInfo)(const OrtSession*, std::size_t index, OrtTypeInfo** out);
  OrtStatus* (*SessionGetOutputTypeInfo)(const OrtSession*, std::size_t index, OrtTypeInfo** out);
  // The tensor view of a type info, borrowed from it (not released separately).
  OrtStatus* (*CastTypeInfoToTensorInfo)(const OrtTypeInfo*, const OrtTensorTypeAndShapeInfo** out);
  OrtStatus* (*GetOnnxTypeFromTypeInfo)(const OrtTypeInfo*, int* out);
  OrtStatus* (*CreateTensorWithDataAsOrtValue)(const OrtMemoryInfo*, void* data,
                                               std::size_t data_bytes, const std::int64_t* shape,
                                               std::size_t shape_length, int element_type,
                                               OrtValue** out);
  OrtStatus* (*IsTensor)(const OrtValue*, int* out);
  OrtStatus* (*GetTensorMutableData)(OrtValue*, void** out);
  OrtStatus* (*GetTensorElementType)(const OrtTensorTypeAndShapeInfo*, int* out);
  OrtStatus* (*GetDimensionsCount)(const OrtTensorTypeAndShapeInfo*, std::size_t* out);
  OrtStatus* (*GetDimensions)(const OrtTensorTypeAndShapeInfo*, std::int64_t* values,
                              std::size_t length);
  OrtStatus* (*GetTensorTypeAndShape)(const OrtValue*, OrtTensorTypeAndShapeInfo** out);
  OrtStatus* (*CreateCpuMemoryInfo)(int allocator_type, int mem_type, OrtMemoryInfo** out);
  OrtStatus* (*AllocatorFree)(OrtAllocator*, void* p);
  OrtStatus* (*GetAllocatorWithDefaultOptions)(OrtAllocator** out);
  void (*ReleaseStatus)(OrtStatus*);
  void (*ReleaseMemoryInfo)(OrtMemoryInfo*);
  void (*ReleaseSession)(OrtSession*);
  void (*ReleaseValue)(OrtValue*);
  void (*ReleaseTypeInfo)(OrtTypeInfo*);
  void (*ReleaseTensorTypeAndShapeInfo)(OrtTensorTypeAndShapeInfo*);
  void (*ReleaseSessionOptions)(OrtSessionOptions*);
  OrtStatus* (*SessionGetModelMetadata)(const OrtSession*, OrtModelMetadata** out);
  // The value of a custom metadata key, allocated with the allocator; null when the key is absent.
  OrtStatus* (*ModelMetadataLookupCustomMetadataMap)(const OrtModelMetadata*, OrtAllocator*,
                                                     const char* key, char** value);
  void (*ReleaseModelMetadata)(OrtModelMetadata*);
};

class OrtBinding {
 public:
  // Loads the library at `path` (dlopen, RTLD_NOW | RTLD_LOCAL), takes its API base, checks the
  // version and reads the entries. The error is the binding's reason: the file cannot be
  // loaded, it does not export OrtGetApiBase, or the runtime is older than 1.24.
  static std::expected<OrtBinding, std::string> load(const std::filesystem::path& path);

  const OrtFunctions& api() const { return fns_; }
  const std::string& version() const { return version_; }

  // The message of a failed call, releasing the status; empty for success (null).
  std::string take_error(OrtStatus* status) const;

 private:
  OrtFunctions fns_{};
  std::string version_;
};

}  // namespace lorvex::onnx
