// Model pack download: see pack_download.h.
#include "infra/model_pack/pack_download.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>

#include "infra/common/atomic_file.h"
#include "infra/download/small_file.h"
#include "infra/download/verified_stamp.h"

namespace lorvex::model_pack {
namespace {

namespace fs = std::filesystem;

// Fetches a model pack into a folder and accepts only bytes that match their digests. The caller's
// expected digest vouches for the manifest, and the manifest gives the size and digest of every
// other file. download_model_pack takes the files in manifest order, skipping those already
// correct; JSON files are fetched into memory, and others go through a part file that a later run
// can resume. Files finished before a failure or a cancel stay on disk, so calling again continues
// from there. The verified stamp is written last, after every file has passed.
ModelPackError failure(std::string_view code, std::string message) {
  return ModelPackError{std::move(message), std::string(code)};
}

ModelPackError storage(std::string message) {
  return failure(kChatModelStorageFailed, std::move(message));
}

ModelPackError cancelled(std::string_view message) {
  return failure(kChatModelDownloadCancelled, std::string(message));
}

std::string status_message(int status, const std::string& url) {
  return "HTTP " + http::http_status_text(status) + " from " + url;
}

// Falls back to the name of the error kind when the transport gave no message, so the user never
// sees an empty text.
ModelPackError send_failure(const http::HttpError& error) {
  std::string text =
      error.message.empty() ? std::string(http::http_error_kind_name(error.kind)) : error.message;
  return failure(kChatModelDownloadFailed, std::move(text));
}

void report(const PackProgressCallback& progress, std::string file, std::uint64_t downloaded,
            std::uint64_t total, DownloadPhase phase) {
  // An empty callback is allowed and means that nobody wants progress.
  if (progress)
    progress(ModelDownloadProgress{std::move(file), downloaded, total, std::nullopt, phase});
}

// The file is there as a regular file of the right size and digest; any error counts as absent.
bool already_present(const fs::path& path, const PackManifestFile& file) {
  const auto facts = download::regular_file_facts(path);
  // The size is compared first because it is cheap; a large file of the wrong length is never
  // hashed.
  if (!facts || facts->size != file.size) return false;
  const auto digest = sha256_file_hex(path);
  return digest && *digest == file.sha256;
}

http::HttpRequest get_request(const http::HttpAgent& agent, const std::string& url,
                              const std::atomic<bool>& cancel) {
  http::HttpRequest request;
  agent.apply(request);
  request.method = "GET";
  request.url = url;
  // The request keeps a pointer to the flag, so the flag must outlive the send.
  request.cancel = &cancel;
  return request;
}

std::string system_text(std::error_code ec) { return ec.message(); }

}  // namespace

std::expected<http::SharedHttpAgent, std::string> policy_pack_agent(const url::Url& base) {
  auto agent = http::provider_http_agent(base.serialize());
  if (!agent) return std::unexpected(agent.error());
  return agent->agent;
}

// Swaps the last extension, so weights.bin becomes weights.part in the same folder. Staying in
// that folder lets the final rename work without copying between file systems.
fs::path part_path_for(const fs::path& destination) {
  fs::path part = destination;
  part.replace_extension("part");
  return part;
}

// Fetches a whole file into memory and returns at most limit bytes, unpacked if they arrive as
// gzip. The limit holds for the bytes received and again for the unpacked result.
std::expected<std::string, ModelPackError> fetch_small_file(const http::HttpAgent& agent,
                                                            const std::string& url,
                                                            std::uint64_t limit,
                                                            const std::atomic<bool>& cancel) {
  if (cancel.load()) return std::unexpected(cancelled("Cancelled"));
  http::HttpRequest request = get_request(agent, url, cancel);
  int status = 0;
  bool exceeded = false;
  std::string body;
  http::StreamCallbacks callbacks;
  callbacks.on_head = [&](const http::ResponseHead& head) {
    status = head.status;
    return status >= 200 && status <= 299;
  };
  callbacks.on_body = [&](std::string_view chunk) {
    // One byte past the limit is kept so that "more than the limit" is seen.
    if (!download::collect_body_capped(body, chunk, limit + 1)) {
      exceeded = true;
      return false;
    }
    if (body.size() > limit) {
      exceeded = true;
      return false;
    }
    return true;
  };
  auto sent = http::send_streaming(request, callbacks);
  // Stopping at the limit may itself surface as a send error, so that case is left for the clearer
  // message further down.
  if (!sent && !exceeded) {
    if (sent.error().kind == http::HttpErrorKind::cancelled) {
      return std::unexpected(cancelled("Cancelled"));
    }
    return std::unexpected(send_failure(sent.error()));
  }
  // Comes after the send check because refusing the head in on_head is not expected to count as a
  // send error.
  if (status < 200 || status > 299) {
    return std::unexpected(failure(kChatModelDownloadFailed, status_message(status, url)));
  }
  if (exceeded) {
    return std::unexpected(failure(kChatModelIntegrityFailure,
                                   "Artifact exceeded " + std::to_string(limit) + " bytes"));
  }
  // Gzip is recognised by its first two bytes and not by a response header, so it is found however
  // the server labels it.
  if (body.size() >= 2 && static_cast<unsigned char>(body[0]) == 0x1F &&
      static_cast<unsigned char>(body[1]) == 0x8B) {
    // A small compressed body can unpack to a huge one, so the same limit applies to the output.
    auto inflated = download::gunzip_limited(body, limit);
    if (!inflated && inflated.error().exceeded) {
      return std::unexpected(failure(kChatModelIntegrityFailure,
                                     "Artifact exceeded " + std::to_string(limit) + " bytes"));
    }
    if (!inflated) {
      return std::unexpected(
          failure(kChatModelIntegrityFailure, "Gzip decode failed: " + inflated.error().message));
    }
    return std::move(*inflated);
  }
  return body;
}

// Downloads into the part file, continuing an earlier attempt if possible, and moves it to the
// destination once size and digest match. After a broken transfer the part file stays for the next
// call; only a digest mismatch deletes it.
std::expected<void, ModelPackError> download_file_resumable(const http::HttpAgent& agent,
                                                            const ResumableFile& file,
                                                            const PackProgressCallback& progress,
                                                            const std::atomic<bool>& cancel,
                                                            std::chrono::milliseconds idle) {
  const fs::path part = part_path_for(file.destination);
  std::error_code ec;
  std::uint64_t existing = 0;
  if (const auto facts = download::regular_file_facts(part)) existing = facts->size;

  http::HttpRequest request = get_request(agent, file.url, cancel);
  request.head_timeout = idle;
  request.idle_timeout = idle;
  // With 400 of 1000 bytes on disk the request asks for "bytes=400-". A part file of 1000 bytes or
  // more leaves nothing to ask for, so the whole file is fetched and the part overwritten.
  const bool ranged = existing > 0 && existing < file.size;
  if (ranged) request.headers.emplace_back("Range", "bytes=" + std::to_string(existing) + "-");

  std::FILE* out = nullptr;
  // Counts the bytes in the part file, including those kept from an earlier run, so it can be
  // compared with the full size.
  std::uint64_t counter = 0;
  std::uint64_t reported = 0;
  int status = 0;
  // Set when the disk fails inside a callback, which can only return false and has no way to pass
  // the reason on.
  std::optional<ModelPackError> local_error;
  const std::string label = file.destination.filename().string();

  http::StreamCallbacks callbacks;
  callbacks.on_head = [&](const http::ResponseHead& head) {
    status = head.status;
    // A server may ignore the range and send 200 with the whole file. Appending that would corrupt
    // the part, so only a 206 to a ranged request appends; other accepted answers start from zero.
    const bool resume = ranged && status == 206;
    if (!resume && (status < 200 || status > 299)) return false;
    out = std::fopen(part.c_str(), resume ? "ab" : "wb");
    if (out == nullptr) {
      local_error = storage(std::strerror(errno));
      return false;
    }
    counter = resume ? existing : 0;
    reported = counter;
    return true;
  };
  callbacks.on_body = [&](std::string_view chunk) {
    if (std::fwrite(chunk.data(), 1, chunk.size(), out) != chunk.size()) {
      local_error = storage(std::strerror(errno));
      return false;
    }
    counter += chunk.size();
    // Reports after more than one step of new bytes, and at the full size so that the last report
    // is not lost to the step.
    if (counter - reported > kPackProgressStep || counter == file.size) {
      reported = counter;
      report(progress, label, file.done_before + counter, file.total, DownloadPhase::download);
    }
    return true;
  };
  auto sent = http::send_streaming(request, callbacks);
  // Closing flushes buffered bytes, so a full disk may show only here. It must also happen before
  // the file is hashed below. The close runs whenever the file was opened, but its error is kept
  // only if nothing failed earlier.
  if (out != nullptr && std::fclose(out) != 0 && !local_error && sent) {
    local_error = storage(std::strerror(errno));
  }
  // Checked before the send result, because a callback that stops the transfer could otherwise be
  // reported as a network error.
  if (local_error) return std::unexpected(*local_error);
  if (!sent) {
    const http::HttpError& e = sent.error();
    if (e.kind == http::HttpErrorKind::cancelled)
      return std::unexpected(cancelled("Download cancelled"));
    // Without a head the request itself failed, so the transport's own message is used; the
    // messages below are for a body that broke off.
    if (!e.head_received) return std::unexpected(send_failure(e));
    if (e.kind == http::HttpErrorKind::idle_timeout || e.kind == http::HttpErrorKind::timed_out) {
      return std::unexpected(failure(
          kChatModelDownloadFailed,
          "Download idle timeout (no data for " + std::to_string(idle.count() / 1000) + "s)"));
    }
    return std::unexpected(failure(kChatModelDownloadFailed, "Stream read failed"));
  }
  if (out == nullptr) {  // the head was refused: a status outside 2xx
    return std::unexpected(failure(kChatModelDownloadFailed, status_message(status, file.url)));
  }
  // The part file is kept: if it is too short, the next call asks only for the missing bytes.
  if (counter != file.size) {
    return std::unexpected(failure(kChatModelIntegrityFailure,
                                   "File size mismatch: expected " + std::to_string(file.size) +
                                       ", got " + std::to_string(counter)));
  }
  // Hashes the file from disk and not the stream, because a resumed file begins with bytes this
  // call never saw.
  const auto digest = sha256_file_hex(part);
  if (!digest) return std::unexpected(storage(digest.error()));
  if (*digest != file.sha256) {
    // The length is right but the content is not, so there is nothing worth continuing from.
    fs::remove(part, ec);
    return std::unexpected(
        failure(kChatModelIntegrityFailure,
                "File hash mismatch: expected " + file.sha256 + ", got " + *digest));
  }
  // The destination name appears only now, so an interrupted download never leaves a partial file
  // under it.
  fs::rename(part, file.destination, ec);
  if (ec) return std::unexpected(storage(system_text(ec)));
  return {};
}

std::expected<void, ModelPackError> download_model_pack(const fs::path& folder,
                                                        std::string_view base_url,
                                                        std::string_view expected,
                                                        const PackProgressCallback& progress,
                                                        const std::atomic<bool>& cancel,
                                                        const PackDownloadOptions& options) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(storage(system_text(ec)));
  // A pack that is already complete needs no network; the ready report then carries zero for both
  // byte counts.
  if (check_model_pack(folder, expected).kind == ModelPackStateKind::ready) {
    report(progress, {}, 0, 0, DownloadPhase::ready);
    return {};
  }
  auto parsed = url::parse_url(base_url);
  if (!parsed)
    return std::unexpected(
        failure(kChatModelIntegrityFailure, "Invalid base URL: " + std::string(base_url)));
  auto agent = options.agent_for(*parsed);
  if (!agent) return std::unexpected(failure(kChatModelDownloadFailed, agent.error()));

  // Removes trailing slashes so that "packs/a//" and "packs/a" both give "packs/a/name".
  std::string base(base_url);
  while (base.ends_with('/')) base.pop_back();
  auto file_url = [&base](std::string_view name) { return base + "/" + std::string(name); };

  auto bytes = fetch_small_file(**agent, file_url(kManifestName), kPackManifestLimit, cancel);
  if (!bytes) return std::unexpected(bytes.error());
  const std::string digest = sha256_hex(*bytes);
  // Compared before parsing, so no name, size or digest is taken from a manifest that does not
  // match. The digest covers the unpacked bytes, as returned by fetch_small_file.
  if (digest != expected) {
    return std::unexpected(
        failure(kChatModelIntegrityFailure,
                "Manifest SHA256 mismatch: expected " + std::string(expected) + ", got " + digest));
  }
  auto manifest = parse_pack_manifest(*bytes);
  if (!manifest) return std::unexpected(manifest.error());
  const fs::path manifest_path = folder / kManifestName;
  // Clears a temporary file left by an interrupted run; a failure here is ignored because the
  // write below reports its own.
  fs::remove(folder / "manifest.json.tmp", ec);
  if (auto written = common::write_file_atomic(manifest_path, *bytes, "manifest.json.tmp");
      !written) {
    return std::unexpected(storage(written.error().message));
  }

  // Covers the files already present too, so progress is measured against the whole pack.
  std::uint64_t total = 0;
  for (const PackManifestFile& file : manifest->files) total += file.size;
  std::uint64_t done = 0;
  for (const PackManifestFile& file : manifest->files) {
    // Needed between files because skipping files that are present sends no request that would
    // notice the flag.
    if (cancel.load()) return std::unexpected(cancelled("Download cancelled"));
    const fs::path destination = folder / file.name;
    if (already_present(destination, file)) {
      // Skipped bytes count as done. With files of 100, 300 and 600 and the first one present,
      // progress starts from 100 of 1000.
      done += file.size;
      continue;
    }
    if (file.name.ends_with(".json")) {
      // The manifest size serves as the limit, which stops a longer body early; a shorter one is
      // caught by the size check below.
      auto body = fetch_small_file(**agent, file_url(file.name), file.size, cancel);
      if (!body) return std::unexpected(body.error());
      if (body->size() != file.size || sha256_hex(*body) != file.sha256) {
        return std::unexpected(
            failure(kChatModelIntegrityFailure, "JSON file " + file.name + " size/hash mismatch"));
      }
      // Written straight to its final name: a file cut short here fails already_present on the
      // next run and is fetched again.
      std::ofstream stream(destination, std::ios::binary | std::ios::trunc);
      if (!stream || !stream.write(body->data(), static_cast<std::streamsize>(body->size())) ||
          !stream.flush()) {
        return std::unexpected(storage(std::strerror(errno)));
      }
      report(progress, file.name, done + file.size, total, DownloadPhase::download);
    } else {
      ResumableFile resumable{file_url(file.name), destination, file.size,
                              file.sha256,         done,        total};
      if (auto fetched =
              download_file_resumable(**agent, resumable, progress, cancel, options.idle_timeout);
          !fetched) {
        return std::unexpected(fetched.error());
      }
    }
    done += file.size;
  }
  // Must stay after the loop, since the stamp records the whole pack as verified and an early
  // return has to leave it unwritten.
  write_verified_stamp(folder, expected, manifest->files);
  report(progress, {}, total, total, DownloadPhase::ready);
  return {};
}

std::expected<void, ModelPackError> remove_model_dir(const fs::path& folder) {
  std::error_code ec;
  // Looks at the entry itself without following a link, so a link whose target is gone still
  // counts as present and is removed. A missing folder is a success.
  const auto status = fs::symlink_status(folder, ec);
  if (ec || !fs::exists(status)) return {};
  fs::remove_all(folder, ec);
  if (ec) return std::unexpected(storage(system_text(ec)));
  return {};
}

}  // namespace lorvex::model_pack
