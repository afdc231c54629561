// The capability table: see capabilities.h.
#include "cli/commands/capabilities.h"

#include <string>

#include "infra/i18n/catalog.h"

namespace lorvex::cli::commands {
namespace {

// One row of the table. An empty reason means that program offers the capability; a filled one
// holds a message key, not display text, so it has to go through the catalog before it is shown.
struct CapabilityEntry {
  std::string_view name;
  std::optional<std::string_view> gui_reason;
  std::optional<std::string_view> cli_reason;
};

// The rows fill at most one of the two reasons, so a capability listed here is offered by at least
// one program. The views point at string literals, which live as long as the program, so a key may
// be returned without copying it.
constexpr CapabilityEntry kCapabilities[] = {
    {"vault", std::nullopt, std::nullopt},
    {"source_import", std::nullopt, std::nullopt},
    {"parse", std::nullopt, std::nullopt},
    {"ocr", std::nullopt, std::nullopt},
    {"clean", std::nullopt, std::nullopt},
    {"docs_read", std::nullopt, std::nullopt},
    {"docs_acknowledge", std::nullopt, std::nullopt},
    {"docs_delete", std::nullopt, std::nullopt},
    {"categories", std::nullopt, std::nullopt},
    {"remote_provider", std::nullopt, std::nullopt},
    {"collaboration", std::nullopt, std::nullopt},
    {"tasks", std::nullopt, std::nullopt},
    {"i18n", std::nullopt, std::nullopt},
    {"update", std::nullopt, std::nullopt},
    {"docs_edit", std::nullopt, "capability.docs_edit.cli_reason"},
    {"classify", std::nullopt, "capability.classify.cli_reason"},
    {"import_cancel", std::nullopt, "capability.import_cancel.cli_reason"},
    {"collab_sync", std::nullopt, "capability.collab_sync.cli_reason"},
    {"rag_index", std::nullopt, "capability.rag_index.cli_reason"},
    {"embedding_model", std::nullopt, "capability.embedding_model.cli_reason"},
    {"rerank_model", std::nullopt, "capability.rerank_model.cli_reason"},
    {"local_chat", std::nullopt, "capability.local_chat.cli_reason"},
    {"web_search", std::nullopt, "capability.web_search.cli_reason"},
    {"crawler", std::nullopt, "capability.crawler.cli_reason"},
    {"data_workspace", std::nullopt, "capability.data_workspace.cli_reason"},
    {"object_storage", std::nullopt, "capability.object_storage.cli_reason"},
    {"mcp_rag", std::nullopt, "capability.mcp_rag.cli_reason"},
    {"perf_profile", std::nullopt, "capability.perf_profile.cli_reason"},
    {"gpu_probe", std::nullopt, "capability.gpu_probe.cli_reason"},
    {"engine_packages", std::nullopt, "capability.engine_packages.cli_reason"},
    {"editor", std::nullopt, "capability.editor.cli_reason"},
    {"editor_share", std::nullopt, "capability.editor_share.cli_reason"},
    {"doc_cover", std::nullopt, "capability.doc_cover.cli_reason"},
    {"mobile_sync", std::nullopt, "capability.mobile_sync.cli_reason"},
    {"speech_input", std::nullopt, "capability.speech_input.cli_reason"},
    {"diagnostics_table", "capability.diagnostics_table.gui_reason", std::nullopt},
};

}  // namespace

// Searches the table from the top and compares names exactly, including case. "vault" gives an
// empty result because it is offered, "ocr" likewise, "crawler" gives its cli_reason key, and
// "Crawler" gives the unknown-capability key. Callers must therefore read an empty result as
// "available", not as "not found".
std::optional<std::string_view> capability_cli_reason(std::string_view name) {
  for (const CapabilityEntry& entry : kCapabilities) {
    if (entry.name == name) return entry.cli_reason;
  }
  return kUnknownCapabilityReason;
}

// Meant for capabilities already known to be lacking: an offered one such as "vault" has no
// reason, so value_or turns it into the unknown-capability sentence. Check capability_cli_reason
// first when availability is in doubt.
std::string capability_cli_text(std::string_view name) {
  return i18n::text(capability_cli_reason(name).value_or(kUnknownCapabilityReason));
}

}  // namespace lorvex::cli::commands
