// PROVISIONAL: the remote wiki's article and category calls, each one request through the
// remote-call gate (remote_gate.h), and the records they exchange: the duplicate check of local
// documents against a category, one page of categories, a new category, an article's snapshot
// and status, the release of a bound article and the deletion of an article.
//
// Records read from the platform are read strictly: a member of the wrong type fails the read
// (INTEGRITY_FAILURE for check rows, REMOTE_FAILURE for snapshots and statuses). Records written
// for the page keep the platform's camelCase keys in their fixed order.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>  // check rows carry the platform's diff as it came; every includer
                              // builds JSON
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/collaboration/remote_gate.h"

namespace lorvex::collaboration {

inline constexpr std::string_view kSessionPath = "/api/v1/lorvex/wiki/session";
inline constexpr std::string_view kArticlesPath = "/api/v1/lorvex/wiki/articles";
inline constexpr std::string_view kArticleCheckPath = "/api/v1/lorvex/wiki/articles/check";
inline constexpr std::string_view kArticlePushPath = "/api/v1/lorvex/wiki/articles/push";

// The variant name of a code as debug texts carry it ("NetworkUnavailable").
std::string_view remote_error_variant_name(RemoteErrorCode code);

struct ArticleCheckItem {
  std::string document_id;
  std::string version_fingerprint;
  std::string wiki_content_hash;
  std::string title;
  std::optional<std::string> bound_article_id;
};

struct RemoteArticleSummary {
  std::string wiki_article_id;
  std::string category_id;
  std::string title;
  std::string version_fingerprint;
  std::string wiki_content_hash;
  std::string save_status;
  std::string index_status;
};

struct RemoteArticleMeta {
  std::string wiki_article_id;
  std::string category_id;
  std::string title;
  std::string content_hash;
  std::int64_t edit_version = 0;
  std::string status;
  bool allow_rag = false;
  std::string updated_at;
};

struct ArticleCheckResultRow {
  std::string document_id;
  std::string decision;
  std::vector<RemoteArticleSummary> matches;
  std::optional<std::string> recommended_action;
  std::optional<nlohmann::json> diff;  // never JSON null
  std::optional<RemoteArticleMeta> remote;
  bool remote_missing = false;
};

struct ArticleSnapshot {
  std::string wiki_article_id;
  std::string category_id;
  std::string title;
  std::string markdown;
  std::string content_hash;
  std::int64_t edit_version = 0;
  std::string status;
  bool allow_rag = false;
  std::string updated_at;
};

// Readers of the platform's records (the error text names the record and member).
std::expected<ArticleCheckResultRow, std::string> read_check_result_row(const nlohmann::json& v);
std::expected<RemoteArticleSummary, std::string> read_article_summary(const nlohmann::json& v);
std::expected<ArticleSnapshot, std::string> read_article_snapshot(const nlohmann::json& v);
// An item as the page sends it: an object (unknown keys ignored) or an array of exactly five
// values (documentId, versionFingerprint, wikiContentHash, title, boundArticleId or null).
std::expected<ArticleCheckItem, std::string> read_check_item(const nlohmann::json& v);

// Writers (the JSON library orders keys by name when it writes them).
nlohmann::json check_result_row_json(const ArticleCheckResultRow& row);
nlohmann::json check_results_json(const std::vector<ArticleCheckResultRow>& rows);
nlohmann::json article_summary_json(const RemoteArticleSummary& s);
nlohmann::json article_snapshot_json(const ArticleSnapshot& s);
nlohmann::json check_item_json(const ArticleCheckItem& item);

// POST articles/check: {categoryId, categoryName (when given), items}; the rows under the data's
// `rows` (none when the data is no object or has no `rows`), INTEGRITY_FAILURE for rows that
// cannot be read.
std::expected<std::vector<ArticleCheckResultRow>, RemoteErrorCode> check_remote_articles(
    const RemoteContext& ctx, std::string_view category_id,
    const std::optional<std::string>& category_name, const std::vector<ArticleCheckItem>& items);

// GET categories?pageIndex&pageSize: the data unchanged (JSON text). INVALID_INPUT for a page
// index of 0 or a size outside 1..100, before anything is read.
std::expected<std::string, RemoteErrorCode> list_remote_categories(const RemoteContext& ctx,
                                                                   std::uint32_t page_index,
                                                                   std::uint32_t page_size);
// POST categories {"name": name}: the data unchanged.
std::expected<std::string, RemoteErrorCode> create_remote_category(const RemoteContext& ctx,
                                                                   std::string_view name);

// GET articles/<id>/snapshot and articles/<id>/status (the id percent-encoded as one segment).
std::expected<ArticleSnapshot, RemoteErrorCode> fetch_article_snapshot(const RemoteContext& ctx,
                                                                       std::string_view article_id);
std::expected<RemoteArticleSummary, RemoteErrorCode> fetch_remote_article_status(
    const RemoteContext& ctx, std::string_view article_id);
// POST articles/<id>/unbind; the answer is not read.
std::expected<void, RemoteErrorCode> unbind_remote_article(const RemoteContext& ctx,
                                                           std::string_view article_id);
// DELETE articles/<id>.
std::expected<void, RemoteErrorCode> delete_remote_article(const RemoteContext& ctx,
                                                           std::string_view article_id);

// An id as one path segment: unreserved bytes as they are, every other byte %XX.
std::string path_segment(std::string_view id);

// One knowledge space of a listing page: its id ("categoryId", else "id", as text; none when
// neither), its parent's id (empty: none), its name and whether the account may write to it.
struct RemoteSpace {
  std::optional<std::string> id;
  std::string parent_id;
  std::optional<std::string> name;
  bool writable = false;
};
// A page of the listing: the rows under "rows", else "items", else the answer itself (none
// when that is not an array), and the page's "total" and "totalPages" when they are integers.
struct RemoteSpacePage {
  std::optional<std::vector<RemoteSpace>> rows;
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> total_pages;
};
RemoteSpacePage read_remote_space_page(std::string_view answer);

}  // namespace lorvex::collaboration
