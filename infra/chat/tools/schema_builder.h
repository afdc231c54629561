// A small writer of JSON Schema values for the tool schema files: each call adds one keyword, so a
// schema reads like its table row. Only included by the schema sources (it pulls in json.hpp).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>  // a schema is a JSON value built inline; only schema sources include it
#include <string_view>
#include <utility>

namespace lorvex::tools::schema {

class Schema {
 public:
  explicit Schema(std::string_view type) : value_(nlohmann::json::object()) {
    value_["type"] = type;
  }

  Schema description(std::string_view text) && { return std::move(*this).set("description", text); }
  Schema minimum(std::uint64_t n) && { return std::move(*this).set("minimum", n); }
  Schema maximum(std::uint64_t n) && { return std::move(*this).set("maximum", n); }
  Schema min_length(std::uint64_t n) && { return std::move(*this).set("minLength", n); }
  Schema max_length(std::uint64_t n) && { return std::move(*this).set("maxLength", n); }
  Schema min_items(std::uint64_t n) && { return std::move(*this).set("minItems", n); }
  Schema max_items(std::uint64_t n) && { return std::move(*this).set("maxItems", n); }
  Schema items(Schema element) && {
    return std::move(*this).set("items", std::move(element.value_));
  }
  Schema enumeration(std::initializer_list<std::string_view> values) && {
    nlohmann::json list = nlohmann::json::array();
    for (std::string_view v : values) list.push_back(v);
    return std::move(*this).set("enum", std::move(list));
  }
  // `properties`, always present on an object schema (possibly empty).
  Schema properties(std::initializer_list<std::pair<std::string_view, Schema>> members) && {
    nlohmann::json map = nlohmann::json::object();
    for (const auto& [name, member] : members) map[std::string(name)] = member.value_;
    return std::move(*this).set("properties", std::move(map));
  }
  Schema required(std::initializer_list<std::string_view> names) && {
    nlohmann::json list = nlohmann::json::array();
    for (std::string_view n : names) list.push_back(n);
    return std::move(*this).set("required", std::move(list));
  }
  // additionalProperties false.
  Schema closed() && { return std::move(*this).set("additionalProperties", false); }

  nlohmann::json build() && { return std::move(value_); }

 private:
  template <class V>
  Schema set(const char* keyword, V&& v) && {
    value_[keyword] = std::forward<V>(v);
    return std::move(*this);
  }

  nlohmann::json value_;
};

inline Schema string() { return Schema("string"); }
inline Schema integer() { return Schema("integer"); }
inline Schema number() { return Schema("number"); }
inline Schema boolean() { return Schema("boolean"); }
inline Schema array() { return Schema("array"); }
inline Schema object() { return Schema("object"); }

}  // namespace lorvex::tools::schema
