// See editor_files.h.
#include "gui/editor_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include "core/helpers/base64.h"
#include "infra/i18n/message_keys.h"

namespace lorvex::gui {
namespace {

CommandError invalid_request() {
  return command_error("INVALID_INPUT",
                       i18n::keys::backend::error::editor_invalid_request_1d5378973b,
                       i18n::keys::backend::next::editor_invalid_request_ad025afe03, false);
}

}  // namespace

std::expected<std::string, CommandError> path_file_name(std::string_view path) {
  // Walk back over trailing separators and "." components to the last real component.
  std::size_t end = path.size();
  // Each pass strips trailing slashes and looks at one component, and every "." moves the end
  // left, so the loop must finish. For "/pics/cover.png/." the end goes from 17 to 16, the slash
  // takes it to 15, and the component from 6 to 15 is "cover.png".
  for (;;) {
    while (end > 0 && path[end - 1] == '/') --end;
    if (end == 0) return std::unexpected(invalid_request());
    const std::size_t slash = path.rfind('/', end - 1);
    const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    const std::string_view component = path.substr(start, end - start);
    if (component == ".") {
      // "." alone (a relative path naming the current folder) has no name either.
      if (start == 0) return std::unexpected(invalid_request());
      end = start;
      continue;
    }
    // What ".." names depends on the folders on disk, which the text alone cannot tell. Only the
    // last component counts: "/a/../b" still gives "b".
    if (component == "..") return std::unexpected(invalid_request());
    return std::string(component);
  }
}

std::expected<std::vector<std::uint8_t>, CommandError> read_file_within_limit(
    std::string_view path, std::uint64_t max_bytes,
    const std::function<CommandError()>& too_large) {
  const std::string p(path);
  struct stat info {};
  if (p.empty() || ::stat(p.c_str(), &info) != 0) return std::unexpected(io_error_record());
  // Tested before the open, because opening a pipe could block until a writer appears.
  if (!S_ISREG(info.st_mode)) return std::unexpected(invalid_request());
  if (static_cast<std::uint64_t>(info.st_size) > max_bytes) return std::unexpected(too_large());
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::unexpected(io_error_record());
  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  // A short last read puts the stream in a failed state yet still delivers bytes, which gcount()
  // keeps: 70000 bytes arrive as 65536 and then 4464.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    bytes.insert(bytes.end(), buffer, buffer + in.gcount());
    if (in.eof()) break;
  }
  // Reaching the end does not set the bad flag, so only a real read failure lands here, and the
  // part already read is dropped.
  if (in.bad()) return std::unexpected(io_error_record());
  return bytes;
}

std::string make_data_url(std::string_view mime, std::span<const std::uint8_t> bytes) {
  std::string out = "data:";
  out += mime;
  out += ";base64,";
  out += helpers::base64_encode(bytes, helpers::Base64Alphabet::Standard, true);
  return out;
}

}  // namespace lorvex::gui
