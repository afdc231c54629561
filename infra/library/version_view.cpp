// The version reader. The stored text columns are JSON written by this program, but a row
// damaged by hand or by an old build must fail the read with a named integrity error rather
// than throw: every parse goes through nlohmann's non-throwing mode.
#include "infra/library/version_view.h"

#include <nlohmann/json.hpp>

#include "infra/library/stored_text.h"
#include "infra/library/version_warnings.h"

namespace lorvex::library {
namespace {

using vault::VaultError;
using Json = nlohmann::json;

using vault::db_error;

// Assembles what a reader of a document sees: its state, the text of one version with warnings,
// locations and assets, the version list and the readable source paths. read_document_content
// gives the newest text or a sentence saying why there is none, and read_version builds on it,
// then picks a version and parses its stored JSON. The connection lock is taken in separate
// stretches, with calls that lock for themselves placed between them. A text that does not parse
// becomes an empty optional, which callers turn into an integrity error naming the column.
std::optional<Json> parse_json(std::string_view text) {
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  // The JSON text "null" is valid and comes back as a present null value; only malformed text
  // gives nothing.
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::string unavailable_reason(std::string_view content_status) {
  if (content_status == "failed") return "content unavailable: document failed to parse";
  if (content_status == "pending_ocr") return "content unavailable: document is waiting for OCR";
  // Every other status ends here, so a new status gets this wording unless it is given its own
  // line.
  return "content unavailable: document not yet parsed";
}

}  // namespace

std::expected<DocumentContent, VaultError> read_document_content(vault::Vault& vault,
                                                                 std::string_view document_id) {
  DocumentContent content;
  std::string status;
  std::optional<std::string> latest;
  {
    auto db = vault.lock_db();
    // The subquery is NULL for a document without versions, while an unknown document yields no
    // row and so an error. Reading both in one statement keeps the status and the newest version
    // id consistent.
    auto row = db->query_row(
        "SELECT updated_at, doc_kind, last_error_code, content_status, (SELECT id FROM "
        "document_version WHERE document_id = d.id ORDER BY version_no DESC LIMIT 1) FROM "
        "local_document d WHERE d.id = ?1",
        document_id);
    if (!row) return std::unexpected(db_error(std::move(row.error())));
    auto updated = row->get_optional_text(0);
    auto kind = row->get_text(1);
    auto error = row->get_optional_text(2);
    auto st = row->get_text(3);
    auto version = row->get_optional_text(4);
    if (!updated) return std::unexpected(db_error(updated.error()));
    if (!kind) return std::unexpected(db_error(kind.error()));
    if (!error) return std::unexpected(db_error(error.error()));
    if (!st) return std::unexpected(db_error(st.error()));
    if (!version) return std::unexpected(db_error(version.error()));
    content.updated_at = std::move(*updated);
    content.doc_kind = std::move(*kind);
    content.last_error_code = std::move(*error);
    status = std::move(*st);
    latest = std::move(*version);
  }
  // A document without a version is not a failure: the explanation takes the place of the text in
  // the same field, and callers receive a success.
  if (!latest) {
    content.content = unavailable_reason(status);
    return content;
  }
  auto text = read_version_markdown(vault, *latest);
  if (!text) return std::unexpected(std::move(text.error()));
  content.content = std::move(*text);
  return content;
}

// Steps a statement that is already prepared and bound, keeping column 0 of each row. The caller
// must hold the connection lock meanwhile. No rows gives an empty list; an error discards what was
// collected.
std::expected<std::vector<std::string>, VaultError> collect_string_rows(
    sqlite::Statement& statement) {
  std::vector<std::string> out;
  for (;;) {
    auto step = statement.step();
    if (!step) return std::unexpected(db_error(std::move(step.error())));
    if (!*step) return out;
    auto text = statement.get_text(0);
    if (!text) return std::unexpected(db_error(text.error()));
    out.push_back(std::move(*text));
  }
}

std::expected<VersionView, VaultError> read_version(vault::Vault& vault,
                                                    std::string_view document_id,
                                                    std::optional<std::int64_t> version_no) {
  VersionView view;
  // Comes first, so an unknown document fails here, and VERSION_NOT_FOUND below means that the
  // document exists but the number does not.
  auto document = read_document_content(vault, document_id);
  if (!document) return std::unexpected(std::move(document.error()));
  view.document = std::move(*document);
  auto versions = list_document_versions(vault, document_id);
  if (!versions) return std::unexpected(std::move(versions.error()));

  // Points into *versions, so that list must stay in place until the last use of chosen.
  const VersionSummary* chosen = nullptr;
  if (version_no) {
    for (const auto& v : *versions) {
      if (v.version_no == *version_no) chosen = &v;
    }
    if (chosen == nullptr)
      return std::unexpected(VaultError::invalid_operation("VERSION_NOT_FOUND"));
  } else if (!versions->empty()) {
    // Takes the last element as the newest, which relies on list_document_versions returning
    // ascending numbers.
    chosen = &versions->back();
  }

  if (chosen == nullptr) {
    view.source_location = Json::array();
    // For a document in status 'pending_ocr' without versions the warning reads
    // "CONTENT_UNAVAILABLE:content unavailable: document is waiting for OCR".
    view.warnings.push_back("CONTENT_UNAVAILABLE:" + view.document.content);
  } else {
    // Held to the end of this branch, across decoding and parsing, and released before lock_db is
    // called again further down.
    auto db = vault.lock_db();
    auto row = db->query_row(
        "SELECT markdown,quality,source_location FROM document_version WHERE id=?1", chosen->id);
    if (!row) return std::unexpected(db_error(std::move(row.error())));
    auto stored = row->get_blob(0);
    if (!stored) return std::unexpected(db_error(stored.error()));
    auto quality = row->get_text(1);
    if (!quality) return std::unexpected(db_error(quality.error()));
    auto location = row->get_optional_text(2);
    if (!location) return std::unexpected(db_error(location.error()));

    auto markdown = decode_stored_text(*stored);
    if (!markdown) return std::unexpected(std::move(markdown.error()));
    view.markdown = std::move(*markdown);

    auto q = parse_json(*quality);
    if (!q) return std::unexpected(VaultError::integrity("invalid quality metadata"));
    // Valid JSON that is not an object, or has no "warnings" array, leaves the warnings empty;
    // only malformed text fails the read.
    if (q->is_object()) {
      auto it = q->find("warnings");
      if (it != q->end() && it->is_array()) view.warnings = normalize_quality_warnings(*it);
    }

    if (!*location) {
      view.source_location = Json::array();
    } else if (location->value().starts_with("wiki://")) {
      view.source_location = Json::object({{"origin", **location}, {"locations", Json::array()}});
    } else {
      auto parsed = parse_json(**location);
      if (!parsed) return std::unexpected(VaultError::integrity("invalid source location"));
      view.source_location = std::move(*parsed);
    }

    // Only the asset's descriptive columns are read; its bytes are neither loaded nor checked
    // here. Ordering by id keeps the list the same from one call to the next.
    auto st = db->prepare(
        "SELECT id,name,mime,source_location FROM asset WHERE version_id=?1 ORDER BY id");
    if (!st) return std::unexpected(db_error(std::move(st.error())));
    if (auto b = st->bind_all(chosen->id); !b) return std::unexpected(db_error(b.error()));
    for (;;) {
      auto step = st->step();
      if (!step) return std::unexpected(db_error(std::move(step.error())));
      if (!*step) break;
      VersionViewAsset asset;
      auto id = st->get_text(0);
      auto name = st->get_text(1);
      auto mime = st->get_text(2);
      auto loc = st->get_text(3);
      if (!id) return std::unexpected(db_error(id.error()));
      if (!name) return std::unexpected(db_error(name.error()));
      if (!mime) return std::unexpected(db_error(mime.error()));
      if (!loc) return std::unexpected(db_error(loc.error()));
      auto parsed = parse_json(*loc);
      // One asset with a malformed location fails the whole view, so a caller never gets a
      // shortened asset list.
      if (!parsed) return std::unexpected(VaultError::integrity("invalid asset location"));
      asset.id = std::move(*id);
      asset.name = std::move(*name);
      asset.mime = std::move(*mime);
      asset.location = std::move(*parsed);
      view.assets.push_back(std::move(asset));
    }
  }
  // Handed over only here, after the last use of chosen.
  view.versions = std::move(*versions);

  auto db = vault.lock_db();
  // Paths come from every source linked to the document, limited to those marked readable. Primary
  // ones lead because is_primary sorts descending, and the id settles ties. They belong to the
  // document, so they are the same whichever version was chosen.
  auto st = db->prepare(
      "SELECT sl.path FROM source_location sl JOIN local_document_source lds ON "
      "lds.source_id=sl.source_id WHERE lds.document_id=?1 AND sl.readable=1 ORDER BY "
      "sl.is_primary DESC,sl.id");
  if (!st) return std::unexpected(db_error(std::move(st.error())));
  if (auto b = st->bind_all(document_id); !b) return std::unexpected(db_error(b.error()));
  auto paths = collect_string_rows(*st);
  if (!paths) return std::unexpected(std::move(paths.error()));
  view.source_paths = std::move(*paths);
  return view;
}

}  // namespace lorvex::library
