// The resumable single-file download. Invariants: the final name is written only by the rename
// of a verified ".part"; ".part" never grows past the declared size; the partial files are
// deleted exactly when they can no longer lead to a good file (too large, wrong digest, a fresh
// 200 answer, a 416 to a resume) and kept otherwise, so a later attempt resumes. All file
// writes happen on the calling thread inside the body callback.
#include "infra/download/file_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "infra/common/file_io.h"
#include "infra/common/json_text.h"
#include "infra/common/unique_fd.h"
#include "infra/download/file_checks.h"

namespace lorvex::download {
namespace {

namespace fs = std::filesystem;

// An append-only file handle that closes itself.
class PartFile {
 public:
  // Declaring the deleted copy constructor suppresses the implicit default one, so it is spelled
  // out.
  PartFile() = default;
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile() { close(); }

  bool open(const fs::path& path, bool truncate) {
    close();
    // Append mode puts each write at the current end of the file, which a resume relies on;
    // without it the new bytes would overwrite the start.
    fd_.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND),
                     0644));
    return fd_.valid();
  }
  bool write(std::string_view bytes) { return common::write_all(fd_.get(), bytes).has_value(); }
  // Flushes (a failure is ignored: the size and digest checks decide) and closes.
  void close() {
    // The test makes a second close harmless: the download closes explicitly, and the destructor
    // closes again.
    if (fd_) {
      ::fsync(fd_.get());
      fd_.reset();
    }
  }
  bool is_open() const { return fd_.valid(); }

 private:
  common::UniqueFd fd_;
};

std::uint64_t size_or_zero(const fs::path& path) {
  std::error_code ec;
  // A missing path and a non-regular one both give 0, so callers cannot tell them from an empty
  // file by this value alone.
  if (!fs::is_regular_file(path, ec)) return 0;
  auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

// The validator stored in ".part.meta": a string "etag" of a JSON object, else none.
std::optional<std::string> read_validator(const fs::path& meta) {
  auto text = common::read_file(meta);
  if (!text) return std::nullopt;
  // With the last argument false, damaged text yields a discarded value instead of an exception.
  // It then counts as no validator, and the download starts afresh.
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto it = doc.find("etag");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A response's ETag worth keeping: visible ASCII (tab allowed), and not a weak validator.
std::optional<std::string> strong_validator(const http::ResponseHead& head) {
  auto etag = head.header("ETag");
  if (!etag) return std::nullopt;
  for (char c : *etag) {
    auto b = static_cast<unsigned char>(c);
    if (!((b >= 0x20 && b <= 0x7E) || b == '\t')) return std::nullopt;
  }
  // A weak validator promises only equivalent content, not identical bytes, so joining two partial
  // bodies on its word could mix versions.
  if (etag->size() > 1 && etag->starts_with("W/")) return std::nullopt;
  return etag;
}

bool write_meta(const fs::path& meta, const std::optional<std::string>& validator) {
  nlohmann::json doc = nlohmann::json::object();
  // `read_validator` accepts only a string here, so a null means that the partial file cannot be
  // resumed later.
  doc["etag"] = common::json_text_or_null(validator);
  PartFile file;
  return file.open(meta, true) && file.write(doc.dump());
}

void report(const ProgressCallback& progress, const DownloadProgress& record) {
  if (progress) progress(record);
}

}  // namespace

std::expected<void, EngineError> download_model_file(
    const http::HttpAgent& agent, std::string_view base, const onnx::ManifestFile& entry,
    const fs::path& folder, const std::atomic<bool>& cancel, const ProgressCallback& progress,
    const DownloadTimeouts& timeouts) {
  if (!onnx::is_safe_file_name(entry.name)) return std::unexpected(integrity_failure());
  auto url = package_file_url(base, entry.name);
  if (!url) return std::unexpected(url.error());
  return download_file_from_url(agent, *url, entry, folder, cancel, progress, timeouts);
}

// Each pass of the loop decides whether to resume, sends one request whose callbacks write
// ".part", then judges the result, checks the digest and renames. A second pass happens only after
// a 416 to a resume.
std::expected<void, EngineError> download_file_from_url(
    const http::HttpAgent& agent, const url::Url& url, const onnx::ManifestFile& entry,
    const fs::path& folder, const std::atomic<bool>& cancel, const ProgressCallback& progress,
    const DownloadTimeouts& timeouts) {
  // The name becomes a path inside the folder: it must stay a single plain component.
  if (!onnx::is_safe_file_name(entry.name)) return std::unexpected(integrity_failure());
  const fs::path part = folder / (entry.name + ".part");
  const fs::path meta = folder / (entry.name + ".part.meta");
  const fs::path target = folder / entry.name;

  bool restarted = false;
  for (;;) {
    // Resume decision.
    const std::uint64_t partial = size_or_zero(part);
    std::optional<std::string> validator = read_validator(meta);
    std::optional<ResumeFrom> resume;
    // For a declared size of 1000, a partial of 1200, or one of 400 without a validator, is
    // deleted and fetched anew, while 400 with a validator resumes at byte 400. A partial of
    // exactly 1000 is also sent as a resume, and a 416 to it leads to the restart below.
    if (partial > entry.size || (partial > 0 && !validator)) {
      remove_part_files(part, meta);
    } else if (partial > 0) {
      resume = ResumeFrom{partial, *validator};
    }

    // The callbacks can only return false, so the reason travels in `mark`. A refused head even
    // comes back as `complete`, which is why the marks must be examined before the outcome.
    enum class Mark { none, too_large, write_failed, storage_failed, unaccepted };
    Mark mark = Mark::none;
    int status = 0;
    PartFile file;
    std::uint64_t count = 0;
    std::uint64_t last_reported = 0;

    DownloadCallbacks callbacks;
    callbacks.on_head = [&](const http::ResponseHead& head) {
      status = head.status;
      if (status == 200) {
        // A 200 carries the whole file even when a resume was asked for, so the old bytes must go.
        // The new validator is written before ".part" is opened, so fresh bytes are never paired
        // with an old one.
        remove_part_files(part, meta);
        if (!write_meta(meta, strong_validator(head)) || !file.open(part, true)) {
          mark = Mark::storage_failed;
          return false;
        }
        count = 0;
      } else if (status == 206 && resume) {
        if (!file.open(part, false)) {
          mark = Mark::storage_failed;
          return false;
        }
        // Starting at the offset lets the size limit and the progress records cover the whole
        // file, not just this response.
        count = resume->offset;
      } else {
        mark = Mark::unaccepted;
        return false;
      }
      last_reported = count;
      return true;
    };
    callbacks.on_chunk = [&](std::string_view chunk) {
      // Tested before writing: at 900 of 1000 bytes a piece of 100 is taken, while one of 101 is
      // refused whole.
      if (count + chunk.size() > entry.size) {
        mark = Mark::too_large;
        return false;
      }
      // After a failed write `count` may lag behind the file; the next attempt takes its offset
      // from the size on disk.
      if (!file.write(chunk)) {
        mark = Mark::write_failed;
        return false;
      }
      count += chunk.size();
      // With a step of 256 KiB, pieces of 100 KiB are reported at 300 and 600 KiB. The second
      // condition reports the end even when less than a step is left.
      if (count - last_reported >= kProgressStepBytes || count == entry.size) {
        report(progress, make_progress(entry.name, count, entry.size, ProgressStage::downloading));
        last_reported = count;
      }
      return true;
    };

    auto outcome = run_download_request(agent, url, resume, cancel, callbacks, timeouts);
    // Flushed and closed before ".part" is examined by its path below.
    file.close();
    if (!outcome) return std::unexpected(outcome.error());

    if (mark == Mark::unaccepted) {
      // `restarted` limits this to one repeat, even if the deletion fails. Any other 416 becomes a
      // non-retryable failure through `status_error`.
      if (status == 416 && resume && !restarted) {
        restarted = true;
        remove_part_files(part, meta);
        continue;
      }
      return std::unexpected(status_error(status));
    }
    if (mark == Mark::storage_failed) return std::unexpected(storage_failure());
    if (mark == Mark::too_large) {
      remove_part_files(part, meta);
      return std::unexpected(integrity_failure());
    }
    if (mark == Mark::write_failed) return std::unexpected(storage_failure());
    switch (*outcome) {
      case BodyOutcome::complete:
        break;
      case BodyOutcome::stopped:
        // Stops asked for by `on_chunk` have already returned through their marks, so the flag
        // decides what is left.
        if (cancel.load()) return std::unexpected(download_cancelled());
        return std::unexpected(download_failed(true));
      case BodyOutcome::timed_out:
      case BodyOutcome::read_failure:
        return std::unexpected(download_failed(true));
    }

    // A body can end normally yet be short: 950 of 1000 bytes stay on disk for a later resume. The
    // second test matters for a declared size of 0, where a missing file would also pass the size
    // comparison.
    if (size_or_zero(part) != entry.size || !fs::is_regular_file(part)) {
      return std::unexpected(download_failed(true));
    }
    report(progress, make_progress(entry.name, entry.size, entry.size, ProgressStage::verifying));
    // Hashes the whole file from disk, because bytes of earlier attempts never passed through this
    // call. A cancel here keeps the partial files.
    auto digest = sha256_file(part, &cancel);
    if (!digest && digest.error().failure == Sha256FileFailure::cancelled) {
      return std::unexpected(download_cancelled());
    }
    if (!digest || *digest != entry.sha256) {
      remove_part_files(part, meta);
      return std::unexpected(integrity_failure());
    }
    // The validator is removed only after the rename, so a failed rename leaves both partial
    // files. A leftover ".part.meta" alone does no harm, since an empty or absent ".part" is never
    // resumed.
    if (!rename_path(part, target)) return std::unexpected(storage_failure());
    std::error_code ec;
    fs::remove(meta, ec);
    return {};
  }
}

}  // namespace lorvex::download
