// Reading command arguments and encoding rejections: see command_args.h.
#include "gui/command_args.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/helpers/unicode_text.h"

namespace lorvex::gui {
namespace {

// The JSON reader's description of a value, as in "invalid type: integer `5`, expected a string".
std::string describe(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      // CommandArgs::find hides a null under the key itself, so null gets here only as a list
      // item: ["a", null] is rejected with "invalid type: null, expected a string".
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      // dump() prints signed and unsigned values alike, so an integer too large for i64 appears in
      // the message with all its digits.
      return fmt::format("integer `{}`", v.dump());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", v.dump());
    case nlohmann::json::value_t::string: {
      // The value is shown only by its kind: a wrongly placed secret must not be echoed back.
      return "string";
    }
    // Containers are named by kind only, so nothing nested inside them reaches the message.
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    // Left for the JSON library's remaining kinds, binary and discarded.
    default:
      return "value";
  }
}

}  // namespace

// A rejection carries either a structured command error, sent as its serialized record, or plain
// shell text, sent as a bare JSON string. The text is dereferenced unchecked, which relies on it
// being present whenever error() is null.
nlohmann::json Rejection::to_json() const {
  if (const auto* e = error()) return serialize_command_error(*e);
  return nlohmann::json(*shell_text());
}

// With missing_key_reason as the reason, key "title" and command "rename" give: invalid args
// `title` for command `rename`: command rename missing required key title.
std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

// Turns a rejection declared in an argument's spec into the CommandError that the apply_rules
// overloads store. Reader failures (missing key, wrong type) become shell text instead.
CommandError arg_error(const ArgError& error) {
  return command_error(error.code, error.message_key, error.next_step_key, error.retryable);
}

// Every reader below looks its key up here, so they agree on what counts as absent: a non-object
// payload, an unknown key and an explicit null all give nullptr. The pointer refers into object_
// and no copy is made.
const nlohmann::json* CommandArgs::find(std::string_view key) const {
  if (!object_.is_object()) return nullptr;
  auto it = object_.find(key);
  if (it == object_.end() || it->is_null()) return nullptr;
  return &*it;
}

Rejection CommandArgs::missing(std::string_view key) const {
  return Rejection::text(invalid_args_text(command_, key, missing_key_reason(command_, key)));
}

// `found` is the offending value, which for a list is the item and not the list. A boolean where
// an integer belongs gives the reason: invalid type: boolean `true`, expected i64.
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

// The result of the optional reader has two layers: an outer failure is a wrong type and is passed
// on unchanged, while an empty inner optional means absent, which only the required form turns
// into a rejection. The other required readers follow the same pattern.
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
  // (An unsigned value also counts as an integer to the JSON type: it is checked first, so one
  // above the signed range is refused instead of wrapping round.)
  if (v->is_number_unsigned()) {
    // 9223372036854775807 still fits; 9223372036854775808 skips the return, leaves the if chain
    // and is refused as a wrong type at the end.
    if (v->get<std::uint64_t>() <= INT64_MAX) {
      return std::optional<std::int64_t>(static_cast<std::int64_t>(v->get<std::uint64_t>()));
    }
  } else if (v->is_number_integer()) {
    return std::optional<std::int64_t>(v->get<std::int64_t>());
  }
  // Floats also end here, even whole ones: 5.0 is refused, not converted.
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
  // is_number covers integers too, so 5 is accepted and read as 5.0.
  if (!v->is_number()) return std::unexpected(wrong_type(key, *v, "f64"));
  return std::optional<double>(v->get<double>());
}

std::expected<double, Rejection> CommandArgs::number(std::string_view key) const {
  auto r = optional_number(key);
  if (!r) return std::unexpected(std::move(r.error()));
  if (!*r) return std::unexpected(missing(key));
  return **r;
}

std::expected<std::optional<std::vector<std::string>>, Rejection> CommandArgs::optional_string_list(
    std::string_view key) const {
  const auto* v = find(key);
  if (v == nullptr) return std::optional<std::vector<std::string>>();
  if (!v->is_array()) return std::unexpected(wrong_type(key, *v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& item : *v) {
    // One bad item rejects the whole list and the items gathered so far are dropped. The message
    // names the list's key, not the item's position.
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

// Because find treats null as absent, a required JSON argument cannot be given as null; nulls
// nested inside the value are kept.
std::expected<nlohmann::json, Rejection> CommandArgs::value(std::string_view key) const {
  const auto* v = find(key);
  if (v == nullptr) return std::unexpected(missing(key));
  return *v;
}

// --- ArgDecoder --------------------------------------------------------------------------

namespace {

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx). "é" is C3 A9: C3 is counted,
// A9 masks to 0x80 and is not, so the result is 1.
std::size_t scalar_count(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

bool blank(std::string_view text) { return helpers::trim_white_space(text).empty(); }

void trim_in_place(std::string& text) {
  const std::string_view kept = helpers::trim_white_space(text);
  // Trimming can only shorten the text, so equal sizes mean nothing changed. `kept` points into
  // `text`, hence the separate string built before the assignment.
  if (kept.size() != text.size()) text = std::string(kept);
}

}  // namespace

ArgDecoder::ArgDecoder(const CommandSpec& spec, const nlohmann::json& object)
    : reader_(spec.name, object), args_(spec.args()) {}

// Hands out the specs strictly by position: the nth field visited gets the nth declared argument.
// Fields must therefore be visited in declaration order, in the reading pass and again in the
// rules pass. A mismatch is a programming error, not bad input, so it aborts.
const ArgSpec* ArgDecoder::next(std::optional<ArgType> type) {
  if (index_ >= args_.size()) {
    // The names are string views with no guaranteed terminator, so each is printed with an
    // explicit length.
    std::fprintf(stderr, "Lorvex: the arguments of %.*s have more fields than keys\n",
                 static_cast<int>(reader_.command().size()), reader_.command().data());
    std::abort();
  }
  const ArgSpec& spec = args_[index_++];
  // Only the reading pass supplies a type; the rules pass calls next() without one and skips this
  // check.
  if (type && spec.type != *type) {
    std::fprintf(stderr, "Lorvex: argument %.*s of %.*s is declared %.*s\n",
                 static_cast<int>(spec.key.size()), spec.key.data(),
                 static_cast<int>(reader_.command().size()), reader_.command().data(),
                 static_cast<int>(arg_type_name(spec.type).size()),
                 arg_type_name(spec.type).data());
    std::abort();
  }
  // The position and type checks above run even after a failure. Returning nullptr then makes the
  // remaining reads and rules do nothing, so the first error is the one reported.
  return failed() ? nullptr : &spec;
}

// On failure the field keeps its earlier value. T is deduced from both parameters, so a plain
// field must be paired with the required reader and an optional field with the optional one.
template <class T>
void ArgDecoder::keep(std::expected<T, Rejection> read, T& field) {
  if (read) {
    field = std::move(*read);
  } else {
    error_ = std::move(read.error());
  }
}

// The field's C++ type decides whether the key is required: a plain type rejects an absent or null
// key, while std::optional is left empty. The spec supplies the key and the expected kind.
void ArgDecoder::read(std::string& field) {
  if (const auto* a = next(ArgType::text)) keep(reader_.string(a->key), field);
}
void ArgDecoder::read(std::optional<std::string>& field) {
  if (const auto* a = next(ArgType::text)) keep(reader_.optional_string(a->key), field);
}
void ArgDecoder::read(bool& field) {
  if (const auto* a = next(ArgType::boolean)) keep(reader_.boolean(a->key), field);
}
void ArgDecoder::read(std::optional<bool>& field) {
  if (const auto* a = next(ArgType::boolean)) keep(reader_.optional_boolean(a->key), field);
}
void ArgDecoder::read(std::int64_t& field) {
  if (const auto* a = next(ArgType::integer)) keep(reader_.integer(a->key), field);
}
void ArgDecoder::read(std::optional<std::int64_t>& field) {
  if (const auto* a = next(ArgType::integer)) keep(reader_.optional_integer(a->key), field);
}
void ArgDecoder::read(double& field) {
  if (const auto* a = next(ArgType::number)) keep(reader_.number(a->key), field);
}
void ArgDecoder::read(std::optional<double>& field) {
  if (const auto* a = next(ArgType::number)) keep(reader_.optional_number(a->key), field);
}
void ArgDecoder::read(std::vector<std::string>& field) {
  if (const auto* a = next(ArgType::text_list)) keep(reader_.string_list(a->key), field);
}
void ArgDecoder::read(std::optional<std::vector<std::string>>& field) {
  if (const auto* a = next(ArgType::text_list)) keep(reader_.optional_string_list(a->key), field);
}
void ArgDecoder::read(nlohmann::json& field) {
  if (const auto* a = next(ArgType::json)) keep(reader_.value(a->key), field);
}
void ArgDecoder::read(std::optional<nlohmann::json>& field) {
  if (const auto* a = next(ArgType::json)) keep(reader_.optional_value(a->key), field);
}

// Rewinds to the first spec for the second pass, and must run between the last read and the first
// apply_rules. The error is not cleared, so after a failed read the rules change nothing.
void ArgDecoder::start_rules() { index_ = 0; }

// An absent value has nothing to check but still uses up its spec; otherwise the next field would
// be checked against this one's rules.
void ArgDecoder::apply_rules(std::optional<std::string>& field) {
  if (field) {
    apply_rules(*field);
  } else {
    (void)next();
  }
}

// Trimming comes first, so the limit applies to the text that is kept: with max 3, "  abc  "
// passes when trimmed and fails at 7 characters when not. Blank text is detected even if the spec
// does not trim.
void ArgDecoder::apply_rules(std::string& field) {
  const ArgSpec* a = next();
  if (a == nullptr) return;
  if (a->trimmed) trim_in_place(field);
  if (a->blank && blank(field)) {
    error_ = arg_error(*a->blank);
  } else if (a->over_limit && scalar_count(field) > a->max) {
    error_ = arg_error(*a->over_limit);
  }
}

void ArgDecoder::apply_rules(std::optional<std::vector<std::string>>& field) {
  if (field) {
    apply_rules(*field);
  } else {
    (void)next();
  }
}

// Here max limits the number of items, not their length. An empty list passes unless the spec
// declares an `empty` error.
void ArgDecoder::apply_rules(std::vector<std::string>& field) {
  const ArgSpec* a = next();
  if (a == nullptr) return;
  if (a->empty && field.empty()) {
    error_ = arg_error(*a->empty);
    return;
  }
  // Stops at the first blank item; the items before it have already been trimmed in place.
  for (std::string& item : field) {
    if (a->trimmed) trim_in_place(item);
    if (a->blank && blank(item)) {
      error_ = arg_error(*a->blank);
      return;
    }
  }
  // Exactly max items are allowed. As this check is last, an overlong list with a blank item
  // reports the blank one.
  if (a->over_limit && field.size() > a->max) error_ = arg_error(*a->over_limit);
}

}  // namespace lorvex::gui
