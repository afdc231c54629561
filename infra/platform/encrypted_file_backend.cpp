// The secret backend of a machine without a Secret Service: one encrypted file in a folder (the
// app home), sealed with a key kept in a second file that only the user can read.
//
// Files:
// - "secrets.key": 32 random bytes, mode 0600, created once. It is written to a private
//   temporary file and hard-linked under its name, so a reader never sees half a key and two
//   processes that create it at once end up with the same key.
// - "secrets.enc": "LXS1", a 12-byte nonce, the AES-256-GCM ciphertext of the entry list, and the
//   16-byte tag (the magic is the associated data). Every write seals the whole list again with
//   a fresh nonce and replaces the file atomically (mode 0600).
// - "secrets.lock": taken with flock, shared to read and exclusive to write, so the desktop and
//   the command-line program never interleave a read-modify-write.
//
// Entry list: a count, then per entry the service, the account and the secret, each a 32-bit
// little-endian length and the bytes. A file that cannot be opened with the key (another key,
// damage) is never overwritten: every call fails until it is dealt with, so a lost key cannot
// silently throw away the other secrets.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>

#include "infra/common/atomic_file.h"
#include "infra/common/file_io.h"
#include "infra/common/ids.h"
#include "infra/common/unique_fd.h"
#include "infra/platform/secret_file_format.h"
#include "infra/platform/secret_store.h"

namespace lorvex::platform {
namespace {

namespace fs = std::filesystem;

// Both the first bytes of the sealed file and the associated data of the cipher, so the tag covers
// it too. Changing it makes every existing secrets file fail to open.
constexpr std::string_view kMagic = "LXS1";
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr const char* kKeyFile = "secrets.key";
constexpr const char* kDataFile = "secrets.enc";
constexpr const char* kLockFile = "secrets.lock";

using Key = SecretFileKey;
using Entry = SecretFileEntry;
// The key type comes from the format header while the key file's size check uses kKeyBytes; this
// ties the two together, and AES-256 needs exactly 32 bytes.
static_assert(std::tuple_size_v<Key> == kKeyBytes);

// Takes the error number as a value, so callers pass errno before other calls can change it. A
// refused open of the lock file reads like "open /home/u/app/secrets.lock: Permission denied".
SecretError os_failure(std::string_view what, const fs::path& path, int error) {
  return SecretError::other(std::string(what) + " " + path.string() + ": " +
                            std::system_category().message(error));
}

// Wipes a buffer that held secret material before it is freed.
void wipe(std::string& s) {
  // OPENSSL_cleanse is not optimised away, as a plain memset on a buffer about to be freed may be.
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// Lowest byte first whatever the machine's byte order: 300 (0x12C) becomes 2C 01 00 00.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Advances `in` past the number only on success, so consecutive calls walk through the list.
bool get_u32(std::string_view& in, std::uint32_t& v) {
  if (in.size() < 4) return false;
  v = 0;
  // The cast to unsigned char stops sign extension: a byte FF held in a signed char would
  // otherwise set all the higher bits as well. 2C 01 00 00 gives 0x2C + 0x100 = 300.
  for (int i = 0; i < 4; ++i) v |= std::uint32_t(static_cast<unsigned char>(in[i])) << (8 * i);
  in.remove_prefix(4);
  return true;
}

// The length is compared with what is left before anything is copied. A failure may already have
// consumed the length, so the caller must give up on the whole list.
bool get_text(std::string_view& in, std::string& out) {
  std::uint32_t n = 0;
  if (!get_u32(in, n) || in.size() < n) return false;
  out.assign(in.substr(0, n));
  in.remove_prefix(n);
  return true;
}

}  // namespace

// An empty list is four zero bytes. One entry "a", "bc", "xyz" takes 4 + (4+1) + (4+2) + (4+3) =
// 22 bytes. The result holds the secrets in the clear, and the caller has to wipe it.
std::string encode_secret_entries(const std::vector<SecretFileEntry>& entries) {
  std::string out;
  put_u32(out, static_cast<std::uint32_t>(entries.size()));
  for (const auto& e : entries) {
    for (const std::string* s : {&e.service, &e.account, &e.secret}) {
      put_u32(out, static_cast<std::uint32_t>(s->size()));
      out += *s;
    }
  }
  return out;
}

std::optional<std::vector<SecretFileEntry>> decode_secret_entries(std::string_view in) {
  std::uint32_t count = 0;
  if (!get_u32(in, count)) return std::nullopt;
  std::vector<Entry> entries;
  // The count is not used to reserve memory: a damaged, huge count simply fails at the first entry
  // that is not there.
  for (std::uint32_t i = 0; i < count; ++i) {
    Entry e;
    if (!get_text(in, e.service) || !get_text(in, e.account) || !get_text(in, e.secret)) {
      return std::nullopt;
    }
    entries.push_back(std::move(e));
  }
  // Leftover bytes mean the count and the content disagree, so the list is refused instead of
  // being partly accepted.
  if (!in.empty()) return std::nullopt;
  return entries;
}

std::optional<std::string> seal_secret_file(const SecretFileKey& key, std::string_view plain) {
  std::array<unsigned char, kNonceBytes> nonce{};
  // GCM loses its protection if a nonce is used twice under one key, so each call draws a new one.
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  if (!ctx) return std::nullopt;
  std::string out(kMagic);
  out.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  const std::size_t body_at = out.size();
  // GCM does not pad, so the ciphertext is as long as the plain text. For 22 plain bytes the body
  // starts at 4 + 12 = 16 and the whole file is 16 + 22 + 16 = 54 bytes.
  out.resize(body_at + plain.size() + kTagBytes);
  int len = 0;
  auto* body = reinterpret_cast<unsigned char*>(out.data() + body_at);
  // The order matters: key and nonce first, then the magic as associated data (a null output marks
  // it as such), then the text, and the tag only after the final step has computed it.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len,
                        reinterpret_cast<const unsigned char*>(kMagic.data()),
                        static_cast<int>(kMagic.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), body, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), body + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                          body + plain.size()) != 1) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> open_secret_file(const SecretFileKey& key, std::string_view sealed) {
  // The size is checked first because the subtractions below would wrap around on a text shorter
  // than 4 + 12 + 16 = 32 bytes.
  if (sealed.size() < kMagic.size() + kNonceBytes + kTagBytes || !sealed.starts_with(kMagic)) {
    return std::nullopt;
  }
  const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data() + kMagic.size());
  // What lies between nonce and tag: a 54-byte file leaves 54 - 4 - 12 - 16 = 22 bytes.
  const std::string_view body = sealed.substr(
      kMagic.size() + kNonceBytes, sealed.size() - kMagic.size() - kNonceBytes - kTagBytes);
  // Copied because the cipher control call takes a non-const pointer.
  std::string tag(sealed.substr(sealed.size() - kTagBytes));
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  if (!ctx) return std::nullopt;
  std::string plain(body.size(), '\0');
  int len = 0;
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  // The tag is compared only in the final step, so it has to be set before that. Until the final
  // step succeeds the decrypted bytes are unauthenticated, which is why a failure wipes them and
  // returns nothing.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len,
                        reinterpret_cast<const unsigned char*>(kMagic.data()),
                        static_cast<int>(kMagic.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out, &len, reinterpret_cast<const unsigned char*>(body.data()),
                        static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes),
                          tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + len, &len) != 1) {
    wipe(plain);
    return std::nullopt;
  }
  return plain;
}

namespace {

// Each operation takes the mutex, then the file lock, then loads and decrypts the whole list; no
// entries are cached between calls, so changes by another process are seen. read picks one secret
// out of the list, while write and remove hand a change to modify, which seals and replaces the
// file. Only the key stays in memory. Decrypted secrets are wiped from the list as soon as they
// have been used.
class EncryptedFileBackend final : public SecretBackend {
 public:
  explicit EncryptedFileBackend(fs::path folder) : folder_(std::move(folder)) {}

  std::expected<std::string, SecretError> read(std::string_view service,
                                               std::string_view account) override {
    std::lock_guard guard(mutex_);
    auto lock = take_file_lock(LOCK_SH);
    if (!lock) return std::unexpected(lock.error());
    // Reading never creates a key. With no data file the list is empty and the answer is not
    // found.
    auto entries = load(/*create_key=*/false);
    if (!entries) return std::unexpected(entries.error());
    std::optional<std::string> found;
    for (auto& e : *entries) {
      // A copy, since forget clears the secrets in the list before the result is returned.
      if (e.service == service && e.account == account) found = e.secret;
    }
    forget(*entries);
    if (!found) return std::unexpected(SecretError::not_found());
    return std::move(*found);
  }

  // Replaces the secret of an existing service and account pair or appends a new entry, so a pair
  // is not added twice.
  std::expected<void, SecretError> write(std::string_view service, std::string_view account,
                                         std::string_view secret) override {
    return modify([&](std::vector<Entry>& entries) -> std::expected<void, SecretError> {
      for (auto& e : entries) {
        if (e.service == service && e.account == account) {
          // Wiped before the assignment, which may free or only partly overwrite the old buffer.
          wipe(e.secret);
          e.secret = std::string(secret);
          return {};
        }
      }
      entries.push_back({std::string(service), std::string(account), std::string(secret)});
      return {};
    });
  }

  std::expected<void, SecretError> remove(std::string_view service,
                                          std::string_view account) override {
    return modify([&](std::vector<Entry>& entries) -> std::expected<void, SecretError> {
      for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->service == service && it->account == account) {
          wipe(it->secret);
          // erase invalidates the iterator, so the loop has to end here.
          entries.erase(it);
          return {};
        }
      }
      // An error from the change makes modify stop before sealing, so removing an absent entry
      // leaves the data file untouched.
      return std::unexpected(SecretError::not_found());
    });
  }

  std::string_view kind() const override { return "encrypted-file"; }

 private:
  // Runs one read-modify-write under the exclusive lock. `change` edits the decrypted list in
  // place; if it returns an error, nothing is written and that error goes to the caller.
  template <typename Change>
  std::expected<void, SecretError> modify(Change change) {
    std::lock_guard guard(mutex_);
    // Held until the function returns, past the replacement of the file; releasing it earlier
    // would let another process load the old list and overwrite this change.
    auto lock = take_file_lock(LOCK_EX);
    if (!lock) return std::unexpected(lock.error());
    // Passing true guarantees that key_ is set after a successful load, even when there is no data
    // file yet; the sealing below dereferences it.
    auto entries = load(/*create_key=*/true);
    if (!entries) return std::unexpected(entries.error());
    if (auto r = change(*entries); !r) {
      forget(*entries);
      return r;
    }
    std::string plain = encode_secret_entries(*entries);
    // The encoded text now carries the secrets, so the list is wiped here, and the text itself
    // right after sealing, before any error return.
    forget(*entries);
    auto sealed = seal_secret_file(*key_, plain);
    wipe(plain);
    if (!sealed) return std::unexpected(SecretError::other("secret store encryption failed"));
    const auto target = folder_ / kDataFile;
    auto written = common::write_file_atomic(target, *sealed);
    if (!written) return std::unexpected(SecretError::other(written.error().message));
    // Only the user reads even the sealed file.
    (void)::chmod(target.c_str(), 0600);
    return {};
  }

  // Clears only the secrets; service and account names stay in the list.
  static void forget(std::vector<Entry>& entries) {
    for (auto& e : entries) wipe(e.secret);
  }

  // Returns the descriptor that carries the lock: flock lasts until it is closed, so the caller
  // must keep it for the whole operation. The lock has its own file because the data file is
  // replaced on each write, and a lock on the replaced file would not stop a process that opens
  // the new one. The folder is created here, so later steps can rely on it.
  std::expected<common::UniqueFd, SecretError> take_file_lock(int how) {
    std::error_code ec;
    fs::create_directories(folder_, ec);
    if (ec) return std::unexpected(os_failure("create", folder_, ec.value()));
    const fs::path path = folder_ / kLockFile;
    common::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) return std::unexpected(os_failure("open", path, errno));
    // A signal can interrupt the wait for the lock; only EINTR is retried.
    while (::flock(fd.get(), how) != 0) {
      if (errno != EINTR) return std::unexpected(os_failure("lock", path, errno));
    }
    return fd;
  }

  // The key, read once; created when `create` and there is none yet.
  std::expected<void, SecretError> ensure_key(bool create) {
    if (key_) return {};
    const fs::path path = folder_ / kKeyFile;
    // The first pass may find no key and create one; the second opens whatever key then bears the
    // name, this process's or another's. The key is thus always taken from the file, not from the
    // bytes just generated.
    for (int attempt = 0; attempt < 2; ++attempt) {
      common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
      if (fd.get() >= 0) {
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_failure("stat", path, errno));
        // The open descriptor is examined, not the path, so the check and the read concern the
        // same file.
        if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kKeyBytes)) {
          return std::unexpected(
              SecretError::other("secret store key " + path.string() + " is not a key file"));
        }
        // Any group or other permission bit triggers this: 0644 & 077 is 044, so the mode is set
        // back to 0600.
        if ((st.st_mode & 077) != 0) (void)::fchmod(fd.get(), 0600);
        Key key{};
        std::size_t got = 0;
        while (got < key.size()) {
          const ssize_t n = ::read(fd.get(), key.data() + got, key.size() - got);
          if (n < 0 && errno == EINTR) continue;
          // End of file before 32 bytes means the file shrank after the size check; read sets no
          // errno then, so EIO stands in.
          if (n <= 0) return std::unexpected(os_failure("read", path, n < 0 ? errno : EIO));
          got += static_cast<std::size_t>(n);
        }
        key_ = key;
        OPENSSL_cleanse(key.data(), key.size());
        return {};
      }
      if (errno != ENOENT) return std::unexpected(os_failure("open", path, errno));
      if (!create) return std::unexpected(SecretError::not_found());
      if (auto r = create_key_file(path); !r) return r;
    }
    return std::unexpected(SecretError::other("secret store key could not be created"));
  }

  std::expected<void, SecretError> create_key_file(const fs::path& path) {
    Key key{};
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
      return std::unexpected(SecretError::other("no random bytes for the secret store key"));
    }
    // A unique name in the same folder: hard links cannot cross file systems, and O_EXCL refuses a
    // name that already exists.
    const fs::path temp = folder_ / (".secrets.key." + common::new_uuid_v4());
    common::UniqueFd fd(
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) return std::unexpected(os_failure("create", temp, errno));
    const auto written = common::write_all(fd.get(), key);
    // Synced before the link is made, so that after a power loss the final name does not point to
    // a key whose bytes never reached the disk.
    const bool ok = written && ::fsync(fd.get()) == 0;
    // errno is saved before the cleanse and unlink calls can change it; it only counts when `ok`
    // is false.
    const int error = !written ? written.error().value() : errno;
    OPENSSL_cleanse(key.data(), key.size());
    if (!ok) {
      ::unlink(temp.c_str());
      return std::unexpected(os_failure("write", temp, error));
    }
    // The name appears with the whole key or not at all; a key another process linked first
    // wins and is read by the caller's next attempt.
    const int linked = ::link(temp.c_str(), path.c_str());
    // Saved because the unlink below may overwrite errno. EEXIST is no failure: link never
    // replaces an existing name, so the earlier key stays.
    const int link_error = errno;
    ::unlink(temp.c_str());
    if (linked != 0 && link_error != EEXIST) {
      return std::unexpected(os_failure("create", path, link_error));
    }
    // The new name is an entry of the folder, so the folder needs syncing as well as the file.
    common::sync_directory(folder_);
    return {};
  }

  std::expected<std::vector<Entry>, SecretError> load(bool create_key) {
    const fs::path path = folder_ / kDataFile;
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link under this name counts as an
    // existing store, not as an empty one.
    const bool exists = fs::exists(fs::symlink_status(path, ec));
    if (!exists) {
      if (create_key) {
        if (auto r = ensure_key(true); !r) return std::unexpected(r.error());
      }
      return std::vector<Entry>{};
    }
    if (auto r = ensure_key(create_key); !r) {
      // Turned into a general failure: passed on as not found, it would look to the reader like a
      // missing entry instead of an unreadable store.
      if (r.error().kind == SecretError::Kind::NotFound) {
        return std::unexpected(SecretError::other("secret store " + path.string() +
                                                  " exists but its key file is missing"));
      }
      return std::unexpected(r.error());
    }
    auto sealed = common::read_file(path);
    if (!sealed) return std::unexpected(SecretError::other(sealed.error().message));
    auto plain = open_secret_file(*key_, *sealed);
    if (!plain) {
      return std::unexpected(
          SecretError::other("secret store " + path.string() + " cannot be opened with its key"));
    }
    auto entries = decode_secret_entries(*plain);
    // Wiped before the result is examined, so a damaged list does not leave its text behind
    // either.
    wipe(*plain);
    if (!entries) {
      return std::unexpected(SecretError::other("secret store " + path.string() + " is damaged"));
    }
    return std::move(*entries);
  }

  fs::path folder_;
  // Guards key_, which a read may also set; the shared file lock alone would let two reading
  // threads do so at once.
  std::mutex mutex_;
  // Empty until the first successful ensure_key, then kept for the life of the object: a key file
  // exchanged on disk later is not noticed.
  std::optional<Key> key_;  // under mutex_
};

}  // namespace

// Touches no file: the folder, the lock and the key are dealt with on the first operation, so
// problems with them show up there and not here.
std::shared_ptr<SecretBackend> open_encrypted_file_backend(const std::filesystem::path& folder) {
  return std::make_shared<EncryptedFileBackend>(folder);
}

}  // namespace lorvex::platform
