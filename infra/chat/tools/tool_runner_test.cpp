/*
 * Drives run_tool_calls with scripted tools and checks what the turn holds afterwards: steps,
 * events, result texts, call counts and suppressed tools. A ToolTurn keeps one run context, so
 * repeated runs on it act as successive rounds of one turn, and the optional last argument is the
 * round index counted from 0. Two tests use a Rendezvous to hold an external call in flight, which
 * proves overlap and cancellation without relying on sleeps.
 */
#include "infra/chat/tools/tool_runner.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <stdexcept>
#include <thread>

#include "infra/chat/tools/tool_notices.h"
#include "infra/testing/chat_tools_fixture.h"

namespace lorvex::tools {
namespace {

using namespace std::chrono_literals;
using test::call;
using test::ScriptedTool;
using test::ToolTurn;

// The default cap of 10 is high enough not to interfere where a test is about something else.
// Without an execute function the tool answers with its name followed by "ran".
std::shared_ptr<ScriptedTool> scripted(std::string name, std::uint64_t cap = 10,
                                       bool external = false,
                                       ScriptedTool::Execute execute = nullptr) {
  return std::make_shared<ScriptedTool>(std::move(name), ToolCategory::compute, cap, external,
                                        std::move(execute));
}

// A missing reason becomes an empty string, so a success and a failure without a code look alike
// here. Tests that must tell them apart check the status as well.
std::vector<std::string> reasons(const std::vector<chat_store::ChatToolStep>& steps) {
  std::vector<std::string> out;
  for (const auto& s : steps) out.push_back(s.reason.value_or(""));
  return out;
}

std::string current_thread_name() {
  // Larger than the 15 characters and closing zero that a thread name can take, so the name is
  // read whole.
  char name[32] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return name;
}

// Two parties that must both arrive; a party waits at most `limit` and reports whether the other
// one came.
class Rendezvous {
 public:
  bool arrive_and_wait(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    ++arrived_;
    cv_.notify_all();
    // The wait gives up the mutex, which lets the second party in. That one finds the count at 2
    // and returns at once, and its notification wakes the first. The condition is checked again on
    // each wake-up, and the result is false only if the limit passes with one party alone.
    return cv_.wait_for(lock, limit, [&] { return arrived_ >= 2; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  // Guarded by the mutex and never reset, so an object serves for one meeting; a third arrival
  // would pass straight through.
  int arrived_ = 0;
};

TEST(ToolRunner, RoundCapsRefuseLateCallsInOrderAndNeverParseTheLastOnes) {
  auto tool = scripted("lookup");
  ToolSettings settings;
  settings.per_round_cap = 4;
  // Set far above the ten calls, so that only the round cap can refuse here.
  settings.per_turn_cap = 100;
  ToolTurn turn({tool}, settings);
  std::vector<ModelToolCall> calls;
  for (int i = 0; i < 10; ++i) {
    // The last two names carry blanks to show that a call refused before the tool lookup keeps its
    // name as written in the step, while its label is trimmed.
    calls.push_back(
        call(i < 8 ? "lookup" : "  lookup  ", R"({"q":"item )" + std::to_string(i) + R"("})"));
  }
  // The return value is the cancel flag, which nobody raises here.
  EXPECT_FALSE(turn.run(std::move(calls)));
  EXPECT_EQ(
      reasons(turn.steps()),
      (std::vector<std::string>{"", "", "", "", "limit_reached", "limit_reached", "limit_reached",
                                "limit_reached", "too_many_calls", "too_many_calls"}));
  // Calls 4 to 7 pass every check up to the round cap but are not run, so the tool sees four
  // calls.
  EXPECT_EQ(tool->calls().size(), 4u);
  // Refusals after admission carry the arguments' label; the last two never had theirs read.
  EXPECT_EQ(turn.steps()[5].label, "item 5");
  EXPECT_EQ(turn.steps()[8].label, "lookup");
  EXPECT_EQ(turn.steps()[8].tool, "  lookup  ");
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(turn.steps()[i].ordinal, i);
    EXPECT_EQ(turn.steps()[i].round, 1u);
    EXPECT_EQ(turn.steps()[i].status, i < 4 ? ToolStatus::ok : ToolStatus::rejected);
  }
  // Every started event comes before every finished event, each in call order with its id.
  ASSERT_EQ(turn.events.size(), 20u);
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(turn.events[i].phase, ToolCallPhase::started);
    EXPECT_EQ(turn.events[i].call_id, "r1-" + std::to_string(i));
    EXPECT_EQ(turn.events[10 + i].phase, ToolCallPhase::finished);
    EXPECT_EQ(turn.events[10 + i].call_id, "r1-" + std::to_string(i));
    EXPECT_EQ(turn.events[10 + i].origin, 1);
  }
  // Refused calls leave the turn's total untouched.
  EXPECT_EQ(turn.context().executed_total, 4u);
}

TEST(ToolRunner, DuplicatesIgnoreKeyOrderAndBlanksAndSpanRounds) {
  auto tool = scripted("lookup");
  auto other = scripted("other");
  ToolTurn turn({tool, other});
  // The first two calls differ in key order, in blanks between tokens and in blanks around the
  // string value, yet they give the same canonical text and so the same key.
  turn.run({call("lookup", R"({"b":" x ","a":1})"), call("lookup", R"( { "a" : 1, "b" : "x" } )"),
            call("other", "{}")});
  EXPECT_EQ(reasons(turn.steps()), (std::vector<std::string>{"", "duplicate", ""}));
  // A round with a duplicate and another result suppresses nothing.
  EXPECT_TRUE(turn.context().suppressed_tools.empty());

  // The key from the first round is still in the context, so this third spelling is a duplicate as
  // well.
  turn.run({call("lookup", R"({"a":1,"b":"x"})")}, 1);
  EXPECT_EQ(turn.steps().back().reason, "duplicate");
  EXPECT_EQ(turn.steps().back().round, 2u);
  EXPECT_EQ(turn.steps().back().status, ToolStatus::rejected);
  // A round of nothing but duplicates takes those tools off the later rounds.
  EXPECT_EQ(turn.context().suppressed_tools, (std::unordered_set<std::string>{"lookup"}));
  EXPECT_EQ(tool->calls().size(), 1u);
  // A refused call still leaves a text for the model, here the notice for its code.
  EXPECT_EQ(turn.state().result_texts.back().text, *tool_notice("duplicate"));
}

TEST(ToolRunner, PerToolAndPerTurnCapsWithSolveIntentReplacingTheToolCap) {
  // Both blocks use this one tool object. Counts live in the turn's context, not in the tool, so
  // the second turn starts from 0.
  auto once = scripted("once", 1);
  {
    ToolTurn turn({once});
    turn.run({call("once", R"({"q":"a"})"), call("once", R"({"q":"b"})")});
    EXPECT_EQ(reasons(turn.steps()), (std::vector<std::string>{"", "limit_reached"}));
  }
  {
    ToolSettings solve;
    solve.tool_intent = ToolIntent::solve;
    solve.per_turn_cap = 3;
    ToolTurn turn({once}, solve);
    // The tool's own cap is 1, so the second call here passes only because solve intent puts the
    // turn's cap in its place.
    turn.run({call("once", R"({"q":"a"})"), call("once", R"({"q":"b"})")});
    turn.run({call("once", R"({"q":"c"})"), call("once", R"({"q":"d"})")}, 1);
    // The per-turn cap (3) is the tool's cap in solve intent, and the executed total ends it.
    EXPECT_EQ(reasons(turn.steps()), (std::vector<std::string>{"", "", "", "limit_reached"}));
    EXPECT_EQ(turn.context().executed_total, 3u);
  }
}

TEST(ToolRunner, FirstInvalidArgumentsFailureOfAToolIsRefundedOnce) {
  // This failure comes from the tool itself, not from the runner's schema check; both carry the
  // same code and are refunded in the same way. The cap of 2 makes the refund visible in the last
  // round.
  auto picky = scripted("picky", 2, false, [](const ToolCallContext&, const nlohmann::json& args) {
    if (!args.is_object()) return ToolOutcome::failure("invalid_arguments");
    return ToolOutcome::text("fine");
  });
  ToolTurn turn({picky});
  // The count goes to 1 at admission and back to 0 in completion.
  turn.run({call("picky", "not json 1")});
  EXPECT_EQ(turn.context().call_counts["picky"], 0u);
  EXPECT_EQ(turn.context().executed_total, 0u);
  // The text differs from the first on purpose, because the key of a refunded call is kept and the
  // same text would be refused as a duplicate. This second failure stays charged.
  turn.run({call("picky", "not json 2")}, 1);
  EXPECT_EQ(turn.context().call_counts["picky"], 1u);
  EXPECT_EQ(turn.context().executed_total, 1u);
  // One charge is left from the second round, so the first call brings the count to 2 and the next
  // meets the cap.
  turn.run({call("picky", R"({"q":"ok"})"), call("picky", R"({"q":"again"})")}, 2);
  EXPECT_EQ(
      reasons(turn.steps()),
      (std::vector<std::string>{"invalid_arguments", "invalid_arguments", "", "limit_reached"}));
  // The text that was not JSON reached the tool as a trimmed JSON string.
  EXPECT_EQ(picky->calls()[0], nlohmann::json("not json 1"));
  EXPECT_EQ(turn.state().result_texts[0].text, *tool_notice("invalid_arguments"));
}

TEST(ToolRunner, EmptyArgumentsRunWithAnEmptyObject) {
  auto tool = scripted("plain");
  ToolTurn turn({tool});
  // Arguments of nothing but blanks count as no arguments, so the call is not treated as
  // malformed.
  turn.run({call("plain", "  \n ")});
  ASSERT_EQ(tool->calls().size(), 1u);
  EXPECT_EQ(tool->calls()[0], nlohmann::json::object());
}

TEST(ToolRunner, UnknownAndUnofferedToolsAreRejectedWithTheirCodes) {
  auto deck = scripted("deck");
  deck->available = [](const AvailabilityContext&) { return false; };
  // The tool gives its own reason for not being offered, and that reason replaces the general
  // code.
  deck->refusal = "deck_missing";
  // Has no reason of its own, so the model gets the same answer as for a tool that does not exist.
  auto hidden = scripted("hidden");
  hidden->available = [](const AvailabilityContext&) { return false; };
  ToolTurn turn({deck, hidden});
  const std::string long_name(100, 'x');
  turn.run({call(long_name, "{}"), call("deck", "{}"), call("hidden", "{}")});
  EXPECT_EQ(reasons(turn.steps()),
            (std::vector<std::string>{"unknown_tool", "deck_missing", "unknown_tool"}));
  EXPECT_EQ(turn.steps()[0].tool, long_name);
  // The label is a preview cut to 80 characters, while the step keeps all 100 characters of the
  // name.
  EXPECT_EQ(turn.steps()[0].label, std::string(80, 'x'));
  for (const ToolCallEvent& e : turn.events) {
    // The provider is asked of the tool itself, and a refused call has none.
    EXPECT_FALSE(e.provider.has_value());
  }
  EXPECT_TRUE(deck->calls().empty());
  EXPECT_EQ(turn.state().result_texts[1].text, *tool_notice("deck_missing"));
}

TEST(ToolRunner, AThrowingToolFailsAloneAndFailureCodesReachTheModelAsNotices) {
  auto thrower = scripted("thrower", 10, false,
                          [](const ToolCallContext&, const nlohmann::json&) -> ToolOutcome {
                            throw std::runtime_error("boom");
                          });
  // The same exception on a worker thread, where letting it escape would end the process instead
  // of failing one call.
  auto remote_thrower = scripted("remote_thrower", 10, true,
                                 [](const ToolCallContext&, const nlohmann::json&) -> ToolOutcome {
                                   throw std::runtime_error("boom");
                                 });
  auto calc = scripted("calc", 10, false, [](const ToolCallContext&, const nlohmann::json&) {
    return ToolOutcome::failure("calc_error");
  });
  // The table has no row for this code, so the model reads the code itself.
  auto odd = scripted("odd", 10, false, [](const ToolCallContext&, const nlohmann::json&) {
    return ToolOutcome::failure("strange_code");
  });
  // A failure with neither code nor text: the model still gets the notice for "internal", but the
  // step's reason stays empty.
  auto nocode = scripted("nocode", 10, false, [](const ToolCallContext&, const nlohmann::json&) {
    ToolOutcome out;
    out.status = ToolStatus::failed;
    return out;
  });
  auto fine = scripted("fine");
  ToolSettings settings;
  // All six calls must fit in one round for the later ones to run.
  settings.per_round_cap = 6;
  ToolTurn turn({thrower, remote_thrower, calc, odd, nocode, fine}, settings);
  turn.run({call("thrower", "{}"), call("remote_thrower", "{}"), call("calc", "{}"),
            call("odd", "{}"), call("nocode", "{}"), call("fine", "{}")});
  EXPECT_EQ(reasons(turn.steps()), (std::vector<std::string>{"internal", "internal", "calc_error",
                                                             "strange_code", "", ""}));
  EXPECT_EQ(turn.steps()[0].status, ToolStatus::failed);
  EXPECT_EQ(turn.steps()[5].status, ToolStatus::ok);
  std::vector<std::string> texts;
  for (const auto& t : turn.state().result_texts) texts.push_back(t.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"工具内部出错", "工具内部出错", "计算失败",
                                             "strange_code", "工具内部出错", "fine ran"}));
}

TEST(ToolRunner, ExternalToolsOverlapOnTheirOwnThreadsAndOutcomesKeepCallOrder) {
  Rendezvous both_running;
  std::atomic<int> finished{0};
  std::string inline_thread;
  const std::thread::id caller = std::this_thread::get_id();
  std::thread::id inline_id;
  // Sized before the threads start. Each worker writes only its own element, and the test reads
  // them after the runner has joined both, so no lock is needed.
  std::vector<std::string> remote_threads(2);
  auto slow = [&](int slot) {
    return [&, slot](const ToolCallContext&, const nlohmann::json&) {
      remote_threads[slot] = current_thread_name();
      // Both remote calls must be running at once; a runner that ran them one after the other
      // would leave the first waiting here until the limit.
      const bool met = both_running.arrive_and_wait(30s);
      // The second call finishes first.
      if (slot == 0 && met) {
        while (finished.load() == 0) std::this_thread::yield();
      }
      ++finished;
      return ToolOutcome::text(met ? "remote " + std::to_string(slot) : "alone");
    };
  };
  auto first = scripted("remote_a", 10, true, slow(0));
  auto second = scripted("remote_b", 10, true, slow(1));
  auto local = scripted("local", 10, false, [&](const ToolCallContext&, const nlohmann::json&) {
    inline_id = std::this_thread::get_id();
    return ToolOutcome::text("local");
  });
  ToolTurn turn({first, local, second});
  turn.run({call("remote_a", "{}"), call("local", "{}"), call("remote_b", "{}")});
  std::vector<std::string> texts;
  for (const auto& t : turn.state().result_texts) texts.push_back(t.tool + ":" + t.text);
  // The texts follow the order of the calls although "remote 1" finished before "remote 0".
  EXPECT_EQ(texts,
            (std::vector<std::string>{"remote_a:remote 0", "local:local", "remote_b:remote 1"}));
  EXPECT_EQ(remote_threads, (std::vector<std::string>{"lorvex-chat-too", "lorvex-chat-too"}));
  // The call that is not external ran on the thread that called the runner.
  EXPECT_EQ(inline_id, caller);
}

TEST(ToolRunner, CancelledBeforeTheRoundRunsNothingButStillReports) {
  auto remote = scripted("remote", 10, true);
  auto local = scripted("local");
  ToolTurn turn({remote, local});
  turn.cancel() = true;
  // Admission does not look at the cancel flag, so the unknown tool is still refused with its own
  // code, while the two admitted calls end as "cancelled".
  EXPECT_TRUE(turn.run({call("remote", "{}"), call("local", "{}"), call("missing", "{}")}));
  EXPECT_TRUE(remote->calls().empty());
  EXPECT_TRUE(local->calls().empty());
  EXPECT_EQ(reasons(turn.steps()),
            (std::vector<std::string>{"cancelled", "cancelled", "unknown_tool"}));
  // Cancelled calls count as failed, not rejected, because they had been admitted.
  EXPECT_EQ(turn.steps()[0].status, ToolStatus::failed);
  // Three calls with a started and a finished event each, even though nothing ran.
  EXPECT_EQ(turn.events.size(), 6u);
}

TEST(ToolRunner, CancelMidRoundStopsLaterInlineCallsButNotStartedOnes) {
  // The tools are built before the turn that owns the flag, so the pointer is set later; it must
  // be in place before the run starts.
  std::atomic<bool>* cancel = nullptr;
  Rendezvous remote_started;
  auto remote = scripted("remote", 10, true, [&](const ToolCallContext&, const nlohmann::json&) {
    remote_started.arrive_and_wait(30s);
    return ToolOutcome::text("remote finished");
  });
  auto canceller =
      scripted("canceller", 10, false, [&](const ToolCallContext&, const nlohmann::json&) {
        // Waits until the remote call is really running, so the flag is raised while that call is
        // in flight and not before it.
        remote_started.arrive_and_wait(30s);
        cancel->store(true);
        return ToolOutcome::text("cancelled the turn");
      });
  auto later = scripted("later");
  ToolTurn turn({remote, canceller, later});
  cancel = &turn.cancel();
  EXPECT_TRUE(turn.run({call("remote", "{}"), call("canceller", "{}"), call("later", "{}")}));
  EXPECT_EQ(reasons(turn.steps()), (std::vector<std::string>{"", "", "cancelled"}));
  EXPECT_TRUE(later->calls().empty());
  // A call already started is waited for and keeps its full result.
  EXPECT_EQ(turn.state().result_texts[0].text, "remote finished");
  EXPECT_EQ(turn.state().result_texts[2].text, *tool_notice("cancelled"));
}

TEST(ToolRunner, AnOkOutcomeCutForItsBudgetIsDegraded) {
  auto wordy = scripted("wordy", 10, false, [](const ToolCallContext& c, const nlohmann::json&) {
    // The tool sees what is left of its class budget.
    EXPECT_EQ(c.result_budget, 150u);
    return ToolOutcome::text(std::string(1600, 'a'));  // 400 estimated tokens
  });
  // The scripted tool's results fall in class 0, so the first of the three budgets is the one that
  // counts.
  ToolTurn turn({wordy}, {}, {150, 24000, 16000});
  turn.run({call("wordy", "{}")});
  EXPECT_EQ(turn.steps()[0].status, ToolStatus::degraded);
  EXPECT_EQ(turn.steps()[0].reason, "budget_exhausted");
  // 150 tokens at four letters each leave 600 of the 1600 letters, and the cut uses the budget up
  // exactly.
  EXPECT_EQ(turn.state().result_texts[0].text, std::string(600, 'a'));
  EXPECT_EQ(turn.state().used_tokens[0], 150u);
}

TEST(ToolRunner, CallerCapsAndBudgets) {
  // The local engine wins over both solve intent and pending drafts.
  EXPECT_EQ(chat_turn_tool_caps(true, ToolIntent::solve, true).per_turn_cap, 3u);
  EXPECT_EQ(chat_turn_tool_caps(false, ToolIntent::edit, false).per_turn_cap, 16u);
  EXPECT_EQ(chat_turn_tool_caps(false, ToolIntent::solve, false).per_turn_cap, 24u);
  // With an open intent the pending drafts alone raise the rounds from 4 to 8.
  EXPECT_EQ(chat_turn_tool_caps(false, ToolIntent::open, true).max_rounds, 8u);
  const ToolCaps plain = chat_turn_tool_caps(false, ToolIntent::open, false);
  EXPECT_EQ(plain.max_rounds, 4u);
  EXPECT_EQ(plain.per_turn_cap, 8u);
  // Only the first class has a ceiling below 10000; the other two are limited by the room.
  EXPECT_EQ(chat_turn_class_budgets(10000), (std::array<std::uint64_t, 3>{6000, 10000, 10000}));
  EXPECT_EQ(chat_turn_class_budgets(0), (std::array<std::uint64_t, 3>{0, 0, 0}));
}

}  // namespace
}  // namespace lorvex::tools
