// The mobile sync commands: the desktop side of pairing a phone and syncing settings to it. They
// reach the one phone sync host of the program (infra/mobile_sync), created by the first of them
// from "mobile-sync/devices.json" under the app home, and word its answers as command errors
// ("MOBILE_SYNC_" + the answer's name). The host asks the desktop for payloads through the sync
// source below, which reads the open vault's provider configurations, config.toml and the custom
// skills afresh each time. None of these commands takes the vault gate; those that need a vault
// only look at the slot. Also here: the phone app's download tiles (mobile_app_download).
#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/base/utf8.h"
#include "core/helpers/unicode_text.h"
#include "core/mobile_sync/devices_file.h"
#include "core/mobile_sync/protocol.h"
#include "gui/app_state.h"
#include "gui/command_error.h"
#include "gui/command_family.h"
#include "gui/events.h"
#include "gui/program_info.h"
#include "gui/vault_access.h"
#include "infra/common/app_home.h"
#include "infra/config/config_load.h"
#include "infra/config/config_lookups.h"
#include "infra/i18n/catalog.h"
#include "infra/i18n/language.h"
#include "infra/i18n/message_keys.h"
#include "infra/mobile_sync/host.h"
#include "infra/phone_sync/phone_export.h"
#include "infra/providers/provider_store.h"
#include "infra/qr/qr_svg.h"
#include "infra/skill_store/skill_catalog.h"
#include "infra/updater/update_check.h"

namespace lorvex::gui {
namespace {

using json = nlohmann::json;
namespace ms = mobile_sync;

// One lower-case name supplies all three parts of the error. For "window_closed" they are the code
// MOBILE_SYNC_WINDOW_CLOSED and the keys gui.mobile_sync.error.window_closed and
// gui.mobile_sync.next.window_closed. Only the code is put in upper case, so a new name needs text
// under both lower-case keys.
CommandError mobile_sync_error(std::string_view name, bool retryable) {
  std::string code = "MOBILE_SYNC_";
  // The cast to unsigned char comes first because std::toupper is undefined for negative values,
  // which a plain char can hold.
  for (char c : name)
    code.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  return command_error(code, "gui.mobile_sync.error." + std::string(name),
                       "gui.mobile_sync.next." + std::string(name), retryable);
}

// Maps the answer of the sync protocol to the command error. Only window_closed, stale and
// rate_limited are marked retryable. The default takes bad_request and any code not listed, so a
// code added to the enum turns into a non-retryable bad_request until it gets its own case.
CommandError answer_error(ms::AnswerCode code) {
  switch (code) {
    case ms::AnswerCode::window_closed:
      return mobile_sync_error("window_closed", true);
    case ms::AnswerCode::unsupported_version:
      return mobile_sync_error("unsupported_version", false);
    case ms::AnswerCode::denied:
      return mobile_sync_error("denied", false);
    case ms::AnswerCode::device_unknown:
      return mobile_sync_error("device_unknown", false);
    case ms::AnswerCode::stale:
      return mobile_sync_error("stale", true);
    case ms::AnswerCode::replay:
      return mobile_sync_error("replay", false);
    case ms::AnswerCode::rate_limited:
      return mobile_sync_error("rate_limited", true);
    default:
      return mobile_sync_error("bad_request", false);
  }
}

// The detail is looked at before the code, because DesktopSyncSource reports an unreadable desktop
// state as a plain bad_request and only the detail "payload_unavailable" tells it apart. The two
// strings must stay equal, or the user is told bad_request instead of vault_required.
CommandError host_error(const ms::HostError& error) {
  if (error.detail == "payload_unavailable") return mobile_sync_error("vault_required", true);
  return answer_error(error.code);
}

Rejection reject(CommandError error) { return Rejection(std::move(error)); }

// For a selection argument that does not parse. It goes out under the general INVALID_INPUT code,
// not under MOBILE_SYNC_INVALID_INPUT, which the pairing command uses for a badly written address.
Rejection malformed() { return Rejection(invalid_input_error("backend.error.invalid_input")); }

// Answers for this moment only: the vault it found is dropped again, and nothing keeps the vault
// from closing afterwards. Code that reads from the vault has to ask again, as collect() does.
bool has_open_vault(const AppState& state) {
  return require_open_vault(*state.vault_slot).has_value();
}

// What the host asks of the desktop: payloads, the shareable items, the display name.
class DesktopSyncSource final : public ms::SyncPayloadProvider {
 public:
  // The source shares ownership of the slot and the secret store, since the host keeps it long
  // after the command that created it has returned. The config flag is copied here once, so a
  // later change of the flag in AppState does not reach an existing source.
  DesktopSyncSource(std::shared_ptr<VaultSlot> slot, std::shared_ptr<platform::SecretStore> secrets,
                    bool config_file_in_use)
      : slot_(std::move(slot)), secrets_(std::move(secrets)), config_file_(config_file_in_use) {}

  // Reads the desktop state anew for each payload and renders it as compact JSON text. The
  // selection, revision and export time come from the host and are passed on as given.
  std::expected<std::string, ms::HostError> build_sync_payload(
      std::span<const ms::SelectionEntry> selection, std::uint64_t revision,
      std::string_view exported_at) override {
    auto context = collect();
    // collect() gives the same empty result for a closed vault, a config that does not load and a
    // provider list that cannot be read, so these three causes are one error from here on.
    if (!context)
      return std::unexpected(ms::HostError{ms::AnswerCode::bad_request, "payload_unavailable"});
    phone_sync::ShareSelection share;
    // Entries with share set to false are handed over too, so the payload builder can tell an item
    // that was switched off from one that is not in the selection.
    for (const auto& e : selection) share.items.emplace_back(e.key, e.share);
    // The replace handler puts U+FFFD in place of invalid UTF-8. With the default handler, dump()
    // would throw on one bad byte in, say, a skill text.
    return phone_sync::build_sync_payload(*context, share, revision, exported_at)
        .dump(-1, ' ', false, json::error_handler_t::replace);
  }

  // An unreadable desktop state gives an empty list, not an error, so a caller cannot tell it from
  // a desktop with nothing to share. The name of the skills group is looked up on each call and so
  // follows a change of language.
  std::vector<ms::ShareableItem> list_shareable_items() override {
    auto context = collect();
    if (!context) return {};
    std::vector<ms::ShareableItem> out;
    const std::string skills(
        i18n::message_text(i18n::current_language(), "gui.mobile_sync.group.skills"));
    // The candidates are a temporary owned by this loop, which is why their strings can be moved
    // out. Of a credential only the has_secret flag goes into the list, never the secret itself.
    for (auto& c : phone_sync::share_candidates(*context, skills)) {
      out.push_back({std::move(c.key), std::move(c.label), std::move(c.kind), c.has_secret});
    }
    return out;
  }

  std::string desktop_name() override {
    // getenv returns null for a variable that is not set, and both results are passed on
    // unchecked, so desktop_display_name has to accept null for either one.
    return ms::desktop_display_name(std::getenv("COMPUTERNAME"), std::getenv("HOSTNAME"));
  }

 private:
  // Gathers everything a payload or the candidate list is made from. Vault, config and providers
  // are required, and the first that fails ends the call with nullopt. Custom skills are optional:
  // without a folder the list just stays empty.
  std::optional<phone_sync::MobileSyncContext> collect() {
    auto vault = require_open_vault(*slot_);
    if (!vault) return std::nullopt;
    auto config = load_config_for_command(config_file_);
    if (!config) return std::nullopt;
    auto providers = providers::list_provider_configs(**vault);
    if (!providers) return std::nullopt;
    phone_sync::MobileSyncContext ctx;
    ctx.config = std::move(*config);
    ctx.providers = std::move(*providers);
    ctx.device_name = desktop_name();
    ctx.app_version = std::string(kProgramVersion);
    // A raw pointer into the shared secret store. The context must not outlive this source, whose
    // secrets_ member keeps the store alive; both callers use it up before they return.
    ctx.credentials = secrets_.get();
    ctx.thinking = phone_sync::model_thinking_controls;
    ctx.image_size = phone_sync::media_image_size;
    if (auto folder = skills::custom_skills_dir()) {
      // English gets the English sentence and any other language the Chinese one, so a third
      // interface language would need a choice of its own here.
      const bool english = i18n::current_language() == i18n::Language::English;
      std::set<std::string> seen;
      // The loader needs somewhere to report problems, but nothing here reads them, so a faulty
      // skill does not make the payload or the candidate list fail.
      std::vector<skills::SkillLoadProblem> problems;
      auto loaded = skills::load_custom_skills(
          *folder, english ? "This content is AI-generated" : "以上内容由 AI 生成", seen, problems);
      // Orders by creation value, then by id to settle ties: (5, b), (3, z), (5, a) becomes (3,
      // z), (5, a), (5, b). It has to run before the cut below, so that the same skills are kept
      // whatever order the loader returns them in.
      std::stable_sort(loaded.begin(), loaded.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : a.second.id < b.second.id;
      });
      // Keeps the 50 skills with the lowest creation values. With 60 loaded, the 10 at the end of
      // the order above are left out of both the payload and the candidate list.
      if (loaded.size() > 50) loaded.resize(50);
      for (auto& [created, s] : loaded) {
        ctx.skills.push_back({s.id, std::string(skills::skill_domain_text(s.domain)), s.name,
                              s.description, s.icon, s.instruction, s.disclaimer, s.starter_prompts,
                              created});
      }
    }
    return ctx;
  }

  std::shared_ptr<VaultSlot> slot_;
  std::shared_ptr<platform::SecretStore> secrets_;
  bool config_file_;
};

// Returns the one host, creating it on first use. A failed attempt stores nothing, so the next
// command tries again, which is why device_store is marked retryable.
std::expected<std::shared_ptr<ms::MobileSyncHost>, CommandError> load_mobile_sync_store(
    const AppState& state) {
  MobileSyncService& service = *state.mobile_sync;
  // Held during the load as well, not just for the check. Otherwise two first commands could each
  // build a host over the same devices.json.
  std::lock_guard lock(service.host_mutex);
  if (service.host) return service.host;
  auto home = common::app_home_dir();
  if (!home) return std::unexpected(mobile_sync_error("device_store", true));
  // The source gets the shared parts of the state, not the state itself, because it lives as long
  // as the host while the reference is only good for this call.
  auto source = std::make_shared<DesktopSyncSource>(state.vault_slot, state.secrets,
                                                    state.config_file_in_use);
  auto host =
      ms::MobileSyncHost::load(*home / "mobile-sync" / "devices.json", state.secrets, source);
  if (!host) return std::unexpected(mobile_sync_error("device_store", true));
  (*host)->set_unpaired_callback([events = state.events](const std::string& id,
                                                         const std::string& name) {
    // The callback works on its own copy of the events handle, so it can run after the command
    // that installed it has ended.
    emit_app_event(*events, AppEvent::MobileSyncUnpaired, json{{"deviceId", id}, {"name", name}});
  });
  // Stored only after the callback is in place, so no command gets a host that would drop an
  // unpaired phone without telling the interface.
  service.host = *host;
  return *host;
}

// A function set in the service replaces the list of the machine's private addresses. The tests
// use this to stay on 127.0.0.1.
std::vector<std::string> local_addresses(const AppState& state) {
  if (state.mobile_sync->local_addresses) return state.mobile_sync->local_addresses();
  return ms::list_private_ipv4();
}

// Goes through the text of device_json so that the commands show a phone in the same shape as that
// function writes it. The parse throws if that text is ever not valid JSON.
json device_record(const ms::MobileDevice& d) { return json::parse(ms::device_json(d)); }

json devices_json(const std::vector<ms::MobileDevice>& devices) {
  json out = json::array();
  for (const auto& d : devices) out.push_back(device_record(d));
  return out;
}

std::optional<std::string> qr_of(const std::string& text, bool quiet) {
  return qr::render_qr_svg(text, quiet);
}

// Ticket, code and QR code begin as null and are filled only where the window has them; a sync
// window has no pairing session and keeps all three null. With real_discovery false the answer
// says discovery is unavailable even if it is bound.
json window_json(ms::MobileSyncHost& host, const ms::SyncWindow& w, bool real_discovery) {
  // The steady clock matches the deadline and does not jump when the system time is changed.
  const auto left = w.deadline - std::chrono::steady_clock::now();
  // Whole seconds, rounded down, so a window of 120 seconds reads 119 a moment after opening. A
  // deadline already past gives 0, not a negative number.
  const auto secs =
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(left).count());
  json out{{"kind", w.sync_window ? "sync" : "pairing"},
           {"host", w.host_address},
           {"port", w.port},
           {"lanAvailable", w.listener_bound},
           {"discoveryAvailable", real_discovery && w.discovery_bound},
           {"expiresInSecs", secs},
           {"ticket", nullptr},
           {"code", nullptr},
           {"qrSvg", nullptr}};
  // The QR code encodes the ticket, so without a ticket there is none. A ticket that cannot be
  // drawn still goes out as text, with qrSvg left null.
  if (auto ticket = host.build_pairing_uri(w)) {
    out["ticket"] = *ticket;
    if (auto svg = qr_of(*ticket, true)) out["qrSvg"] = *svg;
  }
  if (w.pairing) out["code"] = w.pairing->code;
  return out;
}

// The full picture the interface redraws from. Close, reject, revoke and set_selection answer with
// it too, so the caller needs no second request after a change.
std::expected<json, CommandError> build_status(const AppState& state) {
  const bool open = has_open_vault(state);
  auto host = load_mobile_sync_store(state);
  if (!host) return std::unexpected(host.error());
  json status{{"vaultOpen", open}, {"window", nullptr}, {"pairing", nullptr}};
  if (auto w = (*host)->current_window()) {
    // Asked about the same window that is written below, so the pairing state and the window data
    // belong together even if another window opens meanwhile.
    if (auto p = (*host)->pairing_status(*w)) {
      status["pairing"] = json{{"deviceName", p->device_name},
                               {"platform", p->platform},
                               {"sas", p->sas},
                               {"awaitingConfirmation", p->awaiting_confirmation}};
    }
    status["window"] = window_json(**host, *w, true);
  }
  status["devices"] = devices_json((*host)->list_devices_with_new_items());
  status["privateIps"] = local_addresses(state);
  json candidates = json::array();
  if (open) {
    // This leads back into DesktopSyncSource, which reads vault, config and skills again. If the
    // vault closes after the check at the top, the list is empty and the status still succeeds.
    for (const auto& item : (*host)->provider().list_shareable_items()) {
      candidates.push_back(json{{"key", item.key},
                                {"kind", item.group},
                                {"label", item.label},
                                {"hasSecret", item.has_secret}});
    }
  }
  status["candidates"] = std::move(candidates);
  return status;
}

// ---- commands ----

CommandResult mobile_sync_status(CommandContext& ctx, const args::mobile_sync_status&) {
  auto status = build_status(ctx.state);
  if (!status) return std::unexpected(reject(status.error()));
  return *status;
}

// Does not touch the host, so the addresses can be listed even when the device store cannot be
// loaded.
CommandResult mobile_sync_local_ips(CommandContext& ctx, const args::mobile_sync_local_ips&) {
  return json(local_addresses(ctx.state));
}

CommandResult mobile_sync_list_devices(CommandContext& ctx, const args::mobile_sync_list_devices&) {
  auto host = load_mobile_sync_store(ctx.state);
  if (!host) return std::unexpected(reject(host.error()));
  return devices_json((*host)->list_devices_with_new_items());
}

// Opens a pairing window of 120 seconds on the given address, or on the first local one. The
// checks go from cheap to costly: vault, spelling of the address, host, address range, session.
// Nothing is bound until all have passed.
CommandResult mobile_sync_open_pairing(CommandContext& ctx,
                                       const args::mobile_sync_open_pairing& a) {
  if (!has_open_vault(ctx.state))
    return std::unexpected(reject(mobile_sync_error("vault_required", true)));
  std::optional<std::string> bind;
  if (a.bindIp) {
    std::string trimmed(helpers::trim_white_space(*a.bindIp));
    // A blank address counts as none given and falls through to the automatic choice.
    if (!trimmed.empty()) {
      if (!ms::parse_bind_ipv4(trimmed)) {
        return std::unexpected(reject(mobile_sync_error("invalid_input", false)));
      }
      bind = trimmed;
    }
  }
  auto host = load_mobile_sync_store(ctx.state);
  if (!host) return std::unexpected(reject(host.error()));
  if (!bind) {
    auto ips = local_addresses(ctx.state);
    if (ips.empty()) return std::unexpected(reject(mobile_sync_error("bad_request", false)));
    bind = ips.front();
  }
  // Applies to a chosen address and an automatic one alike. The dereference relies on the address
  // parsing: a given one was checked above, and a listed one has to be a plain IPv4 address.
  if (!ms::is_bindable_private_ipv4(*ms::parse_bind_ipv4(*bind))) {
    return std::unexpected(reject(mobile_sync_error("bad_request", false)));
  }
  auto session = ms::create_pairing_session();
  if (!session) return std::unexpected(reject(mobile_sync_error("bad_request", false)));
  // The first argument selects a pairing window, not a sync window. A listener that is not bound
  // is no error here; window_json shows it as lanAvailable false, and the typed-in phone key
  // remains as a way to pair.
  auto window = (*host)->bind_listener(false, *bind, 120, *session);
  json out = window_json(**host, *window, true);
  // Null stands for a missing ticket as well as a failed drawing. Either one makes this command
  // fail, while the status command would report the same window with a null.
  if (out["qrSvg"].is_null()) return std::unexpected(reject(mobile_sync_error("qr", true)));
  return out;
}

// Opens a window of 300 seconds for phones that are already paired. It has no session, hence the
// null pointer, and no choice of address: the first local one is used.
CommandResult mobile_sync_open_sync_window(CommandContext& ctx,
                                           const args::mobile_sync_open_sync_window&) {
  if (!has_open_vault(ctx.state))
    return std::unexpected(reject(mobile_sync_error("vault_required", true)));
  auto host = load_mobile_sync_store(ctx.state);
  if (!host) return std::unexpected(reject(host.error()));
  auto ips = local_addresses(ctx.state);
  // The test for an empty list must come first, since front() on an empty vector is undefined.
  if (ips.empty() || !ms::is_bindable_private_ipv4(*ms::parse_bind_ipv4(ips.front()))) {
    return std::unexpected(reject(mobile_sync_error("bad_request", false)));
  }
  auto window = (*host)->bind_listener(true, ips.front(), 300, nullptr);
  // Passing false makes this answer say discoveryAvailable false; a status call on the same window
  // reports the real value.
  return window_json(**host, *window, false);
}

// Needs no vault, so a window can still be closed after the vault was.
CommandResult mobile_sync_close(CommandContext& ctx, const args::mobile_sync_close&) {
  auto host = load_mobile_sync_store(ctx.state);
  if (!host) return std::unexpected(reject(host.error()));
  (*host)->close_window();
  auto status = build_status(ctx.state);
  if (!status) return std::unexpected(reject(status.error()));
  return *status;
}

// The road without a network: the user carries the phone's request over as text. It is decoded,
// parsed and registered on the open window, and the answer holds the sas to compare with the
// phone. Nothing is granted until mobile_sync_confirm.
CommandResult mobile_sync_submit_phone_key(CommandContext& ctx,
                                           const args::mobile_sync_submit_phone_key& a) {
  if (!has_open_vault(ctx.state))
    return std::unexpected(reject(mobile_sync_error("vault_required", true)));
  auto host = load_mobile_sync_store(ctx.state);
  if (!host) return std::unexpected(reject(host.error()));
  auto window = (*host)->current_window();
  if (!window) return std::unexpected(reject(mobile_sync_error("window_closed", true)));
  auto bytes = ms::decode_offline_code(a.text);
  if (!bytes) return std::unexpected(reject(mobile_sync_error("bad_request", false)));
  // The view points into bytes, which therefore has to stay alive through the parse.
  auto request = ms::parse_pair_request(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!request) return std::unexpected(reject(mobile_sync_error("bad_request", false)));
  // One window takes one request: after a first has been registered, a second is refused as
  // denied, even with the same text.
  auto preview = (*host)->register_pair_request(*window, *request);
  if (!preview) return std::unexpected(reject(answer_error(preview.error())));
  return json{{"deviceId", preview->device_id},
              {"name", preview->name},
              {"platform", preview->platform},
              {"sas", preview->sas}};
}

// Accepts the waiting phone with the items chosen for it. The sealed grant is returned as
// base64url text, so it can be carried to a phone that is not on the network.
CommandResult mobile_sync_confirm(CommandContext& ctx, const args::mobile_sync_confirm& a) {
  // Parsed before the vault check, so a malformed selection is INVALID_INPUT whatever state the
  // vault and window are in. The parser takes text, hence the dump.
  auto selection = ms::parse_selection_argument(a.selection.dump());
  if (!selection) return std::unexpected(malformed());
  if (!has_open_vault(ctx.state))
    return std::unexpected(reject(mobile_sync_error("vault_required", true)));
  auto host = load_mobile_sync_store(ctx.state);
  if (!host) return std::unexpected(reject(host.error()));
  auto confirmed = (*host)->confirm_pairing(std::move(*selection));
  // host_error and not answer_error, because confirming needs a payload and can fail with
  // "payload_unavailable".
  if (!confirmed) return std::unexpected(reject(host_error(confirmed.error())));
  return json{{"device", device_record(confirmed->device)},
              {"grantText", ms::b64url(confirmed->sealed)}};
}

// Needs no vault: turning a phone away reads nothing from it. With no window open the host answers
// window_closed.
CommandResult mobile_sync_reject(CommandContext& ctx, const args::mobile_sync_reject&) {
  auto host = load_mobile_sync_store(ctx.state);
  if (!host) return std::unexpected(reject(host.error()));
  if (auto r = (*host)->reject_pairing(); !r) return std::unexpected(reject(host_error(r.error())));
  auto status = build_status(ctx.state);
  if (!status) return std::unexpected(reject(status.error()));
  return *status;
}

// Works without a vault, so access can be withdrawn from a phone at any time.
CommandResult mobile_sync_revoke_device(CommandContext& ctx,
                                        const args::mobile_sync_revoke_device& a) {
  auto host = load_mobile_sync_store(ctx.state);
  if (!host) return std::unexpected(reject(host.error()));
  if (auto r = (*host)->revoke_device(a.deviceId); !r) {
    return std::unexpected(reject(host_error(r.error())));
  }
  auto status = build_status(ctx.state);
  if (!status) return std::unexpected(reject(status.error()));
  return *status;
}

CommandResult mobile_sync_set_selection(CommandContext& ctx,
                                        const args::mobile_sync_set_selection& a) {
  auto selection = ms::parse_selection_argument(a.selection.dump());
  if (!selection) return std::unexpected(malformed());
  auto host = load_mobile_sync_store(ctx.state);
  if (!host) return std::unexpected(reject(host.error()));
  // Replaces the whole selection of the phone, so entries missing from the argument are gone
  // afterwards. An unknown id comes back as device_unknown.
  if (auto r = (*host)->set_selection(a.deviceId, std::move(*selection)); !r) {
    return std::unexpected(reject(answer_error(r.error())));
  }
  auto status = build_status(ctx.state);
  if (!status) return std::unexpected(reject(status.error()));
  return *status;
}

// The offline counterpart of a sync over the network: the request arrives as text, and the answer
// is a single JSON string, not an object.
CommandResult mobile_sync_submit_sync_request(CommandContext& ctx,
                                              const args::mobile_sync_submit_sync_request& a) {
  if (!has_open_vault(ctx.state))
    return std::unexpected(reject(mobile_sync_error("vault_required", true)));
  auto host = load_mobile_sync_store(ctx.state);
  if (!host) return std::unexpected(reject(host.error()));
  auto window = (*host)->current_window();
  // An open pairing window does not count here and is reported as window_closed too.
  if (!window || !window->sync_window)
    return std::unexpected(reject(mobile_sync_error("window_closed", true)));
  auto bytes = ms::decode_offline_code(a.text);
  if (!bytes) return std::unexpected(reject(mobile_sync_error("bad_request", false)));
  auto request = ms::parse_sync_request(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!request) return std::unexpected(reject(mobile_sync_error("bad_request", false)));
  // Unix seconds from the system clock, unlike the steady clock in window_json, whose values mean
  // nothing outside this machine.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // A system clock set before 1970 gives a negative count, which is raised to 0.
  auto sealed = (*host)->build_sync_answer(*request, std::max<std::int64_t>(now, 0));
  if (!sealed) return std::unexpected(reject(answer_error(sealed.error())));
  return json(ms::b64url(*sealed));
}

// ---- phone app download ----

json app_package(const updater::UpdateInfo& info) {
  // A release without its own QR image gets an empty qrCodeUrl, while a missing drawing is null,
  // so the interface has to test the two differently.
  json out{{"versionName", info.version_name},
           {"downloadUrl", info.download_url},
           {"qrCodeUrl", info.qr_code_url.value_or("")},
           {"qrSvg", nullptr}};
  if (!info.download_url.empty()) {
    if (auto svg = qr::render_qr_svg(info.download_url, false)) out["qrSvg"] = *svg;
  }
  return out;
}

CommandResult mobile_app_download(CommandContext& ctx, const args::mobile_app_download&) {
  // The built-in origin is the fallback, used when no config file is in use or when the file names
  // no origin.
  std::string origin(config::builtin_platform_origin());
  if (ctx.state.config_file_in_use) {
    auto config = config::load_global_config();
    if (!config) {
      return std::unexpected(reject(command_error("CONFIG_LOAD_FAILED", "error.config_load_failed",
                                                  "error.config_load_next_step", true)));
    }
    if (config->server.origin) origin = *config->server.origin;
  }
  auto failed = [] {
    return reject(command_error("MOBILE_APP_DOWNLOAD_FAILED",
                                i18n::keys::backend::error::network_unavailable_156c4a73d3,
                                i18n::keys::backend::next::network_unavailable_6ef1152bc4, true));
  };
  // The last argument picks the platform: 1 for Android here and 2 for iOS below. If either
  // request fails, the whole command fails and no half answer is given.
  auto android = updater::check_app_update(origin, std::string(kProgramVersion), 1);
  if (!android) return std::unexpected(failed());
  auto ios = updater::check_app_update(origin, std::string(kProgramVersion), 2);
  if (!ios) return std::unexpected(failed());
  // Two layers are unpacked here: the outer one, checked above, says whether the request worked,
  // and the inner one whether there is a release. No release is a valid answer and gives a null
  // tile.
  return json{{"android", *android ? app_package(**android) : json(nullptr)},
              {"ios", *ios ? app_package(**ios) : json(nullptr)}};
}

}  // namespace

// The command functions are hidden in the unnamed namespace, and these objects wrap them for use
// outside it. A new command needs its line here as well.
const CommandHandler mobile_sync_status_handler = command_handler<mobile_sync_status>();
const CommandHandler mobile_sync_local_ips_handler = command_handler<mobile_sync_local_ips>();
const CommandHandler mobile_sync_list_devices_handler = command_handler<mobile_sync_list_devices>();
const CommandHandler mobile_sync_open_pairing_handler = command_handler<mobile_sync_open_pairing>();
const CommandHandler mobile_sync_open_sync_window_handler =
    command_handler<mobile_sync_open_sync_window>();
const CommandHandler mobile_sync_close_handler = command_handler<mobile_sync_close>();
const CommandHandler mobile_sync_submit_phone_key_handler =
    command_handler<mobile_sync_submit_phone_key>();
const CommandHandler mobile_sync_confirm_handler = command_handler<mobile_sync_confirm>();
const CommandHandler mobile_sync_reject_handler = command_handler<mobile_sync_reject>();
const CommandHandler mobile_sync_revoke_device_handler =
    command_handler<mobile_sync_revoke_device>();
const CommandHandler mobile_sync_set_selection_handler =
    command_handler<mobile_sync_set_selection>();
const CommandHandler mobile_sync_submit_sync_request_handler =
    command_handler<mobile_sync_submit_sync_request>();
const CommandHandler mobile_app_download_handler = command_handler<mobile_app_download>();

}  // namespace lorvex::gui
