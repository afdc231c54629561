// Test support for speech: spoken recordings made by espeak-ng and resampled by sox to 16 kHz mono
// 16-bit WAV, synthetic recordings (tones, silence) written here, and the tiny SenseVoice-shaped
// model folder of testdata/models/make_speech_model.py. Everything is made in the test's folder.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace lorvex::speech::test {

inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// A canonical 44-byte-header WAV around the samples.
inline std::vector<std::uint8_t> wav_file(const std::vector<std::int16_t>& samples,
                                          std::uint32_t rate = 16000, std::uint16_t channels = 1,
                                          std::uint16_t bits = 16) {
  std::vector<std::uint8_t> out = {'R', 'I', 'F', 'F'};
  put_u32(out, static_cast<std::uint32_t>(36 + samples.size() * 2));
  out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put_u32(out, 16);
  put_u16(out, 1);
  put_u16(out, channels);
  put_u32(out, rate);
  put_u32(out, rate * channels * bits / 8);
  put_u16(out, static_cast<std::uint16_t>(channels * bits / 8));
  put_u16(out, bits);
  out.insert(out.end(), {'d', 'a', 't', 'a'});
  put_u32(out, static_cast<std::uint32_t>(samples.size() * 2));
  for (std::int16_t s : samples) put_u16(out, static_cast<std::uint16_t>(s));
  return out;
}

// A sine of `amplitude` at `hz`, `count` samples at 16 kHz.
inline std::vector<std::int16_t> tone(std::size_t count, double hz, double amplitude) {
  std::vector<std::int16_t> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = static_cast<std::int16_t>(
        std::lround(amplitude * std::sin(2 * M_PI * hz * static_cast<double>(i) / 16000.0)));
  }
  return out;
}

// Broadband noise (a fixed linear congruential sequence) within +-amplitude, `count` samples.
inline std::vector<std::int16_t> noise(std::size_t count, int amplitude) {
  std::vector<std::int16_t> out(count);
  std::uint32_t state = 12345;
  for (std::size_t i = 0; i < count; ++i) {
    state = state * 1664525U + 1013904223U;
    out[i] =
        static_cast<std::int16_t>(static_cast<int>(state >> 16) % (2 * amplitude + 1) - amplitude);
  }
  return out;
}

// The words spoken by espeak-ng (English voice), 16 kHz mono 16-bit; none when espeak-ng or sox
// is missing.
inline std::optional<std::vector<std::uint8_t>> spoken_wav(const std::filesystem::path& dir,
                                                           const std::string& words) {
  const auto raw = dir / "espeak.wav";
  const auto out = dir / "spoken.wav";
  const std::string cmd = "espeak-ng -v en -s 150 -w '" + raw.string() + "' '" + words +
                          "' > /dev/null 2>&1 && sox '" + raw.string() + "' -r 16000 -c 1 -b 16 '" +
                          out.string() + "' > /dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  return read_bytes(out);
}

// Writes the tiny model folder into `dir`/tiny-speech; false when python3-onnx is missing.
inline bool make_tiny_speech_model(const std::filesystem::path& dir) {
  const auto script = lorvex::testing::source_dir() / "testdata/models/make_speech_model.py";
  const std::string cmd =
      "/usr/bin/python3 '" + script.string() + "' '" + dir.string() + "' > /dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace lorvex::speech::test
