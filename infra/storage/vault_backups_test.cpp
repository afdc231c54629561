// Vault backups from a real vault: the chosen-file checks, uploads to a loopback bucket (free
// keys, the size limit, failures that leave nothing behind) and the choice of the exit backup.
#include "infra/storage/vault_backups.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "infra/backup/backup_package.h"
#include "infra/blob/blob_store.h"
#include "infra/storage/storage_profiles.h"
#include "infra/testing/fake_bucket_fixture.h"
#include "infra/testing/library_rows_fixture.h"
#include "infra/testing/storage_services_fixture.h"
#include "infra/testing/vault_template_fixture.h"
#include "infra/vault/database.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace lorvex::storage {
namespace {

namespace fs = std::filesystem;
using Kind = StorageFailure::Kind;
using lorvex::testing::HttpResponseWriter;
using lorvex::testing::RecordedRequest;
using test::ServicesFixture;

// The vault tests share a fixture that gives each one a fresh vault copy, a configuration held in
// memory and a fake bucket. A test edits the configuration or the bucket's replies, calls one
// backup entry point, and compares the answer with what the bucket, the redirected temporary
// folder and the "backups" folder beside the vault then hold. Folder contents are compared as
// sorted name lists, so a stray temporary file shows up as an extra name. Profiles are found by
// position in some tests, which makes the order of the add_profile calls matter.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  // With an error code passed in, a folder that cannot be opened gives an empty range instead of
  // an exception, so a missing folder lists like an empty one.
  for (const auto& e : fs::directory_iterator(folder, ec))
    out.push_back(e.path().filename().string());
  // Directory order is unspecified; without the sort, comparing with a literal list could fail at
  // random.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(BackupFileChecks, OnlyAZipFileNameThatIsNotAFolderOrLink) {
  lorvex::testing::TempDir dir;
  fs::create_directory(dir.path() / "folder.zip");
  std::ofstream(dir.path() / "real.zip") << "x";
  // The link leads to a regular file with a fitting name, so only a check that looks at the link
  // itself refuses it.
  ASSERT_EQ(::symlink((dir.path() / "real.zip").c_str(), (dir.path() / "link.zip").c_str()), 0);
  struct Case {
    std::string path;
    bool ok;
  };
  // Only the last extension counts, so "b.zip.bak" is refused, while "new/deep/b.zip" passes
  // although its folders do not exist. The name ".zip" is all stem and has no extension, and the
  // blank path is empty once trimmed.
  const Case cases[] = {
      {"  " + (dir.path() / "Backup.ZIP").string() + " ", true},
      {(dir.path() / "real.zip").string(), true},
      {(dir.path() / "new" / "deep" / "b.zip").string(), true},
      {(dir.path() / "b.zip.bak").string(), false},
      {(dir.path() / "b.zp").string(), false},
      {(dir.path() / ".zip").string(), false},
      {(dir.path() / "zip").string(), false},
      {(dir.path() / "folder.zip").string(), false},
      {(dir.path() / "link.zip").string(), false},
      {(dir.path() / "..").string(), false},
      {"   ", false},
  };
  for (const Case& c : cases) {
    auto checked = checked_backup_path(c.path);
    EXPECT_EQ(checked.has_value(), c.ok) << c.path;
    if (!c.ok) {
      EXPECT_EQ(checked.error().kind, Kind::BackupPathInvalid) << c.path;
    }
  }
  // The outer spaces go, but the letter case of "Backup.ZIP" is kept in the answer.
  EXPECT_EQ(checked_backup_path("  " + (dir.path() / "Backup.ZIP").string() + " ").value(),
            dir.path() / "Backup.ZIP");
}

class VaultBackups : public ::testing::Test {
 protected:
  void SetUp() override {
    library::test::migrated_vault_template();  // made in the real temporary folder
    // Temporary files made from here on land in tmp_, which starts empty, so the tests can list it
    // to find leftovers. The template has to be built before this line or its files could be among
    // them.
    env_.set("TMPDIR", tmp_.path().string());
    // The stem "work" is what the tests later look for at the start of package names, as in
    // "backups/work-".
    vault_path_ = dir_.path() / "data" / "work.vault";
    ASSERT_TRUE(library::test::copy_vault_template(vault_path_));
    auto conn = vault::open_vault_connection(vault_path_);
    ASSERT_TRUE(conn);
    vault_ = std::make_shared<vault::Vault>(vault_path_, "test-vault", std::move(*conn));
    lorvex::testing::FakeBucket::Options o;
    // This host is the profile's bucket and endpoint joined by a dot: "media" and
    // "oss-cn-hangzhou.bucket.test". It must change together with add_profile.
    o.hosts = {"media.oss-cn-hangzhou.bucket.test"};
    bucket_.emplace(o);
  }
  // Appends a profile that matches the fake bucket and returns its id, "id-" plus the name.
  // Without a stored secret the profile exists but is not usable. Its root prefix "team" comes
  // before the relative location in the bucket's keys.
  std::string add_profile(const std::string& name, bool with_secret, bool is_default = false) {
    config::StorageProfile p;
    p.id = "id-" + name;
    p.name = name;
    p.endpoint = "oss-cn-hangzhou.bucket.test";
    p.bucket = "media";
    p.root_prefix = "team";
    p.access_key_id = bucket_->options().access_key;
    p.is_default = is_default;
    fx_.config.storage.profiles.push_back(p);
    if (with_secret) fx_.store_secret(p.id, bucket_->options().secret);
    return p.id;
  }
  // Makes the vault's package larger than `bytes` with a blob of random content.
  void grow_past(std::size_t bytes) {
    // Random bytes hardly compress, so the finished package stays above the limit; the fixed seed
    // gives the same content on each run. For 1 MiB the noise is 1,048,576 + 1,024 = 1,049,600
    // bytes.
    std::mt19937 rng(5);
    std::string noise(bytes + 1024, '\0');
    for (char& c : noise) c = static_cast<char>(rng());
    auto blob_id = blob::put_blob(vault_path_, noise);
    ASSERT_TRUE(blob_id);
    library::test::add_chat_attachment(*vault_, library::test::add_chat_message(*vault_), 0, "",
                                       *blob_id);
  }
  // The callback reads open_ when it is called, so a test can close and reopen the vault between
  // backups by changing the flag. It captures the fixture and must not outlive it.
  CurrentVault current() {
    return [this]() -> std::optional<OpenVault> {
      if (!open_) return std::nullopt;
      return OpenVault{vault_, vault_path_};
    };
  }

  // Members are destroyed in reverse order: the vault goes before the folder holding its file, and
  // TMPDIR is restored before tmp_ is removed.
  lorvex::testing::TempDir dir_;
  lorvex::testing::TempDir tmp_;
  lorvex::testing::ScopedEnvs env_;
  fs::path vault_path_;
  std::shared_ptr<vault::Vault> vault_;
  ServicesFixture fx_;
  std::optional<lorvex::testing::FakeBucket> bucket_;
  bool open_ = true;
};

TEST_F(VaultBackups, AChosenFileIsReplacedWhole) {
  const fs::path target = dir_.path() / "out" / "copy.zip";
  fs::create_directories(target.parent_path());
  std::ofstream(target) << "an older file";
  auto bytes = backup_vault_to_file(*vault_, " " + target.string() + " ");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, fs::file_size(target));
  // Importing the package proves that it is complete, and the answer is the vault's name. A failed
  // import becomes "" and so fails the comparison.
  EXPECT_EQ(backup::import_backup_package(target, dir_.path() / "check.vault").value_or(""),
            "test-vault");
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"copy.zip"});
  EXPECT_EQ(backup_vault_to_file(*vault_, (dir_.path() / "x.txt").string()).error().kind,
            Kind::BackupPathInvalid);
}

TEST_F(VaultBackups, UploadsUnderBackupsWithAFreeKey) {
  const std::string id = add_profile("Media", true);
  auto first = upload_backup(fx_.services(), *vault_, vault_path_, id);
  ASSERT_TRUE(first) << (first.error().storage
                             ? chat::object_storage_error_text(*first.error().storage)
                             : "");
  EXPECT_EQ(first->target, BackupResult::Target::Storage);
  EXPECT_TRUE(first->location.starts_with("backups/work-")) << first->location;
  EXPECT_FALSE(first->oversized);
  // The location is relative to the profile's root, so "team/" is put in front to get the full
  // key.
  const auto stored = bucket_->objects().at("team/" + first->location);
  EXPECT_EQ(stored.body.size(), first->bytes);
  EXPECT_EQ(stored.content_type, "application/octet-stream");

  // Whatever key the next package is named, the bucket says it is taken once.
  bool answered = false;
  bucket_->answer_first([&](const RecordedRequest& r, HttpResponseWriter& w) {
    // Returning false leaves a request to the bucket's normal handling. Only the first HEAD is
    // answered here, with a 200 that means the key exists; the next candidate, ending in "-1", is
    // then checked for real.
    if (r.method != "HEAD" || answered) return false;
    answered = true;
    w.reply(200, "");
    return true;
  });
  auto second = upload_backup(fx_.services(), *vault_, vault_path_, id);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->location.ends_with("-1.zip")) << second->location;
  EXPECT_TRUE(names_in(tmp_.path()).empty());  // nothing of an upload stays on the disk
  EXPECT_FALSE(fs::exists(vault_path_.parent_path() / "backups"));
}

TEST_F(VaultBackups, FailuresLeaveNothingBehind) {
  const std::string id = add_profile("Media", true);
  EXPECT_EQ(upload_backup(fx_.services(), *vault_, vault_path_, "no-such").error().kind,
            Kind::ProfileNotFound);
  // Only the PUT fails, so the package has already been written and a key chosen when the error
  // arrives. That is the point where a leftover would be possible.
  bucket_->answer_first([](const RecordedRequest& r, HttpResponseWriter& w) {
    if (r.method != "PUT") return false;
    w.reply(500, "<Error><Code>InternalError</Code><Message>disk full</Message></Error>");
    return true;
  });
  auto failed = upload_backup(fx_.services(), *vault_, vault_path_, id);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, Kind::UploadFailed);
  EXPECT_EQ(failed.error().detail, "storage error 500 InternalError: disk full");
  EXPECT_TRUE(names_in(tmp_.path()).empty());
  EXPECT_FALSE(fs::exists(vault_path_.parent_path() / "backups"));
  fx_.fail_load = true;
  EXPECT_EQ(upload_backup(fx_.services(), *vault_, vault_path_, id).error().kind, Kind::ConfigLoad);
}

TEST_F(VaultBackups, APackageOverTheLimitStaysLocalAndRotates) {
  grow_past(kMiB);
  fx_.config.storage.max_upload_mb = 0;  // read as 1 MiB
  fx_.config.backup.keep_local = 1;
  const fs::path folder = vault_path_.parent_path() / "backups";
  fs::create_directories(folder);
  // This file is older than the new package both by its name and by its time of writing. With
  // keep_local at 1 it has to make way, leaving one name in the folder.
  std::ofstream(folder / "work-20000101-000000.zip") << "old";
  // The profile is not looked up for a package that is not uploaded.
  auto kept = upload_backup(fx_.services(), *vault_, vault_path_, "no-such");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->target, BackupResult::Target::Local);
  EXPECT_TRUE(kept->oversized);
  EXPECT_GT(kept->bytes, kMiB);
  EXPECT_EQ(fs::path(kept->location).parent_path(), folder);
  EXPECT_EQ(names_in(folder),
            std::vector<std::string>{fs::path(kept->location).filename().string()});
  // Not even a HEAD is sent, so the size is judged before the bucket is contacted.
  EXPECT_EQ(bucket_->request_count(), 0u);
  EXPECT_TRUE(names_in(tmp_.path()).empty());
}

TEST_F(VaultBackups, TheExitBackupChoosesAUsableProfileOrTheDisk) {
  fx_.config.backup.auto_on_exit = false;
  // value() unwraps the result and the check is on the optional inside: no backup is a success
  // with nothing in it, not an error.
  EXPECT_FALSE(exit_backup(fx_.services(), current()).value());
  fx_.config.backup.auto_on_exit = true;
  open_ = false;
  EXPECT_FALSE(exit_backup(fx_.services(), current()).value());
  open_ = true;

  // No usable profile: a local package.
  const std::string named = add_profile("Named", false);
  fx_.config.backup.storage_profile = named;
  auto local = exit_backup(fx_.services(), current());
  ASSERT_TRUE(local);
  ASSERT_TRUE(*local);
  EXPECT_EQ((*local)->target, BackupResult::Target::Local);
  EXPECT_FALSE((*local)->oversized);
  EXPECT_TRUE(fs::exists((*local)->location));

  add_profile("First", true);
  const std::string preferred_default = add_profile("Default", true, true);
  // The profiles now stand as Named 0, First 1 and Default 2. Distinct root prefixes let the
  // stored key tell which of them was used.
  fx_.config.storage.profiles[1].root_prefix = "first";
  fx_.config.storage.profiles[2].root_prefix = "default";
  // The root folder of the profile that received the next exit backup.
  auto to = [&]() -> std::string {
    const auto before = bucket_->keys();
    auto r = exit_backup(fx_.services(), current());
    EXPECT_TRUE(r && *r);
    // The empty string matches no expected prefix, so a failed backup also fails the caller's
    // comparison.
    if (!r || !*r) return "";
    EXPECT_EQ((*r)->target, BackupResult::Target::Storage);
    for (const auto& key : bucket_->keys()) {
      if (std::find(before.begin(), before.end(), key) == before.end()) {
        EXPECT_TRUE(key.ends_with((*r)->location)) << key;
        // A new key such as "default/backups/work-x.zip" is cut at its first slash, giving
        // "default".
        return key.substr(0, key.find('/'));
      }
    }
    return "";
  };
  EXPECT_EQ(to(), "default");  // the named profile has no secret: the usable default
  fx_.config.storage.profiles[2].is_default = false;
  EXPECT_EQ(to(), "first");  // no usable default: the first usable profile
  // Default has lost its default flag and stands after First, so only being named can select it
  // now.
  fx_.config.backup.storage_profile = preferred_default;
  EXPECT_EQ(to(), "default");  // the named usable profile
}

}  // namespace
}  // namespace lorvex::storage
