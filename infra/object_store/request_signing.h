// The signatures of object-storage requests: AWS S3 Signature Version 4 and the Alibaba Cloud OSS
// V4 signature, both in header form. Signing is a pure computation over its inputs; it cannot
// fail, and it only appends headers to the request it is given.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lorvex::object_store {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

struct SigningCredentials {
  std::string_view access_key_id;  // as stored, not trimmed
  std::string_view secret;
  std::string_view region;
  std::string_view bucket;  // as stored
};

struct SigningRequest {
  std::vector<std::pair<std::string, std::string>> headers;  // appended to by `sign`
  std::string method;
  std::string host;
  std::string path;          // "/" + the encoded key, or "/" alone; already encoded
  QueryPairs query;          // not encoded
  std::string payload_hash;  // lower-case hex SHA-256 of the body
  std::optional<std::string> content_type;
  std::chrono::system_clock::time_point time;
};

// The query as signed and as sent: names and values percent-encoded on their UTF-8 bytes (only
// ASCII letters, digits and "-._~" stay), sorted by encoded name then encoded value, joined
// "name=value" with '&'. No pairs give the empty text.
std::string canonical_query_string(const QueryPairs& pairs);

// "%Y%m%dT%H%M%SZ" in UTC.
std::string amz_time_stamp(std::chrono::system_clock::time_point time);

// The stateless signer of one provider kind.
class ObjectStoreSigner {
 public:
  virtual ~ObjectStoreSigner() = default;
  virtual void sign(const SigningCredentials& credentials, SigningRequest& request) const = 0;
};

class S3Signer final : public ObjectStoreSigner {
 public:
  void sign(const SigningCredentials& credentials, SigningRequest& request) const override;
};

class OssSigner final : public ObjectStoreSigner {
 public:
  void sign(const SigningCredentials& credentials, SigningRequest& request) const override;
};

}  // namespace lorvex::object_store
