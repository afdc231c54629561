// Catalogue parsing, the per-part and web catalogues, and key lookup. Each catalogue is built
// once under its own once_flag and then only read, so lookups take no lock. The maps are
// allocated once and never freed: views into them are handed out for the life of the process,
// and threads still running at exit must not find them destroyed.
#include "infra/i18n/catalog.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "infra/i18n/embedded_catalogs.h"

namespace lorvex::i18n {
namespace {

// Collects the members of one flat object of strings; refuses every other shape.
class CatalogReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit CatalogReader(Catalog& out) : out_(out) {}

  const std::string& error() const { return error_; }

  bool null() override { return refuse_value("null"); }
  bool boolean(bool) override { return refuse_value("a boolean"); }
  bool number_integer(number_integer_t) override { return refuse_value("a number"); }
  bool number_unsigned(number_unsigned_t) override { return refuse_value("a number"); }
  bool number_float(number_float_t, const string_t&) override { return refuse_value("a number"); }
  bool binary(binary_t&) override { return refuse_value("binary data"); }
  bool start_array(std::size_t) override { return refuse_value("an array"); }
  bool end_array() override { return false; }

  // A string at depth 0 is the whole document and is refused. For a repeated key the last value
  // wins. Moving from key_ does no harm, because the parser reports a new key before the next
  // member's value.
  bool string(string_t& value) override {
    if (depth_ != 1) return fail("the catalogue must be a JSON object, not a string");
    out_.insert_or_assign(std::move(key_), std::move(value));
    return true;
  }
  // Only the outermost object is accepted. Refusing a nested one ends the parse, so depth_ is
  // never more than 1.
  bool start_object(std::size_t) override {
    if (depth_ != 0) return refuse_value("an object");
    depth_ = 1;
    return true;
  }
  bool key(string_t& name) override {
    key_ = std::move(name);
    return true;
  }
  bool end_object() override {
    depth_ = 0;
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& error) override {
    return fail(error.what());
  }

 private:
  // At depth 0 no key has been read, so the message speaks of the whole document; inside the
  // object it names the offending member.
  bool refuse_value(const char* what) {
    if (depth_ == 0) return fail(std::string("the catalogue must be a JSON object, not ") + what);
    return fail("the value of member \"" + key_ + "\" must be a string, not " + what);
  }
  // Keeps the first reason and returns false, which makes the SAX parser stop.
  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  // Filled while parsing, so it may already hold some members when the parse fails; callers must
  // discard it on error.
  Catalog& out_;
  int depth_ = 0;
  std::string key_;
  std::string error_;
};

// The pointer is written inside call_once on the flag beside it, which makes the finished
// catalogue visible to each thread that passes the same flag afterwards.
struct Slot {
  std::once_flag once;
  const Catalog* catalog = nullptr;
};

// The enum values serve directly as indexes, so they must run from 0 and stay below the two
// counts. The static table is created on first use, so it does not depend on the initialisation
// order of other files.
Slot& part_slot(Language language, CatalogPart part) {
  static std::array<std::array<Slot, kCatalogPartCount>, kLanguageCount> slots;
  return slots[static_cast<int>(language)][static_cast<int>(part)];
}

Slot& web_slot(Language language) {
  static std::array<Slot, kLanguageCount> slots;
  return slots[static_cast<int>(language)];
}

// Null means that the key is absent; a key with an empty text is still found.
const std::string* find_text(const Catalog& catalog, std::string_view key) {
  const auto it = catalog.find(key);
  return it == catalog.end() ? nullptr : &it->second;
}

// Reads a catalogue text into `out`; the reason it was refused, or empty when it was read.
std::string read_catalog_text(std::string_view text, Catalog& out) {
  // The JSON reader would skip a byte order mark; a catalogue text may begin only with white
  // space and '{'.
  if (text.starts_with("\xEF\xBB\xBF")) return "the catalogue text begins with a byte order mark";
  CatalogReader reader(out);
  bool ok = false;
  try {
    // Strict mode also refuses anything but white space after the closing brace.
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &reader,
                                   nlohmann::json::input_format_t::json, /*strict=*/true);
  } catch (const std::exception& e) {
    // An empty result means success to the callers, so a failure without a text of its own must
    // get a substitute here and below.
    return *e.what() != '\0' ? std::string(e.what()) : std::string("malformed catalogue text");
  }
  if (ok) return {};
  return reader.error().empty() ? std::string("malformed catalogue text") : reader.error();
}

}  // namespace

std::string_view part_name(CatalogPart part) {
  switch (part) {
    case CatalogPart::Gui:
      return "gui";
    case CatalogPart::Cli:
      return "cli";
    case CatalogPart::Backend:
      return "backend";
    case CatalogPart::Common:
      return "common";
  }
  // Reached only by a value outside the enumerators; it falls back to the same part as an unknown
  // key prefix.
  return "common";
}

// The text before the first dot chooses the part: "error.timeout" goes to Backend. Without a dot,
// find gives npos and the whole key is compared, so "gui" alone is Gui. Unknown prefixes and the
// empty key go to Common.
CatalogPart catalog_part_for_key(std::string_view key) {
  const std::string_view first = key.substr(0, key.find('.'));
  if (first == "gui") return CatalogPart::Gui;
  if (first == "cli") return CatalogPart::Cli;
  if (first == "backend" || first == "error" || first == "quality") return CatalogPart::Backend;
  return CatalogPart::Common;
}

std::expected<Catalog, std::string> parse_catalog_text(std::string_view text) {
  Catalog catalog;
  std::string error = read_catalog_text(text, catalog);
  // Members read before the failure are dropped with the local catalogue, so a caller gets either
  // the complete catalogue or the reason.
  if (!error.empty()) return std::unexpected(std::move(error));
  return catalog;
}

// For texts the program cannot run without: a refused one ends the process with the reason on
// stderr, so there is no error to handle.
Catalog parse_catalog_text_or_die(std::string_view text) {
  Catalog catalog;
  const std::string error = read_catalog_text(text, catalog);
  if (!error.empty()) {
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(kInvalidCatalogMessage.size()),
                 kInvalidCatalogMessage.data(), error.c_str());
    std::fflush(stderr);
    std::abort();
  }
  return catalog;
}

const Catalog& catalog_part(Language language, CatalogPart part) {
  Slot& slot = part_slot(language, part);
  // Only the first caller for this language and part parses; others arriving meanwhile wait here.
  // The returned reference stays valid because the catalogue is never freed.
  std::call_once(slot.once, [&] {
    slot.catalog = new Catalog(parse_catalog_text_or_die(embedded_catalog_text(language, part)));
  });
  return *slot.catalog;
}

// Later entries overwrite earlier ones, and the English layer comes first. English {a: "Yes", b:
// "No"} with localized {a: "Ja"} gives a = "Ja" and b = "No", so untranslated keys keep their
// English text. Within a layer the order of the parts decides in the same way.
Catalog merge_web_catalog(std::span<const Catalog* const> english,
                          std::span<const Catalog* const> localized) {
  Catalog merged;
  for (std::span<const Catalog* const> layer : {english, localized}) {
    for (const Catalog* catalog : layer) {
      for (const auto& [key, text] : *catalog) merged.insert_or_assign(key, text);
    }
  }
  return merged;
}

const Catalog& web_catalog(Language language) {
  Slot& slot = web_slot(language);
  // catalog_part is called while this flag is held. That cannot deadlock, since the parts use
  // flags of their own and never call back into the web catalogue.
  std::call_once(slot.once, [&] {
    // The order matters for a key present in several parts: Common overrides Backend, which
    // overrides Gui. The Cli part is left out.
    constexpr CatalogPart kParts[] = {CatalogPart::Gui, CatalogPart::Backend, CatalogPart::Common};
    std::vector<const Catalog*> english;
    std::vector<const Catalog*> localized;
    for (CatalogPart part : kParts) {
      english.push_back(&catalog_part(Language::English, part));
      // For English the localized layer stays empty, because the first layer already holds the
      // same catalogues.
      if (language != Language::English) localized.push_back(&catalog_part(language, part));
    }
    slot.catalog = new Catalog(merge_web_catalog(english, localized));
  });
  return *slot.catalog;
}

// An empty text in the requested catalogue counts as found and is returned; only an absent key
// moves on to English and then to the fixed message.
std::string_view lookup_message(const Catalog& requested, const Catalog& english,
                                std::string_view key) {
  if (const std::string* text = find_text(requested, key)) return *text;
  if (const std::string* text = find_text(english, key)) return *text;
  return kUnavailableMessage;
}

std::string_view message_text(Language language, std::string_view key) {
  // The key's prefix selects one part, and both languages are searched in that part only; a key
  // stored under another part is not found.
  const CatalogPart part = catalog_part_for_key(key);
  const Catalog& requested = catalog_part(language, part);
  // The English catalogue is parsed only when a key first needs the fallback.
  if (const std::string* text = find_text(requested, key)) return *text;
  // English has just been searched, so a second look-up could not succeed.
  if (language == Language::English) return kUnavailableMessage;
  const Catalog& english = catalog_part(Language::English, part);
  // The requested language has already missed, so English takes both places and only the final
  // fallback message remains behind it.
  return lookup_message(english, english, key);
}

std::string_view message_text(std::string_view key) {
  return message_text(current_language(), key);
}

}  // namespace lorvex::i18n
