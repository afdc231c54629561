// The probe protocol, client and child: the records on the wire, the client against scripted
// children (hangs, crashes, bad replies, cancel and pause) and against the real child mode with
// the tiny GGUF model, the CUDA driver probe over fake entry points, the benchmark's rules, and
// the probed device list with its matching rule.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>
#include <numeric>
#include <thread>

#include "infra/llama/cuda_driver.h"
#include "infra/llama/probe_child.h"
#include "infra/llama/probe_client.h"
#include "infra/llama/probe_measurement.h"
#include "infra/llama/probe_protocol.h"
#include "infra/llama/probed_devices.h"
#include "infra/prompts/prompt_file.h"
#include "infra/testing/llama_fixture.h"
#include "testing/cores.h"
#include "testing/scoped_env.h"

namespace lorvex::llama {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Passed where a test wants neither cancelling nor pausing, so only the child's end or the
// deadline can finish the run.
const StopTest kNever = [] { return false; };

// --- protocol ---------------------------------------------------------------------------------

TEST(ProbeProtocol, RequestsOnTheWire) {
  EXPECT_EQ(write_request({ProbeOp::devices, {}}), R"({"op":"devices"})");
  EXPECT_EQ(write_request({ProbeOp::cuda_caps, {}}), R"({"op":"cudaCaps"})");
  // The path holds a backslash and quotes to exercise the escaping: the single backslash of the
  // C++ value is doubled on the wire.
  const Request bench{ProbeOp::bench, {"C:\\m \"x\".gguf", "CUDA0|GPU", 512, 4}};
  const std::string line = write_request(bench);
  EXPECT_EQ(
      line,
      R"({"op":"bench","model":"C:\\m \"x\".gguf","device":"CUDA0|GPU","nUbatch":512,"threads":4})");
  // The client sends the line with a line feed, which the reader has to accept as trailing white
  // space.
  EXPECT_EQ(read_request(line + "\n"), bench);
  // Extra keys are ignored; anything else unreadable.
  EXPECT_EQ(read_request(R"({"op":"devices","more":1})")->op, ProbeOp::devices);
  // Each entry breaks one rule: no value at all, text that is not JSON, an unknown or wrongly
  // cased operation, a missing "op", text after the value, an array in place of an object, a
  // missing "threads", a negative, too wide or fractional number, a wrong type, and a byte that is
  // not UTF-8.
  for (std::string_view bad : {
           "",
           "not json",
           R"({"op":"nope"})",
           R"({"op":"Devices"})",
           R"({"nop":"devices"})",
           R"({"op":"devices"} x)",
           R"(["op","devices"])",
           R"({"op":"bench","model":"m","device":"","nUbatch":512})",
           R"({"op":"bench","model":"m","device":"","nUbatch":-1,"threads":1})",
           R"({"op":"bench","model":"m","device":"","nUbatch":4294967296,"threads":1})",
           R"({"op":"bench","model":"m","device":"","nUbatch":1.5,"threads":1})",
           R"({"op":"bench","model":1,"device":"","nUbatch":1,"threads":1})",
           "{\"op\":\"devices\"}\xff",
       }) {
    EXPECT_FALSE(read_request(bad).has_value()) << bad;
  }
  // The largest 32-bit value is still read, one below the refused 4294967296 above, and zero
  // threads are accepted at this level.
  EXPECT_EQ(
      read_request(R"({"op":"bench","model":"m","device":"","nUbatch":4294967295,"threads":0})")
          ->bench.n_ubatch,
      4294967295u);
}

TEST(ProbeProtocol, RepliesOnTheWire) {
  Response r;
  r.ok = true;
  // The memory size exceeds 32 bits, so a narrowing on either side would show.
  r.devices = std::vector<ProbeDevice>{
      {"CUDA0|GPU Model X", "GPU Model X", false, 8589934592, {"Vulkan0|GPU Model X"}}};
  // 0.1f must be written as 0.1. Widened to a double first, it would come out with many more
  // digits.
  r.greedy = std::vector<GreedyStep>{{5, 7, 0.1f}, {9, 3, 0.0f}};
  r.prefill_ms = 12.5;
  // One third has no finite decimal form, so the comparison after reading proves that the written
  // digits restore the same double.
  r.decode_ms_per_token = 1.0 / 3.0;
  const std::string text = write_response(r);
  EXPECT_EQ(
      text,
      R"({"ok":true,"devices":[{"key":"CUDA0|GPU Model X","name":"GPU Model X","integrated":false,)"
      R"("memoryTotal":8589934592,"fallbackKeys":["Vulkan0|GPU Model X"]}],)"
      R"("greedy":[{"id":5,"runnerUp":7,"gap":0.1},{"id":9,"runnerUp":3,"gap":0}],)"
      R"("prefillMs":12.5,"decodeMsPerToken":0.3333333333333333})");
  EXPECT_EQ(read_response(text), r);
  Response cuda;
  cuda.ok = true;
  cuda.cuda = CudaCaps{12040, {{"A\x01", 8, 9}}};
  EXPECT_EQ(
      write_response(cuda),
      R"({"ok":true,"cuda":{"driverVersion":12040,"devices":[{"name":"A\u0001","ccMajor":8,"ccMinor":9}]}})");
  EXPECT_EQ(read_response(write_response(cuda)), cuda);
  // A non-finite gap is written as null, which the parent refuses.
  Response nan;
  nan.ok = true;
  // Writing still succeeds with an infinite gap. It is the reader that refuses the reply, since
  // read_step asks for a number.
  nan.greedy = std::vector<GreedyStep>{{1, 2, std::numeric_limits<float>::infinity()}};
  EXPECT_NE(write_response(nan).find(R"("gap":null)"), std::string::npos);
  EXPECT_FALSE(read_response(write_response(nan)).has_value());

  // Reading: a missing "ok" is false, extra keys are fine, a key twice is not.
  EXPECT_FALSE(read_response("{}")->ok);
  // An empty array is read as a present list, so the dereference is valid; the unknown key with a
  // nested object is skipped.
  EXPECT_TRUE(read_response(R"({"ok":true,"devices":[],"newer":{"x":1}})")->devices->empty());
  // This refusal comes from parse with refuse_repeats set, which only the reply reader uses.
  EXPECT_FALSE(read_response(R"({"ok":true,"devices":[],"devices":[]})").has_value());
  // "fallbackKeys" may be left out, while the next expectation shows that "memoryTotal" may not.
  EXPECT_TRUE(read_response(R"({"ok":true,"devices":[{"key":"k","name":"n","integrated":true,)"
                            R"("memoryTotal":1}]})")
                  ->devices->front()
                  .fallback_keys.empty());
  EXPECT_FALSE(read_response(R"({"ok":true,"devices":[{"key":"k","name":"n","integrated":true}]})")
                   .has_value());
  // A second value after the first refuses the whole output, whereas a single trailing line feed
  // is fine.
  EXPECT_FALSE(read_response("{\"ok\":true}\n{}").has_value());
  EXPECT_TRUE(read_response("{\"ok\":true}\n").has_value());
}

// --- client against scripted children ----------------------------------------------------------

class ScriptedChild : public ::testing::Test {
 protected:
  // Writes a shell script that stands in for the probe executable. The interpreter line and the
  // execute permission are both needed, because the client spawns the path directly and not
  // through a shell.
  fs::path script(std::string_view name, std::string_view body) {
    const fs::path path = dir_.write(std::string(name), "#!/bin/sh\n" + std::string(body) + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // Holds the scripts, so it has to live as long as the test that runs them.
  testing::TempDir dir_;
};

TEST_F(ScriptedChild, RepliesExitCodesAndDiagnostics) {
  // The request arrives as one line; the child answers.
  const fs::path echo = script("echo.sh",
                               "read line; [ \"$1\" = --llama-probe ] || exit 3\n"
                               "[ \"$line\" = '{\"op\":\"devices\"}' ] || exit 4\n"
                               "echo '{\"ok\":true,\"devices\":[],\"extra\":1}'");
  // The script exits with 3 for a wrong switch and 4 for a wrong request line. Either would give
  // `failed`, so a `reply` here proves that both arrived as expected.
  ProbeOutcome ok = run_llama_probe(echo, {ProbeOp::devices, {}}, 20, kNever, kNever);
  ASSERT_EQ(ok.kind, ProbeOutcomeKind::reply);
  EXPECT_TRUE(ok.reply.devices->empty());

  struct Case {
    std::string body;
    std::string diagnostic;
  };
  // Each body must end in `failed`, but only a readable reply with "ok" false writes a diagnostic.
  // The first case shows that the exit code outweighs a good reply; the byte 377 octal fails the
  // UTF-8 check; the last child dies from a signal, so it has no exit code at all.
  const Case cases[] = {
      {"read line; echo '{\"ok\":true}'; exit 1", ""},  // a valid reply but exit code 1
      {"read line; echo '{\"ok\":false,\"code\":\"device_missing\"}'",
       "Lorvex: llama.cpp probe failed: device_missing\n"},
      {"read line; echo '{\"ok\":false}'", "Lorvex: llama.cpp probe failed: unknown\n"},
      {"read line; echo 'not json'", ""},
      {"read line; printf '\\377'", ""},
      {"read line; kill -SEGV $$", ""},  // a crash inside the child
  };
  int i = 0;
  for (const Case& c : cases) {
    // A new file name for each case, so no script overwrites an earlier one.
    const fs::path child = script("case" + std::to_string(i++) + ".sh", c.body);
    ::testing::internal::CaptureStderr();
    ProbeOutcome outcome = run_llama_probe(child, {ProbeOp::devices, {}}, 20, kNever, kNever);
    // Captured around the client call only. The child's own standard error goes to the null
    // device, so the text compared here is the parent's.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.diagnostic) << c.body;
    EXPECT_EQ(outcome.kind, ProbeOutcomeKind::failed) << c.body;
  }
  // An executable that does not exist fails at once.
  const auto start = Clock::now();
  EXPECT_EQ(
      run_llama_probe(dir_.path() / "missing", {ProbeOp::devices, {}}, 20, kNever, kNever).kind,
      ProbeOutcomeKind::failed);
  // The limit lies far below the 20 s deadline, so a start failure that was merely waited out
  // would be noticed.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  // A child that exits without reading its request.
  EXPECT_EQ(
      run_llama_probe(script("quit.sh", "exit 0"), {ProbeOp::devices, {}}, 20, kNever, kNever).kind,
      ProbeOutcomeKind::failed);
}

TEST_F(ScriptedChild, DeadlineCancelAndPause) {
  // `exec` makes sleep take over the shell's process, so the kill reaches it directly. Run as a
  // child of the shell, it would outlive the probe by up to a minute.
  const fs::path hang = script("hang.sh", "read line; exec sleep 60");
  auto start = Clock::now();
  EXPECT_EQ(run_llama_probe(hang, {ProbeOp::devices, {}}, 1, kNever, kNever).kind,
            ProbeOutcomeKind::timed_out);
  const auto waited = Clock::now() - start;
  // Elapsed time is rounded down to whole seconds, so a deadline of 1 cannot fire before a full
  // second has passed. The upper limit proves that the child was killed and its 60 s sleep not
  // waited for.
  EXPECT_GE(waited, std::chrono::seconds(1));
  EXPECT_LT(waited, std::chrono::seconds(10));

  // Cancel and pause both set from the second poll on, while the child runs: cancel is consulted
  // first, and wins over the deadline too.
  int polls = 0;
  start = Clock::now();
  EXPECT_EQ(
      run_llama_probe(
          hang, {ProbeOp::devices, {}}, 30, [&] { return ++polls > 1; }, [&] { return polls > 1; })
          .kind,
      ProbeOutcomeKind::cancelled);
  // Well short of the 30 s deadline, so the result came from the cancel test.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  // The cancel test stays false, so the pause test decides in the first round, while the child is
  // still sleeping.
  EXPECT_EQ(run_llama_probe(hang, {ProbeOp::devices, {}}, 30, kNever, [] { return true; }).kind,
            ProbeOutcomeKind::paused);
}

TEST_F(ScriptedChild, BenchNeedsAllThreeMeasurements) {
  const fs::path partial =
      script("partial.sh", "read line; echo '{\"ok\":true,\"greedy\":[],\"prefillMs\":3}'");
  // The reply itself is valid and "ok" is true, yet "decodeMsPerToken" is absent, so the wrapper
  // turns it into `failed`. The empty greedy list is not the cause: it counts as present.
  auto r = run_llama_bench(partial, BenchRequest{"m.gguf", "", 512, 2}, 20, kNever, kNever);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ProbeOutcomeKind::failed);
  const fs::path full =
      script("full.sh",
             "read line; echo '{\"ok\":true,\"greedy\":[{\"id\":1,\"runnerUp\":2,\"gap\":0.5}],"
             "\"prefillMs\":3,\"decodeMsPerToken\":0.25}'");
  auto timing = run_llama_bench(full, BenchRequest{"m.gguf", "", 512, 2}, 20, kNever, kNever);
  ASSERT_TRUE(timing.has_value());
  // The gap 0.5 and the time 0.25 are exact in binary, so plain equality is enough.
  EXPECT_EQ(timing->greedy, (std::vector<GreedyStep>{{1, 2, 0.5f}}));
  // Sent as the integer 3, which the reader accepts for a time.
  EXPECT_EQ(timing->prefill_ms, 3.0);
  EXPECT_EQ(timing->decode_ms_per_token, 0.25);
}

// --- the real child ------------------------------------------------------------------------------

class RealChild : public test::TinyModels {
 protected:
  // Generous: the deadline is the caller's, and a sanitised child on a busy machine is slow.
  static constexpr std::uint64_t kDeadline = 600;
  // The program that takes the place of the running executable: the test binary is not the one
  // being spawned.
  static fs::path child() { return test::probe_child_for_tests(); }
};

// Checks the real child through the client first, then calls probe_reply in this process to see
// the exact text of its answers.
TEST_F(RealChild, AnswersDevicesCudaCapsAndBadRequests) {
  ProbeOutcome devices =
      run_llama_probe(child(), {ProbeOp::devices, {}}, kDeadline, kNever, kNever);
  ASSERT_EQ(devices.kind, ProbeOutcomeKind::reply);
  ASSERT_TRUE(devices.reply.devices.has_value());
  EXPECT_TRUE(devices.reply.devices->empty());  // the CPU is no GPU device
  ProbeOutcome cuda = run_llama_probe(child(), {ProbeOp::cuda_caps, {}}, kDeadline, kNever, kNever);
  ASSERT_EQ(cuda.kind, ProbeOutcomeKind::reply);
  // Having no driver is a successful answer with version 0 and no devices, not a failure.
  EXPECT_EQ(cuda.reply.cuda, (CudaCaps{0, {}}));  // no NVIDIA driver here
  // The child's own answers, without the client.
  EXPECT_EQ(probe_reply("nonsense"), kBadRequestReply);
  // Two lines are not read as two requests: the text after the first value makes the whole input
  // unreadable.
  EXPECT_EQ(probe_reply("{\"op\":\"devices\"}\n{\"op\":\"bench\"}"), kBadRequestReply);
  EXPECT_EQ(probe_reply(R"({"op":"cudaCaps"})"),
            R"({"ok":true,"cuda":{"driverVersion":0,"devices":[]}})");
}

TEST_F(RealChild, BenchesTheTinyModelWithTheSameGreedyTokensOnEveryThreadCount) {
  const BenchRequest one{TinyModels::model().string(), "", 512, 1};
  auto a = run_llama_bench(child(), one, kDeadline, kNever, kNever);
  ASSERT_TRUE(a.has_value());
  // The times depend on the machine, so only their sign is checked.
  EXPECT_GT(a->prefill_ms, 0.0);
  EXPECT_GT(a->decode_ms_per_token, 0.0);
  // May be fewer than eight, because generation stops at an ending token.
  EXPECT_LE(a->greedy.size(), kGreedySteps);
  BenchRequest four = one;
  four.threads = static_cast<std::uint32_t>(testing::runnable_threads(4));
  // The micro-batch changes along with the thread count, so the token choice is compared across
  // both at once.
  four.n_ubatch = 64;
  auto b = run_llama_bench(child(), four, kDeadline, kNever, kNever);
  ASSERT_TRUE(b.has_value());
  // Asserted before the loop, which indexes both lists by the first one's size.
  ASSERT_EQ(a->greedy.size(), b->greedy.size());
  for (std::size_t i = 0; i < a->greedy.size(); ++i) {
    // The ids are compared exactly, the gaps are not: floating-point results may differ slightly
    // when the work is split another way.
    EXPECT_EQ(a->greedy[i].id, b->greedy[i].id);
    EXPECT_EQ(a->greedy[i].runner_up, b->greedy[i].runner_up);
  }
  // A device that matches nothing, and a model that does not load.
  BenchRequest gpu = one;
  // The child starts and reads the request, but finds no device for this key. It answers with a
  // code, which the client prints.
  gpu.device = "CUDA0|No Such Card";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run_llama_bench(child(), gpu, kDeadline, kNever, kNever).error(),
            ProbeOutcomeKind::failed);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Lorvex: llama.cpp probe failed: device_missing\n");
  BenchRequest missing = one;
  // The device stays empty, meaning the CPU, so only the model path can be at fault here.
  missing.model = "/nonexistent.gguf";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run_llama_bench(child(), missing, kDeadline, kNever, kNever).error(),
            ProbeOutcomeKind::failed);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Lorvex: llama.cpp probe failed: model_load_failed\n");
}

TEST_F(RealChild, RuntimeMissingWhenTheLibraryFolderIsEmpty) {
  testing::TempDir empty;
  // The client passes on its own environment, so a variable set here reaches the child. It must be
  // set before the probe starts.
  const lorvex::testing::ScopedEnv lib_dir("LORVEX_LLAMA_LIB_DIR", empty.path().string());
  ::testing::internal::CaptureStderr();
  // Even the plain device query needs the library, so an empty folder already fails this
  // operation.
  ProbeOutcome devices =
      run_llama_probe(child(), {ProbeOp::devices, {}}, kDeadline, kNever, kNever);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Lorvex: llama.cpp probe failed: runtime_missing\n");
  // The runtime_missing code appears only in the diagnostic; the outcome carries no detail beyond
  // `failed`.
  EXPECT_EQ(devices.kind, ProbeOutcomeKind::failed);
}

// --- benchmark rules ----------------------------------------------------------------------------

TEST(ProbeMeasurement, BatchTiesAndTheGreedyCheck) {
  std::vector<std::int32_t> hundred(100);
  // Token values equal their positions, so a batch element shows directly which source position it
  // came from.
  std::iota(hundred.begin(), hundred.end(), 0);
  const auto batch = build_bench_batch(hundred);
  ASSERT_EQ(batch.size(), 512u);
  // The second copy starts at index 100. Index 511 is the twelfth element of the sixth copy, hence
  // 11.
  EXPECT_EQ(batch[100], 0);
  EXPECT_EQ(batch[511], 11);
  std::vector<std::int32_t> six_hundred(600, 4);
  // Marks the last position that is kept; 9 at the back shows that the list is cut after exactly
  // 512 tokens.
  six_hundred[511] = 9;
  EXPECT_EQ(build_bench_batch(six_hundred).back(), 9);
  // Must return at all: without its early exit the function would loop forever on an empty list.
  EXPECT_TRUE(build_bench_batch({}).empty());

  // Two tokens tied for the highest logit: the lower id is best, the higher the runner-up.
  const std::vector<float> tied{1.0f, 5.0f, 2.0f, 5.0f, -1.0f};
  EXPECT_EQ(best_and_runner_up(tied), (std::pair<std::int32_t, std::int32_t>{1, 3}));
  // Here the tie lies below the best value, and the runner-up is again the higher id, 3 and not 2.
  const std::vector<float> ties_below{1.0f, 9.0f, 4.0f, 4.0f};
  EXPECT_EQ(best_and_runner_up(ties_below), (std::pair<std::int32_t, std::int32_t>{1, 3}));
  // The same values as above, but the other tie rule: 3 is chosen where best_and_runner_up names
  // 1.
  EXPECT_EQ(argmax_highest_id(tied), 3);

  // A greedy check whose first token ends generation records no step.
  test::ScriptedSession ends;
  // Token 2 ends generation in this fake session. The check therefore succeeds with an empty list,
  // which is not an error.
  ends.script = {2};
  auto none = run_greedy_check(ends, "hi");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  test::ScriptedSession steps;
  // Ten tokens are available and none of them ends generation, so the limit of eight steps is what
  // stops the check.
  steps.script = {11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  auto eight = run_greedy_check(steps, "hi");
  ASSERT_TRUE(eight.has_value());
  ASSERT_EQ(eight->size(), kGreedySteps);
  // The scripted token has logit 100 and the others 0, so the gap is 100. Among the equal zeros
  // the highest id, 63, is the runner-up.
  EXPECT_EQ((*eight)[0], (GreedyStep{11, 63, 100.0f}));  // runner-up: the highest of the zeros

  // The whole measurement: warm-up, greedy check, timed prompt and 32 decode steps.
  test::ScriptedSession model;
  // One ordinary token and then the ending one, so the greedy check records a single step and
  // makes a single step decode.
  model.script = {11, 2};
  auto measured = run_bench_measurement(model, DiagnosticPrompts{"v", "b"});
  ASSERT_TRUE(measured.has_value());
  EXPECT_EQ(measured->greedy.size(), 1u);
  EXPECT_EQ(model.clears, 3);  // before and after the greedy check's prompt, and before timing
  // Warm-up, the check's prompt and its one step, the timed prompt, 32 steps.
  ASSERT_EQ(model.decodes.size(), 1u + 2u + 1u + 32u);
  EXPECT_EQ(model.decodes[0].size(), 512u);
  // Index 3 is the timed prompt: 0 is the warm-up, 1 the check's prompt and 2 its one step.
  EXPECT_EQ(model.decodes[3].size(), 512u);
  EXPECT_EQ(model.decodes[4].size(), 1u);
  // An empty benchmark prompt, or a failing decode step: the bench fails.
  test::ScriptedSession failing;
  // At most 11 calls come before the timed single-token steps: the warm-up, the check's prompt, up
  // to eight steps and the timed prompt. The 20th therefore falls among those steps.
  failing.fail_decode_at = 20;
  EXPECT_FALSE(run_bench_measurement(failing, DiagnosticPrompts{"v", "b"}).has_value());
  test::ScriptedSession empty;
  // No prompt tokens at all, so the measurement stops before its first decode.
  empty.prompt_length = 0;
  EXPECT_FALSE(run_bench_measurement(empty, DiagnosticPrompts{"v", ""}).has_value());
}

TEST(ProbeMeasurement, DiagnosticPromptsComeFromThePromptSet) {
  const DiagnosticPrompts texts = diagnostic_prompts();
  // Both branches are valid: whether the prompt set can be loaded depends on where the test runs,
  // and the built-in texts are expected only if it cannot.
  if (auto prompts = prompts::prompts_for_ui_language()) {
    EXPECT_EQ(texts.validation_prompt, (*prompts)->diagnostics.validation_prompt);
    EXPECT_EQ(texts.bench_text, (*prompts)->diagnostics.bench_text);
  } else {
    EXPECT_EQ(texts.validation_prompt, "你好，请用一句话介绍你自己。");
    EXPECT_EQ(texts.bench_text,
              "知识库问答需要把检索到的内容放进提示词，再由本地模型根据这些内容回答问题。");
  }
}

// --- CUDA driver --------------------------------------------------------------------------------

namespace cuda_fake {
// The fake driver's two settings. They are shared globals because the entry points are plain
// functions and cannot carry state, so the test sets them before each query.
int count = 0;
int version_status = 0;
int init(unsigned int) { return 0; }
int version(int* v) {
  *v = 12040;
  return version_status;
}
int device_count(int* c) {
  *c = count;
  return 0;
}
// The handle is simply the ordinal, so the functions below can tell the devices apart by `d`.
int device(int* d, int ordinal) {
  *d = ordinal;
  return 0;
}
int name(char* buffer, int length, int d) {
  if (d == 1) return 100;  // the second device fails
  // The name for index 1 is never used, because that device has failed already; it only keeps
  // "Tesla" at index 2. The first name ends in a byte that is not valid UTF-8.
  const char* names[] = {"NVIDIA RTX \xff", "", "Tesla"};
  std::snprintf(buffer, static_cast<std::size_t>(length), "%s", names[d]);
  return 0;
}
int attribute(int* value, int attribute, int d) {
  *value = attribute == kCudaAttributeCcMajor ? 8 + d : 9;
  return 0;
}
}  // namespace cuda_fake

TEST(CudaDriverProbe, DevicesWhoseQueriesFailAreLeftOut) {
  const CudaDriverApi api{cuda_fake::init,   cuda_fake::version, cuda_fake::device_count,
                          cuda_fake::device, cuda_fake::name,    cuda_fake::attribute};
  cuda_fake::count = 3;
  const CudaCaps caps = read_cuda_caps(api);
  EXPECT_EQ(caps.driver_version, 12040);
  // The second device is left out without ending the list, and the invalid byte has become the
  // replacement character, which is EF BF BD in UTF-8.
  EXPECT_EQ(caps.devices,
            (std::vector<CudaDevice>{{"NVIDIA RTX \xEF\xBF\xBD", 8, 9}, {"Tesla", 10, 9}}));
  cuda_fake::count = 0;
  EXPECT_EQ(read_cuda_caps(api), (CudaCaps{12040, {}}));
  cuda_fake::count = 1;
  // A failing version query gives version 0 even though the fake still stores 12040, and the
  // device is listed all the same.
  cuda_fake::version_status = 3;
  EXPECT_EQ(read_cuda_caps(api).driver_version, 0);
  EXPECT_EQ(read_cuda_caps(api).devices.size(), 1u);
  // This machine has no NVIDIA driver.
  EXPECT_EQ(probe_cuda_driver(), (CudaCaps{0, {}}));
}

// --- probed device list
// ---------------------------------------------------------------------------

TEST(ProbedDevices, MatchingAStoredSelection) {
  const ProbeDevice device{"CUDA0|GPU Model X", "GPU Model X", false, 1, {"Vulkan0|GPU Model X"}};
  // An exact match with a fallback key returns that fallback, not the device's primary key.
  EXPECT_EQ(match_probe_device(device, "Vulkan0|GPU Model X"), "Vulkan0|GPU Model X");
  // The number after the back end does not have to match, and the name is compared without regard
  // to case or outer spaces. The result is the device's own key, not the stored text.
  EXPECT_EQ(match_probe_device(device, "CUDA1| gpu model x "), "CUDA0|GPU Model X");
  EXPECT_EQ(match_probe_device(device, "GPU Model X"), "CUDA0|GPU Model X");
  // An empty name matches nothing, even when the part before the bar is right.
  EXPECT_FALSE(match_probe_device(device, "CUDA0|").has_value());
  EXPECT_FALSE(match_probe_device(device, "").has_value());
  // With no exact match, the stored back end still selects the key: Vulkan4 leads to the Vulkan
  // fallback and not to the CUDA key.
  EXPECT_EQ(match_probe_device(device, "Vulkan4|GPU Model X"), "Vulkan0|GPU Model X");
  const ProbeDevice alone{"CUDA0|GPU Model X", "GPU Model X", false, 1, {}};
  // The same name is not enough here, as the device offers no key for the Vulkan back end.
  EXPECT_FALSE(match_probe_device(alone, "Vulkan0|GPU Model X").has_value());
  const ProbeDevice lower{"cuda0|GPU", "GPU", false, 1, {}};
  EXPECT_FALSE(match_probe_device(lower, "CUDA0|GPU").has_value());  // "cuda" is another back end
  EXPECT_EQ(match_probe_device(lower, "ROCm0|GPU"), "cuda0|GPU");
  EXPECT_GE(logical_processor_count(), 1u);
}

TEST_F(ScriptedChild, ProbedListKeepsFailuresAsEmptyAndCancellationsAsBefore) {
  // The list is kept for the whole process, so this holds only if no earlier test in the same
  // process has probed. The steps below build on each other and must stay in order.
  EXPECT_FALSE(probed_llama_devices().has_value());  // before any probe
  const fs::path one =
      script("one.sh",
             "read line; echo '{\"ok\":true,\"devices\":[{\"key\":\"CUDA0|X\",\"name\":\"X\","
             "\"integrated\":false,\"memoryTotal\":5}]}'");
  auto listed = probe_llama_devices(one, kNever, kNever);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->size(), 1u);
  // The list returned and the list recorded must be equal, not merely of the same length.
  EXPECT_EQ(probed_llama_devices(), listed);
  // Cancelled: nothing returned, the earlier list stays.
  EXPECT_FALSE(probe_llama_devices(
                   one, [] { return true; }, kNever)
                   .has_value());
  // Still the one device from the first probe: a cancelled run must not overwrite what is known.
  EXPECT_EQ(probed_llama_devices()->size(), 1u);
  // Failed: an empty list is recorded.
  auto failed = probe_llama_devices(script("crash.sh", "read line; exit 9"), kNever, kNever);
  // Unlike a cancellation, a failure returns a value, an empty list, which also replaces the
  // earlier one. Having a value thus means that a probe has finished, not that it succeeded.
  ASSERT_TRUE(failed.has_value());
  EXPECT_TRUE(failed->empty());
  ASSERT_TRUE(probed_llama_devices().has_value());
  EXPECT_TRUE(probed_llama_devices()->empty());
}

}  // namespace
}  // namespace lorvex::llama
