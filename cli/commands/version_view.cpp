// Reading one version of a document for `docs view`: see version_view.h.
#include "cli/commands/version_view.h"

#include <nlohmann/json.hpp>

namespace lorvex::cli::commands {
namespace {

using vault::VaultError;

VaultError db_error(sqlite::Error e) { return VaultError::database(std::move(e)); }

// The indent of -1 puts everything on one line, non-ASCII text is kept as it is, and bytes that
// are not valid UTF-8 are replaced, because dump would otherwise throw on them.
std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Stored JSON texts are shown compact; a text that does not parse is shown as a JSON string so
// the line stays readable.
std::string compact_text(std::string_view text) {
  try {
    return compact(nlohmann::json::parse(text));
  } catch (const nlohmann::json::exception&) {
    // Built as a string value, not parsed: the text p. 3 comes out as that text in quotes, with
    // line breaks inside it escaped.
    return compact(nlohmann::json(std::string(text)));
  }
}

// Gives only string entries: {"warnings":["A",1,"B"]} yields A and B. A text that does not parse
// or has another shape yields an empty list, so such quality data does not stop the document from
// being shown.
std::vector<std::string> warnings_of(std::string_view quality) {
  std::vector<std::string> out;
  try {
    const auto json = nlohmann::json::parse(quality);
    // contains comes before json["warnings"], because indexing a const object with a key it lacks
    // is undefined.
    if (!json.is_object() || !json.contains("warnings") || !json["warnings"].is_array()) {
      return out;
    }
    for (const auto& w : json["warnings"]) {
      if (w.is_string()) out.push_back(w.get<std::string>());
    }
  } catch (const nlohmann::json::exception&) {
  }
  return out;
}

}  // namespace

std::expected<DocumentView, VaultError> read_document_view(vault::Vault& vault,
                                                           std::string_view document_id,
                                                           std::optional<std::int64_t> version_no) {
  DocumentView view;
  {
    // The lock lasts for this block only and is gone before list_document_versions, which is given
    // the vault and not this connection.
    auto db = vault.lock_db();
    auto row = db->query_row("SELECT id, title, content_status FROM local_document WHERE id=?1",
                             document_id);
    if (!row) return std::unexpected(db_error(std::move(row.error())));
    view.document_id = row->column_text(0);
    view.title = row->column_text(1);
    view.content_status = row->column_text(2);
  }
  auto versions = library::list_document_versions(vault, document_id);
  if (!versions) return std::unexpected(std::move(versions.error()));
  view.versions = std::move(*versions);

  // Points into view.versions, so that vector must not change while chosen is in use.
  const library::VersionSummary* chosen = nullptr;
  if (version_no) {
    for (const auto& v : view.versions) {
      if (v.version_no == *version_no) chosen = &v;
    }
    // A number that was asked for must exist; there is no fallback to another version. Only a call
    // without a number takes the last listed one, and chosen then stays null if the document has
    // no versions.
    if (chosen == nullptr) {
      return std::unexpected(VaultError::invalid_operation("VERSION_NOT_FOUND"));
    }
  } else if (!view.versions.empty()) {
    chosen = &view.versions.back();
  }

  std::string version_id;
  {
    auto db = vault.lock_db();
    {
      // Only readable locations are listed, in the order of the document's source links, with a
      // source's primary location first; the ids settle ties, so the order is repeatable.
      auto st = db->prepare(
          "SELECT sl.path FROM source_location sl JOIN local_document_source lds ON "
          "lds.source_id = sl.source_id WHERE lds.document_id = ?1 AND sl.readable = 1 ORDER BY "
          "lds.created_at, lds.id, sl.is_primary DESC, sl.id");
      if (!st) return std::unexpected(db_error(std::move(st.error())));
      if (auto b = st->bind_all(document_id); !b) return std::unexpected(db_error(b.error()));
      while (true) {
        auto step = st->step();
        if (!step) return std::unexpected(db_error(std::move(step.error())));
        if (!*step) break;
        view.source_paths.push_back(st->column_text(0));
      }
    }
    // A document without versions is still a result, not an error: title, status and source paths
    // are filled, the Markdown is not read, and the warning carries the status.
    if (chosen == nullptr) {
      view.source_spans = "[]";
      view.warnings.push_back("CONTENT_UNAVAILABLE:" + view.content_status);
      return view;
    }
    version_id = chosen->id;
    {
      auto row = db->query_row("SELECT quality, source_location FROM document_version WHERE id=?1",
                               version_id);
      if (!row) return std::unexpected(db_error(std::move(row.error())));
      view.warnings = warnings_of(row->column_text_view(0));
      if (row->is_null(1)) {
        view.source_spans = "[]";
      } else {
        const std::string location = row->column_text(1);
        if (location.starts_with("wiki://")) {
          view.source_spans =
              compact(nlohmann::json{{"origin", location}, {"locations", nlohmann::json::array()}});
        } else {
          view.source_spans = compact_text(location);
        }
      }
    }
    {
      auto st = db->prepare(
          "SELECT id, name, mime, source_location FROM asset WHERE version_id=?1 ORDER BY id");
      if (!st) return std::unexpected(db_error(std::move(st.error())));
      if (auto b = st->bind_all(version_id); !b) return std::unexpected(db_error(b.error()));
      while (true) {
        auto step = st->step();
        if (!step) return std::unexpected(db_error(std::move(step.error())));
        if (!*step) break;
        view.assets.push_back({st->column_text(0), st->column_text(1), st->column_text(2),
                               compact_text(st->column_text_view(3))});
      }
    }
  }  // the Markdown read takes the connection lock itself
  auto markdown = library::read_version_markdown(vault, version_id);
  if (!markdown) return std::unexpected(std::move(markdown.error()));
  view.markdown = std::move(*markdown);
  return view;
}

}  // namespace lorvex::cli::commands
