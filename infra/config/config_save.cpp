// The save sequence: the text is checked, then written through the atomic file writer (each
// step - create, write, flush, close, rename - has its own failure, and the fault hook can stop
// the save between them).
#include "infra/config/config_save.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "core/base/utf8.h"
#include "infra/common/app_home.h"
#include "infra/common/atomic_file.h"
#include "infra/common/file_io.h"
#include "infra/common/ids.h"
#include "infra/common/unique_fd.h"
#include "infra/config/config_load.h"
#include "infra/config/config_reader.h"
#include "infra/config/config_writer.h"
#include "infra/config/toml_document.h"

namespace lorvex::config {
namespace {

// Atomic, so setting the hook while another thread is saving is not a data race.
std::atomic<SaveFaultHook> g_fault_hook{nullptr};

// The pointer is loaded once into a local, so the null test and the call see the same value even
// if the hook is cleared in between.
bool step_allowed(SaveStep step) {
  SaveFaultHook hook = g_fault_hook.load();
  return hook == nullptr || hook(step);
}

ConfigError injected(std::string_view step) {
  return io_error(fmt::format("save stopped at {}", step));
}

}  // namespace

void set_save_fault_hook(SaveFaultHook hook) { g_fault_hook.store(hook); }

// Does not take `config_lock()`. A caller whose record comes from an earlier load must hold the
// lock across both, as `update_global_config` does, or it can write over another writer's change.
std::expected<void, ConfigError> save_global_config_in(const std::filesystem::path& home,
                                                       const GlobalConfig& config) {
  std::error_code ec;
  // An empty path names no folder to create; the file name below is then relative to the working
  // directory.
  if (!home.empty()) {
    std::filesystem::create_directories(home, ec);
    if (ec)
      return std::unexpected(io_error(fmt::format("create {}: {}", home.string(), ec.message())));
  }
  const auto file = home / kConfigFileName;
  // Applies to a first save; an existing file's mode replaces it below.
  mode_t mode = 0644;

  TomlDocument doc;
  auto status = std::filesystem::status(file, ec);
  // A missing file, or a folder of that name, skips this block and leaves `doc` empty. For the
  // folder, the failure comes later, at the rename.
  if (!ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status)) {
    auto text = common::read_file(file, {.max_bytes = kMaxConfigFileBytes});
    if (!text) return std::unexpected(io_error(text.error().message));
    if (!base::is_valid_utf8(*text))
      return std::unexpected(
          io_error("read " + file.string() + ": stream did not contain valid UTF-8"));
    // This and the other refusals come before the backup copy, so a damaged config.toml cannot
    // replace a good backup.
    if (auto syntax = check_toml_syntax(*text); !syntax) return std::unexpected(syntax.error());
    auto parsed = TomlDocument::parse(*text);
    if (!parsed) {
      ConfigError e;
      e.kind = ConfigErrorKind::TomlEdit;
      e.detail = parsed.error().message;
      e.line = parsed.error().line;
      e.column = parsed.error().column;
      return std::unexpected(std::move(e));
    }
    doc = std::move(*parsed);
    // The new file keeps the old file's permissions (a user may have made it private).
    struct stat st {};
    // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type. If
    // `stat` fails, 0644 stands.
    if (::stat(file.c_str(), &st) == 0) mode = st.st_mode & 07777;
    // A failed backup copy does not stop the save.
    std::filesystem::copy_file(file, home / kConfigBackupFileName,
                               std::filesystem::copy_options::overwrite_existing, ec);
    if (!step_allowed(SaveStep::BackupCopied)) return std::unexpected(injected("the backup copy"));
  }

  // Edits the parsed document in place, which is how unknown keys and comments of the old text
  // survive.
  write_config_document(config, doc);
  std::string text = doc.render();
  // Costs a second full read, but at this point config.toml is still untouched and the save can be
  // given up.
  if (auto check = read_global_config(text); !check) {
    ConfigError e;
    e.kind = ConfigErrorKind::TomlSerialize;
    e.detail = "the new text would not read back: " + describe_config_error(check.error());
    return std::unexpected(std::move(e));
  }

  common::AtomicWriteOptions options;
  // A fresh UUID for each save keeps two simultaneous saves from sharing a temporary file.
  options.temp_name = ".config.tmp." + common::new_uuid_v4();
  options.mode = mode;
  auto writer = common::AtomicFileWriter::create(file, options);
  if (!writer) return std::unexpected(io_error(writer.error().message()));
  // Every early return below drops the writer, which removes the temporary file.
  if (auto w = writer->write(text); !w) return std::unexpected(io_error(w.error().message()));
  if (!step_allowed(SaveStep::TempWritten))
    return std::unexpected(injected("the written temporary file"));
  // Flushing has to come before the rename; otherwise a crash could leave the final name on
  // content that had not reached the disk.
  if (auto f = writer->sync(); !f) return std::unexpected(io_error(f.error().message()));
  if (!step_allowed(SaveStep::TempFlushed))
    return std::unexpected(injected("the flushed temporary file"));
  if (!step_allowed(SaveStep::BeforeRename)) return std::unexpected(injected("the rename"));
  if (auto c = writer->commit(); !c) return std::unexpected(io_error(c.error().message()));
  return {};
}

// A function-local static is built on first use, thread-safely, so it is ready even for callers
// that run during static initialisation.
std::mutex& config_lock() {
  static std::mutex lock;
  return lock;
}

std::expected<bool, ConfigError> update_global_config(
    const std::function<bool(GlobalConfig&)>& change) {
  std::lock_guard lock(config_lock());
  auto config = load_global_config();
  if (!config) return std::unexpected(std::move(config.error()));
  // `change` worked on a local copy, so returning here drops its edits without touching the disk.
  if (!change(*config)) return false;
  if (auto saved = save_global_config(*config); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  return true;
}

std::expected<void, ConfigError> save_global_config(const GlobalConfig& config) {
  auto home = common::app_home_dir();
  if (!home) return std::unexpected(directory_unavailable_error());
  return save_global_config_in(*home, config);
}

}  // namespace lorvex::config
