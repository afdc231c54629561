// The batch pieces of the commands on their own: the ordered parallel map and its worker rule,
// the word scan of the processing commands, and the report and exit status of a remote failure.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <set>
#include <stdexcept>

#include "cli/commands/collaboration_errors.h"
#include "cli/commands/error_texts.h"
#include "cli/commands/parallel_runner.h"
#include "cli/commands/process_frame.h"
#include "cli/commands/wiki_commands.h"
#include "infra/i18n/catalog.h"
#include "infra/i18n/message_keys.h"

namespace lorvex::cli::commands {
namespace {

using chat::RemoteErrorCode;

// The expected count is the smallest of the request, the default and the number of items, but at
// least 1. The default is thus also the upper limit: a request can lower it but not raise it.
TEST(ParallelRunner, WorkerRuleOfTheCallers) {
  struct Case {
    std::optional<std::uint64_t> requested;
    std::size_t default_workers;
    std::size_t items;
    std::size_t expected;
  };
  // With a default of 8, a request of 32 for 20 items is cut to 8, and for 3 items to 3. A request
  // of 0 and an empty list both still give 1 worker.
  const Case cases[] = {{std::nullopt, 8, 20, 8},
                        {std::nullopt, 8, 3, 3},
                        {std::nullopt, 4, 0, 1},
                        {0, 8, 20, 1},
                        {32, 8, 3, 3},
                        {32, 8, 20, 8},
                        {2, 8, 20, 2},
                        {std::nullopt, 4, 20, 4}};
  for (const Case& c : cases) {
    // 999 only stands for "no request" in the failure message; it is not passed to the function.
    EXPECT_EQ(clamp_batch_workers(c.requested, c.default_workers, c.items), c.expected)
        << c.requested.value_or(999) << " " << c.items;
  }
}

// Each operation waits (bounded) until `expected` operations run at once, so the peak shows how
// many workers really ran side by side.
struct Rendezvous {
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  int peak = 0;
  int done = 0;
  // Collects the distinct thread ids, so a test can check both how many workers there were and
  // that the calling thread was not among them.
  std::set<std::thread::id> threads;
  void enter(int expected) {
    std::unique_lock lock(mutex);
    threads.insert(std::this_thread::get_id());
    peak = std::max(peak, ++running);
    changed.notify_all();
    // Waits on the peak and not on `running`: the first operation to leave lowers `running`, and
    // one that wakes later would then miss the condition, whereas the peak never falls. The time
    // limit turns too few workers into a failed expectation instead of a hang.
    changed.wait_for(lock, std::chrono::seconds(5), [&] { return peak >= expected; });
    // wait_for has taken the mutex again before returning, so these counters are still changed
    // under the lock.
    --running;
    ++done;
  }
};

TEST(ParallelRunner, ThreadsOrderAndFaults) {
  // A placeholder for the shared context that the runner passes to each operation as its first
  // parameter; the operations here ignore it.
  const int none = 0;
  // Empty and single lists, and a count of 0, run in the calling thread in order.
  const std::vector<int> empty;
  // The span is written out because a template parameter is not deduced through the conversion
  // from vector to span.
  auto r0 = run_parallel_ordered(std::span<const int>(empty), 4, none,
                                 [](const int&, int v) { return v; });
  ASSERT_TRUE(r0);
  EXPECT_TRUE(r0->empty());
  const std::vector<int> items{1, 2, 3, 4, 5};
  std::set<std::thread::id> seen;
  // `seen` is filled without a lock, which is sound only because a count of 0 runs everything in
  // the calling thread. The check after the run confirms exactly that.
  auto seq = run_parallel_ordered(std::span<const int>(items), 0, none, [&](const int&, int v) {
    seen.insert(std::this_thread::get_id());
    return v * 10;
  });
  ASSERT_TRUE(seq);
  EXPECT_EQ(*seq, (std::vector<int>{10, 20, 30, 40, 50}));
  EXPECT_EQ(seen, std::set<std::thread::id>{std::this_thread::get_id()});

  // 32 requested for 3 items: three workers side by side.
  const std::vector<int> three{7, 8, 9};
  Rendezvous meet;
  // Each of the three operations waits until three are running. With only two workers the peak
  // would stay at 2 until the time limit ran out, and the check of the peak would fail.
  auto wide = run_parallel_ordered(std::span<const int>(three), 32, none, [&](const int&, int v) {
    meet.enter(3);
    return v;
  });
  ASSERT_TRUE(wide);
  EXPECT_EQ(*wide, three);
  EXPECT_EQ(meet.peak, 3);
  EXPECT_EQ(meet.threads.size(), 3u);
  // With several workers the calling thread handles no item itself.
  EXPECT_FALSE(meet.threads.contains(std::this_thread::get_id()));

  // The first item finishes last; its result is still first.
  std::mutex m;
  std::condition_variable cv;
  bool second_done = false;
  auto ordered = run_parallel_ordered(std::span<const int>(items), 2, none, [&](const int&, int v) {
    std::unique_lock lock(m);
    if (v == 1) {
      // Waiting releases the mutex, which lets the second worker enter with item 2 and set the
      // flag. Item 1 therefore finishes after item 2, and results gathered in order of completion
      // would start with "2".
      cv.wait_for(lock, std::chrono::seconds(5), [&] { return second_done; });
    } else if (v == 2) {
      second_done = true;
      cv.notify_all();
    }
    return std::to_string(v);
  });
  ASSERT_TRUE(ordered);
  EXPECT_TRUE(second_done);
  EXPECT_EQ(*ordered, (std::vector<std::string>{"1", "2", "3", "4", "5"}));

  // A fault in one operation: the others still run, then the run fails with no result.
  std::atomic<int> ran{0};
  // Three workers raise the counter at once, so it has to be atomic.
  auto faulty = run_parallel_ordered(std::span<const int>(items), 3, none, [&](const int&, int v) {
    ++ran;
    if (v == 2) throw std::runtime_error("broken");
    return v;
  });
  ASSERT_FALSE(faulty);
  EXPECT_EQ(faulty.error(), ParallelRunFault::operation_fault);
  // All five operations ran although item 2 threw: a fault does not cancel the items still
  // waiting, but the run as a whole returns the error and no partial list.
  EXPECT_EQ(ran.load(), 5);
  // With one worker there is no thread boundary, yet the exception must still come back as an
  // error and not escape to the caller.
  auto faulty_seq =
      run_parallel_ordered(std::span<const int>(items), 1, none, [](const int&, int v) -> int {
        if (v == 3) throw std::runtime_error("broken");
        return v;
      });
  EXPECT_FALSE(faulty_seq);
}

TEST(ProcessingWords, ScanTable) {
  struct Case {
    const char* name;
    // The kind decides which options are known. --model and --cancel belong to Ocr and --asset to
    // Clean; the other kind skips the option word, so the word after it can become the target.
    ProcessingKind kind;
    std::vector<std::string> words;
    std::optional<std::string> target;
    std::vector<std::string> batch_ids;
    std::string flags;  // y a f c r x (cancel) b (batch)
    // Rows may stop early: the fields left out are then an empty optional or an empty list, which
    // means the scan must not have set them.
    std::optional<std::string> provider;
    std::optional<std::string> model;
    std::vector<std::string> assets;
  };
  const auto O = ProcessingKind::Ocr;
  const auto C = ProcessingKind::Clean;
  // In the first row the ids end at --yes, and the later "c" becomes neither an id nor the target.
  // In "ocr words", --model takes "m", --asset is unknown and skipped, "z" becomes the target and
  // "t" is ignored as a second positional. A value option takes the next word whatever it looks
  // like, so "--provider --all" names the provider "--all" and leaves the all flag unset.
  const Case cases[] = {
      {"batch until a long option", O, {"--batch", "a", "b", "--yes", "c"}, {}, {"a", "b"}, "yb"},
      {"a short option is an id", O, {"--batch", "a", "-y"}, {}, {"a", "-y"}, "b"},
      {"empty words are ids", O, {"--batch", "", "a"}, {}, {"", "a"}, "b"},
      {"a second batch appends",
       C,
       {"--batch", "a", "--resume", "--batch", "b"},
       {},
       {"a", "b"},
       "rb"},
      {"target before batch stays", O, {"doc", "--batch", "x"}, "doc", {"x"}, "b"},
      {"provider taken unchanged", O, {"--provider", "--all"}, {}, {}, "", "--all"},
      {"later provider wins", C, {"--provider", "a", "--provider", "b"}, {}, {}, "", "b"},
      {"value option last is ignored", O, {"d", "--provider"}, "d", {}, ""},
      {"single dash all, not --al", O, {"-all", "--al"}, {}, {}, "a"},
      {"short forms", O, {"-a", "-f", "-y", "--confirm"}, {}, {}, "afyc"},
      {"an unknown single dash word is the target", O, {"-x", "doc"}, "-x", {}, ""},
      {"second positional ignored", C, {"one", "two"}, "one", {}, ""},
      {"ocr words", O, {"--model", "m", "--cancel", "--asset", "z", "t"}, "z", {}, "x", {}, "m"},
      {"clean words",
       C,
       {"--asset", "p", "--asset", "q", "--model", "m", "--cancel"},
       "m",
       {},
       "",
       {},
       {},
       {"p", "q"}},
      {"no equals form", O, {"--provider=x"}, {}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto o = scan_processing_words(c.kind, c.words);
    EXPECT_EQ(o.target, c.target);
    EXPECT_EQ(o.batch_ids, c.batch_ids);
    // Turns the switches into letters so that a row can state them in one short string. They are
    // compared as sets, so "afyc" matches whatever the order of the tests below.
    std::string flags;
    if (o.yes) flags += 'y';
    if (o.all) flags += 'a';
    if (o.force) flags += 'f';
    if (o.confirm) flags += 'c';
    if (o.resume) flags += 'r';
    if (o.cancel) flags += 'x';
    if (o.batch) flags += 'b';
    EXPECT_EQ(std::set<char>(flags.begin(), flags.end()),
              std::set<char>(c.flags.begin(), c.flags.end()));
    EXPECT_EQ(o.provider_name, c.provider);
    EXPECT_EQ(o.model_override, c.model);
    EXPECT_EQ(o.asset_ids, c.assets);
  }
}

TEST(RemoteErrors, ReportAndStatusOfEveryCode) {
  struct Case {
    RemoteErrorCode code;
    int status;
    const char* word;
    std::string_view next_step_key;
  };
  // These rows pin the exit status and the code word that scripts can rely on, together with the
  // advice for people. Several codes share a status, for example 8 for a conflict and for a
  // vanished target, so the word on the first line is what tells them apart.
  const Case cases[] = {
      {RemoteErrorCode::InvalidInput, 2, "INVALID_INPUT",
       "cli.collaboration.inspect_task_local_sources_history_retained"},
      {RemoteErrorCode::CredentialExpired, 5, "CREDENTIAL_EXPIRED",
       "cli.collaboration.connect_account_with_original_identity"},
      {RemoteErrorCode::CredentialStoreUnavailable, 3, "CREDENTIAL_STORE_UNAVAILABLE",
       "cli.collaboration.restore_os_secure_credential_access"},
      {RemoteErrorCode::NetworkUnavailable, 5, "NETWORK_UNAVAILABLE",
       "cli.collaboration.restore_network_resume_original_task"},
      {RemoteErrorCode::PermissionDenied, 6, "PERMISSION_DENIED",
       "cli.collaboration.ask_admin_restore_access_do_not_retry_invisible_resource"},
      {RemoteErrorCode::ResourceNotFoundOrForbidden, 6, "RESOURCE_NOT_FOUND_OR_FORBIDDEN",
       "cli.collaboration.ask_admin_restore_access_do_not_retry_invisible_resource"},
      {RemoteErrorCode::ConfirmationRequired, 2, "CONFIRMATION_REQUIRED",
       "cli.collaboration.inspect_task_local_sources_history_retained"},
      {RemoteErrorCode::IdempotencyConflict, 8, "IDEMPOTENCY_CONFLICT",
       "cli.collaboration.jobs_list_resume_existing_task"},
      {RemoteErrorCode::Processing, 7, "PROCESSING",
       "cli.collaboration.wait_current_runner_jobs_resume"},
      {RemoteErrorCode::LocalStorageFailure, 3, "LOCAL_STORAGE_FAILURE",
       "cli.collaboration.inspect_task_local_sources_history_retained"},
      {RemoteErrorCode::RemoteTargetGone, 8, "REMOTE_TARGET_GONE",
       i18n::keys::backend::next::remote_push_target_gone_33d08b58b2},
      {RemoteErrorCode::ShareInFlight, 8, "SHARE_IN_FLIGHT",
       "cli.collaboration.inspect_task_local_sources_history_retained"},
      {RemoteErrorCode::CoverInvalid, 8, "COVER_INVALID",
       "cli.collaboration.inspect_task_local_sources_history_retained"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(remote_next_step_key(c.code), c.next_step_key);
    ::testing::internal::CaptureStderr();
    const int status = report_remote_error(c.code);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, c.status);
    // The first line must be the code word and nothing else. If there were no line break, substr
    // would return the whole text and the comparison would fail.
    EXPECT_EQ(err.substr(0, err.find('\n')), c.word);
    EXPECT_NE(err.find("\nnext_step: "), std::string::npos) << err;
  }
  // Only PROCESSING is 7; every code past LOCAL_STORAGE_FAILURE is 8.
  for (int i = 0; i <= static_cast<int>(RemoteErrorCode::CoverInvalid); ++i) {
    // Walks the numeric values from 0 to CoverInvalid, so a code added after CoverInvalid is not
    // covered until the loop bound is moved.
    const auto code = static_cast<RemoteErrorCode>(i);
    // Comparing the two truth values checks both directions: Processing must give 7, and no other
    // code may.
    EXPECT_EQ(remote_exit_status(code) == 7, code == RemoteErrorCode::Processing) << i;
    // Relies on the order of the enumerators: a code placed at or after RemoteFailure is expected
    // to exit with 8.
    if (i >= static_cast<int>(RemoteErrorCode::RemoteFailure)) {
      EXPECT_EQ(remote_exit_status(code), 8);
    }
  }
}

TEST(WikiPush, ResultLineOfAnOutcome) {
  struct Case {
    const char* result;
    const char* save;
    bool article;
    std::string_view key;
    std::string_view colour;
  };
  // "created" and "updated" count as completed only when the save status is "saved" and an article
  // id is present; lacking either, the push is unconfirmed. "verified" needs the save but no id,
  // and "skipped" needs neither. The match is exact, so "Created" falls through to unconfirmed.
  const Case cases[] = {
      {"created", "saved", true, "cli.collaboration.wiki_push_completed", "92;1"},
      {"updated", "saved", true, "cli.collaboration.wiki_push_completed", "92;1"},
      {"created", "pending", true, "cli.collaboration.wiki_push_unconfirmed", "93;1"},
      {"created", "saved", false, "cli.collaboration.wiki_push_unconfirmed", "93;1"},
      {"skipped", "pending", false, "cli.collaboration.wiki_push_skipped", "97;1"},
      {"verified", "saved", false, "cli.collaboration.wiki_push_verified_existing", "97;1"},
      {"verified", "pending", true, "cli.collaboration.wiki_push_unconfirmed", "93;1"},
      {"cancelled", "saved", true, "cli.collaboration.wiki_push_cancelled", "93;1"},
      {"Created", "saved", true, "cli.collaboration.wiki_push_unconfirmed", "93;1"},
  };
  for (const Case& c : cases) {
    collaboration::PushOutcome o;
    o.operation_result = c.result;
    o.save_status = c.save;
    // The id is set only in rows that ask for it; otherwise the outcome keeps its default, which
    // stands for a push without a known article.
    if (c.article) o.wiki_article_id = "art-1";
    const auto [key, colour] = push_result_line(o);
    EXPECT_EQ(key, c.key) << c.result << " " << c.save;
    EXPECT_EQ(colour, c.colour) << c.result;
  }
  // The next step of a gone target and of a reached plan limit follow the failure text.
  const auto gone = push_failure_reason(
      collaboration::PushError::of_remote(chat::RemoteErrorCode::RemoteTargetGone));
  // Searches for the next step inside the text instead of comparing all of it, so the failure
  // sentence in front may change without breaking this test.
  EXPECT_NE(
      gone.find(i18n::message_text(i18n::keys::backend::next::remote_push_target_gone_33d08b58b2)),
      std::string::npos)
      << gone;
  const auto plain = push_failure_reason(
      collaboration::PushError::of_remote(chat::RemoteErrorCode::NetworkUnavailable));
  // Equality shows that nothing is appended for an ordinary remote failure.
  EXPECT_EQ(plain, remote_error_message(chat::RemoteErrorCode::NetworkUnavailable));
}

}  // namespace
}  // namespace lorvex::cli::commands
