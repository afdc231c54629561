// The secret store: the encrypted file backend on a real folder, and op:// references resolved
// by a fake `op` program put on PATH.
#include "infra/platform/secret_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>

#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace lorvex::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The store opened in the background is there before its backend is chosen; calls made then wait
// for the choice and reach the chosen backend. A choice of nothing fails every call.
TEST(BackgroundSecretStore, ComesBackBeforeItsBackendIsChosen) {
  TempDir dir;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto opening = std::async(std::launch::async, [&] {
    return open_secret_store_in_background({}, [&]() -> std::shared_ptr<SecretBackend> {
      released.wait();
      return open_encrypted_file_backend(dir.path());
    });
  });
  // The store is handed back while the choice is still held up.
  const bool returned = opening.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  auto pending_read = std::async(std::launch::async, [&]() -> std::optional<std::string> {
    if (!returned) return std::nullopt;
    auto store = opening.get();
    if (!store->set("svc", "acct", "sk-held-until-chosen")) return std::nullopt;
    auto read = store->get("svc", "acct");
    return read ? std::optional<std::string>(*read) : std::nullopt;
  });
  release.set_value();
  ASSERT_TRUE(returned) << "opening waited for the backend to be chosen";
  ASSERT_EQ(pending_read.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(pending_read.get(), "sk-held-until-chosen");
  // The entry went to the chosen backend.
  EXPECT_EQ(*open_encrypted_file_backend(dir.path())->read("svc", "acct"), "sk-held-until-chosen");

  auto none = open_secret_store_in_background({}, [] { return std::shared_ptr<SecretBackend>(); });
  auto failed = none->get("svc", "acct");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, SecretError::Kind::Other);
  EXPECT_FALSE(none->set("svc", "acct", "x").has_value());
}

TEST(EncryptedFileBackend, KeepsEntriesSealedAndSeparatedByServiceAndAccount) {
  TempDir dir;
  auto backend = open_encrypted_file_backend(dir.path());
  EXPECT_EQ(backend->read("svc", "a").error(), SecretError::not_found());
  ASSERT_TRUE(backend->write("svc", "a", "sk-first-secret-value"));
  ASSERT_TRUE(backend->write("svc", "b", "second"));
  ASSERT_TRUE(backend->write("other", "a", "third"));
  ASSERT_TRUE(backend->write("svc", "a", "replaced-secret"));
  EXPECT_EQ(*backend->read("svc", "a"), "replaced-secret");
  EXPECT_EQ(*backend->read("svc", "b"), "second");
  EXPECT_EQ(*backend->read("other", "a"), "third");

  // Nothing of the secrets is in any file of the folder, and the key is the user's alone.
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    const std::string content = testing::read_file(entry.path());
    EXPECT_EQ(content.find("replaced-secret"), std::string::npos) << entry.path();
    EXPECT_EQ(content.find("sk-first"), std::string::npos) << entry.path();
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir / "secrets.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat((dir / "secrets.enc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);

  // Another process (another backend object) reads what this one wrote.
  auto second = open_encrypted_file_backend(dir.path());
  EXPECT_EQ(*second->read("svc", "b"), "second");
  ASSERT_TRUE(second->remove("svc", "b"));
  EXPECT_EQ(backend->read("svc", "b").error().kind, SecretError::Kind::NotFound);
  EXPECT_EQ(backend->remove("svc", "b").error().kind, SecretError::Kind::NotFound);
}

TEST(EncryptedFileBackend, NeverOverwritesAFileItCannotOpen) {
  TempDir dir;
  ASSERT_TRUE(open_encrypted_file_backend(dir.path())->write("svc", "a", "kept"));
  const std::string sealed = testing::read_file(dir / "secrets.enc");

  // A damaged file: reads and writes fail, and the file stays as it was.
  std::string damaged = sealed;
  damaged[damaged.size() / 2] ^= 0x40;
  { std::ofstream(dir / "secrets.enc", std::ios::binary | std::ios::trunc) << damaged; }
  auto backend = open_encrypted_file_backend(dir.path());
  EXPECT_EQ(backend->read("svc", "a").error().kind, SecretError::Kind::Other);
  EXPECT_FALSE(backend->write("svc", "b", "new"));
  EXPECT_EQ(testing::read_file(dir / "secrets.enc"), damaged);

  // A lost key: the same, and no new key is made that would orphan the old entries.
  { std::ofstream(dir / "secrets.enc", std::ios::binary | std::ios::trunc) << sealed; }
  fs::remove(dir / "secrets.key");
  auto keyless = open_encrypted_file_backend(dir.path());
  EXPECT_EQ(keyless->read("svc", "a").error().kind, SecretError::Kind::Other);
  EXPECT_FALSE(keyless->write("svc", "b", "new"));
  EXPECT_EQ(testing::read_file(dir / "secrets.enc"), sealed);
}

TEST(EncryptedFileBackend, TightensAKeyFileOthersCouldRead) {
  TempDir dir;
  ASSERT_TRUE(open_encrypted_file_backend(dir.path())->write("svc", "a", "v"));
  ASSERT_EQ(::chmod((dir / "secrets.key").c_str(), 0644), 0);
  EXPECT_EQ(*open_encrypted_file_backend(dir.path())->read("svc", "a"), "v");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "secrets.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A fake `op` on PATH: it counts its runs in a file and answers by the reference.
class OpReference : public ::testing::Test {
 protected:
  void SetUp() override {
    tools = dir / "bin";
    fs::create_directories(tools);
    write_tool(R"(#!/bin/sh
echo run >> "$(dirname "$0")/../runs"
[ "$1" = read ] && [ "$2" = --no-newline ] || { echo "bad arguments" >&2; exit 2; }
case "$3" in
  op://vault/item/password) printf ' s3cret with spaces \n' ;;
  op://vault/item/missing) echo "[ERROR] could not find item missing in vault" >&2; exit 1 ;;
  op://vault/item/locked) echo "[ERROR] You are not currently Signed In" >&2; exit 1 ;;
  op://vault/item/both) echo "item doesn't exist; access Denied" >&2; exit 1 ;;
  op://vault/item/odd) echo "  something else went wrong  " >&2; exit 1 ;;
  op://vault/item/stdout) echo "only on stdout: no field named x"; exit 1 ;;
  op://vault/item/binary) printf 'a\377b' ;;
  op://vault/item/slow) sleep 30 ;;
  *) echo "unexpected $3" >&2; exit 3 ;;
esac
)");
    const char* path = std::getenv("PATH");
    env.set("PATH", tools.string() + ":" + (path ? path : "/usr/bin:/bin"));
    options.now = [this] { return clock; };
    store = std::make_shared<SecretStore>(open_encrypted_file_backend(dir / "home"), options);
  }

  void write_tool(const std::string& script) {
    std::ofstream(tools / "op") << script;
    fs::permissions(tools / "op", fs::perms::owner_all);
  }

  int runs() const {
    std::ifstream in(dir / "runs");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  TempDir dir;
  fs::path tools;
  lorvex::testing::ScopedEnvs env;  // PATH with the fake tool first
  std::chrono::steady_clock::time_point clock{};
  SecretStoreOptions options;
  std::shared_ptr<SecretStore> store;
};

TEST_F(OpReference, ResolvesThroughTheToolAndCachesForFiveMinutes) {
  ASSERT_TRUE(store->set(kProviderSecretService, "p1", "op://vault/item/password"));
  EXPECT_EQ(*store->get_raw(kProviderSecretService, "p1"), "op://vault/item/password");
  // The tool's output is the secret exactly as printed.
  EXPECT_EQ(*store->get(kProviderSecretService, "p1"), " s3cret with spaces \n");
  EXPECT_EQ(runs(), 1);
  clock += std::chrono::seconds(299);
  EXPECT_EQ(*store->resolve("op://vault/item/password"), " s3cret with spaces \n");
  EXPECT_EQ(runs(), 1);
  clock += std::chrono::seconds(1);
  EXPECT_TRUE(store->get(kProviderSecretService, "p1"));
  EXPECT_EQ(runs(), 2);
  // Any write empties the cache.
  ASSERT_TRUE(store->set(kProviderSecretService, "other", "plain"));
  EXPECT_TRUE(store->get(kProviderSecretService, "p1"));
  EXPECT_EQ(runs(), 3);
  ASSERT_TRUE(store->remove(kProviderSecretService, "other"));
  EXPECT_TRUE(store->resolve("op://vault/item/password"));
  EXPECT_EQ(runs(), 4);
}

TEST_F(OpReference, ClassifiesTheToolsFailures) {
  struct Case {
    const char* reference;
    SecretError expected;
  };
  const Case cases[] = {
      {"op://vault/item/missing", SecretError::not_found()},
      {"op://vault/item/locked", SecretError::message(kOpLockedOrDenied)},
      // A not-found phrase wins over a refusal phrase.
      {"op://vault/item/both", SecretError::not_found()},
      {"op://vault/item/odd", SecretError::other("something else went wrong")},
      // With nothing on standard error, standard output is classified.
      {"op://vault/item/stdout", SecretError::not_found()},
  };
  for (const auto& c : cases) {
    auto r = store->resolve(c.reference);
    ASSERT_FALSE(r) << c.reference;
    EXPECT_EQ(r.error(), c.expected) << c.reference;
  }
  auto binary = store->resolve("op://vault/item/binary");
  ASSERT_FALSE(binary);
  EXPECT_TRUE(binary.error().text.starts_with("invalid utf-8 from op: "));
  EXPECT_EQ(binary.error().text.find('\xff'), std::string::npos);
}

TEST_F(OpReference, RefusesMalformedReferencesWithoutRunningTheTool) {
  EXPECT_EQ(store->resolve("op://vault/item").error(), SecretError::not_found());
  ASSERT_TRUE(store->set("s", "bare", "op://"));
  EXPECT_EQ(store->get("s", "bare").error(), SecretError::not_found());
  // Not a reference at all: returned as stored.
  ASSERT_TRUE(store->set("s", "near", "op:/vault/item/password"));
  EXPECT_EQ(*store->get("s", "near"), "op:/vault/item/password");
  EXPECT_EQ(*store->resolve(""), "");
  EXPECT_EQ(*store->resolve("plain-key"), "plain-key");
  EXPECT_EQ(runs(), 0);
}

TEST_F(OpReference, ReadsAsTheServicesSecretReader) {
  const common::SecretReader& reader = *store;
  EXPECT_EQ(*reader.read_secret(kProviderSecretService, "nothing"), std::nullopt);
  ASSERT_TRUE(store->set(kProviderSecretService, "p1", "op://vault/item/password"));
  EXPECT_EQ(**reader.read_secret(kProviderSecretService, "p1"), " s3cret with spaces \n");
  ASSERT_TRUE(store->set(kProviderSecretService, "p2", "op://vault/item/locked"));
  auto locked = reader.read_secret(kProviderSecretService, "p2");
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().detail, std::optional<std::string>("op:locked_or_denied"));
  // Another failure of a reference is marked as one; a reference the tool does not know reads
  // as no entry.
  ASSERT_TRUE(store->set(kProviderSecretService, "p3", "op://vault/item/odd"));
  auto odd = reader.read_secret(kProviderSecretService, "p3");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().detail, std::optional<std::string>("op:something else went wrong"));
  ASSERT_TRUE(store->set(kProviderSecretService, "p4", "op://vault/item/missing"));
  EXPECT_EQ(*reader.read_secret(kProviderSecretService, "p4"), std::nullopt);
}

TEST_F(OpReference, WritesAndDeletesAsTheServicesSecretStorage) {
  common::SecretStorage& storage = *store;
  ASSERT_TRUE(storage.write_secret(kProviderSecretService, "p1", "plain-key"));
  EXPECT_EQ(*store->get(kProviderSecretService, "p1"), "plain-key");
  // A write empties the reference cache like `set`.
  ASSERT_TRUE(store->set(kProviderSecretService, "p2", "op://vault/item/password"));
  EXPECT_TRUE(store->get(kProviderSecretService, "p2"));
  ASSERT_TRUE(storage.write_secret(kProviderSecretService, "p3", "x"));
  EXPECT_TRUE(store->get(kProviderSecretService, "p2"));
  EXPECT_EQ(runs(), 2);
  ASSERT_TRUE(storage.delete_secret(kProviderSecretService, "p1"));
  EXPECT_EQ(store->get(kProviderSecretService, "p1").error(), SecretError::not_found());
  // A missing entry counts as removed.
  EXPECT_TRUE(storage.delete_secret(kProviderSecretService, "p1"));
}

TEST_F(OpReference, AToolThatHangsIsStoppedAtTheTimeLimit) {
  options.tool_time_limit = std::chrono::milliseconds(300);
  SecretStore quick(open_encrypted_file_backend(dir / "home"), options);
  const auto started = std::chrono::steady_clock::now();
  auto r = quick.resolve("op://vault/item/slow");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SecretError::Kind::Other);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

TEST_F(OpReference, AMissingToolIsReportedAsSuch) {
  fs::remove(tools / "op");
  env.set("PATH", tools.string());
  EXPECT_EQ(store->resolve("op://vault/item/password").error(),
            SecretError::message(kOpCliNotFound));
}

TEST(SecretReferenceErrors, MatchWithoutRegardToCase) {
  EXPECT_EQ(classify_secret_reference_error("Could Not Find the item").kind,
            SecretError::Kind::NotFound);
  // "signed in" counts even without "sign in".
  EXPECT_EQ(classify_secret_reference_error("you are not SIGNED IN"),
            SecretError::message(kOpLockedOrDenied));
  EXPECT_EQ(classify_secret_reference_error("Touch ID prompt dismissed"),
            SecretError::message(kOpLockedOrDenied));
}

}  // namespace
}  // namespace lorvex::platform
