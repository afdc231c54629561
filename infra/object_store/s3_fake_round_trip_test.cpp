// The object operations against a packaged S3-compatible fake (s3rver from npm, pinned in
// testing/s3-server): objects go up, are listed in pages of a version 2 listing, come back, are
// found, deleted and missed, and the fake's XML error documents become storage errors. The
// client's real HTTPS path reaches the fake through the test TLS front for the bucket's AWS host.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "infra/object_store/storage_requests.h"
#include "testing/s3_fake_server.h"
#include "testing/tls_front.h"

namespace lorvex::object_store::packaged_fake {
namespace {

using lorvex::testing::S3FakeServer;

constexpr std::string_view kBucket = "lorvex-docs";

class PackagedS3Fake : public ::testing::Test {
 protected:
  ObjectStoreClient client(std::string access_key = S3FakeServer::kAccessKey) {
    config::StorageProfile p;
    p.provider = config::StorageProviderKind::AwsS3;
    p.bucket = std::string(kBucket);
    p.access_key_id = std::move(access_key);
    p.region = "us-east-1";
    auto c = validate_storage_profile(p, SecretBuffer(S3FakeServer::kSecret), std::nullopt);
    EXPECT_TRUE(c) << chat::object_storage_error_text(c.error());
    return std::move(*c);
  }

  S3FakeServer fake_{{std::string(kBucket)}};
  lorvex::testing::TlsFront front_{{std::string(kBucket) + ".s3.us-east-1.amazonaws.com"},
                                   fake_.port()};
};

std::string error_text(const StorageError& e) { return chat::object_storage_error_text(e); }

TEST_F(PackagedS3Fake, PutListPagesGetHeadDeleteAndErrorDocuments) {
  ASSERT_TRUE(fake_.ready()) << fake_.error();
  const ObjectStoreClient c = client();
  std::string binary;
  for (int i = 0; i < 70000; ++i) binary += static_cast<char>(i % 251);
  const std::map<std::string, std::string> objects = {
      {"notes/a.txt", "alpha"},
      {"notes/b 文-~_.md", "# 标题\nbody"},
      {"notes/c.bin", binary},
      {"notes/d.txt", ""},
      {"notes/sub/e.txt", "in a folder"},
      {"top.txt", "outside the prefix"},
  };
  for (const auto& [key, body] : objects) {
    auto put = storage_put(c, key, body, key.ends_with(".bin") ? "application/octet-stream"
                                                               : std::optional<std::string>());
    ASSERT_TRUE(put) << key << ": " << error_text(put.error());
  }

  // Pages of two entries until the fake says the listing is complete.
  std::set<std::string> listed;
  std::map<std::string, std::uint64_t> sizes;
  std::set<std::string> folders;
  std::optional<std::string> token;
  int pages = 0;
  do {
    auto page = storage_list_objects(c, "notes/", token, 2);
    ASSERT_TRUE(page) << error_text(page.error());
    // s3rver counts only the objects against the page size, not the folders.
    ASSERT_LE(page->objects.size(), 2u);
    for (const auto& o : page->objects) {
      EXPECT_TRUE(listed.insert(o.key).second) << o.key << " listed twice";
      sizes[o.key] = o.size;
    }
    for (const auto& f : page->prefixes) folders.insert(f);
    token = page->next_token;
    ASSERT_LT(++pages, 10) << "the listing never ended";
  } while (token);
  EXPECT_GE(pages, 2);
  EXPECT_EQ(listed, (std::set<std::string>{"notes/a.txt", "notes/b 文-~_.md", "notes/c.bin",
                                           "notes/d.txt"}));
  EXPECT_EQ(folders, std::set<std::string>{"notes/sub/"});
  EXPECT_EQ(sizes["notes/c.bin"], binary.size());
  EXPECT_EQ(sizes["notes/d.txt"], 0u);

  for (const auto& [key, body] : objects) {
    auto got = storage_get(c, key);
    ASSERT_TRUE(got) << key << ": " << error_text(got.error());
    EXPECT_EQ(*got, body) << key;
    EXPECT_EQ(storage_head(c, key).value_or(false), true) << key;
  }

  // A delete goes through the one signed request; the object is gone afterwards.
  auto deleted = send_storage_request(c, "DELETE", std::string_view("notes/b 文-~_.md"), {}, "",
                                      std::nullopt);
  ASSERT_TRUE(deleted) << error_text(deleted.error());
  auto checked = parse_storage_error_xml(std::move(*deleted));
  ASSERT_TRUE(checked) << error_text(checked.error());
  EXPECT_EQ(checked->status, 204);
  EXPECT_EQ(storage_head(c, "notes/b 文-~_.md").value_or(true), false);

  // The fake's XML error documents: a missing key, and a key id it does not know.
  auto missing = storage_get(c, "notes/b 文-~_.md");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, StorageError::Kind::Response);
  EXPECT_TRUE(error_text(missing.error()).starts_with("storage error 404 NoSuchKey: "))
      << error_text(missing.error());
  auto refused = storage_put(client("UNKNOWNKEY"), "notes/x.txt", "x", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(error_text(refused.error()).starts_with("storage error 403 InvalidAccessKeyId: "))
      << error_text(refused.error());
  EXPECT_FALSE(storage_head(c, "notes/x.txt").value_or(true));
}

}  // namespace
}  // namespace lorvex::object_store::packaged_fake
