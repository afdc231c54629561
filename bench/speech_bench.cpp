// The local recogniser on a 10-second recording, against the raw ONNX Runtime session fed the
// same features: the recogniser's own work around the session (tensors, output checks, decoding)
// should cost at most a few per cent. The model is the tiny SenseVoice-shaped one of
// testdata/models/make_speech_model.py (built at start with Debian's python3-onnx); the
// recording is broadband sound with pauses.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "infra/speech/sense_voice.h"
#include "infra/speech/speech_features.h"
#include "infra/testing/speech_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace lorvex::speech;

struct Fixture {
  fs::path dir;
  std::shared_ptr<SenseVoiceRecognizer> engine;
  std::optional<lorvex::onnx::OnnxSession> raw;
  std::vector<std::uint8_t> pcm;
};

Fixture* fixture() {
  static Fixture* f = [] {
    auto* out = new Fixture;
    out->dir = fs::temp_directory_path() / ("lorvex-speech-bench-" + std::to_string(getpid()));
    fs::create_directories(out->dir);
    if (!test::make_tiny_speech_model(out->dir)) return out;
    const fs::path folder = out->dir / "tiny-speech";
    auto engine = load_sense_voice(folder, "model.int8.onnx", "tokens.txt", 1);
    if (!engine) return out;
    out->engine = *engine;
    auto raw = lorvex::onnx::create_onnx_session(folder / "model.int8.onnx", 1, false, 0);
    if (raw) out->raw.emplace(std::move(*raw));
    std::vector<std::int16_t> samples;
    for (int i = 0; i < 10; ++i) {
      const auto burst = test::noise(12000, 9000);
      samples.insert(samples.end(), burst.begin(), burst.end());
      samples.insert(samples.end(), 4000, 0);
    }
    for (std::int16_t s : samples) test::put_u16(out->pcm, static_cast<std::uint16_t>(s));
    return out;
  }();
  return f;
}

void BM_Speech_Features(benchmark::State& state) {
  Fixture* f = fixture();
  if (!f->engine) return state.SkipWithError("no model (python3-onnx, ORT_DYLIB_PATH)");
  const auto& s = f->engine->settings();
  for (auto _ : state) {
    auto features = compute_speech_features(f->pcm, {s.normalize_samples, s.lfr_window_size,
                                                     s.lfr_window_shift, s.neg_mean, s.inv_stddev});
    benchmark::DoNotOptimize(features);
  }
}
BENCHMARK(BM_Speech_Features)->Unit(benchmark::kMillisecond);

// The features, then the session run directly: the floor the recogniser is measured against.
void BM_Speech_RawSession(benchmark::State& state) {
  Fixture* f = fixture();
  if (!f->engine || !f->raw) return state.SkipWithError("no model");
  const auto& s = f->engine->settings();
  const std::vector<std::string> outputs = {"logits"};
  for (auto _ : state) {
    auto features = compute_speech_features(f->pcm, {s.normalize_samples, s.lfr_window_size,
                                                     s.lfr_window_shift, s.neg_mean, s.inv_stddev});
    const auto rows = static_cast<std::int32_t>(features.rows);
    const std::int32_t language = s.language_ids[2];
    const std::int32_t norm = s.with_itn;
    const std::vector<lorvex::onnx::TensorInput> inputs = {
        {"x",
         {1, rows, static_cast<std::int64_t>(features.dims)},
         lorvex::onnx::kOrtTensorFloat,
         features.data.data(),
         features.data.size()},
        {"x_length", {1}, lorvex::onnx::kOrtTensorInt32, &rows, 1},
        {"language", {1}, lorvex::onnx::kOrtTensorInt32, &language, 1},
        {"text_norm", {1}, lorvex::onnx::kOrtTensorInt32, &norm, 1}};
    auto result = f->raw->run_tensors(inputs, outputs);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_Speech_RawSession)->Unit(benchmark::kMillisecond);

void BM_Speech_Recognizer(benchmark::State& state) {
  Fixture* f = fixture();
  if (!f->engine) return state.SkipWithError("no model");
  for (auto _ : state) {
    auto text = f->engine->transcribe(f->pcm, 2);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_Speech_Recognizer)->Unit(benchmark::kMillisecond);

}  // namespace
