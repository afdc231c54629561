// Test support: a loopback file server that answers downloads the way a static file host does
// (ETag, Range with If-Range, 416 past the end), with switches for the misbehaviours the tests
// need.
#pragma once

#include <zlib.h>

#include <charconv>
#include <mutex>
#include <optional>
#include <string>

#include "core/base/sha256.h"
#include "infra/http/provider_agent.h"
#include "infra/onnx/model_manifest.h"
#include "testing/http_server.h"

namespace lorvex::download {

struct FileHost {
  std::mutex mutex;
  std::string content;
  std::string etag = "\"v1\"";
  bool honour_range = true;
  // When set, the body breaks off (connection closed) after this many bytes of this answer.
  std::optional<std::size_t> cut_after;

  testing::HttpHandler handler() {
    return [this](const testing::RecordedRequest& r, testing::HttpResponseWriter& w) {
      std::string body;
      std::string tag;
      std::optional<std::size_t> cut;
      bool ranged = false;
      std::size_t offset = 0;
      {
        std::lock_guard lock(mutex);
        body = content;
        tag = etag;
        cut = cut_after;
        auto range = r.header("range");
        auto if_range = r.header("if-range");
        if (honour_range && range && range->starts_with("bytes=") && if_range == tag) {
          std::string_view digits = std::string_view(*range).substr(6);
          digits.remove_suffix(1);  // the "-" of an open range
          std::from_chars(digits.data(), digits.data() + digits.size(), offset);
          ranged = true;
        }
      }
      testing::HeaderList headers;
      if (!tag.empty()) headers.emplace_back("ETag", tag);
      if (ranged && offset >= body.size()) {
        w.reply(416, "", headers);
        return;
      }
      const std::string sent = ranged ? body.substr(offset) : body;
      w.send_head(ranged ? 206 : 200, headers, sent.size());
      if (cut && *cut < sent.size()) {
        w.write(sent.substr(0, *cut));
        w.close_connection();
        return;
      }
      w.write(sent);
    };
  }
};

inline onnx::ManifestFile entry_for(std::string name, const std::string& content) {
  return onnx::ManifestFile{std::move(name), content.size(), base::sha256_hex(content)};
}

// A gzip stream (RFC 1952) of the text, for servers that send compressed files.
inline std::string gzip(std::string_view text) {
  z_stream zs{};
  deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, text.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A direct agent, as a caller would build for a local mirror.
inline http::HttpAgent test_agent() {
  http::HttpAgent agent;
  agent.connect_timeout = std::chrono::seconds(5);
  return agent;
}

}  // namespace lorvex::download
