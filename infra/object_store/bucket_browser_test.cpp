// The storage browser's bucket work: the key rules as pure functions, and every operation against
// the loopback bucket of infra/testing (both signature kinds, each request's signature checked).
#include "infra/object_store/bucket_browser.h"

#include <gtest/gtest.h>

#include <fstream>

#include "infra/testing/fake_bucket_fixture.h"
#include "testing/temp_dir.h"

namespace lorvex::object_store {
namespace {

using config::StorageProviderKind;
using lorvex::testing::FakeBucket;
using lorvex::testing::HttpResponseWriter;
using lorvex::testing::RecordedRequest;
using Kind = StorageError::Kind;

std::string text_of(const StorageError& e) { return chat::object_storage_error_text(e); }

TEST(BrowserKeys, NormalisedRootsRelativeKeysAndAddresses) {
  struct Case {
    std::string_view input, normalized;
  };
  const Case normalized[] = {
      {" a / b/ /c/", "a/b/c/"},
      {"x", "x/"},
      {"///", ""},
      {"", ""},
      {"a/./b", "a/./b/"},
      {"  ", ""},
      {"a b/c", "a b/c/"},
      {"\u3000docs\u00a0/x", "docs/x/"},  // ideographic and no-break spaces are white space
  };
  for (const Case& c : normalized)
    EXPECT_EQ(normalize_object_key(c.input), c.normalized) << c.input;

  config::StorageProfile p;
  EXPECT_EQ(storage_root(p), "");
  for (const auto& [prefix, root] : std::vector<std::pair<std::string, std::string>>{
           {"/", ""}, {"  ", ""}, {"team", "team/"}, {" /team/ x ", "team/x/"}}) {
    p.root_prefix = prefix;
    EXPECT_EQ(storage_root(p), root) << prefix;
  }
  EXPECT_EQ(relative_object_key("  //docs//a.txt/ "), "docs//a.txt/");
  EXPECT_EQ(without_root("team/a.txt", "team/"), "a.txt");
  EXPECT_EQ(without_root("other/a.txt", "team/"), "other/a.txt");

  config::StorageProfile s3;
  s3.provider = StorageProviderKind::AwsS3;
  s3.bucket = "media";
  s3.region = "eu-west-1";
  config::StorageProfile oss;
  oss.provider = StorageProviderKind::AliyunOss;
  oss.bucket = "media";
  oss.endpoint = "http://oss-cn-hangzhou.aliyuncs.com:8443/ignored";
  config::StorageProfile published = oss;
  published.public_base_url = " https://cdn.example.com// ";
  config::StorageProfile blank_base = s3;
  blank_base.public_base_url = "   ";
  struct Url {
    const config::StorageProfile& profile;
    std::string_view key, url;
  };
  const Url urls[] = {
      {s3, "/team/a b?c#d+e.txt",
       "https://media.s3.eu-west-1.amazonaws.com/team/a%20b%3Fc%23d%2Be.txt"},
      {oss, "报告 2.pdf",
       "https://media.oss-cn-hangzhou.aliyuncs.com:8443/%E6%8A%A5%E5%91%8A%202.pdf"},
      {published, "team/", "https://cdn.example.com/team/"},
      {blank_base, "", "https://media.s3.eu-west-1.amazonaws.com/"},
  };
  for (const Url& u : urls) EXPECT_EQ(object_public_url(u.profile, u.key), u.url) << u.key;
  EXPECT_EQ(folder_name("  new "), "new");
  for (std::string_view bad : {"", "   ", "a/b", "a\\b"}) EXPECT_FALSE(folder_name(bad)) << bad;
}

TEST(BrowserKeys, KeyListingsOfAFolderDeletion) {
  struct Case {
    const char* name;
    std::string xml;
    std::vector<std::string> keys;
    bool truncated;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {"namespaced elements",
       "<s3:R xmlns:s3='x'><s3:IsTruncated> true </s3:IsTruncated><s3:NextContinuationToken>t "
       "</s3:NextContinuationToken><s3:Contents><s3:Key>a&amp;b</s3:Key></s3:Contents></s3:R>",
       {"a&b"},
       true,
       "t "},
      {"a key outside Contents and a deep token are ignored",
       "<R><Key>x</Key><Contents><Key>docs/</Key></Contents><Other><NextContinuationToken>n"
       "</NextContinuationToken></Other><Contents><Key></Key></Contents></R>",
       {"docs/"},
       false,
       std::nullopt},
      {"only the exact true counts",
       "<R><IsTruncated>True</IsTruncated><Contents><Key> a </Key></Contents></R>",
       {" a "},
       false,
       std::nullopt},
      {"another document", "<Other/>", {}, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = parse_key_listing(c.xml);
    ASSERT_TRUE(page) << text_of(page.error());
    EXPECT_EQ(page->keys, c.keys);
    EXPECT_EQ(page->truncated, c.truncated);
    EXPECT_EQ(page->token, c.token);
  }
  EXPECT_EQ(text_of(parse_key_listing("<R>\xff</R>").error()),
            "storage response malformed: response is not UTF-8");
  EXPECT_TRUE(text_of(parse_key_listing("<R><Contents>").error())
                  .starts_with("storage response malformed: "));
}

// One bucket of each provider kind; the S3 one is addressed through the profile's own endpoint.
class BrowserBucket : public ::testing::TestWithParam<StorageProviderKind> {
 protected:
  static FakeBucket::Options options(StorageProviderKind kind) {
    FakeBucket::Options o;
    o.provider = kind;
    o.region = kind == StorageProviderKind::AwsS3 ? "us-east-1" : "cn-hangzhou";
    o.hosts = {"media.oss-cn-hangzhou.bucket.test", "media.s3.bucket.test"};
    return o;
  }

  ObjectStoreClient client(std::optional<std::string> root = std::nullopt) {
    config::StorageProfile p;
    p.provider = GetParam();
    p.bucket = "media";
    p.access_key_id = bucket_.options().access_key;
    p.endpoint =
        GetParam() == StorageProviderKind::AwsS3 ? "s3.bucket.test" : "oss-cn-hangzhou.bucket.test";
    p.root_prefix = std::move(root);
    auto c = validate_storage_profile(p, SecretBuffer(bucket_.options().secret), std::nullopt);
    EXPECT_TRUE(c) << text_of(c.error());
    return std::move(*c);
  }

  std::vector<std::string> deletes_since(std::size_t from) const {
    std::vector<std::string> out;
    const auto all = bucket_.requests();
    for (std::size_t i = from; i < all.size(); ++i) {
      if (all[i].method == "DELETE") out.push_back(all[i].target);
    }
    return out;
  }

  FakeBucket bucket_{options(GetParam())};
};

TEST_P(BrowserBucket, ListsAFolderRelativeToTheRoot) {
  for (const char* key : {"team/", "team/docs/", "team/docs/a.txt", "team/docs/2024/b.txt",
                          "team/docs/sub/", "team/top.txt", "outside.txt"}) {
    bucket_.put(key, "x");
  }
  const ObjectStoreClient c = client(" /team/ ");
  auto top = list_storage_folder(c, storage_root(c.profile), "", std::nullopt);
  ASSERT_TRUE(top) << text_of(top.error());
  EXPECT_EQ(top->prefixes, std::vector<std::string>{"docs/"});
  ASSERT_EQ(top->objects.size(), 1u);  // the root's own marker is not listed
  EXPECT_EQ(top->objects[0].key, "top.txt");
  EXPECT_TRUE(bucket_.requests().back().target.ends_with("&prefix=team%2F"));

  auto docs = list_storage_folder(c, "team/", "/docs", std::nullopt);
  ASSERT_TRUE(docs) << text_of(docs.error());
  EXPECT_EQ(docs->prefixes, (std::vector<std::string>{"docs/2024/", "docs/sub/"}));
  ASSERT_EQ(docs->objects.size(), 1u);
  EXPECT_EQ(docs->objects[0].key, "docs/a.txt");
  EXPECT_EQ(docs->objects[0].size, 1u);
  EXPECT_EQ(docs->objects[0].last_modified, "2026-01-02T03:04:05.000Z");
  EXPECT_FALSE(docs->next_token);
  EXPECT_EQ(bucket_.refused_signatures(), 0u);
}

TEST_P(BrowserBucket, FolderMarkersAndDeletion) {
  const ObjectStoreClient c = client();
  ASSERT_TRUE(put_folder_marker(c, "a/b/new/"));
  EXPECT_EQ(bucket_.objects().at("a/b/new/").content_type, "application/x-directory");
  EXPECT_EQ(bucket_.objects().at("a/b/new/").body, "");

  struct Case {
    const char* name;
    std::vector<std::string> objects;
    std::string key;
    std::vector<std::string> deleted;  // request targets, in order
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {"one object", {"docs/a.txt", "docs/b.txt"}, "docs/a.txt", {"/docs/a.txt"}, {"docs/b.txt"}},
      {"an object named like the folder", {"docs", "docs/x"}, "docs", {"/docs"}, {"docs/x"}},
      {"a folder with its marker",
       {"docs/", "docs/a", "docs/b/c", "other"},
       "docs/",
       {"/docs/", "/docs/a", "/docs/b/c"},
       {"other"}},
      {"a folder without a marker",
       {"docs/a", "docs/b"},
       "docs/",
       {"/docs/a", "/docs/b", "/docs/"},
       {}},
      {"an empty folder", {}, "docs/", {"/docs/"}, {}},
      {"a doubled slash is one folder",
       {"docs/x/1", "docs/y"},
       "docs//x/",
       {"/docs/x/1", "/docs/x/"},
       {"docs/y"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    for (const auto& key : bucket_.keys()) ASSERT_TRUE(delete_storage_key(c, key));
    for (const auto& key : k.objects) bucket_.put(key, "x");
    const std::size_t before = bucket_.request_count();
    auto done = delete_storage_key(c, k.key);
    ASSERT_TRUE(done) << text_of(done.error());
    EXPECT_EQ(deletes_since(before), k.deleted);
    EXPECT_EQ(bucket_.keys(), k.left);
  }
  EXPECT_EQ(delete_storage_key(c, "").error().kind, Kind::KeyInvalid);
  EXPECT_EQ(delete_storage_key(c, "a/../").error().kind, Kind::KeyInvalid);
}

TEST_P(BrowserBucket, AFolderOverTheLimitIsLeftWhole) {
  const ObjectStoreClient c = client();
  for (int i = 0; i < 1001; ++i) bucket_.put("big/" + std::to_string(10000 + i), "");
  const std::size_t before = bucket_.request_count();
  auto refused = delete_storage_key(c, "big/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::FolderTooLarge);
  EXPECT_EQ(refused.error().limit, 1000u);
  EXPECT_EQ(bucket_.request_count(), before + 2);  // two listing pages, no deletion
  EXPECT_EQ(bucket_.keys().size(), 1001u);
}

// Exactly the limit: every object goes, then the marker (a thousand requests, so one provider).
using BrowserBucketAtTheLimit = BrowserBucket;
TEST_P(BrowserBucketAtTheLimit, AFolderOfExactlyTheLimitIsDeleted) {
  const ObjectStoreClient c = client();
  for (int i = 0; i < 1000; ++i) bucket_.put("big/" + std::to_string(10000 + i), "");
  const std::size_t listed = bucket_.request_count();
  ASSERT_TRUE(delete_storage_key(c, "big/"));
  const auto deleted = deletes_since(listed);
  ASSERT_EQ(deleted.size(), 1001u);
  EXPECT_EQ(deleted.back(), "/big/");
  EXPECT_TRUE(bucket_.keys().empty());
}

TEST_P(BrowserBucket, AListedDotSegmentStopsTheDeletionThere) {
  const ObjectStoreClient c = client();
  bucket_.answer_first([](const RecordedRequest& r, HttpResponseWriter& w) {
    if (r.method != "GET" || !r.target.starts_with("/?")) return false;
    w.reply(200,
            "<ListBucketResult><Contents><Key>d/a</Key></Contents><Contents><Key>d/../b</Key>"
            "</Contents><Contents><Key>d/c</Key></Contents></ListBucketResult>");
    return true;
  });
  for (const char* key : {"d/a", "d/c"}) bucket_.put(key, "");
  auto stopped = delete_storage_key(c, "d/");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, Kind::KeyInvalid);
  EXPECT_EQ(bucket_.keys(), std::vector<std::string>{"d/c"});
}

TEST_P(BrowserBucket, TakenKeysGetTheNextFreeNumber) {
  const ObjectStoreClient c = client();
  struct Case {
    std::string key, free;
  };
  const Case cases[] = {
      {"team/report.pdf", "team/report-2.pdf"},
      {"README", "README-1"},
      {".env", ".env-1"},
      {".config.json", ".config-1.json"},
      {"a.tar.gz", "a.tar-1.gz"},
      {"docs.old/notes", "docs.old/notes-1"},
      {"name.", "name-1."},
  };
  bucket_.put("team/report-1.pdf", "");
  for (const Case& k : cases) {
    bucket_.put(k.key, "");
    auto free = free_object_key(c, k.key);
    ASSERT_TRUE(free) << text_of(free.error());
    EXPECT_EQ(*free, k.free);
  }
  EXPECT_EQ(free_object_key(c, "fresh.txt").value(), "fresh.txt");

  auto stored = put_object_at_free_key(c, "photo.PNG", "png", "");
  ASSERT_TRUE(stored);
  EXPECT_EQ(bucket_.objects().at("photo.PNG").content_type, "image/png");
  stored = put_object_at_free_key(c, "photo.PNG", "webp", "image/webp");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, "photo-1.PNG");
  EXPECT_EQ(bucket_.objects().at("photo-1.PNG").content_type, "image/webp");
  EXPECT_EQ(put_object_at_free_key(c, "a/../b.png", "", "").error().kind, Kind::KeyInvalid);
}

TEST_P(BrowserBucket, UploadsFileByFileUnderTheLimit) {
  lorvex::testing::TempDir dir;
  const auto write = [&](const std::string& name, std::size_t size) {
    std::ofstream(dir.path() / name, std::ios::binary) << std::string(size, 'z');
    return (dir.path() / name).string();
  };
  const std::string exact = write("report.pdf", 1024);
  const std::string over = write("big.bin", 1025);
  const std::string plain = write("notes.bin", 3);
  const ObjectStoreClient c = client("team");
  bucket_.put("team/docs/a/report.pdf", "old");
  auto items = upload_local_files(
      c, "team/", " docs / a ",
      {exact, exact, over, dir.path().string(), plain, (dir.path() / "missing.txt").string()},
      1024);
  ASSERT_EQ(items.size(), 6u);
  using F = UploadOutcome::Failure;
  EXPECT_EQ(items[0].failure, F::None);
  EXPECT_EQ(items[0].key, "docs/a/report-1.pdf");
  EXPECT_EQ(items[0].url,
            "https://media." + std::string(c.host.substr(6)) + "/team/docs/a/report-1.pdf");
  EXPECT_EQ(items[1].key, "docs/a/report-2.pdf");  // the same path twice
  EXPECT_EQ(items[2].failure, F::TooLarge);
  EXPECT_EQ(items[3].failure, F::Unreadable);  // a folder
  EXPECT_EQ(items[4].key, "docs/a/notes.bin");
  EXPECT_EQ(items[5].failure, F::Unreadable);
  const auto objects = bucket_.objects();
  EXPECT_EQ(objects.at("team/docs/a/report-1.pdf").body, std::string(1024, 'z'));
  EXPECT_EQ(objects.at("team/docs/a/report-1.pdf").content_type, "application/pdf");
  EXPECT_EQ(objects.at("team/docs/a/notes.bin").content_type, "application/octet-stream");
  EXPECT_FALSE(objects.contains("team/docs/a/big.bin"));

  auto dots = upload_local_files(c, "", "..", {plain}, 1024);
  ASSERT_EQ(dots.size(), 1u);
  EXPECT_EQ(dots[0].failure, F::Storage);
  EXPECT_EQ(text_of(*dots[0].error), "storage key invalid");
}

TEST_P(BrowserBucket, ARefusedHeadFailsTheItemWithTheServiceCode) {
  const ObjectStoreClient c = client();
  bucket_.answer_first([](const RecordedRequest& r, HttpResponseWriter& w) {
    if (r.method != "HEAD") return false;
    w.reply(403, "", {{"x-amz-error-code", "AccessDenied"}, {"x-oss-err", "AccessDenied"}});
    return true;
  });
  lorvex::testing::TempDir dir;
  std::ofstream(dir.path() / "a.txt") << "a";
  auto items = upload_local_files(c, "", "", {(dir.path() / "a.txt").string()}, 10);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(text_of(*items[0].error), "storage error 403 AccessDenied: ");
  EXPECT_TRUE(bucket_.keys().empty());
}

INSTANTIATE_TEST_SUITE_P(Oss, BrowserBucketAtTheLimit,
                         ::testing::Values(StorageProviderKind::AliyunOss));
INSTANTIATE_TEST_SUITE_P(Providers, BrowserBucket,
                         ::testing::Values(StorageProviderKind::AliyunOss,
                                           StorageProviderKind::AwsS3),
                         [](const auto& info) {
                           return info.param == StorageProviderKind::AwsS3 ? "s3" : "oss";
                         });

}  // namespace
}  // namespace lorvex::object_store
