// The push preview: see push_preview.h.
#include "infra/collaboration/push_preview.h"

#include <fmt/format.h>

#include "core/helpers/unicode_text.h"
#include "core/text/normalize.h"
#include "core/text/push_chunks.h"
#include "infra/collaboration/wiki_bindings.h"
#include "infra/common/ids.h"
#include "infra/library/document_reads.h"
#include "infra/library/document_records.h"
#include "infra/library/index_chunks.h"
#include "infra/library/version_assets.h"

namespace lorvex::collaboration {
namespace {

using json = nlohmann::json;
using K = PushError::Kind;

// Indexed by the numeric value of PushError::Kind in push_error_kind_name, so the order has to
// follow the enum's declaration. A kind added there without a name here would read past the end of
// the array.
constexpr std::string_view kPushKindNames[] = {
    "Vault",         "Collaboration",  "NoVersion",    "IntegrityFailed", "ConfirmationRequired",
    "TargetInvalid", "RemoteConflict", "Serialization"};

// The closed set of operation words. The fallbacks resolve_push_target picks are all in it, so the
// test there really guards the word a caller requests; "cancel" can come only from such a request.
bool is_operation(std::string_view op) {
  return op == "create" || op == "update" || op == "skip" || op == "cancel" || op == "verify";
}

// A missing sub_user is written as null instead of being left out. opt_string treats null and
// absent alike, so read_principal_value gets the same principal back.
json preview_principal_json(const Principal& p) {
  return json{{"tenant", p.tenant},
              {"sys_user", p.sys_user},
              {"sub_user", p.sub_user ? json(*p.sub_user) : json(nullptr)}};
}

// Reading helpers: each returns an error message or nothing.
std::optional<std::string> need_string(const json& o, std::string_view key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end()) return fmt::format("missing field `{}`", key);
  if (!it->is_string()) return fmt::format("invalid type for `{}`: expected a string", key);
  out = it->get<std::string>();
  return std::nullopt;
}
// Absent and null both count as success and leave `out` untouched, so the caller's default stands.
// Only a present value of another type is an error.
std::optional<std::string> opt_string(const json& o, std::string_view key,
                                      std::optional<std::string>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return fmt::format("invalid type for `{}`: expected a string", key);
  out = it->get<std::string>();
  return std::nullopt;
}

// Messages carry the bare key without its path: a principal lacking its tenant reports "missing
// field `tenant`", not "principal.tenant".
std::expected<Principal, std::string> read_principal_value(const json& v) {
  if (!v.is_object()) return std::unexpected("invalid type for `principal`: expected an object");
  Principal p;
  if (auto e = need_string(v, "tenant", p.tenant)) return std::unexpected(*e);
  if (auto e = need_string(v, "sys_user", p.sys_user)) return std::unexpected(*e);
  if (auto e = opt_string(v, "sub_user", p.sub_user)) return std::unexpected(*e);
  return p;
}

// Has three outcomes: an error text, an empty optional for an absent or null authority, or a
// filled one. Once the object is there it must be whole, so a session id without endpoint or
// principal is refused instead of giving a half-filled authority.
std::expected<std::optional<PushPreviewAuthority>, std::string> read_authority(const json& o) {
  auto it = o.find("authority");
  // The inner optional is spelled out so that "no authority" is returned as a successful value of
  // the expected.
  if (it == o.end() || it->is_null()) return std::optional<PushPreviewAuthority>{};
  if (!it->is_object()) return std::unexpected("invalid type for `authority`: expected an object");
  PushPreviewAuthority a;
  if (auto e = need_string(*it, "account_session_id", a.account_session_id)) {
    return std::unexpected(*e);
  }
  if (auto e = need_string(*it, "endpoint", a.endpoint)) return std::unexpected(*e);
  auto p = it->find("principal");
  if (p == it->end()) return std::unexpected("missing field `principal`");
  auto principal = read_principal_value(*p);
  if (!principal) return std::unexpected(principal.error());
  a.principal = std::move(*principal);
  return std::optional<PushPreviewAuthority>(std::move(a));
}

}  // namespace

// The factories set the kind together with the one payload push_error_debug_text reads for it: the
// vault error here, the remote code in of_remote, the detail text in of.
PushError PushError::of_vault(vault::VaultError e) {
  PushError p;
  p.kind = K::Vault;
  p.vault = std::move(e);
  return p;
}
PushError PushError::of_remote(RemoteErrorCode c) {
  PushError p;
  p.kind = K::Collaboration;
  p.code = c;
  return p;
}
PushError PushError::of(Kind k, std::string detail) {
  PushError p;
  p.kind = k;
  p.detail = std::move(detail);
  return p;
}

std::string_view push_error_kind_name(PushError::Kind kind) {
  return kPushKindNames[static_cast<std::size_t>(kind)];
}

// Shows only the payload that belongs to the kind, for example NoVersion("document has no versions
// to push"). The detail is put between quotes as it stands, with no escaping, so the text is for
// people to read and not for parsing.
std::string push_error_debug_text(const PushError& e) {
  const auto name = push_error_kind_name(e.kind);
  switch (e.kind) {
    case K::ConfirmationRequired:
      return std::string(name);
    case K::Collaboration:
      return fmt::format("{}({})", name, remote_error_variant_name(e.code));
    case K::Vault:
      // A Vault error built without its payload prints as "Vault()" instead of dereferencing an
      // empty optional.
      return fmt::format("{}({})", name, e.vault ? e.vault->message() : std::string());
    default:
      return fmt::format("{}(\"{}\")", name, e.detail);
  }
}

// Tells whether two previews describe the same push. Of the fields push_preview_json writes, only
// confirmation_nonce is left out: resolve_push_target draws a new one for each preview, so
// comparing it would make two previews of an unchanged state differ. A field added to the preview
// has to be added here too, or a change in it goes unnoticed.
bool same_preview_content(const PushPreview& a, const PushPreview& b) {
  return a.authority == b.authority && a.document_id == b.document_id && a.title == b.title &&
         a.version_id == b.version_id && a.version_fingerprint == b.version_fingerprint &&
         a.wiki_content_hash == b.wiki_content_hash &&
         a.target_category_id == b.target_category_id &&
         a.target_category_name == b.target_category_name &&
         a.target_article_id == b.target_article_id && a.operation == b.operation &&
         a.chunks_count == b.chunks_count && a.chunk_manifest_hash == b.chunk_manifest_hash &&
         a.remote_decision == b.remote_decision && a.recommended_action == b.recommended_action &&
         a.data_boundary == b.data_boundary && a.diff == b.diff &&
         a.source_locations == b.source_locations && a.assets == b.assets &&
         a.expected_edit_version == b.expected_edit_version;
}

json push_preview_json(const PushPreview& p) {
  json authority = nullptr;
  if (p.authority) {
    authority = json{{"account_session_id", p.authority->account_session_id},
                     {"endpoint", p.authority->endpoint},
                     {"principal", preview_principal_json(p.authority->principal)}};
  }
  json locations = json::array();
  // An empty location becomes null instead of being dropped, which keeps the array in step with
  // the chunks: entry 3 still belongs to chunk 3 after a round trip through read_push_preview.
  for (const auto& l : p.source_locations) locations.push_back(l ? *l : json(nullptr));
  json out{{"authority", std::move(authority)},
           {"document_id", p.document_id},
           {"title", p.title},
           {"version_id", p.version_id},
           {"version_fingerprint", p.version_fingerprint},
           {"wiki_content_hash", p.wiki_content_hash},
           {"target_category_id", p.target_category_id},
           {"target_article_id", p.target_article_id ? json(*p.target_article_id) : json(nullptr)},
           {"operation", p.operation},
           {"chunks_count", p.chunks_count},
           {"chunk_manifest_hash", p.chunk_manifest_hash},
           {"remote_decision", p.remote_decision},
           {"recommended_action", p.recommended_action},
           {"data_boundary", p.data_boundary},
           {"diff", p.diff ? *p.diff : json(nullptr)},
           {"source_locations", std::move(locations)},
           {"assets", p.assets},
           {"expected_edit_version",
            p.expected_edit_version ? json(*p.expected_edit_version) : json(nullptr)},
           {"confirmation_nonce", p.confirmation_nonce}};
  // This is the one optional field that is left out when absent; the others are written as null.
  // The reader accepts either form.
  if (p.target_category_name) out["target_category_name"] = *p.target_category_name;
  return out;
}

// The inverse of push_preview_json. It stops at the first problem and returns its message; keys it
// does not know are ignored. Only shape and type are checked here: the operation word, for
// instance, may be any string.
std::expected<PushPreview, std::string> read_push_preview(const json& v) {
  if (!v.is_object()) return std::unexpected("invalid type: expected a push preview object");
  PushPreview p;
  auto authority = read_authority(v);
  if (!authority) return std::unexpected(authority.error());
  p.authority = std::move(*authority);
  // Required strings in the record's order, so the first missing one is the one reported.
  const std::pair<std::string_view, std::string*> head[] = {
      {"document_id", &p.document_id},
      {"title", &p.title},
      {"version_id", &p.version_id},
      {"version_fingerprint", &p.version_fingerprint},
      {"wiki_content_hash", &p.wiki_content_hash},
      {"target_category_id", &p.target_category_id}};
  for (const auto& [key, out] : head) {
    if (auto e = need_string(v, key, *out)) return std::unexpected(*e);
  }
  if (auto e = opt_string(v, "target_category_name", p.target_category_name)) {
    return std::unexpected(*e);
  }
  if (auto e = opt_string(v, "target_article_id", p.target_article_id)) return std::unexpected(*e);
  if (auto e = need_string(v, "operation", p.operation)) return std::unexpected(*e);
  auto count = v.find("chunks_count");
  if (count == v.end()) return std::unexpected("missing field `chunks_count`");
  // nlohmann::json keeps signed and unsigned integers apart. Parsed text such as 12 is stored
  // unsigned, while a value built from a C++ int is signed, so both forms are taken. -1 and 12.0
  // fall through to the error.
  if (count->is_number_unsigned()) {
    p.chunks_count = count->get<std::uint64_t>();
  } else if (count->is_number_integer() && count->get<std::int64_t>() >= 0) {
    p.chunks_count = static_cast<std::uint64_t>(count->get<std::int64_t>());
  } else {
    return std::unexpected("invalid value for `chunks_count`: expected an unsigned integer");
  }
  const std::pair<std::string_view, std::string*> mid[] = {
      {"chunk_manifest_hash", &p.chunk_manifest_hash},
      {"remote_decision", &p.remote_decision},
      {"recommended_action", &p.recommended_action},
      {"data_boundary", &p.data_boundary}};
  for (const auto& [key, out] : mid) {
    if (auto e = need_string(v, key, *out)) return std::unexpected(*e);
  }
  // The diff is kept as whatever JSON value it is, without a type check, so later readers test
  // is_object() before looking inside.
  if (auto d = v.find("diff"); d != v.end() && !d->is_null()) p.diff = *d;
  auto locations = v.find("source_locations");
  if (locations == v.end()) return std::unexpected("missing field `source_locations`");
  if (!locations->is_array()) return std::unexpected("invalid type for `source_locations`");
  for (const auto& l : *locations) {
    p.source_locations.push_back(l.is_null() ? std::nullopt : std::optional<json>(l));
  }
  auto assets = v.find("assets");
  if (assets == v.end()) return std::unexpected("missing field `assets`");
  if (!assets->is_array()) return std::unexpected("invalid type for `assets`");
  for (const auto& a : *assets) p.assets.push_back(a);
  if (auto e = v.find("expected_edit_version"); e != v.end() && !e->is_null()) {
    // is_number_integer() is true for unsigned values as well, hence the second test. This branch
    // takes the signed ones, which always fit; the next takes unsigned values up to INT64_MAX.
    // 9223372036854775808 is one too many and is refused instead of wrapping to a negative
    // version.
    if (e->is_number_integer() && !e->is_number_unsigned()) {
      p.expected_edit_version = e->get<std::int64_t>();
    } else if (e->is_number_unsigned() &&
               e->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
      p.expected_edit_version = static_cast<std::int64_t>(e->get<std::uint64_t>());
    } else {
      return std::unexpected("invalid value for `expected_edit_version`: expected an i64");
    }
  }
  if (auto e = need_string(v, "confirmation_nonce", p.confirmation_nonce)) {
    return std::unexpected(*e);
  }
  return p;
}

// Gathers the local half of a preview; the remote side is not asked here. It may write to the
// vault, since unusable stored chunks are replaced. Having no session is not an error: the
// candidate then comes back without authority and without a bound article.
std::expected<PushCandidate, PushError> build_push_candidate(vault::Vault& vault,
                                                             std::string_view document_id,
                                                             std::string_view category_id) {
  auto brief = library::get_document_brief(vault, document_id);
  if (!brief) return std::unexpected(PushError::of_vault(std::move(brief.error())));
  auto versions = library::list_document_versions(vault, document_id);
  if (!versions) return std::unexpected(PushError::of_vault(std::move(versions.error())));
  if (versions->empty()) {
    return std::unexpected(PushError::of(K::NoVersion, "document has no versions to push"));
  }
  // The last entry of the list is the version that gets pushed, so this depends on the order in
  // which list_document_versions returns them. The empty list was refused above, which back()
  // needs.
  const auto& version = versions->back();
  auto markdown = library::read_version_markdown(vault, version.id);
  if (!markdown) return std::unexpected(PushError::of_vault(std::move(markdown.error())));
  auto prints = library::version_fingerprint(vault, version.id);
  if (!prints) return std::unexpected(PushError::of_vault(std::move(prints.error())));
  auto stored_hash = library::version_wiki_content_hash(vault, version.id);
  if (!stored_hash) return std::unexpected(PushError::of_vault(std::move(stored_hash.error())));

  // Push chunks: the stored list when it is contiguous and covers the normalised text exactly,
  // else a fresh cut that replaces it.
  const std::string normalised = text::normalize_newlines(*markdown);
  markdown->clear();
  std::vector<text::IndexChunk> chunks;
  // A failed load is not reported. It leaves the list empty, which counts as not reusable and
  // leads to a fresh cut below.
  if (auto loaded = library::load_index_chunks(vault, version.id)) chunks = std::move(*loaded);
  bool reusable = !chunks.empty();
  std::string joined;
  // Ordinals have to run 0, 1, 2 and so on. With ordinals 0 and 2 the test fails at i = 1 and the
  // loop ends; the half-built `joined` does no harm, because the check after the loop looks at
  // `reusable` first.
  for (std::size_t i = 0; reusable && i < chunks.size(); ++i) {
    if (chunks[i].ordinal != i) reusable = false;
    joined += chunks[i].content;
  }
  if (!reusable || joined != normalised) {
    if (auto pieces = text::split_remote_chunks(normalised)) {
      // The new pieces are stored under the stored fingerprint and then read back, so the manifest
      // hash, locations and count further down are taken from the saved rows and not from the cut
      // in memory.
      if (library::replace_index_chunks(vault, version.id, prints->stored, *pieces)) {
        auto reloaded = library::load_index_chunks(vault, version.id);
        chunks = reloaded ? std::move(*reloaded) : std::vector<text::IndexChunk>{};
      }
    }
  }

  PushCandidate c;
  c.document_id = std::string(document_id);
  c.title = brief->title;
  c.version_id = version.id;
  // The candidate carries several hashes with different uses. The stored fingerprint identifies
  // the version and feeds the chunk manifest. The current one becomes the hash of content to be
  // pushed, and stored_wiki_content_hash is what resolve_push_target compares with the remote
  // article.
  c.version_fingerprint = prints->stored;
  c.wiki_content_hash = prints->current;
  c.stored_wiki_content_hash = *stored_hash;
  c.target_category_id = std::string(category_id);

  auto session = load_collaboration_session(vault);
  // Two levels are checked: a failed load is an error, while a successful load holding no session
  // just skips the binding lookup.
  if (!session) return std::unexpected(PushError::of_remote(session.error()));
  if (*session) {
    const AccountSession& s = **session;
    auto bindings = list_active_wiki_bindings(vault);
    if (!bindings) return std::unexpected(PushError::of_vault(std::move(bindings.error())));
    // A binding counts only if document, session, tenant and category all agree. A document bound
    // in category A therefore has no bound article when the preview is for category B. The first
    // match wins.
    for (const auto& b : *bindings) {
      if (b.document_id == document_id && b.account_session_id == s.id &&
          b.tenant_id == s.tenant_id && b.target_category_id == category_id) {
        c.bound_article_id = b.target_article_id;
        break;
      }
    }
    c.authority =
        PushPreviewAuthority{s.id, s.endpoint, {s.tenant_id, s.sys_user_id, s.sub_user_id}};
  }
  auto assets = library::list_version_assets(vault, version.id);
  if (!assets) return std::unexpected(PushError::of_vault(std::move(assets.error())));
  // Assets are described by name, type, hash and size only; the bytes themselves stay out of the
  // preview.
  for (const auto& a : *assets) {
    c.assets.push_back(json{{"assetId", a.id},
                            {"contentHash", a.content_hash},
                            {"mime", a.mime},
                            {"name", a.name},
                            {"size", a.bytes.size()}});
  }
  // Has to come after the chunk list is settled, since the hash covers the stored fingerprint
  // together with these chunks. Locations and count are taken from the same list so that all three
  // agree.
  c.chunk_manifest_hash = text::chunk_manifest_hash(prints->stored, chunks);
  for (const auto& ch : chunks) c.source_locations.push_back(ch.source_location);
  c.chunks_count = chunks.size();
  return c;
}

// An article the caller chose takes precedence over the bound one; with neither, the check goes
// out without an article id.
ArticleCheckItem candidate_check_item(const PushCandidate& c,
                                      const std::optional<std::string>& chosen_article_id) {
  return ArticleCheckItem{c.document_id, c.version_fingerprint, c.wiki_content_hash, c.title,
                          chosen_article_id ? chosen_article_id : c.bound_article_id};
}

// Joins the local candidate with the remote check's row. It makes no remote or vault call, and
// takes the candidate by value because its fields are moved into the preview at the end.
std::expected<PushPreview, PushError> resolve_push_target(
    PushCandidate candidate, const ArticleCheckResultRow& row,
    const std::optional<std::string>& chosen_article_id,
    const std::optional<std::string>& requested_operation) {
  const std::string& decision = row.decision;
  // Several identical articles leave no basis for picking one, so the caller has to choose. With a
  // choice the decision goes on and gets the "verify" fallback below.
  if (decision == "remote_conflict" && !chosen_article_id) {
    return std::unexpected(PushError::of(
        K::RemoteConflict,
        "multiple identical remote articles; explicitly select one and review differences"));
  }
  std::optional<std::string> target;
  // Order of preference: the caller's choice, then the bound article if the check found something,
  // then a single match. For "none" or "unknown" the binding is passed over, so a bound article
  // with no matches gives no target; two or more matches give none either.
  if (chosen_article_id) {
    target = chosen_article_id;
  } else if (decision != "none" && decision != "unknown" && candidate.bound_article_id) {
    target = candidate.bound_article_id;
  } else if (row.matches.size() == 1) {
    target = row.matches.front().wiki_article_id;
  }
  std::string fallback;
  if (decision == "none" || decision == "unknown") {
    fallback = "create";
  } else if (decision == "identical") {
    fallback = "skip";
  } else if (decision == "bound") {
    // Unchanged needs both an equal content hash and equal titles after trimming. With equal
    // hashes, "Plan " against "Plan" is a skip, while "Plan B" against "Plan" is an update.
    // Without remote details nothing can be compared, so the result is an update.
    const bool unchanged =
        row.remote && row.remote->content_hash == candidate.stored_wiki_content_hash &&
        helpers::trim_white_space(row.remote->title) == helpers::trim_white_space(candidate.title);
    fallback = unchanged ? "skip" : "update";
  } else {
    fallback = "verify";
  }
  // A requested operation replaces the fallback even when they disagree, for example "update" on
  // an article found identical.
  const std::string operation = requested_operation ? *requested_operation : fallback;
  if (!is_operation(operation)) {
    return std::unexpected(PushError::of(K::TargetInvalid, "invalid operation"));
  }
  PushPreview p;
  // Nothing is sent for these two, so the hash describes what the remote already holds. If the row
  // has no remote part or its hash is empty, the stored hash stands in. For the other operations
  // it is the hash of the current local content.
  if (operation == "skip" || operation == "cancel") {
    p.wiki_content_hash = row.remote && !row.remote->content_hash.empty()
                              ? row.remote->content_hash
                              : candidate.stored_wiki_content_hash;
  } else {
    p.wiki_content_hash = candidate.wiki_content_hash;
  }
  // A create carries no target, even if an article was chosen or matched, so the preview does not
  // point at an article it would not touch.
  if (operation != "create") p.target_article_id = target;
  // A recommendation of blanks only counts as missing. The default is worked out from the
  // decision, not from the operation, so the two may differ: an unchanged bound article without a
  // recommendation gives operation "skip" but recommended action "verify".
  const bool has_recommendation =
      row.recommended_action && !helpers::trim_white_space(*row.recommended_action).empty();
  p.recommended_action = has_recommendation                              ? *row.recommended_action
                         : (decision == "none" || decision == "unknown") ? "create"
                                                                         : "verify";
  // The remote part's edit version comes first, and the diff's editVersion is read only when there
  // is no remote part. A value that is not an integer or exceeds INT64_MAX leaves the field empty
  // instead of failing the preview.
  if (row.remote) {
    p.expected_edit_version = row.remote->edit_version;
  } else if (row.diff && row.diff->is_object()) {
    auto ev = row.diff->find("editVersion");
    if (ev != row.diff->end() && ev->is_number_integer() &&
        (!ev->is_number_unsigned() ||
         ev->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))) {
      p.expected_edit_version = ev->get<std::int64_t>();
    }
  }
  p.document_id = row.document_id;
  p.remote_decision = decision;
  p.diff = row.diff;
  p.operation = operation;
  // The moves come last because the title and hashes of the candidate are still read above; moving
  // them earlier would make the comparison run on emptied strings.
  p.title = std::move(candidate.title);
  p.version_id = std::move(candidate.version_id);
  p.version_fingerprint = std::move(candidate.version_fingerprint);
  p.target_category_id = std::move(candidate.target_category_id);
  p.target_category_name = std::move(candidate.target_category_name);
  p.chunk_manifest_hash = std::move(candidate.chunk_manifest_hash);
  p.source_locations = std::move(candidate.source_locations);
  p.assets = std::move(candidate.assets);
  p.authority = std::move(candidate.authority);
  p.chunks_count = candidate.chunks_count;
  p.data_boundary = "corvane_server";
  // Drawn anew on each call, so two previews with the same content still have different nonces;
  // same_preview_content leaves it out for that reason.
  p.confirmation_nonce = common::new_uuid_v4();
  return p;
}

// Runs the local step, the remote check and the resolution in that order, so a document without
// versions fails before any remote check is made.
std::expected<PushPreview, PushError> preview_push(
    const RemoteContext& ctx, std::string_view document_id, std::string_view category_id,
    const std::optional<std::string>& category_name,
    const std::optional<std::string>& chosen_article_id,
    const std::optional<std::string>& requested_operation) {
  auto candidate = build_push_candidate(*ctx.vault, document_id, category_id);
  if (!candidate) return std::unexpected(std::move(candidate.error()));
  // build_push_candidate takes only the category id, so the name is added here;
  // resolve_push_target then moves it into the preview.
  candidate->target_category_name = category_name;
  auto rows = check_remote_articles(ctx, category_id, category_name,
                                    {candidate_check_item(*candidate, chosen_article_id)});
  if (!rows) return std::unexpected(PushError::of_remote(rows.error()));
  // The row is found by document id and not by position. An answer without a row for this document
  // ends as IntegrityFailure instead of being read as "no remote article". Moving the candidate
  // inside the loop is fine because the function returns at once.
  for (const auto& row : *rows) {
    if (row.document_id == document_id) {
      return resolve_push_target(std::move(*candidate), row, chosen_article_id,
                                 requested_operation);
    }
  }
  return std::unexpected(PushError::of_remote(RemoteErrorCode::IntegrityFailure));
}

// Gives the remote article as it was when the preview was made, read from the preview's diff
// without another remote call. Without a string under remoteMarkdown there is no remote side at
// all; an empty string still counts as one.
std::optional<PreviewRemoteSide> preview_remote_side(const PushPreview& preview) {
  if (!preview.diff || !preview.diff->is_object()) return std::nullopt;
  const auto& diff = *preview.diff;
  auto text = diff.find("remoteMarkdown");
  if (text == diff.end() || !text->is_string()) return std::nullopt;
  PreviewRemoteSide side;
  side.markdown = text->get<std::string>();
  // The edit version is optional here: if it is absent, not an integer or above INT64_MAX, the
  // markdown is still returned with edit_version unset.
  if (auto edit = diff.find("editVersion"); edit != diff.end() && edit->is_number_integer()) {
    if (edit->is_number_unsigned()) {
      const auto v = edit->get<std::uint64_t>();
      if (v <= static_cast<std::uint64_t>(INT64_MAX))
        side.edit_version = static_cast<std::int64_t>(v);
    } else {
      side.edit_version = edit->get<std::int64_t>();
    }
  }
  return side;
}

}  // namespace lorvex::collaboration
