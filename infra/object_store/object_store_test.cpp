// The object-storage client without the network: profile checks and the host and region rules,
// the canonical query, both signatures (the S3 one against the published examples of the
// service), object keys, error documents and listing documents.
#include <gtest/gtest.h>

#include <chrono>

#include "core/base/sha256.h"
#include "infra/object_store/object_store_client.h"
#include "infra/object_store/storage_requests.h"

namespace lorvex::object_store {
namespace {

using config::StorageProfile;
using config::StorageProviderKind;
using Kind = StorageError::Kind;

StorageProfile profile(StorageProviderKind provider, std::string endpoint, std::string region,
                       std::string bucket = "docs", std::string key_id = "AKID") {
  StorageProfile p;
  p.id = "p1";
  p.name = "Main";
  p.provider = provider;
  p.endpoint = std::move(endpoint);
  p.region = std::move(region);
  p.bucket = std::move(bucket);
  p.access_key_id = std::move(key_id);
  return p;
}

TEST(StorageProfileCheck, HostRegionAndRefusalsFollowTheProvider) {
  constexpr auto S3 = StorageProviderKind::AwsS3;
  constexpr auto OSS = StorageProviderKind::AliyunOss;
  struct Case {
    const char* name;
    StorageProfile profile;
    std::string secret;
    std::optional<std::string> proxy;
    std::string host_or_error;  // the host, or the error's text
    std::string region;
  };
  const Case cases[] = {
      {"bucket checked first", profile(S3, "", "", "  ", " "), " ", std::nullopt,
       "storage profile invalid: bucket is empty", ""},
      {"blank secret", profile(S3, "", "eu-west-1"), "  ", std::nullopt,
       "storage profile invalid: credentials are empty", ""},
      {"blank key id", profile(S3, "", "eu-west-1", "docs", " "), "s", std::nullopt,
       "storage profile invalid: credentials are empty", ""},
      {"s3 custom endpoint keeps host and port, drops the path",
       profile(S3, "https://minio.lan:9000/some/path", ""), "s", std::nullopt,
       "docs.minio.lan:9000", "us-east-1"},
      {"s3 regional host", profile(S3, "", " eu-west-1 "), "s", std::nullopt,
       "docs.s3.eu-west-1.amazonaws.com", "eu-west-1"},
      {"s3 without endpoint or region", profile(S3, " ", " "), "s", std::nullopt,
       "storage profile invalid: region is empty", ""},
      {"s3 underscore host", profile(S3, "my_host.example", ""), "s", std::nullopt,
       "storage profile invalid: endpoint is not a plain host", ""},
      {"s3 user information", profile(S3, "https://u@host.example", ""), "s", std::nullopt,
       "storage profile invalid: endpoint is not a plain host", ""},
      {"bracketed address passes", profile(S3, "http://[::1]:9000", ""), "s", std::nullopt,
       "docs.[::1]:9000", "us-east-1"},
      {"oss without endpoint", profile(OSS, "", "oss-cn-shanghai"), "s", std::nullopt,
       "storage profile invalid: endpoint is empty", ""},
      {"oss underscore host", profile(OSS, "oss_x.aliyuncs.com", ""), "s", std::nullopt,
       "storage profile invalid: endpoint is not a plain host", ""},
      {"oss region field with its prefix",
       profile(OSS, "oss-cn-shanghai.aliyuncs.com", "oss-cn-shanghai"), "s", std::nullopt,
       "docs.oss-cn-shanghai.aliyuncs.com", "cn-shanghai"},
      {"oss region of only the prefix", profile(OSS, "e.example", "oss-"), "s", std::nullopt,
       "docs.e.example", ""},
      {"oss region from an internal endpoint",
       profile(OSS, "https://oss-cn-hangzhou-internal.aliyuncs.com", ""), "s", std::nullopt,
       "docs.oss-cn-hangzhou-internal.aliyuncs.com", "cn-hangzhou"},
      {"oss region from a plain endpoint", profile(OSS, "oss-cn-beijing.aliyuncs.com", ""), "s",
       std::nullopt, "docs.oss-cn-beijing.aliyuncs.com", "cn-beijing"},
      {"oss endpoint label without the prefix", profile(OSS, "store-internal.example", ""), "s",
       std::nullopt, "docs.store-internal.example", "store"},
      {"oss short label", profile(OSS, "abc.example", ""), "s", std::nullopt, "docs.abc.example",
       "abc"},
      {"proxy of spaces is none", profile(S3, "", "eu-west-1"), "s", "   ",
       "docs.s3.eu-west-1.amazonaws.com", "eu-west-1"},
      {"proxy checked after host and region", profile(S3, "", "eu-west-1"), "s", "ftp://proxy",
       "storage profile invalid: proxy is invalid", ""},
      {"host rule before the proxy", profile(S3, "", ""), "s", "ftp://proxy",
       "storage profile invalid: region is empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = validate_storage_profile(c.profile, SecretBuffer(c.secret), c.proxy);
    if (!client) {
      EXPECT_EQ(chat::object_storage_error_text(client.error()), c.host_or_error);
      EXPECT_EQ(client.error().kind, Kind::ProfileInvalid);
      continue;
    }
    EXPECT_EQ(client->host, c.host_or_error);
    EXPECT_EQ(client->region, c.region);
    EXPECT_EQ(client->secret.view(), c.secret);
    EXPECT_EQ(client->profile, c.profile);
  }
}

TEST(StorageProfileCheck, TheProxyIsTrimmedAndKept) {
  auto client = validate_storage_profile(profile(StorageProviderKind::AwsS3, "", "eu-west-1"),
                                         SecretBuffer("s"), " socks5://127.0.0.1:1080 ");
  ASSERT_TRUE(client);
  EXPECT_EQ(client->proxy, "socks5://127.0.0.1:1080");
}

TEST(SecretBuffer, MovedAndReleasedTextsAreWiped) {
  SecretBuffer a(std::string(64, 'k'));
  SecretBuffer b(std::move(a));
  EXPECT_TRUE(a.view().empty());
  EXPECT_EQ(b.view(), std::string(64, 'k'));
  b.wipe();
  EXPECT_TRUE(b.view().empty());
}

TEST(CanonicalQuery, EncodesSortsAndJoins) {
  struct Case {
    QueryPairs pairs;
    std::string want;
  };
  const Case cases[] = {
      {{}, ""},
      {{{"max-keys", "100"}, {"list-type", "2"}, {"delimiter", "/"}},
       "delimiter=%2F&list-type=2&max-keys=100"},
      {{{"prefix", "a b+c"}}, "prefix=a%20b%2Bc"},
      {{{"k", "b"}, {"k", "a"}}, "k=a&k=b"},
      {{{"prefix", "文档/"}, {"continuation-token", "x~y_z.-"}},
       "continuation-token=x~y_z.-&prefix=%E6%96%87%E6%A1%A3%2F"},
      {{{"lifecycle", ""}}, "lifecycle="},
  };
  for (const Case& c : cases) EXPECT_EQ(canonical_query_string(c.pairs), c.want);
}

std::chrono::system_clock::time_point may_24_2013() {
  return std::chrono::sys_days(std::chrono::year{2013} / 5 / 24);
}

std::string header(const SigningRequest& r, std::string_view name) {
  for (const auto& [n, v] : r.headers)
    if (n == name) return v;
  return "<none>";
}

// The service's own worked examples of Signature Version 4 for requests that sign exactly host,
// x-amz-content-sha256 and x-amz-date.
TEST(RequestSigning, S3SignaturesMatchTheServicesExamples) {
  struct Case {
    const char* name;
    QueryPairs query;
    std::string signature;
  };
  const Case cases[] = {
      {"bucket lifecycle",
       {{"lifecycle", ""}},
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"bucket listing",
       {{"max-keys", "2"}, {"prefix", "J"}},
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SigningRequest r;
    r.method = "GET";
    r.host = "examplebucket.s3.amazonaws.com";
    r.path = "/";
    r.query = c.query;
    r.payload_hash = base::sha256_hex(std::string_view());
    r.time = may_24_2013();
    S3Signer().sign({"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                     "us-east-1", "examplebucket"},
                    r);
    ASSERT_EQ(r.headers.size(), 3u);
    EXPECT_EQ(r.headers[0].first, "x-amz-content-sha256");
    EXPECT_EQ(r.headers[0].second,
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(r.headers[1],
              (std::pair<std::string, std::string>{"x-amz-date", "20130524T000000Z"}));
    EXPECT_EQ(header(r, "authorization"),
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/"
              "aws4_request, SignedHeaders=host;x-amz-content-sha256;x-amz-date, Signature=" +
                  c.signature);
  }
}

TEST(RequestSigning, OssHeadersScopeAndContentType) {
  SigningRequest with;
  with.method = "PUT";
  with.host = "docs.oss-cn-hangzhou.aliyuncs.com";
  with.path = "/a%20b.txt";
  with.payload_hash = base::sha256_hex(std::string_view("body"));
  with.content_type = "text/plain";
  with.time = may_24_2013();
  SigningRequest without = with;
  without.content_type.reset();
  const SigningCredentials creds{"LTAI", "secret", "cn-hangzhou", "docs"};
  OssSigner().sign(creds, with);
  OssSigner().sign(creds, without);
  ASSERT_EQ(with.headers.size(), 3u);
  EXPECT_EQ(with.headers[0],
            (std::pair<std::string, std::string>{"x-oss-content-sha256", "UNSIGNED-PAYLOAD"}));
  EXPECT_EQ(with.headers[1],
            (std::pair<std::string, std::string>{"x-oss-date", "20130524T000000Z"}));
  const std::string auth = header(with, "authorization");
  EXPECT_TRUE(auth.starts_with(
      "OSS4-HMAC-SHA256 Credential=LTAI/20130524/cn-hangzhou/oss/aliyun_v4_request,Signature="))
      << auth;
  EXPECT_EQ(auth.size(), std::string_view("OSS4-HMAC-SHA256 Credential=LTAI/20130524/cn-hangzhou/"
                                          "oss/aliyun_v4_request,Signature=")
                                 .size() +
                             64);
  // The content type is signed: the two signatures differ, and an empty region leaves its
  // segment empty in the scope.
  EXPECT_NE(auth, header(without, "authorization"));
  SigningRequest blank = without;
  blank.headers.clear();
  OssSigner().sign({"LTAI", "secret", "", "docs"}, blank);
  EXPECT_NE(header(blank, "authorization").find("/20130524//oss/aliyun_v4_request,"),
            std::string::npos);
}

TEST(ObjectKeys, LeadingSlashesGoAndDotSegmentsAreRefused) {
  struct Case {
    std::string key;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"/a.txt", "a.txt"},      {"///a/b", "a/b"},    {"a//b/", "a//b/"},
      {"///", std::nullopt},    {"", std::nullopt},   {"a/./b", std::nullopt},
      {"a/../b", std::nullopt}, {"..", std::nullopt}, {"a/.b/..c", "a/.b/..c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto r = validate_object_key(c.key);
    if (c.want) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, Kind::KeyInvalid);
    }
  }
}

TEST(StorageErrors, ErrorDocumentsGiveCodeMessageAndStatus) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string text;
  };
  const Case cases[] = {
      {"plain document", 404,
       "<?xml version=\"1.0\"?><Error><Code>NoSuchKey</Code><Message>The key &amp; "
       "more</Message></Error>",
       "storage error 404 NoSuchKey: The key & more"},
      {"namespaced", 403,
       "<s3:Error "
       "xmlns:s3=\"urn:x\"><s3:Code>AccessDenied</s3:Code><s3:Message>no</s3:Message></s3:Error>",
       "storage error 403 AccessDenied: no"},
      {"html body", 404, "<html><body>Not here</body></html>", "storage error 404 Unknown: "},
      {"empty body", 500, "", "storage error 500 Unknown: "},
      {"document cut short keeps what was read", 503,
       "<Error><Code>SlowDown</Code><Message>Reduce your",
       "storage error 503 SlowDown: Reduce your"},
      {"a redirect is not followed", 301,
       "<Error><Code>PermanentRedirect</Code><Message>elsewhere</Message></Error>",
       "storage error 301 PermanentRedirect: elsewhere"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StorageResponse response;
    response.status = c.status;
    response.body = c.body;
    auto r = parse_storage_error_xml(std::move(response));
    ASSERT_FALSE(r);
    EXPECT_EQ(chat::object_storage_error_text(r.error()), c.text);
  }
  StorageResponse fine;
  fine.status = 204;
  fine.body = "<Error><Code>X</Code></Error>";
  EXPECT_TRUE(parse_storage_error_xml(fine));
}

TEST(StorageErrors, BodyLimitAcceptsExactlyTheLimit) {
  StorageResponse at;
  at.body = std::string(10, 'x');
  EXPECT_EQ(read_storage_body(at, 10).value(), std::string(10, 'x'));
  StorageResponse over = at;
  over.body += 'y';
  auto r = read_storage_body(over, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(chat::object_storage_error_text(r.error()),
            "storage response malformed: response is too large");
}

std::string listing(std::string_view inner) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult "
         "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">" +
         std::string(inner) + "</ListBucketResult>";
}

TEST(StorageListing, PageOfObjectsFoldersAndToken) {
  const std::string xml = listing(
      "<Name>docs</Name><Prefix>docs/</Prefix><IsTruncated>true</IsTruncated>"
      "<NextContinuationToken>tok&amp;1</NextContinuationToken>"
      "<Contents><Key>docs/</Key><Size>0</Size></Contents>"
      "<Contents><Key>docs/a &amp; b.txt</Key><Size> 42 </Size>"
      "<LastModified>2026-12-01T10:00:00.000Z</LastModified></Contents>"
      "<Contents><Key>docs/sub/</Key><Size>+7</Size></Contents>"
      "<Contents><Key>docs/neg</Key><Size>-3</Size></Contents>"
      "<Contents><Key>docs/letters</Key><Size>4x</Size></Contents>"
      "<Contents><Key>docs/none</Key></Contents>"
      "<CommonPrefixes><Prefix>docs/</Prefix></CommonPrefixes>"
      "<CommonPrefixes><Prefix>docs/photos/</Prefix></CommonPrefixes>");
  auto page = parse_storage_listing(xml, "docs/");
  ASSERT_TRUE(page) << chat::object_storage_error_text(page.error());
  EXPECT_EQ(page->prefixes, (std::vector<std::string>{"docs/", "docs/photos/"}));
  ASSERT_EQ(page->objects.size(), 5u);
  EXPECT_EQ(page->objects[0].key, "docs/a & b.txt");
  EXPECT_EQ(page->objects[0].size, 42u);
  EXPECT_EQ(page->objects[0].last_modified, "2026-12-01T10:00:00.000Z");
  EXPECT_FALSE(page->objects[0].is_dir);
  EXPECT_EQ(page->objects[1].key, "docs/sub/");
  EXPECT_EQ(page->objects[1].size, 7u);
  EXPECT_TRUE(page->objects[1].is_dir);
  EXPECT_EQ(page->objects[2].size, 0u);
  EXPECT_EQ(page->objects[3].size, 0u);
  EXPECT_EQ(page->objects[4].size, 0u);
  EXPECT_FALSE(page->objects[4].last_modified);
  EXPECT_EQ(page->next_token, "tok&1");
}

TEST(StorageListing, TruncationAndDocumentShapes) {
  struct Case {
    const char* name;
    std::string xml;
    std::optional<std::string> token;
    std::size_t objects;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"not truncated drops the token",
       listing("<IsTruncated>false</IsTruncated><NextContinuationToken>t</NextContinuationToken>"),
       std::nullopt, 0, std::nullopt},
      {"capital True is not true",
       listing("<IsTruncated>True</IsTruncated><NextContinuationToken>t</NextContinuationToken>"),
       std::nullopt, 0, std::nullopt},
      {"nested IsTruncated is ignored",
       listing("<Deep><IsTruncated>true</IsTruncated></Deep><NextContinuationToken>t</"
               "NextContinuationToken>"),
       std::nullopt, 0, std::nullopt},
      {"namespaced tags by local names",
       "<s3:ListBucketResult xmlns:s3=\"urn:x\"><s3:IsTruncated>true</s3:IsTruncated>"
       "<s3:NextContinuationToken>n</s3:NextContinuationToken><s3:Contents><s3:Key>k</s3:Key>"
       "</s3:Contents></s3:ListBucketResult>",
       "n", 1, std::nullopt},
      {"not UTF-8", listing("<Contents><Key>\xff</Key></Contents>"), std::nullopt, 0,
       "storage response malformed: response is not UTF-8"},
      {"mismatched end tag", listing("<Contents><Key>k</Size></Contents>"), std::nullopt, 0,
       "storage response malformed: Start-end tags mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = parse_storage_listing(c.xml, "");
    if (c.error) {
      ASSERT_FALSE(page);
      EXPECT_EQ(chat::object_storage_error_text(page.error()), *c.error);
      continue;
    }
    ASSERT_TRUE(page) << chat::object_storage_error_text(page.error());
    EXPECT_EQ(page->next_token, c.token);
    EXPECT_EQ(page->objects.size(), c.objects);
  }
}

}  // namespace
}  // namespace lorvex::object_store
