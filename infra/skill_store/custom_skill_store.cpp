// The custom skill files: see custom_skill_store.h.
#include "infra/skill_store/custom_skill_store.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/base/utf8.h"
#include "infra/common/file_io.h"
#include "infra/common/ids.h"

namespace lorvex::skills {
namespace fs = std::filesystem;
namespace {

// Turns a custom skill id into a file path and counts, reads or removes such files, handing
// failures back as SkillStoreError values. An id passes is_custom_skill_file_id before
// existing_custom_skill_file builds a path from it; read_custom_skill and remove_custom_skill_file
// take their path as given and do not check the name again. No state is kept between calls, so a
// file found by one call may be gone at the next, which then answers Io. EACCES, EPERM and EROFS
// set access_denied, which tells refused access from other I/O failures.
bool denied(int error_number) {
  return error_number == EACCES || error_number == EPERM || error_number == EROFS;
}

SkillStoreError io_error(std::string message, int error_number) {
  SkillStoreError e;
  e.kind = SkillStoreErrorKind::Io;
  e.message = std::move(message);
  e.access_denied = denied(error_number);
  return e;
}

SkillStoreError not_found(std::string_view id) {
  SkillStoreError e;
  e.kind = SkillStoreErrorKind::NotFound;
  e.id = std::string(id);
  return e;
}

}  // namespace

std::string skill_store_error_text(const SkillStoreError& error) {
  switch (error.kind) {
    case SkillStoreErrorKind::Invalid:
      // An Invalid error without a definition falls back to its plain message.
      return error.definition ? skill_definition_error_text(*error.definition) : error.message;
    case SkillStoreErrorKind::LimitReached:
      return fmt::format("自定义技能数量已达到上限 {}", error.limit);
    case SkillStoreErrorKind::NotFound:
      return fmt::format("技能不存在: {}", error.id);
    case SkillStoreErrorKind::Io:
      return fmt::format("技能文件读写失败: {}", error.message);
    case SkillStoreErrorKind::Parse:
      return fmt::format("技能文件解析失败: {}", error.message);
    case SkillStoreErrorKind::WriteText:
      return fmt::format("技能文件序列化失败: {}", error.message);
    case SkillStoreErrorKind::Other:
      return error.message;
  }
  // Reached only for a kind outside the enumerators; it keeps the function returning a text in
  // that case too.
  return error.message;
}

SkillStoreError skill_store_error(const SkillFileWriteError& error) {
  SkillStoreError e;
  // A Toml failure becomes WriteText and any other kind becomes Io.
  e.kind = error.kind == SkillFileWriteError::Kind::Toml ? SkillStoreErrorKind::WriteText
                                                         : SkillStoreErrorKind::Io;
  e.message = error.message;
  e.access_denied = error.access_denied;
  return e;
}

SkillStoreError invalid_skill_error(SkillDefinitionError error) {
  SkillStoreError e;
  e.kind = SkillStoreErrorKind::Invalid;
  e.definition = std::move(error);
  return e;
}

bool is_custom_skill_file_id(std::string_view id) {
  constexpr std::string_view kPrefix = "custom.";
  if (id.size() <= kPrefix.size() || !id.starts_with(kPrefix)) return false;
  // The length 3 is spelled out because a view built from the literal alone would end at the NUL.
  // "custom./../x" passes the prefix test and is refused here for its slash.
  return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::expected<void, SkillStoreError> create_custom_skill_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  // Only ec is tested, because create_directories also returns false when the folder already
  // exists, which is a success here.
  if (ec)
    return std::unexpected(
        io_error(fmt::format("create {}: {}", folder.string(), ec.message()), ec.value()));
  return {};
}

std::expected<std::size_t, SkillStoreError> count_custom_skill_files(const fs::path& folder) {
  std::error_code ec;
  const fs::file_status status = fs::status(folder, ec);
  if (ec || !fs::is_directory(status)) return std::size_t{0};
  fs::directory_iterator it(folder, ec);
  if (ec) {
    return std::unexpected(
        io_error(fmt::format("list {}: {}", folder.string(), ec.message()), ec.value()));
  }
  std::size_t count = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;  // an entry that cannot be read ends nothing but itself
    // Only the name is tested, so a subfolder called "sub.toml" counts too.
    if (is_skill_file_name(it->path().filename().string())) ++count;
  }
  return count;
}

std::string draw_custom_skill_id(const fs::path& folder) {
  for (;;) {
    std::string hex;
    for (char c : common::new_uuid_v4()) {
      if (c != '-') hex += c;
    }
    // Eight hexadecimal digits are 32 bits, so a clash with an existing file is possible and the
    // loop then draws again.
    std::string id = "custom." + hex.substr(0, 8);
    std::error_code ec;
    (void)fs::symlink_status(folder / (id + ".toml"), ec);
    // symlink_status looks at the name itself, so even a dangling link counts as taken. Nothing is
    // created here: the id stays free until the caller writes the file.
    if (ec) return id;  // the name is free
  }
}

std::expected<fs::path, SkillStoreError> existing_custom_skill_file(const fs::path& folder,
                                                                    std::string_view id) {
  if (!is_custom_skill_file_id(id)) return std::unexpected(not_found(id));
  const fs::path file = folder / (std::string(id) + ".toml");
  std::error_code ec;
  // status would follow a link and accept one that points at a regular file; symlink_status
  // reports the link itself, which is then refused.
  const fs::file_status status = fs::symlink_status(file, ec);
  if (ec || !fs::is_regular_file(status)) return std::unexpected(not_found(id));
  return file;
}

std::expected<CustomSkillFile, SkillStoreError> read_custom_skill(const fs::path& file) {
  auto bytes = common::read_file(file, {.follow_links = false});
  if (!bytes) {
    return std::unexpected(io_error(
        fmt::format("read {}: {}", file.string(), std::strerror(bytes.error().error_number)),
        bytes.error().error_number));
  }
  SkillStoreError parse;
  parse.kind = SkillStoreErrorKind::Parse;
  // Checked before parsing, so bad bytes get this fixed text instead of a parser message.
  if (!base::is_valid_utf8(*bytes)) {
    parse.message = "stream did not contain valid UTF-8";
    return std::unexpected(std::move(parse));
  }
  auto record = parse_custom_skill_file(*bytes);
  if (!record) {
    parse.message = std::move(record.error());
    return std::unexpected(std::move(parse));
  }
  return std::move(*record);
}

std::expected<void, SkillStoreError> remove_custom_skill_file(const fs::path& file) {
  // unlink removes a link itself, never its target.
  if (::unlink(file.c_str()) != 0) {
    // errno is saved before strerror and the string building, which may change it.
    const int error_number = errno;
    return std::unexpected(io_error(
        fmt::format("remove {}: {}", file.string(), std::strerror(error_number)), error_number));
  }
  return {};
}

}  // namespace lorvex::skills
