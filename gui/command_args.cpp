// Reading command arguments and encoding rejections: see command_args.h.
#include "gui/command_args.h"

#include <fmt/format.h>

namespace lorvex::gui {
namespace {

// The JSON reader's description of a value, as in "invalid type: integer `5`, expected a string".
std::string describe(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.dump());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", v.dump());
    case nlohmann::json::value_t::string: {
      // The value is shown only by its kind: a wrongly placed secret must not be echoed back.
      return "string";
    }
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

}  // namespace

nlohmann::json Rejection::to_json() const {
  if (const auto* e = error()) return serialize_command_error(*e);
  return nlohmann::json(*shell_text());
}

std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

const nlohmann::json* CommandArgs::find(std::string_view key) const {
  if (!object_.is_object()) return nullptr;
  auto it = object_.find(key);
  if (it == object_.end() || it->is_null()) return nullptr;
  return &*it;
}

Rejection CommandArgs::missing(std::string_view key) const {
  return Rejection::text(invalid_args_text(command_, key, missing_key_reason(command_, key)));
}

Rejection CommandArgs::wrong_type(std::string_view key, const nlohmann::json& found,
                                  std::string_view expected) const {
  return Rejection::text(invalid_args_text(
      command_, key, fmt::format("invalid type: {}, expected {}", describe(found), expected)));
}

std::expected<std::optional<std::string>, Rejection> CommandArgs::optional_string(
    std::string_view key) const {
  const auto* v = find(key);
  if (v == nullptr) return std::optional<std::string>();
  if (!v->is_string()) return std::unexpected(wrong_type(key, *v, "a string"));
  return std::optional<std::string>(v->get<std::string>());
}

std::expected<std::string, Rejection> CommandArgs::string(std::string_view key) const {
  auto r = optional_string(key);
  if (!r) return std::unexpected(std::move(r.error()));
  if (!*r) return std::unexpected(missing(key));
  return std::move(**r);
}

std::expected<std::optional<bool>, Rejection> CommandArgs::optional_boolean(
    std::string_view key) const {
  const auto* v = find(key);
  if (v == nullptr) return std::optional<bool>();
  if (!v->is_boolean()) return std::unexpected(wrong_type(key, *v, "a boolean"));
  return std::optional<bool>(v->get<bool>());
}

std::expected<bool, Rejection> CommandArgs::boolean(std::string_view key) const {
  auto r = optional_boolean(key);
  if (!r) return std::unexpected(std::move(r.error()));
  if (!*r) return std::unexpected(missing(key));
  return **r;
}

std::expected<std::optional<std::int64_t>, Rejection> CommandArgs::optional_integer(
    std::string_view key) const {
  const auto* v = find(key);
  if (v == nullptr) return std::optional<std::int64_t>();
  if (v->is_number_integer()) return std::optional<std::int64_t>(v->get<std::int64_t>());
  if (v->is_number_unsigned() && v->get<std::uint64_t>() <= INT64_MAX) {
    return std::optional<std::int64_t>(static_cast<std::int64_t>(v->get<std::uint64_t>()));
  }
  return std::unexpected(wrong_type(key, *v, "i64"));
}

std::expected<std::int64_t, Rejection> CommandArgs::integer(std::string_view key) const {
  auto r = optional_integer(key);
  if (!r) return std::unexpected(std::move(r.error()));
  if (!*r) return std::unexpected(missing(key));
  return **r;
}

std::expected<std::optional<double>, Rejection> CommandArgs::optional_number(
    std::string_view key) const {
  const auto* v = find(key);
  if (v == nullptr) return std::optional<double>();
  if (!v->is_number()) return std::unexpected(wrong_type(key, *v, "f64"));
  return std::optional<double>(v->get<double>());
}

std::expected<std::optional<std::vector<std::string>>, Rejection> CommandArgs::optional_string_list(
    std::string_view key) const {
  const auto* v = find(key);
  if (v == nullptr) return std::optional<std::vector<std::string>>();
  if (!v->is_array()) return std::unexpected(wrong_type(key, *v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& item : *v) {
    if (!item.is_string()) return std::unexpected(wrong_type(key, item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

std::expected<std::vector<std::string>, Rejection> CommandArgs::string_list(
    std::string_view key) const {
  auto r = optional_string_list(key);
  if (!r) return std::unexpected(std::move(r.error()));
  if (!*r) return std::unexpected(missing(key));
  return std::move(**r);
}

std::expected<std::optional<nlohmann::json>, Rejection> CommandArgs::optional_value(
    std::string_view key) const {
  const auto* v = find(key);
  if (v == nullptr) return std::optional<nlohmann::json>();
  return std::optional<nlohmann::json>(*v);
}

std::expected<nlohmann::json, Rejection> CommandArgs::value(std::string_view key) const {
  const auto* v = find(key);
  if (v == nullptr) return std::unexpected(missing(key));
  return *v;
}

}  // namespace lorvex::gui
