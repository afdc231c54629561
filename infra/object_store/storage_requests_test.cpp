// Signed storage requests end to end: the client's real HTTPS path to a bucket host that a TLS
// front on 127.0.0.1 serves from a loopback bucket. The bucket checks every request's signature
// from what it received (method, path, query and headers as sent), so a query or key sent in
// another form than the one signed is refused as the service would refuse it.
#include "infra/object_store/storage_requests.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "core/base/sha256.h"
#include "infra/testing/fake_bucket_fixture.h"

namespace lorvex::object_store {
namespace {

using config::StorageProviderKind;
using lorvex::testing::HttpResponseWriter;
using lorvex::testing::HttpServer;
using lorvex::testing::RecordedRequest;
using Kind = StorageError::Kind;

// The client signs with this and the bucket computes the expected signature from it, so both sides
// must read the same constant.
constexpr std::string_view kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

// A bucket on 127.0.0.1 behind the TLS front: objects in a map, special keys for the answers a
// test needs, and a signature check of every request.
class Bucket : public ::testing::Test {
 protected:
  void SetUp() override {}

  // Also sets kind_, from which handle picks the signature form and region, so make the client
  // before sending anything for that provider. The bucket name goes in front of the endpoint's
  // host, which gives the names front_ serves. The OSS region is left empty while the bucket
  // expects "cn-hangzhou", the region named in the endpoint.
  ObjectStoreClient client(StorageProviderKind kind) {
    config::StorageProfile p;
    p.provider = kind;
    p.bucket = "docs";
    p.access_key_id = "AKID";
    p.endpoint = kind == StorageProviderKind::AwsS3 ? "https://storage.test/ignored/path"
                                                    : "oss-cn-hangzhou.storage.test";
    p.region = kind == StorageProviderKind::AwsS3 ? "eu-west-1" : "";
    kind_ = kind;
    auto c = validate_storage_profile(p, SecretBuffer(std::string(kSecret)), std::nullopt);
    EXPECT_TRUE(c) << chat::object_storage_error_text(c.error());
    return std::move(*c);
  }

  void handle(const RecordedRequest& r, HttpResponseWriter& w) {
    std::lock_guard lock(mutex_);
    const std::string region = kind_ == StorageProviderKind::AwsS3 ? "eu-west-1" : "cn-hangzhou";
    // Checked before the path is looked at, so a test that gets one of the special answers below
    // has also shown that its signature was accepted.
    if (r.header("authorization") != lorvex::testing::expected_storage_authorization(
                                         r, kind_, "AKID", kSecret, "docs", region)) {
      w.reply(403, "<Error><Code>SignatureDoesNotMatch</Code><Message>bad</Message></Error>");
      return;
    }
    // Only S3 requests are held to this header. It must match the hash of the body as received,
    // which catches a body that changed after signing.
    if (kind_ == StorageProviderKind::AwsS3 &&
        r.header("x-amz-content-sha256") != base::sha256_hex(r.body)) {
      w.reply(400, "<Error><Code>XAmzContentSHA256Mismatch</Code><Message>m</Message></Error>");
      return;
    }
    // Without a '?' find gives npos, and substr then takes the whole target.
    const std::string path = r.target.substr(0, r.target.find('?'));
    if (path == "/moved.txt") {
      w.reply(301, "<Error><Code>PermanentRedirect</Code><Message>elsewhere</Message></Error>",
              {{"Location", "https://elsewhere.test/moved.txt"}});
    } else if (path == "/denied.txt") {
      // HEAD gets its code in a header, as it can have no body. Other methods get neither header
      // nor document, which leaves the client nothing but "Unknown" to report.
      w.reply(403, "",
              r.method == "HEAD" ? lorvex::testing::HeaderList{{"x-amz-error-code", "AccessDenied"}}
                                 : lorvex::testing::HeaderList{});
    } else if (path == "/") {
      // The bucket root is the listing request. The text is served as the test set it and is not
      // built from objects_.
      w.reply(200, listing_);
    } else if (r.method == "PUT") {
      // Stored under the encoded path as received, so a later get finds the object only if its key
      // is encoded the same way again.
      objects_[path] = r.body;
      w.reply(200, "");
    } else if (auto it = objects_.find(path); it != objects_.end()) {
      w.reply(200, r.method == "HEAD" ? "" : it->second);
    } else {
      w.reply(
          404,
          r.method == "HEAD"
              ? ""
              : "<Error><Code>NoSuchKey</Code><Message>The key does not exist</Message></Error>");
    }
  }

  std::mutex mutex_;
  StorageProviderKind kind_ = StorageProviderKind::AwsS3;
  std::map<std::string, std::string> objects_;
  std::string listing_;
  // Declaration order matters: the server comes after the data its handler uses, and front_ comes
  // last because it needs the server's port. Destruction runs the other way, so both are gone
  // before the mutex and the maps are.
  HttpServer server_{[this](const RecordedRequest& r, HttpResponseWriter& w) { handle(r, w); }};
  lorvex::testing::TlsFront front_{{"docs.storage.test", "docs.oss-cn-hangzhou.storage.test"},
                                   server_.port()};
};

TEST_F(Bucket, ObjectsGoUpComeBackAndAreFoundByBothProviders) {
  for (StorageProviderKind kind : {StorageProviderKind::AwsS3, StorageProviderKind::AliyunOss}) {
    SCOPED_TRACE(kind == StorageProviderKind::AwsS3 ? "s3" : "oss");
    // Without this the second provider could read back what the first one stored, and a failed put
    // would go unseen.
    objects_.clear();
    const ObjectStoreClient c = client(kind);
    // Mixes a leading slash, a space, a three-byte character and signs that stay as they are. In
    // the target the space becomes %20 and the character %E6%96%87, one escape per byte.
    const std::string key = "/dir/a b/文-~_.txt";
    ASSERT_TRUE(storage_put(c, key, "hello", "text/plain"));
    ASSERT_TRUE(
        storage_put(c, "empty//x/", "", std::nullopt));  // doubled and trailing slashes kept
    // Taken before the gets below, so the two puts are the last two records. Counting from the end
    // holds in the second pass too, when the first provider's requests are already recorded.
    const auto sent = server_.requests();
    EXPECT_EQ(sent[sent.size() - 2].target, "/dir/a%20b/%E6%96%87-~_.txt");
    EXPECT_EQ(sent[sent.size() - 2].header("content-type"), "text/plain");
    EXPECT_EQ(sent.back().target, "/empty//x/");
    // An empty body must still be sent as a body of length 0.
    EXPECT_EQ(sent.back().header("content-length"), "0");
    EXPECT_EQ(storage_get(c, key).value(), "hello");
    EXPECT_EQ(storage_head(c, key).value(), true);
    EXPECT_EQ(storage_head(c, "missing.txt").value(), false);
    auto missing = storage_get(c, "missing.txt");
    ASSERT_FALSE(missing);
    EXPECT_EQ(chat::object_storage_error_text(missing.error()),
              "storage error 404 NoSuchKey: The key does not exist");
  }
}

TEST_F(Bucket, RefusalsRedirectsAndKeysThatNeverLeave) {
  const ObjectStoreClient c = client(StorageProviderKind::AwsS3);
  struct Case {
    const char* name;
    std::expected<void, StorageError> result;
    std::string text;
  };
  // Drops the value type, so that results of get, head and put fit one table; only the error
  // matters here.
  const auto as_void = [](auto r) -> std::expected<void, StorageError> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  // Must be read before the table: the requests are sent while its rows are being built.
  const std::size_t before = server_.request_count();
  const Case cases[] = {
      {"a redirect is not followed", as_void(storage_get(c, "moved.txt")),
       "storage error 301 PermanentRedirect: elsewhere"},
      {"a refused head names the service's code", as_void(storage_head(c, "denied.txt")),
       "storage error 403 AccessDenied: "},
      {"a refused get without a document", as_void(storage_get(c, "denied.txt")),
       "storage error 403 Unknown: "},
      {"a key of slashes", as_void(storage_get(c, "///")), "storage key invalid"},
      {"a dot segment", as_void(storage_put(c, "a/../b", "x", std::nullopt)),
       "storage key invalid"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_FALSE(k.result);
    EXPECT_EQ(chat::object_storage_error_text(k.result.error()), k.text);
  }
  // Of the five calls only the redirect, the refused head and the refused get reach the bucket. A
  // retry of one of them would raise the count as well.
  EXPECT_EQ(server_.request_count(), before + 3);  // the bad keys were never sent
}

TEST_F(Bucket, ListingSendsTheSignedQueryAndReadsThePage) {
  for (StorageProviderKind kind : {StorageProviderKind::AwsS3, StorageProviderKind::AliyunOss}) {
    SCOPED_TRACE(kind == StorageProviderKind::AwsS3 ? "s3" : "oss");
    const ObjectStoreClient c = client(kind);
    listing_ =
        "<ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken>t2</"
        "NextContinuationToken><Contents><Key>docs/a.txt</Key><Size>3</Size></Contents>"
        "<CommonPrefixes><Prefix>docs/sub/</Prefix></CommonPrefixes></ListBucketResult>";
    auto first = storage_list_objects(c, "", std::nullopt, 100);
    ASSERT_TRUE(first) << chat::object_storage_error_text(first.error());
    // The empty prefix is left out, and the pairs stand in sorted order although the code adds
    // list-type first.
    EXPECT_EQ(server_.requests().back().target, "/?delimiter=%2F&list-type=2&max-keys=100");
    // The token holds '+' and '/', which have to travel as %2B and %2F; a bare '+' in a query is
    // often read as a space.
    auto next = storage_list_objects(c, "docs/", "a+b/c", 1);
    ASSERT_TRUE(next) << chat::object_storage_error_text(next.error());
    EXPECT_EQ(server_.requests().back().target,
              "/?continuation-token=a%2Bb%2Fc&delimiter=%2F&list-type=2&max-keys=1&prefix=docs%2F");
    EXPECT_EQ(next->next_token, "t2");
    ASSERT_EQ(next->objects.size(), 1u);
    EXPECT_EQ(next->objects[0].size, 3u);
    EXPECT_EQ(next->prefixes, std::vector<std::string>{"docs/sub/"});
  }
}

TEST_F(Bucket, AListingPastItsLimitIsRefusedWithoutReadingItAll) {
  const ObjectStoreClient c = client(StorageProviderKind::AwsS3);
  // One byte past the limit. Blanks are no listing either, but the size is judged before parsing,
  // so the error names the size.
  listing_ = std::string(kStorageListLimit + 1, ' ');
  auto page = storage_list_objects(c, "", std::nullopt, 100);
  ASSERT_FALSE(page);
  EXPECT_EQ(chat::object_storage_error_text(page.error()),
            "storage response malformed: response is too large");
  // The byte 0xFF never occurs in UTF-8, so this stops at the encoding check before the XML is
  // parsed.
  listing_ = "<ListBucketResult>\xff</ListBucketResult>";
  auto bad = storage_list_objects(c, "", std::nullopt, 100);
  ASSERT_FALSE(bad);
  EXPECT_EQ(chat::object_storage_error_text(bad.error()),
            "storage response malformed: response is not UTF-8");
}

TEST(StorageTransport, AnUnreachableHostIsATransportError) {
  config::StorageProfile p;
  p.provider = StorageProviderKind::AwsS3;
  p.bucket = "docs";
  p.access_key_id = "AKID";
  p.endpoint = "127.0.0.1:9";  // nothing listens on the discard port
  auto c = validate_storage_profile(p, SecretBuffer("s3cret-value"), std::nullopt);
  ASSERT_TRUE(c);
  auto r = storage_get(*c, "a.txt");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Transport);
  // The text shown for a failure must not carry the secret the client was made with.
  EXPECT_EQ(chat::object_storage_error_text(r.error()).find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace lorvex::object_store
