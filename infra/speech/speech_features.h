// The input of the local speech model: 80-bin log-mel filterbank frames of 16 kHz mono 16-bit
// PCM (25 ms frames every 10 ms, mean removal, pre-emphasis, Hamming window, 512-point FFT),
// stacked into low-frame-rate rows of `lfr_window` frames every `lfr_shift` frames and normalised
// with the model's mean and variance vectors. All arithmetic is single precision; the window and
// the filterbank are built once per process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace lorvex::speech {

inline constexpr std::size_t kMelBins = 80;
inline constexpr std::size_t kFrameLength = 400;
inline constexpr std::size_t kFrameShift = 160;

struct SpeechFeatureParams {
  bool normalize_samples = true;  // scale samples by 2^-15
  std::size_t lfr_window = 7;
  std::size_t lfr_shift = 6;
  std::span<const float> neg_mean;
  std::span<const float> inv_stddev;
};

struct SpeechFeatures {
  std::size_t rows = 0;
  std::size_t dims = 0;     // 80 x lfr_window
  std::vector<float> data;  // rows x dims, row-major
};

// `pcm` is the WAV data chunk (little-endian samples; a trailing odd byte is ignored).
SpeechFeatures compute_speech_features(std::span<const std::uint8_t> pcm,
                                       const SpeechFeatureParams& params);

// The log-mel frames alone (frames x 80), for tests.
std::vector<float> log_mel_frames(std::span<const std::uint8_t> pcm, bool normalize_samples,
                                  std::size_t& frame_count);

}  // namespace lorvex::speech
