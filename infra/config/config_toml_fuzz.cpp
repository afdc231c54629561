// Fuzz entry point of the config.toml reader and the format-keeping TOML scanner: any text is
// read into a configuration or refused with a configuration error, never a crash; a text the
// TOML reader accepts is cut by the scanner into a document that renders back byte for byte, and
// writing a configuration into it (as a save does) keeps it a TOML document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/base/utf8.h"
#include "infra/config/config_reader.h"
#include "infra/config/config_writer.h"
#include "infra/config/global_config.h"
#include "infra/config/toml_document.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)lorvex::config::toml_nesting_bound(text);
  auto scanned = lorvex::config::TomlDocument::parse(text);
  if (scanned && scanned->render() != text) std::abort();

  // The load hands the readers UTF-8 only (anything else is its own I/O error).
  if (!lorvex::base::is_valid_utf8(text)) return 0;
  auto config = lorvex::config::read_global_config(text);
  if (!lorvex::config::check_toml_syntax(text)) return 0;
  if (!scanned) return 0;  // a scanner refusal is the save's own TomlEdit error
  lorvex::config::write_config_document(config ? *config : lorvex::config::GlobalConfig{},
                                        *scanned);
  const std::string rendered = scanned->render();
  if (!lorvex::config::check_toml_syntax(rendered)) std::abort();
  return 0;
}
