// The CUDA driver probe: the installed NVIDIA driver's version and the compute capability of each
// CUDA device, read straight from the driver library (libcuda.so.1, looked up by the system's
// library search) through the public CUDA driver interface, without any CUDA runtime. It never
// fails: no driver, an old driver or a failing initialisation gives the empty result, a device
// whose queries fail is left out. No state survives a call.
#pragma once

#include "infra/llama/probe_protocol.h"

namespace lorvex::llama {

// The six driver entry points (each returns 0 for success).
struct CudaDriverApi {
  int (*init)(unsigned int flags) = nullptr;
  int (*driver_get_version)(int* version) = nullptr;
  int (*device_get_count)(int* count) = nullptr;
  int (*device_get)(int* device, int ordinal) = nullptr;
  int (*device_get_name)(char* name, int length, int device) = nullptr;
  int (*device_get_attribute)(int* value, int attribute, int device) = nullptr;
};

inline constexpr int kCudaAttributeCcMajor = 75;
inline constexpr int kCudaAttributeCcMinor = 76;

CudaCaps probe_cuda_driver();
// The queries over given entry points (`init` already succeeded).
CudaCaps read_cuda_caps(const CudaDriverApi& api);

// The llama.cpp libraries are present: a library folder is found and holds all three.
bool llama_runtime_installed();

}  // namespace lorvex::llama
