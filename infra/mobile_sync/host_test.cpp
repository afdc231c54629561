// The phone sync host against a phone written apart from it (testing/phone-sim, node with the
// noble libraries) over real sockets on 127.0.0.1: discovery, the code exchange, pairing with
// the compared number, signed sync and unpair, wrong codes, replayed and stale requests, a key
// unshared by the user; and the host's own rules over raw HTTP: framing, limits, the strike
// block, and the registry with its secrets.
#include "infra/mobile_sync/host.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <map>
#include <nlohmann/json.hpp>

#include "infra/platform/child_process.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace lorvex::mobile_sync {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The tests drive a real host over loopback sockets, with its secret store and its payload source
// replaced by in-memory fakes. The fixture loads a fresh host from a temporary folder and gives it
// a clock that a test can move. A test opens a window with bind_listener, then either runs a node
// process as the phone or writes raw HTTP bytes to the port. It then checks three views of the
// same event: what the phone received, what the host reports and what was stored. The host works
// on threads of its own, so state shared with it is guarded by mutexes or atomics, and teardown
// waits for it to go idle.
struct MemorySecrets final : common::SecretStorage {
  // Mutable because read_secret is const and still has to lock.
  mutable std::mutex mutex;
  std::map<std::string, std::string> values;
  // While true, write_secret fails and leaves the old value in place, which is how a test breaks a
  // pairing halfway.
  bool fail_writes = false;
  std::expected<std::optional<std::string>, common::SecretReadError> read_secret(
      std::string_view, std::string_view account) const override {
    std::lock_guard lock(mutex);
    auto it = values.find(std::string(account));
    // A missing account is a successful read of nothing, kept apart from a read that failed.
    if (it == values.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  std::expected<void, common::SecretReadError> write_secret(std::string_view service,
                                                            std::string_view account,
                                                            std::string_view secret) override {
    // The service name is checked on writes only; values are keyed by account alone.
    EXPECT_EQ(service, "com.corvane.lorvex.provider");
    std::lock_guard lock(mutex);
    if (fail_writes) return std::unexpected(common::SecretReadError{});
    values[std::string(account)] = std::string(secret);
    return {};
  }
  std::expected<void, common::SecretReadError> delete_secret(std::string_view,
                                                             std::string_view account) override {
    std::lock_guard lock(mutex);
    // Deleting an account that holds nothing also succeeds, and is recorded in deleted as well.
    values.erase(std::string(account));
    deleted.push_back(std::string(account));
    return {};
  }
  std::vector<std::string> deleted;
  // Takes the mutex itself, so a test must not hold it when calling this.
  std::optional<std::string> get(const std::string& account) {
    std::lock_guard lock(mutex);
    auto it = values.find(account);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
};

// A desktop whose shareable items are keys with a fake API key each; the payload lists the keys
// the selection shares, with their keys.
struct KeyProvider final : SyncPayloadProvider {
  // Guards keys, because a test adds an item while the host may be building a payload on another
  // thread.
  std::mutex mutex;
  std::vector<std::string> keys{"chat:a", "chat:b"};
  std::expected<std::string, HostError> build_sync_payload(std::span<const SelectionEntry> sel,
                                                           std::uint64_t revision,
                                                           std::string_view exported_at) override {
    // Starts as an empty object so that a selection sharing nothing gives {} and not null.
    json shared = json::object();
    std::lock_guard lock(mutex);
    for (const auto& key : keys) {
      for (const auto& e : sel) {
        // An item needs both an entry in keys and a selection entry with share set. With keys
        // chat:a and chat:b and a selection of a true, b false, the result is
        // {"chat:a":"sk-chat:a"}.
        if (e.key == key && e.share) shared[key] = "sk-" + key;
      }
    }
    return json{{"schema", "lxm-config-v1"},
                {"revision", revision},
                {"exportedAt", exported_at},
                {"keys", shared}}
        .dump();
  }
  std::vector<ShareableItem> list_shareable_items() override {
    std::lock_guard lock(mutex);
    std::vector<ShareableItem> out;
    for (const auto& k : keys) out.push_back({k, k, "chat", true});
    return out;
  }
  std::string desktop_name() override { return "Desk PC"; }
};

std::filesystem::path phone_dir() {
  return lorvex::testing::source_dir() / "testing" / "phone-sim";
}

// Runs one phone step in a new node process, passing the arguments as a single JSON string and
// reading the answer from standard output. No phone memory survives between calls, so the device
// id and secret have to be passed again each time. A call blocks until the script exits or the 60
// second limit ends it.
json phone(const std::string& step, const json& args) {
  auto out = platform::run_child("node", {(phone_dir() / "phone.mjs").string(), step, args.dump()},
                                 platform::ChildLimits{std::chrono::milliseconds(60'000)});
  EXPECT_TRUE(out.has_value());
  // An object is returned so that later lookups by name give null and fail their expectations
  // instead of throwing.
  if (!out) return json{{"error", "node did not run"}};
  EXPECT_EQ(out->exit_code, 0) << out->out << out->err;
  // Parsing without exceptions turns malformed output into a discarded value, so the test fails on
  // its checks and is not aborted here.
  return json::parse(out->out, nullptr, false);
}

class MobileSyncHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Checked before the host is made, so a missing install gives one clear failure and not a
    // string of node errors.
    if (!std::filesystem::exists(phone_dir() / "node_modules" / "@noble" / "curves")) {
      GTEST_FAIL() << "testing/phone-sim is not installed; run scripts/setup";
    }
    secrets_ = std::make_shared<MemorySecrets>();
    provider_ = std::make_shared<KeyProvider>();
    HostOptions options;
    options.discovery_address = "127.0.0.1";
    // Port 0 lets the system pick a free port, so parallel runs do not collide; tests read the
    // real one from discovery_port().
    options.discovery_port = 0;
    // The host's steady clock is the real one plus shift_, so a test can pass a deadline without
    // sleeping.
    options.steady_now = [this] { return std::chrono::steady_clock::now() + shift_.load(); };
    auto host =
        MobileSyncHost::load(dir_ / "mobile-sync" / "devices.json", secrets_, provider_, options);
    ASSERT_TRUE(host);
    host_ = *host;
    // The callback may run on a host thread, hence the lock around the list.
    host_->set_unpaired_callback([this](const std::string& id, const std::string& name) {
      std::lock_guard lock(events_mutex_);
      unpaired_.emplace_back(id, name);
    });
  }
  void TearDown() override {
    // The host is null when SetUp stopped early, and TearDown still runs then.
    if (host_) {
      host_->close_window();
      // The clock and the callback given to the host capture this fixture, and the members they
      // use are destroyed before host_. Work still running past this point would touch dead
      // members.
      EXPECT_TRUE(host_->wait_idle(15s));
    }
  }

  std::shared_ptr<SyncWindow> open_pairing() {
    auto session = create_pairing_session();
    EXPECT_TRUE(session);
    // The false flag with a session opens a pairing window lasting 120 seconds; sync windows in
    // these tests pass true and a null session.
    return host_->bind_listener(false, "127.0.0.1", 120, *session);
  }

  // Pairs a phone through the code exchange; returns the phone's view of the answer.
  json pair_phone(const std::string& device_id, std::vector<SelectionEntry> selection) {
    auto window = open_pairing();
    EXPECT_TRUE(window->listener_bound && window->discovery_bound);
    auto found = phone("discover1", {{"port", host_->discovery_port()}});
    EXPECT_EQ(found["kind"], "LXMR1");
    EXPECT_EQ(found["nonceEchoed"], true);
    EXPECT_EQ(found["host"], "127.0.0.1");
    EXPECT_EQ(found["port"], window->port);
    // Uses the port the phone discovered, not the one the test knows, so the discovery answer is
    // proved usable.
    auto code = phone("code", {{"port", found["port"]}, {"code", window->pairing->code}});
    // The URI the phone obtained by typing the code must equal the one the host builds itself, so
    // both routes lead to the same pairing.
    EXPECT_EQ(code["uri"], *host_->build_pairing_uri(*window));
    // The phone script writes its compared number here while it is still waiting, since its
    // standard output is read only after it exits.
    const auto sas_file = dir_ / ("sas-" + device_id);
    // The pair step does not return until the desktop decides, so it runs on another thread while
    // this one plays the user. The URI is copied into the lambda; the captured references stay
    // valid because the future is waited for before this function returns.
    auto paired = std::async(std::launch::async, [&, uri = code["uri"].get<std::string>()] {
      return phone("pair", {{"uri", uri},
                            {"deviceId", device_id},
                            {"name", "  Pixel 8  "},
                            {"sasFile", sas_file.string()}});
    });
    std::optional<PairingStatus> status;
    // Both sides must be ready: the host has registered the request and the phone has written its
    // number. Either may come first.
    EXPECT_TRUE(lorvex::testing::eventually([&] {
      status = host_->pairing_status(*window);
      return status.has_value() && std::filesystem::exists(sas_file);
    }));
    // The user compares the two numbers before allowing.
    EXPECT_EQ(status->sas, lorvex::testing::read_file(sas_file));
    // The phone sent the name with two spaces on each side; the host shows it trimmed.
    EXPECT_EQ(status->device_name, "Pixel 8");
    EXPECT_TRUE(status->awaiting_confirmation);
    auto confirmed = host_->confirm_pairing(std::move(selection));
    EXPECT_TRUE(confirmed);
    // Waits for the phone process, which can finish only now that the decision has been made.
    auto answer = paired.get();
    EXPECT_EQ(answer["sas"], status->sas);
    // Member order is part of the check: the secret has to come first in the answer.
    EXPECT_EQ(answer["firstMember"], "deviceSecret");
    EXPECT_EQ(answer["secretBytes"], 32);
    EXPECT_EQ(answer["revision"], host_->revision());
    // The stored secret and the one the phone received must be the same string, or later signed
    // requests could not match.
    EXPECT_EQ(secrets_->get("mobile-sync-device:" + device_id), answer["deviceSecret"]);
    EXPECT_EQ(host_->current_window(), nullptr);  // a decision ends the window
    return answer;
  }

  lorvex::testing::TempDir dir_;
  std::shared_ptr<MemorySecrets> secrets_;
  std::shared_ptr<KeyProvider> provider_;
  std::shared_ptr<MobileSyncHost> host_;
  // Atomic because the host reads it through steady_now on its own threads while a test changes
  // it.
  std::atomic<std::chrono::steady_clock::duration> shift_{std::chrono::steady_clock::duration{}};
  std::mutex events_mutex_;
  // Pairs of device id and name in the order the callback delivered them, guarded by
  // events_mutex_.
  std::vector<std::pair<std::string, std::string>> unpaired_;
};

// Returns a copy of base with the members of extra added, and extra wins where both have a name.
// Taking base by value leaves the shared arguments unchanged for the next call.
json with(json base, const json& extra) {
  base.update(extra);
  return base;
}

const std::string kDevice = "123e4567-e89b-12d3-a456-426614174000";

TEST_F(MobileSyncHostTest, PhonePairsSyncsAndUnpairs) {
  auto answer = pair_phone(kDevice, {{"chat:a", true}, {"chat:b", false}});
  EXPECT_EQ(answer["name"], "Desk PC");
  // The inner parentheses keep the commas in the braces from being read as separate macro
  // arguments.
  EXPECT_EQ(answer["payload"]["keys"], (json{{"chat:a", "sk-chat:a"}}));
  const std::string secret = answer["deviceSecret"];
  auto device = host_->find_device(kDevice);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->name, "Pixel 8");
  // Pairing already delivers a payload, so it counts as the first sync and both times are equal.
  EXPECT_EQ(device->created_at, device->last_sync_at);

  // The decision in pair_phone ended the pairing window, so syncing needs a new one.
  auto window = host_->bind_listener(true, "127.0.0.1", 300, nullptr);
  ASSERT_TRUE(window->listener_bound);
  // A paired phone finds the desktop again with a signed probe; a replayed probe gets nothing.
  auto found = phone("discover2", {{"port", host_->discovery_port()},
                                   {"deviceId", kDevice},
                                   {"secret", secret},
                                   {"repeat", 2}});
  EXPECT_EQ(found["replies"][0]["kind"], "LXMR2");
  EXPECT_EQ(found["replies"][0]["macValid"], true);
  EXPECT_EQ(found["replies"][0]["port"], window->port);
  EXPECT_TRUE(found["replies"][1].is_null());
  // The pairing-only probe is not answered in a sync window.
  EXPECT_TRUE(phone("discover1", {{"port", host_->discovery_port()}})["reply"].is_null());

  const json base{{"port", window->port}, {"deviceId", kDevice}, {"secret", secret}};
  // The same request goes out twice: the first is answered with the payload, the second is refused
  // as a replay.
  auto synced = phone("sync", with(base, {{"repeat", 2}}));
  // Fatal, because the checks below read members that exist only in a successful answer.
  ASSERT_EQ(synced["answers"][0]["ok"], true) << synced.dump();
  EXPECT_EQ(synced["answers"][0]["overhead"], 28);
  EXPECT_EQ(synced["answers"][0]["payload"]["keys"], (json{{"chat:a", "sk-chat:a"}}));
  EXPECT_EQ(synced["answers"][0]["revision"], host_->revision());
  EXPECT_EQ(synced["answers"][1]["code"], "replay");
  // Together with the next line this marks the edge of the accepted clock difference: 121 behind
  // is stale, while 120 ahead still passes.
  EXPECT_EQ(phone("sync", with(base, {{"tsOffset", -121}}))["answers"][0]["code"], "stale");
  EXPECT_EQ(phone("sync", with(base, {{"tsOffset", 120}}))["answers"][0]["ok"], true);

  // A new item is not shared with a phone paired before it existed.
  {
    std::lock_guard lock(provider_->mutex);
    // Added directly to the provider, so the host learns of the item only when it next asks for
    // the list.
    provider_->keys.push_back("chat:new");
  }
  auto with_new = phone("sync", base);
  EXPECT_EQ(with_new["answers"][0]["payload"]["keys"], (json{{"chat:a", "sk-chat:a"}}));
  // The sync also wrote the decision down: the new item now ends the stored selection with share
  // false, ready for the user to change.
  EXPECT_EQ(host_->find_device(kDevice)->selection.back(), (SelectionEntry{"chat:new", false}));

  // The user unshares the key: the next sync no longer carries it.
  ASSERT_TRUE(host_->set_selection(kDevice, {{"chat:a", false}, {"chat:b", true}}));
  auto after = phone("sync", base);
  EXPECT_EQ(after["answers"][0]["payload"]["keys"], (json{{"chat:b", "sk-chat:b"}}));

  // A sync request signed for sync is not an unpair request.
  EXPECT_EQ(phone("sync", with(base, {{"path", "/lxm/v1/unpair"}}))["answers"][0]["code"],
            "device_unknown");
  // The path and the signed label now agree, so the request is accepted.
  auto unpaired = phone("sync", with(base, {{"path", "/lxm/v1/unpair"}, {"label", "unpair"}}));
  EXPECT_EQ(unpaired["answers"][0]["ok"], true);
  {
    std::lock_guard lock(events_mutex_);
    // Exactly one event, carrying the name as it was before the record went away.
    EXPECT_EQ(unpaired_, (std::vector<std::pair<std::string, std::string>>{{kDevice, "Pixel 8"}}));
  }
  // Unpairing has to remove the record and the secret together; the last sync then fails as for a
  // phone never seen.
  EXPECT_FALSE(host_->find_device(kDevice));
  EXPECT_FALSE(secrets_->get("mobile-sync-device:" + kDevice));
  EXPECT_EQ(phone("sync", base)["answers"][0]["code"], "device_unknown");
}

TEST_F(MobileSyncHostTest, TheFifthWrongCodeClosesTheWindow) {
  auto window = open_pairing();
  // Picks a code sure to differ from the real one: normally 000000, or 000001 when the real code
  // happens to be 000000.
  std::string wrong = window->pairing->code == "000000" ? "000001" : "000000";
  for (int i = 1; i <= 5; ++i) {
    auto result = phone("code", {{"port", window->port}, {"code", wrong}});
    EXPECT_EQ(result["stage"], "confirm") << i;
    EXPECT_EQ(result["code"], "code_mismatch") << i;
    // After tries 1 to 4 the window must still be open; after the fifth it must be gone.
    EXPECT_EQ(host_->current_window() != nullptr, i < 5) << i;
  }
  // The test still owns the window object, so its final state can be read after the host has let
  // go of it.
  EXPECT_EQ(window->pairing->state, PairingState::Closed);
}

TEST_F(MobileSyncHostTest, RejectionAndClosingAnswerAWaitingPhone) {
  struct Case {
    bool reject;
    const char* code;
  };
  // Both ways of ending the wait run with the same device id, which works because neither may
  // leave a record or a secret behind.
  for (const Case c : {Case{true, "denied"}, Case{false, "window_closed"}}) {
    auto window = open_pairing();
    auto code = phone("code", {{"port", window->port}, {"code", window->pairing->code}});
    auto paired = std::async(std::launch::async, [&, uri = code["uri"].get<std::string>()] {
      return phone("pair", {{"uri", uri},
                            {"deviceId", kDevice},
                            {"name", "Phone"},
                            {"sasFile", (dir_ / "sas").string()}});
    });
    // The first phone has to be registered before the second tries, or the second would take its
    // place.
    ASSERT_TRUE(
        lorvex::testing::eventually([&] { return host_->pairing_status(*window).has_value(); }));
    // A second phone is turned away while the first waits.
    PairRequest second{1, b64url(*x25519_public(Key32{9})), kDevice, "Other", "ios"};
    // It is refused although it gives the same device id, so a waiting request cannot be replaced
    // by another key.
    EXPECT_EQ(host_->register_pair_request(*window, second).error(), AnswerCode::denied);
    if (c.reject) {
      EXPECT_TRUE(host_->reject_pairing());
    } else {
      host_->close_window();
    }
    // Also waits for the phone process, so the next round does not start while this one may still
    // write the sas file.
    EXPECT_EQ(paired.get()["code"], c.code);
    EXPECT_FALSE(host_->find_device(kDevice));
    EXPECT_TRUE(secrets_->values.empty());
  }
}

// Calls the host directly, without a phone process, to reach the point where the record has been
// made but its secret cannot be saved.
TEST_F(MobileSyncHostTest, ASecretThatCannotBeStoredTakesTheRecordBack) {
  auto window = open_pairing();
  CheckedPairRequest unused;
  auto key = x25519_public(Key32{1, 2, 3});
  PairRequest request{1, b64url(*key), kDevice, "Phone", "ios"};
  ASSERT_TRUE(host_->register_pair_request(*window, request));
  secrets_->fail_writes = true;
  auto failed = host_->confirm_pairing({{"chat:a", true}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().detail, "device_secret");
  EXPECT_FALSE(host_->find_device(kDevice));
  // The file is read back too, since a record removed only from memory would return at the next
  // load without a secret.
  auto reloaded =
      parse_devices_file(lorvex::testing::read_file(dir_ / "mobile-sync" / "devices.json"));
  ASSERT_TRUE(reloaded);
  EXPECT_TRUE(reloaded->devices.empty());
  // The window stays undecided, so the user can try again.
  secrets_->fail_writes = false;
  auto confirmed = host_->confirm_pairing({{"chat:a", true}});
  ASSERT_TRUE(confirmed);
  EXPECT_TRUE(secrets_->get("mobile-sync-device:" + kDevice));
  // Saving leaves no temporary file beside the device file.
  for (const auto& entry : std::filesystem::directory_iterator(dir_ / "mobile-sync")) {
    EXPECT_EQ(entry.path().filename(), "devices.json");
  }
  // The successful confirm was the decision, so there is nothing left to reject.
  EXPECT_FALSE(host_->reject_pairing());
}

// ---- raw HTTP ----

int connect_loopback(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  // Without this 20 second limit a host that never answers would hang the test; with it recv fails
  // and the reader returns what it has.
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Collects bytes until the host closes, the timeout passes or an error occurs, and does not tell
// these apart. An empty string therefore means no answer at all.
std::string read_until_close(int fd) {
  std::string out;
  char buf[4096];
  while (true) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// One request on one connection. Closing the sending side tells the host that no more bytes
// follow, so a truncated request cannot keep it waiting for the rest.
std::string exchange(std::uint16_t port, const std::string& request) {
  const int fd = connect_loopback(port);
  EXPECT_GE(fd, 0);
  // The host may refuse and close before everything is sent; without MSG_NOSIGNAL that would kill
  // the test process with SIGPIPE.
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  shutdown(fd, SHUT_WR);
  std::string out = read_until_close(fd);
  close(fd);
  return out;
}

// Returns what follows the first blank line; the 4 skips the two line breaks. A response without a
// blank line gives an empty body.
std::string body_of(const std::string& response) {
  auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

std::string post(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

TEST_F(MobileSyncHostTest, FramingLimitsAndStrikes) {
  auto window = host_->bind_listener(true, "127.0.0.1", 300, nullptr);
  const auto port = window->port;
  struct Case {
    std::string request;
    std::string status_line;
    std::string body;
  };
  const std::string ok = "HTTP/1.1 200 OK";
  // Two kinds of refusal appear here: broken framing gets a bare 400, while a well-framed request
  // with bad content gets 200 and a code in the body.
  const Case cases[] = {
      {"GET /lxm/v1/ping?x=1 HTTP/1.1\r\n\r\n", ok, R"({"v":1})"},
      {"GET /lxm/v1/ping HTTP/1.1 x\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"GET  /lxm/v1/ping HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"GET /lxm/v1/ping HTTP/2\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"POST /lxm/v1/sync HTTP/1.1\r\nTransfer-Encoding: identity\r\n\r\n",
       "HTTP/1.1 400 Bad Request", ""},
      {"GET /lxm/v1/" + std::string(8200, 'a') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request",
       ""},
      {post("/lxm/v1/sync", std::string(1025, ' ')), ok, R"({"ok":false,"code":"bad_request"})"},
      {post("/lxm/v1/sync", std::string(1024, ' ')), ok, R"({"ok":false,"code":"bad_request"})"},
      {post("/lxm/v1/pair", "{}"), ok, R"({"ok":false,"code":"window_closed"})"},
  };
  // The order matters, because the strikes add up for the address; a fifth strike among these
  // cases would turn later answers into rate_limited.
  for (const auto& c : cases) {
    auto response = exchange(port, c.request);
    EXPECT_TRUE(response.starts_with(c.status_line)) << c.request.substr(0, 60) << response;
    EXPECT_EQ(body_of(response), c.body) << c.request.substr(0, 60);
  }
  // Those were three strikes (the code answers; framing failures count none). Two more block
  // the address, for a valid ping and for discovery too.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(body_of(exchange(port, "get /lxm/v1/ping HTTP/1.1\r\n\r\n")),
              R"({"ok":false,"code":"bad_request"})");
  }
  EXPECT_EQ(body_of(exchange(port, "GET /lxm/v1/ping HTTP/1.1\r\n\r\n")),
            R"({"ok":false,"code":"rate_limited"})");
  EXPECT_EQ(phone("discover2", {{"port", host_->discovery_port()},
                                {"deviceId", kDevice},
                                {"secret", std::string(43, 'A')}})["replies"][0],
            nullptr);
}

TEST_F(MobileSyncHostTest, ContinueAndTheFifthConnection) {
  auto window = host_->bind_listener(true, "127.0.0.1", 300, nullptr);
  const int fd = connect_loopback(window->port);
  const std::string head =
      "POST /lxm/v1/sync HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n";
  // Only the head is sent, and the body is held back until the interim answer arrives, as a client
  // using Expect does.
  send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  char interim[64] = {};
  const ssize_t n = recv(fd, interim, sizeof interim - 1, 0);
  // A failed recv returns -1, which would become a huge length; the maximum with 0 turns it into
  // an empty string.
  EXPECT_EQ(std::string(interim, static_cast<std::size_t>(std::max<ssize_t>(n, 0))),
            "HTTP/1.1 100 Continue\r\n\r\n");
  send(fd, "{}", 2, MSG_NOSIGNAL);
  shutdown(fd, SHUT_WR);
  EXPECT_EQ(body_of(read_until_close(fd)), R"({"ok":false,"code":"bad_request"})");
  close(fd);

  // Four connections that send nothing yet hold every slot; the fifth is refused at once.
  std::vector<int> held;
  for (int i = 0; i < 4; ++i) held.push_back(connect_loopback(window->port));
  // Connecting succeeds before the host has taken the connection, so the test waits for the count
  // of 4; otherwise the fifth could get a free slot.
  ASSERT_TRUE(lorvex::testing::eventually([&] { return window->active_connections.load() == 4; }));
  const int fifth = connect_loopback(window->port);
  shutdown(fifth, SHUT_WR);
  EXPECT_EQ(body_of(read_until_close(fifth)), R"({"ok":false,"code":"rate_limited"})");
  close(fifth);
  // Ends each held connection and reads until the host closes it, so the slots are free before
  // teardown waits for idle.
  for (int h : held) {
    shutdown(h, SHUT_WR);
    read_until_close(h);
    close(h);
  }
}

TEST_F(MobileSyncHostTest, WindowsExpireAndTheStoredPortComesBack) {
  auto window = open_pairing();
  const auto port = window->port;
  ASSERT_NE(host_->current_window(), nullptr);
  // One second past the 120 second life of the window.
  shift_.store(std::chrono::seconds(121));
  // Asking for the current window is what notices the expiry, and the session is closed along with
  // it.
  EXPECT_EQ(host_->current_window(), nullptr);
  EXPECT_EQ(window->pairing->state, PairingState::Closed);
  shift_.store({});
  // Lets the old window finish before its port is read from the file and bound again.
  ASSERT_TRUE(host_->wait_idle(15s));
  auto stored =
      parse_devices_file(lorvex::testing::read_file(dir_ / "mobile-sync" / "devices.json"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->lan_port, port);
  auto next = host_->bind_listener(true, "127.0.0.1", 300, nullptr);
  EXPECT_EQ(next->port, port);
}

TEST_F(MobileSyncHostTest, RegistryRules) {
  // Loading: a broken file fails, the legacy key is expanded.
  lorvex::testing::TempDir other;
  // A valid object followed by one stray character, so a parser that stops at the closing brace
  // would wrongly accept it.
  other.write("mobile-sync/devices.json", "{}x");
  EXPECT_FALSE(MobileSyncHost::load(other / "mobile-sync" / "devices.json", secrets_, provider_));
  other.write("mobile-sync/devices.json",
              R"({"devices":[{"deviceId":"d","name":"n","platform":"ios","createdAt":1,
                  "selection":{"entries":[{"key":"chat:a","share":true}]}}]})");
  auto host = MobileSyncHost::load(other / "mobile-sync" / "devices.json", secrets_, provider_);
  ASSERT_TRUE(host);
  // Listing appends the items the phone has not been asked about, unshared.
  auto listed = (*host)->list_devices_with_new_items();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].selection,
            (std::vector<SelectionEntry>{{"chat:a", true}, {"chat:b", false}}));
  // The stored id is a small d, so ids are compared with case.
  EXPECT_EQ((*host)->set_selection("D", {}).error(), AnswerCode::device_unknown);
  // Revoking an unknown id still deletes its secret entry.
  secrets_->values["mobile-sync-device:zz"] = "x";
  EXPECT_TRUE((*host)->revoke_device("zz"));
  EXPECT_FALSE(secrets_->get("mobile-sync-device:zz"));
  // The device that was loaded stays; only the unknown id was cleaned up.
  EXPECT_EQ((*host)->list_devices().size(), 1u);
}

}  // namespace
}  // namespace lorvex::mobile_sync
