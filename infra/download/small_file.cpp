// In-memory fetches. Invariant: no buffer of this file holds more than the cap (plus one 32 KiB
// inflate block), whatever the server sends or announces.
#include "infra/download/small_file.h"

#include <zlib.h>

#include "core/base/sha256.h"
#include "infra/download/file_checks.h"

namespace lorvex::download {

// The chunk is compared with the cap first so that cap - chunk.size() cannot wrap below zero, and
// the sum of both sizes is never formed. With a cap of 10 and 7 bytes held, a chunk of 3 fits (7 >
// 7 is false) and a chunk of 4 is refused (7 > 6).
bool collect_body_capped(std::string& body, std::string_view chunk, std::uint64_t cap) {
  if (chunk.size() > cap || body.size() > cap - chunk.size()) return false;
  body.append(chunk);
  return true;
}

std::expected<std::string, GunzipFailure> gunzip_limited(std::string_view gz, std::uint64_t cap) {
  // zlib may leave msg null, in which case the fallback text is used.
  auto damaged = [](const z_stream& zs, const char* fallback) {
    return std::unexpected(GunzipFailure{false, zs.msg != nullptr ? zs.msg : fallback});
  };
  z_stream zs{};
  // 16 + MAX_WBITS: gzip framing only.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return damaged(zs, "cannot start inflating");
  // Declared only after inflateInit2 succeeded, so the inflater state is released on each return
  // below.
  struct Guard {
    z_stream* s;
    ~Guard() { inflateEnd(s); }
  } guard{&zs};
  // zlib declares next_in without const but only reads from it, so the caller's bytes stay
  // unchanged.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buffer[32768];
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buffer);
    zs.avail_out = sizeof buffer;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const std::size_t produced = sizeof buffer - zs.avail_out;
    // Runs before rc is looked at, because the last block of output can arrive together with
    // Z_STREAM_END. For 5000 inflated bytes under a cap of 4096, one pass produces them all and
    // this refuses them.
    if (!collect_body_capped(out, std::string_view(buffer, produced), cap)) {
      return std::unexpected(GunzipFailure{true, "content exceeds the limit"});
    }
    if (rc == Z_STREAM_END) break;
    // Z_BUF_ERROR without progress means the input ended inside the stream.
    if (rc != Z_OK) return damaged(zs, "invalid gzip stream");
    if (zs.avail_in == 0 && produced == 0) return damaged(zs, "unexpected end of gzip stream");
  }
  return out;
}

std::expected<std::string, EngineError> gunzip_capped(std::string_view gz, std::uint64_t cap) {
  auto out = gunzip_limited(gz, cap);
  if (!out) return std::unexpected(integrity_failure());
  return std::move(*out);
}

std::expected<std::string, EngineError> fetch_small_file(const http::HttpAgent& agent,
                                                         const url::Url& url, std::uint64_t cap,
                                                         const std::atomic<bool>& cancel,
                                                         const DownloadTimeouts& timeouts) {
  int status = 0;
  std::string body;
  DownloadCallbacks callbacks;
  // Returning false for any other status ends the request before its body is collected.
  callbacks.on_head = [&](const http::ResponseHead& head) {
    status = head.status;
    return status == 200;
  };
  callbacks.on_chunk = [&](std::string_view chunk) {
    return collect_body_capped(body, chunk, cap);
  };
  auto outcome = run_download_request(agent, url, std::nullopt, cancel, callbacks, timeouts);
  if (!outcome) return std::unexpected(outcome.error());
  // Must come before the switch: a refused head also ends as stopped, and a 404 would otherwise be
  // reported as an integrity failure.
  if (status != 200) return std::unexpected(status_error(status));
  switch (*outcome) {
    case BodyOutcome::complete:
      break;
    case BodyOutcome::stopped:
      // A stop comes from the cancel flag or from on_chunk refusing a body over the cap. The flag
      // is read here to tell them apart, and cancellation wins if both happened.
      if (cancel.load()) return std::unexpected(download_cancelled());
      return std::unexpected(integrity_failure());
    case BodyOutcome::timed_out:
    case BodyOutcome::read_failure:
      return std::unexpected(download_failed(true));
  }
  // The length is tested first, so a body of one byte is returned as it came.
  if (body.size() >= 2 && static_cast<unsigned char>(body[0]) == 0x1F &&
      static_cast<unsigned char>(body[1]) == 0x8B) {
    return gunzip_capped(body, cap);
  }
  return body;
}

std::expected<void, EngineError> download_json_model_file(const http::HttpAgent& agent,
                                                          std::string_view base,
                                                          const std::filesystem::path& folder,
                                                          const onnx::ManifestFile& entry,
                                                          const std::atomic<bool>& cancel,
                                                          const DownloadTimeouts& timeouts) {
  // The name becomes part of both the address and the target path, so it is checked before either
  // is built.
  if (!onnx::is_safe_file_name(entry.name)) return std::unexpected(integrity_failure());
  auto url = package_file_url(base, entry.name);
  if (!url) return std::unexpected(url.error());
  auto bytes = fetch_small_file(agent, *url, entry.size, cancel, timeouts);
  if (!bytes) return std::unexpected(bytes.error());
  // A body longer than declared was already stopped by the cap in fetch_small_file, so the size
  // test catches the shorter ones. Size and digest are those of the inflated content, and nothing
  // is written before both agree.
  if (bytes->size() != entry.size || base::sha256_hex(*bytes) != entry.sha256) {
    return std::unexpected(integrity_failure());
  }
  return write_file_atomically(folder / entry.name, *bytes);
}

}  // namespace lorvex::download
