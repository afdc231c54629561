// The OCR and cleaning commands of the library: model_ocr_preflight, model_ocr_all,
// model_batch_ocr, model_ocr_doc, model_clean_preflight, model_clean_all, model_batch_clean and
// model_clean_doc.
//
// Each sending command chooses the provider (an explicit id or name, else the active chat
// provider), refuses to send to a target off the user's network without the user's
// confirmation, records a confirmation the runner checks again, and hands the work to the OCR
// or cleaning runner, answering when every document is done. Commands over "all" documents take
// the ids the user confirmed and refuse, sending nothing, when they no longer equal the current
// eligible set. The runners own the task rows, leases and versions.
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>

#include "core/base/utf8.h"
#include "core/helpers/unicode_text.h"
#include "gui/chat/commands/provider_activation.h"
#include "gui/command_family.h"
#include "gui/vault_frame.h"
#include "infra/chat/model/ocr_recognizer.h"
#include "infra/common/ids.h"
#include "infra/i18n/catalog.h"
#include "infra/i18n/message_keys.h"
#include "infra/library/document_reads.h"
#include "infra/library/document_records.h"
#include "infra/library/source_import.h"
#include "infra/library/source_operations.h"
#include "infra/ocr/document_ocr.h"
#include "infra/processing/clean_estimate.h"
#include "infra/processing/clean_runner.h"
#include "infra/processing/data_boundary.h"
#include "infra/providers/provider_store.h"

namespace lorvex::gui {
namespace {

using json = nlohmann::json;

// Uses the system clock because the result is a calendar time; a steady clock has no fixed
// relation to the epoch that rfc3339_utc counts from.
std::string confirmed_now() {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  return library::rfc3339_utc(nanos);
}

// The INVALID_INPUT refusals of this file share one next step and are not retryable; only the
// message key and its parameters vary.
CommandError invalid(std::string_view key, CommandParams params = {}) {
  return command_error("INVALID_INPUT", key, "error.invalid_input_next_step", false, params);
}

// The provider by trimmed id or name, else the active chat provider; none found is `missing`.
std::expected<providers::ProviderRecord, CommandError> choose_provider(
    vault::Vault& vault, const std::optional<std::string>& provider_id,
    const CommandError& missing) {
  // A missing id and a blank one both end as the empty string and select the active chat provider;
  // " p1 " looks up "p1". A name that is given but not found does not fall back to the active
  // provider: the caller gets `missing`.
  const std::string wanted =
      provider_id ? std::string(helpers::trim_white_space(*provider_id)) : std::string();
  auto found = wanted.empty() ? providers::get_active_provider_config(vault, "chat")
                              : providers::get_provider_config(vault, wanted);
  // Two layers are unwrapped in turn: the outer one fails when the vault can't be read, the inner
  // one is empty when there is no such provider. Only the second is answered with `missing`.
  if (!found) return std::unexpected(map_vault_error(found.error()));
  if (!*found) return std::unexpected(missing);
  return std::move(**found);
}

// The confirmed ids name exactly the current ones, each once.
bool confirmation_scope_holds(const std::vector<std::string>& confirmed,
                              const std::vector<std::string>& current) {
  // Order doesn't matter but duplicates do: confirmed {b, a} matches current {a, b}, while
  // confirmed {a, a} against {a} fails because the set has 1 entry and the list 2. Two empty lists
  // match, so callers must deal with an empty scope themselves.
  const std::set<std::string> c(confirmed.begin(), confirmed.end());
  const std::set<std::string> e(current.begin(), current.end());
  return c.size() == confirmed.size() && e.size() == confirmed.size() && c == e;
}

CommandError scope_changed() {
  return command_error("CONFIRMATION_SCOPE_CHANGED",
                       i18n::keys::backend::error::confirmation_scope_changed_0a98b9a75b,
                       i18n::keys::backend::next::confirmation_scope_changed_a82509e003, false);
}

// --- OCR ---------------------------------------------------------------------------------------

CommandError ocr_provider_missing(bool preflight) {
  // The flag only selects the wording, for an estimate or for a real run; the error code is the
  // same in both cases.
  return command_error("PROVIDER_NOT_CONFIGURED",
                       preflight ? i18n::keys::backend::error::provider_not_configured_d4d2d23198
                                 : i18n::keys::backend::error::provider_not_configured_fa93214180,
                       preflight ? i18n::keys::backend::next::provider_not_configured_6b80fe27c2
                                 : i18n::keys::backend::next::provider_not_configured_8a3c0b7dfa,
                       false);
}

// What one OCR request will use once the overrides are applied. The boundary is derived from the
// endpoint, so the two must be changed together: prepare_ocr decides from the boundary whether
// confirmation is needed, and both go into the confirmation record.
struct OcrTarget {
  providers::ProviderRecord provider;
  std::string model;
  std::string endpoint;
  std::string boundary;  // local_host or external_provider
};

std::expected<OcrTarget, CommandError> resolve_ocr_target(
    vault::Vault& vault, const std::optional<std::string>& provider_id,
    const std::optional<std::string>& model_name, bool preflight) {
  auto provider = choose_provider(vault, provider_id, ocr_provider_missing(preflight));
  if (!provider) return std::unexpected(provider.error());
  OcrTarget t;
  // Endpoint and model are read from the provider before it is moved into the target below; after
  // the move its strings could be empty. A provider without an endpoint is classified by the empty
  // string.
  t.endpoint = provider->endpoint.value_or("");
  t.boundary = processing::endpoint_is_local(t.endpoint) ? "local_host" : "external_provider";
  const std::string model =
      model_name ? std::string(helpers::trim_white_space(*model_name)) : std::string();
  // A blank override counts as none, so "  " keeps the provider's own model.
  t.model = model.empty() ? provider->model_name : model;
  t.provider = std::move(*provider);
  return t;
}

// Without force, only documents whose OCR failed or is still pending qualify; force admits every
// status.
bool ocr_eligible(const vault::DocumentListRow& d, bool force) {
  return force || d.content_status == "failed" || d.content_status == "pending_ocr";
}

std::expected<std::vector<std::string>, CommandError> eligible_ocr_ids(vault::Vault& vault,
                                                                       bool force) {
  auto docs = library::list_documents(vault);
  if (!docs) return std::unexpected(map_vault_error(docs.error()));
  std::vector<std::string> ids;
  for (const auto& d : *docs) {
    if (ocr_eligible(d, force)) ids.push_back(d.id);
  }
  return ids;
}

// Sends nothing and needs no confirmation. It resolves the target just as the sending commands do,
// so provider, model, endpoint and boundary shown to the user are the ones a run with the same
// arguments and unchanged settings would use.
CommandResult model_ocr_preflight(CommandContext& ctx, const args::model_ocr_preflight& a) {
  return with_open_vault(ctx.state, [&](vault::Vault& v) -> CommandResult {
    auto target = resolve_ocr_target(v, a.providerId, a.modelName, true);
    if (!target) return std::unexpected(target.error());
    auto docs = library::list_documents(v);
    if (!docs) return std::unexpected(map_vault_error(docs.error()));
    std::vector<std::string> ids;
    // For "all", the filter must stay the one in eligible_ocr_ids: the ids returned here are what
    // model_ocr_all later compares with its own list. Explicit ids are taken as given, with no
    // check of their status.
    if (a.all) {
      for (const auto& d : *docs) {
        if (ocr_eligible(d, a.force)) ids.push_back(d.id);
      }
    } else {
      ids = a.documentIds;
    }
    if (ids.empty())
      return std::unexpected(invalid(i18n::keys::backend::error::invalid_input_3f4f2367a7));
    // Each document counts as at least one page. One without versions gives 1, one whose latest
    // version has three image assets gives 3, and one with no images gives 1: together 5 pages, or
    // 7,500 to 12,000 tokens at the rates below.
    std::uint64_t pages = 0;
    for (const auto& id : ids) {
      auto versions = library::list_document_versions(v, id);
      if (!versions) return std::unexpected(map_vault_error(versions.error()));
      if (versions->empty()) {
        ++pages;
        continue;
      }
      // The last entry of the version list is taken as the current version, here and in the
      // cleaning commands; the code depends on that order.
      auto images = library::list_asset_names(v, versions->back().id);
      if (!images) return std::unexpected(map_vault_error(images.error()));
      std::uint64_t n = 0;
      for (const auto& asset : *images) {
        // The type is lowered first, so "IMAGE/PNG" counts as an image too.
        if (helpers::ascii_lower(asset.mime).starts_with("image/")) ++n;
      }
      pages += n == 0 ? 1 : n;
    }
    json o = json::object();
    o["document_ids"] = ids;
    // With "all" the ids are a subset of the listed documents, so the unsigned subtraction can't
    // wrap. Explicit ids need not be, hence the plain 0.
    o["skipped_documents"] = a.all ? docs->size() - ids.size() : 0;
    o["image_pages"] = pages;
    o["estimated_min_tokens"] = pages * 1500;
    o["estimated_max_tokens"] = pages * 2400;
    o["provider_name"] = target->provider.name;
    o["model_name"] = target->model;
    o["endpoint"] = target->endpoint;
    o["data_boundary"] = target->boundary;
    return o;
  });
}

// The same five keys are set for success and failure, with JSON null for an absent version or
// error, so a reader needn't test whether a key exists.
json ocr_item_json(const ocr::OcrDocumentResult& r) {
  json o = json::object();
  o["doc_id"] = r.doc_id;
  o["success"] = r.success;
  o["version_id"] = r.version_id ? json(*r.version_id) : json();
  o["error"] = r.error ? json(*r.error) : json();
  o["pages_processed"] = r.pages_processed;
  return o;
}

// Everything a run needs, gathered before the first document is touched: the target, the resolved
// secret and the runner's context, which shares ownership of the vault.
struct OcrPrepared {
  OcrTarget target;
  std::string key;
  ocr::OcrRunContext context;
};

// Provider, confirm-before-outbound, (force), key and configuration, in that order.
std::expected<OcrPrepared, CommandError> prepare_ocr(const AppState& state,
                                                     std::shared_ptr<vault::Vault> vault,
                                                     const std::optional<std::string>& provider_id,
                                                     const std::optional<std::string>& model_name,
                                                     bool confirm, std::string_view refusal_key,
                                                     const std::vector<std::string>* force_ids) {
  auto target = resolve_ocr_target(*vault, provider_id, model_name, false);
  if (!target) return std::unexpected(target.error());
  // A local target runs without confirmation. The refusal comes before tasks are cancelled and
  // before the secret is resolved, so an unconfirmed request changes nothing.
  if (!confirm && target->boundary != "local_host") {
    return std::unexpected(
        command_error("USER_CONFIRMATION_REQUIRED", refusal_key,
                      i18n::keys::backend::next::user_confirmation_required_bc9afcd540, false));
  }
  // A null pointer means the run is not forced. Otherwise the existing tasks of each document are
  // cancelled before the runner starts, and the first failure ends the request before anything is
  // sent.
  if (force_ids != nullptr) {
    for (const auto& id : *force_ids) {
      if (auto c = library::cancel_processing_tasks(*vault, id); !c) {
        return std::unexpected(map_vault_error(c.error()));
      }
    }
  }
  auto key = resolve_provider_secret(state, target->provider);
  if (!key) return std::unexpected(key.error());
  auto config = load_config_for_command(state.config_file_in_use);
  if (!config) return std::unexpected(config.error());
  // The target is moved only here, after the secret was resolved from its provider, and the vault
  // pointer only after its last use in this function.
  OcrPrepared p{std::move(*target), std::move(*key), {}};
  p.context.vault = std::move(vault);
  p.context.default_effort = config->provider.thinking_default;
  p.context.recognize = chat::vision_page_recognizer();
  return p;
}

// Copies the target into the record, so what was confirmed and what is sent come from the same
// values. Each call makes a new id and time; one confirmation covers one run, whether a single
// document or a batch.
ocr::OcrConfirmation ocr_confirmation(const OcrTarget& t, std::string subject) {
  return {t.provider.name,       t.model,        t.endpoint, t.boundary, std::move(subject),
          common::new_uuid_v4(), confirmed_now()};
}

// An error is returned only for what goes wrong before the run. Once the runner starts, the answer
// is a success even if documents failed: the caller has to read "failed" and the entries in
// "results".
std::expected<json, CommandError> run_ocr_batch(
    const AppState& state, std::shared_ptr<vault::Vault> vault, const std::vector<std::string>& ids,
    bool resume, bool confirm, const std::optional<std::string>& provider_id,
    const std::optional<std::string>& model_name, bool force) {
  // Also reached from model_ocr_all: two empty lists pass its scope check, and the request then
  // ends here as INVALID_INPUT.
  if (ids.empty())
    return std::unexpected(invalid(i18n::keys::backend::error::invalid_input_63a13f1711));
  auto p = prepare_ocr(state, vault, provider_id, model_name, confirm,
                       i18n::keys::backend::error::user_confirmation_required_f7edc66b20,
                       force ? &ids : nullptr);
  if (!p) return std::unexpected(p.error());
  // The subject of a batch holds only its size, such as "batch_3" for three documents; the ids
  // themselves go to the runner separately.
  const auto c = ocr_confirmation(p->target, "batch_" + std::to_string(ids.size()));
  const ocr::OcrBatchResult r =
      ocr::run_batch_ocr(p->context, ids, p->target.endpoint, p->key, p->target.model, c, resume);
  json results = json::array();
  for (const auto& item : r.results) results.push_back(ocr_item_json(item));
  return json{{"total", r.total},
              {"succeeded", r.succeeded},
              {"failed", r.failed},
              {"results", std::move(results)}};
}

CommandResult model_ocr_all(CommandContext& ctx, const args::model_ocr_all& a) {
  return with_open_vault(ctx.state, [&](vault::Vault&) -> CommandResult {
    // The callback gives only a reference, but the OCR context keeps a shared_ptr, so the owning
    // pointer is fetched from the slot and used for the eligible list as well as the run.
    auto vault = require_open_vault(*ctx.state.vault_slot);
    if (!vault) return std::unexpected(vault.error());
    // Worked out again now, not taken from the request. `force` must equal the value used in the
    // preflight: if that listed {a} without force and this call forces {a, b}, the scopes differ
    // and nothing is sent.
    auto ids = eligible_ocr_ids(**vault, a.force);
    if (!ids) return std::unexpected(ids.error());
    if (!confirmation_scope_holds(a.confirmedDocumentIds, *ids)) {
      return std::unexpected(scope_changed());
    }
    return run_ocr_batch(ctx.state, *vault, *ids, a.resume, a.confirm, a.providerId, a.modelName,
                         a.force);
  });
}

// The documents are named by the caller, so neither a scope comparison nor an eligibility filter
// applies; `force` only makes prepare_ocr cancel existing tasks.
CommandResult model_batch_ocr(CommandContext& ctx, const args::model_batch_ocr& a) {
  return with_open_vault(ctx.state, [&](vault::Vault&) -> CommandResult {
    auto vault = require_open_vault(*ctx.state.vault_slot);
    if (!vault) return std::unexpected(vault.error());
    return run_ocr_batch(ctx.state, *vault, a.documentIds, a.resume, a.confirm, a.providerId,
                         a.modelName, a.force);
  });
}

// Used for a single document, where a failed run is the failure of the command; batch runs carry
// their errors in the items. Only a network failure is marked retryable.
CommandError map_ocr_error(const ocr::ProcessingError& e) {
  using Kind = ocr::ProcessingError::Kind;
  switch (e.kind) {
    case Kind::Vault:
      // The inner vault error keeps its own mapping. A Vault kind that carries none leaves the
      // switch and gets the general PROMPT_ERROR at the end, as Prompt does.
      if (e.vault) return map_vault_error(*e.vault);
      break;
    case Kind::Protocol:
      return command_error("PROTOCOL_ERROR", i18n::keys::backend::error::protocol_error_c37812c023,
                           i18n::keys::backend::next::protocol_error_4bbed5d990, false);
    case Kind::EndpointBlocked:
      return command_error("ENDPOINT_BLOCKED",
                           i18n::keys::backend::error::endpoint_blocked_8def9d72de,
                           i18n::keys::backend::next::endpoint_blocked_b92b56038d, false);
    case Kind::Network:
      return command_error("NETWORK_ERROR", i18n::keys::backend::error::network_error_8407ceab37,
                           i18n::keys::backend::next::network_error_1e5cfa4852, true);
    case Kind::InvalidDocument:
      return command_error("INVALID_DOCUMENT",
                           i18n::keys::backend::error::invalid_document_bc625e8dbf,
                           i18n::keys::backend::next::invalid_document_46c4b5aa51, false);
    case Kind::NoAssets:
      return command_error("NO_ASSETS", i18n::keys::backend::error::no_assets_45c435687c,
                           i18n::keys::backend::next::no_assets_2aafdc33f8, false);
    case Kind::QualityFailed:
      return command_error("QUALITY_FAILED", i18n::keys::backend::error::quality_failed_0b40d1c552,
                           i18n::keys::backend::next::quality_failed_a03e0d5f73, false);
    case Kind::Prompt:
      break;
  }
  return command_error("PROMPT_ERROR", i18n::keys::backend::error::io_error_a1ac6baaaf,
                       i18n::keys::backend::next::io_error_fd9dbdc0ad, false);
}

CommandResult model_ocr_doc(CommandContext& ctx, const args::model_ocr_doc& a) {
  return with_open_vault(ctx.state, [&](vault::Vault&) -> CommandResult {
    auto vault = require_open_vault(*ctx.state.vault_slot);
    if (!vault) return std::unexpected(vault.error());
    // The trimmed id is used from here on, for the run and as the subject of the confirmation. A
    // blank id is refused before the provider is looked up.
    const std::string id(helpers::trim_white_space(a.documentId));
    if (id.empty())
      return std::unexpected(invalid(i18n::keys::backend::error::invalid_input_0c45dc1afb));
    // The null force list means that no existing tasks are cancelled on this path.
    auto p =
        prepare_ocr(ctx.state, *vault, a.providerId, a.modelName, a.confirm,
                    i18n::keys::backend::error::user_confirmation_required_d7d55cb125, nullptr);
    if (!p) return std::unexpected(p.error());
    const auto c = ocr_confirmation(p->target, id);
    auto r = ocr::run_document_ocr(p->context, id, p->target.endpoint, p->key, p->target.model, c);
    if (!r) return std::unexpected(map_ocr_error(r.error()));
    return ocr_item_json(*r);
  });
}

// --- Cleaning ----------------------------------------------------------------------------------

CommandError clean_provider_missing(bool preflight) {
  return command_error("PROVIDER_NOT_CONFIGURED",
                       preflight ? i18n::keys::backend::error::provider_not_configured_e67c635c45
                                 : i18n::keys::backend::error::provider_not_configured_120f863488,
                       preflight ? i18n::keys::backend::next::provider_not_configured_844c61a42b
                                 : i18n::keys::backend::next::provider_not_configured_87e9555e66,
                       false);
}

// Applies only to the type "local": without an endpoint, or with a blank one, there is nowhere to
// send the text. Other provider types pass even when their endpoint is missing.
std::expected<void, CommandError> check_local_model_available(const providers::ProviderRecord& p) {
  if (p.provider_type == "local" && helpers::trim_white_space(p.endpoint.value_or("")).empty()) {
    return std::unexpected(
        command_error("MODEL_UNAVAILABLE", i18n::keys::backend::error::model_unavailable_ec8effc68d,
                      i18n::keys::backend::next::model_unavailable_13403a90d9, false));
  }
  return {};
}

std::expected<bool, CommandError> is_document_ai_cleaned(vault::Vault& v, std::string_view id) {
  auto cleaned = library::has_ai_cleaned_version(v, id);
  if (!cleaned) return std::unexpected(map_vault_error(cleaned.error()));
  return *cleaned;
}

// Selects the documents, then adds up text, tokens and assets over the latest version of each. Any
// failure on the way ends the whole estimate, so the page never gets partial totals. Nothing is
// sent and no confirmation is needed.
CommandResult model_clean_preflight(CommandContext& ctx, const args::model_clean_preflight& a) {
  const std::vector<std::string> assets_wanted = a.assetIds.value_or(std::vector<std::string>{});
  return with_open_vault(ctx.state, [&](vault::Vault& v) -> CommandResult {
    auto provider = choose_provider(v, a.providerId, clean_provider_missing(true));
    if (!provider) return std::unexpected(provider.error());
    if (auto ok = check_local_model_available(*provider); !ok) return std::unexpected(ok.error());
    auto docs = library::list_documents(v);
    if (!docs) return std::unexpected(map_vault_error(docs.error()));
    std::vector<std::string> selected;
    // The same rule as in model_clean_all: already cleaned documents are left out unless forced.
    // The two must agree, because the ids listed here come back as the confirmed scope.
    if (a.all) {
      for (const auto& d : *docs) {
        if (!a.force) {
          auto cleaned = is_document_ai_cleaned(v, d.id);
          if (!cleaned) return std::unexpected(cleaned.error());
          if (*cleaned) continue;
        }
        selected.push_back(d.id);
      }
    } else {
      if (a.documentIds.empty()) {
        return std::unexpected(invalid(i18n::keys::backend::error::invalid_input_54a67189dc));
      }
      // All ids are checked against the document list before any is selected, and the first
      // unknown one refuses the whole request.
      for (const auto& id : a.documentIds) {
        const bool known = std::any_of(docs->begin(), docs->end(),
                                       [&](const vault::DocumentListRow& d) { return d.id == id; });
        if (!known) {
          return std::unexpected(command_error(
              "DOCUMENT_NOT_FOUND", i18n::keys::backend::error::document_not_found_42b6c74034,
              i18n::keys::backend::next::document_not_found_98ec312380, false, {{"id", id}}));
        }
      }
      // A document asked for on its own is kept even if it is already cleaned; in a longer list
      // cleaned ones are dropped. With a cleaned, {a} selects {a}, while {a, b} selects only {b}
      // unless forced.
      if (a.documentIds.size() == 1 || a.force) {
        selected = a.documentIds;
      } else {
        for (const auto& id : a.documentIds) {
          auto cleaned = is_document_ai_cleaned(v, id);
          if (!cleaned) return std::unexpected(cleaned.error());
          if (!*cleaned) selected.push_back(id);
        }
      }
    }
    // Counts what is left after the filter, not what was asked for: of two documents with one
    // already cleaned, the other may still have assets chosen. With nothing selected, chosen
    // assets are refused too.
    if (!assets_wanted.empty() && selected.size() != 1) {
      return std::unexpected(invalid(i18n::keys::backend::error::invalid_input_189fc910b1));
    }
    std::uint64_t characters = 0, input = 0, out_min = 0, out_max = 0, available = 0, chosen = 0,
                  pages = 0;
    std::set<std::string> found;
    json plans = json::array();
    for (const auto& id : selected) {
      auto versions = library::list_document_versions(v, id);
      if (!versions) return std::unexpected(map_vault_error(versions.error()));
      // Cleaning needs existing text, so a document without versions is an error here, whereas the
      // OCR estimate counts it as one page.
      if (versions->empty()) {
        return std::unexpected(command_error(
            "NO_VERSIONS", i18n::keys::backend::error::no_versions_5e3e046f78,
            i18n::keys::backend::next::no_versions_1f4976f75c, false, {{"document_id", id}}));
      }
      const std::string latest = versions->back().id;
      auto markdown = library::read_version_markdown(v, latest);
      if (!markdown) return std::unexpected(map_vault_error(markdown.error()));
      // Counts characters, not bytes: a two-byte UTF-8 letter adds 1.
      characters += base::utf8_char_count(*markdown);
      const std::uint64_t tokens = processing::estimate_text_tokens(*markdown);
      // The prompt cost is added once per document, since each is sent with its own prompt. The
      // output range is scaled from the text tokens alone, without the prompt, and rounded per
      // document before it is summed.
      input += tokens + processing::kCleanPromptTokens;
      out_min +=
          processing::round_tokens(static_cast<double>(tokens) * processing::kCleanOutputMinFactor);
      out_max +=
          processing::round_tokens(static_cast<double>(tokens) * processing::kCleanOutputMaxFactor);
      auto assets = library::list_asset_names(v, latest);
      if (!assets) return std::unexpected(map_vault_error(assets.error()));
      available += assets->size();
      for (const auto& asset : *assets) {
        // Being requested and being sent are kept apart: a requested asset of an unsupported type
        // is marked as found, so it isn't reported as missing below, but it is not counted as
        // chosen.
        const bool requested =
            std::find(assets_wanted.begin(), assets_wanted.end(), asset.id) != assets_wanted.end();
        const bool send = requested && processing::is_sendable_image_type(asset.mime);
        if (requested) found.insert(asset.id);
        if (send) {
          ++chosen;
          if (asset.mime.starts_with("image/")) ++pages;
        }
        // Every asset of the version gets an entry, also those nobody asked for, so the page can
        // show the full choice. `reason` follows from the two flags: not requested, requested and
        // sendable, or requested but omitted.
        plans.push_back({{"document_id", id},
                         {"asset_id", asset.id},
                         {"name", asset.name},
                         {"mime", asset.mime},
                         {"requested", requested},
                         {"will_send", send},
                         {"reason", !requested ? "not_selected"
                                    : send     ? "explicitly_selected"
                                               : "unsupported_format_omitted"}});
      }
    }
    // At this point a wanted asset implies exactly one selected document, so an id not found
    // belongs to another document, to an older version or to nothing.
    for (const auto& wanted : assets_wanted) {
      if (!found.contains(wanted)) {
        return std::unexpected(
            invalid(i18n::keys::backend::error::invalid_input_fa96830ab9, {{"missing", wanted}}));
      }
    }
    json o = json::object();
    o["provider_id"] = provider->id;
    o["provider_name"] = provider->name;
    o["model_name"] = provider->model_name;
    o["endpoint"] = provider->endpoint.value_or("");
    o["data_boundary"] = processing::provider_data_boundary(*provider);
    o["document_ids"] = selected;
    // The comparison before the subtraction keeps the unsigned difference from wrapping to a huge
    // number. With explicit ids nothing counts as skipped, even if cleaned ones were dropped.
    o["skipped_documents"] =
        a.all ? (docs->size() > selected.size() ? docs->size() - selected.size() : 0) : 0;
    o["text_characters"] = characters;
    o["assets"] = std::move(plans);
    o["available_asset_count"] = available;
    o["asset_pages"] = pages;
    o["selected_asset_count"] = chosen;
    o["estimated_input_tokens"] = input;
    o["estimated_output_min_tokens"] = out_min;
    o["estimated_output_max_tokens"] = out_max;
    // Input here is text plus prompt; chosen images add no tokens. The minimum and maximum
    // therefore differ only by the output range.
    o["estimated_total_min_tokens"] = input + out_min;
    o["estimated_total_max_tokens"] = input + out_max;
    o["token_estimate_scope"] = i18n::text("backend.clean.token_estimate_scope");
    o["token_estimate_scope_presentation"] =
        localized_message_json(message_ref("backend.clean.token_estimate_scope"));
    o["remote"] = nullptr;
    return o;
  });
}

// The kept asset ids of the version, in request order; INVALID_INPUT for one it does not have.
std::expected<std::vector<std::string>, CommandError> select_clean_assets(
    vault::Vault& v, std::string_view document_id, std::string_view version_id,
    const std::vector<std::string>& requested) {
  // No request means no images, and the asset list isn't read at all.
  if (requested.empty()) return std::vector<std::string>{};
  auto assets = library::list_asset_names(v, version_id);
  if (!assets) return std::unexpected(map_vault_error(assets.error()));
  std::vector<std::string> kept;
  for (const auto& id : requested) {
    auto it = std::find_if(assets->begin(), assets->end(),
                           [&](const library::AssetName& a) { return a.id == id; });
    if (it == assets->end()) {
      return std::unexpected(invalid(i18n::keys::backend::error::invalid_input_fe69abbd8d,
                                     {{"document_id", document_id}, {"asset_id", id}}));
    }
    // An asset of the version whose type can't be sent is dropped without an error, matching the
    // "unsupported_format_omitted" entry of the preflight; only an unknown id refuses the request.
    if (processing::is_sendable_image_type(it->mime)) kept.push_back(id);
  }
  return kept;
}

// Differs from the OCR mapping in ways callers can see: a network failure is NETWORK_UNAVAILABLE,
// an invalid document is INVALID_INPUT, and a failed quality gate is retryable like a network
// failure.
CommandError map_clean_error(const processing::CleanError& e) {
  using Kind = processing::CleanError::Kind;
  switch (e.kind) {
    case Kind::Vault:
      if (e.vault) return map_vault_error(*e.vault);
      break;
    case Kind::Protocol:
      return command_error("PROTOCOL_ERROR", i18n::keys::backend::error::protocol_error_79d3c5e0d2,
                           i18n::keys::backend::next::protocol_error_50e60b4fff, false);
    case Kind::EndpointBlocked:
      return command_error("ENDPOINT_BLOCKED",
                           i18n::keys::backend::error::endpoint_blocked_9379444086,
                           i18n::keys::backend::next::endpoint_blocked_8bc40daff2, false);
    case Kind::Network:
      return command_error("NETWORK_UNAVAILABLE",
                           i18n::keys::backend::error::network_unavailable_156c4a73d3,
                           i18n::keys::backend::next::network_unavailable_6ef1152bc4, true);
    case Kind::QualityGateFailed:
      return command_error("QUALITY_GATE_FAILED", "gui.clean.quality_gate_failed",
                           "gui.clean.quality_gate_failed_next_step", true);
    case Kind::InvalidDocument:
      return invalid(i18n::keys::backend::error::invalid_input_9fa088ff51);
    case Kind::ModelUnavailable:
      return command_error("MODEL_UNAVAILABLE",
                           i18n::keys::backend::error::model_unavailable_e1035ed3a5,
                           i18n::keys::backend::next::model_unavailable_556bb63337, false);
    case Kind::Prompt:
      break;
  }
  return command_error("PROMPT_ERROR", i18n::keys::backend::error::io_error_a1ac6baaaf,
                       i18n::keys::backend::next::io_error_fd9dbdc0ad, false);
}

// Shared by the batch and single-document answers, so both give an item the same six keys, with
// null where there is no version or error.
json clean_item_json(std::string doc, bool success, std::optional<std::string> version,
                     bool quality_passed, std::string eligibility,
                     std::optional<std::string> error) {
  json o = json::object();
  o["doc_id"] = std::move(doc);
  o["success"] = success;
  o["version_id"] = version ? json(*version) : json();
  o["quality_passed"] = quality_passed;
  o["eligibility"] = std::move(eligibility);
  o["error"] = error ? json(*error) : json();
  return o;
}

struct CleanPrepared {
  processing::CleanRunInputs inputs;
};

// Provider, local-model check, key, the confirmation and the default thinking level.
std::expected<CleanPrepared, CommandError> prepare_clean(
    const AppState& state, vault::Vault& v, const std::optional<std::string>& provider_id,
    std::string subject, std::vector<std::string> selected_assets) {
  auto provider = choose_provider(v, provider_id, clean_provider_missing(false));
  if (!provider) return std::unexpected(provider.error());
  if (auto ok = check_local_model_available(*provider); !ok) return std::unexpected(ok.error());
  auto key = resolve_provider_secret(state, *provider);
  if (!key) return std::unexpected(key.error());
  auto config = load_config_for_command(state.config_file_in_use);
  if (!config) return std::unexpected(config.error());
  CleanPrepared p;
  p.inputs.default_effort = config->provider.thinking_default;
  p.inputs.endpoint = provider->endpoint.value_or("");
  p.inputs.api_key = std::move(*key);
  p.inputs.model = provider->model_name;
  // The endpoint is read back from the inputs, so it must be set before this line; that way the
  // confirmed endpoint is the very one the run uses. The chosen assets travel inside the
  // confirmation, not as a separate input.
  p.inputs.confirmation = {provider->name,     provider->model_name,
                           p.inputs.endpoint,  processing::provider_data_boundary(*provider),
                           std::move(subject), common::new_uuid_v4(),
                           confirmed_now(),    std::move(selected_assets)};
  return p;
}

CommandError clean_confirmation_required(bool batch) {
  return command_error("USER_CONFIRMATION_REQUIRED",
                       batch ? i18n::keys::backend::error::user_confirmation_required_e30018267b
                             : i18n::keys::backend::error::user_confirmation_required_9e81e10011,
                       batch ? i18n::keys::backend::next::user_confirmation_required_b4f3157318
                             : i18n::keys::backend::next::user_confirmation_required_bc9afcd540,
                       false);
}

std::expected<json, CommandError> run_clean_request(const AppState& state, vault::Vault& v,
                                                    const std::vector<std::string>& ids,
                                                    bool resume,
                                                    const std::optional<std::string>& provider_id,
                                                    const std::vector<std::string>& asset_ids) {
  // Precondition: with assets given, `ids` holds exactly one document, because only the front one
  // is examined and an empty list has no front. Both callers refuse the other cases first.
  std::vector<std::string> selected;
  if (!asset_ids.empty()) {
    auto versions = library::list_document_versions(v, ids.front());
    if (!versions) return std::unexpected(map_vault_error(versions.error()));
    if (versions->empty()) {
      return std::unexpected(
          command_error("NO_VERSIONS", i18n::keys::backend::error::no_versions_94c6f14891,
                        i18n::keys::backend::next::no_versions_e2c03bbd12, false));
    }
    auto kept = select_clean_assets(v, ids.front(), versions->back().id, asset_ids);
    if (!kept) return std::unexpected(kept.error());
    selected = std::move(*kept);
  }
  auto p = prepare_clean(state, v, provider_id, "batch_selection", std::move(selected));
  if (!p) return std::unexpected(p.error());
  // Like the OCR batch, this answers normally even when documents fail; the counts and entries
  // tell which. Errors are returned only for the preparation above.
  const processing::CleanBatchReport r = processing::run_clean_batch(v, ids, p->inputs, resume);
  json results = json::array();
  // The entry's status fills the "eligibility" key here, while model_clean_doc fills it from the
  // quality report.
  for (const auto& e : r.entries) {
    results.push_back(clean_item_json(e.document_id, e.completed, e.version_id, e.quality_passed,
                                      e.status, e.error));
  }
  return json{{"total", r.total},
              {"succeeded", r.succeeded},
              {"failed", r.failed},
              {"results", std::move(results)}};
}

CommandResult model_batch_clean(CommandContext& ctx, const args::model_batch_clean& a) {
  const std::vector<std::string> asset_ids = a.assetIds.value_or(std::vector<std::string>{});
  // The checks on the arguments come before the vault is opened, so a missing confirmation is
  // reported even when no vault is open.
  if (!a.confirm) return std::unexpected(clean_confirmation_required(true));
  if (a.documentIds.empty())
    return std::unexpected(invalid(i18n::keys::backend::error::invalid_input_54a67189dc));
  if (a.documentIds.size() > 1 && !asset_ids.empty()) {
    return std::unexpected(invalid(i18n::keys::backend::error::invalid_input_189fc910b1));
  }
  return with_open_vault(ctx.state, [&](vault::Vault& v) -> CommandResult {
    return run_clean_request(ctx.state, v, a.documentIds, a.resume, a.providerId, asset_ids);
  });
}

CommandResult model_clean_all(CommandContext& ctx, const args::model_clean_all& a) {
  if (!a.confirm) return std::unexpected(clean_confirmation_required(true));
  const std::vector<std::string> asset_ids = a.assetIds.value_or(std::vector<std::string>{});
  return with_open_vault(ctx.state, [&](vault::Vault& v) -> CommandResult {
    auto docs = library::list_documents(v);
    if (!docs) return std::unexpected(map_vault_error(docs.error()));
    std::vector<std::string> scope;
    for (const auto& d : *docs) {
      if (!a.force) {
        auto cleaned = is_document_ai_cleaned(v, d.id);
        if (!cleaned) return std::unexpected(cleaned.error());
        if (*cleaned) continue;
      }
      scope.push_back(d.id);
    }
    // Compared before the empty case, so an empty scope counts as success only if the user also
    // confirmed an empty list. If {a} was confirmed and has been cleaned since, the answer is a
    // changed scope, not a run over nothing.
    if (!confirmation_scope_holds(a.confirmedDocumentIds, scope)) {
      return std::unexpected(scope_changed());
    }
    // Nothing left to clean is a normal result with zero counts. It returns before a provider is
    // chosen, so it also works with none configured.
    if (scope.empty()) {
      return json{{"total", 0}, {"succeeded", 0}, {"failed", 0}, {"results", json::array()}};
    }
    if (scope.size() > 1 && !asset_ids.empty()) {
      return std::unexpected(invalid(i18n::keys::backend::error::invalid_input_189fc910b1));
    }
    // Force overrides resume: with both set, the runner gets resume = false and starts afresh.
    return run_clean_request(ctx.state, v, scope, a.resume && !a.force, a.providerId, asset_ids);
  });
}

CommandResult model_clean_doc(CommandContext& ctx, const args::model_clean_doc& a) {
  if (!a.confirm) return std::unexpected(clean_confirmation_required(false));
  const std::vector<std::string> asset_ids = a.assetIds.value_or(std::vector<std::string>{});
  return with_open_vault(ctx.state, [&](vault::Vault& v) -> CommandResult {
    const std::string id(helpers::trim_white_space(a.documentId));
    if (id.empty())
      return std::unexpected(invalid(i18n::keys::backend::error::invalid_input_0c45dc1afb));
    // prepare_clean makes the same two checks again later. Making them here first means that a
    // missing provider or an unavailable local model is reported ahead of a document without
    // versions or an unknown asset.
    auto provider = choose_provider(v, a.providerId, clean_provider_missing(false));
    if (!provider) return std::unexpected(provider.error());
    if (auto ok = check_local_model_available(*provider); !ok) return std::unexpected(ok.error());
    auto versions = library::list_document_versions(v, id);
    if (!versions) return std::unexpected(map_vault_error(versions.error()));
    if (versions->empty()) {
      return std::unexpected(
          command_error("NO_VERSIONS", i18n::keys::backend::error::no_versions_0818bd3438,
                        i18n::keys::backend::next::no_versions_daa8946617, false));
    }
    // Fixes the version once: the assets are checked against it and the run is given the same id,
    // so a version added in between can't separate the chosen images from the text they belong to.
    const std::string input = versions->back().id;
    auto kept = select_clean_assets(v, id, input, asset_ids);
    if (!kept) return std::unexpected(kept.error());
    auto p = prepare_clean(ctx.state, v, a.providerId, id, std::move(*kept));
    if (!p) return std::unexpected(p.error());
    auto run = processing::run_clean_task(v, id, input, p->inputs);
    if (!run) return std::unexpected(map_clean_error(run.error()));
    // A finished run is a success even with doubts about quality. If eligibility is "clean" but
    // one warning exists, the item has success = true together with the error
    // "quality_gate_warning"; only "clean" without warnings leaves the error null.
    const bool clean = run->report.eligibility == "clean" && run->report.warnings.empty();
    return clean_item_json(
        id, true, run->version_id, run->report.passed, run->report.eligibility,
        clean ? std::nullopt : std::optional<std::string>("quality_gate_warning"));
  });
}

}  // namespace

// The command functions sit in the unnamed namespace, so these objects are the way to reach them
// from outside. A const object at namespace scope has internal linkage unless an earlier extern
// declaration is visible, so other source files can link to these only if an included header
// declares them.
const CommandHandler model_ocr_preflight_handler = command_handler<model_ocr_preflight>();
const CommandHandler model_ocr_all_handler = command_handler<model_ocr_all>();
const CommandHandler model_batch_ocr_handler = command_handler<model_batch_ocr>();
const CommandHandler model_ocr_doc_handler = command_handler<model_ocr_doc>();
const CommandHandler model_clean_preflight_handler = command_handler<model_clean_preflight>();
const CommandHandler model_clean_all_handler = command_handler<model_clean_all>();
const CommandHandler model_batch_clean_handler = command_handler<model_batch_clean>();
const CommandHandler model_clean_doc_handler = command_handler<model_clean_doc>();

}  // namespace lorvex::gui
