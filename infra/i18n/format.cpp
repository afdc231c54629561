// Placeholder filling for catalogue texts. A single left-to-right scan: every byte of the template
// is written once, and inserted values are never scanned, so a value holding "{key}" cannot be
// filled again.
#include "infra/i18n/format.h"

#include <vector>

#include "infra/i18n/catalog.h"

namespace lorvex::i18n {
namespace {

// The first argument with a matching name wins, so a later one of the same name is ignored. Null
// means that no argument has it.
const MessageArg* find_arg(std::span<const MessageArg> args, std::string_view name) {
  for (const MessageArg& arg : args) {
    if (arg.name == name) return &arg;
  }
  return nullptr;
}

// Whether a placeholder holds the number a message counts: "count", or a name ending in
// "_count".
bool counts(std::string_view name) { return name == "count" || name.ends_with("_count"); }

}  // namespace

// Chooses between a message and its singular form, whose key is `key` plus kSingularSuffix. With
// no count argument, or a count other than "1", the plain key is used.
std::string_view counted_message_text(Language language, std::string_view key,
                                      std::span<const MessageArg> args) {
  for (const MessageArg& arg : args) {
    if (!counts(arg.name)) continue;
    // The value is compared as text, so "1.0" or "01" takes the plain form.
    if (arg.value == "1") {
      const std::string one = std::string(key) + std::string(kSingularSuffix);
      // Asking first avoids kUnavailableMessage for keys without a singular form. English is asked
      // because it is the fallback of every language.
      if (catalog_part(Language::English, catalog_part_for_key(one)).contains(one)) {
        return message_text(language, one);
      }
    }
    break;  // only the first count decides
  }
  return message_text(language, key);
}

// With name = Bo, "Hi {name}!" reaches the sink as "Hi ", "Bo" and "!". A sink that returns false
// stops the writing and makes the result false; an empty template succeeds without calling it.
bool write_message_with_args(std::string_view tmpl, std::span<const MessageArg> args,
                             const MessageSink& sink) {
  std::size_t pos = 0;
  while (pos < tmpl.size()) {
    const std::size_t open = tmpl.find('{', pos);
    if (open == std::string_view::npos) return sink(tmpl.substr(pos));
    if (open > pos && !sink(tmpl.substr(pos, open - pos))) return false;
    const std::size_t close = tmpl.find('}', open + 1);
    // A brace that is never closed is ordinary text, so the rest is written as it stands.
    if (close == std::string_view::npos) return sink(tmpl.substr(open));
    const std::string_view name = tmpl.substr(open + 1, close - open - 1);
    const MessageArg* arg = find_arg(args, name);
    // A placeholder without an argument is written back with its braces, so it stays visible.
    if (!sink(arg != nullptr ? arg->value : tmpl.substr(open, close - open + 1))) return false;
    pos = close + 1;
  }
  return true;
}

std::string fill_placeholders(std::string_view tmpl, std::span<const MessageArg> args) {
  std::string out;
  // Only a first estimate; long values make the string grow.
  out.reserve(tmpl.size());
  write_message_with_args(tmpl, args, [&out](std::string_view fragment) {
    out.append(fragment);
    return true;
  });
  return out;
}

std::string fill_placeholders(std::string_view tmpl, std::initializer_list<MessageArg> args) {
  return fill_placeholders(tmpl, std::span<const MessageArg>(args.begin(), args.size()));
}

std::string format_message(Language language, std::string_view key,
                           std::span<const MessageArg> args) {
  // The same arguments choose the singular form and then fill it.
  return fill_placeholders(counted_message_text(language, key, args), args);
}

std::string format_message(Language language, std::string_view key,
                           std::initializer_list<MessageArg> args) {
  return format_message(language, key, std::span<const MessageArg>(args.begin(), args.size()));
}

std::string format_message(std::string_view key, std::initializer_list<MessageArg> args) {
  return format_message(current_language(), key, args);
}

std::string format_message(std::string_view key, std::span<const MessageArg> args) {
  return format_message(current_language(), key, args);
}

bool write_config_error_message(std::string_view message_key, std::string_view key,
                                std::string_view reason_key, const MessageSink& sink) {
  // One read of the language, so the template and the reason never mix two languages.
  const Language language = current_language();
  std::vector<MessageArg> args{{"key", key}};
  // Without a reason key, a {reason} in the template is left standing. The reason goes in as a
  // value, so braces inside it are not filled.
  if (!reason_key.empty()) args.push_back({"reason", message_text(language, reason_key)});
  return write_message_with_args(message_text(language, message_key), args, sink);
}

// The sink here accepts every fragment, so the result of the write can be ignored.
std::string config_error_message(std::string_view message_key, std::string_view key,
                                 std::string_view reason_key) {
  std::string out;
  write_config_error_message(message_key, key, reason_key, [&out](std::string_view fragment) {
    out.append(fragment);
    return true;
  });
  return out;
}

}  // namespace lorvex::i18n
