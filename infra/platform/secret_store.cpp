// The secret store and its reference resolver: see secret_store.h.
#include "infra/platform/secret_store.h"

#include <cstdlib>
#include <future>

#include "core/base/utf8.h"
#include "infra/common/app_home.h"
#include "infra/platform/child_process.h"

namespace lorvex::platform {
namespace {

namespace fs = std::filesystem;

bool is_reference(std::string_view value) {
  return value.size() >= kSecretReferencePrefix.size() && value.starts_with(kSecretReferencePrefix);
}

// Changes only the bytes A to Z, whatever the locale, so multi-byte UTF-8 characters pass through
// untouched.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The result is a view into `text`, so it must not outlive it. For "  ab " the first kept index is
// 2 and the last is 3, which gives substr(2, 2).
std::string_view trim_space(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  // Blank or empty text stops here, so the search from the end below is sure to find a character.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

// A backend whose every call fails: the app home could not be determined.
class UnavailableBackend final : public SecretBackend {
 public:
  std::expected<std::string, SecretError> read(std::string_view, std::string_view) override {
    return std::unexpected(failure());
  }
  std::expected<void, SecretError> write(std::string_view, std::string_view,
                                         std::string_view) override {
    return std::unexpected(failure());
  }
  std::expected<void, SecretError> remove(std::string_view, std::string_view) override {
    return std::unexpected(failure());
  }
  std::string_view kind() const override { return "unavailable"; }

 private:
  // The kind is Other, not NotFound, so read_secret reports a failure instead of "no entry" and
  // delete_secret does not count the entry as removed.
  static SecretError failure() {
    return SecretError::other("secret store unavailable: the app home cannot be determined");
  }
};

// A backend chosen on a thread of its own: a call made before the choice is made waits for it,
// every later call goes straight to the chosen backend.
class BackgroundBackend final : public SecretBackend {
 public:
  // std::async with launch::async starts `choose` at once on another thread. An exception it
  // throws is kept in the future and rethrown by every call that asks for the backend. Destroying
  // the last future of such a task waits for the task, so an early destruction of this object
  // blocks until the choice is made.
  explicit BackgroundBackend(std::function<std::shared_ptr<SecretBackend>()> choose)
      : chosen_(std::async(std::launch::async, std::move(choose)).share()) {}

  std::expected<std::string, SecretError> read(std::string_view service,
                                               std::string_view account) override {
    return chosen()->read(service, account);
  }
  std::expected<void, SecretError> write(std::string_view service, std::string_view account,
                                         std::string_view secret) override {
    return chosen()->write(service, account, secret);
  }
  std::expected<void, SecretError> remove(std::string_view service,
                                          std::string_view account) override {
    return chosen()->remove(service, account);
  }
  // Even this diagnostic call waits for the choice.
  std::string_view kind() const override { return chosen()->kind(); }

 private:
  // Blocks until the choice is made. The raw pointer stays valid as long as this object, because
  // the future keeps the shared_ptr alive and the fallback is a member.
  SecretBackend* chosen() const {
    const std::shared_ptr<SecretBackend>& backend = chosen_.get();
    return backend ? backend.get() : &unavailable_;
  }

  std::shared_future<std::shared_ptr<SecretBackend>> chosen_;
  // Mutable because chosen() is const but hands out a non-const pointer; it is used when `choose`
  // returned null.
  mutable UnavailableBackend unavailable_;
};

}  // namespace

std::string fmt_secret_error(const SecretError& error) {
  switch (error.kind) {
    case SecretError::Kind::NotFound:
      return "secret not found";
    case SecretError::Kind::Message:
    case SecretError::Kind::Other:
      return error.text;
  }
  // Reached only if `kind` holds a value outside the enumerators.
  return error.text;
}

SecretStore::SecretStore(std::shared_ptr<SecretBackend> backend, SecretStoreOptions options)
    : backend_(std::move(backend)), options_(std::move(options)) {}

std::expected<std::string, SecretError> SecretStore::get(std::string_view service,
                                                         std::string_view account) const {
  auto stored = backend_->read(service, account);
  if (!stored) return stored;
  if (is_reference(*stored)) return resolve_secret_reference(*stored);
  return stored;
}

// Has three outcomes: a value, a successful empty optional when the entry or the referenced item
// does not exist, and an error for everything else. Callers must check both layers.
std::expected<std::optional<std::string>, common::SecretReadError> SecretStore::read_secret(
    std::string_view service, std::string_view account) const {
  auto stored = backend_->read(service, account);
  if (!stored) {
    if (stored.error().kind == SecretError::Kind::NotFound) return std::optional<std::string>();
    return std::unexpected(common::SecretReadError{stored.error().text});
  }
  if (!is_reference(*stored)) return std::optional<std::string>(std::move(*stored));
  auto r = resolve_secret_reference(*stored);
  if (r) return std::optional<std::string>(std::move(*r));
  if (r.error().kind == SecretError::Kind::NotFound) return std::optional<std::string>();
  // The fixed texts already begin with "op:", so they go out without a second prefix.
  if (r.error().kind == SecretError::Kind::Message) {
    return std::unexpected(common::SecretReadError{r.error().text});
  }
  // Every other failure of a reference reads "op:" and the tool's description, so a reader can
  // tell it from a failure of the store itself.
  return std::unexpected(common::SecretReadError{"op:" + r.error().text});
}

// Goes through set(), not straight to the backend, so the reference cache is emptied here too.
std::expected<void, common::SecretReadError> SecretStore::write_secret(std::string_view service,
                                                                       std::string_view account,
                                                                       std::string_view secret) {
  auto r = set(service, account, secret);
  if (!r) return std::unexpected(common::SecretReadError{fmt_secret_error(r.error())});
  return {};
}

std::expected<void, common::SecretReadError> SecretStore::delete_secret(std::string_view service,
                                                                        std::string_view account) {
  auto r = remove(service, account);
  // A missing entry is success, so deleting twice gives the same result as deleting once.
  if (!r && r.error().kind != SecretError::Kind::NotFound) {
    return std::unexpected(common::SecretReadError{fmt_secret_error(r.error())});
  }
  return {};
}

std::expected<std::string, SecretError> SecretStore::get_raw(std::string_view service,
                                                             std::string_view account) {
  return backend_->read(service, account);
}

std::expected<std::string, SecretError> SecretStore::resolve(std::string_view value) {
  if (value.empty()) return std::string();
  // More than 4 bytes is the same bound as in is_reference, since the prefix is 5 bytes long.
  if (value.size() > 4 && value.starts_with(kSecretReferencePrefix)) {
    return resolve_secret_reference(value);
  }
  return std::string(value);
}

std::expected<void, SecretError> SecretStore::set(std::string_view service,
                                                  std::string_view account,
                                                  std::string_view secret) {
  {
    // The inner block releases the mutex before the backend is called, so a slow write does not
    // hold up cache lookups. The cache is keyed by reference text, not by service and account, so
    // the whole of it is dropped.
    std::lock_guard lock(cache_mutex_);
    cache_.clear();
  }
  return backend_->write(service, account, secret);
}

std::expected<void, SecretError> SecretStore::remove(std::string_view service,
                                                     std::string_view account) {
  {
    std::lock_guard lock(cache_mutex_);
    cache_.clear();
  }
  return backend_->remove(service, account);
}

// Tries the cache, then checks the shape, then runs the first candidate that can be started. Only
// successes are cached, so a failed reference runs the tool again on the next call.
std::expected<std::string, SecretError> SecretStore::resolve_secret_reference(
    std::string_view reference) const {
  {
    std::lock_guard lock(cache_mutex_);
    if (auto it = cache_.find(reference); it != cache_.end()) {
      // The comparison is strict: with the default 300 seconds an answer aged 299 is reused and
      // one aged 300 is not. A stale entry stays in the map until a new answer replaces it or the
      // cache is cleared.
      if (options_.now() - it->second.resolved_at < options_.cache_lifetime) {
        return it->second.secret;
      }
    }
  }
  if (!reference.starts_with(kSecretReferencePrefix)) {
    return std::unexpected(SecretError::not_found());
  }
  // vault/item/field: at least three parts, empty ones counted.
  const std::string_view path = reference.substr(kSecretReferencePrefix.size());
  // Counts slashes plus one: "vault/item/password" has two slashes and gives 3, "vault/item" gives
  // 2 and is refused. Empty parts count, so "//" passes and is left to the tool to judge.
  std::size_t parts = 1;
  for (char c : path) parts += c == '/' ? 1 : 0;
  if (parts < 3) return std::unexpected(SecretError::not_found());

  const auto candidates =
      options_.tool_candidates.empty() ? locate_op_cli() : options_.tool_candidates;
  ChildLimits limits;
  limits.time_limit = options_.tool_time_limit;
  for (const fs::path& candidate : candidates) {
    // A bare name such as "op" has no folder to check and is left to run_child to find. Paths with
    // a folder are skipped when they do not exist or cannot be examined.
    if (candidate.has_parent_path()) {
      std::error_code ec;
      if (!fs::exists(candidate, ec)) continue;
    }
    auto run = run_child(candidate, {"read", "--no-newline", std::string(reference)}, limits);
    if (!run) {
      // Only a program that was not found moves on to the next candidate. A timeout, another start
      // failure or a non-zero exit ends the search.
      if (run.error().kind == ChildError::Kind::not_found) continue;
      if (run.error().kind == ChildError::Kind::timed_out) {
        return std::unexpected(SecretError::other("op did not answer within the time limit"));
      }
      return std::unexpected(SecretError::other("failed to execute op: " + run.error().message));
    }
    if (run->exit_code != 0) {
      // Standard output is the fallback for a tool that explains its failure there.
      const std::string& text = run->err.empty() ? run->out : run->err;
      return std::unexpected(classify_secret_reference_error(base::utf8_lossy(text)));
    }
    if (!base::is_valid_utf8(run->out)) {
      // The text describes the problem without quoting the output, which may hold part of a
      // secret.
      return std::unexpected(SecretError::other("invalid utf-8 from op: output is not UTF-8"));
    }
    {
      std::lock_guard lock(cache_mutex_);
      // Stores a copy, stamped after the tool has answered, so its running time does not use up
      // the lifetime. This must come before the move below, which empties run->out.
      cache_.insert_or_assign(std::string(reference), CacheEntry{run->out, options_.now()});
    }
    return std::move(run->out);
  }
  // Every candidate was absent.
  return std::unexpected(SecretError::message(kOpCliNotFound));
}

// The order is the order of trial. An unset variable adds no candidate, since building a path from
// a null pointer is not allowed.
std::vector<fs::path> locate_op_cli() {
  std::vector<fs::path> out{"op"};
  if (const char* local = std::getenv("LOCALAPPDATA"); local != nullptr) {
    out.push_back(fs::path(local) / "Microsoft" / "WinGet" / "Links" / "op.exe");
  }
  if (const char* programs = std::getenv("ProgramFiles"); programs != nullptr) {
    out.push_back(fs::path(programs) / "1Password CLI" / "op.exe");
  }
  return out;
}

SecretError classify_secret_reference_error(std::string_view text) {
  const std::string lower = ascii_lower(text);
  // Plain substring search in the lowered text, so each needle must be written in lower case.
  const auto contains_any = [&](std::initializer_list<std::string_view> needles) {
    for (auto n : needles) {
      if (lower.find(n) != std::string::npos) return true;
    }
    return false;
  };
  // Tested before the refusal phrases: "item doesn't exist; access Denied" matches both lists and
  // must come out as NotFound.
  if (contains_any({"not found", "could not find", "cannot find", "isn't an item", "isn't a field",
                    "isn't a valid secret reference", "invalid secret reference", "no item",
                    "no field", "doesn't have a field", "doesn't exist",
                    "no such file or directory"})) {
    return SecretError::not_found();
  }
  // "lock" is deliberately short in effect: it also matches "locked" and "unlock".
  if (contains_any({"sign in", "signed in", "lock", "denied", "dismissed", "authorization",
                    "biometric", "touch id", "windows hello", "desktop app", "not running",
                    "authentication required"})) {
    return SecretError::message(kOpLockedOrDenied);
  }
  // Trims the original text, not the lowered copy, so the description keeps its capitals.
  return SecretError::other(std::string(trim_space(text)));
}

// The choice is made once per call and is not revisited: a store keeps its backend for life.
std::shared_ptr<SecretBackend> choose_secret_backend() {
  std::shared_ptr<SecretBackend> backend = open_secret_service_backend();
  if (!backend) {
    if (auto home = common::app_home_dir()) {
      backend = open_encrypted_file_backend(*home);
    } else {
      backend = std::make_shared<UnavailableBackend>();
    }
  }
  return backend;
}

std::shared_ptr<SecretStore> open_secret_store(SecretStoreOptions options) {
  return std::make_shared<SecretStore>(choose_secret_backend(), std::move(options));
}

std::shared_ptr<SecretStore> open_secret_store_in_background(
    SecretStoreOptions options, std::function<std::shared_ptr<SecretBackend>()> choose) {
  // An empty std::function would throw when called, so the default is filled in before the thread
  // starts.
  if (!choose) choose = choose_secret_backend;
  return std::make_shared<SecretStore>(std::make_shared<BackgroundBackend>(std::move(choose)),
                                       std::move(options));
}

}  // namespace lorvex::platform
