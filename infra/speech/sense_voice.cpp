// The local speech recogniser; see the header.
#include "infra/speech/sense_voice.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "core/base/utf8.h"
#include "core/helpers/unicode_text.h"
#include "infra/common/file_io.h"
#include "infra/speech/speech_features.h"

namespace lorvex::speech {
namespace {

// Turns PCM audio into text with an ONNX speech model. load_sense_voice reads the token list,
// opens the session and parses the model's metadata into settings, and it builds a recogniser only
// if all of them agree. transcribe then computes features, runs the model under a lock, checks the
// output's shape and reduces the scores to token ids and finally to text. The parsers are strict
// and refuse malformed values instead of substituting defaults, since later steps size buffers and
// index tables by these numbers.
const auto kLoadFailed = std::unexpected(SpeechErrorKind::model_load_failed);

// An optional sign (when allowed) and one or more ASCII digits, nothing else.
template <typename T>
std::optional<T> parse_integer(std::string_view text, bool allow_minus) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  // The sign is taken off by hand because from_chars rejects a leading plus. A second sign, as in
  // "+-5", then fails the digit check.
  if (text.front() == '+' || text.front() == '-') {
    if (text.front() == '-') {
      if (!allow_minus) return std::nullopt;
      negative = true;
    }
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // The minus goes back on before conversion so that the lowest value of a signed type still
  // parses; values out of range are refused.
  std::string digits = negative ? "-" + std::string(text) : std::string(text);
  T value{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// The order is a contract: read_sense_voice_settings addresses the values by position, so a key
// added or moved here must be changed there too.
const std::vector<std::string>& metadata_keys() {
  static const std::vector<std::string> keys = {
      "model_type", "lfr_window_size", "lfr_window_shift",  "neg_mean",
      "inv_stddev", "vocab_size",      "normalize_samples", "lang_auto",
      "lang_zh",    "lang_en",         "lang_ja",           "lang_ko",
      "lang_yue",   "with_itn",        "blank_id",          "without_itn"};
  return keys;
}

// A missing value becomes empty text, which the integer parsers refuse, so absent and blank
// metadata are treated alike.
std::string_view trimmed(const std::optional<std::string>& value) {
  return value ? helpers::trim_white_space(*value) : std::string_view();
}

}  // namespace

std::optional<SpeechLanguage> parse_speech_language(std::string_view text) {
  const std::string_view word = helpers::trim_white_space(text);
  for (std::size_t i = 0; i < kSpeechLanguageWords.size(); ++i) {
    // The position in the word list is cast straight to the enum, so both must keep the same
    // order.
    if (word == kSpeechLanguageWords[i]) return static_cast<SpeechLanguage>(i);
  }
  return std::nullopt;
}

// Half the processors, kept between 1 and 4: 1 gives 1, 6 gives 3 and 16 gives 4.
std::uint32_t speech_thread_count(unsigned processors) {
  return std::clamp<std::uint32_t>(processors / 2, 1, 4);
}

std::optional<std::vector<std::string>> parse_speech_tokens(std::string_view text) {
  std::vector<std::string> tokens;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    while (line.ends_with('\r')) line.remove_suffix(1);
    start = end + 1;
    if (!helpers::trim_white_space(line).empty()) {
      // Split at the last space, so a token may contain spaces itself. A space after the id leaves
      // nothing to parse and fails the whole list.
      const std::size_t space = line.rfind(' ');
      if (space == std::string_view::npos) return std::nullopt;
      auto id =
          parse_integer<std::uint64_t>(helpers::trim_white_space(line.substr(space + 1)), false);
      // Ids must run 0, 1, 2 and so on in file order, because a token's place in the vector is
      // later used as its id. A gap, duplicate or reordered line refuses the list.
      if (!id || *id != tokens.size()) return std::nullopt;
      tokens.emplace_back(line.substr(0, space));
    }
    if (end == text.size()) break;
  }
  if (tokens.empty()) return std::nullopt;
  return tokens;
}

std::expected<std::uint64_t, SpeechErrorKind> parse_meta_u64(std::string_view text) {
  auto v = parse_integer<std::uint64_t>(text, false);
  if (!v) return kLoadFailed;
  return *v;
}

std::expected<std::int64_t, SpeechErrorKind> parse_meta_i64(std::string_view text) {
  auto v = parse_integer<std::int64_t>(text, true);
  if (!v) return kLoadFailed;
  return *v;
}

std::expected<std::int32_t, SpeechErrorKind> parse_meta_i32(std::string_view text) {
  auto v = parse_integer<std::int32_t>(text, true);
  if (!v) return kLoadFailed;
  return *v;
}

// Each item is trimmed and must be a complete number; an empty item, such as after a trailing
// comma, or a count other than `expected` fails the list.
std::expected<std::vector<float>, SpeechErrorKind> parse_meta_f32_list(std::string_view text,
                                                                       std::size_t expected) {
  std::vector<float> values;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    const std::string_view item = helpers::trim_white_space(text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    float value = 0;
    auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), value);
    if (item.empty() || ec != std::errc() || end != item.data() + item.size()) return kLoadFailed;
    values.push_back(value);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (values.size() != expected) return kLoadFailed;
  return values;
}

std::span<const std::string> sense_voice_metadata_keys() { return metadata_keys(); }

// Takes the values in metadata_keys order. All are required except blank_id, which keeps the
// struct's default when missing or blank.
std::expected<SenseVoiceSettings, SpeechErrorKind> read_sense_voice_settings(
    std::span<const std::optional<std::string>> v) {
  if (v.size() != metadata_keys().size()) return kLoadFailed;
  if (trimmed(v[0]) != "sense_voice_ctc") return kLoadFailed;
  SenseVoiceSettings s;
  auto window = parse_meta_u64(trimmed(v[1]));
  auto shift = parse_meta_u64(trimmed(v[2]));
  // Zero sizes are refused, and the cap of 1024 holds the expected list length below to at most
  // 81,920.
  if (!window || !shift || *window == 0 || *shift == 0 || *window > 1024) return kLoadFailed;
  s.lfr_window_size = *window;
  s.lfr_window_shift = *shift;
  // Both lists must hold 80 values for each frame in the window: a window of 7 needs 560.
  const std::size_t dims = 80 * s.lfr_window_size;
  auto neg_mean = parse_meta_f32_list(v[3] ? *v[3] : "", dims);
  auto inv_stddev = parse_meta_f32_list(v[4] ? *v[4] : "", dims);
  if (!neg_mean || !inv_stddev) return kLoadFailed;
  s.neg_mean = std::move(*neg_mean);
  s.inv_stddev = std::move(*inv_stddev);
  auto vocab = parse_meta_u64(trimmed(v[5]));
  if (!vocab || *vocab == 0) return kLoadFailed;
  s.vocab_size = *vocab;
  auto normalize = parse_meta_i64(trimmed(v[6]));
  if (!normalize) return kLoadFailed;
  s.normalize_samples = *normalize != 0;
  for (std::size_t i = 0; i < 6; ++i) {
    // Positions 7 to 12 are the six language entries, from lang_auto to lang_yue.
    auto id = parse_meta_i32(trimmed(v[7 + i]));
    if (!id) return kLoadFailed;
    s.language_ids[i] = *id;
  }
  auto with_itn = parse_meta_i32(trimmed(v[13]));
  if (!with_itn) return kLoadFailed;
  s.with_itn = *with_itn;
  if (!trimmed(v[14]).empty()) {
    auto blank = parse_meta_u64(trimmed(v[14]));
    if (!blank) return kLoadFailed;
    s.blank_id = *blank;
  }
  auto without_itn = parse_meta_i32(trimmed(v[15]));
  if (!without_itn) return kLoadFailed;
  s.without_itn = *without_itn;
  return s;
}

// Takes the best-scoring id of each row, then drops blanks and immediate repeats. With blank 0,
// the rows 5 5 0 5 7 give 5 5 7.
std::vector<std::size_t> ctc_greedy_decode(std::span<const float> scores, std::size_t frames,
                                           std::size_t vocab, std::size_t blank) {
  std::vector<std::size_t> ids;
  if (vocab == 0) return ids;
  // Limited to whole rows present in `scores`, so a short buffer is never read past its end.
  const std::size_t rows = std::min(scores.size() / vocab, frames);
  std::size_t previous = blank;
  for (std::size_t r = 0; r < rows; ++r) {
    const float* row = scores.data() + r * vocab;
    const std::size_t best = static_cast<std::size_t>(std::max_element(row, row + vocab) - row);
    if (best != blank && best != previous) ids.push_back(best);
    // Blanks are remembered too; that is what lets a token separated from its twin by a blank
    // count twice.
    previous = best;
  }
  return ids;
}

std::string decode_speech_tokens(std::span<const std::string> tokens,
                                 std::span<const std::size_t> ids) {
  std::string joined;
  // The first four decoded ids are left out of the text, and ids past the token list are ignored.
  for (std::size_t i = 4; i < ids.size(); ++i) {
    if (ids[i] < tokens.size()) joined += tokens[ids[i]];
  }
  std::string spaced;
  // This marker inside tokens stands for a word start and becomes a space. Joining comes first, so
  // "▁he", "llo" and "▁you" give "hello you" after the final trim.
  constexpr std::string_view kWordStart = "\u2581";
  for (std::size_t pos = 0; pos < joined.size();) {
    if (std::string_view(joined).substr(pos).starts_with(kWordStart)) {
      spaced.push_back(' ');
      pos += kWordStart.size();
    } else {
      spaced.push_back(joined[pos++]);
    }
  }
  // Removes every "<|...|>" tag: "<|en|>hello" becomes "hello". With an opening that is never
  // closed, the rest of the text is dropped.
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = spaced.find("<|", pos);
    if (open == std::string::npos) {
      out.append(spaced, pos);
      break;
    }
    out.append(spaced, pos, open - pos);
    const std::size_t close = spaced.find("|>", open + 2);
    if (close == std::string::npos) break;
    pos = close + 2;
  }
  return std::string(helpers::trim_white_space(out));
}

SenseVoiceRecognizer::SenseVoiceRecognizer(onnx::OnnxSession session, SenseVoiceSettings settings,
                                           std::vector<std::string> tokens)
    : session_(std::move(session)), settings_(std::move(settings)), tokens_(std::move(tokens)) {}

std::expected<Transcript, SpeechErrorKind> SenseVoiceRecognizer::transcribe(
    std::span<const std::uint8_t> pcm, SpeechLanguage language) const {
  const auto failed = std::unexpected(SpeechErrorKind::inference_failed);
  const SpeechFeatures features = compute_speech_features(
      pcm,
      SpeechFeatureParams{settings_.normalize_samples, settings_.lfr_window_size,
                          settings_.lfr_window_shift, settings_.neg_mean, settings_.inv_stddev});
  // The row count is sent to the model as a 32-bit integer, so it must fit, and there has to be at
  // least one row.
  if (features.rows == 0 ||
      features.rows > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return failed;
  }
  const auto rows = static_cast<std::int32_t>(features.rows);
  // A language value outside the table falls back to entry 0, lang_auto.
  const std::int32_t language_id = settings_.language_ids[language < 6 ? language : 0];
  const std::int32_t text_norm = settings_.with_itn;
  // The tensors point at the features and the local values above, which must stay alive until the
  // run is over.
  const std::vector<onnx::TensorInput> inputs = {
      {"x",
       {1, rows, static_cast<std::int64_t>(features.dims)},
       onnx::kOrtTensorFloat,
       features.data.data(),
       features.data.size()},
      {"x_length", {1}, onnx::kOrtTensorInt32, &rows, 1},
      {"language", {1}, onnx::kOrtTensorInt32, &language_id, 1},
      {"text_norm", {1}, onnx::kOrtTensorInt32, &text_norm, 1},
  };
  // Features are computed before the lock is taken, so concurrent calls queue only for the session
  // and what follows.
  std::lock_guard lock(session_lock_);
  const auto outputs = session_.output_names();
  if (outputs.empty()) return failed;
  const std::vector<std::string> first = {outputs.front()};
  auto result = session_.run_tensors(inputs, first);
  if (!result || result->size() != 1) return failed;
  const onnx::FloatOutput& scores = result->front();
  // The model is expected to return four positions more than the feature rows. The exact shape and
  // size check below is what makes the row arithmetic in the decoder valid.
  const std::size_t positions = features.rows + 4;
  if (scores.shape.size() != 3 || scores.shape[0] != 1 ||
      scores.shape[1] != static_cast<std::int64_t>(positions) ||
      scores.shape[2] != static_cast<std::int64_t>(settings_.vocab_size) ||
      scores.data.size() != positions * settings_.vocab_size) {
    return failed;
  }
  const auto ids =
      ctc_greedy_decode(scores.data, positions, settings_.vocab_size, settings_.blank_id);
  // Two bytes make one sample. The duration is a sixteenth of the sample count, which is
  // milliseconds at 16 kHz: 32,000 bytes are 16,000 samples and give 1000.
  const std::size_t samples = pcm.size() / 2;
  return Transcript{decode_speech_tokens(tokens_, ids), samples * 125 / 2000};
}

std::expected<std::shared_ptr<SenseVoiceRecognizer>, SpeechErrorKind> load_sense_voice(
    const std::filesystem::path& folder, std::string_view model_file, std::string_view tokens_file,
    std::uint32_t intra_op_threads) {
  auto text = common::read_file(folder / tokens_file);
  // The token file is checked before the costly session is created, so a bad list fails early.
  if (!text || !base::is_valid_utf8(*text)) return kLoadFailed;
  auto tokens = parse_speech_tokens(*text);
  if (!tokens) return kLoadFailed;
  auto session = onnx::create_onnx_session(folder / model_file, intra_op_threads, false, 0);
  if (!session) {
    // A missing engine is reported separately from a broken model; other session errors become a
    // plain load failure.
    if (session.error().code == "RAG_ENGINE_NOT_INSTALLED") {
      return std::unexpected(SpeechErrorKind::engine_not_installed);
    }
    return kLoadFailed;
  }
  auto values = session->custom_metadata(metadata_keys());
  if (!values) return kLoadFailed;
  auto settings = read_sense_voice_settings(*values);
  if (!settings) return std::unexpected(settings.error());
  // The model's vocabulary and the token list must be the same size, so that every id the decoder
  // can produce has a token.
  if (settings->vocab_size != tokens->size()) return kLoadFailed;
  return std::make_shared<SenseVoiceRecognizer>(std::move(*session), std::move(*settings),
                                                std::move(*tokens));
}

}  // namespace lorvex::speech
