// The description of one published release as the update service returns it: the record, read
// strictly from the service's JSON (one object, or an array of the fields in order) and written
// back with its sixteen keys in a fixed order.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace lorvex::updater {

struct UpdateInfo {
  std::uint64_t id = 0;
  std::string client_type;
  std::int8_t platform = 0;
  std::string arch;
  std::string version_name;       // required
  std::int32_t version_code = 0;  // 0 or less: not given
  std::string download_url;       // required
  std::optional<std::string> qr_code_url;
  std::int64_t file_size = 0;
  std::optional<std::string> md5;
  std::optional<std::string> sha256;
  std::string package_type;
  std::string release_notes;
  bool is_force = false;
  std::int8_t status = 0;
  std::optional<std::string> published_at;

  bool operator==(const UpdateInfo&) const = default;
};

// Reads one record; the error is the reader's description of the problem (a duplicate key, a
// value of the wrong type or out of its range, a missing required field, a text that is no
// single JSON value). Keys outside the record are skipped with their values. Texts are kept as
// sent.
std::expected<UpdateInfo, std::string> read_update_info(std::string_view json_text);

// The record as a JSON object with its sixteen keys in declaration order ("id" first,
// "publishedAt" last); an absent optional text is null.
std::string update_info_json(const UpdateInfo& info);

}  // namespace lorvex::updater
