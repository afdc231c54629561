/*
 * Builds recordings in memory, damages some of them byte by byte, and checks what the validator
 * accepts and which error it gives otherwise. One table runs whole files through it on both sides
 * of the length and loudness limits; the second test edits header bytes to reach the rules for the
 * data chunk. The edits rely on the fixture's layout, in which the data chunk's header starts at
 * byte 36 and its samples at byte 44.
 */
#include "infra/speech/wav_audio.h"

#include <gtest/gtest.h>

#include "infra/testing/speech_fixture.h"

namespace lorvex::speech {
namespace {

using test::wav_file;

// A chunk of `body` bytes declared as `declared` bytes, placed before the data chunk.
std::vector<std::uint8_t> with_chunk_before_data(std::vector<std::uint8_t> wav, std::string_view id,
                                                 std::size_t body, std::size_t declared) {
  std::vector<std::uint8_t> chunk(id.begin(), id.end());
  test::put_u32(chunk, static_cast<std::uint32_t>(declared));
  // The pad byte of an odd body is added but not counted in the declared size: 25 bytes take up
  // 26.
  chunk.resize(chunk.size() + body + (body & 1U), 0);
  // Byte 36 follows the 12-byte RIFF header and the 24-byte format chunk. The RIFF size is left as
  // it was, since the validator does not read it.
  wav.insert(wav.begin() + 36, chunk.begin(), chunk.end());
  return wav;
}

TEST(WavAudio, AcceptsOnlyShortEnoughAudibleSixteenKilohertzMonoPcm) {
  const auto speech = test::tone(16000, 300, 3000);
  struct Case {
    const char* label;
    std::vector<std::uint8_t> file;
    std::optional<SpeechErrorKind> error;
  } cases[] = {
      {"one second", wav_file(speech), std::nullopt},
      {"0.3 s exactly", wav_file(test::tone(4800, 300, 3000)), std::nullopt},
      {"under 0.3 s", wav_file(test::tone(4799, 300, 3000)), SpeechErrorKind::audio_too_short},
      {"61 s exactly", wav_file(test::tone(976000, 300, 3000)), std::nullopt},
      {"over 61 s", wav_file(test::tone(976001, 300, 3000)), SpeechErrorKind::audio_too_long},
      {"peak 63 is silence", wav_file(test::tone(8000, 300, 63)), SpeechErrorKind::audio_silent},
      {"peak 64 passes", wav_file(test::tone(8000, 300, 64)), std::nullopt},
      {"44.1 kHz", wav_file(speech, 44100), SpeechErrorKind::audio_invalid},
      {"stereo", wav_file(speech, 16000, 2), SpeechErrorKind::audio_invalid},
      {"list chunk before data", with_chunk_before_data(wav_file(speech), "LIST", 25, 25),
       std::nullopt},
      {"chunk running past the end", with_chunk_before_data(wav_file(speech), "LIST", 10, 1u << 30),
       SpeechErrorKind::audio_invalid},
      {"too small", std::vector<std::uint8_t>(43, 0), SpeechErrorKind::audio_invalid},
  };
  for (const Case& c : cases) {
    auto audio = validate_wav(c.file);
    if (c.error) {
      ASSERT_FALSE(audio.has_value()) << c.label;
      EXPECT_EQ(audio.error(), *c.error) << c.label;
    } else {
      EXPECT_TRUE(audio.has_value()) << c.label;
    }
  }
}

TEST(WavAudio, ReadsTheDataChunkWithinTheFile) {
  auto file = wav_file(test::tone(16000, 300, 3000));
  auto audio = validate_wav(file);
  ASSERT_TRUE(audio.has_value());
  EXPECT_EQ(audio->data_start, 44U);
  EXPECT_EQ(audio->sample_count(), 16000U);
  // 16000 samples x 1000 / 16000 is 1000 ms.
  EXPECT_EQ(audio->duration_ms(), 1000U);
  // A declared size past the end: the rest of the file, rounded down to whole samples.
  file[40] = 0xFF;
  // With the byte before it, this spells 0x7FFFFFFF in little-endian order. The extra byte pushed
  // below leaves 32001 bytes, which are cut to 32000, or 16000 samples.
  file[41] = 0xFF;
  file[42] = 0xFF;
  file[43] = 0x7F;
  file.push_back(1);
  auto cut = validate_wav(file);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->sample_count(), 16000U);
  // An odd declared size that fits is refused.
  auto odd = wav_file(test::tone(16000, 300, 3000));
  // Keeps everything up to and including the "data" id, so that the new size lands at bytes 40 to
  // 43. 31999 fits in the 32000 bytes that follow, so only its oddness can refuse it.
  odd.resize(40);
  test::put_u32(odd, 31999);
  const auto samples = wav_file(test::tone(16000, 300, 3000));
  odd.insert(odd.end(), samples.begin() + 44, samples.end());
  EXPECT_EQ(validate_wav(odd).error(), SpeechErrorKind::audio_invalid);
  // Data before any format chunk is refused.
  auto no_fmt = wav_file(test::tone(16000, 300, 3000));
  // Renames the format chunk's id. It is then skipped like an unknown chunk, and the walk reaches
  // the data with no format read.
  no_fmt[12] = 'j';
  no_fmt[13] = 'u';
  no_fmt[14] = 'n';
  no_fmt[15] = 'k';
  EXPECT_EQ(validate_wav(no_fmt).error(), SpeechErrorKind::audio_invalid);
  EXPECT_EQ(peak_sample_amplitude(std::vector<std::uint8_t>{0x00, 0x80}), 32768U);
}

}  // namespace
}  // namespace lorvex::speech
