// GPU adapters from /sys/class/drm.
#include "infra/engine/gpu_adapters.h"

#include "core/helpers/unicode_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <system_error>

namespace lorvex::engine {
namespace {

namespace fs = std::filesystem;

// Walks the card entries under class/drm, reads the small PCI attribute files below each one and
// builds an adapter for a card that gives both a vendor and a device id. A file that is absent or
// does not parse reads as nothing: that drops the card when it is one of those two ids and becomes
// 0 elsewhere. Cards are sorted by number before their ids are formed, because the "#2" endings
// depend on the order. The lookup builds the list afresh and turns a matching id into the card
// number.
std::optional<std::string> read_line(const fs::path& p) {
  std::ifstream in(p);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ' || line.back() == '\r')) {
    line.pop_back();
  }
  return line;
}

// Takes "0x10de" as hexadecimal and "8589934592" as decimal. The prefix is cut by hand because
// std::from_chars does not accept one. The whole text must be digits of the base, so an empty
// file, "12ab" without a prefix or a value above 64 bits gives nothing instead of a partial
// number.
std::optional<std::uint64_t> read_number(const fs::path& p) {
  auto text = read_line(p);
  if (!text) return std::nullopt;
  std::string_view s = *text;
  int base = 10;
  if (s.starts_with("0x") || s.starts_with("0X")) {
    s.remove_prefix(2);
    base = 16;
  }
  std::uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// card<digits> only: connectors ("card0-HDMI-A-1") and render nodes are not adapters.
std::optional<std::uint32_t> card_number(std::string_view name) {
  if (!name.starts_with("card") || name.size() == 4) return std::nullopt;
  std::uint32_t n = 0;
  auto r = std::from_chars(name.data() + 4, name.data() + name.size(), n);
  if (r.ec != std::errc() || r.ptr != name.data() + name.size()) return std::nullopt;
  return n;
}

// Device name from the PCI id database ("pci.ids"), when one is installed.
std::string pci_device_name(std::uint32_t vendor, std::uint32_t device) {
  // The second path is tried both when the first does not open and when it lacks the device, since
  // the break below leaves just the line loop.
  for (const char* path : {"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids"}) {
    std::ifstream in(path);
    if (!in) continue;
    const std::string vendor_key = fmt::format("{:04x}", vendor);
    const std::string device_key = fmt::format("\t{:04x}", device);
    std::string line;
    bool in_vendor = false;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      if (line[0] != '\t') {
        // A second unindented line after the match means the vendor's block is over, so the rest
        // of the file need not be read.
        if (in_vendor) break;
        in_vendor = line.starts_with(vendor_key + "  ");
        continue;
      }
      // For device 0x2684 the line must start with a tab, "2684" and two spaces, and the name
      // begins at offset 7. Subsystem lines start with two tabs and so cannot match.
      if (in_vendor && line.starts_with(device_key + "  "))
        return line.substr(device_key.size() + 2);
    }
  }
  return {};
}

std::string driver_version(const fs::path& device_dir) {
  std::error_code ec;
  // The last component of the link's target is the driver name, which is then used as the
  // directory under /sys/module. A device without a driver, or a module without a version file,
  // gives the empty text.
  fs::path driver = fs::read_symlink(device_dir / "driver", ec);
  if (ec) return {};
  auto version = read_line(fs::path("/sys/module") / driver.filename() / "version");
  return version.value_or("");
}

}  // namespace

std::string_view gpu_adapter_kind_name(GpuAdapterKind kind) {
  switch (kind) {
    case GpuAdapterKind::discrete:
      return "discrete";
    case GpuAdapterKind::integrated:
      return "integrated";
    case GpuAdapterKind::system:
      return "system";
  }
  return "discrete";
}

std::string gpu_vendor_name(std::uint32_t vendor_id) {
  switch (vendor_id) {
    case 0x1002:
    case 0x1022:
      return "AMD";
    case 0x10DE:
      return "NVIDIA";
    case 0x5143:
      return "Qualcomm";
    case 0x8086:
      return "Intel";
    default:
      return fmt::format("0x{:04X}", vendor_id);
  }
}

std::vector<GpuAdapter> list_gpu_adapters_at(const fs::path& sysfs_root, bool with_driver_version) {
  std::vector<std::pair<std::uint32_t, fs::path>> cards;
  std::error_code ec;
  // The error_code forms do not throw on file system errors: a missing class/drm directory sets
  // ec, the loop body never runs and the result is an empty list.
  for (fs::directory_iterator it(sysfs_root / "class" / "drm", ec), end; !ec && it != end;
       it.increment(ec)) {
    if (auto n = card_number(it->path().filename().string())) cards.emplace_back(*n, it->path());
  }
  // Pairs compare by number first, so card2 comes before card10, which a sort by path text would
  // reverse.
  std::sort(cards.begin(), cards.end());
  std::vector<GpuAdapter> out;
  std::map<std::string, int> seen;
  for (const auto& [number, card] : cards) {
    const fs::path device = card / "device";
    auto vendor = read_number(device / "vendor");
    auto device_id = read_number(device / "device");
    // Not a PCI function (a virtual or firmware frame buffer), or the software renderer.
    if (!vendor || !device_id || *vendor == 0x1414) continue;
    std::uint64_t sub_vendor = read_number(device / "subsystem_vendor").value_or(0);
    std::uint64_t sub_device = read_number(device / "subsystem_device").value_or(0);
    std::uint64_t revision = read_number(device / "revision").value_or(0);
    GpuAdapter a;
    // The subsystem device goes in the high half: 0x889e and vendor 0x1043 give "889e1043". The
    // masks keep the fields at 4, 4, 8 and 2 digits.
    a.id = fmt::format("{:04x}:{:04x}:{:08x}:{:02x}", *vendor & 0xFFFF, *device_id & 0xFFFF,
                       ((sub_device & 0xFFFF) << 16) | (sub_vendor & 0xFFFF), revision & 0xFF);
    // Counts the id before its ending is added, so two identical cards become "x" and "x#2", in
    // card order.
    int occurrence = ++seen[a.id];
    if (occurrence > 1) a.id += fmt::format("#{}", occurrence);
    a.vendor = gpu_vendor_name(static_cast<std::uint32_t>(*vendor));
    a.name = pci_device_name(static_cast<std::uint32_t>(*vendor),
                             static_cast<std::uint32_t>(*device_id));
    if (a.name.empty()) a.name = fmt::format("{} GPU {:04x}", a.vendor, *device_id);
    if (with_driver_version) a.driver = driver_version(device);
    std::uint64_t vram = read_number(device / "mem_info_vram_total").value_or(0);
    // Bytes to MiB: 8589934592 becomes 8192.
    a.dedicated_mb = vram >> 20;
    // The cap keeps the later cast to int32 from going negative, where it could be mistaken for
    // the -1 of the default adapter.
    a.adapter_index = std::min<std::uint32_t>(number, 2147483647U);
    a.selectable = true;
    // Needs the final name, so it must stay below the fallback that fills an empty one. An Intel
    // adapter whose name lacks "arc" in any letter case is integrated whatever its memory.
    bool intel_not_arc = *vendor == 0x8086 && helpers::ascii_lower(a.name).find("arc") == std::string::npos;
    a.kind = intel_not_arc || vram < (1ULL << 30) ? GpuAdapterKind::integrated
                                                  : GpuAdapterKind::discrete;
    out.push_back(std::move(a));
  }
  return out;
}

std::vector<GpuAdapter> list_gpu_adapters(bool with_driver_version) {
  return list_gpu_adapters_at("/sys", with_driver_version);
}

std::optional<std::int32_t> find_gpu_adapter_at(const fs::path& sysfs_root, std::string_view id) {
  // Answered before sysfs is touched, so the default adapter resolves even on a machine that lists
  // no cards.
  if (id.empty()) return -1;
  for (const auto& a : list_gpu_adapters_at(sysfs_root, false)) {
    if (a.selectable && a.id == id) return static_cast<std::int32_t>(a.adapter_index);
  }
  return std::nullopt;
}

std::optional<std::int32_t> find_gpu_adapter(std::string_view id) {
  return find_gpu_adapter_at("/sys", id);
}

}  // namespace lorvex::engine
