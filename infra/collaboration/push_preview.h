// The preview of pushing one document to the remote wiki: the local half (the newest version,
// its fingerprints, its push chunks and their manifest, its assets, the account it would go out
// under), the remote wiki's check of the document, and the resolution of both into the
// operation, target article, content hash and expected remote edit version the user confirms.
//
// A preview writes nothing but a version's push chunks when the stored ones are missing or do
// not cover the version's normalised text. Its `confirmation_nonce` is fresh for every preview.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>  // previews carry the platform's diff and the chunks' locations as
                              // JSON values; every includer reads or writes them
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/collaboration/boundary_records.h"
#include "infra/collaboration/remote_gate.h"
#include "infra/collaboration/wiki_articles.h"
#include "infra/vault/vault_error.h"

namespace lorvex::collaboration {

// The failure of a push preview or submission.
struct PushError {
  enum class Kind : std::uint8_t {
    Vault,
    Collaboration,
    NoVersion,
    IntegrityFailed,
    ConfirmationRequired,
    TargetInvalid,
    RemoteConflict,
    Serialization,
  };
  Kind kind = Kind::Vault;
  std::optional<vault::VaultError> vault;                 // Vault
  RemoteErrorCode code = RemoteErrorCode::RemoteFailure;  // Collaboration
  std::string detail;                                     // the text-carrying kinds

  static PushError of_vault(vault::VaultError e);
  static PushError of_remote(RemoteErrorCode c);
  static PushError of(Kind k, std::string detail = {});
};
std::string_view push_error_kind_name(PushError::Kind kind);
// The kind name and, except for ConfirmationRequired, the detail in parentheses: the code's
// variant name, the quoted detail text, or the storage error's text.
std::string push_error_debug_text(const PushError& e);

struct PushPreviewAuthority {
  std::string account_session_id;
  std::string endpoint;
  Principal principal;
  bool operator==(const PushPreviewAuthority&) const = default;
};

struct PushPreview {
  std::optional<PushPreviewAuthority> authority;
  std::string document_id;
  std::string title;
  std::string version_id;
  std::string version_fingerprint;
  std::string wiki_content_hash;
  std::string target_category_id;
  std::optional<std::string> target_category_name;
  std::optional<std::string> target_article_id;
  std::string operation;
  std::uint64_t chunks_count = 0;
  std::string chunk_manifest_hash;
  std::string remote_decision;
  std::string recommended_action;
  std::string data_boundary;
  std::optional<nlohmann::json> diff;
  std::vector<std::optional<nlohmann::json>> source_locations;
  std::vector<nlohmann::json> assets;
  std::optional<std::int64_t> expected_edit_version;
  std::string confirmation_nonce;
};

// Equal in every member but the nonce (JSON values by value).
bool same_preview_content(const PushPreview& a, const PushPreview& b);

nlohmann::json push_preview_json(const PushPreview& p);
// The reader of a preview the page sends back: unknown keys skipped, optional keys null or
// absent, strict types; the message names the missing key or the bad member.
std::expected<PushPreview, std::string> read_push_preview(const nlohmann::json& v);

struct PushCandidate {
  std::string document_id;
  std::string title;
  std::string version_id;
  std::string version_fingerprint;
  std::string wiki_content_hash;         // recomputed
  std::string stored_wiki_content_hash;  // as stored, may be empty
  std::string target_category_id;
  std::optional<std::string> target_category_name;
  std::string chunk_manifest_hash;
  std::vector<std::optional<nlohmann::json>> source_locations;
  std::vector<nlohmann::json> assets;
  std::optional<PushPreviewAuthority> authority;
  std::optional<std::string> bound_article_id;
  std::uint64_t chunks_count = 0;
};

std::expected<PushCandidate, PushError> build_push_candidate(vault::Vault& vault,
                                                             std::string_view document_id,
                                                             std::string_view category_id);
ArticleCheckItem candidate_check_item(const PushCandidate& c,
                                      const std::optional<std::string>& chosen_article_id);

std::expected<PushPreview, PushError> resolve_push_target(
    PushCandidate candidate, const ArticleCheckResultRow& row,
    const std::optional<std::string>& chosen_article_id,
    const std::optional<std::string>& requested_operation);

std::expected<PushPreview, PushError> preview_push(
    const RemoteContext& ctx, std::string_view document_id, std::string_view category_id,
    const std::optional<std::string>& category_name,
    const std::optional<std::string>& chosen_article_id,
    const std::optional<std::string>& requested_operation);

// The remote article of a preview's difference: its Markdown ("remoteMarkdown", a string) and
// its edit version ("editVersion" when an integer in the signed 64-bit range, else 0); none
// when the preview has no difference object with that text.
struct PreviewRemoteSide {
  std::string markdown;
  std::int64_t edit_version = 0;
};
std::optional<PreviewRemoteSide> preview_remote_side(const PushPreview& preview);

}  // namespace lorvex::collaboration
