// PROVISIONAL remote wiki article and category calls: see wiki_articles.h.
#include "infra/collaboration/wiki_articles.h"

#include <fmt/format.h>

namespace lorvex::collaboration {
namespace {

using json = nlohmann::json;
using R = RemoteErrorCode;

// remote_error_variant_name indexes this table with the numeric value of a RemoteErrorCode, so the
// entries have to stand in the enum's declaration order. A code added in the middle of the enum
// needs its name at the same place here, or every later code gets its neighbour's name. The value
// 5, for instance, yields "NetworkUnavailable". The texts need not match the enumerators:
// IntegrityFailure is spelled "Integrity" here.
constexpr std::string_view kVariantNames[] = {"InvalidInput",
                                              "NotConnected",
                                              "CredentialExpired",
                                              "IdentityChanged",
                                              "CredentialStore",
                                              "NetworkUnavailable",
                                              "PermissionDenied",
                                              "NotFoundOrForbidden",
                                              "ConfirmationRequired",
                                              "Conflict",
                                              "Processing",
                                              "Integrity",
                                              "LocalStorage",
                                              "RemoteFailure",
                                              "RemoteTargetGone",
                                              "RequestTooLarge",
                                              "PlanLimitReached",
                                              "AiUnavailable",
                                              "AiCreditExceeded",
                                              "AiOutputInvalid",
                                              "EditorStreamReplayed",
                                              "StreamInterrupted",
                                              "UrlImportFailed",
                                              "ShareApprovalRequired",
                                              "ShareChannelUnavailable",
                                              "PublishingBlocked",
                                              "PublishRejected",
                                              "ShareInFlight",
                                              "ShareCoverRequired",
                                              "ShareTitleTooLong",
                                              "CoverExists",
                                              "CoverInvalid"};

// Gives the readers one error form, such as "struct ArticleSnapshot: invalid field `title`". The
// result converts to any std::expected with a string error, so readers of different records can
// all return it. A missing member and one of the wrong type produce the same text.
std::unexpected<std::string> bad(std::string_view record, std::string_view key) {
  return std::unexpected(fmt::format("struct {}: invalid field `{}`", record, key));
}

// A required text member.
bool take_text(const json& o, std::string_view key, std::string& out) {
  auto it = o.find(key);
  // Null counts as a wrong type here, unlike in take_optional_text. The output is written only on
  // success.
  if (it == o.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}
// An optional text member (absent and null: none); false for another type.
bool take_optional_text(const json& o, std::string_view key, std::optional<std::string>& out) {
  auto it = o.find(key);
  // Success without a write: the output keeps what it held, so callers pass a freshly built record
  // whose optional is still empty.
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}
// Accepts an integer of either JSON storage kind as long as it fits in a signed 64-bit value. A
// number written with a fraction or exponent, such as 3.0, is stored as floating point and is
// refused.
bool take_int64(const json& o, std::string_view key, std::int64_t& out) {
  auto it = o.find(key);
  if (it == o.end()) return false;
  // The JSON library reports is_number_integer for unsigned values too, so the second test is what
  // singles out the signed ones. Its parser stores negative integers as signed and the others as
  // unsigned, which sends an ordinary version such as 7 to the branch below.
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    out = it->get<std::int64_t>();
    return true;
  }
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    // The range is tested before the cast: 9223372036854775807 passes, while 9223372036854775808
    // would turn negative and is refused.
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  return false;
}
// Only a JSON true or false is taken; 0, 1 and "true" fail.
bool take_bool(const json& o, std::string_view key, bool& out) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

// Reads the "remote" member of a check row. Every member is required, and the first one that fails
// ends the read, so the error names the earliest problem in this order rather than all of them.
std::expected<RemoteArticleMeta, std::string> read_article_meta(const json& v) {
  constexpr std::string_view n = "RemoteArticleMeta";
  if (!v.is_object()) return bad(n, "remote");
  RemoteArticleMeta m;
  if (!take_text(v, "wikiArticleId", m.wiki_article_id)) return bad(n, "wikiArticleId");
  if (!take_text(v, "categoryId", m.category_id)) return bad(n, "categoryId");
  if (!take_text(v, "title", m.title)) return bad(n, "title");
  if (!take_text(v, "contentHash", m.content_hash)) return bad(n, "contentHash");
  if (!take_int64(v, "editVersion", m.edit_version)) return bad(n, "editVersion");
  if (!take_text(v, "status", m.status)) return bad(n, "status");
  if (!take_bool(v, "allowRag", m.allow_rag)) return bad(n, "allowRag");
  if (!take_text(v, "updatedAt", m.updated_at)) return bad(n, "updatedAt");
  return m;
}

// Writes the same keys that read_article_meta requires, so its output can be read back; a key
// renamed in one has to be renamed in the other.
json meta_json(const RemoteArticleMeta& m) {
  return json{{"wikiArticleId", m.wiki_article_id},
              {"categoryId", m.category_id},
              {"title", m.title},
              {"contentHash", m.content_hash},
              {"editVersion", m.edit_version},
              {"status", m.status},
              {"allowRag", m.allow_rag},
              {"updatedAt", m.updated_at}};
}

// Reduces a call's answer to success or its error code, for requests whose answer text carries
// nothing the caller needs.
std::expected<void, RemoteErrorCode> discard(std::expected<std::string, RemoteErrorCode> r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace

std::string_view remote_error_variant_name(RemoteErrorCode code) {
  // The cast to an unsigned type turns a negative value into a huge index, so the single bound
  // test below catches values on both sides of the table.
  const auto i = static_cast<std::size_t>(code);
  return i < std::size(kVariantNames) ? kVariantNames[i] : "RemoteFailure";
}

// Serves both the matches of a check row and the status answer. The error text stays internal to
// those paths: each caller in this namespace replaces it with a code of its own choosing.
std::expected<RemoteArticleSummary, std::string> read_article_summary(const json& v) {
  constexpr std::string_view n = "RemoteArticleSummary";
  if (!v.is_object()) return bad(n, "summary");
  RemoteArticleSummary s;
  if (!take_text(v, "wikiArticleId", s.wiki_article_id)) return bad(n, "wikiArticleId");
  if (!take_text(v, "categoryId", s.category_id)) return bad(n, "categoryId");
  if (!take_text(v, "title", s.title)) return bad(n, "title");
  if (!take_text(v, "versionFingerprint", s.version_fingerprint)) {
    return bad(n, "versionFingerprint");
  }
  if (!take_text(v, "wikiContentHash", s.wiki_content_hash)) return bad(n, "wikiContentHash");
  if (!take_text(v, "saveStatus", s.save_status)) return bad(n, "saveStatus");
  if (!take_text(v, "indexStatus", s.index_status)) return bad(n, "indexStatus");
  return s;
}

// Only documentId and decision are required. The other members may be absent or null and then keep
// their defaults, but a present value of the wrong type fails the row, except for diff, which is
// taken as it comes. The decision text is not compared with a list of known values.
std::expected<ArticleCheckResultRow, std::string> read_check_result_row(const json& v) {
  constexpr std::string_view n = "ArticleCheckResultRow";
  if (!v.is_object()) return bad(n, "row");
  ArticleCheckResultRow row;
  if (!take_text(v, "documentId", row.document_id)) return bad(n, "documentId");
  if (!take_text(v, "decision", row.decision)) return bad(n, "decision");
  if (auto m = v.find("matches"); m != v.end() && !m->is_null()) {
    if (!m->is_array()) return bad(n, "matches");
    for (const auto& item : *m) {
      auto s = read_article_summary(item);
      // The nested reader's text is passed on unchanged, so the error names RemoteArticleSummary
      // and its member, not this row. One bad match fails the whole row.
      if (!s) return std::unexpected(s.error());
      row.matches.push_back(std::move(*s));
    }
  }
  if (!take_optional_text(v, "recommendedAction", row.recommended_action)) {
    return bad(n, "recommendedAction");
  }
  // Null is filtered out to keep the rule that a present diff is never JSON null; without the
  // test, check_result_row_json would write "diff": null instead of leaving the key out.
  if (auto d = v.find("diff"); d != v.end() && !d->is_null()) row.diff = *d;
  if (auto r = v.find("remote"); r != v.end() && !r->is_null()) {
    auto meta = read_article_meta(*r);
    if (!meta) return std::unexpected(meta.error());
    row.remote = std::move(*meta);
  }
  if (auto m = v.find("remoteMissing"); m != v.end() && !m->is_null()) {
    if (!m->is_boolean()) return bad(n, "remoteMissing");
    row.remote_missing = m->get<bool>();
  }
  return row;
}

// Takes all nine members as required. An empty markdown text is accepted, since only the type is
// checked.
std::expected<ArticleSnapshot, std::string> read_article_snapshot(const json& v) {
  constexpr std::string_view n = "ArticleSnapshot";
  if (!v.is_object()) return bad(n, "snapshot");
  ArticleSnapshot s;
  if (!take_text(v, "wikiArticleId", s.wiki_article_id)) return bad(n, "wikiArticleId");
  if (!take_text(v, "categoryId", s.category_id)) return bad(n, "categoryId");
  if (!take_text(v, "title", s.title)) return bad(n, "title");
  if (!take_text(v, "markdown", s.markdown)) return bad(n, "markdown");
  if (!take_text(v, "contentHash", s.content_hash)) return bad(n, "contentHash");
  if (!take_int64(v, "editVersion", s.edit_version)) return bad(n, "editVersion");
  if (!take_text(v, "status", s.status)) return bad(n, "status");
  if (!take_bool(v, "allowRag", s.allow_rag)) return bad(n, "allowRag");
  if (!take_text(v, "updatedAt", s.updated_at)) return bad(n, "updatedAt");
  return s;
}

// Accepts both forms an item can arrive in and gives the same record for either. For example,
// ["d1","v1","h1","Title",null] equals an object with those four texts and no boundArticleId.
std::expected<ArticleCheckItem, std::string> read_check_item(const json& v) {
  constexpr std::string_view n = "ArticleCheckItem";
  ArticleCheckItem item;
  if (v.is_array()) {
    // The length is settled first because indexing a const JSON array past its end is undefined;
    // the fixed indexes 0 to 4 below rely on it. The last slot must therefore be present, even
    // when it is null.
    if (v.size() != 5) return std::unexpected("struct ArticleCheckItem: invalid length");
    for (std::size_t i = 0; i < 4; ++i) {
      if (!v[i].is_string()) return bad(n, "item");
    }
    item.document_id = v[0].get<std::string>();
    item.version_fingerprint = v[1].get<std::string>();
    item.wiki_content_hash = v[2].get<std::string>();
    item.title = v[3].get<std::string>();
    if (v[4].is_string()) {
      item.bound_article_id = v[4].get<std::string>();
    } else if (!v[4].is_null()) {
      return bad(n, "boundArticleId");
    }
    return item;
  }
  if (!v.is_object()) return bad(n, "item");
  if (!take_text(v, "documentId", item.document_id)) return bad(n, "documentId");
  if (!take_text(v, "versionFingerprint", item.version_fingerprint)) {
    return bad(n, "versionFingerprint");
  }
  if (!take_text(v, "wikiContentHash", item.wiki_content_hash)) return bad(n, "wikiContentHash");
  if (!take_text(v, "title", item.title)) return bad(n, "title");
  if (!take_optional_text(v, "boundArticleId", item.bound_article_id)) {
    return bad(n, "boundArticleId");
  }
  return item;
}

json article_summary_json(const RemoteArticleSummary& s) {
  return json{{"wikiArticleId", s.wiki_article_id},
              {"categoryId", s.category_id},
              {"title", s.title},
              {"versionFingerprint", s.version_fingerprint},
              {"wikiContentHash", s.wiki_content_hash},
              {"saveStatus", s.save_status},
              {"indexStatus", s.index_status}};
}

// "matches" and "remoteMissing" are written even when empty or false, while the three optional
// members are left out when unset. read_check_result_row treats absent as unset, so a row survives
// writing and reading back.
json check_result_row_json(const ArticleCheckResultRow& row) {
  json matches = json::array();
  for (const auto& m : row.matches) matches.push_back(article_summary_json(m));
  json out{{"documentId", row.document_id},
           {"decision", row.decision},
           {"matches", std::move(matches)},
           {"remoteMissing", row.remote_missing}};
  if (row.recommended_action) out["recommendedAction"] = *row.recommended_action;
  if (row.diff) out["diff"] = *row.diff;
  if (row.remote) out["remote"] = meta_json(*row.remote);
  return out;
}

json check_results_json(const std::vector<ArticleCheckResultRow>& rows) {
  json out = json::array();
  for (const auto& r : rows) out.push_back(check_result_row_json(r));
  return out;
}

json article_snapshot_json(const ArticleSnapshot& s) {
  return json{{"wikiArticleId", s.wiki_article_id},
              {"categoryId", s.category_id},
              {"title", s.title},
              {"markdown", s.markdown},
              {"contentHash", s.content_hash},
              {"editVersion", s.edit_version},
              {"status", s.status},
              {"allowRag", s.allow_rag},
              {"updatedAt", s.updated_at}};
}

// Writes the object form even for an item that was read from an array, and leaves out
// boundArticleId when there is none.
json check_item_json(const ArticleCheckItem& item) {
  json out{{"documentId", item.document_id},
           {"versionFingerprint", item.version_fingerprint},
           {"wikiContentHash", item.wiki_content_hash},
           {"title", item.title}};
  if (item.bound_article_id) out["boundArticleId"] = *item.bound_article_id;
  return out;
}

std::string path_segment(std::string_view id) {
  std::string out;
  // The bytes are taken as unsigned so that those from 0x80 up format as two hex digits instead of
  // as negative numbers. UTF-8 text is encoded byte by byte: "é" becomes "%C3%A9".
  for (unsigned char c : id) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      // A slash inside an id becomes "%2F", which keeps it from splitting the path; the zero
      // padding keeps low bytes at two digits, as in "%0A".
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::expected<std::vector<ArticleCheckResultRow>, RemoteErrorCode> check_remote_articles(
    const RemoteContext& ctx, std::string_view category_id,
    const std::optional<std::string>& category_name, const std::vector<ArticleCheckItem>& items) {
  // "items" starts as an array so that an empty list is sent as [] and the loop below can append
  // to it.
  json body{{"categoryId", category_id}, {"items", json::array()}};
  if (category_name) body["categoryName"] = *category_name;
  for (const auto& item : items) body["items"].push_back(check_item_json(item));
  auto data = remote_data_call(ctx, "POST", kArticleCheckPath, body.dump());
  if (!data) return std::unexpected(data.error());
  // With exceptions turned off, text that cannot be parsed gives a discarded value. That is not an
  // object, so it leaves by the next test with no rows, the same as any other answer that is not
  // an object.
  const json parsed = json::parse(*data, nullptr, false);
  std::vector<ArticleCheckResultRow> rows;
  if (!parsed.is_object()) return rows;
  auto it = parsed.find("rows");
  if (it == parsed.end()) return rows;
  // Absent "rows" means no results, but a "rows" that is present and not an array, null included,
  // is an error.
  if (!it->is_array()) return std::unexpected(R::IntegrityFailure);
  for (const auto& v : *it) {
    auto row = read_check_result_row(v);
    // The rows are returned complete or not at all: one unreadable row discards those already
    // read, and its error text is replaced by the code.
    if (!row) return std::unexpected(R::IntegrityFailure);
    rows.push_back(std::move(*row));
  }
  return rows;
}

std::expected<std::string, RemoteErrorCode> list_remote_categories(const RemoteContext& ctx,
                                                                   std::uint32_t page_index,
                                                                   std::uint32_t page_size) {
  // Pages count from 1, and the largest page is 100 rows. The test comes before the call, so a bad
  // range sends no request.
  if (page_index == 0 || page_size == 0 || page_size > 100) {
    return std::unexpected(R::InvalidInput);
  }
  return remote_data_call(
      ctx, "GET",
      fmt::format("/api/v1/lorvex/wiki/categories?pageIndex={}&pageSize={}", page_index, page_size),
      "");
}

std::expected<std::string, RemoteErrorCode> create_remote_category(const RemoteContext& ctx,
                                                                   std::string_view name) {
  // Building the body through the JSON library escapes quotes and control characters in the name.
  // The name has to be valid UTF-8, because dump throws on other bytes.
  return remote_data_call(ctx, "POST", "/api/v1/lorvex/wiki/categories",
                          json{{"name", name}}.dump());
}

std::expected<ArticleSnapshot, RemoteErrorCode> fetch_article_snapshot(
    const RemoteContext& ctx, std::string_view article_id) {
  auto data = remote_data_call(
      ctx, "GET", fmt::format("{}/{}/snapshot", kArticlesPath, path_segment(article_id)), "");
  if (!data) return std::unexpected(data.error());
  // Unparsable text becomes a discarded value, which the reader refuses as not being an object, so
  // bad JSON and a bad member both end as RemoteFailure. Errors of the call itself keep their own
  // code.
  auto snapshot = read_article_snapshot(json::parse(*data, nullptr, false));
  if (!snapshot) return std::unexpected(R::RemoteFailure);
  return std::move(*snapshot);
}

std::expected<RemoteArticleSummary, RemoteErrorCode> fetch_remote_article_status(
    const RemoteContext& ctx, std::string_view article_id) {
  auto data = remote_data_call(
      ctx, "GET", fmt::format("{}/{}/status", kArticlesPath, path_segment(article_id)), "");
  if (!data) return std::unexpected(data.error());
  // The same handling as in fetch_article_snapshot: a discarded value fails the reader's object
  // test.
  auto summary = read_article_summary(json::parse(*data, nullptr, false));
  if (!summary) return std::unexpected(R::RemoteFailure);
  return std::move(*summary);
}

std::expected<void, RemoteErrorCode> unbind_remote_article(const RemoteContext& ctx,
                                                           std::string_view article_id) {
  // Goes through remote_call rather than remote_data_call, since the answer is dropped and only
  // success or the error code matters. The POST carries an empty JSON object as its body.
  return discard(remote_call(
      ctx, "POST", fmt::format("{}/{}/unbind", kArticlesPath, path_segment(article_id)), "{}"));
}

std::expected<void, RemoteErrorCode> delete_remote_article(const RemoteContext& ctx,
                                                           std::string_view article_id) {
  return discard(remote_call(ctx, "DELETE",
                             fmt::format("{}/{}", kArticlesPath, path_segment(article_id)), ""));
}

namespace {
// Lets an id arrive as text or as a number: "42" and 42 both give "42". Null, booleans, arrays and
// objects give an empty text.
std::string json_value_text(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return v.dump();
  return {};
}
// Reads a count leniently: a missing, fractional or negative value gives none instead of failing
// the page. The signed branch is needed because a negative integer read as unsigned would become a
// huge count.
std::optional<std::uint64_t> json_count(const nlohmann::json& page, std::string_view member) {
  auto it = page.find(member);
  if (it == page.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto v = it->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}
}  // namespace

// Unlike the strict readers above, this one has no error result: whatever cannot be read is left
// unset, and the rest of the page is still returned.
RemoteSpacePage read_remote_space_page(std::string_view answer) {
  RemoteSpacePage page;
  const nlohmann::json data = nlohmann::json::parse(answer, nullptr, false);
  // Points at the whole answer until a wrapper member is found, so a bare array works without a
  // copy. The pointer stays valid because data outlives the loop and is not changed.
  const nlohmann::json* rows = &data;
  if (data.is_object()) {
    // The presence of "rows" decides, not its type: if it is there but is not an array, "items" is
    // not tried and the page has no rows.
    if (auto r = data.find("rows"); r != data.end()) {
      rows = &*r;
    } else if (auto i = data.find("items"); i != data.end()) {
      rows = &*i;
    }
    if (auto p = data.find("page"); p != data.end() && p->is_object()) {
      page.total = json_count(*p, "total");
      page.total_pages = json_count(*p, "totalPages");
    }
  }
  // Leaves rows unset, which a caller can tell apart from a present but empty list. Totals read
  // above are kept.
  if (!rows->is_array()) return page;
  std::vector<RemoteSpace> spaces;
  for (const auto& row : *rows) {
    RemoteSpace s;
    if (row.is_object()) {
      // Here too the presence of the key decides: a null categoryId gives an id that is set but
      // empty, and "id" is not consulted.
      if (auto id = row.find("categoryId"); id != row.end()) {
        s.id = json_value_text(*id);
      } else if (auto plain = row.find("id"); plain != row.end()) {
        s.id = json_value_text(*plain);
      }
      if (auto parent = row.find("parentId"); parent != row.end()) {
        s.parent_id = json_value_text(*parent);
      }
      if (auto name = row.find("name"); name != row.end() && name->is_string()) {
        s.name = name->get<std::string>();
      }
      // Write access has to be stated as a JSON true; a missing member or another type leaves the
      // space not writable.
      if (auto write = row.find("write"); write != row.end() && write->is_boolean()) {
        s.writable = write->get<bool>();
      }
    }
    // Appended even when the row was not an object, as an entry with default values, so the number
    // of entries equals the number of rows in the listing.
    spaces.push_back(std::move(s));
  }
  page.rows = std::move(spaces);
  return page;
}

}  // namespace lorvex::collaboration
