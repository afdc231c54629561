// File helpers of the commands that take a file path from the page or hand image bytes back to
// it: the file name shown or stored with a file, the whole-file read under the caller's size
// limit, and the one rule by which bytes become a "data:" URL.
//
// Paths follow the rules of this platform (POSIX): "/" separates components, trailing
// separators and "." components are ignored, and a path that is empty, only the root, or ends
// in ".." has no file name. The size limit is judged from the file's metadata (links followed)
// before a byte is read, so an oversized file costs one metadata query. Plain functions: no
// shared state, no locks, any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gui/command_error.h"

namespace lorvex::gui {

// The final name of the path, or INVALID_INPUT (the editor-invalid-request keys).
std::expected<std::string, CommandError> path_file_name(std::string_view path);

// The whole file. IO_ERROR (retryable) when its metadata or content cannot be read;
// INVALID_INPUT (editor-invalid-request keys) when it is not a regular file; `too_large()` when
// its size is above `max_bytes` (exactly `max_bytes` passes).
std::expected<std::vector<std::uint8_t>, CommandError> read_file_within_limit(
    std::string_view path, std::uint64_t max_bytes, const std::function<CommandError()>& too_large);

// "data:" + mime + ";base64," + standard padded Base64 of the bytes.
std::string make_data_url(std::string_view mime, std::span<const std::uint8_t> bytes);

}  // namespace lorvex::gui
