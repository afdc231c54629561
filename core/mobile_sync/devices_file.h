// The device registry as data: the paired phones, the revision and the last listening port, as
// "mobile-sync/devices.json" holds them; its reading rules (an object or an array of values per
// record, unknown keys skipped, repeated keys refused), the pretty form it is written in, the
// one legacy key expansion, and the selection rules (which entries share an item, and how new
// shareable items are appended).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lorvex::mobile_sync {

struct SelectionEntry {
  std::string key;
  bool share = false;
  bool operator==(const SelectionEntry&) const = default;
};

struct MobileDevice {
  std::string device_id;
  std::string name;
  std::string platform;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> last_sync_at;
  std::vector<SelectionEntry> selection;
  bool operator==(const MobileDevice&) const = default;
};

struct DevicesFile {
  std::uint64_t revision = 0;
  std::optional<std::uint16_t> lan_port;
  std::vector<MobileDevice> devices;
  bool operator==(const DevicesFile&) const = default;
};

// The file's text read by the rules; nothing when any rule is broken. The legacy "decision"
// entry is expanded (expand_legacy_decision_key) on every device.
std::optional<DevicesFile> parse_devices_file(std::string_view text);
// The pretty form: two-space indent, "lanPort" and "lastSyncAt" only when present, no line
// break after the closing brace.
std::string write_devices_file(const DevicesFile& file);
// One device as the page receives it (compact; "lastSyncAt" null when absent).
std::string device_json(const MobileDevice& device);

// Reads a selection the page sends: {"entries": [{"key": text, "share": bool?}, ...]}; "share"
// absent is false; nothing on any violation (repeated member included).
std::optional<std::vector<SelectionEntry>> parse_selection_argument(std::string_view json_text);

// The first "decision" entry becomes "decision:zaz", "decision:zaz-1.13" and
// "decision:devazuvu-decision-27b" with its share value, each unless already present.
void expand_legacy_decision_key(std::vector<SelectionEntry>& entries);

// Appends {key, share = false} for every key the entries lack (byte comparison, in key order,
// a key offered twice appended once). A newly shareable item is never shared with a phone that
// was paired before it existed until the user shares it. True when anything was appended.
bool top_up_selection(std::vector<SelectionEntry>& entries, std::span<const std::string> keys);

}  // namespace lorvex::mobile_sync
