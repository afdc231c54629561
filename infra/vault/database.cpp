// Vault connections: the settings every connection carries, the integrity check, and the open
// order (settings, check on the file as found, then migrations).
//
// The vacuum mode can only be chosen before the first table exists, so it is set only on a new
// file (missing, or 0 bytes long); an existing vault keeps the mode it was created with.
#include "infra/vault/database.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "infra/common/ids.h"
#include "infra/common/unique_fd.h"
#include "infra/vault/migrations.h"

namespace lorvex::vault {

namespace {

// The write-ahead log is checkpointed every 16,384 pages (SQLite's default is 1,000): a document
// version spans ten or more pages, and at the default checkpoint flushes took half of an
// import's commit time. After a checkpoint the log is trimmed back to 16 MiB.
// The busy timeout comes before anything that reads the file: after a process died holding the
// database, the first reader recovers the write-ahead log, and a connection of another process
// reading at that moment must make this one wait, not fail.
constexpr int kBusyTimeoutMs = 5000;
constexpr std::string_view kConnectionSettings =
    "PRAGMA foreign_keys=ON; PRAGMA temp_store=MEMORY; PRAGMA secure_delete=ON; "
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; "
    "PRAGMA cache_size=-65536; PRAGMA mmap_size=268435456; PRAGMA wal_autocheckpoint=16384; "
    "PRAGMA journal_size_limit=16777216;";

bool is_new_file(const std::filesystem::path& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  return ec || size == 0;
}

// With URI names accepted, a relative path whose text begins with "file:" would be read as a
// URI whose query could pick another VFS or mode; "./" keeps it a plain file name.
std::string sqlite_filename(const std::filesystem::path& path) {
  std::string name = path.string();
  if (name.rfind("file:", 0) == 0) name.insert(0, "./");
  return name;
}

}  // namespace

std::expected<sqlite::Connection, VaultError> apply_connection_pragmas(
    const std::filesystem::path& path) {
  const bool fresh = is_new_file(path);
  auto conn = sqlite::Connection::open(
      sqlite_filename(path), sqlite::open_flags::kReadWrite | sqlite::open_flags::kCreate |
                                 sqlite::open_flags::kUri | sqlite::open_flags::kNoMutex);
  if (!conn) return std::unexpected(VaultError::database(std::move(conn.error())));
  if (auto r = conn->set_busy_timeout(kBusyTimeoutMs); !r) {
    return std::unexpected(VaultError::database(std::move(r.error())));
  }
  if (fresh) {
    if (auto r = conn->exec("PRAGMA auto_vacuum=INCREMENTAL;"); !r) {
      return std::unexpected(VaultError::database(std::move(r.error())));
    }
  }
  if (auto r = conn->exec(kConnectionSettings); !r) {
    return std::unexpected(VaultError::database(std::move(r.error())));
  }
  return std::move(*conn);
}

std::expected<bool, VaultError> check_vault_integrity(sqlite::Connection& conn) {
  // Only the first row matters: "ok" is the whole answer of a healthy file.
  auto st = conn.query_row("PRAGMA integrity_check");
  if (!st) return std::unexpected(VaultError::database(std::move(st.error())));
  const bool ok = st->column_type(0) == sqlite::ColumnType::Text && st->column_text_view(0) == "ok";
  auto orphans = conn.query_int64("SELECT EXISTS(SELECT 1 FROM pragma_foreign_key_check)");
  if (!orphans) return std::unexpected(VaultError::database(std::move(orphans.error())));
  return ok && *orphans == 0;
}

std::expected<sqlite::Connection, VaultError> open_vault_connection(
    const std::filesystem::path& path) {
  auto conn = apply_connection_pragmas(path);
  if (!conn) return conn;
  auto healthy = check_vault_integrity(*conn);
  if (!healthy) return std::unexpected(std::move(healthy.error()));
  if (!*healthy) return std::unexpected(VaultError::integrity(std::string(kIntegrityCheckFailed)));
  if (auto m = run_migrations(*conn); !m) return std::unexpected(std::move(m.error()));
  return conn;
}

std::expected<void, VaultError> insert_vault_meta(sqlite::Connection& conn,
                                                  std::string_view vault_id) {
  const std::string now = common::utc_now();
  auto r = conn.execute(
      "INSERT INTO vault_meta (vault_id, format_version, created_at, updated_at) VALUES (?1, 1, "
      "?2, ?2)",
      vault_id, now);
  if (!r) return std::unexpected(VaultError::database(std::move(r.error())));
  return {};
}

std::expected<bool, VaultError> has_vault_meta_table(sqlite::Connection& conn) {
  auto n = conn.query_int64(
      "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='vault_meta')");
  if (!n) return std::unexpected(VaultError::database(std::move(n.error())));
  return *n != 0;
}

std::expected<std::int64_t, VaultError> read_format_version(Vault& vault) {
  auto db = vault.lock_db();
  auto n = db->query_int64("SELECT format_version FROM vault_meta LIMIT 1");
  if (!n) return std::unexpected(VaultError::database(std::move(n.error())));
  return *n;
}

std::optional<std::string> read_vault_id_of_file(const std::filesystem::path& path) {
  auto conn = apply_connection_pragmas(path);
  if (!conn) return std::nullopt;
  auto id = conn->query_optional_text("SELECT vault_id FROM vault_meta LIMIT 1");
  conn->close();
  if (!id || !*id) return std::nullopt;
  return **id;
}

std::expected<void, VaultError> check_vault_file(const std::filesystem::path& path) {
  unsigned char header[100] = {};
  std::size_t got = 0;
  {
    common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
      return std::unexpected(VaultError::io(std::error_code(errno, std::generic_category())));
    while (got < sizeof header) {
      const ssize_t n = ::read(fd.get(), header + got, sizeof header - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(VaultError::io(std::error_code(errno, std::generic_category())));
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
  }
  static constexpr char kMagic[] = "SQLite format 3";  // with its terminating zero: 16 bytes
  if (got < sizeof header) {
    // A vault whose first writes are still only in its write-ahead log (a process killed before
    // any checkpoint) has a short main file: SQLite itself must judge it.
    std::error_code ec;
    const auto wal_size = std::filesystem::file_size(path.string() + "-wal", ec);
    if (!ec && wal_size > 0) return {};
  }
  if (got < sizeof header || std::memcmp(header, kMagic, sizeof kMagic) != 0) {
    return std::unexpected(VaultError::integrity(std::string(kNotAVault)));
  }
  // Bytes 18 and 19 are 2 for a database in write-ahead-log mode.
  if (header[18] == 2 && header[19] == 2) return {};
  std::string uri = "file:";
  for (unsigned char c : path.string()) {
    if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      uri += fmt::format("%{:02X}", c);
    }
  }
  uri += "?mode=ro&immutable=1";
  auto conn = sqlite::Connection::open(
      uri, sqlite::open_flags::kReadOnly | sqlite::open_flags::kUri | sqlite::open_flags::kNoMutex);
  if (!conn) return std::unexpected(VaultError::integrity(std::string(kNotAVault)));
  auto has = has_vault_meta_table(*conn);
  if (!has || !*has) return std::unexpected(VaultError::integrity(std::string(kNotAVault)));
  return {};
}

}  // namespace lorvex::vault
