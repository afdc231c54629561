// See chat_documents.h.
#include "gui/chat/chat_documents.h"

#include <mutex>

#include "core/base/utf8.h"
#include "core/chat/document_summary.h"
#include "core/helpers/unicode_text.h"
#include "gui/chat/chat_error_map.h"
#include "gui/editor_files.h"
#include "infra/chat/images/chat_image_prep.h"
#include "infra/i18n/message_keys.h"
#include "infra/library/document_reads.h"
#include "infra/library/version_assets.h"
#include "infra/library/version_view.h"

namespace lorvex::gui {
namespace {

// Resolves a document reference to the title, summary and bounded context that a chat message
// carries. The remote prefix is tested first, then the staged map, and whatever matches neither is
// read as a vault document id. The three routes share one finishing step, so trimming, the
// empty-text refusal and the truncation flag work alike for all of them. The remote source sits in
// a process-wide slot behind its own mutex.
constexpr std::string_view kRemotePrefix = "remote:";

std::mutex& source_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<RemoteArticleSource>& source_slot() {
  static std::shared_ptr<RemoteArticleSource> slot;
  return slot;
}

CommandError document_invalid_error() {
  return command_error("CHAT_DOCUMENT_INVALID", "backend.error.chat_document_invalid",
                       "error.invalid_input_next_step", false);
}

// The common finish: trimmed text, summary, context and the truncation flag.
std::expected<LoadedChatDocument, CommandError> finish(std::string_view reference,
                                                       std::string title,
                                                       std::string_view markdown) {
  // The text is a view into the caller's markdown, so that buffer must live until the summary and
  // context are built. Blank text is refused here for each route.
  const std::string_view text = helpers::trim_white_space(markdown);
  if (text.empty()) return std::unexpected(document_invalid_error());
  LoadedChatDocument out;
  out.document_id = std::string(reference);
  out.title = std::move(title);
  out.summary = chat::document_summary_text(text);
  out.context = std::string(base::utf8_prefix_chars(text, kChatDocumentContextChars));
  // Counts characters, not bytes, of the trimmed text: 8,000 characters are kept whole and
  // unflagged, while 8,001 are cut to 8,000 and flagged.
  out.truncated = base::utf8_char_count(text) > kChatDocumentContextChars;
  return out;
}

// A missing row is the document that does not exist.
CommandError vault_document_error(const vault::VaultError& error, std::string_view id) {
  // The missing-row error is rebuilt as not-found with the requested id, so the page is told which
  // document does not exist rather than getting a generic store failure.
  if (error.is_missing_row())
    return map_chat_store_error(vault::VaultError::not_found(std::string(id)));
  return map_chat_store_error(error);
}

// The thumbnail of the version's first image, or none; its failures only mean no cover.
std::optional<std::string> cover_of(vault::Vault& vault, std::string_view version_id) {
  // Both a failed read and a version without an image end here with no cover, so a bad picture
  // cannot stop the document from loading.
  auto asset = library::first_version_image(vault, version_id);
  if (!asset || !*asset) return std::nullopt;
  auto image = chat_images::sniff_image_type((*asset)->name, (*asset)->bytes);
  if (!image) return std::nullopt;
  return make_data_url(image->mime, image->thumbnail);
}

std::expected<LoadedChatDocument, CommandError> load_vault_document(vault::Vault& vault,
                                                                    std::string_view id) {
  auto view = library::read_version(vault, id, std::nullopt);
  if (!view) return std::unexpected(vault_document_error(view.error(), id));
  // Refusing an empty version list here is what makes the front() call below valid.
  if (view->versions.empty() || helpers::trim_white_space(view->markdown).empty()) {
    return std::unexpected(document_invalid_error());
  }
  auto brief = library::get_document_brief(vault, id);
  if (!brief) return std::unexpected(vault_document_error(brief.error(), id));
  // Scans for the highest version number instead of relying on the list's order. On a tie the
  // later entry wins: for 3, 5, 5 the second 5 is chosen. The result points into the view's list,
  // so the view must stay alive until the cover is read.
  const library::VersionSummary* newest = &view->versions.front();
  for (const auto& v : view->versions) {
    if (v.version_no >= newest->version_no) newest = &v;
  }
  auto loaded = finish(id, brief->title, view->markdown);
  if (loaded) loaded->cover_data_url = cover_of(vault, newest->id);
  return loaded;
}

std::expected<LoadedChatDocument, CommandError> load_remote_article(vault::Vault& vault,
                                                                    std::string_view reference) {
  std::shared_ptr<RemoteArticleSource> source;
  {
    // The shared pointer is copied under the lock and used outside it: a slow fetch does not block
    // an install, and replacing the source meanwhile cannot destroy the one in use.
    std::lock_guard lock(source_mutex());
    source = source_slot();
  }
  const RemoteErrorFallback fallback{"SNAPSHOT_FAILED",
                                     i18n::keys::backend::error::status_failed_f06bc194b7,
                                     i18n::keys::backend::next::status_failed_6c130310e5};
  if (!source)
    return std::unexpected(remote_account_error(RemoteErrorCode::account_not_connected, fallback));
  // Only the part after the prefix is passed on: "remote:abc" asks for "abc", while the finished
  // document keeps the full reference as its id.
  auto snapshot = source->fetch_article_snapshot(vault, reference.substr(kRemotePrefix.size()));
  if (!snapshot) return std::unexpected(remote_account_error(snapshot.error(), fallback));
  return finish(reference, std::move(snapshot->title), snapshot->markdown);
}

}  // namespace

void install_remote_article_source(std::shared_ptr<RemoteArticleSource> source) {
  std::lock_guard lock(source_mutex());
  source_slot() = std::move(source);
}

std::expected<LoadedChatDocument, CommandError> load_chat_document(const AppState& state,
                                                                   vault::Vault& vault,
                                                                   std::string_view reference) {
  if (reference.starts_with(kRemotePrefix)) return load_remote_article(vault, reference);
  {
    ChatStaging& staging = *state.chat_staging;
    std::lock_guard lock(staging.documents_mutex);
    auto it = staging.documents.find(std::string(reference));
    if (it != staging.documents.end()) {
      // The entry is a reference into the map, so the mutex stays held until the result has been
      // built from it.
      const StagedDocumentEntry& entry = it->second;
      auto loaded = finish(reference, entry.title, entry.markdown);
      if (loaded && entry.pdf_bytes) {
        loaded->pdf = entry.pdf_bytes;
        // An entry with PDF bytes but no recorded page count is reported as one page.
        loaded->pdf_pages = entry.pdf_pages.value_or(1);
      }
      return loaded;
    }
  }
  // Reached only after the staging lock's block has ended, so the vault reads do not hold up other
  // users of the staged documents.
  return load_vault_document(vault, reference);
}

}  // namespace lorvex::gui
