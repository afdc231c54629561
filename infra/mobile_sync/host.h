// The phone sync host: a small HTTP server on one private IPv4 address and a UDP discovery
// responder that exist only while the user holds a pairing window (120 s) or a sync window
// (300 s) open. It keeps the device registry ("mobile-sync/devices.json" under the app home, the
// device secrets in the secret store under "mobile-sync-device:<id>"), pairs phones through an
// X25519 exchange the user confirms by comparing six digits (a phone that only knows the
// six-digit pairing code first runs a ristretto255 PAKE to learn the pairing URI), and serves
// signed, sealed sync and unpair requests of paired phones.
//
// Guards: only private or local peers are served (others get 403, discovery ignores them); five
// failed requests within a minute block an address for a minute, for the routes and discovery
// alike; a window serves at most four connections at once; bodies over 1 KiB are refused;
// signed requests must lie within 120 s of the desktop clock and use a fresh nonce; the fifth
// wrong code proof closes the pairing window; every random value comes from getrandom(2).
//
// Threads: per open window one accept thread and one discovery thread, and one thread per
// served connection. Every thread holds a reference to the host and ends within its time-outs
// once the window is closed or expires; `wait_idle` waits for them. Locks (never two at once):
// the session lock (window slot, pairing session slot, limiter, nonce memory), the devices lock
// (registry and file), each pairing session's own lock, and the unpaired-callback lock. The
// secret store and the payload provider are called with no lock held.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/mobile_sync/devices_file.h"
#include "core/mobile_sync/http_frame.h"
#include "core/mobile_sync/protocol.h"
#include "infra/common/secret_reader.h"
#include "infra/mobile_sync/crypto.h"

namespace lorvex::mobile_sync {

inline constexpr std::uint16_t kDiscoveryPort = 47821;
inline constexpr std::string_view kDeviceSecretPrefix = "mobile-sync-device:";

// One item a phone may receive: its selection key, display text, group and whether a key is
// stored for it.
struct ShareableItem {
  std::string key;
  std::string label;
  std::string group;
  bool has_secret = false;
};

// How the host reaches the desktop: the payload for a selection (compact JSON text of the
// payload object; failures carry the detail "payload_unavailable"), the shareable items (empty
// when the desktop state cannot be read) and the desktop's display name. Called from host
// threads and commands alike, never under a host lock.
class SyncPayloadProvider {
 public:
  virtual ~SyncPayloadProvider() = default;
  virtual std::expected<std::string, HostError> build_sync_payload(
      std::span<const SelectionEntry> selection, std::uint64_t revision,
      std::string_view exported_at) = 0;
  virtual std::vector<ShareableItem> list_shareable_items() = 0;
  virtual std::string desktop_name() = 0;
};

enum class PairingState { Waiting, Confirmed, Rejected, Closed };

struct PendingPairRequest {
  std::string device_id;
  std::string name;
  std::string platform;
  Key32 phone_key{};
};

struct CodeSession {
  std::chrono::steady_clock::time_point expires;
  Key32 mac_key{};
  Key32 encryption_key{};
  PeerAddress peer;
};

// The state of one pairing window. Everything below `lock` is guarded by it.
struct PairingSession {
  std::string code;
  Key32 private_key{};
  Key32 public_key{};
  std::array<std::uint8_t, 16> token{};

  std::mutex lock;
  std::condition_variable decision;
  std::optional<PendingPairRequest> pending;
  std::optional<std::string> sas;
  std::optional<Key32> pairing_key;
  std::optional<Bytes> confirmation;
  std::optional<CodeSession> code_session;
  std::uint32_t failed_code_confirmations = 0;
  PairingState state = PairingState::Waiting;
  bool deciding = false;  // a confirmation is being built; a second decision is refused

  ~PairingSession();
};

// A fresh session: X25519 key pair, 16-byte token and six-digit code, all from getrandom(2).
std::expected<std::shared_ptr<PairingSession>, HostError> create_pairing_session();

struct SyncWindow {
  std::string host_address;
  std::chrono::steady_clock::time_point deadline;
  std::shared_ptr<PairingSession> pairing;
  std::atomic<std::uint64_t> active_connections{0};
  std::uint16_t port = 0;
  bool sync_window = false;
  bool listener_bound = false;
  bool discovery_bound = false;
  std::atomic<bool> closed{false};
};

struct HostOptions {
  // Where the discovery responder listens; tests use 127.0.0.1 and port 0 (the bound port is
  // then `MobileSyncHost::discovery_port()`).
  std::string discovery_address = "0.0.0.0";
  std::uint16_t discovery_port = kDiscoveryPort;
  // The clocks; tests shift them to reach deadlines and expiries.
  std::function<std::chrono::steady_clock::time_point()> steady_now;
  std::function<std::int64_t()> unix_now;
};

struct PairPreview {
  std::string device_id;
  std::string name;
  std::string platform;
  std::string sas;
};

struct PairingConfirmation {
  MobileDevice device;
  Bytes sealed;
};

struct PairingStatus {
  std::string device_name;
  std::string platform;
  std::string sas;
  bool awaiting_confirmation = false;
};

class MobileSyncHost : public std::enable_shared_from_this<MobileSyncHost> {
 public:
  // Loads the device file (missing: empty registry; unreadable or broken: the error with detail
  // "device_store").
  static std::expected<std::shared_ptr<MobileSyncHost>, HostError> load(
      std::filesystem::path devices_file, std::shared_ptr<common::SecretStorage> secrets,
      std::shared_ptr<SyncPayloadProvider> provider, HostOptions options = {});

  MobileSyncHost(const MobileSyncHost&) = delete;
  MobileSyncHost& operator=(const MobileSyncHost&) = delete;

  void set_unpaired_callback(std::function<void(const std::string&, const std::string&)> cb);
  SyncPayloadProvider& provider() { return *provider_; }

  // Windows. Binding never fails: a socket that cannot be bound leaves its flag false.
  std::shared_ptr<SyncWindow> bind_listener(bool sync_window, const std::string& ipv4,
                                            std::uint64_t seconds,
                                            std::shared_ptr<PairingSession> pairing);
  // Closes the open window; its pairing session becomes Closed and waiters wake.
  void close_window();
  // Ends the open window after a decision; the session keeps its state.
  void end_window();
  std::shared_ptr<SyncWindow> current_window();
  std::uint16_t discovery_port() const { return discovery_port_.load(); }

  // Pairing.
  std::expected<PairPreview, AnswerCode> register_pair_request(const SyncWindow& window,
                                                               const PairRequest& request);
  std::optional<std::string> build_pairing_uri(const SyncWindow& window);
  std::optional<PairingStatus> pairing_status(const SyncWindow& window);
  // The user's decisions on the open pairing window.
  std::expected<PairingConfirmation, HostError> confirm_pairing(
      std::vector<SelectionEntry> selection);
  std::expected<void, HostError> reject_pairing();

  // Sync.
  std::expected<Bytes, AnswerCode> build_sync_answer(const SyncRequest& request, std::int64_t now);

  // Registry.
  std::vector<MobileDevice> list_devices_with_new_items();
  std::vector<MobileDevice> list_devices();
  std::optional<MobileDevice> find_device(std::string_view device_id);
  std::expected<void, HostError> revoke_device(const std::string& device_id);
  // device_unknown, or bad_request when the file cannot be written.
  std::expected<void, AnswerCode> set_selection(const std::string& device_id,
                                                std::vector<SelectionEntry> entries);
  std::uint64_t revision();

  // Routing one request as the listener does; exposed for the desktop's offline road.
  std::expected<Bytes, AnswerCode> route(std::string_view method, std::string_view path,
                                         const PeerAddress& peer, std::string_view body);

  // Waits until no window thread of this host runs; false on time-out.
  bool wait_idle(std::chrono::milliseconds timeout);

  ~MobileSyncHost();

 private:
  MobileSyncHost(std::filesystem::path path, DevicesFile file,
                 std::shared_ptr<common::SecretStorage> secrets,
                 std::shared_ptr<SyncPayloadProvider> provider, HostOptions options);

  struct ThreadToken;
  friend struct ThreadToken;
  std::chrono::steady_clock::time_point steady_now() const;
  std::int64_t unix_now() const;
  bool save_locked();
  std::shared_ptr<PairingSession> take_window_locked(std::shared_ptr<SyncWindow>& window);
  void start_thread(std::function<void()> body);

  void run_accept_loop(std::shared_ptr<SyncWindow> window, int listener);
  void serve_connection(std::shared_ptr<SyncWindow> window, int fd);
  void run_discovery(std::shared_ptr<SyncWindow> window, int socket);

  std::expected<Bytes, AnswerCode> handle_pair(std::string_view body);
  std::expected<Bytes, AnswerCode> handle_code_hello(const PeerAddress& peer,
                                                     std::string_view body);
  std::expected<Bytes, AnswerCode> handle_code_confirm(const PeerAddress& peer,
                                                       std::string_view body);
  std::expected<Bytes, AnswerCode> handle_sync(std::int64_t now, std::string_view body);
  std::expected<Bytes, AnswerCode> handle_unpair(std::int64_t now, std::string_view body);

  struct Authenticated {
    MobileDevice device;
    Key32 secret{};
    ReplayMemory::Nonce nonce{};
  };
  std::expected<Authenticated, AnswerCode> check_device_proof(
      const std::string& device_id, std::int64_t ts, const std::optional<Bytes>& nonce,
      const std::optional<Bytes>& tag, std::string_view label, std::int64_t now);
  std::optional<Key32> fetch_device_secret(const std::string& device_id);
  bool refresh_selections(std::span<const std::string> keys, const std::string* only_device);

  std::optional<Bytes> discovery_reply(const SyncWindow& window,
                                       std::span<const std::uint8_t> datagram,
                                       const PeerAddress& sender);

  std::filesystem::path path_;
  std::shared_ptr<common::SecretStorage> secrets_;
  std::shared_ptr<SyncPayloadProvider> provider_;
  HostOptions options_;
  std::atomic<std::uint16_t> discovery_port_{0};

  std::mutex devices_lock_;
  DevicesFile file_;

  std::mutex session_lock_;
  ReplayMemory replay_;
  AddressLimiter limiter_;
  std::shared_ptr<SyncWindow> window_;
  std::shared_ptr<PairingSession> pairing_;

  std::mutex callback_lock_;
  std::function<void(const std::string&, const std::string&)> unpaired_;

  std::mutex threads_lock_;
  std::condition_variable threads_done_;
  std::size_t running_threads_ = 0;
};

// The discovery reply proof: HMAC-SHA256(request key, reply label || id || cnonce || address ||
// port).
std::optional<Key32> discovery_reply_mac(const Key32& request_key,
                                         std::span<const std::uint8_t> device_id,
                                         std::span<const std::uint8_t> cnonce,
                                         std::span<const std::uint8_t> address, std::uint16_t port);
// HKDF-SHA256 with an empty salt over the device secret, info the auth label.
std::optional<Key32> derive_auth_key(const Key32& device_secret);

// The machine's private IPv4 addresses, ranked (192.168, 10, 172.16, 100.64; no loopback).
std::vector<std::string> list_private_ipv4();

}  // namespace lorvex::mobile_sync
