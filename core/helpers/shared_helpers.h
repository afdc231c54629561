// Small helpers several services share: the peak level of recorded speech, the provider failover
// cool-down test, streamed chat-completion deltas, speech model ids, object-storage keys, URLs and
// upload content types, and the wiping of platform credential buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace lorvex::helpers {

// Largest magnitude of the little-endian signed 16-bit samples in bytes [begin, end); a trailing
// odd byte is ignored. The caller passes a range inside the buffer (it is clamped regardless).
std::uint16_t pcm_peak(std::span<const std::uint8_t> audio, std::size_t begin, std::size_t end);

struct FailoverInstant {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
  auto operator<=>(const FailoverInstant&) const = default;
};

using FailoverCooldowns = std::unordered_map<std::string, FailoverInstant>;

// True while the key's deadline lies after `now`; an expired entry is removed. The caller holds
// the table's mutex.
bool is_in_failover_cooldown(FailoverCooldowns& table, const std::string& key, FailoverInstant now);

// The non-empty string at "/choices/0/delta/<field>" of a streamed chunk, or nothing.
std::optional<std::string> delta_text(const nlohmann::json& chunk, std::string_view field);

bool is_valid_speech_model_id(std::string_view id);

std::string_view endpoint_host(std::string_view endpoint);
std::string encode_object_key(std::string_view key);

struct StorageProfileView {
  std::string_view provider;  // "aws_s3" or "aliyun_oss"
  std::string_view endpoint;
  std::string_view region;
  std::string_view bucket;
  std::optional<std::string_view> public_base_url;
};

std::string object_public_url(const StorageProfileView& profile, std::string_view key);
std::string_view mime_for_extension(std::string_view name);

// Overwrites every byte of the string's buffer, its whole capacity, with zero; the string is
// left empty (the buffer is kept until the string releases it).
void wipe_string_capacity(std::string& s);

// A platform account credential. Both secret buffers are wiped before their memory is released;
// copying is disabled so no unwiped duplicate can be made by accident.
class PlatformCredential {
 public:
  PlatformCredential(std::string id, std::string secret)
      : id_(std::move(id)), secret_(std::move(secret)) {}
  PlatformCredential(PlatformCredential&& other) noexcept;
  PlatformCredential& operator=(PlatformCredential&&) = delete;
  PlatformCredential(const PlatformCredential&) = delete;
  PlatformCredential& operator=(const PlatformCredential&) = delete;
  ~PlatformCredential();

  const std::string& id() const { return id_; }
  const std::string& secret() const { return secret_; }

 private:
  std::string id_;
  std::string secret_;
};

}  // namespace lorvex::helpers
