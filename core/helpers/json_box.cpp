// The boxed JSON value. Invariant: a null pointer stands for JSON null, so default construction
// and moves never allocate; the first write through a null box allocates its value.
#include "core/helpers/json_box.h"

#include <nlohmann/json.hpp>

namespace lorvex::helpers {

JsonBox::JsonBox() noexcept = default;

JsonBox::JsonBox(nlohmann::json value)
    : value_(std::make_unique<nlohmann::json>(std::move(value))) {}

JsonBox::JsonBox(const JsonBox& other)
    : value_(other.value_ ? std::make_unique<nlohmann::json>(*other.value_) : nullptr) {}

JsonBox::JsonBox(JsonBox&& other) noexcept = default;

JsonBox& JsonBox::operator=(const JsonBox& other) {
  if (this != &other) {
    value_ = other.value_ ? std::make_unique<nlohmann::json>(*other.value_) : nullptr;
  }
  return *this;
}

JsonBox& JsonBox::operator=(JsonBox&& other) noexcept = default;

JsonBox::~JsonBox() = default;

JsonBox JsonBox::array() { return JsonBox(nlohmann::json::array()); }

JsonBox JsonBox::object() { return JsonBox(nlohmann::json::object()); }

nlohmann::json& JsonBox::operator*() {
  if (!value_) value_ = std::make_unique<nlohmann::json>();
  return *value_;
}

const nlohmann::json& JsonBox::operator*() const {
  static const nlohmann::json null_value;
  return value_ ? *value_ : null_value;
}

}  // namespace lorvex::helpers
