// The CUDA driver probe: see cuda_driver.h.
#include "infra/llama/cuda_driver.h"

#include <dlfcn.h>

#include <array>
#include <cstring>

#include "core/base/utf8.h"
#include "infra/llama/llama_library.h"

namespace lorvex::llama {
namespace {

// Opens the driver library, initialises the driver, then resolves the remaining entry points and
// reads version and devices through them. A failure before the queries start gives an empty
// result, while a later one costs only the version or the device concerned. The queries take a
// table of function pointers, so they also run without a real driver.
constexpr const char* kDriverLibrary = "libcuda.so.1";

// Closes the library on every return path of the probe. The pointers in the API table are valid
// only while this object lives.
struct LibraryHandle {
  void* handle = nullptr;
  ~LibraryHandle() {
    if (handle != nullptr) ::dlclose(handle);
  }
};

template <typename F>
bool look_up(void* handle, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(handle, name));
  return out != nullptr;
}

}  // namespace

CudaCaps read_cuda_caps(const CudaDriverApi& api) {
  CudaCaps caps;
  int version = 0;
  // A failed version query does not stop the device listing; the version is then reported as 0.
  const bool version_ok = api.driver_get_version(&version) == 0;
  int count = 0;
  if (api.device_get_count(&count) == 0 && count >= 1) {
    for (int ordinal = 0; ordinal < count; ++ordinal) {
      int device = 0;
      if (api.device_get(&device, ordinal) != 0) continue;
      std::array<char, 128> name{};
      if (api.device_get_name(name.data(), static_cast<int>(name.size()), device) != 0) continue;
      int major = 0;
      int minor = 0;
      if (api.device_get_attribute(&major, kCudaAttributeCcMajor, device) != 0) continue;
      if (api.device_get_attribute(&minor, kCudaAttributeCcMinor, device) != 0) continue;
      // The scan stops after 128 bytes, so a name that fills the buffer without a terminator is
      // not read past its end.
      const std::size_t length = ::strnlen(name.data(), name.size());
      caps.devices.push_back(
          {base::utf8_lossy(std::string_view(name.data(), length)), major, minor});
    }
  }
  caps.driver_version = version_ok ? version : 0;
  return caps;
}

CudaCaps probe_cuda_driver() {
  LibraryHandle library{::dlopen(kDriverLibrary, RTLD_NOW | RTLD_LOCAL)};
  if (library.handle == nullptr) return {};
  CudaDriverApi api;
  // Initialisation comes before the other lookups, because the driver's calls need a successful
  // cuInit first.
  if (!look_up(library.handle, "cuInit", api.init) || api.init(0) != 0) return {};
  if (!look_up(library.handle, "cuDriverGetVersion", api.driver_get_version) ||
      !look_up(library.handle, "cuDeviceGetCount", api.device_get_count) ||
      !look_up(library.handle, "cuDeviceGet", api.device_get) ||
      !look_up(library.handle, "cuDeviceGetName", api.device_get_name) ||
      !look_up(library.handle, "cuDeviceGetAttribute", api.device_get_attribute)) {
    return {};
  }
  return read_cuda_caps(api);
}

bool llama_runtime_installed() {
  const auto folder = find_llama_library_dir();
  return folder && has_llama_libraries(*folder);
}

}  // namespace lorvex::llama
