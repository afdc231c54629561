// The local speech recogniser: a SenseVoice CTC model run by ONNX Runtime. Loading reads the
// token table and the model's custom metadata (feature settings, language and normalisation ids,
// vocabulary size); `transcribe` computes the features, runs the session under its lock, decodes
// the scores greedily and turns the token ids into text with the tags removed.
//
// A recogniser is shared by reference count: whoever holds it may keep transcribing after the
// engine slot let it go. One inference runs at a time per recogniser; the features are computed
// outside the lock.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/onnx/onnx_session.h"
#include "infra/speech/speech_errors.h"

namespace lorvex::speech {

// Language index: 0 auto, 1 zh, 2 en, 3 ja, 4 ko, 5 yue.
using SpeechLanguage = std::uint8_t;
inline constexpr std::array<std::string_view, 6> kSpeechLanguageWords = {"auto", "zh", "en",
                                                                         "ja",   "ko", "yue"};
// The index of a trimmed language word; none for anything else (upper case included).
std::optional<SpeechLanguage> parse_speech_language(std::string_view text);

class SpeechRecognizer {
 public:
  virtual ~SpeechRecognizer() = default;
  // `pcm` is the WAV data chunk. An empty text is a result; every failure is inference_failed.
  virtual std::expected<Transcript, SpeechErrorKind> transcribe(std::span<const std::uint8_t> pcm,
                                                                SpeechLanguage language) const = 0;
};

struct SenseVoiceSettings {
  std::vector<float> neg_mean;
  std::vector<float> inv_stddev;
  std::size_t lfr_window_size = 0;
  std::size_t lfr_window_shift = 0;
  std::size_t vocab_size = 0;
  std::size_t blank_id = 0;
  bool normalize_samples = false;
  std::array<std::int32_t, 6> language_ids{};  // auto, zh, en, ja, ko, yue
  std::int32_t with_itn = 0;
  std::int32_t without_itn = 0;
};

class SenseVoiceRecognizer final : public SpeechRecognizer {
 public:
  SenseVoiceRecognizer(onnx::OnnxSession session, SenseVoiceSettings settings,
                       std::vector<std::string> tokens);
  std::expected<Transcript, SpeechErrorKind> transcribe(std::span<const std::uint8_t> pcm,
                                                        SpeechLanguage language) const override;
  const SenseVoiceSettings& settings() const { return settings_; }
  std::uint32_t intra_op_threads() const { return session_.intra_op_threads(); }

 private:
  mutable std::mutex session_lock_;
  onnx::OnnxSession session_;
  SenseVoiceSettings settings_;
  std::vector<std::string> tokens_;
};

// Loads the recogniser from a model folder: the token file and the model file by name (both
// already checked safe). engine_not_installed when ONNX Runtime cannot be loaded, else
// model_load_failed for every other failure.
std::expected<std::shared_ptr<SenseVoiceRecognizer>, SpeechErrorKind> load_sense_voice(
    const std::filesystem::path& folder, std::string_view model_file, std::string_view tokens_file,
    std::uint32_t intra_op_threads);

// Half the processors, at least 1 and at most 4.
std::uint32_t speech_thread_count(unsigned processors);

// --- The steps, for their tests -----------------------------------------------------------

// One token per non-blank line: "<text> <id>", split at the last space, ids 0, 1, 2 ... in
// order; none for a malformed file or one without tokens.
std::optional<std::vector<std::string>> parse_speech_tokens(std::string_view text);

// The typed metadata readers; every failure is model_load_failed.
std::expected<std::uint64_t, SpeechErrorKind> parse_meta_u64(std::string_view text);
std::expected<std::int64_t, SpeechErrorKind> parse_meta_i64(std::string_view text);
std::expected<std::int32_t, SpeechErrorKind> parse_meta_i32(std::string_view text);
std::expected<std::vector<float>, SpeechErrorKind> parse_meta_f32_list(std::string_view text,
                                                                       std::size_t expected);
// The settings from the metadata values of `sense_voice_metadata_keys()`, in that order (none for
// a key the model lacks).
std::span<const std::string> sense_voice_metadata_keys();
std::expected<SenseVoiceSettings, SpeechErrorKind> read_sense_voice_settings(
    std::span<const std::optional<std::string>> values);

// Greedy CTC: the best id of each of the first `frames` rows, repeats and blanks dropped.
std::vector<std::size_t> ctc_greedy_decode(std::span<const float> scores, std::size_t frames,
                                           std::size_t vocab, std::size_t blank);
// Skips the four tag ids, joins the token texts, turns U+2581 into spaces, removes "<|...|>"
// tags (an unclosed one drops the rest) and trims.
std::string decode_speech_tokens(std::span<const std::string> tokens,
                                 std::span<const std::size_t> ids);

}  // namespace lorvex::speech
