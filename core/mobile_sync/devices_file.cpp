/*
 * Converts the device registry between JSON text and plain structs, and edits the selection lists
 * inside it. Reading goes down level by level, from document to device to selection to entry, and
 * each reader returns nothing at the first broken rule, so one bad entry makes the whole text
 * unreadable instead of silently dropping a device. The old key is expanded right after a device
 * is read, before it joins the result. Writing uses ordered objects, so members appear in the
 * order they are set. Selections sent by the page go through a separate, object-only reader.
 */
#include "core/mobile_sync/devices_file.h"

#include <algorithm>
#include <limits>
#include <set>

#include "core/helpers/json_record.h"
#include "core/mobile_sync/strict_json.h"

namespace lorvex::mobile_sync {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

namespace {

// Treats a missing value and an explicit null alike. Only lanPort and lastSyncAt are tested with
// it, so a null revision or a null device list is still refused.
bool absent(const Json* v) { return v == nullptr || v->is_null(); }

// Refuses fractions, even 1.0, and unsigned values above 9223372036854775807, which the cast would
// turn negative.
std::optional<std::int64_t> signed_integer(const Json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  return v.get<std::int64_t>();
}

// The order of the names fixes the index of each field and, for a record written as an array, the
// position of its value: ["k", true] is key k, shared. A missing share means false, but a null one
// is refused.
std::optional<SelectionEntry> read_entry(const Json& v) {
  static constexpr std::string_view names[] = {"key", "share"};
  auto f = helpers::json_record_fields(v, names);
  if (!f) return std::nullopt;
  const Json* key = (*f)[0];
  const Json* share = (*f)[1];
  if (key == nullptr || !key->is_string()) return std::nullopt;
  SelectionEntry e{key->get<std::string>(), false};
  if (share != nullptr) {
    if (!share->is_boolean()) return std::nullopt;
    e.share = share->get<bool>();
  }
  return e;
}

// A missing list is an empty selection; a null one is not an array and fails.
std::optional<std::vector<SelectionEntry>> read_entries(const Json* v) {
  std::vector<SelectionEntry> out;
  if (v == nullptr) return out;
  if (!v->is_array()) return std::nullopt;
  for (const auto& item : *v) {
    auto e = read_entry(item);
    if (!e) return std::nullopt;
    out.push_back(std::move(*e));
  }
  return out;
}

std::optional<std::vector<SelectionEntry>> read_selection(const Json* v) {
  if (v == nullptr) return std::vector<SelectionEntry>{};
  static constexpr std::string_view names[] = {"entries"};
  auto f = helpers::json_record_fields(*v, names);
  if (!f) return std::nullopt;
  return read_entries((*f)[0]);
}

std::optional<MobileDevice> read_device(const Json& v) {
  static constexpr std::string_view names[] = {"deviceId",  "name",       "platform",
                                               "createdAt", "lastSyncAt", "selection"};
  auto f = helpers::json_record_fields(v, names);
  if (!f) return std::nullopt;
  MobileDevice d;
  // All three texts are checked here because the reads below dereference the pointers without
  // testing them again.
  for (int i = 0; i < 3; ++i) {
    const Json* t = (*f)[static_cast<std::size_t>(i)];
    if (t == nullptr || !t->is_string()) return std::nullopt;
  }
  d.device_id = (*f)[0]->get<std::string>();
  d.name = (*f)[1]->get<std::string>();
  d.platform = (*f)[2]->get<std::string>();
  if ((*f)[3] == nullptr) return std::nullopt;
  auto created = signed_integer(*(*f)[3]);
  if (!created) return std::nullopt;
  d.created_at = *created;
  if (!absent((*f)[4])) {
    auto last = signed_integer(*(*f)[4]);
    if (!last) return std::nullopt;
    d.last_sync_at = *last;
  }
  auto sel = read_selection((*f)[5]);
  if (!sel) return std::nullopt;
  d.selection = std::move(*sel);
  return d;
}

Ordered entries_json(const std::vector<SelectionEntry>& entries) {
  Ordered arr = Ordered::array();
  for (const auto& e : entries) {
    Ordered o = Ordered::object();
    o["key"] = e.key;
    o["share"] = e.share;
    arr.push_back(std::move(o));
  }
  return arr;
}

// The flag is the only difference between the two outputs: the file leaves out a sync time that
// was never set, while the page gets an explicit null.
Ordered device_object(const MobileDevice& d, bool null_last_sync) {
  Ordered o = Ordered::object();
  o["deviceId"] = d.device_id;
  o["name"] = d.name;
  o["platform"] = d.platform;
  o["createdAt"] = d.created_at;
  if (d.last_sync_at) {
    o["lastSyncAt"] = *d.last_sync_at;
  } else if (null_last_sync) {
    o["lastSyncAt"] = nullptr;
  }
  Ordered sel = Ordered::object();
  sel["entries"] = entries_json(d.selection);
  o["selection"] = std::move(sel);
  return o;
}

}  // namespace

std::optional<DevicesFile> parse_devices_file(std::string_view text) {
  auto doc = parse_strict_json(text);
  if (!doc) return std::nullopt;
  static constexpr std::string_view names[] = {"revision", "lanPort", "devices"};
  auto f = helpers::json_record_fields(*doc, names);
  if (!f) return std::nullopt;
  DevicesFile out;
  if (const Json* r = (*f)[0]; r != nullptr) {
    if (!r->is_number_integer()) return std::nullopt;
    // The parser stores non-negative numbers as unsigned. Testing that first matters because a
    // revision above the signed range would look negative when read as int64; such values are
    // accepted.
    if (!r->is_number_unsigned() && r->get<std::int64_t>() < 0) return std::nullopt;
    out.revision = r->get<std::uint64_t>();
  }
  if (const Json* p = (*f)[1]; !absent(p)) {
    auto port = signed_integer(*p);
    // The range must be checked before the narrowing cast, or 65536 would become port 0. Port 0
    // itself passes.
    if (!port || *port < 0 || *port > 65535) return std::nullopt;
    out.lan_port = static_cast<std::uint16_t>(*port);
  }
  if (const Json* list = (*f)[2]; list != nullptr) {
    if (!list->is_array()) return std::nullopt;
    for (const auto& item : *list) {
      auto d = read_device(item);
      if (!d) return std::nullopt;
      expand_legacy_decision_key(d->selection);
      out.devices.push_back(std::move(*d));
    }
  }
  return out;
}

std::string write_devices_file(const DevicesFile& file) {
  Ordered o = Ordered::object();
  o["revision"] = file.revision;
  if (file.lan_port) o["lanPort"] = *file.lan_port;
  Ordered list = Ordered::array();
  for (const auto& d : file.devices) list.push_back(device_object(d, false));
  o["devices"] = std::move(list);
  // With the replace handler, text that is not valid UTF-8 is written with replacement characters;
  // the default handler would throw.
  return o.dump(2, ' ', false, Ordered::error_handler_t::replace);
}

std::string device_json(const MobileDevice& device) {
  return device_object(device, true).dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

// Stricter and looser than the file's reader at once: records must be objects and "entries" must
// be present, yet a null "share" counts as false.
std::optional<std::vector<SelectionEntry>> parse_selection_argument(std::string_view json_text) {
  auto doc = parse_strict_json(json_text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("entries");
  if (it == doc->end() || !it->is_array()) return std::nullopt;
  std::vector<SelectionEntry> out;
  for (const auto& item : *it) {
    if (!item.is_object()) return std::nullopt;
    auto key = item.find("key");
    if (key == item.end() || !key->is_string()) return std::nullopt;
    SelectionEntry e{key->get<std::string>(), false};
    if (auto share = item.find("share"); share != item.end() && !share->is_null()) {
      if (!share->is_boolean()) return std::nullopt;
      e.share = share->get<bool>();
    }
    out.push_back(std::move(e));
  }
  return out;
}

void expand_legacy_decision_key(std::vector<SelectionEntry>& entries) {
  auto it = std::find_if(entries.begin(), entries.end(),
                         [](const SelectionEntry& e) { return e.key == "decision"; });
  if (it == entries.end()) return;
  // Copied before the erase, which invalidates the iterator.
  const bool share = it->share;
  entries.erase(it);
  for (std::string_view key :
       {"decision:zaz", "decision:zaz-1.13", "decision:devazuvu-decision-27b"}) {
    // A key already listed keeps its own share value and place. With "decision" unshared and
    // "decision:zaz" shared, the latter stays shared and the other two are appended unshared.
    const bool present = std::any_of(entries.begin(), entries.end(),
                                     [&](const SelectionEntry& e) { return e.key == key; });
    if (!present) entries.push_back({std::string(key), share});
  }
}

bool top_up_selection(std::vector<SelectionEntry>& entries, std::span<const std::string> keys) {
  std::set<std::string> have;
  for (const auto& e : entries) have.insert(e.key);
  bool appended = false;
  for (const auto& key : keys) {
    // The insert both tests and records the key, so a second offer of the same key in this call is
    // skipped too.
    if (!have.insert(key).second) continue;
    entries.push_back({key, false});
    appended = true;
  }
  return appended;
}

}  // namespace lorvex::mobile_sync
