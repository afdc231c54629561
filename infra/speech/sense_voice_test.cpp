// The local recogniser: its readers and decoders, and the tiny SenseVoice-shaped model that the
// tests build (testdata/models/make_speech_model.py) run by the real ONNX Runtime on espeak-ng
// recordings. The model reads a row as "voice" when its mean log-mel feature is above -8 and the
// language is English; Chinese gives only blanks and the automatic id "voice" on every row, so
// the text shows which inputs the session received.
#include "infra/speech/sense_voice.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "infra/speech/wav_audio.h"
#include "infra/testing/speech_fixture.h"
#include "testing/temp_dir.h"

// The runtime keeps an allocation of its process-wide environment until exit.
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() {
  // Each line is a LeakSanitizer rule: `leak:` drops a report when a frame of its allocation stack
  // matches the library name. Leaks with no frame in the runtime still fail the run.
  return "leak:libonnxruntime.so.1\n";
}

namespace lorvex::speech {
namespace {

namespace fs = std::filesystem;

TEST(SenseVoiceReaders, TokensFilesNumberTheirLinesFromZero) {
  // One text packs the accepted forms: CR before LF, an empty line, a line of spaces, a signed id
  // and a missing final newline. Blank lines take no number, so the word on the fourth line has id
  // 1, and "a b +2" splits at its last space into "a b" and 2.
  auto ok = parse_speech_tokens("<blk> 0\r\n\n  \n\u2581hi 1\r\r\na b +2");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (std::vector<std::string>{"<blk>", "\u2581hi", "a b"}));
  // In turn: numbering that starts at 1, a gap, a negative id, no space, an id that is no number,
  // and two texts that hold no token.
  for (const char* bad :
       {"a 1\n", "a 0\nb 2\n", "a 0\nb -1\n", "a0\n", "a 0\nb x\n", "", "\n \n"}) {
    EXPECT_FALSE(parse_speech_tokens(bad).has_value()) << bad;
  }
}

TEST(SenseVoiceReaders, MetadataValuesParseStrictly) {
  EXPECT_EQ(parse_meta_u64("7"), 7U);
  EXPECT_EQ(parse_meta_u64("+7"), 7U);
  // The last value is 2^64, one more than the type can hold, so overflow is refused rather than
  // wrapped.
  for (const char* bad : {"-7", "7.0", "0x7", "", "+", "18446744073709551616"}) {
    EXPECT_FALSE(parse_meta_u64(bad).has_value()) << bad;
  }
  EXPECT_EQ(parse_meta_i64("-1"), -1);
  EXPECT_EQ(parse_meta_i32("-2147483648"), std::numeric_limits<std::int32_t>::min());
  EXPECT_FALSE(parse_meta_i32("2147483648").has_value());
  // A space after a comma is accepted. The comparison is exact, so each number must become the
  // nearest float, as the literals do.
  EXPECT_EQ(parse_meta_f32_list("1.5, -2,3e-1", 3), (std::vector<float>{1.5F, -2.0F, 0.3F}));
  // "1,2" has too few numbers, while "1,2," and "1,,2" split into the expected three pieces but
  // one is empty; an empty piece must not be read as 0.
  for (const char* bad : {"1,2", "1,2,", "1,,2", ""}) {
    EXPECT_FALSE(parse_meta_f32_list(bad, 3).has_value()) << bad;
  }
}

// The metadata of a model as the loader reads it, key by key.
std::vector<std::optional<std::string>> metadata(
    std::initializer_list<std::pair<std::string, std::optional<std::string>>> changes) {
  // A full set of valid values, so each test changes just what it is about. The padded ones show
  // that spaces around a value are ignored, and the empty optional stands for a key the model
  // lacks.
  std::map<std::string, std::optional<std::string>> m = {{"model_type", " sense_voice_ctc "},
                                                         {"lfr_window_size", " 7 "},
                                                         {"lfr_window_shift", "6"},
                                                         {"vocab_size", "9"},
                                                         {"normalize_samples", "1"},
                                                         {"lang_auto", "0"},
                                                         {"lang_zh", "3"},
                                                         {"lang_en", "4"},
                                                         {"lang_ja", "7"},
                                                         {"lang_ko", "11"},
                                                         {"lang_yue", "12"},
                                                         {"with_itn", "14"},
                                                         {"without_itn", "15"},
                                                         {"blank_id", std::nullopt}};
  std::string zeros, ones;
  // Both lists get 560 numbers, the length accepted with the window size of 7 above; a list of 559
  // is refused in the test below.
  for (int i = 0; i < 560; ++i) {
    zeros += i ? ",0" : "0";
    ones += i ? ",1" : "1";
  }
  m["neg_mean"] = zeros;
  m["inv_stddev"] = ones;
  // The changes go in last so that they replace the defaults; an empty optional turns a present
  // key into an absent one.
  for (auto& [k, v] : changes) m[k] = v;
  std::vector<std::optional<std::string>> out;
  // The reader takes its values by position, so they must be lined up in the order of its own key
  // list. A key that is not in the map comes out as absent.
  for (const std::string& key : sense_voice_metadata_keys()) out.push_back(m[key]);
  return out;
}

TEST(SenseVoiceReaders, SettingsComeFromTheModelsMetadata) {
  auto s = read_sense_voice_settings(metadata({}));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->lfr_window_size, 7U);
  EXPECT_EQ(s->blank_id, 0U);  // absent: 0
  // The positions are those of the language index, so a caller's 5 for yue selects the model's own
  // id 12.
  EXPECT_EQ(s->language_ids, (std::array<std::int32_t, 6>{0, 3, 4, 7, 11, 12}));
  EXPECT_TRUE(s->normalize_samples);
  EXPECT_EQ(read_sense_voice_settings(metadata({{"blank_id", " 2 "}}))->blank_id, 2U);
  std::string short_mean = "0";
  for (int i = 1; i < 559; ++i) short_mean += ",0";
  // Each row breaks one value of a set that is otherwise valid, so the failure can only come from
  // that key. A shift of 0 is a readable number but still refused, and blank_id may be absent but
  // not unreadable.
  const std::pair<std::string, std::optional<std::string>> bad[] = {
      {"model_type", "paraformer"},  {"lfr_window_shift", "0"},
      {"vocab_size", std::nullopt},  {"blank_id", "x"},
      {"without_itn", std::nullopt}, {"neg_mean", short_mean},
      {"lang_yue", "2147483648"},    {"normalize_samples", ""}};
  for (const auto& change : bad) {
    EXPECT_EQ(read_sense_voice_settings(metadata({change})).error(),
              SpeechErrorKind::model_load_failed)
        << change.first;
  }
}

TEST(SenseVoiceDecoding, CollapsesRepeatsAndDropsBlanksAndTags) {
  // Builds row-major scores with a single 1 per row: with a vocabulary of 9, a best id of 7 in row
  // 1 sets element 1 * 9 + 7 = 16.
  auto rows = [](std::vector<std::size_t> best, std::size_t vocab) {
    std::vector<float> s(best.size() * vocab, 0.0F);
    for (std::size_t r = 0; r < best.size(); ++r) s[r * vocab + best[r]] = 1.0F;
    return s;
  };
  // A blank between two equal ids keeps both: 0 7 7 0 7 gives 7 7, while an unbroken 7 7 7 gives
  // one 7.
  EXPECT_EQ(ctc_greedy_decode(rows({0, 7, 7, 0, 7}, 9), 5, 9, 0), (std::vector<std::size_t>{7, 7}));
  EXPECT_EQ(ctc_greedy_decode(rows({7, 7, 7}, 9), 3, 9, 0), (std::vector<std::size_t>{7}));
  // The scores hold three rows but only two frames are asked for, so the 8 in the last row is not
  // decoded.
  EXPECT_EQ(ctc_greedy_decode(rows({7, 0, 8}, 9), 2, 9, 0), (std::vector<std::size_t>{7}));
  // When all scores are equal the lowest id wins; 0 is kept here because the blank is 3.
  EXPECT_EQ(ctc_greedy_decode(std::vector<float>(9, 0.0F), 1, 9, 3), (std::vector<std::size_t>{0}));
  // A vocabulary of 0 gives no ids, even though frames and scores are present.
  EXPECT_TRUE(ctc_greedy_decode(std::vector<float>(4, 1.0F), 4, 0, 0).empty());

  const std::vector<std::string> tokens = {"<blk>",       "<|zh|>",      "<|NEUTRAL|>",
                                           "<|Speech|>",  "<|withitn|>", "\u2581hello",
                                           "\u2581world", "a<|x|>b",     "c<|open"};
  // The first four ids are dropped by position, not because they look like tags: the last case
  // below passes two plain words and gets an empty text.
  EXPECT_EQ(decode_speech_tokens(tokens, std::vector<std::size_t>{1, 2, 3, 4, 5, 6}),
            "hello world");
  EXPECT_EQ(decode_speech_tokens(tokens, std::vector<std::size_t>{1, 2, 3, 4, 7}), "ab");
  // The unclosed tag in token 8 removes everything after it in the joined text, including the
  // later "world".
  EXPECT_EQ(decode_speech_tokens(tokens, std::vector<std::size_t>{1, 2, 3, 4, 5, 8, 6}), "helloc");
  // Id 99 lies outside the token table and is passed over without failing the text.
  EXPECT_EQ(decode_speech_tokens(tokens, std::vector<std::size_t>{1, 2, 3, 4, 99, 6}), "world");
  EXPECT_EQ(decode_speech_tokens(tokens, std::vector<std::size_t>{5, 6}), "");
}

TEST(SenseVoiceDecoding, LanguagesAndThreads) {
  EXPECT_EQ(parse_speech_language(" yue "), 5);
  EXPECT_EQ(parse_speech_language("auto"), 0);
  EXPECT_FALSE(parse_speech_language("ZH").has_value());
  EXPECT_EQ(speech_thread_count(1), 1U);
  // Halving rounds down, so 5 gives 2 and 7 gives 3; 1 would give 0 and is raised to 1, and 16
  // would give 8 and is cut to 4.
  EXPECT_EQ(speech_thread_count(2), 1U);
  EXPECT_EQ(speech_thread_count(5), 2U);
  EXPECT_EQ(speech_thread_count(7), 3U);
  EXPECT_EQ(speech_thread_count(16), 4U);
}

class TinyRecognizer : public ::testing::Test {
 protected:
  // Without the runtime the tests are skipped, but with it a model that cannot be built is a
  // failure. Either way out of here keeps the test body from running.
  void SetUp() override {
    const char* lib = std::getenv("ORT_DYLIB_PATH");
    if (lib == nullptr || !fs::is_regular_file(lib)) {
      GTEST_SKIP() << "ORT_DYLIB_PATH does not name the ONNX Runtime library";
    }
    ASSERT_TRUE(test::make_tiny_speech_model(dir_.path())) << "python3-onnx is required";
    folder_ = dir_.path() / "tiny-speech";
  }

  std::shared_ptr<SenseVoiceRecognizer> load() {
    auto engine = load_sense_voice(folder_, "model.int8.onnx", "tokens.txt", 2);
    // The streamed part is evaluated only when the check fails, so `error()` is not read from a
    // loaded engine. The caller then gets null and must stop on it.
    EXPECT_TRUE(engine.has_value()) << static_cast<int>(engine.error());
    return engine ? *engine : nullptr;
  }

  lorvex::testing::TempDir dir_;
  fs::path folder_;
};

TEST_F(TinyRecognizer, TranscribesAnEspeakRecordingThroughTheSession) {
  auto engine = load();
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->intra_op_threads(), 2U);
  EXPECT_EQ(engine->settings().language_ids[2], 2);  // read through the metadata lookup
  auto wav = test::spoken_wav(dir_.path(), "hello there");
  ASSERT_TRUE(wav.has_value()) << "espeak-ng and sox are required";
  auto audio = validate_wav(*wav);
  ASSERT_TRUE(audio.has_value());
  auto english = engine->transcribe(audio->samples(), 2);
  ASSERT_TRUE(english.has_value());
  // Spoken rows read as words; the silences espeak leaves around and between them as blanks.
  EXPECT_FALSE(english->text.empty());
  // How many words appear depends on the pauses in the recording, so each word is checked but not
  // their number.
  std::istringstream words(english->text);
  std::string word;
  while (words >> word) EXPECT_EQ(word, "voice") << english->text;
  // 125 / 2000 is 1 / 16, so 16000 samples give 1000 ms; the integer division drops a part of a
  // millisecond.
  EXPECT_EQ(english->duration_ms, audio->sample_count() * 125 / 2000);
  // The same recording twice gives the same text (one session, deterministic).
  EXPECT_EQ(engine->transcribe(audio->samples(), 2)->text, english->text);
  // Chinese: every row blank; automatic: every row "voice", collapsed into one word.
  EXPECT_EQ(engine->transcribe(audio->samples(), 1)->text, "");
  EXPECT_EQ(engine->transcribe(audio->samples(), 0)->text, "voice");
  // Silence between two bursts of broadband sound is a gap between two words.
  auto gap = test::noise(8000, 12000);
  // At 16 samples per millisecond this is 500 ms of zeros. Its blank rows keep the two runs of
  // "voice" from collapsing into one.
  const auto quiet = std::vector<std::int16_t>(8000, 0);
  gap.insert(gap.end(), quiet.begin(), quiet.end());
  const auto second = test::noise(8000, 12000);
  gap.insert(gap.end(), second.begin(), second.end());
  const auto file = test::wav_file(gap);
  EXPECT_EQ(engine->transcribe(validate_wav(file)->samples(), 2)->text, "voice voice");
}

TEST_F(TinyRecognizer, ConcurrentCallsQueueOnTheSession) {
  auto engine = load();
  ASSERT_NE(engine, nullptr);
  const auto file = test::wav_file(test::noise(16000, 12000));
  const auto pcm = validate_wav(file)->samples();
  std::vector<std::string> texts(4);
  std::vector<std::thread> threads;
  // The vector has its full size before the first thread starts and each thread writes only its
  // own element, so the results need no lock. The index is captured by value because the loop goes
  // on changing it.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    threads.emplace_back(
        [&, i] { texts[i] = engine->transcribe(pcm, 2).value_or(Transcript{}).text; });
  }
  for (auto& t : threads) t.join();
  // A failed call left an empty text through `value_or`, so it shows up here as a mismatch.
  for (const auto& t : texts) EXPECT_EQ(t, "voice");
  // Fewer samples than one frame: no rows, an inference failure.
  EXPECT_EQ(engine->transcribe(std::vector<std::uint8_t>(100, 1), 2).error(),
            SpeechErrorKind::inference_failed);
}

TEST_F(TinyRecognizer, RefusesFoldersWhoseFilesDoNotAgree) {
  // One token short of the vocabulary.
  { std::ofstream(folder_ / "short.txt") << "<blk> 0\n<|zh|> 1\n"; }
  // The ids 0 and 1 are in order, so the file parses and is refused only against the model. The
  // inner braces close the stream, so the text is written before loading reads it.
  EXPECT_EQ(load_sense_voice(folder_, "model.int8.onnx", "short.txt", 1).error(),
            SpeechErrorKind::model_load_failed);
  EXPECT_EQ(load_sense_voice(folder_, "missing.onnx", "tokens.txt", 1).error(),
            SpeechErrorKind::model_load_failed);
  EXPECT_EQ(load_sense_voice(folder_, "model.int8.onnx", "missing.txt", 1).error(),
            SpeechErrorKind::model_load_failed);
  { std::ofstream(folder_ / "latin1.txt", std::ios::binary) << "\xff 0\n"; }
  // The byte 0xFF occurs in no valid UTF-8 text, though the line has the usual shape of a token
  // and its id.
  EXPECT_EQ(load_sense_voice(folder_, "model.int8.onnx", "latin1.txt", 1).error(),
            SpeechErrorKind::model_load_failed);
}

}  // namespace
}  // namespace lorvex::speech
