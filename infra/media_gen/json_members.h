// Reading members of provider replies without throwing: a missing member, or one of another
// type, reads as absent.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace lorvex::media::detail {

inline const nlohmann::json* member(const nlohmann::json& j, std::string_view name) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(name);
  return it == j.end() ? nullptr : &*it;
}

inline const nlohmann::json* member(const nlohmann::json* j, std::string_view name) {
  return j ? member(*j, name) : nullptr;
}

inline const std::string* string_member(const nlohmann::json& j, std::string_view name) {
  const nlohmann::json* m = member(j, name);
  return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

// The member when it is an array, else an empty array.
inline const nlohmann::json& array_member(const nlohmann::json& j, std::string_view name) {
  static const nlohmann::json empty = nlohmann::json::array();
  const nlohmann::json* m = member(j, name);
  return m && m->is_array() ? *m : empty;
}

}  // namespace lorvex::media::detail
