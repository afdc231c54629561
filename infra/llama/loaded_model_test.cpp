// Model load and token operations: over a fake library (every entry point a test function, so
// failures, sizes and calls are visible) and over the real libraries with the tiny GGUF models
// (load, end tokens, greedy token ids repeated and across thread counts).
#include "infra/llama/loaded_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <set>

#include "infra/llama/llama_library.h"
#include "infra/llama/token_sampler.h"
#include "infra/testing/llama_fixture.h"
#include "testing/cores.h"

namespace lorvex::llama {
namespace {

// Index of the largest value; on a tie the first one wins, because max_element keeps the earliest
// maximum.
std::size_t argmax(const std::vector<float>& v) {
  return static_cast<std::size_t>(std::max_element(v.begin(), v.end()) - v.begin());
}

namespace fake {

// What the fake library saw and what it answers.
struct State {
  // One entry per decode call, in call order, so the way a long token list was split can be read
  // back.
  std::vector<int> decode_sizes;
  std::vector<std::string> freed;
  // The room offered on each tokenize call; a second entry for the same text shows a retry.
  std::vector<int> tokenize_rooms;
  llama_context_params context_params{};
  llama_model_params model_params{};
  std::vector<ggml_backend_dev_t> devices;  // the device list as the loader saw it
  // Matches the four entries of `logits`: the library call hands back a bare pointer without a
  // length, so the two must change together.
  std::int32_t n_vocab = 4;
  bool fail_model = false;
  bool fail_context = false;
  // Answer of every decode call; 0 is success, as in llama_decode.
  int decode_result = 0;
  bool no_logits = false;
  // Token lists for exact texts. A text missing here becomes one token 7 per byte.
  std::map<std::string, std::vector<llama_token>> tokens;
  std::vector<llama_token> eog{3};
  float logits[4] = {0.5f, 1.5f, -1.0f, 2.0f};
};
// The library takes plain function pointers, which cannot carry a fixture, so the fakes reach
// their state through this global. It is set only between SetUp and TearDown, and loaded models
// must be gone by then because freeing them writes here too.
State* state = nullptr;

// Made-up non-null addresses: the fakes hand them out and ignore them when they come back, and
// nothing here may dereference them.
llama_model* const kModel = reinterpret_cast<llama_model*>(0x10);
llama_context* const kContext = reinterpret_cast<llama_context*>(0x20);
const llama_vocab* const kVocab = reinterpret_cast<const llama_vocab*>(0x30);

// 99 is a marker that differs from what either kind of load should set, so a test seeing 0 or -1
// knows the loader wrote the field itself.
llama_model_params model_defaults() {
  llama_model_params p;
  std::memset(&p, 0, sizeof p);
  p.n_gpu_layers = 99;
  return p;
}
// Both offload flags start true, so a CPU load has to switch them off actively, while a load that
// leaves them alone is visible as well.
llama_context_params context_defaults() {
  llama_context_params p;
  std::memset(&p, 0, sizeof p);
  p.offload_kqv = true;
  p.op_offload = true;
  return p;
}
// Copies the device list during the call, since `params.devices` only points at memory of the
// caller. The closing null is recorded too, which tells an empty list ({nullptr}) from no list at
// all ({}).
llama_model* load(const char*, llama_model_params params) {
  state->model_params = params;
  state->devices.clear();
  // The condition only catches a missing list; a present list ends at the break on its null entry.
  for (ggml_backend_dev_t* d = params.devices; d != nullptr; ++d) {
    state->devices.push_back(*d);
    if (*d == nullptr) break;
  }
  return state->fail_model ? nullptr : kModel;
}
llama_context* init(llama_model*, llama_context_params params) {
  state->context_params = params;
  return state->fail_context ? nullptr : kContext;
}
// The batch borrows the caller's tokens and leaves every other field zero, so nothing has to be
// freed afterwards.
llama_batch batch(llama_token* tokens, int32_t n) {
  llama_batch b;
  std::memset(&b, 0, sizeof b);
  b.token = tokens;
  b.n_tokens = n;
  return b;
}
// The size is noted before the result is returned, so failing calls are counted as well.
int32_t decode(llama_context*, llama_batch b) {
  state->decode_sizes.push_back(b.n_tokens);
  return state->decode_result;
}
void model_free(llama_model*) { state->freed.push_back("model"); }
void context_free(llama_context*) { state->freed.push_back("context"); }
const llama_vocab* vocab(const llama_model*) { return kVocab; }
int32_t n_tokens(const llama_vocab*) { return state->n_vocab; }
// Keeps the llama.cpp contract: the token count on success, or the negated count needed when
// `room` is too small, with nothing written. A text of 40 unknown bytes offered a room of 36 gives
// -40.
int32_t tokenize(const llama_vocab*, const char* text, int32_t length, llama_token* out,
                 int32_t room, bool, bool) {
  state->tokenize_rooms.push_back(room);
  const std::string key(text, static_cast<std::size_t>(length));
  std::vector<llama_token> result;
  if (auto it = state->tokens.find(key); it != state->tokens.end()) {
    result = it->second;
  } else {
    result.assign(key.size(), 7);  // one token per byte
  }
  if (static_cast<int32_t>(result.size()) > room) return -static_cast<int32_t>(result.size());
  std::copy(result.begin(), result.end(), out);
  return static_cast<int32_t>(result.size());
}
bool is_eog(const llama_vocab*, llama_token t) {
  return std::find(state->eog.begin(), state->eog.end(), t) != state->eog.end();
}
float* logits_ith(llama_context*, int32_t) { return state->no_logits ? nullptr : state->logits; }
// With the three values below this gives the per-token size used in the tests: 4096 / 32 = 128
// values per head, times 8 heads, 36 layers and 4 bytes is 147456.
int32_t n_layer(const llama_model*) { return 36; }
int32_t n_head(const llama_model*) { return 32; }
int32_t n_head_kv(const llama_model*) { return 8; }
int32_t n_embd(const llama_model*) { return 4096; }

// Each call builds a new library object, but all of them share the one global state. The shims are
// filled by position, so their order must follow the struct. No function for token pieces or for
// clearing memory is assigned, so tests on the fake stay away from those calls.
std::shared_ptr<LlamaLibrary> library() {
  auto lib = std::make_shared<LlamaLibrary>();
  lib->shims = {model_defaults, context_defaults, load, init, batch, decode};
  lib->model_free = model_free;
  lib->free_context = context_free;
  lib->model_get_vocab = vocab;
  lib->vocab_n_tokens = n_tokens;
  lib->tokenize = tokenize;
  lib->vocab_is_eog = is_eog;
  lib->get_logits_ith = logits_ith;
  lib->model_n_layer = n_layer;
  lib->model_n_head = n_head;
  lib->model_n_head_kv = n_head_kv;
  lib->model_n_embd = n_embd;
  return lib;
}

}  // namespace fake

class FakeLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::state = &state_;
    // Both end texts map to the same token 3, so a default load also checks that the end token
    // list holds it only once.
    state_.tokens["<|im_end|>"] = {3};
    state_.tokens["<|endoftext|>"] = {3};
    // The fake load never opens the path; the content is filler that gives the file a size.
    model_file_ = dir_.write("model.gguf", std::string(4096, 'w'));
  }
  void TearDown() override { fake::state = nullptr; }
  fake::State state_;
  testing::TempDir dir_;
  std::filesystem::path model_file_;
};

TEST_F(FakeLibrary, CpuLoadSetsTheParameterBlocks) {
  auto loaded =
      load_llama_model(fake::library(), model_file_, nullptr, ModelLoadParams{20000, 0, 0, true});
  ASSERT_TRUE(loaded.has_value());
  // 0 replaces the marker 99 of the fake defaults.
  EXPECT_EQ(state_.model_params.n_gpu_layers, 0);
  // An empty list, not "every device".
  EXPECT_EQ(state_.devices, (std::vector<ggml_backend_dev_t>{nullptr}));
  EXPECT_EQ(state_.context_params.n_ctx, 20000u);  // no fit without a device
  EXPECT_EQ(state_.context_params.n_batch, 512u);
  EXPECT_EQ(state_.context_params.n_ubatch, 1u);  // 0 counts as 1
  EXPECT_EQ(state_.context_params.n_threads, 1);  // 0 counts as 1
  EXPECT_EQ(state_.context_params.n_threads_batch, 1);
  EXPECT_EQ(state_.context_params.n_seq_max, 1u);
  EXPECT_TRUE(state_.context_params.no_perf);
  EXPECT_FALSE(state_.context_params.offload_kqv);
  EXPECT_FALSE(state_.context_params.op_offload);
  EXPECT_EQ((*loaded)->eog_tokens(), (std::vector<std::int32_t>{3}));
  EXPECT_EQ((*loaded)->vocab_size(), 4u);
  // Drops the loaded model to observe the release order: the context goes first because it was
  // created from the model.
  loaded->reset();
  EXPECT_EQ(state_.freed, (std::vector<std::string>{"context", "model"}));

  auto gpu_side =
      load_llama_model(fake::library(), model_file_, nullptr, ModelLoadParams{100, 4, 9000, false});
  ASSERT_TRUE(gpu_side.has_value());
  EXPECT_TRUE(state_.context_params.offload_kqv);  // left as the library's default
  // The requested 9000 is cut to the batch size of 512.
  EXPECT_EQ(state_.context_params.n_ubatch, 512u);
  EXPECT_EQ(state_.context_params.n_threads, 4);
}

TEST_F(FakeLibrary, DeviceLoadFitsTheContextToDeviceMemory) {
  LlamaGpu gpu;
  gpu.key = "CUDA0|Card";
  gpu.handle = reinterpret_cast<DeviceHandle>(0x99);
  gpu.memory_total = 8ull << 30;
  // A 4 GiB model on an 8 GiB device, as a sparse file.
  const auto big = dir_.path() / "big.gguf";
  { std::ofstream(big, std::ios::binary); }
  // Resizing needs an existing file, which is why a stream creates and closes it first.
  std::filesystem::resize_file(big, 4ull << 30);
  ::testing::internal::CaptureStderr();
  auto loaded = load_llama_model(fake::library(), big, &gpu, ModelLoadParams{32768, 2, 512, false});
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(state_.model_params.n_gpu_layers, -1);
  // The list names this one device and is closed by null, so the library cannot spread the model
  // over others.
  EXPECT_EQ(state_.devices, (std::vector<ggml_backend_dev_t>{gpu.handle, nullptr}));
  EXPECT_EQ(state_.model_params.split_mode, LLAMA_SPLIT_MODE_NONE);
  // The figure agrees with nine tenths of what is left after model and reserve: 8 - 4 - 1 = 3 GiB,
  // of which 90 % is about 2899102925 bytes; divided by 147456 that is 19660.8, rounded down.
  EXPECT_EQ(state_.context_params.n_ctx, 19660u);
  EXPECT_EQ((*loaded)->context_size(), 19660u);
  // The budget printed is device memory minus model size, 8192 - 4096 MiB, before the reserve is
  // taken off.
  EXPECT_EQ(err,
            "Lorvex: 上下文窗口按设备内存收敛: 请求 32768 → 19660 tokens (每 token KV 147456 B, "
            "预算 4096 MiB)\n");
  // A smaller request stays, without a message.
  ::testing::internal::CaptureStderr();
  // 16384 lies below the 19660 that fit, so there is nothing to reduce or report.
  ASSERT_TRUE(load_llama_model(fake::library(), big, &gpu, ModelLoadParams{16384, 2, 512, false}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(state_.context_params.n_ctx, 16384u);
}

TEST(ContextFit, KvBytesAndDeviceFitWithTheirLimits) {
  const auto per_token = kv_bytes_per_token(36, 32, 8, 4096);
  // 36 layers × 8 key-value heads × 128 values per head × 4 bytes.
  EXPECT_EQ(per_token, 147456u);
  EXPECT_EQ(fit_context_to_device(32768, 8ull << 30, 4ull << 30, per_token).context_size, 19660u);
  // A model larger than the device: no fit.
  EXPECT_EQ(fit_context_to_device(32768, 4ull << 30, 5ull << 30, per_token).context_size, 32768u);
  // The request was left as it is, so there is no reduction to announce.
  EXPECT_FALSE(fit_context_to_device(32768, 4ull << 30, 5ull << 30, per_token).message);
  // Saturated per-token size: the fit is the floor of 512.
  const auto huge = kv_bytes_per_token(1 << 30, 1, 1 << 30, 1 << 20);
  // 2^30 layers × 2^30 heads × 2^20 values is far beyond 64 bits; the result must stop at the
  // maximum, since a wrapped product could look small and admit a huge context.
  EXPECT_EQ(huge, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(fit_context_to_device(32768, 8ull << 30, 1, huge).context_size, 512u);
  // Unknown shapes make no fit.
  EXPECT_FALSE(kv_bytes_per_token(36, 0, 8, 4096).has_value());
  EXPECT_FALSE(kv_bytes_per_token(-1, 32, 8, 4096).has_value());
  EXPECT_EQ(fit_context_to_device(32768, 8ull << 30, 1, std::nullopt).context_size, 32768u);
  // A size of 0 cannot be divided by, so it counts as unknown and keeps the request.
  EXPECT_EQ(fit_context_to_device(32768, 8ull << 30, 1, 0).context_size, 32768u);
  // Less than the 1 GiB reserve left: usable 0, fit 512.
  EXPECT_EQ(fit_context_to_device(32768, 2ull << 30, (3ull << 30) / 2, per_token).context_size,
            512u);
}

TEST_F(FakeLibrary, LoadFailuresFreeWhatWasCreated) {
  struct Case {
    std::function<void(fake::State&)> arrange;
    std::string detail;
    std::vector<std::string> freed;
  };
  // The cases follow the order of the load: the further it got before failing, the more has to be
  // released, with the context before the model.
  const Case cases[] = {
      {[](fake::State& s) { s.fail_model = true; }, "llama.cpp 无法加载模型", {}},
      {[](fake::State& s) { s.fail_context = true; }, "llama.cpp 无法创建上下文", {"model"}},
      {[](fake::State& s) { s.n_vocab = 0; }, "词表为空", {"context", "model"}},
      {[](fake::State& s) { s.eog.clear(); }, "模型没有结束标记", {"context", "model"}},
      {[](fake::State& s) {
         // Neither text is a single token here, so no end token is found even though token 3 is
         // still marked as one in the vocabulary.
         s.tokens["<|im_end|>"] = {3, 4};
         s.tokens["<|endoftext|>"] = {1, 2};
       },
       "模型没有结束标记",
       {"context", "model"}},
  };
  for (const Case& c : cases) {
    // Clears what the previous case recorded, which also drops the end texts from SetUp, so they
    // are put back before the case changes anything. Assigning in place keeps the global pointer
    // valid.
    state_ = fake::State{};
    state_.tokens["<|im_end|>"] = {3};
    state_.tokens["<|endoftext|>"] = {3};
    c.arrange(state_);
    ::testing::internal::CaptureStderr();
    auto loaded = load_llama_model(fake::library(), model_file_, nullptr, ModelLoadParams{});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Lorvex: 端侧对话引擎出错: " + c.detail + "\n");
    ASSERT_FALSE(loaded.has_value());
    // Every failure has the same error value; only the line on stderr tells the causes apart.
    EXPECT_EQ(loaded.error(), (LocalEngineError{"CHAT_LOCAL_ENGINE_FAILED", true}));
    EXPECT_EQ(state_.freed, c.freed) << c.detail;
  }
  ::testing::internal::CaptureStderr();
  // The explicit length of 3 keeps the zero byte in the path. As a C string it would end after "a"
  // and name another file, so the load refuses it.
  auto nul = load_llama_model(fake::library(), std::string("a\0b", 3), nullptr, ModelLoadParams{});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Lorvex: 端侧对话引擎出错: 模型路径含有空字符\n");
  EXPECT_FALSE(nul.has_value());
}

TEST_F(FakeLibrary, EndTokensFromEitherText) {
  // "<|im_end|>" is two tokens, "<|endoftext|>" one end token: that one is the list.
  state_.tokens["<|im_end|>"] = {5, 6};
  state_.tokens["<|endoftext|>"] = {3};
  auto loaded = load_llama_model(fake::library(), model_file_, nullptr, ModelLoadParams{});
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ((*loaded)->eog_tokens(), (std::vector<std::int32_t>{3}));
  // Both single tokens, listed once each and sorted; a single token that is no end is dropped.
  state_.tokens["<|im_end|>"] = {3};
  state_.tokens["<|endoftext|>"] = {1};
  state_.eog = {1, 3};
  auto both = load_llama_model(fake::library(), model_file_, nullptr, ModelLoadParams{});
  // The texts yield 3 and then 1, yet the list is ascending. That order is a rule and not a
  // detail: generate_local_chat looks end tokens up with a binary search.
  EXPECT_EQ((*both)->eog_tokens(), (std::vector<std::int32_t>{1, 3}));
  // Token 1 is still the single token of its text but no longer an end token of the vocabulary, so
  // it falls out.
  state_.eog = {3};
  auto one = load_llama_model(fake::library(), model_file_, nullptr, ModelLoadParams{});
  EXPECT_EQ((*one)->eog_tokens(), (std::vector<std::int32_t>{3}));
}

TEST_F(FakeLibrary, TokenizeRetriesWithTheExactRoom) {
  auto loaded = load_llama_model(fake::library(), model_file_, nullptr, ModelLoadParams{});
  ASSERT_TRUE(loaded.has_value());
  // Loading has already tokenized the two end texts, and those calls must not mix with the ones
  // under test.
  state_.tokenize_rooms.clear();
  // 40 bytes, one token each: more than 40 / 2 + 16 = 36.
  auto tokens = (*loaded)->tokenize(std::string(40, 'a'));
  ASSERT_TRUE(tokens.has_value());
  EXPECT_EQ(tokens->size(), 40u);
  // The first room of 36 is too small, the fake answers -40, and the second call offers exactly
  // 40.
  EXPECT_EQ(state_.tokenize_rooms, (std::vector<int>{36, 40}));
  state_.tokenize_rooms.clear();
  EXPECT_EQ((*loaded)->tokenize("abcd")->size(), 4u);
  // 4 / 2 + 16 = 18 is enough at once, so there is no second call.
  EXPECT_EQ(state_.tokenize_rooms, (std::vector<int>{18}));
}

TEST_F(FakeLibrary, DecodeInChunksAndLogitsOfTheLastToken) {
  auto loaded = load_llama_model(fake::library(), model_file_, nullptr, ModelLoadParams{});
  ASSERT_TRUE(loaded.has_value());
  // A marker value that shows whether the vector was written to.
  std::vector<float> logits{42.0f};
  ASSERT_TRUE((*loaded)->decode({}, &logits));
  EXPECT_EQ(logits, std::vector<float>{42.0f});  // an empty list touches nothing
  EXPECT_TRUE(state_.decode_sizes.empty());
  const std::vector<std::int32_t> tokens(1300, 1);
  ASSERT_TRUE((*loaded)->decode(tokens, &logits));
  // 1300 = 512 + 512 + 276; the last chunk carries only the rest.
  EXPECT_EQ(state_.decode_sizes, (std::vector<int>{512, 512, 276}));
  // The old content is replaced, not extended, by one value per vocabulary entry.
  EXPECT_EQ(logits, (std::vector<float>{0.5f, 1.5f, -1.0f, 2.0f}));

  state_.decode_result = 1;
  ::testing::internal::CaptureStderr();
  auto failed = (*loaded)->decode(tokens, nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Lorvex: 端侧对话引擎出错: llama_decode 返回 1\n");
  EXPECT_FALSE(failed.has_value());
  state_.decode_result = 0;
  // Decoding itself succeeds again and only the logits are missing, which is a failure because
  // this call asks for them.
  state_.no_logits = true;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE((*loaded)->decode(tokens, &logits).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Lorvex: 端侧对话引擎出错: 没有 logits 输出\n");
}

// The real libraries and the tiny models.
class RealModel : public test::TinyModels {
 protected:
  static SharedLlamaLibrary library() {
    auto lib = llama_library();
    // ASSERT macros return without a value and so cannot be used in this function; callers get a
    // null library after the recorded failure.
    EXPECT_TRUE(lib.has_value());
    return lib ? *lib : nullptr;
  }
  // Greedy token ids after a fixed prompt.
  static std::vector<std::int32_t> greedy_ids(std::uint64_t threads, std::uint32_t micro_batch,
                                              int count) {
    // A new model for every run, so no context memory of an earlier run can influence the ids.
    auto model = load_llama_model(library(), TinyModels::model(), nullptr,
                                  ModelLoadParams{512, threads, micro_batch, true});
    EXPECT_TRUE(model.has_value());
    if (!model) return {};
    auto prompt = (*model)->tokenize("<|im_start|>user\nthe local model answers<|im_end|>\n");
    EXPECT_TRUE(prompt.has_value());
    std::vector<float> logits;
    EXPECT_TRUE((*model)->decode(*prompt, &logits));
    // Temperature 0 and a repeat penalty of 1 leave the choice to the logits alone, so differing
    // ids would come from the computation.
    TokenSampler sampler(SamplerSettings{1, 0.0f, 1.0f, 1.0f});
    std::vector<std::int32_t> ids;
    for (int i = 0; i < count; ++i) {
      ids.push_back(sampler.sample_next_token(logits, ids));
      // Feeding the drawn token back yields the logits for the next draw. Prompt and `count`
      // tokens together must fit the window of 512.
      const std::int32_t one[] = {ids.back()};
      EXPECT_TRUE((*model)->decode(one, &logits));
    }
    return ids;
  }
};

TEST_F(RealModel, LoadsWithItsEndTokensAndTokenizesSpecialTexts) {
  auto model = load_llama_model(library(), TinyModels::model(), nullptr,
                                ModelLoadParams{1024, 2, 512, true});
  ASSERT_TRUE(model.has_value()) << model.error().code;
  EXPECT_EQ((*model)->context_size(), 1024u);
  EXPECT_GT((*model)->vocab_size(), 256u);
  const auto im_end = (*model)->tokenize("<|im_end|>");
  const auto text_end = (*model)->tokenize("<|endoftext|>");
  ASSERT_TRUE(im_end && text_end);
  ASSERT_EQ(im_end->size(), 1u);
  ASSERT_EQ(text_end->size(), 1u);
  std::vector<std::int32_t> both{im_end->front(), text_end->front()};
  // The end token list is ascending, whichever of the two texts has the smaller id.
  std::sort(both.begin(), both.end());
  EXPECT_EQ((*model)->eog_tokens(), both);
  // One token for this text is what find_think_end_token needs to recognise the end of the
  // thinking.
  EXPECT_EQ((*model)->tokenize("</think>")->size(), 1u);
  // Byte-level tokens: a Chinese text and its pieces round-trip.
  const std::string text = "知识库 answers";
  auto tokens = (*model)->tokenize(text);
  ASSERT_TRUE(tokens.has_value());
  std::string joined;
  for (std::int32_t t : *tokens) {
    char buffer[64];
    const std::int32_t n = (*model)->token_to_piece(t, buffer, sizeof buffer);
    // A negative count would mean that the piece does not fit the buffer.
    ASSERT_GE(n, 0);
    joined.append(buffer, static_cast<std::size_t>(n));
  }
  // A single piece may hold only part of a character, so only the joined bytes are compared.
  EXPECT_EQ(joined, text);

  // Without "<|im_end|>" the end token is "<|endoftext|>"; without either the load fails.
  auto no_im_end = load_llama_model(library(), TinyModels::model("no-im-end"), nullptr,
                                    ModelLoadParams{256, 1, 512, true});
  ASSERT_TRUE(no_im_end.has_value());
  EXPECT_EQ((*no_im_end)->eog_tokens(), *(*no_im_end)->tokenize("<|endoftext|>"));
  // Without its own vocabulary entry the text breaks up into several ordinary tokens.
  EXPECT_GT((*no_im_end)->tokenize("<|im_end|>")->size(), 1u);
  ::testing::internal::CaptureStderr();
  auto no_eog = load_llama_model(library(), TinyModels::model("no-eog"), nullptr,
                                 ModelLoadParams{256, 1, 512, true});
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(no_eog.has_value());
  // Looks for the message inside the output, which leaves room for other lines on stderr.
  EXPECT_NE(err.find("模型没有结束标记"), std::string::npos);
  ::testing::internal::CaptureStderr();
  auto missing = load_llama_model(library(), "/nonexistent/model.gguf", nullptr, ModelLoadParams{});
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("llama.cpp 无法加载模型"),
            std::string::npos);
  EXPECT_FALSE(missing.has_value());
}

TEST_F(RealModel, GreedyIdsRepeatAcrossRunsThreadCountsAndMicroBatches) {
  const auto reference = greedy_ids(1, 512, 24);
  ASSERT_EQ(reference.size(), 24u);
  EXPECT_EQ(greedy_ids(1, 512, 24), reference);
  // Other thread counts, as many as the machine runs side by side.
  EXPECT_EQ(greedy_ids(testing::runnable_threads(4), 512, 24), reference);
  // A micro batch of 7 cuts the prompt into small uneven parts, and the ids must not depend on
  // that.
  EXPECT_EQ(greedy_ids(testing::runnable_threads(3), 7, 24), reference);
  // The ids are not one token repeated: the model really runs.
  EXPECT_GT(std::set<std::int32_t>(reference.begin(), reference.end()).size(), 3u);
}

TEST_F(RealModel, ClearedMemoryStartsAgainFromTheSamePrompt) {
  auto model =
      load_llama_model(library(), TinyModels::model(), nullptr, ModelLoadParams{256, 2, 512, true});
  ASSERT_TRUE(model.has_value());
  auto prompt = (*model)->tokenize("hello world");
  std::vector<float> first, second;
  ASSERT_TRUE((*model)->decode(*prompt, &first));
  (*model)->clear_memory();
  // Had the memory not been cleared, the prompt would follow its own first copy and the logits
  // would belong to a longer text.
  ASSERT_TRUE((*model)->decode(*prompt, &second));
  ASSERT_EQ(first.size(), (*model)->vocab_size());
  // Compares the top token and not every float, so tiny numeric differences do not matter.
  EXPECT_EQ(argmax(first), argmax(second));
  // Past the context window a decode fails and says so; a batch longer than a short context is
  // split so the library answers with an error instead of aborting.
  std::vector<std::int32_t> many(300, prompt->front());
  ::testing::internal::CaptureStderr();
  // 300 tokens cannot fit a window of 256, which already holds the prompt as well.
  EXPECT_FALSE((*model)->decode(many, nullptr).has_value());
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("llama_decode"), std::string::npos);
}

}  // namespace
}  // namespace lorvex::llama
