// The Secret Service backend against a real GNOME Keyring daemon on a private session bus: the
// test starts `dbus-run-session`, unlocks a fresh keyring in a temporary home and runs its checks
// in this same test program inside that session.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "infra/platform/child_process.h"
#include "infra/platform/secret_store.h"
#include "testing/temp_dir.h"

namespace lorvex::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kInsideSession = "LORVEX_SECRET_SERVICE_SESSION";

// Runs in the same session after the keyring daemon was replaced by one that loaded the keyring
// from disk and was never unlocked, as after a login that does not unlock it. No prompt can show
// (no display), so the entry stays locked: that is a failure of the store, never an empty entry
// that would leave a provider without its key.
void check_locked_keyring() {
  auto backend = open_secret_service_backend();
  ASSERT_NE(backend, nullptr) << "no Secret Service on the session bus";
  auto read = backend->read(kProviderSecretService, "p-1");
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().kind, SecretError::Kind::NotFound);
  EXPECT_EQ(backend->read(kProviderSecretService, "p-missing").error().kind,
            SecretError::Kind::NotFound);
}

// Runs inside the private session (see below).
void check_secret_service() {
  auto backend = open_secret_service_backend();
  ASSERT_NE(backend, nullptr) << "no Secret Service on the session bus";
  EXPECT_EQ(backend->kind(), "secret-service");
  EXPECT_EQ(backend->read(kProviderSecretService, "p-1").error().kind, SecretError::Kind::NotFound);
  ASSERT_TRUE(backend->write(kProviderSecretService, "p-1", "sk-first"));
  ASSERT_TRUE(backend->write(kProviderSecretService, "p-2", "sk-second"));
  ASSERT_TRUE(backend->write(kProviderSecretService, "p-1", "sk-replaced"));
  EXPECT_EQ(*backend->read(kProviderSecretService, "p-1"), "sk-replaced");
  EXPECT_EQ(*backend->read(kProviderSecretService, "p-2"), "sk-second");
  EXPECT_EQ(backend->read("com.corvane.lorvex.account", "p-1").error().kind,
            SecretError::Kind::NotFound);
  ASSERT_TRUE(backend->remove(kProviderSecretService, "p-2"));
  EXPECT_EQ(backend->remove(kProviderSecretService, "p-2").error().kind,
            SecretError::Kind::NotFound);
  // The program's store picks the Secret Service when the session offers one.
  auto store = open_secret_store();
  EXPECT_EQ(store->backend().kind(), "secret-service");
  EXPECT_EQ(*store->get(kProviderSecretService, "p-1"), "sk-replaced");
}

TEST(SecretService, StoresReadsAndDeletesEntriesInTheKeyring) {
  if (const char* phase = std::getenv(kInsideSession); phase != nullptr) {
    if (std::string_view(phase) == "locked") {
      check_locked_keyring();
    } else {
      check_secret_service();
    }
    return;
  }
  if (std::system("command -v dbus-run-session >/dev/null 2>&1 && "
                  "command -v gnome-keyring-daemon >/dev/null 2>&1 && "
                  "command -v dbus-send >/dev/null 2>&1") != 0) {
    GTEST_SKIP()
        << "dbus-run-session, dbus-send and gnome-keyring-daemon are needed (Debian dbus-bin, "
           "gnome-keyring)";
  }
  lorvex::testing::TempDir dir;
  const fs::path script = dir / "session.sh";
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  ASSERT_FALSE(ec);
  {
    std::ofstream out(script);
    out << "#!/bin/sh\nset -e\n"
        << "export HOME='" << (dir / "home").string() << "'\n"
        << "export XDG_DATA_HOME=\"$HOME/.local/share\" XDG_RUNTIME_DIR='" << (dir / "run").string()
        << "'\n"
        << "mkdir -p \"$XDG_DATA_HOME\" \"$XDG_RUNTIME_DIR\"; chmod 700 \"$XDG_RUNTIME_DIR\"\n"
        << "printf 'test-keyring-password' | gnome-keyring-daemon --unlock --components=secrets "
           "--daemonize >/dev/null\n"
        // The daemon returns before its Secret Service name may be on the bus; a client that
        // asked earlier would have the bus start a second, locked keyring. Wait (bounded) for
        // the unlocked daemon to own the name.
        << "i=0; until dbus-send --session --print-reply --dest=org.freedesktop.DBus / "
           "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | "
           "grep -q 'boolean true'; do i=$((i+1)); [ $i -le 400 ] || "
           "{ echo 'the keyring never took its bus name' >&2; exit 3; }; sleep 0.05; done\n"
        // No display: an unlock prompt cannot show, so the locked case below fails at once.
        << "unset DISPLAY WAYLAND_DISPLAY\n"
        << kInsideSession << "=1 '" << self.string()
        << "' --gtest_filter=SecretService.StoresReadsAndDeletesEntriesInTheKeyring\n"
        // A new daemon that reads the keyring file and is never unlocked; wait (bounded) until
        // it, not the old one, owns the Secret Service name.
        << "owner() { dbus-send --session --print-reply --dest=org.freedesktop.DBus / "
           "org.freedesktop.DBus.GetNameOwner string:org.freedesktop.secrets 2>/dev/null | "
           "sed -n 's/.*string \"\\(.*\\)\"/\\1/p'; }\n"
        << "old=$(owner)\n"
        << "gnome-keyring-daemon --replace --components=secrets --daemonize >/dev/null\n"
        << "i=0; while now=$(owner); [ -z \"$now\" ] || [ \"$now\" = \"$old\" ]; do i=$((i+1)); "
           "[ $i -le 400 ] || { echo 'the new keyring never took its bus name' >&2; exit 3; }; "
           "sleep 0.05; done\n"
        << kInsideSession << "=locked '" << self.string()
        << "' --gtest_filter=SecretService.StoresReadsAndDeletesEntriesInTheKeyring\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  ChildLimits limits;
  limits.time_limit = std::chrono::minutes(2);
  auto run = run_child("dbus-run-session", {"--", script.string()}, limits);
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->exit_code, 0) << run->out << run->err;
  // Both phases ran and passed.
  std::size_t passed = 0;
  for (auto at = run->out.find("[  PASSED  ] 1 test"); at != std::string::npos;
       at = run->out.find("[  PASSED  ] 1 test", at + 1)) {
    ++passed;
  }
  EXPECT_EQ(passed, 2u) << run->out << run->err;
}

}  // namespace
}  // namespace lorvex::platform
