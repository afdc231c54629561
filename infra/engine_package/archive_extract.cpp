// ZIP extraction over libzip, reading the archive from its file. Invariants: the archive handle
// and every entry handle are closed on every path; the running total counts every block before
// it is written, so the limit holds exactly; a target is opened with O_NOFOLLOW after its parent
// folder was resolved inside the root.
#include "infra/engine_package/archive_extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include "infra/common/file_io.h"
#include "infra/common/unique_fd.h"

namespace lorvex::engine_package {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBlock = 65536;

// zip_discard closes the archive without writing anything back, which suits an archive that is
// only read.
struct ArchiveCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
// An entry handle belongs to its archive. In extract_archive the Entry is local to the loop body,
// so it is closed before the Archive on every return.
struct EntryCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;
using Entry = std::unique_ptr<zip_file_t, EntryCloser>;

ExtractError error_of(ExtractErrorKind kind, std::string message, std::string entry = {}) {
  return ExtractError{kind, std::move(message), std::move(entry), 0, 0};
}

// Stricter than enclosed_entry_path, which would drop the leading separator of "/x" and accept
// "a..b.dll". Both checks have to pass, so loosening this one changes which archives are accepted.
bool has_unsafe_form(std::string_view name) {
  return name.find("..") != std::string_view::npos || name.starts_with("/") ||
         name.starts_with("\\") || (name.size() >= 2 && name[1] == ':');
}

// Unix archivers keep the file mode in the upper 16 bits of the external attributes. An entry
// recorded by another system, or one whose attributes cannot be read, is not taken for a link, and
// its data is then written as an ordinary file.
bool is_symlink_entry(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0) return false;
  if (opsys != ZIP_OPSYS_UNIX) return false;
  const mode_t mode = static_cast<mode_t>(attributes >> 16);
  return S_ISLNK(mode);
}

// A purely textual comparison, so both paths must already be canonical or a link could hide the
// real place. Against root /s, /s/a gives "a" and passes, while /t gives "../t" and fails. The
// empty path that a failed canonical returns also fails.
bool lies_under(const fs::path& path, const fs::path& root) {
  const fs::path rel = path.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

std::optional<fs::path> enclosed_entry_path(std::string_view name) {
  fs::path out;
  std::string part;
  // Ends the current part: ".." stops the whole parse, empty and "." parts vanish, and anything
  // else is appended. "./a//b.txt" becomes a/b.txt.
  auto flush = [&]() -> bool {
    if (part == "..") return false;
    if (!part.empty() && part != ".") out /= part;
    part.clear();
    return true;
  };
  for (char c : name) {
    if (c == '/' || c == '\\') {
      // Backslash separates parts as well, since on Linux it would otherwise become an ordinary
      // character of a file name.
      if (!flush()) return std::nullopt;
    } else if (c == '\0') {
      // A NUL byte would cut the name short once it reaches a C file call, so the name is refused.
      return std::nullopt;
    } else {
      part += c;
    }
  }
  // The last part has no separator after it and needs its own flush. Names such as "./" leave
  // nothing and are refused, because they would stand for the root itself.
  if (!flush() || out.empty()) return std::nullopt;
  return out;
}

std::expected<void, ExtractError> extract_archive(const fs::path& archive_path,
                                                  const fs::path& destination,
                                                  std::uint64_t size_limit,
                                                  const std::atomic<bool>& cancel,
                                                  const download::ProgressCallback& progress,
                                                  std::string_view label) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec)
    return std::unexpected(
        error_of(ExtractErrorKind::io, "create " + destination.string() + ": " + ec.message()));
  // Resolved after creation, because canonical needs an existing path. The later containment
  // checks compare against this form.
  const fs::path root = fs::canonical(destination, ec);
  if (ec)
    return std::unexpected(
        error_of(ExtractErrorKind::io, "resolve " + destination.string() + ": " + ec.message()));

  int zip_error = 0;
  Archive archive(zip_open(archive_path.c_str(), ZIP_RDONLY, &zip_error));
  if (!archive) {
    // A failed zip_open leaves no archive to ask for a message, so the bare code is turned into
    // text through a temporary error object, which must be released after the text is copied.
    zip_error_t e;
    zip_error_init_with_code(&e, zip_error);
    std::string text = zip_error_strerror(&e);
    zip_error_fini(&e);
    return std::unexpected(error_of(ExtractErrorKind::unreadable_archive, text));
  }
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count < 0)
    return std::unexpected(error_of(ExtractErrorKind::unreadable_archive, "no directory"));

  // The progress total: declared sizes of the entries that can be read.
  std::uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0) continue;
    if ((st.valid & ZIP_STAT_SIZE) == 0) continue;
    // The sum stops at the largest value instead of wrapping. Declared sizes are what the archive
    // claims, so they serve the progress total only; the limit is checked against bytes really
    // read.
    total = st.size > UINT64_MAX - total ? UINT64_MAX : total + st.size;
  }

  // Counted across all entries, so the limit bounds the whole archive and not each file.
  std::uint64_t written = 0;
  std::vector<char> block(kBlock);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    // Checked here as well as per block, so that folders and empty files also notice a cancel.
    if (cancel.load())
      return std::unexpected(error_of(ExtractErrorKind::io, "extraction cancelled"));
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive.get(), index, 0, &st) != 0 || (st.valid & ZIP_STAT_NAME) == 0) {
      return std::unexpected(
          error_of(ExtractErrorKind::unreadable_archive, zip_strerror(archive.get())));
    }
    const std::string name = st.name;
    // Name and link checks come before this entry touches the disk. Earlier entries are already
    // written by then, as there is no separate pass that checks all names first.
    auto relative = enclosed_entry_path(name);
    if (has_unsafe_form(name) || !relative) {
      return std::unexpected(error_of(ExtractErrorKind::unsafe_entry, "unsafe entry name", name));
    }
    if (is_symlink_entry(archive.get(), index)) {
      return std::unexpected(error_of(ExtractErrorKind::link_entry, "symbolic link entry", name));
    }
    const fs::path target = root / *relative;
    // A trailing separator is what marks a folder entry; enclosed_entry_path has dropped it from
    // the target, so the original name is tested.
    if (name.ends_with("/") || name.ends_with("\\")) {
      fs::create_directories(target, ec);
      if (ec)
        return std::unexpected(
            error_of(ExtractErrorKind::io, "create " + target.string() + ": " + ec.message()));
      if (!lies_under(fs::canonical(target, ec), root) || ec) {
        return std::unexpected(
            error_of(ExtractErrorKind::unsafe_entry, "folder outside the root", name));
      }
      continue;
    }
    // An archive may list lib/x.dll without an entry for lib/, so parent folders are made on
    // demand.
    fs::create_directories(target.parent_path(), ec);
    if (ec) {
      return std::unexpected(error_of(
          ExtractErrorKind::io, "create " + target.parent_path().string() + ": " + ec.message()));
    }
    // Resolving the parent exposes a link already present in the destination: if lib points
    // elsewhere, the result lies outside the root and the entry is refused before its file is
    // opened.
    const fs::path parent = fs::canonical(target.parent_path(), ec);
    if (ec || !(parent == root || lies_under(parent, root))) {
      return std::unexpected(
          error_of(ExtractErrorKind::unsafe_entry, "target outside the root", name));
    }

    Entry data(zip_fopen_index(archive.get(), index, 0));
    if (!data) {
      return std::unexpected(
          error_of(ExtractErrorKind::unreadable_archive, zip_strerror(archive.get())));
    }
    const fs::path out_path = parent / target.filename();
    // O_NOFOLLOW guards the last component only, which is why the path is built from the resolved
    // parent. O_TRUNC means that a name occurring twice in the archive ends up with the content of
    // the later entry.
    common::UniqueFd out(
        ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out) {
      return std::unexpected(error_of(ExtractErrorKind::io,
                                      "create " + target.string() + ": " + std::strerror(errno)));
    }
    for (;;) {
      if (cancel.load())
        return std::unexpected(error_of(ExtractErrorKind::io, "extraction cancelled"));
      const zip_int64_t got = zip_fread(data.get(), block.data(), block.size());
      // Besides read errors this covers damaged data, as libzip reports a checksum mismatch here
      // at the end of an entry.
      if (got < 0) {
        return std::unexpected(
            error_of(ExtractErrorKind::io, "read " + name + ": " + zip_file_strerror(data.get())));
      }
      if (got == 0) break;
      written += static_cast<std::uint64_t>(got);
      // Reaching the limit exactly is allowed. When a block passes it, the file already exists and
      // keeps the blocks written before.
      if (size_limit != 0 && written > size_limit) {
        ExtractError e = error_of(ExtractErrorKind::too_large, "archive content exceeds the limit");
        e.written = written;
        e.limit = size_limit;
        return std::unexpected(std::move(e));
      }
      if (auto w = common::write_all(out.get(),
                                     std::string_view(block.data(), static_cast<std::size_t>(got)));
          !w) {
        return std::unexpected(error_of(ExtractErrorKind::io,
                                        "write " + target.string() + ": " + w.error().message()));
      }
      // Reported after the write, so the figure never runs ahead of the disk. An empty file yields
      // no block and hence no record.
      if (progress) {
        progress(
            download::make_progress(label, written, total, download::ProgressStage::extracting));
      }
    }
  }
  return {};
}

// Kind, message and entry name are all dropped here, so a caller that wants to log them must do so
// before mapping.
catalog::EngineError map_extract_error(const ExtractError&) {
  return catalog::engine_error(catalog::kRagModelIntegrityFailure);
}

}  // namespace lorvex::engine_package
