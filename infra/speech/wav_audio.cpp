// The recording check; see the header.
#include "infra/speech/wav_audio.h"

#include <cstdlib>
#include <cstring>
#include <optional>

namespace lorvex::speech {
namespace {

// Assembled byte by byte as little-endian, so neither host byte order nor alignment matters. The
// caller must make sure that four bytes are left at `at`.
std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
bool id_is(std::span<const std::uint8_t> b, std::size_t at, const char* id) {
  return std::memcmp(b.data() + at, id, 4) == 0;
}

struct Format {
  std::uint16_t tag = 0, channels = 0, block_align = 0, bits = 0;
  std::uint32_t rate = 0;
};

}  // namespace

std::uint32_t peak_sample_amplitude(std::span<const std::uint8_t> pcm) {
  std::uint32_t peak = 0;
  // Testing `i + 1` makes a trailing odd byte drop out and an empty span give 0.
  for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
    const auto value = static_cast<std::int16_t>(u16(pcm, i));
    // The absolute value is taken in 32 bits, where 32768 fits; a 16-bit result could not hold it.
    peak = std::max(peak, static_cast<std::uint32_t>(std::abs(static_cast<std::int32_t>(value))));
  }
  return peak;
}

std::expected<WavAudio, SpeechErrorKind> validate_wav(std::span<const std::uint8_t> file) {
  const auto invalid = std::unexpected(SpeechErrorKind::audio_invalid);
  if (file.size() < 44 || !id_is(file, 0, "RIFF") || !id_is(file, 8, "WAVE")) return invalid;
  std::optional<Format> format;
  std::optional<std::pair<std::size_t, std::size_t>> data;
  std::size_t at = 12;
  while (!data) {
    // `at` never passes the end, because a skipped chunk must fit in `left`, so this subtraction
    // cannot wrap.
    if (file.size() - at < 8) return invalid;
    const std::uint64_t size = u32(file, at + 4);
    const std::size_t body = at + 8;
    const std::size_t left = file.size() - body;
    if (id_is(file, at, "data")) {
      if (!format) return invalid;
      std::size_t length = 0;
      if (size <= left) {
        if (size % 2 != 0) return invalid;
        length = static_cast<std::size_t>(size);
      } else {
        // The declared size runs past the end, so what is there is used, less a half sample: 32001
        // bytes left give 32000.
        length = left & ~static_cast<std::size_t>(1);
      }
      data.emplace(body, body + length);
      break;
    }
    // Chunks are padded to even length. The sum is 64-bit, so a declared 0xFFFFFFFF becomes
    // 0x100000000 and is refused below instead of wrapping to 0.
    const std::uint64_t padded = size + (size & 1U);
    if (padded > left) return invalid;
    if (id_is(file, at, "fmt ")) {
      if (size < 16) return invalid;
      format = Format{u16(file, body), u16(file, body + 2), u16(file, body + 12),
                      u16(file, body + 14), u32(file, body + 4)};
    }
    at = body + static_cast<std::size_t>(padded);
  }
  // `format` is set here: the loop ends normally only at a data chunk, which is refused without
  // one.
  if (format->tag != 1 || format->channels != 1 || format->rate != 16000 ||
      format->block_align != 2 || format->bits != 16) {
    return invalid;
  }
  WavAudio audio{file, data->first, data->second};
  const std::size_t samples = audio.sample_count();
  if (samples < kMinSpeechSamples) return std::unexpected(SpeechErrorKind::audio_too_short);
  if (samples > kMaxSpeechSamples) return std::unexpected(SpeechErrorKind::audio_too_long);
  if (peak_sample_amplitude(audio.samples()) <= 63) {
    return std::unexpected(SpeechErrorKind::audio_silent);
  }
  return audio;
}

}  // namespace lorvex::speech
