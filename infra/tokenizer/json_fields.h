// Reading optional members of tokenizer.json objects: a member that is missing, null or of
// another type reads as the caller's fallback. Included only by the tokenizer's own sources.
#pragma once

#include <nlohmann/json.hpp>

namespace lorvex::tokenizer {

inline bool flag(const nlohmann::json& j, const char* key, bool fallback) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

}  // namespace lorvex::tokenizer
