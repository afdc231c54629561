// The GPU device list: see gpu_devices.h.
#include "infra/llama/gpu_devices.h"

#include <algorithm>
#include <array>

#include "core/base/utf8.h"
#include "core/helpers/unicode_text.h"
#include "infra/llama/llama_library.h"

namespace lorvex::llama {
namespace {

// Turns the library's device list into physical GPUs and resolves stored keys against them.
// Enumeration keeps the GPU and integrated GPU devices, grouping folds the CUDA and Vulkan views
// of one card together, and the lookups return either a whole GPU or a single view of it.
// Everything works on the lists passed in, with no shared state, but the handles in them still
// belong to the library.
std::string lossy(const char* text) {
  return text == nullptr ? std::string() : base::utf8_lossy(text);
}

std::string lower_trimmed(std::string_view s) {
  std::string out(helpers::trim_white_space(s));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Ids decide only when both views have one: equal descriptions with different ids are two GPUs. If
// either id is absent, the trimmed descriptions are compared, so " Same " and "same" match.
bool same_gpu(const LlamaDeviceInfo& a, const LlamaDeviceInfo& b) {
  if (a.device_id && b.device_id) return equals_ignoring_ascii_case(*a.device_id, *b.device_id);
  return lower_trimmed(a.description) == lower_trimmed(b.description);
}

}  // namespace

// Without a bar, find gives npos and the whole text is examined. "ROCm0|CUDA" is Other, since the
// description plays no part.
BackendKind llama_backend_kind(std::string_view name_or_key) {
  const std::string_view head = name_or_key.substr(0, name_or_key.find('|'));
  if (head.starts_with("CUDA")) return BackendKind::Cuda;
  if (head.starts_with("Vulkan")) return BackendKind::Vulkan;
  return BackendKind::Other;
}

// The size test must come first: std::equal is given no end for b and would read past a shorter
// one.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return low(x) == low(y);
         });
}

// The result points into the caller's key, so that text must outlive it. "CUDA7|  gpu model x "
// gives "gpu model x".
std::string_view device_key_description(std::string_view key) {
  const auto bar = key.find('|');
  return helpers::trim_white_space(bar == std::string_view::npos ? key : key.substr(bar + 1));
}

std::vector<LlamaDeviceInfo> enumerate_llama_devices(const LlamaLibrary& library) {
  std::vector<LlamaDeviceInfo> devices;
  const std::size_t count = library.dev_count();
  for (std::size_t i = 0; i < count; ++i) {
    ggml_backend_dev_t device = library.dev_get(i);
    if (device == nullptr) continue;
    const enum ggml_backend_dev_type type = library.dev_type(device);
    if (type != GGML_BACKEND_DEVICE_TYPE_GPU && type != GGML_BACKEND_DEVICE_TYPE_IGPU) continue;
    LlamaDeviceInfo info;
    const std::string name = lossy(library.dev_name(device));
    info.description = lossy(library.dev_description(device));
    std::size_t free_bytes = 0;
    std::size_t total_bytes = 0;
    library.dev_memory(device, &free_bytes, &total_bytes);
    info.memory_total = total_bytes;
    info.kind = llama_backend_kind(name);
    info.key = name + "|" + info.description;
    std::array<char, 64> id{};
    const std::size_t n = shim_device_id(library.dev_get_props, device, id.data(), id.size());
    // The cap keeps the view inside the 64-byte buffer even if the reported length is larger.
    if (n > 0)
      info.device_id = base::utf8_lossy(std::string_view(id.data(), std::min<std::size_t>(n, 63)));
    info.integrated = type == GGML_BACKEND_DEVICE_TYPE_IGPU;
    info.handle = device;
    devices.push_back(std::move(info));
  }
  return devices;
}

// Groups hold pointers into the input vector, which must stay unchanged until the GPUs are built.
// Each device joins the first group that fits or else starts a new one, so groups keep enumeration
// order.
std::vector<LlamaGpu> group_llama_devices(const std::vector<LlamaDeviceInfo>& devices) {
  std::vector<std::vector<const LlamaDeviceInfo*>> groups;
  for (const LlamaDeviceInfo& device : devices) {
    std::vector<const LlamaDeviceInfo*>* joined = nullptr;
    if (device.kind != BackendKind::Other) {
      for (auto& group : groups) {
        // A group takes one view per back end. CUDA0 and CUDA1 with the same description are
        // therefore two cards, while CUDA0 and Vulkan0 fold into one.
        const bool kind_taken = std::any_of(group.begin(), group.end(),
                                            [&](const auto* d) { return d->kind == device.kind; });
        const bool same = std::any_of(group.begin(), group.end(),
                                      [&](const auto* d) { return same_gpu(*d, device); });
        // A group started by an Other device never takes another device.
        if (!kind_taken && same && group.front()->kind != BackendKind::Other) {
          joined = &group;
          break;
        }
      }
    }
    if (joined != nullptr) {
      joined->push_back(&device);
    } else {
      groups.push_back({&device});
    }
  }
  std::vector<LlamaGpu> gpus;
  for (auto& group : groups) {
    // Cuda sorts before Vulkan by enum value, so the front becomes the preferred view whichever
    // was enumerated first.
    std::stable_sort(group.begin(), group.end(),
                     [](const auto* a, const auto* b) { return a->kind < b->kind; });
    const LlamaDeviceInfo& first = *group.front();
    LlamaGpu gpu{first.key,          first.description, {},
                 first.memory_total, first.handle,      first.integrated};
    for (std::size_t i = 1; i < group.size(); ++i) {
      gpu.fallbacks.push_back({group[i]->key, group[i]->handle});
    }
    gpus.push_back(std::move(gpu));
  }
  return gpus;
}

std::vector<LlamaGpu> list_llama_gpus(const LlamaLibrary& library) {
  return group_llama_devices(enumerate_llama_devices(library));
}

// A fallback view takes its own key and handle but keeps the GPU's name, memory size and
// integrated flag. Its fallback list is empty.
std::optional<LlamaGpu> gpu_view_for_key(const LlamaGpu& gpu, std::string_view key) {
  if (gpu.key == key) return gpu;
  for (const GpuFallback& fallback : gpu.fallbacks) {
    if (fallback.key == key) {
      return LlamaGpu{fallback.key,     gpu.name,        {},
                      gpu.memory_total, fallback.handle, gpu.integrated};
    }
  }
  return std::nullopt;
}

// Exact keys are tried on all GPUs before any description, so an exact match late in the list
// beats a description match early in it.
std::optional<LlamaGpu> find_llama_gpu(const std::vector<LlamaGpu>& gpus, std::string_view key) {
  for (const LlamaGpu& gpu : gpus) {
    if (auto view = gpu_view_for_key(gpu, key)) return view;
  }
  const std::string_view description = device_key_description(key);
  // A key such as "CUDA0|" carries no description; without this test it would match a GPU whose
  // name is blank.
  if (description.empty()) return std::nullopt;
  for (const LlamaGpu& gpu : gpus) {
    if (equals_ignoring_ascii_case(helpers::trim_white_space(gpu.name), description)) return gpu;
  }
  return std::nullopt;
}

std::optional<LlamaGpu> find_llama_gpu_strict(const std::vector<LlamaGpu>& gpus,
                                              std::string_view key) {
  auto found = find_llama_gpu(gpus, key);
  if (!found) return std::nullopt;
  const BackendKind wanted = llama_backend_kind(key);
  // A key that names neither CUDA nor Vulkan states no back end, so whatever was found is
  // accepted.
  if (wanted == BackendKind::Other || llama_backend_kind(found->key) == wanted) return found;
  // A description match returns the preferred view, which may be on the wrong back end.
  // "Vulkan3|GPU Model X" first finds the CUDA0 view, then moves to its Vulkan0 fallback here.
  for (const GpuFallback& fallback : found->fallbacks) {
    if (llama_backend_kind(fallback.key) == wanted) return gpu_view_for_key(*found, fallback.key);
  }
  return std::nullopt;
}

}  // namespace lorvex::llama
