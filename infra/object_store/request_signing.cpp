// Request signatures: see request_signing.h.
#include "infra/object_store/request_signing.h"

#include <algorithm>
#include <ctime>

#include "core/base/hex.h"
#include "core/base/percent_encoding.h"
#include "core/base/sha256.h"

namespace lorvex::object_store {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trimmed(std::string_view v) {
  while (!v.empty() && is_space(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_space(v.back())) v.remove_suffix(1);
  return v;
}

std::string header_lines(
    const std::vector<std::pair<std::string_view, std::string_view>>& signed_headers) {
  std::string out;
  for (const auto& [name, value] : signed_headers) {
    out += name;
    out += ':';
    out += trimmed(value);
    out += '\n';
  }
  return out;
}

std::string hmac(std::string_view key, std::string_view message) {
  const auto digest = base::hmac_sha256(key, message);
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

std::string hmac_hex(std::string_view key, std::string_view message) {
  const auto digest = base::hmac_sha256(key, message);
  return base::to_hex(digest);
}

// The signing key: the date, the region, the service and the terminator, each under the last.
std::string signing_key(std::string_view prefix, std::string_view secret, std::string_view date,
                        std::string_view region, std::string_view service,
                        std::string_view terminator) {
  std::string seed(prefix);
  seed += secret;
  std::string key = hmac(seed, date);
  std::fill(seed.begin(), seed.end(), '\0');
  key = hmac(key, region);
  key = hmac(key, service);
  return hmac(key, terminator);
}

}  // namespace

std::string canonical_query_string(const QueryPairs& pairs) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(pairs.size());
  for (const auto& [name, value] : pairs)
    encoded.emplace_back(base::percent_encode_unreserved(name),
                         base::percent_encode_unreserved(value));
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [name, value] : encoded) {
    if (!out.empty()) out += '&';
    out += name;
    out += '=';
    out += value;
  }
  return out;
}

std::string amz_time_stamp(std::chrono::system_clock::time_point time) {
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return std::string(text, n);
}

void S3Signer::sign(const SigningCredentials& credentials, SigningRequest& request) const {
  const std::string stamp = amz_time_stamp(request.time);
  const std::string date = stamp.substr(0, 8);
  static constexpr std::string_view kSignedHeaders = "host;x-amz-content-sha256;x-amz-date";
  std::string canonical = request.method + "\n" + request.path + "\n" +
                          canonical_query_string(request.query) + "\n" +
                          header_lines({{"host", request.host},
                                        {"x-amz-content-sha256", request.payload_hash},
                                        {"x-amz-date", stamp}}) +
                          "\n" + std::string(kSignedHeaders) + "\n" + request.payload_hash;
  const std::string scope = date + "/" + std::string(credentials.region) + "/s3/aws4_request";
  const std::string to_sign =
      "AWS4-HMAC-SHA256\n" + stamp + "\n" + scope + "\n" + base::sha256_hex(canonical);
  std::string key =
      signing_key("AWS4", credentials.secret, date, credentials.region, "s3", "aws4_request");
  const std::string signature = hmac_hex(key, to_sign);
  std::fill(key.begin(), key.end(), '\0');
  request.headers.emplace_back("x-amz-content-sha256", request.payload_hash);
  request.headers.emplace_back("x-amz-date", stamp);
  request.headers.emplace_back(
      "authorization", "AWS4-HMAC-SHA256 Credential=" + std::string(credentials.access_key_id) +
                           "/" + scope + ", SignedHeaders=" + std::string(kSignedHeaders) +
                           ", Signature=" + signature);
}

void OssSigner::sign(const SigningCredentials& credentials, SigningRequest& request) const {
  const std::string stamp = amz_time_stamp(request.time);
  const std::string date = stamp.substr(0, 8);
  static constexpr std::string_view kUnsigned = "UNSIGNED-PAYLOAD";
  std::vector<std::pair<std::string_view, std::string_view>> signed_headers;
  if (request.content_type) signed_headers.emplace_back("content-type", *request.content_type);
  signed_headers.emplace_back("x-oss-content-sha256", kUnsigned);
  signed_headers.emplace_back("x-oss-date", stamp);
  const std::string uri = "/" + std::string(credentials.bucket) + request.path;
  std::string canonical = request.method + "\n" + uri + "\n" +
                          canonical_query_string(request.query) + "\n" +
                          header_lines(signed_headers) + "\n" + "\n" + std::string(kUnsigned);
  const std::string scope = date + "/" + std::string(credentials.region) + "/oss/aliyun_v4_request";
  const std::string to_sign =
      "OSS4-HMAC-SHA256\n" + stamp + "\n" + scope + "\n" + base::sha256_hex(canonical);
  std::string key = signing_key("aliyun_v4", credentials.secret, date, credentials.region, "oss",
                                "aliyun_v4_request");
  const std::string signature = hmac_hex(key, to_sign);
  std::fill(key.begin(), key.end(), '\0');
  request.headers.emplace_back("x-oss-content-sha256", std::string(kUnsigned));
  request.headers.emplace_back("x-oss-date", stamp);
  request.headers.emplace_back(
      "authorization", "OSS4-HMAC-SHA256 Credential=" + std::string(credentials.access_key_id) +
                           "/" + scope + ",Signature=" + signature);
}

}  // namespace lorvex::object_store
