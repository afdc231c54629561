// Whole-buffer writes to and whole-content reads from POSIX file descriptors and files: the one
// write loop (a short write is continued, EINTR retried) and the one read loop (until the end,
// optionally refusing more than a byte limit) that every service uses.
//
// write_all allocates nothing and calls only write(2), so a signal handler may use it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace lorvex::common {

struct IoError {
  std::string message;   // English detail: operation, path and the system's reason
  int error_number = 0;  // the errno of the failing call (0 when unknown)
  // The content was larger than the reader's byte limit (error_number EFBIG).
  bool too_large() const;
};

// Writes every byte: a short write goes on with the rest, EINTR is retried. A write that fails
// gives its errno; a write that writes nothing gives EIO. What was written before a failure
// stays written.
std::expected<void, std::error_code> write_all(int fd, std::span<const std::uint8_t> bytes);
std::expected<void, std::error_code> write_all(int fd, std::string_view bytes);

struct ReadFileOptions {
  // A file holding more bytes than this is refused with EFBIG (nothing past limit + 1 is read).
  std::optional<std::uint64_t> max_bytes;
  // When false a symbolic link as the last path component is refused (ELOOP).
  bool follow_links = true;
};

// The whole content of a regular file. Anything else (a folder, a FIFO, a device) is refused
// without reading (EISDIR for a folder, EINVAL otherwise): such a read could block or never end.
// Errors read "open <path>: <reason>", "read <path>: <reason>", "<path> is not a regular file"
// or "<path> is larger than N bytes".
std::expected<std::string, IoError> read_file(const std::filesystem::path& path,
                                              const ReadFileOptions& options = {});
std::expected<std::vector<std::uint8_t>, IoError> read_file_bytes(
    const std::filesystem::path& path, const ReadFileOptions& options = {});

// Everything left to read from an open descriptor (a file, a pipe), until its end. With
// `max_bytes`, more than that many bytes is refused with EFBIG. The descriptor stays open.
std::expected<std::string, IoError> read_fd(int fd,
                                            std::optional<std::uint64_t> max_bytes = std::nullopt);
std::expected<std::vector<std::uint8_t>, IoError> read_fd_bytes(
    int fd, std::optional<std::uint64_t> max_bytes = std::nullopt);

}  // namespace lorvex::common
