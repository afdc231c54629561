// Provider keys through the real secret store: an encrypted file in a temporary folder, and a
// fake password-manager tool (a shell script) for references.
#include "infra/providers/provider_secrets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "infra/platform/secret_store.h"
#include "testing/temp_dir.h"

namespace lorvex::providers {
namespace {

namespace fs = std::filesystem;
using Failure = ProviderSecretFailure;

// Spelled out instead of taken from the shared constant: entries are written under this text and
// read back through the provider functions, so a change of the service name there makes these
// tests fail.
constexpr std::string_view kService = "com.corvane.lorvex.provider";

// Each test gets its own folder and a store whose only tool candidate is the script written in
// SetUp, so references resolve without a real password manager.
class ProviderSecrets : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "bin");
    // The script picks its answer by its third argument, which must be the reference. printf adds
    // no newline, so the resolved key is exactly "resolved-key". The wording on stderr matters:
    // the not-signed-in text is expected to become reference_locked, "something else went wrong"
    // another reference failure, and "could not find item" a missing entry.
    std::ofstream(dir / "bin" / "op") << R"(#!/bin/sh
case "$3" in
  op://v/i/good) printf 'resolved-key' ;;
  op://v/i/locked) echo "[ERROR] You are not currently Signed In" >&2; exit 1 ;;
  op://v/i/odd) echo "something else went wrong" >&2; exit 1 ;;
  *) echo "could not find item" >&2; exit 1 ;;
esac
)";
    // A file made by ofstream has no execute permission, and the store could not run the script
    // without it.
    fs::permissions(dir / "bin" / "op", fs::perms::owner_all);
    platform::SecretStoreOptions options;
    options.tool_candidates = {dir / "bin" / "op"};
    store = std::make_shared<platform::SecretStore>(
        platform::open_encrypted_file_backend(dir / "home"), options);
  }

  // The name is built as "Provider " plus the id, so it differs from the id; the test of an entry
  // under the name relies on "Provider p1" for the id "p1".
  static ProviderRecord row(std::string id, std::string type, std::optional<std::string> endpoint) {
    ProviderRecord r;
    r.id = std::move(id);
    r.name = "Provider " + r.id;
    r.provider_type = std::move(type);
    r.endpoint = std::move(endpoint);
    r.model_name = "m";
    return r;
  }

  // Declared before the store, so it is destroyed after it and the folder outlives the store that
  // uses it.
  lorvex::testing::TempDir dir;
  std::shared_ptr<platform::SecretStore> store;
};

// The table pairs each stored state with a kind of endpoint. The private-host rows with failing
// references matter most: they show that the host rule applies to a missing entry but not to a
// failed reference.
TEST_F(ProviderSecrets, ResolvesByTheRowIdAndTheHostRule) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // what the entry holds (none: no entry)
    std::string type;
    std::optional<std::string> endpoint;
    std::expected<std::string, Failure> expected;
  };
  const Case cases[] = {
      {"stored key, public host", "sk-public", "openai_compatible", "https://api.example.com/v1",
       "sk-public"},
      {"stored key wins on localhost", "sk-local", "openai_compatible", "http://localhost:11434/v1",
       "sk-local"},
      {"stored empty text is returned", "", "openai_compatible", "https://api.example.com", ""},
      {"no key, private address", std::nullopt, "openai_compatible", "http://192.168.1.20:8000/v1",
       ""},
      {"no key, loopback", std::nullopt, "openai_compatible", "http://127.0.0.1:9/v1", ""},
      {"no key, public host", std::nullopt, "openai_compatible", "https://api.example.com/v1",
       std::unexpected(Failure::unavailable)},
      {"no key, no endpoint, remote type", std::nullopt, "openai_compatible", std::nullopt,
       std::unexpected(Failure::unavailable)},
      {"local without endpoint", std::nullopt, "local", std::nullopt, ""},
      {"local with blank endpoint", std::nullopt, "local", "   ", ""},
      {"local with public endpoint", std::nullopt, "local", "https://api.example.com",
       std::unexpected(Failure::unavailable)},
      {"reference resolved", "op://v/i/good", "openai_compatible", "https://api.example.com",
       "resolved-key"},
      {"reference locked, even on a private host", "op://v/i/locked", "openai_compatible",
       "http://10.0.0.2/v1", std::unexpected(Failure::reference_locked)},
      {"other reference failure, even on a private host", "op://v/i/odd", "openai_compatible",
       "http://10.0.0.2/v1", std::unexpected(Failure::unavailable)},
      {"unknown reference reads as no entry", "op://v/i/gone", "openai_compatible",
       "http://10.0.0.2/v1", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new id for each case ("row-1", "row-2" and so on) keeps an entry of an earlier case from
    // being found by a later one that expects none.
    const std::string id = "row-" + std::to_string(++n);
    // An empty string is still written; only nullopt leaves the case without an entry.
    if (c.stored) {
      ASSERT_TRUE(store->set(kService, id, *c.stored));
    }
    EXPECT_EQ(resolve_provider_secret(*store, row(id, c.type, c.endpoint)), c.expected);
  }
}

TEST_F(ProviderSecrets, AnEntryUnderTheNameIsNotTheProvidersKey) {
  ASSERT_TRUE(store->set(kService, "Provider p1", "sk-under-name"));
  EXPECT_EQ(resolve_provider_secret(*store, row("p1", "openai_compatible", "https://a.example")),
            std::unexpected(Failure::unavailable));
}

TEST_F(ProviderSecrets, AMissingToolIsReportedWhateverTheHost) {
  platform::SecretStoreOptions options;
  options.tool_candidates = {dir / "bin" / "no-such-op"};
  platform::SecretStore without_tool(platform::open_encrypted_file_backend(dir / "home"), options);
  // Storing the reference needs no tool; the failure is expected only when it is read. The
  // localhost endpoint would allow an empty key, so the result shows that the missing tool is
  // reported first.
  ASSERT_TRUE(without_tool.set(kService, "p1", "op://v/i/good"));
  EXPECT_EQ(
      resolve_provider_secret(without_tool, row("p1", "openai_compatible", "http://localhost")),
      std::unexpected(Failure::reference_tool_missing));
}

TEST_F(ProviderSecrets, AFailingStoreStillLetsAPrivateHostRunWithoutKey) {
  ASSERT_TRUE(store->set(kService, "p1", "sk"));
  // A damaged store file: every read fails with the store's own error.
  const fs::path sealed = dir / "home" / "secrets.enc";
  std::string bytes;
  {
    std::ifstream in(sealed, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_FALSE(bytes.empty());
  // Flips one bit in the middle byte and keeps the length: in a file of 200 bytes, byte 100
  // changes. The check above keeps the index valid.
  bytes[bytes.size() / 2] ^= 0x40;
  std::ofstream(sealed, std::ios::binary | std::ios::trunc) << bytes;
  // A new store over the same folder, so that the read starts from the altered file and not from
  // anything the first store holds.
  platform::SecretStore damaged(platform::open_encrypted_file_backend(dir / "home"));
  // The same failing read gives two results, and only the endpoint differs: the private address
  // gets the empty key, the public host is refused.
  EXPECT_EQ(resolve_provider_secret(damaged, row("p1", "openai_compatible", "http://192.168.0.5")),
            std::string());
  EXPECT_EQ(resolve_provider_secret(damaged, row("p1", "openai_compatible", "https://a.example")),
            std::unexpected(Failure::unavailable));
}

TEST_F(ProviderSecrets, StoreAndDeleteUnderTheProviderId) {
  ASSERT_TRUE(store_provider_key(*store, "p1", "sk-one"));
  EXPECT_TRUE(provider_key_stored(*store, "p1"));
  EXPECT_EQ(*store->get(kService, "p1"), "sk-one");
  // The second write under the same id must replace the first, without a delete in between.
  ASSERT_TRUE(store_provider_key(*store, "p1", "sk-two"));
  EXPECT_EQ(*store->get(kService, "p1"), "sk-two");
  ASSERT_TRUE(delete_provider_key(*store, "p1"));
  EXPECT_FALSE(provider_key_stored(*store, "p1"));
  // A key that was never stored counts as deleted.
  EXPECT_TRUE(delete_provider_key(*store, "never-stored"));
}

}  // namespace
}  // namespace lorvex::providers
