// The documents a chat message carries as knowledge context, resolved from the page's document
// references: "remote:" + an article id (a snapshot of a remote wiki article, fetched anew at
// every call), an id of the staged-document map ("upload:" + UUID), or any other text as the id
// of a document of the open vault. `load_chat_document` gives what the preview card shows and
// what the sent message stores, so the two always agree.
//
// The context is the trimmed text cut to 8000 characters; the summary at most 200 characters. A
// staged entry is read under the staged-document mutex (the map is never changed here); the
// vault connection is held only for its reads; a remote fetch holds no lock of the application.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/app_state.h"
#include "gui/command_error.h"
#include "gui/remote_account_error.h"
#include "infra/vault/vault.h"

namespace lorvex::gui {

inline constexpr std::size_t kChatDocumentContextChars = 8'000;

struct LoadedChatDocument {
  std::string document_id;  // the reference as passed in
  std::string title;
  std::string summary;
  std::string context;
  std::optional<std::string> cover_data_url;
  std::optional<std::vector<std::uint8_t>> pdf;  // a PDF kept whole
  std::uint32_t pdf_pages = 0;                   // set with `pdf`
  bool truncated = false;
};

// A snapshot of a remote wiki article.
struct ArticleSnapshot {
  std::string title;
  std::string markdown;
};

// Where remote wiki articles come from. The collaboration service installs the program's source
// once a remote wiki account can be connected; until then every remote reference fails as an
// unconnected account.
class RemoteArticleSource {
 public:
  virtual ~RemoteArticleSource() = default;
  virtual std::expected<ArticleSnapshot, RemoteErrorCode> fetch_article_snapshot(
      vault::Vault& vault, std::string_view article_id) = 0;
};
void install_remote_article_source(std::shared_ptr<RemoteArticleSource> source);

// CHAT_DOCUMENT_INVALID for a document without text; the chat store's errors for a vault
// document (NOT_FOUND for an unknown id); the remote account errors or SNAPSHOT_FAILED.
std::expected<LoadedChatDocument, CommandError> load_chat_document(const AppState& state,
                                                                   vault::Vault& vault,
                                                                   std::string_view reference);

}  // namespace lorvex::gui
