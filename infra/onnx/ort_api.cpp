// Binding the ONNX Runtime C API table by position.
#include "infra/onnx/ort_api.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <optional>
#include <utility>

namespace lorvex::onnx {
namespace {

// Loads an ONNX Runtime shared library at run time and turns its positional function table into
// typed function pointers. Control runs from dlopen through the exported OrtGetApiBase to a
// version check, and only then are table entries copied into the binding's OrtFunctions, one slot
// constant per field. A failure before that point closes the library and comes back as text; after
// success the library stays loaded, so the copied pointers remain valid. Later calls go through
// those pointers, and a failed call's status is turned into a message and released by take_error.
struct OrtApiBase {
  // The order of these two pointers is part of the binary layout shared with the library, so it
  // must not change.
  const void* (*GetApi)(std::uint32_t version);
  const char* (*GetVersionString)();
};

// Positions (0-based) of the entries in the OrtApi table.
enum Slot : std::size_t {
  // Each value is an index into the table, so gaps are entries not used here and the listing order
  // carries no meaning. A wrong index still compiles, because take() casts whatever pointer it
  // finds there.
  kGetErrorMessage = 2,
  kCreateEnv = 3,
  kCreateSession = 7,
  kCreateSessionFromArray = 8,
  kRun = 9,
  kCreateSessionOptions = 10,
  kSetSessionGraphOptimizationLevel = 23,
  kSetIntraOpNumThreads = 24,
  kSetInterOpNumThreads = 25,
  kSessionGetInputCount = 30,
  kSessionGetOutputCount = 31,
  kSessionGetInputName = 36,
  kSessionGetOutputName = 37,
  kSessionGetInputTypeInfo = 33,
  kSessionGetOutputTypeInfo = 34,
  kCastTypeInfoToTensorInfo = 55,
  kGetOnnxTypeFromTypeInfo = 56,
  kCreateTensorWithDataAsOrtValue = 49,
  kIsTensor = 50,
  kGetTensorMutableData = 51,
  kGetTensorElementType = 60,
  kGetDimensionsCount = 61,
  kGetDimensions = 62,
  kGetTensorTypeAndShape = 65,
  kCreateCpuMemoryInfo = 69,
  kAllocatorFree = 76,
  kGetAllocatorWithDefaultOptions = 78,
  // The release entries return void, so unlike most of the others they yield no status for
  // take_error.
  kReleaseStatus = 93,
  kReleaseMemoryInfo = 94,
  kReleaseSession = 95,
  kReleaseValue = 96,
  kReleaseTypeInfo = 98,
  kReleaseTensorTypeAndShapeInfo = 99,
  kReleaseSessionOptions = 100,
  kSessionGetModelMetadata = 111,
  kModelMetadataLookupCustomMetadataMap = 116,
  kReleaseModelMetadata = 118,
};

// F is deduced from the destination field, so the signature declared in OrtFunctions alone decides
// how the slot is called. The const_cast is needed because reinterpret_cast may not drop const.
template <typename F>
void take(F& target, const void* const* table, std::size_t slot) {
  target = reinterpret_cast<F>(const_cast<void*>(table[slot]));
}

// "1.30.0" -> (1, 30); nothing for an unreadable text.
std::optional<std::pair<int, int>> major_minor(std::string_view v) {
  int major = 0;
  int minor = 0;
  auto r1 = std::from_chars(v.data(), v.data() + v.size(), major);
  // The end check comes before the dereference, since a string_view need not be null-terminated.
  // Text such as "1" stops here, and an empty text already fails with a parse error.
  if (r1.ec != std::errc() || r1.ptr == v.data() + v.size() || *r1.ptr != '.') return std::nullopt;
  // Parsing stops at the first non-digit, so "1.24.1" gives (1, 24) and the patch part is ignored;
  // "1." has no digits left and gives nothing.
  auto r2 = std::from_chars(r1.ptr + 1, v.data() + v.size(), minor);
  if (r2.ec != std::errc()) return std::nullopt;
  return std::pair{major, minor};
}

}  // namespace

std::expected<OrtBinding, std::string> OrtBinding::load(const std::filesystem::path& path) {
  // The handle is kept for the life of the process: sessions and the environment outlive any
  // caller, and unloading a runtime with live threads is unsafe.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror clears its state when read and may return null, so it is called once and its result
    // kept.
    const char* why = dlerror();
    return std::unexpected(fmt::format("cannot load the library: {}", why ? why : "unknown"));
  }
  using GetApiBase = const OrtApiBase* (*)();
  auto get_base = reinterpret_cast<GetApiBase>(dlsym(handle, "OrtGetApiBase"));
  if (get_base == nullptr) {
    dlclose(handle);
    return std::unexpected(std::string("the library does not export OrtGetApiBase"));
  }
  const OrtApiBase* base = get_base();
  const char* version =
      base != nullptr && base->GetVersionString != nullptr ? base->GetVersionString() : nullptr;
  // The text is copied because the pointer may refer to memory inside the library, and the error
  // below is formatted after dlclose.
  std::string version_text = version != nullptr ? version : "";
  auto mm = major_minor(version_text);
  const void* api =
      base != nullptr && base->GetApi != nullptr ? base->GetApi(kOrtApiVersion) : nullptr;
  // Pairs compare numerically, major first: (1, 9) is below (1, 24) although "1.9" sorts after
  // "1.24" as text, and (2, 0) passes. Testing !mm first keeps *mm from reading an empty optional.
  if (api == nullptr || !mm || *mm < std::pair{1, 24}) {
    dlclose(handle);
    return std::unexpected(
        fmt::format("ONNX Runtime {} is older than 1.24 (C API version {} is required)",
                    version_text.empty() ? "of unknown version" : version_text, kOrtApiVersion));
  }
  OrtBinding b;
  b.version_ = version_text;
  // The table is read as a plain array of pointers with no length to check against, so this must
  // follow the version check; the highest index used is 118.
  const auto* table = static_cast<const void* const*>(api);
  auto& f = b.fns_;
  take(f.GetErrorMessage, table, kGetErrorMessage);
  take(f.CreateEnv, table, kCreateEnv);
  take(f.CreateSession, table, kCreateSession);
  take(f.CreateSessionFromArray, table, kCreateSessionFromArray);
  take(f.Run, table, kRun);
  take(f.CreateSessionOptions, table, kCreateSessionOptions);
  take(f.SetSessionGraphOptimizationLevel, table, kSetSessionGraphOptimizationLevel);
  take(f.SetIntraOpNumThreads, table, kSetIntraOpNumThreads);
  take(f.SetInterOpNumThreads, table, kSetInterOpNumThreads);
  take(f.SessionGetInputCount, table, kSessionGetInputCount);
  take(f.SessionGetOutputCount, table, kSessionGetOutputCount);
  take(f.SessionGetInputName, table, kSessionGetInputName);
  take(f.SessionGetOutputName, table, kSessionGetOutputName);
  take(f.SessionGetInputTypeInfo, table, kSessionGetInputTypeInfo);
  take(f.SessionGetOutputTypeInfo, table, kSessionGetOutputTypeInfo);
  take(f.CastTypeInfoToTensorInfo, table, kCastTypeInfoToTensorInfo);
  take(f.GetOnnxTypeFromTypeInfo, table, kGetOnnxTypeFromTypeInfo);
  take(f.CreateTensorWithDataAsOrtValue, table, kCreateTensorWithDataAsOrtValue);
  take(f.IsTensor, table, kIsTensor);
  take(f.GetTensorMutableData, table, kGetTensorMutableData);
  take(f.GetTensorElementType, table, kGetTensorElementType);
  take(f.GetDimensionsCount, table, kGetDimensionsCount);
  take(f.GetDimensions, table, kGetDimensions);
  take(f.GetTensorTypeAndShape, table, kGetTensorTypeAndShape);
  take(f.CreateCpuMemoryInfo, table, kCreateCpuMemoryInfo);
  take(f.AllocatorFree, table, kAllocatorFree);
  take(f.GetAllocatorWithDefaultOptions, table, kGetAllocatorWithDefaultOptions);
  take(f.ReleaseStatus, table, kReleaseStatus);
  take(f.ReleaseMemoryInfo, table, kReleaseMemoryInfo);
  take(f.ReleaseSession, table, kReleaseSession);
  take(f.ReleaseValue, table, kReleaseValue);
  take(f.ReleaseTypeInfo, table, kReleaseTypeInfo);
  take(f.ReleaseTensorTypeAndShapeInfo, table, kReleaseTensorTypeAndShapeInfo);
  take(f.ReleaseSessionOptions, table, kReleaseSessionOptions);
  take(f.SessionGetModelMetadata, table, kSessionGetModelMetadata);
  take(f.ModelMetadataLookupCustomMetadataMap, table, kModelMetadataLookupCustomMetadataMap);
  take(f.ReleaseModelMetadata, table, kReleaseModelMetadata);
  return b;
}

std::string OrtBinding::take_error(OrtStatus* status) const {
  if (status == nullptr) return {};
  const char* m = fns_.GetErrorMessage(status);
  // The message belongs to the status, so it is copied before the release. The fallback text keeps
  // a failure from looking like success, which is the empty string.
  std::string text = m != nullptr && *m != '\0' ? m : "unknown ONNX Runtime error";
  fns_.ReleaseStatus(status);
  return text;
}

}  // namespace lorvex::onnx
