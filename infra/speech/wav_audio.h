// The recordings dictation accepts: a RIFF/WAVE file of 16 kHz mono 16-bit PCM, 0.3 to 61
// seconds long, not silent (peak above 63). The check walks the chunks, reads the first "fmt "
// before the first "data" and trusts no declared size past the end of the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "infra/speech/speech_errors.h"

namespace lorvex::speech {

inline constexpr std::size_t kMinSpeechSamples = 4800;
inline constexpr std::size_t kMaxSpeechSamples = 976000;

// The validated audio: the whole file, and where its samples start and end.
struct WavAudio {
  std::span<const std::uint8_t> file;
  std::size_t data_start = 0;
  std::size_t data_end = 0;
  std::span<const std::uint8_t> samples() const {
    return file.subspan(data_start, data_end - data_start);
  }
  std::size_t sample_count() const { return (data_end - data_start) / 2; }
  // samples x 1000 / 16000, rounded down.
  std::uint64_t duration_ms() const { return sample_count() * 1000 / 16000; }
};

// audio_invalid, audio_too_short, audio_too_long or audio_silent.
std::expected<WavAudio, SpeechErrorKind> validate_wav(std::span<const std::uint8_t> file);

// The largest absolute sample value (-32768 counts as 32768).
std::uint32_t peak_sample_amplitude(std::span<const std::uint8_t> pcm);

}  // namespace lorvex::speech
