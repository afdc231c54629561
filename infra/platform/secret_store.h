// The one way the programs read and write secrets (provider keys, decision and web search keys,
// dataset and MCP credentials): entries named by a service and an account, kept outside
// config.toml, logs and events.
//
// Where entries live is a `SecretBackend`: the Freedesktop Secret Service (libsecret) when a
// session bus is there, otherwise a file in the app home whose entries are encrypted with a key
// kept in a separate 0600 file. Secrets are never written in the clear.
//
// A stored value may instead be a reference "op://<vault>/<item>/<field>"; `get` and `resolve`
// then run the 1Password command-line tool ("op read --no-newline <reference>") with a time
// limit and remember the answer for 300 seconds. `set` and `remove` empty that cache whole.
//
// Thread safety: one `SecretStore` is shared by every thread of the program. The cache mutex is
// held only for a lookup or an insert, never while the tool runs, so two threads may resolve the
// same reference at once (the later insert wins). Backends are thread-safe.
//
// Nothing here logs, prints or returns a secret anywhere but to the caller of `get`, `get_raw`
// and `resolve`; error texts never carry one.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/common/secret_reader.h"

namespace lorvex::platform {

// The service under which provider and tool secrets are kept; the account is the provider id or
// a fixed name ("embedding-external", ...).
inline constexpr std::string_view kProviderSecretService = "com.corvane.lorvex.provider";

// The two fixed message texts of the reference resolver.
inline constexpr std::string_view kOpCliNotFound = "op:cli_not_found";
inline constexpr std::string_view kOpLockedOrDenied = "op:locked_or_denied";

inline constexpr std::string_view kSecretReferencePrefix = "op://";

struct SecretError {
  enum class Kind : std::uint8_t {
    NotFound,  // no entry, or a reference the tool does not know
    Message,   // a fixed text: kOpCliNotFound or kOpLockedOrDenied
    Other,     // a description (the tool's error output, a start or backend failure)
  };
  Kind kind = Kind::Other;
  std::string text;  // empty for NotFound

  static SecretError not_found() { return {Kind::NotFound, {}}; }
  static SecretError message(std::string_view text) { return {Kind::Message, std::string(text)}; }
  static SecretError other(std::string text) { return {Kind::Other, std::move(text)}; }
  bool operator==(const SecretError&) const = default;
};

// "secret not found", the message text, or the description.
std::string fmt_secret_error(const SecretError& error);

// Where entries are kept. Implementations are thread-safe.
class SecretBackend {
 public:
  virtual ~SecretBackend() = default;
  // The stored text; NotFound when there is no entry.
  virtual std::expected<std::string, SecretError> read(std::string_view service,
                                                       std::string_view account) = 0;
  // Creates or replaces the entry.
  virtual std::expected<void, SecretError> write(std::string_view service, std::string_view account,
                                                 std::string_view secret) = 0;
  // Deletes the entry; NotFound when there was none.
  virtual std::expected<void, SecretError> remove(std::string_view service,
                                                  std::string_view account) = 0;
  // "secret-service" or "encrypted-file", for diagnostics.
  virtual std::string_view kind() const = 0;
};

// How references are resolved. The defaults are the program's; tests shorten them.
struct SecretStoreOptions {
  std::chrono::seconds cache_lifetime{300};
  // How long one run of the tool may take before it is killed and the read fails.
  std::chrono::milliseconds tool_time_limit{30'000};
  // Candidate programs, in order; empty means `locate_op_cli()`.
  std::vector<std::filesystem::path> tool_candidates;
  // The monotonic clock the cache reads (tests step it).
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
};

// Also the `common::SecretStorage` of the services: `read_secret` is `get`, with nothing stored
// read as none and a failure's text (never a secret) as its detail, where a reference that failed
// otherwise than with the two fixed texts reads "op:" followed by the tool's description;
// `write_secret` is `set` and `delete_secret` is `remove` with a missing entry counted as removed.
class SecretStore final : public common::SecretStorage {
 public:
  explicit SecretStore(std::shared_ptr<SecretBackend> backend, SecretStoreOptions options = {});
  SecretStore(const SecretStore&) = delete;
  SecretStore& operator=(const SecretStore&) = delete;

  // The entry, with a reference resolved (a stored text of at least 5 bytes beginning "op://").
  std::expected<std::string, SecretError> get(std::string_view service,
                                              std::string_view account) const;
  // The entry as stored.
  std::expected<std::string, SecretError> get_raw(std::string_view service,
                                                  std::string_view account);
  // An empty value gives the empty text; a value longer than 4 bytes beginning "op://" is
  // resolved; anything else comes back unchanged.
  std::expected<std::string, SecretError> resolve(std::string_view value);
  // Empties the cache, then writes the entry.
  std::expected<void, SecretError> set(std::string_view service, std::string_view account,
                                       std::string_view secret);
  // Empties the cache, then deletes the entry.
  std::expected<void, SecretError> remove(std::string_view service, std::string_view account);

  // Resolves one "op://" reference through the cache and the tool.
  std::expected<std::string, SecretError> resolve_secret_reference(
      std::string_view reference) const;

  std::expected<std::optional<std::string>, common::SecretReadError> read_secret(
      std::string_view service, std::string_view account) const override;
  std::expected<void, common::SecretReadError> write_secret(std::string_view service,
                                                            std::string_view account,
                                                            std::string_view secret) override;
  std::expected<void, common::SecretReadError> delete_secret(std::string_view service,
                                                             std::string_view account) override;

  SecretBackend& backend() { return *backend_; }

 private:
  struct CacheEntry {
    std::string secret;
    std::chrono::steady_clock::time_point resolved_at;
  };
  std::shared_ptr<SecretBackend> backend_;
  SecretStoreOptions options_;
  mutable std::mutex cache_mutex_;
  mutable std::map<std::string, CacheEntry, std::less<>> cache_;
};

// The candidates for the 1Password tool, in order: "op" (found on PATH), then
// $LOCALAPPDATA/Microsoft/WinGet/Links/op.exe and "$ProgramFiles/1Password CLI/op.exe" when those
// variables are set.
std::vector<std::filesystem::path> locate_op_cli();

// The tool's error output as a failure: NotFound for the not-found phrases, the message
// kOpLockedOrDenied for the sign-in, lock and refusal phrases (matched without regard to ASCII
// case, not-found first), else Other with the text trimmed.
SecretError classify_secret_reference_error(std::string_view text);

// The Secret Service backend through libsecret; nothing when no session bus answers.
std::shared_ptr<SecretBackend> open_secret_service_backend();

// The file backend: entries in `folder`/"secrets.bin", each sealed with AES-256-GCM under a key
// kept in `folder`/"secrets.key" (32 random bytes, mode 0600, created on first write).
std::shared_ptr<SecretBackend> open_encrypted_file_backend(const std::filesystem::path& folder);

// The program's store: the Secret Service when a session bus is there, else the encrypted file
// in the app home (an app home that cannot be determined gives a backend whose every call fails
// with Other).
std::shared_ptr<SecretStore> open_secret_store(SecretStoreOptions options = {});

// The backend open_secret_store would use: the Secret Service when a session bus answers, else
// the encrypted file in the app home.
std::shared_ptr<SecretBackend> choose_secret_backend();

// The same store, returned at once: the backend is chosen (by `choose`, by default
// choose_secret_backend) on a thread of its own, and a call made before the choice is made waits
// for it. A session bus whose Secret Service never answers holds up only the first secret read
// (until the bus gives up), not whoever opened the store. A `choose` that returns nothing leaves
// every call failing as unavailable.
std::shared_ptr<SecretStore> open_secret_store_in_background(
    SecretStoreOptions options = {}, std::function<std::shared_ptr<SecretBackend>()> choose = {});

}  // namespace lorvex::platform
