// The mobile sync commands through the real dispatcher, the host bound to 127.0.0.1 only: what
// needs a vault, the bind address rules, the offline pairing road (phone key text in, the
// number both sides compute, the sealed grant out and opened with the phone's own key), a second
// decision refused, selections, revocation, and the QR code of the download tiles.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/mobile_sync/protocol.h"
#include "gui/app_state.h"
#include "gui/testing/headless_driver.h"
#include "infra/mobile_sync/crypto.h"
#include "infra/mobile_sync/host.h"
#include "testing/http_server.h"

namespace lorvex::gui {
namespace {

using json = nlohmann::json;
namespace ms = mobile_sync;
using testing::HeadlessDriver;

// Each test gets a fresh driver and so a fresh service without a host. The loopback settings have
// to be in place before the first command, since that command creates the host.
class MobileSyncCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    driver_.state().mobile_sync->discovery_address = "127.0.0.1";
    // Port 0 lets the system pick a free port, so runs side by side do not collide.
    driver_.state().mobile_sync->discovery_port = 0;
    driver_.state().mobile_sync->local_addresses = [] {
      return std::vector<std::string>{"127.0.0.1"};
    };
  }
  void TearDown() override {
    // Closing comes before the wait, as an open window could keep the host busy. The command also
    // creates the host if the test never did, so the null check below matters only when that
    // creation failed.
    driver_.call("mobile_sync_close");
    std::shared_ptr<ms::MobileSyncHost> host = driver_.state().mobile_sync->host;
    if (host) EXPECT_TRUE(host->wait_idle(std::chrono::seconds(15)));
  }
  // ASSERT_TRUE leaves only this helper, not the test that called it, so after a failure here the
  // test goes on without a vault.
  void open_vault() {
    auto opened = driver_.call("vault_init", {{"path", (driver_.home() / "m.vault").string()}});
    ASSERT_TRUE(opened.ok) << opened.value.dump();
  }
  HeadlessDriver driver_;
};

// Picks one parameter out of the pairing link. It looks for "&key=" first and for "?key=" when the
// parameter is the first one. The key has to be present, as there is no handling for a missing
// one.
std::string query_value(const std::string& uri, const std::string& key) {
  const auto at = uri.find("&" + key + "=");
  const auto start = at == std::string::npos ? uri.find("?" + key + "=") : at;
  // Skips the separator, the key and the equals sign: for "?h=" that is 1 + 2 = 3 characters.
  const auto from = start + key.size() + 2;
  // For the last parameter find() gives npos, and the length is then so large that substr simply
  // runs to the end.
  return uri.substr(from, uri.find('&', from) - from);
}

TEST_F(MobileSyncCommands, WhatNeedsAVaultAndWhatIsRefused) {
  auto status = driver_.call("mobile_sync_status");
  ASSERT_TRUE(status.ok) << status.value.dump();
  EXPECT_EQ(status.value["vaultOpen"], false);
  EXPECT_EQ(status.value["candidates"], json::array());
  // The braces build an array with one element, not a string, which is the shape privateIps has.
  EXPECT_EQ(status.value["privateIps"], (json{"127.0.0.1"}));
  struct Case {
    const char* command;
    json args;
    const char* code;
  };
  // The first three stop at the vault check, before their arguments matter. The last two do not
  // ask for a vault, so their errors come from the host, which has neither a window nor that
  // phone.
  const Case without_vault[] = {
      {"mobile_sync_open_pairing", json::object(), "MOBILE_SYNC_VAULT_REQUIRED"},
      {"mobile_sync_open_sync_window", json::object(), "MOBILE_SYNC_VAULT_REQUIRED"},
      {"mobile_sync_submit_sync_request", {{"text", "e30"}}, "MOBILE_SYNC_VAULT_REQUIRED"},
      {"mobile_sync_reject", json::object(), "MOBILE_SYNC_WINDOW_CLOSED"},
      {"mobile_sync_set_selection",
       {{"deviceId", "x"}, {"selection", {{"entries", json::array()}}}},
       "MOBILE_SYNC_DEVICE_UNKNOWN"},
  };
  for (const auto& c : without_vault) {
    auto r = driver_.call(c.command, c.args);
    EXPECT_TRUE(r.rejected_with(c.code)) << c.command << r.value.dump();
  }
  open_vault();
  const Case with_vault[] = {
      {"mobile_sync_open_pairing", {{"bindIp", "192.168.001.020"}}, "MOBILE_SYNC_INVALID_INPUT"},
      {"mobile_sync_open_pairing", {{"bindIp", "8.8.8.8x"}}, "MOBILE_SYNC_INVALID_INPUT"},
      {"mobile_sync_open_pairing", {{"bindIp", "8.8.8.8"}}, "MOBILE_SYNC_BAD_REQUEST"},
      {"mobile_sync_open_pairing", {{"bindIp", "172.32.0.1"}}, "MOBILE_SYNC_BAD_REQUEST"},
      {"mobile_sync_submit_phone_key", {{"text", "e30"}}, "MOBILE_SYNC_WINDOW_CLOSED"},
      {"mobile_sync_confirm",
       {{"selection", {{"entries", json::array()}}}},
       "MOBILE_SYNC_WINDOW_CLOSED"},
      {"mobile_sync_confirm", {{"selection", {{"entries", {{{"share", true}}}}}}}, "INVALID_INPUT"},
  };
  for (const auto& c : with_vault) {
    auto r = driver_.call(c.command, c.args);
    EXPECT_TRUE(r.rejected_with(c.code)) << c.command << " " << c.args.dump() << r.value.dump();
  }
  // A sync request while only a pairing window is open finds no sync window.
  ASSERT_TRUE(driver_.call("mobile_sync_open_pairing").ok);
  EXPECT_TRUE(driver_.call("mobile_sync_submit_sync_request", {{"text", "e30"}})
                  .rejected_with("MOBILE_SYNC_WINDOW_CLOSED"));
  // Opened while the pairing window is still there; the later answers show that the sync window
  // has become the current one.
  auto sync = driver_.call("mobile_sync_open_sync_window");
  ASSERT_TRUE(sync.ok);
  EXPECT_EQ(sync.value["kind"], "sync");
  // The command that opens a sync window says false, while the status below says true for the same
  // window.
  EXPECT_EQ(sync.value["discoveryAvailable"], false);
  // A sync window has no pairing session, so there is nothing to scan or type.
  EXPECT_TRUE(sync.value["ticket"].is_null() && sync.value["code"].is_null());
  auto after = driver_.call("mobile_sync_status");
  EXPECT_EQ(after.value["window"]["discoveryAvailable"], true);
  // BAD_REQUEST in place of WINDOW_CLOSED shows that the window check was passed and that the text
  // itself was refused, for its padding.
  EXPECT_TRUE(driver_.call("mobile_sync_submit_sync_request", {{"text", "e30="}})
                  .rejected_with("MOBILE_SYNC_BAD_REQUEST"));
}

TEST_F(MobileSyncCommands, OfflinePairingRoad) {
  open_vault();
  // The blanks around the address are trimmed before it is parsed.
  auto window = driver_.call("mobile_sync_open_pairing", {{"bindIp", " 127.0.0.1 "}});
  ASSERT_TRUE(window.ok) << window.value.dump();
  EXPECT_EQ(window.value["kind"], "pairing");
  EXPECT_EQ(window.value["host"], "127.0.0.1");
  EXPECT_EQ(window.value["lanAvailable"], true);
  // The window lasts 120 seconds and the rest is rounded down, so 119 is what a quick run sees.
  EXPECT_GE(window.value["expiresInSecs"].get<int>(), 119);
  EXPECT_EQ(window.value["code"].get<std::string>().size(), 6u);
  const std::string ticket = window.value["ticket"];
  EXPECT_TRUE(ticket.starts_with("lorvex-pair://v1?h=127.0.0.1&p="));
  EXPECT_TRUE(window.value["qrSvg"].get<std::string>().starts_with("<svg "));

  // The phone's side: its own key pair, the desktop key and token from the ticket.
  ms::Key32 phone_private{};
  ASSERT_TRUE(ms::random_bytes(phone_private));
  const auto phone_public = *ms::x25519_public(phone_private);
  // The exact variants also check the length: 32 bytes for the desktop's public key and 16 for the
  // token.
  const auto desktop_key = *ms::b64url_decode_exact(query_value(ticket, "k"), 32);
  const auto token = *ms::b64url_decode_exact(query_value(ticket, "t"), 16);
  ms::Key32 desktop{};
  std::copy(desktop_key.begin(), desktop_key.end(), desktop.begin());
  // X25519 gives both sides the same secret from their own private key and the other's public key,
  // so the desktop's result can be checked without looking into the host.
  const auto shared = *ms::x25519_shared(phone_private, desktop);
  // Token, shared secret and label all enter the key. A change to any of them on one side gives
  // another key, and the sas and the grant would no longer match.
  const auto pairing_key = *ms::hkdf_sha256(token, shared, "lorvex-mobile-pair-v1");
  // The sas comes from the pairing key, so equal numbers on both screens mean that both hold the
  // same key.
  const auto sas = ms::sas_from_bytes(*ms::hkdf_sha256({}, pairing_key, "lxm-sas-v1"));

  const std::string device_id = "{0f8fad5b-d9cb-469f-a165-70867728950e}";
  // The blanks around the name are there on purpose: the preview below has to show "Pad".
  const json request{{"v", 1},
                     {"pk", ms::b64url(phone_public)},
                     {"deviceId", device_id},
                     {"name", "  Pad  "},
                     {"platform", "ios"}};
  // Both dump() results are temporaries that live until the end of the whole expression, so the
  // pointer is good while b64url reads it. They are the same text, so the length of one fits the
  // other.
  std::string text = ms::b64url(std::span(
      reinterpret_cast<const std::uint8_t*>(request.dump().data()), request.dump().size()));
  // Padding is refused; line breaks and blanks inside the text are not.
  EXPECT_TRUE(driver_.call("mobile_sync_submit_phone_key", {{"text", text + "="}})
                  .rejected_with("MOBILE_SYNC_BAD_REQUEST"));
  std::string spread = text.substr(0, 10) + "\n  \t" + text.substr(10);
  // This also shows that the padded attempt before it did not use up the window's one request.
  auto preview = driver_.call("mobile_sync_submit_phone_key", {{"text", spread}});
  ASSERT_TRUE(preview.ok) << preview.value.dump();
  // The extra parentheses keep the commas inside the braces from being read as further macro
  // arguments.
  EXPECT_EQ(preview.value,
            (json{{"deviceId", device_id}, {"name", "Pad"}, {"platform", "ios"}, {"sas", sas}}));
  // The text is valid this time, but the window already has its phone.
  EXPECT_TRUE(driver_.call("mobile_sync_submit_phone_key", {{"text", text}})
                  .rejected_with("MOBILE_SYNC_DENIED"));
  // The status must show the same phone and number as the preview, now waiting for the user's
  // decision.
  auto status = driver_.call("mobile_sync_status");
  EXPECT_EQ(status.value["pairing"], (json{{"deviceName", "Pad"},
                                           {"platform", "ios"},
                                           {"sas", sas},
                                           {"awaitingConfirmation", true}}));

  auto confirmed =
      driver_.call("mobile_sync_confirm",
                   {{"selection", {{"entries", {{{"key", "chat:x"}, {"share", true}}}}}}});
  ASSERT_TRUE(confirmed.ok) << confirmed.value.dump();
  EXPECT_EQ(confirmed.value["device"]["name"], "Pad");
  EXPECT_EQ(confirmed.value["device"]["selection"]["entries"],
            (json{{{"key", "chat:x"}, {"share", true}}}));
  const auto grant = *ms::b64url_decode(confirmed.value["grantText"].get<std::string>());
  // The data bound to the grant is the desktop key, then the phone key, then the label. Order and
  // bytes must match what the desktop used for sealing, or opening fails even with the right key.
  ms::Bytes associated(desktop.begin(), desktop.end());
  associated.insert(associated.end(), phone_public.begin(), phone_public.end());
  const std::string pair_label = "lxm-pair-v1";
  associated.insert(associated.end(), pair_label.begin(), pair_label.end());
  auto plain = ms::open_message(pairing_key, associated, grant);
  ASSERT_TRUE(plain);
  auto document = json::parse(std::string(plain->begin(), plain->end()));
  // nlohmann::json keeps object keys sorted, so this says that no key sorts before deviceSecret,
  // not that it comes first in the text.
  EXPECT_EQ(document.begin().key(), "deviceSecret");
  EXPECT_EQ(document["payload"]["schema"], "lxm-config-v1");
  // The secret given to the phone is also kept in the desktop's secret store, under the device id
  // with its braces.
  auto stored = driver_.state().secrets->get(common::kProviderSecretService,
                                             "mobile-sync-device:" + device_id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, document["deviceSecret"]);

  // The decision ended the window: a second one finds none.
  EXPECT_TRUE(driver_.call("mobile_sync_status").value["window"].is_null());
  EXPECT_TRUE(driver_.call("mobile_sync_confirm", {{"selection", {{"entries", json::array()}}}})
                  .rejected_with("MOBILE_SYNC_WINDOW_CLOSED"));
  EXPECT_TRUE(driver_.call("mobile_sync_reject").rejected_with("MOBILE_SYNC_WINDOW_CLOSED"));

  // The selection is replaced whole; revoking removes the phone and its secret.
  auto selected =
      driver_.call("mobile_sync_set_selection",
                   {{"deviceId", device_id}, {"selection", {{"entries", json::array()}}}});
  ASSERT_TRUE(selected.ok);
  // Needs the id exactly as the phone sent it, and the answer already lists the devices without
  // it.
  auto revoked = driver_.call("mobile_sync_revoke_device", {{"deviceId", device_id}});
  ASSERT_TRUE(revoked.ok);
  EXPECT_EQ(revoked.value["devices"], json::array());
  auto gone = driver_.state().secrets->get(common::kProviderSecretService,
                                           "mobile-sync-device:" + device_id);
  EXPECT_FALSE(gone);
}

TEST_F(MobileSyncCommands, PhoneAppDownloadTiles) {
  // The update service on 127.0.0.1: Android has no release, iOS one without its own QR image.
  lorvex::testing::HttpServer service([](const lorvex::testing::RecordedRequest& request,
                                         lorvex::testing::HttpResponseWriter& out) {
    // The platform number in the query tells the two requests apart: 1 is Android, 2 is iOS.
    if (request.target.find("platform=1") != std::string::npos) {
      // A body of null with status 200 means that there is no release, which is not a failure.
      out.reply(200, "null", {{"Content-Type", "application/json"}});
    } else if (request.target.find("platform=2") != std::string::npos) {
      out.reply(200,
                json{{"versionName", "2.0.1"},
                     {"versionCode", 0},
                     {"downloadUrl", "https://apps.example.com/lorvex.ipa"}}
                    .dump(),
                {{"Content-Type", "application/json"}});
    } else {
      // Any other request gets a 404, so a wrong platform number would make the command fail
      // instead of going unnoticed.
      out.reply(404, "");
    }
  });
  // The stream is a temporary and closes at the end of the statement, so the file is complete
  // before the command reads it.
  std::ofstream(driver_.home() / "config.toml", std::ios::binary | std::ios::trunc)
      << "[server]\norigin = \"" << service.url("") << "\"\n";
  auto tiles = driver_.call("mobile_app_download");
  ASSERT_TRUE(tiles.ok) << tiles.value.dump();
  EXPECT_TRUE(tiles.value["android"].is_null());
  const json& ios = tiles.value["ios"];
  EXPECT_EQ(ios["versionName"], "2.0.1");
  // The service sent no qrCodeUrl, and the missing value becomes an empty string, not null.
  EXPECT_EQ(ios["qrCodeUrl"], "");
  // The QR code of the link, without a quiet zone: its first square sits at the corner.
  EXPECT_NE(ios["qrSvg"].get<std::string>().find("d=\"M0 0h"), std::string::npos);
  // A remote origin over plain http is refused.
  std::ofstream(driver_.home() / "config.toml", std::ios::binary | std::ios::trunc)
      << "[server]\norigin = \"http://example.invalid\"\n";
  // The command loads config.toml on each call, so the new origin counts at once. The code shows
  // that the file did load and that the update check refused the origin; a broken file would give
  // CONFIG_LOAD_FAILED.
  EXPECT_TRUE(driver_.call("mobile_app_download").rejected_with("MOBILE_APP_DOWNLOAD_FAILED"));
}

}  // namespace
}  // namespace lorvex::gui
