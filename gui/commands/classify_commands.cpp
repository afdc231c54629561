// The classification commands: docs_classify_confirmation (what would leave the machine, with a
// one-time confirmation id for a target outside it), docs_classify (the shared classification
// entry) and docs_classify_quote (whether classification can run, and the platform's price).
// Also the import's automatic classification, installed with the handlers.
#include <nlohmann/json.hpp>

#include "gui/agent/task_centre.h"
#include "gui/command_family.h"
#include "gui/commands/classification.h"
#include "gui/commands/docs_import.h"
#include "gui/vault_frame.h"
#include "infra/collaboration/remote_ocr.h"
#include "infra/collaboration/remote_wiki.h"
#include "infra/i18n/message_keys.h"
#include "infra/library/category_store.h"

namespace lorvex::gui {
namespace {

using json = nlohmann::json;

// Answers the classification commands and installs two callbacks for other parts of the program.
// docs_classify_confirmation resolves the target and hands out the id that docs_classify then
// spends, so for a target that needs confirmation the first must run before the second.
// docs_classify_quote spends nothing and does its own lookup in the same order, active chat
// provider first, then platform session, because it reports an unusable target as a normal reply.
// The callbacks are installed by the initializers of two constants.
CommandResult docs_classify_confirmation(CommandContext& ctx,
                                         const args::docs_classify_confirmation&) {
  return with_vault_handle(ctx.state, [&](vault::Vault& v) -> CommandResult {
    auto target = require_remote_account(v);
    if (!target) return std::unexpected(target.error());
    const ClassifyStatement statement = describe_data_boundary(*target);
    // A local boundary gives no id, and the reply then carries null; docs_classify ignores the id
    // for such a target.
    const auto id = issue_classify_confirmation(*ctx.state.pending_classify, statement);
    json out = json::object();
    out["confirmationId"] = id ? json(*id) : json();
    out["provider"] = statement.provider_name;
    out["endpoint"] = statement.endpoint;
    out["dataBoundary"] = statement.data_boundary;
    // Fixed text for every target; nothing here is measured from the documents.
    out["sentContent"] =
        json::array({"document title", "document outline", "about 800 characters of body text"});
    return out;
  });
}

CommandResult docs_classify(CommandContext& ctx, const args::docs_classify& args) {
  // Refused before the gate is entered; classify_after_confirmation repeats the check for its
  // other callers.
  if (args.documentIds.empty()) {
    return std::unexpected(command_error("INVALID_INPUT",
                                         i18n::keys::backend::error::invalid_input_76722c302f,
                                         "error.invalid_input_next_step", false));
  }
  // The guard lives until the function returns, so it covers the whole run.
  auto guard = ctx.state.gate->enter_shared();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto result =
      classify_after_confirmation(ctx.state, args.documentIds, args.overwrite, args.confirmationId);
  if (!result) return std::unexpected(result.error());
  return classify_result_json(*result);
}

// Gives every quote the same keys, whichever branch of docs_classify_quote built it; an unknown
// reason or balance is null.
json quote_view(bool available, std::optional<std::string> reason, bool billing,
                std::uint64_t estimated, std::optional<std::uint64_t> remaining,
                std::uint64_t count, std::string type, std::string name, std::string model,
                std::string boundary) {
  json o = json::object();
  o["available"] = available;
  o["reason_code"] = reason ? json(*reason) : json();
  o["billing_enabled"] = billing;
  o["estimated_credits"] = estimated;
  o["remaining_credits"] = remaining ? json(*remaining) : json();
  // True only when billing is on, the balance is known and the estimate exceeds it: 30 against 20
  // is insufficient, 20 against 20 is not, and 30 against an unknown balance is not.
  o["insufficient_credits"] = billing && remaining && estimated > *remaining;
  o["document_count"] = count;
  o["provider_type"] = std::move(type);
  o["provider_name"] = std::move(name);
  o["model_name"] = std::move(model);
  o["data_boundary"] = std::move(boundary);
  return o;
}

CommandResult docs_classify_quote(CommandContext& ctx, const args::docs_classify_quote& args) {
  // Must precede the cast below, which would turn -1 into 18446744073709551615.
  if (args.count <= 0) {
    return std::unexpected(command_error("INVALID_INPUT",
                                         i18n::keys::backend::error::invalid_input_76722c302f,
                                         "error.invalid_input_next_step", false));
  }
  const auto count = static_cast<std::uint64_t>(args.count);
  return with_vault_handle(ctx.state, [&](vault::Vault&) -> CommandResult {
    // The handle passed in is only a reference, while remote_context needs shared ownership, so
    // the pointer is taken from the slot.
    auto vault = require_open_vault(*ctx.state.vault_slot);
    if (!vault) return std::unexpected(vault.error());
    auto active = providers::get_active_provider_config(**vault, "chat");
    if (!active) return std::unexpected(map_vault_error(active.error()));
    // The provider branch asks the platform nothing: billing is off, the estimate is 0 and the
    // balance is unknown.
    if (*active) {
      const auto& p = **active;
      const bool local = p.provider_type == "local";
      const bool blank = helpers::trim_white_space(p.endpoint.value_or("")).empty();
      std::optional<std::string> reason;
      // Local is tested first, so a local provider with a blank endpoint reports
      // MODEL_UNAVAILABLE, not the missing endpoint.
      if (local) {
        reason = "MODEL_UNAVAILABLE";
      } else if (blank) {
        reason = "PROVIDER_ENDPOINT_MISSING";
      }
      return quote_view(!local && !blank, reason, false, 0, std::nullopt, count, p.provider_type,
                        p.name, p.model_name, describe_data_boundary(p).data_boundary);
    }
    auto session = collaboration::load_collaboration_session(**vault);
    // A failed session read is treated like a missing or inactive session and gives an unavailable
    // quote, where require_remote_account would return an error.
    if (!session || !*session || (*session)->status != "active") {
      return quote_view(false, std::string("PROVIDER_NOT_CONFIGURED"), false, 0, std::nullopt,
                        count, "none", "", "", "none");
    }
    // The platform is asked about at most kMaxCandidateNames names, however many the vault has.
    // The explicit type lets size() and the constant differ in type.
    const std::uint64_t candidates = std::min<std::uint64_t>(
        library::candidate_category_names(**vault, {}).size(), library::kMaxCandidateNames);
    auto quote =
        collaboration::fetch_classify_quote(remote_context(ctx.state, *vault), count, candidates);
    if (!quote) return std::unexpected(map_remote_account_error(quote.error()));
    return quote_view(quote->available, quote->reason_code, quote->billing_enabled,
                      quote->estimated_credits, quote->remaining_credits, count, "remote_corvane",
                      "Corvane Server", "Corvane Classifier", "remote_service");
  });
}

// The import classifies what it parsed with overwrite off, through the same entry.
const bool kImportClassifierInstalled = [] {
  // The constant exists for its initializer, which does the installing during static
  // initialization. A missing confirmation fails here as it does in docs_classify unless the
  // boundary is local.
  install_import_classifier([](const AppState& state, const std::vector<std::string>& ids,
                               const std::optional<std::string>& confirmation)
                                -> std::expected<nlohmann::json, CommandError> {
    auto result = classify_after_confirmation(state, ids, false, confirmation);
    if (!result) return std::unexpected(result.error());
    return classify_result_json(*result);
  });
  return true;
}();

// The task centre resumes a platform OCR task through its job driver.
const bool kRemoteOcrResumeInstalled = [] {
  // The vault reference is unused because the job needs the shared pointer from the slot. Errors
  // are reduced to their code word, since this callback returns a string and not a CommandError.
  install_remote_ocr_resume([](const AppState& state, vault::Vault&, std::string_view task_id,
                               bool manual) -> std::expected<void, std::string> {
    auto vault = require_open_vault(*state.vault_slot);
    if (!vault) return std::unexpected(vault.error().code);
    auto run = collaboration::run_remote_ocr_job(remote_context(state, *vault), task_id, manual);
    if (!run) return std::unexpected(std::string(chat::remote_error_code_word(run.error())));
    return {};
  });
  return true;
}();

}  // namespace

const CommandHandler docs_classify_confirmation_handler =
    command_handler<docs_classify_confirmation>();
const CommandHandler docs_classify_handler = command_handler<docs_classify>();
const CommandHandler docs_classify_quote_handler = command_handler<docs_classify_quote>();

}  // namespace lorvex::gui
