// A loopback bucket for the object-storage tests, for services a packaged fake cannot stand in
// for: s3rver refuses OSS-signed requests ("Unsupported Authorization Type") and checks no
// version 4 signature at all, so this bucket answers both kinds and checks every signature it
// receives from what arrived (method, path, query and headers as sent), as the services do.
//
// It serves virtual-host style requests behind a TLS front for the hosts it is given: objects
// in a map, GET/HEAD/PUT/DELETE of one object, and the version 2 listing (prefix, delimiter,
// max-keys counting objects and folders together, continuation tokens) with the services'
// XML documents and error bodies. `answer_first` lets a test answer a request itself.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/hex.h"
#include "core/base/sha256.h"
#include "infra/config/global_config.h"
#include "testing/http_server.h"
#include "testing/tls_front.h"

namespace lorvex::testing {

// Returns the raw digest bytes, not hex, because each digest serves as the key of the next step
// when a signing key is derived. The explicit length keeps zero bytes inside the digest.
inline std::string bucket_hmac(std::string_view key, std::string_view message) {
  const auto d = base::hmac_sha256(key, message);
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// The Authorization header the service computes for a received request.
inline std::string expected_storage_authorization(const RecordedRequest& r,
                                                  config::StorageProviderKind kind,
                                                  std::string_view access_key,
                                                  std::string_view secret, std::string_view bucket,
                                                  std::string_view region) {
  // Path and query stay percent-encoded as received, since the signature covers the encoded form;
  // decoding them first would change the text being signed.
  const std::size_t q = r.target.find('?');
  const std::string path = r.target.substr(0, q);
  const std::string query = q == std::string::npos ? "" : r.target.substr(q + 1);
  // A missing header reads as empty, so an unsigned or incomplete request ends in a mismatch
  // instead of an exception.
  const auto h = [&](std::string_view name) { return r.header(name).value_or(""); };
  const std::string ak(access_key);
  if (kind == config::StorageProviderKind::AwsS3) {
    const std::string stamp = h("x-amz-date");
    // The signed header list is fixed to these three names in sorted order, so a request that
    // signs further headers does not match. The payload hash is the one the request claims;
    // handle() compares it with the body separately.
    const std::string canonical =
        r.method + "\n" + path + "\n" + query + "\nhost:" + h("host") +
        "\nx-amz-content-sha256:" + h("x-amz-content-sha256") + "\nx-amz-date:" + stamp +
        "\n\nhost;x-amz-content-sha256;x-amz-date\n" + h("x-amz-content-sha256");
    const std::string scope = stamp.substr(0, 8) + "/" + std::string(region) + "/s3/aws4_request";
    // The key is chained through day, region, service and a closing word, so a signature for
    // another day or region does not match. A stamp of "20260102T030405Z" gives the day
    // "20260102".
    std::string key = bucket_hmac("AWS4" + std::string(secret), stamp.substr(0, 8));
    key = bucket_hmac(bucket_hmac(bucket_hmac(key, region), "s3"), "aws4_request");
    const auto sig = base::hmac_sha256(
        key, "AWS4-HMAC-SHA256\n" + stamp + "\n" + scope + "\n" + base::sha256_hex(canonical));
    return "AWS4-HMAC-SHA256 Credential=" + ak + "/" + scope +
           ", SignedHeaders=host;x-amz-content-sha256;x-amz-date, Signature=" + base::to_hex(sig);
  }
  const std::string stamp = h("x-oss-date");
  std::string headers;
  // Content-Type is part of the signed text only when the request carries it; an empty line in its
  // place would break the match.
  if (r.header("content-type")) headers += "content-type:" + h("content-type") + "\n";
  headers += "x-oss-content-sha256:UNSIGNED-PAYLOAD\nx-oss-date:" + stamp + "\n";
  // The bucket is in the host name, not in the request path, yet the signed path includes it:
  // "/a.txt" in bucket "media" is signed as "/media/a.txt". The empty line after the headers is
  // the list of additional signed headers, which this form leaves empty.
  const std::string canonical = r.method + "\n/" + std::string(bucket) + path + "\n" + query +
                                "\n" + headers + "\n\nUNSIGNED-PAYLOAD";
  const std::string scope =
      stamp.substr(0, 8) + "/" + std::string(region) + "/oss/aliyun_v4_request";
  std::string key = bucket_hmac("aliyun_v4" + std::string(secret), stamp.substr(0, 8));
  key = bucket_hmac(bucket_hmac(bucket_hmac(key, region), "oss"), "aliyun_v4_request");
  const auto sig = base::hmac_sha256(
      key, "OSS4-HMAC-SHA256\n" + stamp + "\n" + scope + "\n" + base::sha256_hex(canonical));
  // The result is compared as a whole string, so separators count: this form has a bare comma and
  // no header list, where the S3 form has a comma and a space.
  return "OSS4-HMAC-SHA256 Credential=" + ak + "/" + scope + ",Signature=" + base::to_hex(sig);
}

inline std::string bucket_percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Decodes only a complete escape, so "a%2Fb" becomes "a/b" while a trailing "%2" is kept as it
    // stands. Two hex digits are expected after the percent sign, and a plus sign is not turned
    // into a space.
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Works in a single pass over the input, so the ampersand that begins an inserted entity is not
// escaped again.
inline std::string bucket_xml_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Requests arrive through front_, are passed to server_ and end in handle(), which works on the
// same object map that tests fill and inspect directly. mutex_ guards the objects, the override
// and the refusal counter. The server's handler holds a pointer to this object, so it must stay in
// place while the server runs.
class FakeBucket {
 public:
  struct Options {
    config::StorageProviderKind provider = config::StorageProviderKind::AliyunOss;
    std::string bucket = "media";
    std::string region = "cn-hangzhou";  // the signing region the requests must name
    std::string access_key = "LTAIFAKE";
    std::string secret = "fake-bucket-secret";
    std::vector<std::string> hosts;  // the hosts the TLS front answers for
  };
  // The content type is what a PUT request sent, if anything; objects seeded with put() have none.
  // Tests can read it through objects(), but GET does not send it back.
  struct StoredObject {
    std::string body;
    std::optional<std::string> content_type;
  };
  // Answers a request itself (true) before the bucket does.
  using Override = std::function<bool(const RecordedRequest&, HttpResponseWriter&)>;

  // The initialisers read options_, not the parameter, which has already been moved from.
  explicit FakeBucket(Options options)
      : options_(std::move(options)),
        server_([this](const RecordedRequest& r, HttpResponseWriter& w) { handle(r, w); }),
        front_(options_.hosts, server_.port()) {}

  const Options& options() const { return options_; }
  // The override runs while handle() holds mutex_, so it must not call put(), objects(), keys(),
  // refused_signatures() or answer_first(), which lock it again. An empty function removes the
  // override.
  void answer_first(Override override) {
    std::lock_guard lock(mutex_);
    override_ = std::move(override);
  }
  // Stores the object directly, with no request or signature involved, and replaces one with the
  // same key.
  void put(const std::string& key, std::string body) {
    std::lock_guard lock(mutex_);
    objects_[key] = StoredObject{std::move(body), std::nullopt};
  }
  std::map<std::string, StoredObject> objects() const {
    std::lock_guard lock(mutex_);
    return objects_;
  }
  std::vector<std::string> keys() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [k, v] : objects_) out.push_back(k);
    return out;
  }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  std::size_t request_count() const { return server_.request_count(); }
  // Requests whose signature did not match.
  std::size_t refused_signatures() const {
    std::lock_guard lock(mutex_);
    return refused_signatures_;
  }

 private:
  static std::map<std::string, std::string> parse_query(std::string_view query) {
    std::map<std::string, std::string> out;
    while (!query.empty()) {
      const std::size_t amp = query.find('&');
      const std::string_view pair = query.substr(0, amp);
      const std::size_t eq = pair.find('=');
      // Splits before decoding, so an encoded "&" or "=" stays inside its value. A name without
      // "=" maps to an empty value, and a repeated name keeps the last one.
      out[bucket_percent_decode(pair.substr(0, eq))] =
          eq == std::string_view::npos ? "" : bucket_percent_decode(pair.substr(eq + 1));
      // Needed to end the loop: npos + 1 wraps to 0, so remove_prefix would take nothing away.
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
    return out;
  }

  static std::string error_document(std::string_view code, std::string_view message) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + std::string(code) +
           "</Code><Message>" + std::string(message) + "</Message></Error>";
  }

  // ListObjectsV2 over the map; the token is the hex of the last key of the page before.
  std::string listing(const std::map<std::string, std::string>& q) const {
    const std::string prefix = q.contains("prefix") ? q.at("prefix") : "";
    const std::string delimiter = q.contains("delimiter") ? q.at("delimiter") : "";
    std::size_t max_keys = 1000;
    if (q.contains("max-keys")) max_keys = std::stoul(q.at("max-keys"));
    std::string after;
    if (q.contains("continuation-token")) {
      const auto bytes = base::from_hex(q.at("continuation-token"));
      // A token that is not valid hex leaves `after` empty, and the listing starts from the
      // beginning.
      if (bytes) after.assign(bytes->begin(), bytes->end());
    }
    std::string contents, folders;
    std::set<std::string> seen_folders;
    std::size_t count = 0;
    bool truncated = false;
    std::string last;
    // upper_bound finds the first key strictly after the token's, so the last key of the previous
    // page is not repeated. The map's sorted order is what makes paging work.
    for (auto it = objects_.upper_bound(after); it != objects_.end(); ++it) {
      const std::string& key = it->first;
      if (!key.starts_with(prefix)) continue;
      std::string folder;
      if (!delimiter.empty()) {
        // The search starts behind the prefix, so delimiters within the prefix do not count. With
        // prefix "a/" and delimiter "/", key "a/b/c.txt" gives the folder "a/b/".
        const std::size_t d = key.find(delimiter, prefix.size());
        if (d != std::string::npos) folder = key.substr(0, d + delimiter.size());
      }
      if (!folder.empty() && seen_folders.contains(folder)) {
        // Moves the token past the keys of a folder already reported; seen_folders lasts for one
        // call, so the next page would otherwise report the folder again. With max-keys 1 and keys
        // "a/1", "a/2" and "b", the first page lists "a/" and its token stands for "a/2", so the
        // second starts at "b".
        last = key;
        continue;
      }
      // Tested only when another entry is waiting, so a page that exactly exhausts the keys is not
      // marked as truncated.
      if (count == max_keys) {
        truncated = true;
        break;
      }
      ++count;
      last = key;
      if (!folder.empty()) {
        seen_folders.insert(folder);
        folders +=
            "<CommonPrefixes><Prefix>" + bucket_xml_escape(folder) + "</Prefix></CommonPrefixes>";
      } else {
        contents += "<Contents><Key>" + bucket_xml_escape(key) +
                    "</Key><LastModified>2026-01-02T03:04:05.000Z</LastModified><Size>" +
                    std::to_string(it->second.body.size()) + "</Size></Contents>";
      }
    }
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult><Name>" +
                      options_.bucket + "</Name><Prefix>" + bucket_xml_escape(prefix) +
                      "</Prefix><KeyCount>" + std::to_string(count) + "</KeyCount><MaxKeys>" +
                      std::to_string(max_keys) + "</MaxKeys><IsTruncated>" +
                      (truncated ? "true" : "false") + "</IsTruncated>";
    if (truncated) {
      // Hex keeps the token to plain characters that need no escaping in the XML or in the next
      // query, whatever bytes the key holds.
      xml +=
          "<NextContinuationToken>" +
          base::to_hex(std::span(reinterpret_cast<const std::uint8_t*>(last.data()), last.size())) +
          "</NextContinuationToken>";
    }
    return xml + contents + folders + "</ListBucketResult>";
  }

  void handle(const RecordedRequest& r, HttpResponseWriter& w) {
    // Held for the whole request, so requests are answered one at a time and listing() can read
    // objects_ without locking.
    std::lock_guard lock(mutex_);
    // Comes before the signature check, so a test can answer any request, and those it answers are
    // not counted as refused.
    if (override_ && override_(r, w)) return;
    if (r.header("authorization") !=
        expected_storage_authorization(r, options_.provider, options_.access_key, options_.secret,
                                       options_.bucket, options_.region)) {
      ++refused_signatures_;
      w.reply(403, error_document("SignatureDoesNotMatch", "The signature does not match"));
      return;
    }
    // The S3 signature covers only the claimed hash, so the body that arrived is checked against
    // it here. The OSS form signs no payload hash to compare with.
    if (options_.provider == config::StorageProviderKind::AwsS3 &&
        r.header("x-amz-content-sha256") != base::sha256_hex(r.body)) {
      w.reply(400, error_document("XAmzContentSHA256Mismatch", "payload hash"));
      return;
    }
    const std::size_t q = r.target.find('?');
    // Drops the leading slash and the query, then decodes: "/a%20b?x=1" gives the key "a b".
    const std::string key = bucket_percent_decode(
        r.target.substr(1, q == std::string::npos ? std::string::npos : q - 1));
    const auto query = parse_query(
        q == std::string::npos ? std::string_view() : std::string_view(r.target).substr(q + 1));
    if (key.empty() && r.method == "GET") {
      w.reply(200, listing(query), {{"Content-Type", "application/xml"}});
      return;
    }
    if (r.method == "PUT") {
      objects_[key] = StoredObject{r.body, r.header("content-type")};
      w.reply(200, "");
      return;
    }
    if (r.method == "DELETE") {
      // Erasing an absent key does nothing, so deleting a missing object also answers 204.
      objects_.erase(key);
      w.reply(204, "");
      return;
    }
    const auto it = objects_.find(key);
    if (it == objects_.end()) {
      // A HEAD answer carries no body, so the error document is sent for other methods only.
      w.reply(404, r.method == "HEAD" ? "" : error_document("NoSuchKey", "The key does not exist"));
      return;
    }
    w.reply(200, r.method == "HEAD" ? "" : it->second.body);
  }

  Options options_;
  mutable std::mutex mutex_;
  std::map<std::string, StoredObject> objects_;
  Override override_;
  std::size_t refused_signatures_ = 0;
  // Declared after the state its handler uses, so that state exists before the first request and
  // outlives the server. front_ follows because it needs the server's port.
  HttpServer server_;
  TlsFront front_;
};

}  // namespace lorvex::testing
