// Argument checks against parameter schemas; see tool_schema_check.h. The recursion follows the
// schema and the value together; parsed arguments are at most 64 levels deep, so it is bounded.
#include "infra/chat/tools/tool_schema_check.h"

#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "core/base/utf8.h"
#include "infra/common/json_text.h"

namespace lorvex::tools {
namespace {

// Tells whether the value has the JSON type of that name. "number" also admits integers, since
// is_number covers both kinds, while "integer" goes by the value and not by how it was written.
bool is_type(const nlohmann::json& value, std::string_view type) {
  if (type == "string") return value.is_string();
  if (type == "boolean") return value.is_boolean();
  if (type == "object") return value.is_object();
  if (type == "array") return value.is_array();
  if (type == "null") return value.is_null();
  if (type == "number") return value.is_number();
  if (type == "integer") {
    if (value.is_number_integer()) return true;
    if (!value.is_number_float()) return false;
    // A number written with a decimal point parses as a float, so 50.0 passes here because
    // floor(50.0) equals it, and 2.5 fails because its floor is 2. Infinity equals its own floor,
    // which is why finiteness is tested first.
    const double d = value.get<double>();
    return std::isfinite(d) && std::floor(d) == d;
  }
  return true;  // a type name the check does not know
}

// The schema's `type` (a name or a list of names) admits the value.
bool type_admits(const nlohmann::json& schema, const nlohmann::json& value) {
  auto type = schema.find("type");
  if (type == schema.end()) return true;
  if (type->is_string()) return is_type(value, type->get_ref<const std::string&>());
  if (type->is_array()) {
    for (const auto& t : *type) {
      if (t.is_string() && is_type(value, t.get_ref<const std::string&>())) return true;
    }
    // No listed name matched, so a filled list refuses the value; an empty list names no type and
    // restricts nothing.
    return type->empty();
  }
  return true;
}

// The empty path stands for the argument object itself, so its members get no leading dot: "" with
// "document" gives "document", and "assign[0]" with "blank" gives "assign[0].blank".
std::string child_path(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

std::string shown_path(const std::string& path) { return path.empty() ? "参数" : path; }

// Returns the first violation, in a fixed order: type, enum, the bounds for the value's own kind,
// then children. The value's kind picks the bounds, so a minLength beside a number has no effect.
// Recursion passes the extended path down, and a child's message comes back unchanged.
std::optional<std::string> check_value(const nlohmann::json& schema, const nlohmann::json& value,
                                       const std::string& path) {
  // Any schema that is not an object accepts the value. `additionalProperties: true` relies on
  // this when it is passed down as a schema.
  if (!schema.is_object()) return std::nullopt;
  if (!type_admits(schema, value)) {
    // Reading schema["type"] is valid only because type_admits returns true when the key is
    // absent; on a const object, [] must not be used with a missing key. The dump keeps the
    // quotes, as in "integer".
    return fmt::format("{}：类型应为 {}", shown_path(path), schema["type"].dump());
  }
  if (auto e = schema.find("enum"); e != schema.end() && e->is_array()) {
    bool listed = false;
    // JSON equality compares numbers by value, so 1.0 matches a listed 1.
    for (const auto& allowed : *e) listed = listed || allowed == value;
    if (!listed) return fmt::format("{}：不在允许的取值 {} 中", shown_path(path), e->dump());
  }
  if (value.is_number()) {
    // Both bounds are inclusive: with a maximum of 50, both 50 and 50.0 pass and 51 is refused.
    const double v = value.get<double>();
    if (auto min = common::json_number_member(schema, "minimum"); min && v < *min) {
      return fmt::format("{}：不能小于 {}", shown_path(path), schema["minimum"].dump());
    }
    if (auto max = common::json_number_member(schema, "maximum"); max && v > *max) {
      return fmt::format("{}：不能大于 {}", shown_path(path), schema["maximum"].dump());
    }
  }
  if (value.is_string()) {
    const double length =
        static_cast<double>(base::utf8_char_count(value.get_ref<const std::string&>()));
    if (auto min = common::json_number_member(schema, "minLength"); min && length < *min) {
      return fmt::format("{}：长度不能少于 {} 个字符", shown_path(path),
                         schema["minLength"].dump());
    }
    if (auto max = common::json_number_member(schema, "maxLength"); max && length > *max) {
      return fmt::format("{}：长度不能超过 {} 个字符", shown_path(path),
                         schema["maxLength"].dump());
    }
  }
  if (value.is_array()) {
    const double count = static_cast<double>(value.size());
    if (auto min = common::json_number_member(schema, "minItems"); min && count < *min) {
      return fmt::format("{}：至少需要 {} 项", shown_path(path), schema["minItems"].dump());
    }
    if (auto max = common::json_number_member(schema, "maxItems"); max && count > *max) {
      return fmt::format("{}：最多 {} 项", shown_path(path), schema["maxItems"].dump());
    }
    // Only a single schema for all elements is applied; a list under `items` is passed over.
    // Indexes in the path start at 0, so the first element of `edits` is "edits[0]".
    if (auto items = schema.find("items"); items != schema.end() && items->is_object()) {
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (auto v = check_value(*items, value[i], fmt::format("{}[{}]", shown_path(path), i))) {
          return v;
        }
      }
    }
  }
  if (value.is_object()) {
    const nlohmann::json* properties = nullptr;
    if (auto p = schema.find("properties"); p != schema.end() && p->is_object()) properties = &*p;
    // Runs before the members are checked, so a missing name is reported ahead of a bad value.
    // Only presence counts here: a member that is null satisfies `required`.
    if (auto r = schema.find("required"); r != schema.end() && r->is_array()) {
      for (const auto& name : *r) {
        if (name.is_string() && !value.contains(name.get_ref<const std::string&>())) {
          return fmt::format("{}：缺少必填参数", child_path(path, name.get<std::string>()));
        }
      }
    }
    const auto extra = schema.find("additionalProperties");
    // Members come in key order, not in the order the caller wrote them, so of two bad members "a"
    // and "z" the one reported is "a".
    for (const auto& [key, member] : value.items()) {
      if (properties != nullptr && properties->contains(key)) {
        if (auto v = check_value((*properties)[key], member, child_path(path, key))) return v;
        continue;
      }
      // An undeclared member has three outcomes: without `additionalProperties` it is ignored,
      // with false it is refused, and otherwise it is checked against that value as a schema.
      if (extra == schema.end()) continue;
      if (extra->is_boolean() && !extra->get<bool>()) {
        return fmt::format("{}：不是这个工具的参数", child_path(path, key));
      }
      if (auto v = check_value(*extra, member, child_path(path, key))) return v;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> schema_violation(const nlohmann::json& schema,
                                            const nlohmann::json& arguments) {
  return check_value(schema, arguments, std::string());
}

}  // namespace lorvex::tools
