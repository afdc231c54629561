// Atomic file replacement: see atomic_file.h.
#include "infra/common/atomic_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "infra/common/ids.h"

namespace lorvex::common {
namespace {

std::error_code errno_code(int err) { return std::error_code(err, std::generic_category()); }

std::string_view step_word(AtomicWriteStep step) {
  switch (step) {
    case AtomicWriteStep::Create:
      return "create";
    case AtomicWriteStep::Write:
      return "write";
    case AtomicWriteStep::Flush:
      return "flush";
    case AtomicWriteStep::Close:
      return "close";
    case AtomicWriteStep::Rename:
      return "rename over";
  }
  // Reached only by a value outside the enumerators; with no default in the switch, a compiler can
  // warn when a new step has no word.
  return "write";
}

}  // namespace

std::string AtomicWriteError::message() const {
  return fmt::format("{} {}: {}", step_word(step), path.string(), code.message());
}

void sync_directory(const std::filesystem::path& dir) {
  // The parent of a bare file name such as "data" is an empty path, which open would refuse; "."
  // names the same folder.
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

AtomicFileWriter::AtomicFileWriter(std::filesystem::path target, std::filesystem::path temp,
                                   UniqueFd fd, bool sync_folder)
    : target_(std::move(target)),
      temp_(std::move(temp)),
      fd_(std::move(fd)),
      sync_folder_(sync_folder) {}

// The moved-from writer is marked done, so its destructor does not unlink the temporary file that
// now belongs to the new one. create() relies on this when it moves the writer into its result.
AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      fd_(std::move(other.fd_)),
      synced_(other.synced_),
      done_(std::exchange(other.done_, true)),
      sync_folder_(other.sync_folder_) {}

AtomicFileWriter::~AtomicFileWriter() { discard(); }

std::expected<AtomicFileWriter, AtomicWriteError> AtomicFileWriter::create(
    const std::filesystem::path& target, const AtomicWriteOptions& options) {
  const std::string name =
      options.temp_name.empty()
          ? fmt::format(".{}.tmp.{}", target.filename().string(), new_uuid_v4())
          : options.temp_name;
  // Sharing the target's folder keeps both names on one file system, which rename needs: it cannot
  // move a file across file systems.
  std::filesystem::path temp = target.parent_path() / name;
  // O_EXCL makes an existing name fail with EEXIST instead of being opened. The process umask
  // still narrows the mode: 0644 under umask 077 gives 0600.
  UniqueFd fd(
      ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, options.mode));
  if (!fd)
    return std::unexpected(AtomicWriteError{AtomicWriteStep::Create, temp, errno_code(errno)});
  return AtomicFileWriter(target, std::move(temp), std::move(fd), options.sync_folder);
}

std::expected<void, AtomicWriteError> AtomicFileWriter::write(std::span<const std::uint8_t> bytes) {
  if (auto w = write_all(fd_.get(), bytes); !w) {
    // discard() leaves temp_ filled in, so the error can still name the file just removed.
    discard();
    return std::unexpected(AtomicWriteError{AtomicWriteStep::Write, temp_, w.error()});
  }
  return {};
}

std::expected<void, AtomicWriteError> AtomicFileWriter::write(std::string_view bytes) {
  return write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<void, AtomicWriteError> AtomicFileWriter::sync() {
  if (synced_) return {};
  if (::fsync(fd_.get()) != 0) {
    // Saved first, because the close and unlink inside discard() may overwrite errno.
    const int err = errno;
    discard();
    return std::unexpected(AtomicWriteError{AtomicWriteStep::Flush, temp_, errno_code(err)});
  }
  synced_ = true;
  return {};
}

std::expected<void, AtomicWriteError> AtomicFileWriter::commit() {
  if (auto s = sync(); !s) return s;
  // Closing comes before the rename because some file systems report a failed write only at close;
  // the old target is then still in place.
  if (fd_.close() != 0) {
    const int err = errno;
    discard();
    return std::unexpected(AtomicWriteError{AtomicWriteStep::Close, temp_, errno_code(err)});
  }
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    const int err = errno;
    discard();
    return std::unexpected(AtomicWriteError{AtomicWriteStep::Rename, target_, errno_code(err)});
  }
  // From here the temporary name is no longer ours: a later unlink by the destructor could remove
  // a file another writer has since created under it.
  done_ = true;
  if (sync_folder_) sync_directory(target_.parent_path());
  return {};
}

// Runs its work at most once per writer, so a failed step, an explicit call and the destructor can
// follow each other freely.
void AtomicFileWriter::discard() {
  if (done_) return;
  done_ = true;
  fd_.reset();
  ::unlink(temp_.c_str());
}

std::expected<void, IoError> write_file_atomic(const std::filesystem::path& target,
                                               std::string_view bytes, std::string_view temp_name) {
  AtomicWriteOptions options;
  // An empty name lets create() generate a unique one; with a fixed name, a second writer fails at
  // the create step while the first one's file exists.
  options.temp_name = std::string(temp_name);
  auto writer = AtomicFileWriter::create(target, options);
  if (!writer)
    return std::unexpected(IoError{writer.error().message(), writer.error().code.value()});
  if (auto w = writer->write(bytes); !w)
    return std::unexpected(IoError{w.error().message(), w.error().code.value()});
  if (auto c = writer->commit(); !c)
    return std::unexpected(IoError{c.error().message(), c.error().code.value()});
  return {};
}

}  // namespace lorvex::common
