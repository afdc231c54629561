// Fuzz entry point of the vault lock-file reader: any lock file content names a holder or none,
// never a crash; a named holder reads back the same from its decimal form; and taking the lock of
// a vault whose lock file holds the content either refuses (a live holder) or takes it, after
// which releasing the hold removes the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "infra/vault/vault_lock.h"
#include "testing/fuzz_scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  const auto holder = lorvex::vault::parse_lock_holder(content);
  if (holder && lorvex::vault::parse_lock_holder(std::to_string(*holder)) != holder) std::abort();

  using lorvex::testing::FuzzScratch;
  const std::filesystem::path vault = FuzzScratch::dir() / "kb.vault";
  const std::filesystem::path lock = lorvex::vault::vault_lock_path(vault);
  FuzzScratch::write(lock.filename().string(), data, size);
  if (auto held = lorvex::vault::acquire_vault_lock(vault)) {
    if (lorvex::vault::vault_lock_hold_count(lock) != 1) std::abort();
  } else if (!holder && size <= 4096) {
    std::abort();  // an unreadable lock file (the reader looks at 4 KiB) names no live holder
  }
  std::error_code ec;
  if (lorvex::vault::vault_lock_hold_count(lock) != 0) std::abort();
  std::filesystem::remove(lock, ec);
  return 0;
}
