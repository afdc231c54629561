// The verified stamp: see verified_stamp.h.
#include "infra/download/verified_stamp.h"

#include <sys/stat.h>

#include <initializer_list>
#include <nlohmann/json.hpp>

#include "infra/common/json_text.h"

namespace lorvex::download {
namespace {

// The unsigned test comes first because is_number_integer is also true for unsigned values, and
// one above the signed 64-bit maximum would turn negative in the second test. Negative numbers,
// fractions such as 1.5 and other types give none.
std::optional<std::uint64_t> read_unsigned(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return v.get<std::uint64_t>();
  return std::nullopt;
}

// A record given as an object with exactly the named keys (others ignored) or as an array in
// field order; none when a key is missing.
std::optional<std::vector<const nlohmann::json*>> fields_of(
    const nlohmann::json& v, std::initializer_list<const char*> names) {
  // The pointers refer to elements inside v, so they are valid only while the parsed document
  // lives and is not changed.
  std::vector<const nlohmann::json*> out;
  if (v.is_array()) {
    if (v.size() != names.size()) return std::nullopt;
    for (const auto& e : v) out.push_back(&e);
    return out;
  }
  if (!v.is_object()) return std::nullopt;
  for (const char* n : names) {
    auto it = v.find(n);
    if (it == v.end()) return std::nullopt;
    out.push_back(&*it);
  }
  return out;
}

}  // namespace

// One bad field anywhere, even in the last file record, rejects the whole stamp, so a caller never
// gets a partly filled one.
std::optional<VerifiedStamp> parse_verified_stamp(std::string_view text) {
  const auto parsed = common::parse_json_no_repeats(text);
  if (!parsed) return std::nullopt;
  const nlohmann::json& doc = *parsed;
  auto top = fields_of(doc, {"schema", "manifestSha256", "files"});
  if (!top) return std::nullopt;
  VerifiedStamp stamp;
  auto schema = read_unsigned(*(*top)[0]);
  // The indices follow the order of the names passed to fields_of. The bound lets the cast below
  // keep its value: 4294967295 is accepted and 4294967296 is not.
  if (!schema || *schema > 0xFFFFFFFFull || !(*top)[1]->is_string() || !(*top)[2]->is_array()) {
    return std::nullopt;
  }
  stamp.schema = static_cast<std::uint32_t>(*schema);
  stamp.manifest_sha256 = (*top)[1]->get<std::string>();
  for (const auto& f : *(*top)[2]) {
    auto fields = fields_of(f, {"name", "size", "modifiedNanos"});
    if (!fields || !(*fields)[0]->is_string()) return std::nullopt;
    auto size = read_unsigned(*(*fields)[1]);
    auto nanos = read_unsigned(*(*fields)[2]);
    if (!size || !nanos) return std::nullopt;
    stamp.files.push_back({(*fields)[0]->get<std::string>(), *size, *nanos});
  }
  return stamp;
}

// The output is one line without spaces that parse_verified_stamp reads back; a stamp without
// files ends in "files":[]}.
std::string serialize_verified_stamp(const VerifiedStamp& stamp) {
  // Written by hand so the keys keep their order (the JSON library sorts them).
  std::string out = "{\"schema\":" + std::to_string(stamp.schema) +
                    ",\"manifestSha256\":" + common::json_quoted(stamp.manifest_sha256) +
                    ",\"files\":[";
  for (std::size_t i = 0; i < stamp.files.size(); ++i) {
    const auto& f = stamp.files[i];
    if (i > 0) out += ",";
    out += "{\"name\":" + common::json_quoted(f.name) + ",\"size\":" + std::to_string(f.size) +
           ",\"modifiedNanos\":" + std::to_string(f.modified_nanos) + "}";
  }
  out += "]}";
  return out;
}

std::optional<FileFacts> regular_file_facts(const std::filesystem::path& path) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link gives none even if it points to a regular
  // file, as do folders and absent paths.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  FileFacts f;
  f.size = static_cast<std::uint64_t>(st.st_size);
  // A time before 1970 has negative seconds, which the cast would turn into a huge number, so
  // modified_nanos then keeps its initial value. Otherwise 2 s and 5 ns give 2000000005.
  if (st.st_mtim.tv_sec >= 0) {
    f.modified_nanos = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000ull +
                       static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  }
  return f;
}

}  // namespace lorvex::download
