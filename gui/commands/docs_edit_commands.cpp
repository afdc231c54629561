// The commands that write a new "human_reviewed" version: docs_save_content (the editor's save,
// with the staged images its Markdown references), docs_delete_asset, docs_acknowledge_warnings
// and docs_rollback_version. Versions are immutable: each command appends one version through
// the library and never changes an older one. All four run on the gate's shared side.
//
// The staged-image store is locked only while the save picks its images and while it drains
// them after a successful save, never while the library writes; a failed save leaves every
// staged image in place so the editor can save again.
#include <nlohmann/json.hpp>
#include <set>

#include "gui/command_family.h"
#include "gui/commands/docs_records.h"
#include "gui/vault_frame.h"
#include "infra/i18n/message_keys.h"
#include "infra/library/document_reads.h"
#include "infra/library/document_records.h"
#include "infra/library/reviewed_version.h"
#include "infra/library/version_rollback.h"
#include "infra/library/warning_acknowledgement.h"

namespace lorvex::gui {
namespace {

using json = nlohmann::json;

// Upper bound in bytes for all images of one version, base images plus newly picked ones.
// 50,331,648 is 48 × 1,048,576, that is 48 MiB; a total of exactly this size still passes, because
// the save compares with `>`.
constexpr std::uint64_t kVersionAssetLimit = 50'331'648;

// True when "(" + name occurs in the Markdown followed by one of  space " # ' ) ? (occurrences
// taken from the start, not overlapping; one that ends the text does not count).
bool markdown_references_asset(std::string_view markdown, std::string_view name) {
  // The opening bracket is part of the search, so the name must follow it directly. For `a.png`,
  // `![x](a.png)` and `(a.png "title")` match, while `(img/a.png)` and `(a.png.bak)` do not.
  const std::string needle = "(" + std::string(name);
  std::size_t from = 0;
  while (true) {
    const std::size_t at = markdown.find(needle, from);
    if (at == std::string_view::npos) return false;
    const std::size_t after = at + needle.size();
    if (after < markdown.size()) {
      const char c = markdown[after];
      if (c == ' ' || c == '"' || c == '#' || c == '\'' || c == ')' || c == '?') return true;
    }
    // The needle holds at least the bracket, so the search moves forward on each pass and the loop
    // ends. After a hit at the very end of the text, the next find starts at the text's length and
    // returns npos.
    from = after;
  }
}

// Checks the base version, picks staged images under the registry lock, writes without the lock,
// then locks again to drain. An error at any step returns before the drain.
CommandResult docs_save_content(CommandContext& ctx, const args::docs_save_content& args) {
  const std::string& doc_id = args.documentId;
  const std::string& version_id = args.versionId;
  const std::string& markdown = args.markdown;
  // An absent list and an empty one mean the same: no staged images to pick, or no base images to
  // leave out.
  const std::vector<std::string> staged = args.stagedAssets.value_or(std::vector<std::string>{});
  const std::vector<std::string> removed = args.excludedAssets.value_or(std::vector<std::string>{});
  return with_open_vault(ctx.state, [&](vault::Vault& v) -> CommandResult {
    auto versions = library::list_document_versions(v, doc_id);
    if (!versions) return std::unexpected(map_vault_error(versions.error()));
    bool base_found = false;
    // The base must be one of this document's own versions. A version id that belongs to another
    // document ends in VERSION_NOT_FOUND before any image is looked at.
    for (const auto& e : *versions) base_found = base_found || e.id == version_id;
    if (!base_found) {
      return std::unexpected(command_error(
          "VERSION_NOT_FOUND", i18n::keys::backend::error::version_not_found_28e24cb55d,
          i18n::keys::backend::next::version_not_found_c72f902bdd, false));
    }
    std::vector<library::VersionAssetInput> new_assets;
    // Without staged ids the base's names and sizes are not read and the registry is not locked,
    // so a plain text save goes straight to the write.
    if (!staged.empty()) {
      auto names = library::list_asset_names(v, version_id);
      if (!names) return std::unexpected(map_vault_error(names.error()));
      std::set<std::string> base_names;
      for (const auto& n : *names) base_names.insert(n.name);
      auto base_bytes = library::version_asset_bytes(v, version_id);
      if (!base_bytes) return std::unexpected(map_vault_error(base_bytes.error()));
      // Starts from the bytes the base version already holds, so the limit applies to the whole
      // set. With a base of 50,000,000 bytes, new images may add 331,648 bytes at most.
      std::uint64_t total = *base_bytes;
      auto& registry = *ctx.state.editor_requests;
      // Held to the end of this block, which keeps the `asset` references below valid while their
      // fields are read. The library reads above are finished before it is taken.
      std::lock_guard lock(registry.staged_mutex);
      std::set<std::string> seen;
      for (const std::string& sid : staged) {
        // A repeated id is taken once; otherwise its bytes would count twice and the image would
        // be added twice.
        if (!seen.insert(sid).second) continue;
        auto it = registry.staged.find(sid);
        // An id the store does not know is passed over, not reported as an error.
        if (it == registry.staged.end()) continue;
        const StagedEditorAsset& asset = it->second;
        // An image staged without a document id fits any document; one staged for a different
        // document is not picked.
        if (asset.document_id && *asset.document_id != doc_id) continue;
        if (!markdown_references_asset(markdown, asset.name)) continue;
        // This test comes after the reference test, so a staged image the text does not use cannot
        // block the save through its name.
        if (base_names.contains(asset.name)) {
          return std::unexpected(command_error(
              "EDITOR_ASSET_NAME_CONFLICT",
              i18n::keys::backend::error::editor_asset_name_conflict_0ef9bd5345,
              i18n::keys::backend::next::editor_asset_name_conflict_ddfa04ace7, false));
        }
        total += asset.data.size();
        if (total > kVersionAssetLimit) {
          return std::unexpected(command_error(
              "EDITOR_ASSET_LIMIT_EXCEEDED",
              i18n::keys::backend::error::editor_asset_limit_exceeded_e26fbe4e84,
              i18n::keys::backend::next::editor_asset_limit_exceeded_8dcbe0ffd4, false));
        }
        // The bytes are copied, not moved, so the store still has the full image if the limit
        // check on a later image or the write itself fails.
        new_assets.push_back({asset.name, asset.mime, asset.source_location,
                              std::vector<std::uint8_t>(asset.data.begin(), asset.data.end())});
      }
    }
    auto saved = library::save_reviewed_version(v, doc_id, version_id, markdown,
                                                std::move(new_assets), removed);
    if (!saved) return std::unexpected(map_vault_error(saved.error()));
    if (!staged.empty()) {
      auto& registry = *ctx.state.editor_requests;
      std::lock_guard lock(registry.staged_mutex);
      // Drains the ids listed in the request, including images that were not picked because the
      // Markdown does not reference them. Erasing an absent key does nothing, so duplicates and
      // ids already gone do no harm.
      for (const std::string& sid : staged) registry.staged.erase(sid);
    }
    return saved_version_json(saved->first, saved->second);
  });
}

// Deletes by writing a new version from the base with one name excluded and no images added. The
// base version keeps its image.
CommandResult docs_delete_asset(CommandContext& ctx, const args::docs_delete_asset& args) {
  const std::string& doc_id = args.documentId;
  const std::string& version_id = args.versionId;
  const std::string& name = args.assetName;
  return with_open_vault(ctx.state, [&](vault::Vault& v) -> CommandResult {
    std::string body;
    // Tests whether a text was given, not whether it has content: an empty string is saved as the
    // new body. Without one, the base's Markdown is carried over unchanged, including any link to
    // the deleted image.
    if (args.updatedMarkdown) {
      body = *args.updatedMarkdown;
    } else {
      auto text = library::read_version_markdown(v, version_id);
      if (!text) return std::unexpected(map_vault_error(text.error()));
      body = std::move(*text);
    }
    const std::vector<std::string> exclusion{name};
    auto saved = library::save_reviewed_version(v, doc_id, version_id, body, {}, exclusion);
    if (!saved) return std::unexpected(map_vault_error(saved.error()));
    return saved_version_json(saved->first, saved->second);
  });
}

CommandResult docs_acknowledge_warnings(CommandContext& ctx,
                                        const args::docs_acknowledge_warnings& args) {
  return with_open_vault(ctx.state, [&](vault::Vault& v) -> CommandResult {
    auto written = library::acknowledge_version_warnings(v, args.documentId, args.versionId);
    if (!written) return std::unexpected(map_vault_error(written.error()));
    return saved_version_json(written->first, written->second);
  });
}

// Callers name the target by its number within the document, while the library wants the id, so
// the number is looked up in the document's version list first.
CommandResult docs_rollback_version(CommandContext& ctx, const args::docs_rollback_version& args) {
  const std::string& doc_id = args.documentId;
  const std::int64_t target = args.targetVersionNo;
  return with_open_vault(ctx.state, [&](vault::Vault& v) -> CommandResult {
    auto versions = library::list_document_versions(v, doc_id);
    if (!versions) return std::unexpected(map_vault_error(versions.error()));
    // Points into `versions`, so that list must stay alive and unchanged until `chosen->id` has
    // been used below. It stays null when no version has the wanted number.
    const library::VersionSummary* chosen = nullptr;
    for (const auto& e : *versions) {
      if (e.version_no == target) {
        chosen = &e;
        break;
      }
    }
    if (chosen == nullptr) {
      return std::unexpected(command_error(
          "VERSION_NOT_FOUND", i18n::keys::backend::error::version_not_found_d921cd8ea4,
          i18n::keys::backend::next::version_not_found_c72f902bdd, false));
    }
    auto written = library::rollback_document_version(v, doc_id, chosen->id);
    if (!written) return std::unexpected(map_vault_error(written.error()));
    return saved_version_json(written->first, written->second);
  });
}

// One message key shared by the four handlers below.
constexpr std::string_view kEditWorkerKey =
    i18n::keys::backend::error::ipc_worker_failed_04c688f057;

}  // namespace

// A const at namespace scope has internal linkage unless an earlier declaration makes it extern,
// so other source files can reach these handlers only if an included header declares them so.
const CommandHandler docs_save_content_handler = command_handler<docs_save_content>(kEditWorkerKey);
const CommandHandler docs_delete_asset_handler = command_handler<docs_delete_asset>(kEditWorkerKey);
const CommandHandler docs_acknowledge_warnings_handler =
    command_handler<docs_acknowledge_warnings>(kEditWorkerKey);
const CommandHandler docs_rollback_version_handler =
    command_handler<docs_rollback_version>(kEditWorkerKey);

}  // namespace lorvex::gui
