// S3 signatures compared byte for byte with two signers written by others: curl's AWS SigV4
// (the request it sends is captured by a server on 127.0.0.1) and botocore's S3 signer (run from
// a small Python script with Debian's python3-botocore). Each request is signed again here at the
// time the other signer chose; the Authorization headers must be equal.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/base/hex.h"
#include "core/base/sha256.h"
#include "infra/object_store/request_signing.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"

namespace lorvex::object_store::signer_comparison {
namespace {

using nlohmann::json;

constexpr std::string_view kAccessKey = "AKIAIOSFODNN7EXAMPLE";
constexpr std::string_view kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
constexpr std::string_view kRegion = "eu-west-1";

// One request as the client sends it: the path already encoded, the query as pairs (sent in the
// canonical form, which is the form the client puts on the wire).
struct SignedCase {
  const char* name;
  std::string method;
  std::string path;
  QueryPairs query;
  std::string body;
};

std::string binary_body() {
  std::string body;
  for (int i = 0; i < 3000; ++i) body += static_cast<char>((i * 7) % 256);
  return body;
}

const std::vector<SignedCase>& cases() {
  static const std::vector<SignedCase> all = {
      {"get of a key with a space, CJK and unreserved marks", "GET",
       "/dir/a%20b/%E6%96%87-~_.txt", {}, ""},
      {"put of a binary body", "PUT", "/up/data.bin", {}, binary_body()},
      {"put of an empty folder marker", "PUT", "/empty//x/", {}, ""},
      {"head", "HEAD", "/dir/x.txt", {}, ""},
      {"delete", "DELETE", "/dir/a%20b/%E6%96%87-~_.txt", {}, ""},
      {"listing page with a token and a CJK prefix", "GET", "/",
       {{"list-type", "2"},
        {"delimiter", "/"},
        {"prefix", "docs/子 目录/"},
        {"continuation-token", "a+b/c=="},
        {"max-keys", "1000"}},
       ""},
      {"query value that is empty", "GET", "/", {{"uploads", ""}, {"prefix", "a"}}, ""},
  };
  return all;
}

std::chrono::system_clock::time_point parse_amz_date(const std::string& stamp) {
  std::tm tm{};
  const char* end = strptime(stamp.c_str(), "%Y%m%dT%H%M%SZ", &tm);
  EXPECT_TRUE(end != nullptr && *end == '\0') << stamp;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// Our Authorization header for the request at that time.
std::string our_authorization(const SignedCase& c, const std::string& host,
                              std::chrono::system_clock::time_point time) {
  SigningRequest r;
  r.method = c.method;
  r.host = host;
  r.path = c.path;
  r.query = c.query;
  r.payload_hash = base::sha256_hex(c.body);
  r.time = time;
  S3Signer().sign({kAccessKey, kSecret, kRegion, "docs"}, r);
  for (const auto& [name, value] : r.headers)
    if (name == "authorization") return value;
  return {};
}

std::string url_of(const std::string& origin, const SignedCase& c) {
  const std::string query = canonical_query_string(c.query);
  return origin + c.path + (query.empty() ? "" : "?" + query);
}

// Runs a shell command; its standard output, or none when it failed to run or exited non-zero.
std::optional<std::string> run(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

bool have_program(const std::string& check) {
  return std::system((check + " >/dev/null 2>&1").c_str()) == 0;
}

TEST(IndependentSigners, CurlSignsTheSameRequestsByteForByte) {
  if (!have_program("curl --version")) GTEST_SKIP() << "curl is not installed";
  lorvex::testing::HttpServer server(lorvex::testing::HttpServer::fixed(200, ""));
  lorvex::testing::TempDir dir;
  const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
  for (const SignedCase& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server.request_count();
    const auto body_file = dir.write("body.bin", c.body);
    // curl signs the headers it is given beside host and x-amz-date; the payload hash goes as
    // the client sends it. A body goes up as a file upload (a data upload would add and sign a
    // form content type); an empty one as a bare PUT.
    std::string command = "curl -s -o /dev/null --aws-sigv4 'aws:amz:" + std::string(kRegion) +
                          ":s3' --user '" + std::string(kAccessKey) + ":" + std::string(kSecret) +
                          "' -H 'x-amz-content-sha256: " + base::sha256_hex(c.body) + "'";
    if (c.method == "HEAD") {
      command += " -I";
    } else if (c.method == "PUT" && !c.body.empty()) {
      command += " -T '" + body_file.string() + "'";
    } else if (c.method != "GET") {
      command += " -X " + c.method;
    }
    command += " '" + url_of(origin, c) + "'";
    ASSERT_TRUE(run(command)) << command;
    ASSERT_EQ(server.request_count(), before + 1);
    const auto sent = server.requests().back();
    EXPECT_EQ(sent.method, c.method);
    EXPECT_EQ(origin + sent.target, url_of(origin, c));
    EXPECT_EQ(sent.body, c.body);
    const auto stamp = sent.header("x-amz-date");
    const auto authorization = sent.header("authorization");
    ASSERT_TRUE(stamp && authorization);
    ASSERT_NE(authorization->find("SignedHeaders=host;x-amz-content-sha256;x-amz-date,"),
              std::string::npos)
        << *authorization;
    EXPECT_EQ(our_authorization(c, *sent.header("host"), parse_amz_date(*stamp)), *authorization);
  }
}

TEST(IndependentSigners, BotocoreSignsTheSameRequestsByteForByte) {
  // Debian's interpreter, where python3-botocore is installed.
  const std::string python = "/usr/bin/python3";
  if (!have_program(python + " -c 'import botocore'"))
    GTEST_SKIP() << "python3-botocore is not installed";
  const std::string host = "docs.s3." + std::string(kRegion) + ".amazonaws.com";
  json specs = json::array();
  for (const SignedCase& c : cases()) {
    specs.push_back({{"method", c.method},
                     {"url", url_of("https://" + host, c)},
                     {"body_hex", base::to_hex(std::span(
                                      reinterpret_cast<const std::uint8_t*>(c.body.data()),
                                      c.body.size()))},
                     {"access_key", kAccessKey},
                     {"secret", kSecret},
                     {"region", kRegion}});
  }
  lorvex::testing::TempDir dir;
  const auto input = dir.write("requests.json", specs.dump());
  const auto script = lorvex::testing::source_dir() / "testdata" / "object_store" /
                      "botocore_sign.py";
  const auto out = run(python + " '" + script.string() + "' < '" + input.string() + "'");
  ASSERT_TRUE(out) << "the botocore signer failed";
  const json signed_by_botocore = json::parse(*out);
  ASSERT_EQ(signed_by_botocore.size(), cases().size());
  for (std::size_t i = 0; i < cases().size(); ++i) {
    const SignedCase& c = cases()[i];
    SCOPED_TRACE(c.name);
    const json& theirs = signed_by_botocore[i];
    EXPECT_EQ(theirs["content_sha256"], base::sha256_hex(c.body));
    EXPECT_EQ(our_authorization(c, host, parse_amz_date(theirs["amz_date"])),
              theirs["authorization"].get<std::string>());
  }
}

}  // namespace
}  // namespace lorvex::object_store::signer_comparison
