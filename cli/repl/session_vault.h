// Which vault a REPL session works on, decided once before the banner: the explicit argument,
// else LORVEX_VAULT, else the remembered last vault or `vault.default_path`, else the default
// vault in the app home (created on a first interactive run). The chosen vault has been opened
// successfully once (and closed again); every other outcome is an exit code, or "no vault" for
// a non-interactive first run. Also the session's history saving and the refill of the
// completion id lists.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cli/repl/completion.h"
#include "cli/repl/line_history.h"

namespace lorvex::cli::repl {

// Absolute, UTF-8 text; "~/" expanded from HOME, else USERPROFILE. The path need not exist.
std::expected<std::string, std::string> normalize_vault_path(std::string_view path);

// Stores the path as the last vault; the outcome is never shown.
void remember_session_vault(std::string_view path);

struct NoSessionVault {};
// A normalised vault path, an exit code, or no vault (not interactive).
using SessionVault = std::variant<std::string, int, NoSessionVault>;
SessionVault resolve_session_vault(const std::optional<std::string>& explicit_vault,
                                   bool interactive);

// Saves the history file in the app home; a failure prints one warning.
void save_history(LineHistory& history);

// Refills both id lists from the vault; any failure leaves them as they were.
void refresh_completion_ids(const std::string& vault_path, CompletionLists& lists);

}  // namespace lorvex::cli::repl
