// The release record: see update_info.h.
#include "infra/updater/update_info.h"

#include <array>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

namespace lorvex::updater {
namespace {

using nlohmann::json;

// Converts a release record between JSON and UpdateInfo. Reading parses the whole text while a
// callback watches for repeated keys, then passes the values one by one to set_field, which checks
// type and range before storing. An object is matched by key and an array by position, and both
// forms use the index into kFields to choose the member. Apart from versionName and downloadUrl, a
// field that is not given keeps its default. Writing does not use the table: update_info_json
// lists the keys itself, in the same order.
enum class Type { U64, I8, I32, I64, Text, OptionalText, Bool };

struct Field {
  const char* key;
  Type type;
};

// The order of the rows is a contract: a row's index is its position in the array form, its case
// number in set_field and the value of the two constants below. Moving or inserting a row means
// changing all of these together.
constexpr std::array<Field, 16> kFields = {{
    {"id", Type::U64},
    {"clientType", Type::Text},
    {"platform", Type::I8},
    {"arch", Type::Text},
    {"versionName", Type::Text},
    {"versionCode", Type::I32},
    {"downloadUrl", Type::Text},
    {"qrCodeUrl", Type::OptionalText},
    {"fileSize", Type::I64},
    {"md5", Type::OptionalText},
    {"sha256", Type::OptionalText},
    {"packageType", Type::Text},
    {"releaseNotes", Type::Text},
    {"isForce", Type::Bool},
    {"status", Type::I8},
    {"publishedAt", Type::OptionalText},
}};

constexpr std::size_t kVersionName = 4, kDownloadUrl = 6;

std::string type_error(const Field& field, std::string_view expected) {
  return "invalid type for `" + std::string(field.key) + "`: expected " + std::string(expected);
}

// An integer of the field's range, or the reason it is not one.
template <class T>
std::expected<T, std::string> integer_of(const json& value, const Field& field) {
  // A number written with a fraction, such as 3.0, is refused too, as is one beyond 64 bits, which
  // the JSON library holds as floating point.
  if (!value.is_number_integer()) return std::unexpected(type_error(field, "an integer"));
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    // The library parses non-negative integers as unsigned, so the upper bound is tested in 64
    // bits before narrowing: 200 for an 8-bit field exceeds 127 and is refused instead of wrapping
    // to a negative number.
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return std::unexpected("integer out of range for `" + std::string(field.key) + "`");
    }
    return static_cast<T>(v);
  }
  const auto v = value.get<std::int64_t>();
  // Parsed values that get here are negative, so an unsigned field refuses them. A signed one
  // still needs its lower bound: -129 does not fit 8 bits.
  if constexpr (std::is_unsigned_v<T>) {
    if (v < 0) return std::unexpected("integer out of range for `" + std::string(field.key) + "`");
    return static_cast<T>(v);
  } else {
    if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
      return std::unexpected("integer out of range for `" + std::string(field.key) + "`");
    }
    return static_cast<T>(v);
  }
}

// The index must be below the size of kFields. On an error the member keeps its earlier value, but
// fields set by previous calls stay set, so the caller drops the whole record.
std::expected<void, std::string> set_field(UpdateInfo& info, std::size_t index, const json& value) {
  const Field& field = kFields[index];
  const auto text = [&](std::string& out) -> std::expected<void, std::string> {
    // Null is refused here, unlike in optional_text: a plain text field may be left out of an
    // object but not sent as null.
    if (!value.is_string()) return std::unexpected(type_error(field, "a string"));
    out = value.get<std::string>();
    return {};
  };
  const auto optional_text =
      [&](std::optional<std::string>& out) -> std::expected<void, std::string> {
    if (value.is_null()) {
      out.reset();
      return {};
    }
    if (!value.is_string()) return std::unexpected(type_error(field, "a string or null"));
    out = value.get<std::string>();
    return {};
  };
  const auto assign = [](auto& out, auto got) -> std::expected<void, std::string> {
    if (!got) return std::unexpected(std::move(got.error()));
    out = *got;
    return {};
  };
  switch (index) {
    case 0:
      return assign(info.id, integer_of<std::uint64_t>(value, field));
    case 1:
      return text(info.client_type);
    case 2:
      return assign(info.platform, integer_of<std::int8_t>(value, field));
    case 3:
      return text(info.arch);
    case 4:
      return text(info.version_name);
    case 5:
      return assign(info.version_code, integer_of<std::int32_t>(value, field));
    case 6:
      return text(info.download_url);
    case 7:
      return optional_text(info.qr_code_url);
    case 8:
      return assign(info.file_size, integer_of<std::int64_t>(value, field));
    case 9:
      return optional_text(info.md5);
    case 10:
      return optional_text(info.sha256);
    case 11:
      return text(info.package_type);
    case 12:
      return text(info.release_notes);
    case 13:
      if (!value.is_boolean()) return std::unexpected(type_error(field, "a boolean"));
      info.is_force = value.get<bool>();
      return {};
    case 14:
      return assign(info.status, integer_of<std::int8_t>(value, field));
    case 15:
      return optional_text(info.published_at);
  }
  return {};
}

std::string missing(std::size_t index) {
  return "missing field `" + std::string(kFields[index].key) + "`";
}

}  // namespace

std::expected<UpdateInfo, std::string> read_update_info(std::string_view json_text) {
  // A key given twice in the record is refused, where the JSON reader would keep the last.
  std::set<std::string> seen;
  std::optional<std::string> duplicate;
  const json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json& parsed) {
    // Depth 1 is the outermost object, so equal keys inside nested values do not count. Unknown
    // keys are recorded as well, so repeating one of those is also an error. The first repeated
    // key is the one reported.
    if (event == json::parse_event_t::key && depth == 1 && !duplicate) {
      const std::string key = parsed.get<std::string>();
      if (!seen.insert(key).second) duplicate = key;
    }
    return true;
  };
  json value;
  try {
    value = json::parse(json_text, watch);
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  UpdateInfo info;
  if (value.is_object()) {
    if (duplicate) return std::unexpected("duplicate field `" + *duplicate + "`");
    std::array<bool, kFields.size()> given{};
    // The library's default object is sorted by key, so with several bad values the alphabetically
    // first is reported: "arch" before "id", whatever their order in the text.
    for (const auto& [key, item] : value.items()) {
      for (std::size_t i = 0; i < kFields.size(); ++i) {
        if (key != kFields[i].key) continue;
        if (auto set = set_field(info, i, item); !set) return std::unexpected(set.error());
        given[i] = true;
      }
    }
    if (!given[kVersionName]) return std::unexpected(missing(kVersionName));
    if (!given[kDownloadUrl]) return std::unexpected(missing(kDownloadUrl));
    return info;
  }
  if (value.is_array()) {
    if (value.size() > kFields.size()) {
      return std::unexpected("invalid length " + std::to_string(value.size()) +
                             ", expected at most 16 elements");
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto set = set_field(info, i, value[i]); !set) return std::unexpected(set.error());
    }
    // A shorter array is accepted as long as it reaches downloadUrl, which takes 7 elements: with
    // 6, the last index is 5 and the field at index 6 is missing. Values are checked first, so a
    // wrong type is reported before a missing field.
    if (value.size() <= kVersionName) return std::unexpected(missing(kVersionName));
    if (value.size() <= kDownloadUrl) return std::unexpected(missing(kDownloadUrl));
    return info;
  }
  return std::unexpected(std::string("invalid type: expected struct UpdateInfo"));
}

std::string update_info_json(const UpdateInfo& info) {
  const auto optional = [](const std::optional<std::string>& v) { return v ? json(*v) : json(); };
  // The ordered variant keeps the order of insertion; the plain json type would sort the keys.
  nlohmann::ordered_json out;
  out["id"] = info.id;
  out["clientType"] = info.client_type;
  out["platform"] = info.platform;
  out["arch"] = info.arch;
  out["versionName"] = info.version_name;
  out["versionCode"] = info.version_code;
  out["downloadUrl"] = info.download_url;
  out["qrCodeUrl"] = optional(info.qr_code_url);
  out["fileSize"] = info.file_size;
  out["md5"] = optional(info.md5);
  out["sha256"] = optional(info.sha256);
  out["packageType"] = info.package_type;
  out["releaseNotes"] = info.release_notes;
  out["isForce"] = info.is_force;
  out["status"] = info.status;
  out["publishedAt"] = optional(info.published_at);
  // The library throws on text that is not valid UTF-8. Records from read_update_info have passed
  // the parser's own UTF-8 check, but one filled by hand needs care.
  return out.dump();
}

}  // namespace lorvex::updater
