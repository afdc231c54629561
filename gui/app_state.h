// `AppState`: the one record of shared handles that every command receives and background work
// clones parts of. Each field is a reference-counted handle to an object that lives as long as
// anyone holds it, so copying the record is cheap and keeps the services alive for the copy's
// lifetime. It is built once (start-up, or the headless test driver) and never replaced.
//
// Fields, in order: the vault-path slot, the vault slot, the credential store, the secret store,
// the HTTP transport, the vault access gate, the runtime services hub, the event-sink slot, the
// editor request registry, the mobile sync service and `config_file_in_use` (true: commands read
// and write config.toml; false: built-in defaults only), the cancellation flags of running
// imports, the deck-template questions chat turns wait on, and the chat staging maps.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gui/chat_staging_state.h"
#include "gui/deck_prompts.h"
#include "gui/events.h"
#include "gui/runtime_services.h"
#include "gui/vault_access.h"
#include "infra/platform/secret_store.h"

namespace lorvex::mobile_sync {
class MobileSyncHost;
}
namespace lorvex::web_search {
struct FetchNetwork;
}

namespace lorvex::gui {

// The platform account credential (one entry of the account service in the secret backend).
class CredentialStore {
 public:
  explicit CredentialStore(std::shared_ptr<platform::SecretBackend> backend);
  // The stored credential text, or nothing.
  std::expected<std::optional<std::string>, platform::SecretError> load();
  std::expected<void, platform::SecretError> save(std::string_view credential);
  std::expected<void, platform::SecretError> remove();

 private:
  std::shared_ptr<platform::SecretBackend> backend_;
};

// The shared HTTP settings of platform calls: a request client (10 s to connect, 60 s for the
// whole request) and a stream client (10 s to connect, no whole-request limit).
struct HttpTransport {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds request_timeout{60'000};
  std::chrono::milliseconds stream_timeout{0};
};

// Staged editor images, pending remote-data confirmations and running editor requests.
struct StagedEditorAsset {
  std::string name;
  std::string mime;
  std::string source_location;
  std::string data;
  std::optional<std::string> document_id;
};
// One remote-data confirmation: what the user was shown and agreed to, and when.
struct RemoteConfirmation {
  int kind = 0;
  std::string provider;
  std::string data_boundary;
  std::string endpoint;
  std::string account_session_id;
  std::string tenant_id;
  std::string user_id;
  std::optional<std::string> sub_user_id;
  std::chrono::steady_clock::time_point issued_at;
};
// One running editor AI request: `cancel` is set once and never cleared; `finished` (under
// `mutex`, which is also held while the request's events are emitted) once its terminal event
// went out.
struct EditorRequestFlags {
  std::atomic<bool> cancel{false};
  std::mutex mutex;
  bool finished = false;
};
struct EditorRequestRegistry {
  std::mutex staged_mutex;
  std::map<std::string, StagedEditorAsset> staged;
  std::mutex confirmations_mutex;
  std::map<std::string, RemoteConfirmation> confirmations;
  std::mutex requests_mutex;
  std::map<std::string, std::shared_ptr<EditorRequestFlags>> requests;
};

// The phone sync host of the program (infra/mobile_sync), created by the first mobile sync
// command and kept until the program ends; its mutex guards only the slot.
struct MobileSyncService {
  std::mutex host_mutex;
  std::shared_ptr<mobile_sync::MobileSyncHost> host;
  std::atomic<bool> enabled{true};
  // Where the discovery responder listens and how the machine's private addresses are listed,
  // read when the host is created; the test hosts point both at the loopback interface.
  std::string discovery_address = "0.0.0.0";
  std::uint16_t discovery_port = 47821;
  std::function<std::vector<std::string>()> local_addresses;  // empty: the network adapters
};
// Closes the window of a running host; nothing when none runs.
void close_mobile_sync_window(MobileSyncService& service);

// The cancellation flags of the imports that are running, by task id. An import inserts its flag
// before it writes its task row and removes it when it ends; cancelling sets the flag.
struct RunningImports {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> flags;
};
// Sets the flag of a running import; false when no import runs under that id.
bool cancel_running_import(RunningImports& imports, std::string_view task_id);

// The data-boundary statements the user was shown before a classification, by the one-time
// confirmation id issued for each (memory only; at most one id per statement).
struct ClassifyStatement {
  std::string target_key;
  std::string provider_name;
  std::string endpoint;
  std::string data_boundary;
  bool operator==(const ClassifyStatement&) const = default;
};
struct PendingClassifyConfirmations {
  std::mutex mutex;
  std::map<std::string, ClassifyStatement, std::less<>> by_id;  // under mutex
};

struct AppState {
  std::shared_ptr<VaultPathSlot> vault_path;
  std::shared_ptr<VaultSlot> vault_slot;
  std::shared_ptr<CredentialStore> credentials;
  std::shared_ptr<platform::SecretStore> secrets;
  std::shared_ptr<HttpTransport> transport;
  std::shared_ptr<VaultAccessGate> gate;
  std::shared_ptr<RuntimeServices> runtime;
  std::shared_ptr<EventSinkSlot> events;
  std::shared_ptr<EditorRequestRegistry> editor_requests;
  std::shared_ptr<MobileSyncService> mobile_sync;
  bool config_file_in_use = true;
  std::shared_ptr<RunningImports> running_imports = std::make_shared<RunningImports>();
  // The deck-template questions chat turns wait on, by request id.
  std::shared_ptr<PendingDeckPrompts> pending_deck_prompts = std::make_shared<PendingDeckPrompts>();
  // Images and documents staged for the next chat message; emptied whenever the per-vault
  // runtime stops or starts.
  std::shared_ptr<ChatStaging> chat_staging = std::make_shared<ChatStaging>();
  std::shared_ptr<PendingClassifyConfirmations> pending_classify =
      std::make_shared<PendingClassifyConfirmations>();
  // How record images are downloaded (resolver and address rule of the guarded fetch); none: the
  // system resolver and public addresses only. Test hosts point it at their loopback sites.
  std::shared_ptr<const web_search::FetchNetwork> image_fetch_network;

  void emit(AppEvent event, nlohmann::json payload) const;
};

// The handles background work takes (start-up check, per-vault runtime, chat services).
struct ServiceHandles {
  std::shared_ptr<RuntimeServices> runtime;
  std::shared_ptr<EventSinkSlot> events;
  std::shared_ptr<platform::SecretStore> secrets;
  std::shared_ptr<CredentialStore> credentials;
  std::shared_ptr<HttpTransport> transport;
  bool config_file_in_use = true;
  std::shared_ptr<PendingDeckPrompts> pending_deck_prompts = std::make_shared<PendingDeckPrompts>();
};
ServiceHandles service_handles(const AppState& state);

struct AppStateOptions {
  std::shared_ptr<platform::SecretStore> secrets;  // none: open_secret_store()
  std::optional<std::filesystem::path> startup_vault_path;
  bool config_file_in_use = true;
};

// Builds the record: empty slots, the discarding event sink, the gate at 0.
AppState make_app_state(AppStateOptions options);

// Stops the per-vault workers, in this order: cancel every chat request (through the chat
// scheduler, which keeps running); stop the agent scheduler and then the crawler scheduler (each
// waited for at most 5 s); stop the chat scheduler without waiting; stop a GPU probe; raise the
// runner's stop flag;
// forget the open vault; clear the indexing flag; stop the RAG runner (at most 5 s); cancel and
// forget every editor request. Never fails; waits run on the calling thread.
void stop_runtime_workers(RuntimeServices& runtime, EditorRequestRegistry& editor_requests);

// stop_runtime_workers, empties both chat staging maps, then empties the vault slot (the vault
// closes when its last handle goes).
void close_vault_runtime(const AppState& state);

}  // namespace lorvex::gui
