// Checks of message keys as code uses them, for the tests of the tables that map codes to keys:
// every key has a text of its own in English and in Chinese (not the English fallback, not the
// "unavailable" text), and the placeholders of those texts are exactly the parameters the code
// passes with them.
#pragma once

#include <functional>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>

#include "infra/i18n/catalog.h"

namespace lorvex::i18n {

using PlaceholderNames = std::set<std::string, std::less<>>;

// The placeholder names of a text, read the way the formatter reads them: the text between a
// '{' and the next '}' after it.
inline PlaceholderNames placeholder_names(std::string_view text) {
  PlaceholderNames names;
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = text.find('{', pos);
    if (open == std::string_view::npos) break;
    const std::size_t close = text.find('}', open + 1);
    if (close == std::string_view::npos) break;
    names.emplace(text.substr(open + 1, close - open - 1));
    pos = close + 1;
  }
  return names;
}

// What is wrong with `keys` as one record uses them together with the parameter names `params`:
// a key without a text in one of the languages, a placeholder that no parameter fills (it would
// be shown as written), a parameter that none of the texts names. Empty when nothing is.
inline std::string message_keys_problem(std::initializer_list<std::string_view> keys,
                                        const PlaceholderNames& params) {
  std::string problems;
  for (Language language : {Language::English, Language::Chinese}) {
    PlaceholderNames named;
    for (std::string_view key : keys) {
      const Catalog& catalog = catalog_part(language, catalog_part_for_key(key));
      const auto found = catalog.find(key);
      if (found == catalog.end()) {
        problems += std::string(key) + " has no " + std::string(locale_name(language)) + " text; ";
        continue;
      }
      for (const std::string& name : placeholder_names(found->second)) {
        if (!params.contains(name)) {
          problems += std::string(key) + " (" + std::string(locale_name(language)) + ") names {" +
                      name + "}, which is not passed; ";
        }
        named.insert(name);
      }
    }
    for (const std::string& name : params) {
      if (!named.contains(name)) {
        problems += "parameter " + name + " is named by no " + std::string(locale_name(language)) +
                    " text; ";
      }
    }
  }
  return problems;
}

}  // namespace lorvex::i18n
