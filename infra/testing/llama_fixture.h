// Test support for the local engine: the tiny random-weight GGUF models the tests build with
// testdata/models/make_gguf_model.py (gguf-py of the pinned llama.cpp bundle and Debian's
// python3-numpy), built once per test program into a folder of its own, and the real library
// folder from LORVEX_LLAMA_LIB_DIR. Tests that need either skip cleanly when it is missing.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "infra/llama/probe_client.h"
#include "testing/temp_dir.h"

namespace lorvex::llama::test {

// The small program that runs only the probe child mode; the build puts it beside the test
// program (found from the running program, so no checkout path is compiled in).
inline std::filesystem::path probe_child_for_tests() {
  return current_executable().parent_path() / "llama_probe_child_for_tests";
}

inline std::filesystem::path gguf_py_dir() {
  const char* src = std::getenv("LORVEX_LLAMA_SRC_DIR");
  return src == nullptr ? std::filesystem::path() : std::filesystem::path(src) / "gguf-py";
}

// Builds a variant of the tiny model into `out`; false when python3-numpy or gguf-py is missing.
// The build writes every variant once (testing/CMakeLists.txt, LORVEX_TINY_MODELS_DIR); a copy of
// that file is what the writer would produce here (it is seeded), without starting Python.
inline bool build_tiny_model(const std::filesystem::path& out, std::string_view variant = "full") {
  if (const char* built = std::getenv("LORVEX_TINY_MODELS_DIR"); built != nullptr) {
    const std::filesystem::path made =
        std::filesystem::path(built) / (std::string(variant) + ".gguf");
    std::error_code ec;
    if (std::filesystem::is_regular_file(made, ec) &&
        std::filesystem::copy_file(made, out, std::filesystem::copy_options::overwrite_existing,
                                   ec)) {
      return true;
    }
  }
  const std::filesystem::path script =
      lorvex::testing::source_dir() / "testdata/models/make_gguf_model.py";
  if (gguf_py_dir().empty()) return false;
  const std::string cmd = "/usr/bin/python3 '" + script.string() + "' '" + gguf_py_dir().string() +
                          "' '" + out.string() + "' --variant " + std::string(variant) +
                          " > /dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// The tiny models of every variant, built once per test program; and the library folder.
class TinyModels : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (dir_ != nullptr) return;
    dir_ = new lorvex::testing::TempDir();
    built_ = true;
    for (std::string_view v : {"full", "no-think", "no-im-end", "no-eog"}) {
      built_ = built_ && build_tiny_model(dir_->path() / (std::string(v) + ".gguf"), v);
    }
  }
  void SetUp() override {
    if (!built_) GTEST_SKIP() << "gguf-py or python3-numpy is missing (source scripts/env.sh)";
    const char* lib = std::getenv("LORVEX_LLAMA_LIB_DIR");
    if (lib == nullptr || !std::filesystem::is_directory(lib)) {
      GTEST_SKIP() << "LORVEX_LLAMA_LIB_DIR does not name the llama.cpp libraries";
    }
  }
  static std::filesystem::path model(std::string_view variant = "full") {
    return dir_->path() / (std::string(variant) + ".gguf");
  }
  static inline lorvex::testing::TempDir* dir_ = nullptr;
  static inline bool built_ = false;
};

}  // namespace lorvex::llama::test

#include <map>
#include <vector>

#include "core/base/sha256.h"
#include "infra/catalog/chat_models.h"
#include "infra/llama/loaded_model.h"
#include "testing/scoped_env.h"

namespace lorvex::llama::test {

// A model session that plays a script: after the prompt and after every decode that asks for
// logits, the logits peak on the next scripted token. Tokens render from a piece table.
class ScriptedSession : public ModelSession {
 public:
  std::map<std::int32_t, std::string> pieces;
  std::map<std::string, std::vector<std::int32_t>> tokenizer;  // whole texts with fixed tokens
  std::vector<std::int32_t> script;
  std::vector<std::int32_t> eog{2};
  std::uint64_t prompt_length = 10;
  std::uint64_t context = 16384;
  std::uint64_t vocab = 64;
  // What happened.
  std::vector<std::vector<std::int32_t>> decodes;
  std::vector<bool> decode_logits;
  int clears = 0;
  std::size_t next = 0;
  std::optional<std::size_t> fail_decode_at;  // index of the decode call that fails

  std::expected<std::vector<std::int32_t>, LocalEngineError> tokenize(
      std::string_view text) override {
    if (auto it = tokenizer.find(std::string(text)); it != tokenizer.end()) return it->second;
    if (text == "<|im_start|>" || text == "<|im_end|>" || text == "<|endoftext|>" ||
        text == "</think>") {
      return std::vector<std::int32_t>{60, 61};  // special texts without a token of their own
    }
    return std::vector<std::int32_t>(prompt_length, 5);
  }
  std::expected<void, LocalEngineError> decode(std::span<const std::int32_t> tokens,
                                               std::vector<float>* logits) override {
    if (fail_decode_at && decodes.size() == *fail_decode_at) {
      return std::unexpected(local_engine_error(kChatLocalEngineFailed));
    }
    decodes.emplace_back(tokens.begin(), tokens.end());
    decode_logits.push_back(logits != nullptr);
    if (logits != nullptr) {
      logits->assign(vocab, 0.0f);
      const std::int32_t target = next < script.size() ? script[next] : eog.front();
      (*logits)[static_cast<std::size_t>(target)] = 100.0f;
      ++next;
    }
    return {};
  }
  void clear_memory() override { ++clears; }
  std::int32_t token_to_piece(std::int32_t token, char* buffer, std::int32_t length) override {
    auto it = pieces.find(token);
    const std::string piece = it == pieces.end() ? "" : it->second;
    if (static_cast<std::int32_t>(piece.size()) > length)
      return -static_cast<std::int32_t>(piece.size());
    std::copy(piece.begin(), piece.end(), buffer);
    return static_cast<std::int32_t>(piece.size());
  }
  const std::vector<std::int32_t>& eog_tokens() const override { return eog; }
  std::uint64_t context_size() const override { return context; }
  std::uint64_t vocab_size() const override { return vocab; }
};

// A chat model pack of the catalogue's default local model in `folder`, holding `model_bytes`
// under the entry's weights file name; LORVEX_CHAT_MODEL_DIR_GGUF and
// LORVEX_CHAT_MODEL_MANIFEST_SHA256_GGUF point the catalogue at it until `env` ends. Returns the
// entry.
inline catalog::ChatModelSpecHandle install_chat_pack(const std::filesystem::path& folder,
                                                      const std::string& model_bytes,
                                                      lorvex::testing::ScopedEnvs& env) {
  auto spec = catalog::chat_model_spec("");
  if (!spec) return nullptr;
  std::filesystem::create_directories(folder);
  { std::ofstream(folder / (*spec)->model_file, std::ios::binary) << model_bytes; }
  const std::string manifest = R"({"schema":1,"modelId":")" + (*spec)->model_id +
                               R"(","revision":"test","files":[{"name":")" + (*spec)->model_file +
                               R"(","size":)" + std::to_string(model_bytes.size()) +
                               R"(,"sha256":")" + base::sha256_hex(model_bytes) + R"("}]})";
  std::ofstream(folder / "manifest.json", std::ios::binary) << manifest;
  env.set("LORVEX_CHAT_MODEL_DIR_GGUF", folder.string());
  env.set("LORVEX_CHAT_MODEL_MANIFEST_SHA256_GGUF", base::sha256_hex(manifest));
  return *spec;
}

}  // namespace lorvex::llama::test
