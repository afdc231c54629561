// The S3-compatible fake of testing/s3-server (s3rver from npm, installed by scripts/setup) run
// as a child process on 127.0.0.1, with its objects in a temporary folder of its own. It serves
// virtual-host style requests for the buckets it was given ("<bucket>.s3.<region>.amazonaws.com"
// in the Host header; a TlsFront for that host puts the client's HTTPS path in front of it) and
// knows the access key "S3RVER". Node runs it with OpenSSL's legacy provider: s3rver makes its
// listing continuation tokens with DES.
#pragma once

#include <string>
#include <vector>

#include "testing/node_server.h"
#include "testing/temp_dir.h"

namespace lorvex::testing {

class S3FakeServer {
 public:
  static constexpr const char* kAccessKey = "S3RVER";
  static constexpr const char* kSecret = "S3RVER";

  explicit S3FakeServer(std::vector<std::string> buckets)
      : server_(dir() / "server.js", arguments(store_, std::move(buckets)),
                dir() / "node_modules" / "s3rver", {"--openssl-legacy-provider"}) {}

  bool ready() const { return server_.ready(); }
  const std::string& error() const { return server_.error(); }
  std::uint16_t port() const { return server_.port(); }

 private:
  static std::filesystem::path dir() { return source_dir() / "testing" / "s3-server"; }
  static std::vector<std::string> arguments(const TempDir& store,
                                            std::vector<std::string> buckets) {
    std::vector<std::string> args = {store.path().string()};
    for (auto& b : buckets) args.push_back(std::move(b));
    return args;
  }

  TempDir store_;  // before the server: made first, removed after the server ended
  NodeServer server_;
};

}  // namespace lorvex::testing
