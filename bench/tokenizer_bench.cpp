// Tokenisation alone, on one core: megabytes of mixed English and Chinese text per second
// through a generated BERT WordPiece tokenizer of realistic size (about 30,000 pieces, BERT
// normaliser, template post-processing) and a generated SentencePiece-style Unigram tokenizer,
// and - when the llama.cpp vocabularies are installed - through the real BGE WordPiece and
// XLM-R Unigram (precompiled charsmap) vocabularies converted by
// testdata/models/make_tokenizer_fixtures.py. The documents are generated from a fixed seed.
//
// BM_VsReference_* put the real vocabularies beside the reference library (the Hugging Face
// tokenizers Node addon that scripts/setup unpacks into .deps/tokenizers-node) in the same run:
// bench/tokenizer_reference.mjs encodes the same documents on one thread (RAYON_NUM_THREADS=1,
// the CPU set of this process), round after round, and the ids of both sides must be identical.
// Counters: `ours_ms` and `reference_ms` per round (medians), `x_reference` their ratio and the
// goal `limit` (5). Run it pinned to one core (taskset -c N).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "infra/common/file_io.h"
#include "infra/tokenizer/tokenizer.h"

namespace {

using lorvex::tokenizer::Tokenizer;
using nlohmann::json;

// Times encoding with two generated tokenizer definitions and with converted real vocabularies,
// and compares the latter with a reference library. A definition reaches the runner as JSON text;
// the runner loads it and cuts about 1 MiB of fixed-seed text into documents before the timed
// loop. An empty definition means the vocabulary could not be had, and the benchmark is then
// skipped. The comparison writes its inputs to a temporary folder, lets a child process encode
// them, encodes them itself and checks both sets of ids.
struct Rng {
  // A xorshift generator must not start at zero: each step would then give zero again.
  std::uint64_t state = 12345;
  std::uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

// `word` draws with the literal bound 20, so that number has to change together with this list.
const char* const kSyllables[] = {"ka",  "to",  "ri",  "ne", "sa", "mo", "lu", "pe", "di", "ga",
                                  "shi", "ven", "tor", "al", "er", "in", "on", "ex", "qu", "th"};

std::string word(Rng& rng) {
  std::string w;
  std::size_t n = 1 + rng.below(4);
  for (std::size_t i = 0; i < n; ++i) w += kSyllables[rng.below(20)];
  return w;
}

std::string cjk(Rng& rng) {
  std::string s;
  // The 3,000 code points from U+4E00 to U+59B7 all take three bytes in UTF-8. U+4E00 becomes E4
  // B8 80: the top four bits go into the first byte and six bits into each of the others.
  char32_t c = 0x4E00 + static_cast<char32_t>(rng.below(3000));
  s += static_cast<char>(0xE0 | (c >> 12));
  s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  s += static_cast<char>(0x80 | (c & 0x3F));
  return s;
}

// About `bytes` of text: sentences of syllable words, capitals, punctuation, numbers and CJK.
std::string corpus(std::size_t bytes) {
  Rng rng;
  std::string text;
  while (text.size() < bytes) {
    std::size_t n = 5 + rng.below(15);
    for (std::size_t i = 0; i < n; ++i) {
      std::string w = rng.below(6) == 0 ? cjk(rng) + cjk(rng) : word(rng);
      if (i == 0 && w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 32);
      if (rng.below(15) == 0) w = std::to_string(rng.below(10000));
      text += w;
      text += rng.below(8) == 0 ? ", " : " ";
    }
    text += ". ";
  }
  return text;
}

json wordpiece_doc() {
  Rng rng;
  json vocab = json::object();
  std::uint32_t id = 0;
  // The template and the added tokens below name [CLS] as id 2 and [SEP] as id 3, which holds only
  // while this list comes first and keeps its order.
  for (const char* s : {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"}) vocab[s] = id++;
  // With each letter and digit present both as a word start and as a ## continuation, an ASCII
  // word that matches no longer piece can still be split instead of becoming [UNK].
  for (char c = 'a'; c <= 'z'; ++c) {
    vocab[std::string(1, c)] = id++;
    vocab["##" + std::string(1, c)] = id++;
  }
  for (char c = '0'; c <= '9'; ++c) {
    vocab[std::string(1, c)] = id++;
    vocab["##" + std::string(1, c)] = id++;
  }
  for (const char* p : {",", ".", "!", "?"}) vocab[p] = id++;
  for (char32_t c = 0x4E00; c < 0x4E00 + 3000; ++c) {
    std::string s;
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
    vocab[s] = id++;
  }
  for (const char* s : kSyllables) {
    vocab[s] = id++;
    vocab[std::string("##") + s] = id++;
  }
  // The fixed entries above take ids 0 to 3120. A repeated word is skipped without using an id, so
  // the ids stay dense up to 29999.
  while (id < 30000) {
    std::string w = word(rng);
    if (!vocab.contains(w)) vocab[w] = id++;
  }
  json tpl_single = json::array({{{"SpecialToken", {{"id", "[CLS]"}, {"type_id", 0}}}},
                                 {{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
                                 {{"SpecialToken", {{"id", "[SEP]"}, {"type_id", 0}}}}});
  return {{"normalizer",
           {{"type", "BertNormalizer"},
            {"clean_text", true},
            {"handle_chinese_chars", true},
            {"strip_accents", nullptr},
            {"lowercase", true}}},
          {"pre_tokenizer", {{"type", "BertPreTokenizer"}}},
          {"post_processor",
           {{"type", "TemplateProcessing"},
            {"single", tpl_single},
            {"pair", tpl_single},
            {"special_tokens",
             {{"[CLS]", {{"id", "[CLS]"}, {"ids", {2}}, {"tokens", {"[CLS]"}}}},
              {"[SEP]", {{"id", "[SEP]"}, {"ids", {3}}, {"tokens", {"[SEP]"}}}}}}}},
          {"added_tokens", json::array({{{"id", 2}, {"content", "[CLS]"}, {"special", true}},
                                        {{"id", 3}, {"content", "[SEP]"}, {"special", true}}})},
          {"model",
           {{"type", "WordPiece"},
            {"unk_token", "[UNK]"},
            {"continuing_subword_prefix", "##"},
            {"max_input_chars_per_word", 100},
            {"vocab", vocab}}}};
}

json unigram_doc() {
  Rng rng;
  // A piece's position is its id here, so <unk> has to stay fourth to match `unk_id` 3. The
  // explicit json::array matters too: nlohmann would read a plain list of string-first pairs as an
  // object.
  json vocab = json::array({{"<s>", 0.0}, {"<pad>", 0.0}, {"</s>", 0.0}, {"<unk>", 0.0}});
  for (char c = 'a'; c <= 'z'; ++c) vocab.push_back({std::string(1, c), -8.0});
  for (char c = 'A'; c <= 'Z'; ++c) vocab.push_back({std::string(1, c), -9.0});
  for (char c = '0'; c <= '9'; ++c) vocab.push_back({std::string(1, c), -8.0});
  for (const char* p : {",", ".", "\xE2\x96\x81"}) vocab.push_back({p, -5.0});
  // Draws can repeat, so some of the 3,000 characters may be listed twice and others not at all; a
  // missing one falls to the unknown piece.
  for (int i = 0; i < 3000; ++i) vocab.push_back({cjk(rng), -10.0});
  for (int i = 0; i < 20000; ++i) {
    std::string w = word(rng);
    // Half of the words carry the marker that stands for a space, so they can match at a word
    // start. Longer words score lower but still beat their letters: "ka" costs 6.5 as one piece
    // against 16 as two letters of 8 each.
    vocab.push_back({(i % 2 ? "\xE2\x96\x81" : "") + w, -6.0 - static_cast<double>(w.size()) / 4});
  }
  return {{"normalizer", {{"type", "NFKC"}}},
          {"pre_tokenizer",
           {{"type", "Metaspace"},
            {"replacement", "\xE2\x96\x81"},
            {"prepend_scheme", "always"},
            {"split", true}}},
          {"model", {{"type", "Unigram"}, {"unk_id", 3}, {"vocab", vocab}}}};
}

// The real vocabularies as tokenizer.json texts, converted once; empty when unavailable.
std::string real_tokenizer(const std::string& name) {
  // The conversion runs on the first call and its folder is reused later. A failure is kept as
  // well: the empty path then makes each later call return an empty text.
  static const std::filesystem::path dir = [] {
    std::string src = std::getenv("LORVEX_SOURCE_DIR") != nullptr
                          ? std::getenv("LORVEX_SOURCE_DIR")
                          : std::filesystem::path(__FILE__).parent_path().parent_path().string();
    const char* llama = std::getenv("LORVEX_LLAMA_SRC_DIR");
    std::string llama_src = llama != nullptr ? llama : src + "/.deps/llama-src";
    char tmpl[] = "/tmp/lorvex-tok-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return std::filesystem::path();
    std::string cmd = "/usr/bin/python3 '" + src +
                      "/testdata/models/make_tokenizer_fixtures.py' '" + tmpl + "' '" + llama_src +
                      "' > /dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return std::filesystem::path();
    return std::filesystem::path(tmpl);
  }();
  if (dir.empty()) return {};
  return lorvex::common::read_file(dir / "tokenizers" / (name + ".json")).value_or(std::string());
}

void run_text(benchmark::State& state, const std::string& document) {
  if (document.empty()) {
    state.SkipWithError("the vocabulary is not installed");
    return;
  }
  auto tok = Tokenizer::from_json(document);
  if (!tok) {
    state.SkipWithError(tok.error().message.c_str());
    return;
  }
  const std::string text = corpus(1 << 20);
  // Documents of about 2 KB, as chunks are.
  std::vector<std::string_view> docs;
  for (std::size_t pos = 0; pos < text.size(); pos += 2048) {
    docs.push_back(
        std::string_view(text).substr(pos, std::min<std::size_t>(2048, text.size() - pos)));
  }
  std::size_t tokens = 0;
  for (auto _ : state) {
    for (auto d : docs) {
      auto e = tok->encode(d, true);
      tokens += e ? e->ids.size() : 0;
      benchmark::DoNotOptimize(e);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  // `tokens` adds up over all iterations, which is what the rate counter needs, since it divides
  // by the time of the whole run. A failed encode adds nothing.
  state.counters["tokens/s"] =
      benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
}

void run(benchmark::State& state, const json& doc) { run_text(state, doc.dump()); }

std::string source_dir() {
  return std::getenv("LORVEX_SOURCE_DIR") != nullptr
             ? std::getenv("LORVEX_SOURCE_DIR")
             : std::filesystem::path(__FILE__).parent_path().parent_path().string();
}

// Takes a copy so that sorting leaves the caller's samples in order. Fifteen samples give the
// eighth smallest; an even count gives the upper of the two middle values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Both sides over the same 2 KB documents: the reference library in a child process, then ours
// for as many rounds; the ids of the last round of each must be the same.
void run_against_reference(benchmark::State& state, const std::string& name) {
  const std::string document = real_tokenizer(name);
  if (document.empty()) {
    state.SkipWithError("the vocabulary is not installed");
    return;
  }
  const std::string src = source_dir();
  const std::string addon = src + "/.deps/tokenizers-node";
  if (!std::filesystem::exists(addon + "/tokenizers.linux-x64-gnu.node")) {
    state.SkipWithError("the reference library is not installed (scripts/setup)");
    return;
  }
  auto tok = Tokenizer::from_json(document);
  if (!tok) {
    state.SkipWithError(tok.error().message.c_str());
    return;
  }
  const std::string text = corpus(1 << 20);
  std::vector<std::string> docs;
  for (std::size_t pos = 0; pos < text.size(); pos += 2048) {
    // The end moves past continuation bytes to keep each document valid UTF-8, which the JSON dump
    // below requires: nlohmann throws on a broken sequence.
    std::size_t end = std::min(pos + 2048, text.size());
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    docs.push_back(text.substr(pos, end - pos));
    // The loop header adds 2048 again, so this makes the next document start at `end`. When `end`
    // is below 2048 the subtraction wraps around and the addition wraps it back: end 1000 gives
    // 1000.
    pos = end - 2048;
  }
  char tmpl[] = "/tmp/lorvex-tok-ref-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::filesystem::path dir(tmpl);
  // Each stream is a temporary that is closed at the end of its statement, so both files are
  // complete before the child process opens them.
  std::ofstream(dir / "tokenizer.json") << document;
  std::ofstream(dir / "docs.json") << json(docs).dump();
  constexpr int kRounds = 5;
  const std::string cmd = "RAYON_NUM_THREADS=1 TOKENIZERS_PARALLELISM=false node '" + src +
                          "/bench/tokenizer_reference.mjs' '" + addon + "' '" +
                          (dir / "tokenizer.json").string() + "' '" + (dir / "docs.json").string() +
                          "' " + std::to_string(kRounds) + " '" + (dir / "out.json").string() + "'";
  std::vector<double> ours, reference;
  bool same = true;
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("the reference library did not run");
      break;
    }
    // Parsing does not throw here: broken JSON gives a discarded value that is not an object, and
    // a missing file gives {}, which lacks the keys. Both end in the error below.
    const json out =
        json::parse(lorvex::common::read_file(dir / "out.json").value_or("{}"), nullptr, false);
    if (!out.is_object() || !out.contains("seconds") || !out.contains("ids")) {
      state.SkipWithError("the reference library wrote no result");
      break;
    }
    for (double s : out["seconds"]) reference.push_back(s);
    std::vector<std::vector<std::int64_t>> ids;
    for (int r = 0; r < kRounds; ++r) {
      const auto start = std::chrono::steady_clock::now();
      // Cleared per round, so the last round's ids remain for the comparison; the clearing and
      // copying count in our time.
      ids.clear();
      for (const std::string& d : docs) {
        auto e = tok->encode(d, true);
        ids.push_back(e ? e->ids : std::vector<std::int64_t>{});
      }
      ours.push_back(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    const auto& theirs = out["ids"];
    // The sizes are compared first because the loop indexes `theirs` by our count. `same` is never
    // set back to true, so a difference in one iteration fails the whole benchmark.
    same = same && theirs.size() == ids.size();
    for (std::size_t i = 0; same && i < ids.size(); ++i) {
      same = theirs[i].get<std::vector<std::int64_t>>() == ids[i];
      if (!same) std::fprintf(stderr, "%s: document %zu encodes differently\n", name.c_str(), i);
    }
  }
  // The failures inside the loop use break rather than return so that this removal still runs.
  std::filesystem::remove_all(dir);
  if (!same) state.SkipWithError("the ids differ from the reference library's");
  state.counters["ours_ms"] = 1000 * median(ours);
  state.counters["reference_ms"] = 1000 * median(reference);
  // Reference time over ours: 50 ms against 10 ms gives 5. The guard covers a loop that stopped
  // before timing a round, where the median of no samples is 0.
  state.counters["x_reference"] = median(ours) > 0 ? median(reference) / median(ours) : 0;
  state.counters["limit"] = 5;
  state.counters["documents"] = static_cast<double>(docs.size());
}

void BM_WordPieceOneCore(benchmark::State& state) { run(state, wordpiece_doc()); }
void BM_UnigramOneCore(benchmark::State& state) { run(state, unigram_doc()); }

void BM_RealBgeWordPieceOneCore(benchmark::State& state) {
  run_text(state, real_tokenizer("real-bert-bge"));
}
void BM_RealXlmrUnigramOneCore(benchmark::State& state) {
  run_text(state, real_tokenizer("real-xlmr"));
}
void BM_RealQwenBpeOneCore(benchmark::State& state) {
  run_text(state, real_tokenizer("real-qwen2"));
}

void BM_VsReference_BgeWordPiece(benchmark::State& state) {
  run_against_reference(state, "real-bert-bge");
}
void BM_VsReference_XlmrUnigram(benchmark::State& state) {
  run_against_reference(state, "real-xlmr");
}
void BM_VsReference_QwenBpe(benchmark::State& state) { run_against_reference(state, "real-qwen2"); }

// Each iteration starts the child again and runs five rounds on our side, so three iterations give
// 15 samples for our median. The wall time the library prints includes the child process, so the
// counters are the figures to compare.
BENCHMARK(BM_VsReference_BgeWordPiece)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_VsReference_XlmrUnigram)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_VsReference_QwenBpe)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WordPieceOneCore)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnigramOneCore)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RealBgeWordPieceOneCore)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RealXlmrUnigramOneCore)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RealQwenBpeOneCore)->Unit(benchmark::kMillisecond);

}  // namespace
