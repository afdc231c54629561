// The storage and backup commands end to end through the headless driver: profiles with their
// secrets in the secret store, every browser action against s3rver (S3) and against the
// loopback OSS bucket (which checks OSS signatures), backup settings, and vault backups to a
// file, to a bucket and at exit, restored again and compared with the vault they came from.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "gui/testing/docs_fixture.h"
#include "gui/testing/headless_driver.h"
#include "infra/blob/blob_store.h"
#include "infra/maintenance/open_vault.h"
#include "infra/testing/fake_bucket_fixture.h"
#include "infra/vault/database.h"
#include "testing/s3_fake_server.h"
#include "testing/scoped_env.h"
#include "testing/tls_front.h"

namespace lorvex::gui {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using docs_testing::init_test_vault;
using docs_testing::open_test_vault;
using docs_testing::write_test_file;
using testing::CallResult;
using testing::HeadlessDriver;

// A file that cannot be opened reads as an empty string, not as an error, so a check that
// something is absent from the text should be paired with one that something is present.
std::string disk_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// `get_binary` throws when the value is not binary, so check that the call succeeded first.
std::string bytes_of(const CallResult& r) {
  const auto& b = r.value.get_binary();
  return std::string(b.begin(), b.end());
}

// A bucket named "media" and the profile input that reaches it.
struct BucketUnderTest {
  // The fixture deletes its bucket through a pointer to this base, which needs the virtual
  // destructor.
  virtual ~BucketUnderTest() = default;
  virtual bool ready() const = 0;
  virtual json profile(const std::string& name) const = 0;
  virtual std::string secret() const = 0;
};

// s3rver behind the TLS front for the bucket's AWS host.
struct S3rverBucket final : BucketUnderTest {
  // Must stay declared before `front`, whose initializer reads this server's port; members are
  // built in declaration order and torn down in reverse.
  lorvex::testing::S3FakeServer fake{{"media"}};
  lorvex::testing::TlsFront front{{"media.s3.us-east-1.amazonaws.com"}, fake.port()};
  bool ready() const override { return fake.ready(); }
  json profile(const std::string& name) const override {
    // A null `id` marks a new profile here, while the OSS profile below leaves the key out.
    // Between them the tests cover both forms.
    return {{"id", nullptr},
            {"name", name},
            {"provider", "aws_s3"},
            {"endpoint", ""},
            {"region", "us-east-1"},
            {"bucket", "media"},
            {"accessKeyId", lorvex::testing::S3FakeServer::kAccessKey}};
  }
  std::string secret() const override { return lorvex::testing::S3FakeServer::kSecret; }
};

// The loopback bucket answering OSS-signed requests.
struct OssBucket final : BucketUnderTest {
  // The lambda runs at once to build the options, since only the host list differs from the
  // defaults. The host is the bucket name put before the endpoint's host, which is how the client
  // addresses the bucket.
  lorvex::testing::FakeBucket fake{[] {
    lorvex::testing::FakeBucket::Options o;
    o.hosts = {"media.oss-cn-hangzhou.bucket.test"};
    return o;
  }()};
  bool ready() const override { return true; }
  json profile(const std::string& name) const override {
    return {{"name", name},
            {"provider", "aliyun_oss"},
            {"endpoint", "https://oss-cn-hangzhou.bucket.test"},
            {"bucket", "media"},
            {"accessKeyId", fake.options().access_key}};
  }
  std::string secret() const override { return fake.options().secret; }
};

// Takes the id from the last item of the returned list, so it relies on a new profile being
// appended at the end. A failed save is recorded with `EXPECT_TRUE`, because `ASSERT_TRUE` cannot
// be used in a function that returns a value; the caller then gets an empty id.
std::string save_profile(HeadlessDriver& d, json profile, const std::string& secret) {
  auto saved =
      d.call("storage_profile_save", {{"profile", std::move(profile)}, {"secret", secret}});
  EXPECT_TRUE(saved.ok) << saved.value.dump();
  return saved.ok ? saved.value.back()["id"].get<std::string>() : "";
}

TEST(StorageProfileCommands, SecretsStayOutOfTheFileAndTheAnswers) {
  HeadlessDriver d;
  OssBucket bucket;
  EXPECT_EQ(d.call("storage_profiles_list").value, json::array());
  const std::string secret = bucket.secret();
  json input = bucket.profile("Media");
  // The path after the bucket name is split off on saving: `media/team/` is expected back as the
  // root prefix `team`.
  input["bucket"] = "media/team/";
  // A new profile has no stored secret to fall back on, so leaving it out is refused.
  auto refused = d.call("storage_profile_save", {{"profile", input}});
  EXPECT_TRUE(refused.rejected_with("STORAGE_SECRET_REQUIRED")) << refused.value.dump();
  // The spaces around the secret must be trimmed: the secret store is later expected to hold the
  // bare value.
  auto saved = d.call("storage_profile_save", {{"profile", input}, {"secret", " " + secret + " "}});
  ASSERT_TRUE(saved.ok) << saved.value.dump();
  ASSERT_EQ(saved.value.size(), 1u);
  const json item = saved.value[0];
  EXPECT_EQ(item["rootPrefix"], "team");
  EXPECT_EQ(item["publicBaseUrl"], nullptr);
  // The input never asked to be the default; the first profile saved becomes it.
  EXPECT_TRUE(item["isDefault"].get<bool>());
  EXPECT_TRUE(item["hasSecret"].get<bool>());
  const std::string id = item["id"];
  const std::string config_text = disk_bytes(d.home() / "config.toml");
  // Finding the id proves that the file was written and read, which gives the next check its
  // meaning: an unreadable file would also lack the secret.
  EXPECT_NE(config_text.find(id), std::string::npos);
  EXPECT_EQ(config_text.find(secret), std::string::npos);
  for (const auto& r : {saved, d.call("storage_profiles_list")}) {
    EXPECT_EQ(r.value.dump().find(secret), std::string::npos);
  }
  // The secret is filed under an account name built from the profile id, so the id is what ties
  // the configuration entry to it.
  auto stored = d.state().secrets->get("com.corvane.lorvex.provider", "storage-" + id);
  EXPECT_EQ(stored.value_or(""), secret);

  // The test button: the stored secret for the stored endpoint, a confirmation for another.
  json edit = input;
  edit["id"] = id;
  // No secret is sent. The id in the edited profile lets the stored one be used, because the
  // endpoint is unchanged.
  auto tested = d.call("storage_profile_test", {{"profile", edit}});
  ASSERT_TRUE(tested.ok) << tested.value.dump();
  EXPECT_EQ(tested.value, (json{{"ok", true}, {"error", nullptr}}));
  edit["endpoint"] = "https://oss-cn-hangzhou.elsewhere.test";
  // Taken before the two refused calls and compared after them: a changed endpoint must be turned
  // down before a request reaches the bucket.
  const std::size_t sent = bucket.fake.request_count();
  EXPECT_TRUE(d.call("storage_profile_test", {{"profile", edit}})
                  .rejected_with("STORAGE_ENDPOINT_CHANGE_UNCONFIRMED"));
  EXPECT_TRUE(d.call("storage_profile_save", {{"profile", edit}})
                  .rejected_with("STORAGE_ENDPOINT_CHANGE_UNCONFIRMED"));
  EXPECT_EQ(bucket.fake.request_count(), sent);
  // This call gets as far as the bucket, so the bad signature comes back inside a successful
  // answer instead of as a rejection.
  auto wrong = d.call("storage_profile_test", {{"profile", input}, {"secret", "not-it"}});
  ASSERT_TRUE(wrong.ok);
  EXPECT_FALSE(wrong.value["ok"].get<bool>());
  EXPECT_TRUE(wrong.value["error"].get<std::string>().starts_with(
      "storage error 403 SignatureDoesNotMatch"));

  // Arguments the command layer refuses, naming the argument.
  json no_bucket = input;
  no_bucket.erase("bucket");
  auto bad = d.call("storage_profile_save", {{"profile", no_bucket}, {"secret", "s"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.shell_text(),
            "invalid args `profile` for command `storage_profile_save`: missing field `bucket`");
  // A secret of the wrong type is stopped by the command layer, so the check is on the shell text
  // and not on an error code.
  EXPECT_TRUE(d.call("storage_profile_save", {{"profile", input}, {"secret", 5}})
                  .shell_text()
                  .starts_with("invalid args `secret`"));

  // A vault being opened or closed: the list answers, save and delete are busy.
  {
    // Held only to the end of this block. The deletes that follow need the shared side, which
    // would otherwise still be refused.
    auto exclusive = d.state().gate->enter_exclusive();
    ASSERT_TRUE(exclusive);
    EXPECT_TRUE(d.call("storage_profiles_list").ok);
    EXPECT_TRUE(d.call("storage_profile_delete", {{"id", id}}).rejected_with("VAULT_BUSY"));
  }
  // Ids are matched exactly; a trailing space is not trimmed away.
  EXPECT_TRUE(d.call("storage_profile_delete", {{"id", id + " "}})
                  .rejected_with("STORAGE_PROFILE_NOT_FOUND"));
  auto deleted = d.call("storage_profile_delete", {{"id", id}});
  ASSERT_TRUE(deleted.ok) << deleted.value.dump();
  EXPECT_EQ(deleted.value, json::array());
  // Deleting the profile must also remove its secret, or it would be left in the store with no
  // profile pointing to it.
  EXPECT_FALSE(d.state().secrets->get("com.corvane.lorvex.provider", "storage-" + id));
}

// The parameter chooses the bucket: true for s3rver, false for the OSS one. Each test body runs
// once against either.
class StorageBrowserCommands : public ::testing::TestWithParam<bool> {
 protected:
  StorageBrowserCommands() {
    if (GetParam()) {
      bucket_ = std::make_unique<S3rverBucket>();
    } else {
      bucket_ = std::make_unique<OssBucket>();
    }
  }
  std::unique_ptr<BucketUnderTest> bucket_;
};

// One long scenario in which later steps depend on earlier ones: the listing, reading, download
// and delete checks work on the files uploaded and put at the start. Moving a step changes what
// the listings must contain.
TEST_P(StorageBrowserCommands, EveryActionOfTheBrowser) {
  // Checked here because googletest's fatal assertions cannot be used in the fixture's
  // constructor.
  ASSERT_TRUE(bucket_->ready());
  HeadlessDriver d;
  json input = bucket_->profile("Media");
  // Spaces and slashes around the prefix are dropped. From here on, keys in arguments and answers
  // are relative to `team`, while public addresses include it.
  input["rootPrefix"] = " /team/ ";
  input["publicBaseUrl"] = "https://cdn.example.com/";
  const std::string id = save_profile(d, input, bucket_->secret());
  // Sets the profile id on every call, overwriting one already given. The last check, which needs
  // an unknown profile, therefore goes to the driver directly.
  const auto call = [&](std::string_view command, json args) {
    args["profileId"] = id;
    return d.call(command, std::move(args));
  };

  // A prefix of `/` means the root, and the name is trimmed, so this makes `docs/`. A slash inside
  // a name is refused instead of creating nested folders.
  ASSERT_TRUE(call("storage_create_folder", {{"prefix", "/"}, {"name", " docs "}}).ok);
  EXPECT_TRUE(call("storage_create_folder", {{"prefix", ""}, {"name", "a/b"}})
                  .rejected_with("STORAGE_KEY_INVALID"));

  const fs::path files = d.home() / "files";
  write_test_file(files / "report.pdf", "%PDF-1.4 report");
  // The length covers the eight signature bytes; with the six of `pixels` the file has 14, the
  // size the listing is checked for below.
  write_test_file(files / "photo.png", std::string("\x89PNG\r\n\x1a\n", 8) + "pixels");
  fs::create_directories(files / "folder");
  // The same file is sent twice and a folder stands before the last path. The second copy must get
  // a `-1` suffix instead of replacing the first, and the folder must fail alone, with the photo
  // after it still uploaded.
  auto uploaded =
      call("storage_upload", {{"prefix", "docs"},
                              {"paths",
                               {(files / "report.pdf").string(), (files / "report.pdf").string(),
                                (files / "folder").string(), (files / "photo.png").string()}}});
  ASSERT_TRUE(uploaded.ok) << uploaded.value.dump();
  ASSERT_EQ(uploaded.value.size(), 4u);
  EXPECT_EQ(uploaded.value[0]["key"], "docs/report.pdf");
  EXPECT_EQ(uploaded.value[0]["url"], "https://cdn.example.com/team/docs/report.pdf");
  EXPECT_EQ(uploaded.value[0]["error"], nullptr);
  EXPECT_EQ(uploaded.value[1]["key"], "docs/report-1.pdf");
  EXPECT_EQ(uploaded.value[2]["key"], nullptr);
  EXPECT_EQ(uploaded.value[2]["error"], "The file could not be read.");

  // The base64 below has to decode to exactly this text, as the object is later read back and
  // compared with it. Change both together.
  const std::string markdown = "# Saved from a chat\n\n汉字";
  auto put = call("storage_put_bytes", {{"key", " /docs/answer.md"},
                                        {"source",
                                         {{"kind", "inline"},
                                          {"base64", "IyBTYXZlZCBmcm9tIGEgY2hhdAoK5rGJ5a2X"},
                                          {"mime", "text/markdown"}}}});
  ASSERT_TRUE(put.ok) << put.value.dump();
  EXPECT_EQ(put.value["key"], "docs/answer.md");
  // No vault is open in this test. The key and profile are valid, so the call gets as far as
  // loading the content and fails there.
  EXPECT_TRUE(
      call("storage_put_bytes", {{"key", "x.md"}, {"source", {{"kind", "chatFile"}, {"id", "f"}}}})
          .rejected_with("VAULT_NOT_OPEN"));
  // The key ends in a slash and so names a folder. It is refused before the content is looked at.
  EXPECT_TRUE(
      call("storage_put_bytes",
           {{"key", "docs/"}, {"source", {{"kind", "inline"}, {"base64", ""}, {"mime", ""}}}})
          .rejected_with("STORAGE_KEY_INVALID"));
  // The space makes the base64 invalid, and the decoder must refuse it instead of skipping it.
  EXPECT_TRUE(
      call("storage_put_bytes",
           {{"key", "x"}, {"source", {{"kind", "inline"}, {"base64", "a b"}, {"mime", ""}}}})
          .rejected_with("INVALID_INPUT"));
  EXPECT_TRUE(call("storage_put_bytes", {{"key", "x"}, {"source", {{"kind", "disk"}}}})
                  .shell_text()
                  .starts_with("invalid args `source`"));

  auto top = call("storage_list", {{"prefix", ""}});
  ASSERT_TRUE(top.ok) << top.value.dump();
  EXPECT_EQ(top.value["prefixes"], json::array({"docs/"}));
  // Also shows that the refused puts to `x.md` and `x` left nothing behind in the root.
  EXPECT_EQ(top.value["objects"], json::array());
  EXPECT_EQ(top.value["nextToken"], nullptr);
  // An explicit null token must be accepted just like a missing one.
  auto docs = call("storage_list", {{"prefix", "docs/"}, {"token", nullptr}});
  ASSERT_TRUE(docs.ok) << docs.value.dump();
  // Gathered in a map so the comparison does not depend on the order of the listing. The sizes are
  // byte counts, so the two Chinese characters in the markdown add three bytes each.
  std::map<std::string, std::uint64_t> sizes;
  for (const auto& o : docs.value["objects"]) sizes[o["key"]] = o["size"];
  EXPECT_EQ(sizes, (std::map<std::string, std::uint64_t>{{"docs/answer.md", markdown.size()},
                                                         {"docs/photo.png", 14},
                                                         {"docs/report-1.pdf", 15},
                                                         {"docs/report.pdf", 15}}));

  auto read = call("storage_object_read", {{"key", "docs/answer.md"}});
  ASSERT_TRUE(read.ok) << read.value.dump();
  EXPECT_EQ(bytes_of(read), markdown);
  EXPECT_TRUE(
      call("storage_object_read", {{"key", "docs/none.txt"}}).rejected_with("STORAGE_REMOTE"));
  // This object was never uploaded: the address is built from the key without asking the bucket.
  // The space is escaped and the slashes are kept.
  EXPECT_EQ(call("storage_public_url", {{"key", "docs/a b.png"}}).value,
            "https://cdn.example.com/team/docs/a%20b.png");

  // Exactly one answer is queued, and the first download uses it up. The second download finds
  // none, which stands for a cancelled dialog and must answer an empty object.
  d.shell().queue_dialog_answer(std::vector<std::string>{(files / "saved.png").string()});
  auto downloaded = call("storage_download", {{"key", "docs/photo.png"}});
  ASSERT_TRUE(downloaded.ok) << downloaded.value.dump();
  EXPECT_EQ(downloaded.value["path"], (files / "saved.png").string());
  EXPECT_EQ(disk_bytes(files / "saved.png"), disk_bytes(files / "photo.png"));
  EXPECT_EQ(d.shell().dialog_requests().back().default_name, "photo.png");
  EXPECT_EQ(d.shell().dialog_requests().back().title, "Save file");
  EXPECT_EQ(call("storage_download", {{"key", "docs/photo.png"}}).value, json::object());

  ASSERT_TRUE(call("storage_delete", {{"key", "docs/report-1.pdf"}}).ok);
  EXPECT_TRUE(call("storage_delete", {{"key", " / "}}).rejected_with("STORAGE_KEY_INVALID"));
  // Three files are still under `docs/` at this point. The trailing slash makes this a folder
  // delete, so the listing of the root must then show no prefixes.
  ASSERT_TRUE(call("storage_delete", {{"key", "docs/"}}).ok);
  EXPECT_EQ(call("storage_list", {{"prefix", ""}}).value["prefixes"], json::array());

  auto tested = d.call("storage_profile_test", {{"profile", input}, {"secret", bucket_->secret()}});
  ASSERT_TRUE(tested.ok);
  EXPECT_TRUE(tested.value["ok"].get<bool>()) << tested.value.dump();
  EXPECT_TRUE(d.call("storage_list", {{"prefix", ""}, {"profileId", "nope"}})
                  .rejected_with("STORAGE_PROFILE_NOT_FOUND"));
}

// The names replace the default numeric suffixes in test output. Googletest accepts only letters,
// digits and underscores in them.
INSTANTIATE_TEST_SUITE_P(Buckets, StorageBrowserCommands, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "s3rver" : "oss"; });

TEST(BackupSettingsCommands, ReadWriteAndRefusals) {
  HeadlessDriver d;
  const json defaults = {
      {"autoOnExit", false}, {"storageProfile", ""}, {"keepLocal", 5}, {"maxUploadMb", 200}};
  EXPECT_EQ(d.call("backup_settings_get").value, defaults);
  // Takes `keepLocal` at 99 and `maxUploadMb` at 1, the edges of what is accepted; 100 and 0 are
  // refused below. The profile name is trimmed, and saving does not require that such a profile
  // exists.
  auto set = d.call("backup_settings_set", {{"settings",
                                             {{"autoOnExit", true},
                                              {"storageProfile", "  p1 "},
                                              {"keepLocal", 99},
                                              {"maxUploadMb", 1}}}});
  ASSERT_TRUE(set.ok) << set.value.dump();
  EXPECT_EQ(set.value["storageProfile"], "p1");
  EXPECT_EQ(d.call("backup_settings_get").value, set.value);
  // A snapshot of the last valid write. After all the refusals the file must still match it byte
  // for byte.
  const std::string saved = disk_bytes(d.home() / "config.toml");
  for (const json& bad : {json{{"keepLocal", 0}}, json{{"keepLocal", 100}},
                          json{{"maxUploadMb", 0}}, json{{"maxUploadMb", 2049}}}) {
    // Each bad value is laid over settings that are otherwise valid, so only that one field can
    // cause the refusal.
    json settings = set.value;
    settings.update(bad);
    EXPECT_TRUE(
        d.call("backup_settings_set", {{"settings", settings}}).rejected_with("INVALID_INPUT"))
        << bad.dump();
  }
  // A fraction fails while the argument is being read, before the range checks, so it gives the
  // command layer's text and no `INVALID_INPUT` code.
  json fractional = set.value;
  fractional["keepLocal"] = 2.5;
  EXPECT_TRUE(d.call("backup_settings_set", {{"settings", fractional}})
                  .shell_text()
                  .starts_with("invalid args `settings`"));
  EXPECT_EQ(disk_bytes(d.home() / "config.toml"), saved);
  // Values equal to the defaults are removed from the file instead of written out, so none of the
  // four keys may remain.
  ASSERT_TRUE(d.call("backup_settings_set", {{"settings", defaults}}).ok);
  const std::string cleared = disk_bytes(d.home() / "config.toml");
  for (const char* key : {"auto_on_exit", "storage_profile", "keep_local", "max_upload_mb"}) {
    EXPECT_EQ(cleared.find(key), std::string::npos) << key;
  }
}

// Every row of every table, as text, in rowid order.
std::map<std::string, std::vector<std::string>> table_rows(vault::Vault& v) {
  std::map<std::string, std::vector<std::string>> rows;
  // The database stays locked until the function returns, so all tables are read without another
  // user of this vault getting in between.
  auto db = v.lock_db();
  auto tables = db->query_column_texts(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
      "ORDER BY name");
  EXPECT_TRUE(tables);
  for (const std::string& table : tables.value_or(std::vector<std::string>{})) {
    // Builds one expression for the whole row. Columns `id` and `name` give `quote("id") || '|' ||
    // quote("name")`, so a row with 1 and x reads `1|'x'`. `quote` keeps NULL apart from an empty
    // string and writes blobs as hex.
    auto columns = db->query_text(
        "SELECT group_concat('quote(\"' || name || '\")', \" || '|' || \") FROM "
        "pragma_table_info(?1)",
        table);
    EXPECT_TRUE(columns) << table;
    // The only result column is the joined row text, so `ORDER BY 1` sorts by that text. Two
    // databases with the same rows compare equal however the rows are stored. A table name cannot
    // be bound as a parameter, hence the quoting in place.
    auto values = db->query_column_texts("SELECT " + columns.value_or("1") + " FROM \"" + table +
                                         "\" ORDER BY 1");
    EXPECT_TRUE(values) << table;
    rows[table] = values.value_or(std::vector<std::string>{});
  }
  return rows;
}

// The blob files of a vault by their path inside the blob folder, with their bytes.
std::map<std::string, std::string> blob_files(const fs::path& vault_path) {
  std::map<std::string, std::string> out;
  const fs::path dir = blob::blob_store_dir(vault_path);
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // Paths are taken relative to each vault's own blob folder; otherwise two vaults in different
    // places could never compare equal.
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = disk_bytes(e.path());
  }
  return out;
}

class VaultBackupCommands : public ::testing::Test {
 protected:
  // A fatal failure in here makes googletest skip the test body. The sample files are read from
  // their installed places on the system, and a missing one makes `copy_file` throw.
  void SetUp() override {
    ASSERT_TRUE(s3_.fake.ready()) << s3_.fake.error();
    vault_path_ = init_test_vault(d_);
    // Real files: a PDF and a text of Debian's documentation, kept as originals (blobs).
    const fs::path incoming = d_.home() / "incoming";
    // `copy_file` does not create parent folders, so this has to come first.
    fs::create_directories(incoming);
    fs::copy_file("/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf",
                  incoming / "spec.pdf");
    fs::copy_file("/usr/share/common-licenses/GPL-3", incoming / "gpl.txt");
    auto imported = d_.call(
        "docs_import", {{"paths", {incoming.string()}}, {"recursive", true}, {"resume", false}});
    ASSERT_TRUE(imported.ok) << imported.value.dump();
    auto note =
        d_.call("docs_create_from_text", {{"title", "Note"}, {"markdown", "# Note\n\nbody"}});
    ASSERT_TRUE(note.ok) << note.value.dump();
    // A cover from a real picture: one more blob.
    auto cover = d_.call("doc_cover_set",
                         {{"documentId", note.value["documentId"]},
                          {"path", "/usr/share/icons/Adwaita/512x512/places/folder-open.png"}});
    ASSERT_TRUE(cover.ok) << cover.value.dump();
  }
  HeadlessDriver d_;
  S3rverBucket s3_;
  fs::path vault_path_;
};

// Takes one vault through both backup routes, the bucket and a chosen file, and restores each. The
// bucket copy is compared by blobs and table rows, the file copy by blobs.
TEST_F(VaultBackupCommands, ABackupInTheBucketRestoresFileByFile) {
  const std::string id = save_profile(d_, s3_.profile("Backups"), s3_.secret());
  EXPECT_TRUE(d_.call("vault_backup_storage", {{"profileId", "nope"}})
                  .rejected_with("STORAGE_PROFILE_NOT_FOUND"));
  auto stored = d_.call("vault_backup_storage", {{"profileId", id}});
  ASSERT_TRUE(stored.ok) << stored.value.dump();
  EXPECT_EQ(stored.value["target"], "storage");
  EXPECT_FALSE(stored.value["oversized"].get<bool>());
  // For a bucket backup, `location` is the object key, relative to the profile like any other, so
  // it can go straight into the download below.
  const std::string key = stored.value["location"];
  EXPECT_TRUE(key.starts_with("backups/main-") && key.ends_with(".zip")) << key;
  auto listed = d_.call("storage_list", {{"profileId", id}, {"prefix", "backups"}});
  ASSERT_TRUE(listed.ok);
  ASSERT_EQ(listed.value["objects"].size(), 1u);
  // The reported byte count has to match what the bucket actually holds.
  EXPECT_EQ(listed.value["objects"][0]["size"], stored.value["bytes"]);

  // Down from the bucket, restored into a new vault, and compared with the open one.
  const fs::path package = d_.home() / "down" / "package.zip";
  fs::create_directories(package.parent_path());
  d_.shell().queue_dialog_answer(std::vector<std::string>{package.string()});
  ASSERT_TRUE(d_.call("storage_download", {{"profileId", id}, {"key", key}}).ok);
  auto restored = d_.call("vault_restore", {{"packagePath", package.string()}});
  ASSERT_TRUE(restored.ok) << restored.value.dump();
  const fs::path restored_path = restored.value["path"].get<std::string>();
  const auto original_blobs = blob_files(vault_path_);
  // Guards the comparison that follows: two empty maps would be equal and prove nothing.
  EXPECT_GE(original_blobs.size(), 2u);
  EXPECT_EQ(blob_files(restored_path), original_blobs);
  // Opened beside the driver, whose own vault stays the original, so both can be read and
  // compared.
  auto reopened = maintenance::open_vault_database(restored_path);
  ASSERT_TRUE(reopened) << reopened.error().message();
  const auto restored_rows = table_rows(**reopened);
  const auto original_rows = table_rows(*open_test_vault(d_));
  // The PDF, the licence text and the note from the set-up make at least three documents, so the
  // row comparison has real content.
  EXPECT_GE(original_rows.at("local_document").size(), 3u);
  // `at` throws if the restored vault lacks a table, which fails the test as well.
  for (const auto& [table, rows] : original_rows) EXPECT_EQ(restored_rows.at(table), rows) << table;

  // The same through a file the user chose.
  const fs::path chosen = d_.home() / "chosen" / "Copy.ZIP";
  // The spaces are trimmed, the upper-case extension is accepted, and the `chosen` folder, which
  // nothing here creates, is made by the command.
  auto written = d_.call("vault_backup", {{"outputPath", "  " + chosen.string() + " "}});
  ASSERT_TRUE(written.ok) << written.value.dump();
  // Unlike the bucket backup, this command answers with just the size of the written file.
  EXPECT_EQ(written.value.get<std::uint64_t>(), fs::file_size(chosen));
  // Only the last extension counts: `c.zip.bak` is refused although it contains `.zip`.
  EXPECT_TRUE(d_.call("vault_backup", {{"outputPath", (d_.home() / "c.zip.bak").string()}})
                  .rejected_with("INVALID_INPUT"));
  auto again = d_.call("vault_restore", {{"packagePath", chosen.string()}});
  ASSERT_TRUE(again.ok) << again.value.dump();
  EXPECT_EQ(blob_files(again.value["path"].get<std::string>()), original_blobs);
}

TEST_F(VaultBackupCommands, ChatContentGoesToTheBucket) {
  const std::string id = save_profile(d_, s3_.profile("Media"), s3_.secret());
  auto staged = d_.call("chat_stage_attachment_from_path",
                        {{"path", "/usr/share/icons/Adwaita/512x512/places/folder-open.png"}});
  ASSERT_TRUE(staged.ok) << staged.value.dump();
  auto put =
      d_.call("storage_put_bytes",
              {{"profileId", id},
               {"key", "chat/picture.png"},
               {"source", {{"kind", "chatAttachment"}, {"id", staged.value["attachmentId"]}}}});
  ASSERT_TRUE(put.ok) << put.value.dump();
  EXPECT_EQ(put.value["key"], "chat/picture.png");
  // With no public base URL in the profile, the address falls back to the bucket's own host.
  EXPECT_EQ(put.value["url"], "https://media.s3.us-east-1.amazonaws.com/chat/picture.png");
  auto read = d_.call("storage_object_read", {{"profileId", id}, {"key", "chat/picture.png"}});
  ASSERT_TRUE(read.ok);
  std::string kept;
  {
    // The attachments map is shared, so its mutex is held while the entry is read. The bytes are
    // copied out because the reference may be used only under the lock.
    std::lock_guard lock(d_.state().chat_staging->attachments_mutex);
    const auto& data = d_.state().chat_staging->attachments.at(staged.value["attachmentId"]).data;
    kept.assign(data.begin(), data.end());
  }
  EXPECT_EQ(bytes_of(read), kept);
  // The vault is open this time, so the failure comes from the chat store not knowing the id. The
  // listing at the end confirms that no object was created for it.
  auto missing = d_.call("storage_put_bytes", {{"profileId", id},
                                               {"key", "chat/file.pptx"},
                                               {"source", {{"kind", "chatFile"}, {"id", "nope"}}}});
  EXPECT_FALSE(missing.ok);
  EXPECT_FALSE(missing.error_code().empty()) << missing.value.dump();
  EXPECT_TRUE(
      d_.call("storage_list", {{"profileId", id}, {"prefix", "chat"}}).value["objects"].size() ==
      1u);
}

TEST_F(VaultBackupCommands, ExitBackupsAndTheLocalRotation) {
  const json off = {
      {"autoOnExit", false}, {"storageProfile", ""}, {"keepLocal", 2}, {"maxUploadMb", 200}};
  ASSERT_TRUE(d_.call("backup_settings_set", {{"settings", off}}).ok);
  // With the setting off, the exit backup answers null instead of an error, so a caller can always
  // issue it.
  EXPECT_EQ(d_.call("vault_backup_on_exit").value, nullptr);
  json on = off;
  on["autoOnExit"] = true;
  ASSERT_TRUE(d_.call("backup_settings_set", {{"settings", on}}).ok);

  // No usable profile: a local package, and only the newest two of the vault's stem stay.
  const fs::path folder = vault_path_.parent_path() / "backups";
  fs::create_directories(folder);
  // Three dated packages of this vault and two look-alikes: one without a date, one whose stem
  // differs in case. The last needs a case-sensitive file system, or it would be the same file as
  // the first.
  for (const char* n : {"main-20200101-000000.zip", "main-20200102-000000.zip",
                        "main-20200103-000000.zip", "main-notes.zip", "Main-20200101-000000.zip"}) {
    write_test_file(folder / n, "older");
  }
  auto local = d_.call("vault_backup_on_exit");
  ASSERT_TRUE(local.ok) << local.value.dump();
  EXPECT_EQ(local.value["target"], "local");
  const fs::path written = local.value["location"].get<std::string>();
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  // With `keepLocal` at 2, the new package and the one of 3 January stay, and those of 1 and 2
  // January go. The look-alikes are neither counted nor deleted.
  EXPECT_EQ(names, (std::set<std::string>{written.filename().string(), "main-20200103-000000.zip",
                                          "main-notes.zip", "Main-20200101-000000.zip"}));

  // A usable profile takes the exit backup.
  save_profile(d_, s3_.profile("Backups"), s3_.secret());
  // The settings still name no profile; the one just saved is the first and thus the default, and
  // it is used.
  auto uploaded = d_.call("vault_backup_on_exit");
  ASSERT_TRUE(uploaded.ok) << uploaded.value.dump();
  EXPECT_EQ(uploaded.value["target"], "storage");

  // Without a vault the exit backup does nothing; while one is being opened it is busy.
  {
    // Scoped so that the gate is free again before `vault_close` is called.
    auto exclusive = d_.state().gate->enter_exclusive();
    ASSERT_TRUE(exclusive);
    EXPECT_TRUE(d_.call("vault_backup_on_exit").rejected_with("VAULT_BUSY"));
  }
  ASSERT_TRUE(d_.call("vault_close").ok);
  // A closed vault is nothing to back up at exit, hence null, whereas the two backups a user asks
  // for are refused with `VAULT_NOT_OPEN`.
  EXPECT_EQ(d_.call("vault_backup_on_exit").value, nullptr);
  EXPECT_TRUE(d_.call("vault_backup", {{"outputPath", (d_.home() / "x.zip").string()}})
                  .rejected_with("VAULT_NOT_OPEN"));
  // The profile does not exist either, so this also fixes the order: the vault is checked before
  // the profile.
  EXPECT_TRUE(
      d_.call("vault_backup_storage", {{"profileId", "x"}}).rejected_with("VAULT_NOT_OPEN"));
}

}  // namespace
}  // namespace lorvex::gui
