// The storage browser's services per profile: which failure wins, what is read before what, and
// the services end to end against a loopback bucket.
#include "infra/storage/storage_browser.h"

#include <gtest/gtest.h>

#include <fstream>

#include "infra/testing/fake_bucket_fixture.h"
#include "infra/testing/storage_services_fixture.h"
#include "testing/temp_dir.h"

namespace lorvex::storage {
namespace {

namespace fs = std::filesystem;
using Kind = StorageFailure::Kind;
using test::ServicesFixture;

// Checks the browser services against a loopback bucket, with one profile "p1" whose root is
// "team" and whose credentials are the bucket's own. The first test breaks one thing at a time to
// pin which failure wins, and counts configuration loads and requests to prove what was not
// touched. The second is one long sequence in which later steps rely on objects left by earlier
// ones, so its order matters. Inline content is tested last and needs neither profile nor bucket.
class StorageBrowserServices : public ::testing::Test {
 protected:
  StorageBrowserServices() {
    lorvex::testing::FakeBucket::Options o;
    // The host is the bucket name followed by the endpoint, so it has to agree with `bucket` and
    // `endpoint` below.
    o.hosts = {"media.oss-cn-hangzhou.bucket.test"};
    bucket_.emplace(o);
    config::StorageProfile p;
    p.id = "p1";
    p.name = "Media";
    p.provider = config::StorageProviderKind::AliyunOss;
    p.endpoint = "oss-cn-hangzhou.bucket.test";
    p.bucket = "media";
    // A root that is not empty makes the keys in the bucket differ from those callers see, so a
    // root left on or left out shows up in the comparisons.
    p.root_prefix = "team";
    p.access_key_id = o.access_key;
    fx_.config.storage.profiles.push_back(p);
    // Access key and secret both come from the bucket's options; with others its signature check
    // would refuse the requests.
    fx_.store_secret("p1", o.secret);
  }
  // Gives "" for a failure that did not come from the object store.
  static std::string text_of(const StorageFailure& f) {
    return f.storage ? chat::object_storage_error_text(*f.storage) : "";
  }
  ServicesFixture fx_;
  std::optional<lorvex::testing::FakeBucket> bucket_;
};

TEST_F(StorageBrowserServices, TheOrderOfFailures) {
  const auto list = [&] { return list_storage(fx_.services(), "p1", "", std::nullopt); };
  fx_.fail_load = true;
  EXPECT_EQ(list().error().kind, Kind::ConfigLoad);
  fx_.fail_load = false;
  // Ids are compared byte for byte, so the trailing blank makes this another, unknown id.
  EXPECT_EQ(list_storage(fx_.services(), "p1 ", "", std::nullopt).error().kind,
            Kind::ProfileNotFound);
  // A missing secret is reported before the profile's own faults.
  fx_.config.storage.profiles[0].bucket = "";
  // Two faults at once, an empty bucket name and a blank secret: the secret is reported.
  fx_.store_secret("p1", "  ");
  EXPECT_EQ(list().error().kind, Kind::SecretRequired);
  fx_.store_secret("p1", "s");
  auto invalid = list();
  EXPECT_EQ(invalid.error().kind, Kind::Storage);
  EXPECT_EQ(text_of(invalid.error()), "storage profile invalid: bucket is empty");
  // The bucket name is still empty here, so this also shows that a failing store is reported
  // before the profile check.
  fx_.backend->fail_reads = true;
  EXPECT_EQ(list().error().kind, Kind::KeychainUnavailable);
  fx_.backend->fail_reads = false;

  // The folder name is checked before anything is read, an empty key is refused at once, and
  // the public address needs no secret.
  const int loads = fx_.loads;
  // The profile does not exist either; KeyInvalid instead of ProfileNotFound proves that the name
  // is checked first.
  for (std::string_view name : {"", "  ", "a/b", "a\\b"}) {
    EXPECT_EQ(create_storage_folder(fx_.services(), "no-such", "", name).error().storage->kind,
              object_store::StorageError::Kind::KeyInvalid);
  }
  for (std::string_view key : {"", "  ", "/", " // "}) {
    EXPECT_EQ(delete_storage_entry(fx_.services(), "p1", key).error().storage->kind,
              object_store::StorageError::Kind::KeyInvalid);
  }
  // Neither loop has loaded the configuration.
  EXPECT_EQ(fx_.loads, loads);
  fx_.config.storage.profiles[0].bucket = "media";
  // With the secret blank, the address below can only succeed if no secret is asked for.
  fx_.store_secret("p1", "");
  EXPECT_EQ(storage_public_url(fx_.services(), "p1", " /docs/a.pdf").value(),
            "https://media.oss-cn-hangzhou.bucket.test/team/docs/a.pdf");
  // Holds for the whole test: every failure above came before anything was sent.
  EXPECT_EQ(bucket_->request_count(), 0u);
}

TEST_F(StorageBrowserServices, EveryActionAgainstTheBucket) {
  // Taken once, yet the changes to `fx_.config` further down still take effect, because the
  // services read the fixture's configuration at each call.
  auto s = fx_.services();
  ASSERT_TRUE(create_storage_folder(s, "p1", "/a//b/", " new "));
  EXPECT_EQ(bucket_->objects().at("team/a/b/new/").content_type, "application/x-directory");

  auto target = storage_put_target(s, "p1", " /docs/report.pdf ");
  ASSERT_TRUE(target);
  EXPECT_EQ(target->full_key, "team/docs/report.pdf");
  for (std::string_view bad : {"docs/", "/", "  "}) {
    EXPECT_EQ(storage_put_target(s, "p1", bad).error().storage->kind,
              object_store::StorageError::Kind::KeyInvalid);
  }
  auto client = open_storage_client(s, "p1");
  ASSERT_TRUE(client);
  auto first = store_put_bytes(*client, *target, "pdf", "");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->key, "docs/report.pdf");
  EXPECT_EQ(first->url, "https://media.oss-cn-hangzhou.bucket.test/team/docs/report.pdf");
  // The same target is used a second time; the first object stays and this one gets the suffix.
  EXPECT_EQ(store_put_bytes(*client, *target, "pdf 2", "")->key, "docs/report-1.pdf");
  EXPECT_EQ(bucket_->objects().at("team/docs/report.pdf").content_type, "application/pdf");

  auto page = list_storage(s, "p1", "docs", std::nullopt);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->objects.size(), 2u);
  // "report-1.pdf" comes first because "-" sorts before "." in byte order.
  EXPECT_EQ(page->objects[0].key, "docs/report-1.pdf");
  EXPECT_EQ(read_storage_object(s, "p1", "docs/report-1.pdf").value(), "pdf 2");
  auto missing = read_storage_object(s, "p1", "docs/none.pdf");
  EXPECT_TRUE(text_of(missing.error()).starts_with("storage error 404 NoSuchKey"))
      << text_of(missing.error());
  EXPECT_EQ(read_storage_object(s, "p1", "a/../b").error().storage->kind,
            object_store::StorageError::Kind::KeyInvalid);

  lorvex::testing::TempDir dir;
  std::string offered;
  const std::size_t before = bucket_->request_count();
  auto cancelled =
      download_storage_object(s, "p1", "docs/report.pdf", [&](const std::string& name) {
        offered = name;
        return std::optional<fs::path>();
      });
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(*cancelled);
  EXPECT_EQ(offered, "report.pdf");
  EXPECT_EQ(bucket_->request_count(), before);  // nothing fetched for a cancelled dialog
  // Longer than the three bytes that replace it, so a file that was not truncated would fail the
  // comparison.
  std::ofstream(dir.path() / "old.pdf") << "a longer old content";
  auto saved = download_storage_object(s, "p1", "docs/report.pdf",
                                       [&](const std::string&) { return dir.path() / "old.pdf"; });
  ASSERT_TRUE(saved);
  std::ifstream in(dir.path() / "old.pdf");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "pdf");
  // The directory "no" does not exist, and opening the file does not create it.
  auto unwritable = download_storage_object(
      s, "p1", "docs/report.pdf", [&](const std::string&) { return dir.path() / "no" / "x.pdf"; });
  EXPECT_EQ(unwritable.error().kind, Kind::Io);

  std::ofstream(dir.path() / "up.txt") << std::string(2 * kMiB, 'u');
  fx_.config.storage.max_upload_mb = 1;
  // One file over the limit and one path that is a directory: the call succeeds, and each item
  // carries its own failure.
  auto items = upload_storage_files(s, "p1", "docs",
                                    {(dir.path() / "up.txt").string(), dir.path().string()});
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].error, "The file is larger than the 1 MiB upload limit.");
  EXPECT_EQ((*items)[1].error, "The file could not be read.");
  fx_.config.storage.max_upload_mb = 0;  // read as 1
  EXPECT_EQ(upload_storage_files(s, "p1", "", {(dir.path() / "up.txt").string()})->front().error,
            "The file is larger than the 1 MiB upload limit.");
  fx_.config.storage.max_upload_mb = 200;
  auto up = upload_storage_files(s, "p1", "docs", {(dir.path() / "up.txt").string()});
  ASSERT_TRUE(up);
  // No "-1" suffix, so the refused attempts above left no object behind.
  EXPECT_EQ(up->front().key, "docs/up.txt");
  EXPECT_FALSE(up->front().error);
  // An unknown profile fails the call even when there are no files to upload.
  EXPECT_EQ(upload_storage_files(s, "nope", "", {}).error().kind, Kind::ProfileNotFound);

  // Removes both reports and "up.txt"; the marker in the other folder has to survive.
  ASSERT_TRUE(delete_storage_entry(s, "p1", "docs/"));
  const auto left = bucket_->keys();
  EXPECT_EQ(left, std::vector<std::string>{"team/a/b/new/"});
  // Covers every request of the sequence.
  EXPECT_EQ(bucket_->refused_signatures(), 0u);
}

TEST(StorageInlineContent, StrictBase64UnderItsLimit) {
  EXPECT_EQ(decode_inline_content("aGVsbG8=").value(), "hello");
  EXPECT_EQ(decode_inline_content("").value(), "");
  // In turn: padding missing, a line break inside, a character of the URL alphabet, and a data
  // address prefix.
  for (std::string_view bad : {"aGVsbG8", "aGVs\nbG8=", "aGVsbG8_", "data:,aGVsbG8="}) {
    EXPECT_EQ(decode_inline_content(bad).error().kind, Kind::InvalidInput) << bad;
  }
  // 52,428,798 bytes (69,905,064 characters) pass; 69,905,068 characters are refused unread.
  EXPECT_EQ(decode_inline_content(std::string(69'905'064, 'A')).value().size(), 52'428'798u);
  // The length is a multiple of four and the characters are valid, so only the size limit can
  // refuse it.
  EXPECT_EQ(decode_inline_content(std::string(69'905'068, 'A')).error().kind, Kind::InvalidInput);
}

}  // namespace
}  // namespace lorvex::storage
