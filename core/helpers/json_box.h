// A JSON value held through a pointer, so that a struct declared in a widely included header can
// own one while the header includes only <nlohmann/json_fwd.hpp>. Only the units that read or
// build the value include <nlohmann/json.hpp>; the others may still create, copy, move and destroy
// the struct, because every member that needs the complete type is defined in json_box.cpp.
//
// The box behaves as the value it holds: a copy is deep, a default or moved-from box holds JSON
// null (and allocates nothing until it is written through), and a `nlohmann::json` converts to a
// box implicitly, so `record.field = nlohmann::json::array();` reads as it would for a plain value.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>

namespace lorvex::helpers {

class JsonBox {
 public:
  JsonBox() noexcept;
  JsonBox(nlohmann::json value);  // NOLINT(google-explicit-constructor): stands for the value
  JsonBox(const JsonBox& other);
  JsonBox(JsonBox&& other) noexcept;
  JsonBox& operator=(const JsonBox& other);
  JsonBox& operator=(JsonBox&& other) noexcept;
  ~JsonBox();

  // An empty array, an empty object.
  static JsonBox array();
  static JsonBox object();

  // The value; the const form of an empty box is a shared JSON null.
  nlohmann::json& operator*();
  const nlohmann::json& operator*() const;
  nlohmann::json* operator->() { return &**this; }
  const nlohmann::json* operator->() const { return &**this; }

 private:
  std::unique_ptr<nlohmann::json> value_;  // null: JSON null
};

}  // namespace lorvex::helpers
