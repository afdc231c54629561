// Filling the `{name}` placeholders of a message. A placeholder is the text between a '{' and the
// next '}' after it; a name with a value is replaced by that value, any other placeholder stays
// as written, braces included. There is no escape for literal braces, a '{' without a later '}'
// leaves the rest of the template unchanged, values are inserted as they are (their braces are
// not read again), and values the template does not name are ignored.
#pragma once

#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "infra/i18n/language.h"

namespace lorvex::i18n {

// One placeholder value. When several arguments share a name, the first one counts.
struct MessageArg {
  std::string_view name;
  std::string_view value;
};

// Receives the fragments of a message in order; returns false when it could not take one.
using MessageSink = std::function<bool(std::string_view)>;

// Writes `tmpl` with its placeholders filled to `sink`; stops at, and returns false for, the
// first fragment the sink refuses.
bool write_message_with_args(std::string_view tmpl, std::span<const MessageArg> args,
                             const MessageSink& sink);

// `tmpl` with its placeholders filled.
std::string fill_placeholders(std::string_view tmpl, std::span<const MessageArg> args);
std::string fill_placeholders(std::string_view tmpl, std::initializer_list<MessageArg> args);

// A message that counts something has its singular form under the same key followed by
// kSingularSuffix ("1 document" beside "{count} documents"). When the first counting placeholder
// ("count", or a name ending in "_count") has the value "1" and that form exists, it is the text;
// otherwise the key's own text (with the fallbacks of message_text). Languages without a
// singular form give both keys the same text.
inline constexpr std::string_view kSingularSuffix = "_one";
std::string_view counted_message_text(Language language, std::string_view key,
                                      std::span<const MessageArg> args);

// The counted text of `key` in `language`, placeholders filled.
std::string format_message(Language language, std::string_view key,
                           std::span<const MessageArg> args);
std::string format_message(Language language, std::string_view key,
                           std::initializer_list<MessageArg> args);
// The same in the current interface language.
std::string format_message(std::string_view key, std::initializer_list<MessageArg> args);
std::string format_message(std::string_view key, std::span<const MessageArg> args);

// The display text of a configuration error in the current interface language. `message_key`
// is the error's own key ("common.config.io_failed", "common.config.unknown_key", ...), `key`
// the configuration key it names (for {key}), and `reason_key`, for an invalid value, the
// message key of the reason, whose text in the same language fills {reason}.
bool write_config_error_message(std::string_view message_key, std::string_view key,
                                std::string_view reason_key, const MessageSink& sink);
std::string config_error_message(std::string_view message_key, std::string_view key = {},
                                 std::string_view reason_key = {});

}  // namespace lorvex::i18n
