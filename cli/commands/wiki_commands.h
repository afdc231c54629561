// The wiki commands: the knowledge spaces of the connected account as a tree, the articles this
// vault pushed into one space, the status of one article (live, written to the local status
// cache), and the push of one document with its preview, difference and confirmation.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "infra/collaboration/push_preview.h"
#include "infra/collaboration/push_submit.h"
#include "infra/collaboration/remote_gate.h"

namespace lorvex::cli::commands {

int wiki_spaces(const collaboration::RemoteContext& ctx, std::span<const std::string> args);
int wiki_articles(const collaboration::RemoteContext& ctx, std::string_view category_id);
// 0 when the article's index status is ready, indexing or unknown, else 8.
int wiki_article_status(const collaboration::RemoteContext& ctx, std::string_view article_id);

struct WikiPushOptions {
  bool force = false;
  bool dry_run = false;
  bool confirm = false;
  std::optional<std::string> article_id;
  std::optional<std::string> operation;
};
int wiki_push_one(const collaboration::RemoteContext& ctx, std::string_view document_id,
                  std::string_view category_id, const WikiPushOptions& options);

// `wiki check`: one document against one space, or every document with a version and a space
// (the given one, else its binding's) in batches of 100 per space.
int wiki_check_one(const collaboration::RemoteContext& ctx, std::string_view space,
                   std::string_view document_id);
int wiki_check_all(const collaboration::RemoteContext& ctx, const std::optional<std::string>& space,
                   std::optional<std::uint64_t> jobs);
// `wiki status --all`: every article bound under the connected account, live (falling back to
// the cache per article) or from the cache alone.
int wiki_status_all(const collaboration::RemoteContext& ctx, std::optional<std::uint64_t> jobs,
                    bool cached);
// `wiki push --all` with the words after the vault.
int wiki_push_batch(const collaboration::RemoteContext& ctx, std::span<const std::string> args);

// The document's title when it has one that is not blank, else its id.
std::string document_title_or_id(vault::Vault& vault, const std::string& document_id);

// The failure text of a push, with the next step of a gone target or a reached plan limit.
std::string push_failure_reason(const collaboration::PushError& error);
// The message key and colour of the status line after a confirmed push.
std::pair<std::string_view, std::string_view> push_result_line(
    const collaboration::PushOutcome& outcome);

}  // namespace lorvex::cli::commands
