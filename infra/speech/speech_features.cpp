// The speech feature front end; see the header.
#include "infra/speech/speech_features.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace lorvex::speech {
namespace {

// The smallest power of two that holds a 400-sample frame; the radix-2 FFT needs a power of two,
// and the 9-bit reversal in `tables` depends on this value.
constexpr std::size_t kFftSize = 512;
// Bins are 16000 / 512 = 31.25 Hz apart, so the last one used, 255, lies at 7968.75 Hz.
constexpr std::size_t kSpectrumBins = 256;  // the Nyquist bin is not used
constexpr float kTwoPi = 6.2831855F;
// Keeps the logarithm finite when a filter gathers no energy; the lowest possible output is about
// -15.94.
constexpr float kLogFloor = 1.1920929e-7F;

struct Tables {
  std::array<float, kFrameLength> window{};
  std::array<std::array<float, kSpectrumBins>, kMelBins> mel{};
  std::array<std::size_t, kFftSize> reversed{};
};

float mel_of(float hz) { return 1127.0F * std::log(1.0F + hz / 700.0F); }

// The function-local static is built on the first call, which C++ makes thread-safe, and is only
// read afterwards.
const Tables& tables() {
  static const Tables t = [] {
    Tables out;
    for (std::size_t i = 0; i < kFrameLength; ++i) {
      // 399 is kFrameLength - 1, which makes the window symmetric: 0.08 at both ends and close to
      // 1 in the middle.
      out.window[i] = 0.54F - 0.46F * std::cos(kTwoPi * static_cast<float>(i) / 399.0F);
    }
    // Filter edges are evenly spaced in mel, not in Hz. Starting at 31.75 mel (20 Hz by `mel_of`),
    // 81 steps end near 2840 mel, which is 8000 Hz.
    const float step = 34.670238F;
    for (std::size_t j = 0; j < kMelBins; ++j) {
      const float left = 31.748642F + step * static_cast<float>(j);
      const float centre = left + step;
      const float right = centre + step;
      for (std::size_t k = 0; k < kSpectrumBins; ++k) {
        const float m = mel_of(31.25F * static_cast<float>(k));
        float w = 0;
        // The weight climbs from 0 at `left` to 1 at `centre` and falls back to 0 at `right`. One
        // filter's centre is the next one's left edge, so neighbours overlap by half.
        if (m > left && m <= centre) {
          w = (m - left) / (centre - left);
        } else if (m > centre && m < right) {
          w = (right - m) / (right - centre);
        }
        out.mel[j][k] = w;
      }
    }
    for (std::size_t i = 0; i < kFftSize; ++i) {
      std::size_t r = 0;
      // Mirrors the 9 index bits of 512 = 2^9: 1 becomes 256 and 3 becomes 384.
      for (std::size_t bit = 0; bit < 9; ++bit) r |= ((i >> bit) & 1U) << (8 - bit);
      out.reversed[i] = r;
    }
    return out;
  }();
  return t;
}

// In-place radix-2 FFT: bit-reversal permutation, then butterflies with twiddles advanced by the
// cosine/sine recurrence.
void fft(std::array<float, kFftSize>& re, std::array<float, kFftSize>& im, const Tables& t) {
  for (std::size_t i = 0; i < kFftSize; ++i) {
    const std::size_t j = t.reversed[i];
    // Swaps each pair once; without the test the second visit would undo the first.
    if (j > i) {
      std::swap(re[i], re[j]);
      std::swap(im[i], im[j]);
    }
  }
  for (std::size_t length = 2; length <= kFftSize; length <<= 1) {
    const float angle = -kTwoPi / static_cast<float>(length);
    const float step_re = std::cos(angle);
    const float step_im = std::sin(angle);
    for (std::size_t start = 0; start < kFftSize; start += length) {
      // The twiddle restarts at 1 for each block, so rounding errors of the recurrence build up
      // over at most length / 2 steps.
      float w_re = 1;
      float w_im = 0;
      for (std::size_t k = 0; k < length / 2; ++k) {
        const std::size_t a = start + k;
        const std::size_t b = a + length / 2;
        const float t_re = re[b] * w_re - im[b] * w_im;
        const float t_im = re[b] * w_im + im[b] * w_re;
        // Element b is written first because it needs the old value of element a.
        re[b] = re[a] - t_re;
        im[b] = im[a] - t_im;
        re[a] += t_re;
        im[a] += t_im;
        // Held in a temporary because the next line still needs the old `w_re`.
        const float next_re = w_re * step_re - w_im * step_im;
        w_im = w_re * step_im + w_im * step_re;
        w_re = next_re;
      }
    }
  }
}

}  // namespace

std::vector<float> log_mel_frames(std::span<const std::uint8_t> pcm, bool normalize_samples,
                                  std::size_t& frame_count) {
  const Tables& t = tables();
  const std::size_t samples = pcm.size() / 2;
  // The comparison comes first because the unsigned subtraction would wrap for short input. 559
  // samples give 1 frame and 560 give 2.
  frame_count = samples < kFrameLength ? 0 : (samples - kFrameLength) / kFrameShift + 1;
  std::vector<float> frames(frame_count * kMelBins);
  std::array<float, kFftSize> re{};
  std::array<float, kFftSize> im{};
  const float scale = normalize_samples ? 0.000030517578F : 1.0F;
  for (std::size_t f = 0; f < frame_count; ++f) {
    const std::size_t first = f * kFrameShift;
    float sum = 0;
    for (std::size_t i = 0; i < kFrameLength; ++i) {
      const std::size_t at = (first + i) * 2;
      // Joins the bytes as unsigned and then reinterprets the sign, so FF FF reads as -1 on a host
      // of either byte order.
      const auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(pcm[at]) |
                                                   (static_cast<std::uint16_t>(pcm[at + 1]) << 8));
      re[i] = static_cast<float>(value) * scale;
      sum += re[i];
    }
    const float mean = sum / static_cast<float>(kFrameLength);
    for (std::size_t i = 0; i < kFrameLength; ++i) re[i] -= mean;
    // Runs from the end so that re[i - 1] is still the unfiltered sample. The first sample has no
    // predecessor and uses itself, keeping 3% of its value.
    for (std::size_t i = kFrameLength - 1; i >= 1; --i) re[i] -= 0.97F * re[i - 1];
    re[0] -= 0.97F * re[0];
    for (std::size_t i = 0; i < kFrameLength; ++i) re[i] *= t.window[i];
    // The FFT works in place, so the padding and the imaginary part still hold the previous
    // frame's spectrum and must be cleared.
    std::fill(re.begin() + kFrameLength, re.end(), 0.0F);
    std::fill(im.begin(), im.end(), 0.0F);
    fft(re, im, t);
    std::array<float, kSpectrumBins> power{};
    for (std::size_t k = 0; k < kSpectrumBins; ++k) power[k] = re[k] * re[k] + im[k] * im[k];
    float* out = frames.data() + f * kMelBins;
    for (std::size_t j = 0; j < kMelBins; ++j) {
      float energy = 0;
      for (std::size_t k = 0; k < kSpectrumBins; ++k) energy += t.mel[j][k] * power[k];
      out[j] = std::log(std::max(energy, kLogFloor));
    }
  }
  return frames;
}

SpeechFeatures compute_speech_features(std::span<const std::uint8_t> pcm,
                                       const SpeechFeatureParams& params) {
  SpeechFeatures out;
  out.dims = kMelBins * params.lfr_window;
  std::size_t frames = 0;
  const std::vector<float> mel = log_mel_frames(pcm, params.normalize_samples, frames);
  // With no whole frame or a zero window or shift, the result has no rows but `dims` is already
  // set; this also guards the division below.
  if (frames == 0 || params.lfr_window == 0 || params.lfr_shift == 0) return out;
  // One row starts at each multiple of the shift that is still a frame: 28 frames with shift 6
  // give 27 / 6 + 1 = 5 rows.
  out.rows = (frames - 1) / params.lfr_shift + 1;
  out.data.resize(out.rows * out.dims);
  const auto left = static_cast<std::ptrdiff_t>((params.lfr_window - 1) / 2);
  for (std::size_t r = 0; r < out.rows; ++r) {
    float* row = out.data.data() + r * out.dims;
    for (std::size_t i = 0; i < params.lfr_window; ++i) {
      // Signed, because the first row reaches before the audio: with a window of 7, slot 0 of row
      // 0 wants frame -3 and is clamped to 0.
      const std::ptrdiff_t wanted = static_cast<std::ptrdiff_t>(r * params.lfr_shift + i) - left;
      const auto frame = static_cast<std::size_t>(
          std::clamp<std::ptrdiff_t>(wanted, 0, static_cast<std::ptrdiff_t>(frames) - 1));
      std::copy_n(mel.data() + frame * kMelBins, kMelBins, row + i * kMelBins);
    }
  }
  // If either vector is empty, the features are returned without normalisation.
  const std::size_t k = std::min(params.neg_mean.size(), params.inv_stddev.size());
  if (k == 0) return out;
  for (std::size_t i = 0; i < out.data.size(); ++i) {
    // Vectors of length `dims` give each column its own mean and scale in every row.
    out.data[i] = (out.data[i] + params.neg_mean[i % k]) * params.inv_stddev[i % k];
  }
  return out;
}

}  // namespace lorvex::speech
