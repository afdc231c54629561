// The tokenizer against the reference library (the Hugging Face tokenizers Node addon) over
// tokenizer.json documents of every kind and a few hundred mixed Chinese / English / emoji
// texts, and against the expected ids that come with real vocabularies (BGE WordPiece, Qwen
// byte-level BPE). The documents and texts are made by testdata/models/make_tokenizer_fixtures.py.
// The reference's ids were made once by testdata/models/make_hf_expected.sh and are kept with the
// digest of the fixtures they came from; the test fails when the fixtures change without them.
//
// Skips cleanly when python3 or the llama.cpp vocabularies are not installed.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/base/sha256.h"
#include "infra/tokenizer/tokenizer.h"
#include "testing/temp_dir.h"

namespace lorvex::tokenizer {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string env_or(const char* name, const fs::path& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback.string();
}

class Fixtures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    const fs::path src = testing::source_dir();
    const std::string llama_src = env_or("LORVEX_LLAMA_SRC_DIR", src / ".deps/llama-src");
    std::string cmd = "/usr/bin/python3 '" +
                      (src / "testdata/models/make_tokenizer_fixtures.py").string() + "' '" +
                      dir_->path().string() + "' '" + llama_src + "' > /dev/null 2>&1";
    made_ = std::system(cmd.c_str()) == 0;
  }
  // The digest of the fixture inputs, as make_hf_expected.sh computes it: every input file in
  // path order, each as its path, a NUL, its bytes and a NUL.
  static std::string fixture_digest() {
    std::vector<std::string> names = {"cases.json", "texts.json"};
    for (const auto& e : fs::directory_iterator(dir_->path() / "tokenizers")) {
      names.push_back("tokenizers/" + e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    base::Sha256 h;
    for (const auto& n : names) {
      h.update(n);
      h.update(std::string_view("\0", 1));
      h.update(testing::read_file(dir_->path() / n));
      h.update(std::string_view("\0", 1));
    }
    return h.finalize_hex();
  }
  // The reference's ids, kept gzip-compressed beside the script that made them.
  static json reference_ids() {
    const fs::path file = testing::source_dir() / "testdata/models/hf_expected.json.gz";
    gzFile gz = gzopen(file.c_str(), "rb");
    EXPECT_NE(gz, nullptr) << file;
    if (gz == nullptr) return json();
    std::string text;
    char buf[65536];
    int n;
    while ((n = gzread(gz, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    gzclose(gz);
    return json::parse(text);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!made_) GTEST_SKIP() << "python3 could not build the tokenizer fixtures";
  }
  static json read(const std::string& name) {
    return json::parse(testing::read_file(dir_->path() / name));
  }
  static Tokenizer load(const std::string& name) {
    auto t =
        Tokenizer::from_json(testing::read_file(dir_->path() / "tokenizers" / (name + ".json")));
    EXPECT_TRUE(t.has_value()) << name << ": " << (t ? "" : t.error().message);
    if (!t) std::abort();
    return std::move(*t);
  }
  static inline testing::TempDir* dir_ = nullptr;
  static inline bool made_ = false;
};

std::string show(const std::vector<std::int64_t>& v) {
  std::string s;
  for (auto x : v) s += std::to_string(x) + " ";
  return s;
}

// Compares one kind of output over all inputs; reports the first few differences.
struct Comparison {
  std::string tokenizer, what;
  int mismatches = 0;
  std::string detail;
  void check(const std::string& input, const std::vector<std::int64_t>& ours, const json& theirs) {
    auto want = theirs.get<std::vector<std::int64_t>>();
    if (ours == want) return;
    if (++mismatches <= 3) {
      detail += "\n  [" + what + "] " + json(input).dump() + "\n    ours:   " + show(ours) +
                "\n    theirs: " + show(want);
    }
  }
};

TEST_F(Fixtures, MatchesTheReferenceLibrary) {
  const std::string expected_digest =
      testing::read_file(testing::source_dir() / "testdata/models/hf_expected.inputs.sha256");
  ASSERT_EQ(fixture_digest() + "\n", expected_digest)
      << "the fixtures changed: run testdata/models/make_hf_expected.sh to refresh the "
         "reference's ids";
  const json hf = reference_ids();
  const auto texts = read("texts.json").get<std::vector<std::string>>();
  std::size_t compared = 0;
  for (const auto& name : read("cases.json").get<std::vector<std::string>>()) {
    SCOPED_TRACE(name);
    Tokenizer t = load(name);
    const json& ref = hf.at(name);
    Comparison c{name, ""};
    for (int truncated = 0; truncated < 2; ++truncated) {
      if (truncated) t.set_truncation(TruncationParams{24});
      for (std::size_t i = 0; i < texts.size(); ++i) {
        if (!truncated) {
          auto plain = t.encode(texts[i], false);
          ASSERT_TRUE(plain.has_value()) << plain.error().message;
          c.what = "plain";
          c.check(texts[i], plain->ids, ref["plain"][i]);
        }
        auto special = t.encode(texts[i], true);
        ASSERT_TRUE(special.has_value()) << special.error().message;
        c.what = truncated ? "truncated" : "special";
        c.check(texts[i], special->ids, ref[truncated ? "truncated" : "special"][i]);
        if (!truncated) {
          c.what = "special types";
          c.check(texts[i], special->type_ids, ref["special_types"][i]);
        }
        if (i + 1 < texts.size()) {
          auto pair = t.encode_pair(texts[i], texts[i + 1], true);
          ASSERT_TRUE(pair.has_value()) << pair.error().message;
          c.what = truncated ? "truncated pair" : "pair";
          c.check(texts[i] + " || " + texts[i + 1], pair->ids,
                  ref[truncated ? "truncated_pairs" : "pairs"][i]);
          c.what = truncated ? "truncated pair types" : "pair types";
          c.check(texts[i] + " || " + texts[i + 1], pair->type_ids,
                  ref[truncated ? "truncated_pair_types" : "pair_types"][i]);
        }
        compared += 1;
      }
    }
    EXPECT_EQ(c.mismatches, 0) << name << c.detail;
  }
  EXPECT_GT(compared, 1000u);
}

TEST_F(Fixtures, RealVocabulariesGiveTheirExpectedIds) {
  const json goldens = read("goldens.json");
  if (goldens.empty()) GTEST_SKIP() << "the llama.cpp vocabularies are not installed";
  for (const auto& [name, cases] : goldens.items()) {
    SCOPED_TRACE(name);
    Tokenizer t = load(name);
    Comparison c{name, "golden"};
    for (const auto& item : cases) {
      const auto text = item["text"].get<std::string>();
      auto e = t.encode(text, false);
      ASSERT_TRUE(e.has_value()) << e.error().message;
      c.check(text, e->ids, item["ids"]);
    }
    EXPECT_GT(cases.size(), 20u);
    EXPECT_EQ(c.mismatches, 0) << name << c.detail;
  }
}

}  // namespace
}  // namespace lorvex::tokenizer
