// The crawler's rows on a real vault file: plan fields round trip, plan and job lookups with
// their ties and expiry, items kept once per page, the guarded transitions, the recovery at
// vault open and the conclusion message it writes.
#include "infra/crawler/crawler_store.h"

#include <gtest/gtest.h>

#include "infra/crawler/crawl_conclusion.h"
#include "infra/crawler/crawler_transitions.h"
#include "infra/i18n/language.h"
#include "infra/testing/crawler_fixture.h"
#include "infra/testing/language_guard_fixture.h"

namespace lorvex::crawler {
namespace {

using test::CrawlerVault;

// Three fields picked for what the stored JSON must survive: a non-ASCII name with quotes in it, a
// choice label that holds a comma, and a field that is neither required nor writable. Other tests
// rely on the order and on the count of three.
std::vector<CrawlField> sample_fields() {
  return {CrawlField{"title", "标题 \"quoted\"", "text", true, true, {}},
          CrawlField{"kind", "Kind", "select", false, true, {{"a", "A"}, {"b", "B, b"}}},
          CrawlField{"file", "File", "upload", false, false, {}}};
}

// The prefix pins the key order and the escaped quotes of the first field; a reader that looks
// keys up by name would not notice a changed order, so reading back alone could not prove the
// layout.
TEST(CrawlFieldsJson, WritesTheStoredLayoutAndReadsItBack) {
  const std::string text = crawl_fields_json(sample_fields());
  EXPECT_TRUE(text.starts_with(
      R"([{"code":"title","name":"标题 \"quoted\"","ty":"text","required":true,"writable":true,)"))
      << text;
  // The comma of "B, b" has to stay inside its string, or the pair would read as three elements.
  EXPECT_NE(text.find(R"("choices":[["a","A"],["b","B, b"]])"), std::string::npos) << text;
  auto back = parse_crawl_fields_json(text);
  ASSERT_TRUE(back);
  // Asserted rather than expected, because the lines below index into the vector.
  ASSERT_EQ(back->size(), 3u);
  EXPECT_EQ((*back)[1].choices[1].label, "B, b");
  EXPECT_EQ((*back)[0].name, "标题 \"quoted\"");
  EXPECT_TRUE((*back)[0].required);
  EXPECT_FALSE((*back)[2].writable);
  // A missing key, a wrong type or a malformed choice makes the list unreadable; extra keys are
  // ignored.
  const char* bad[] = {
      R"([{"code":"a","name":"n","ty":"text","required":true,"writable":true}])",
      R"([{"code":"a","name":"n","ty":"text","required":"yes","writable":true,"choices":[]}])",
      R"([{"code":"a","name":"n","ty":"text","required":true,"writable":true,"choices":[["x"]]}])",
      R"([{"code":"a","name":"n","ty":"text","required":true,"writable":true,"choices":[[1,"x"]]}])",
      R"({"code":"a"})",
      "not json"};
  // Each text breaks one rule, down to a lone object where an array is due and text that is no
  // JSON; the streamed text tells which one was wrongly accepted.
  for (const char* b : bad) EXPECT_FALSE(parse_crawl_fields_json(b)) << b;
  EXPECT_TRUE(parse_crawl_fields_json(
      R"([{"code":"a","name":"n","ty":"text","required":true,"writable":true,"choices":[],"x":1}])"));
}

// Whole CrawlerError values are compared, so a storage message that leaked into the detail would
// fail here.
TEST(CrawlerStorageError, NamesTheKindNeverTheMessage) {
  EXPECT_EQ(crawler_storage_error(vault::VaultError::integrity("secret text")),
            (CrawlerError{"CRAWLER_STORAGE_FAILED", "INTEGRITY_ERROR"}));
  // A refused operation has a code of its own, which becomes the detail; its diagnostic text is
  // dropped.
  EXPECT_EQ(crawler_storage_error(vault::VaultError::invalid_operation("CRAWLER_INVALID_TRANSITION",
                                                                       "crawler job is not x")),
            (CrawlerError{"CRAWLER_STORAGE_FAILED", "CRAWLER_INVALID_TRANSITION"}));
  EXPECT_EQ(crawler_storage_error(vault::db_error(sqlite::Error::no_rows())).detail,
            "DATABASE_ERROR");
}

// Adds nothing to the base: GoogleTest names a suite after its fixture class, so the subclass
// gives these tests their own suite.
class CrawlerStore : public CrawlerVault {};

TEST_F(CrawlerStore, PlansAreOpenUntilTheyExpireOrGetAJob) {
  plan("p-old", sample_fields());
  // Fixed creation dates a day apart decide which plan is newer, whatever times plan() wrote.
  exec("UPDATE crawler_plan SET created_at = '2026-01-01T00:00:00.000Z' WHERE id = 'p-old'");
  plan("p-new");
  exec("UPDATE crawler_plan SET created_at = '2026-01-02T00:00:00.000Z' WHERE id = 'p-new'");
  // The lock is held to the end of the test, so everything below runs on this connection.
  // Operations that take the vault handle would lock it themselves and do not belong here.
  auto db = vault_->lock_db();
  auto open = find_open_crawler_plan(db.conn(), session_);
  // Two questions in one: the outer value says the read succeeded, the inner one that a plan was
  // found.
  ASSERT_TRUE(open && *open);
  EXPECT_EQ((*open)->id, "p-new");
  // The newest has a job now: the older one is offered, with its fields decoded.
  ASSERT_TRUE(
      db->exec("INSERT INTO crawler_job (id, plan_id, session_id, status, dataset_name, "
               "goal, window_minutes, deadline_at, created_at, updated_at) VALUES ('j', "
               "'p-new', '" +
               session_ + "', 'completed', 'Shops', 'g', 5, 'x', 'x', 'x')"));
  // The job just inserted is already completed; a job of any status uses up its plan, not only an
  // active one.
  open = find_open_crawler_plan(db.conn(), session_);
  ASSERT_TRUE(open && *open);
  EXPECT_EQ((*open)->id, "p-old");
  EXPECT_EQ((*open)->fields.size(), 3u);
  // Expiry equal to the database clock is over (strictly later is required).
  ASSERT_TRUE(db->exec(
      "UPDATE crawler_plan SET expires_at = strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE id = "
      "'p-old'"));
  // At this read the clock equals the stored expiry or has passed it, so the result does not
  // depend on timing.
  open = find_open_crawler_plan(db.conn(), session_);
  // Finding no open plan is a success that holds an empty optional, not an error.
  ASSERT_TRUE(open);
  EXPECT_FALSE(*open);
  // A used plan is not discarded; an open one is, once.
  EXPECT_EQ(discard_crawler_plan(db.conn(), "p-new"), false);
  // p-old has expired by now and is still deleted: the guard looks for a job that refers to the
  // plan, not at its expiry.
  EXPECT_EQ(discard_crawler_plan(db.conn(), "p-old"), true);
  // A row that is already gone gives false as a value, so discarding twice is no error.
  EXPECT_EQ(discard_crawler_plan(db.conn(), "p-old"), false);
  auto missing = get_crawler_plan(db.conn(), "p-old");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_operation("CRAWLER_NOT_FOUND"));
  // `[{}]` is valid JSON but its object lacks the six keys, so the plan is refused as a database
  // error instead of being returned with empty fields.
  ASSERT_TRUE(db->exec("UPDATE crawler_plan SET fields_json = '[{}]' WHERE id = 'p-new'"));
  auto unreadable = get_crawler_plan(db.conn(), "p-new");
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().is(vault::VaultError::Kind::Database));
}

// a1 and b2 share a creation time, so the id decides and b2 wins; that one is queued and the other
// running shows that neither status is preferred. c3 is a month newer but completed, so only the
// lookup for any status returns it.
TEST_F(CrawlerStore, TheActiveJobIsTheNewestQueuedOrRunningOneTiesByTheGreaterId) {
  job("a1", "running", "2999-01-01T00:00:00.000Z", "2026-01-01T00:00:00.000Z");
  job("b2", "queued", "2999-01-01T00:00:00.000Z", "2026-01-01T00:00:00.000Z");
  job("c3", "completed", "2999-01-01T00:00:00.000Z", "2026-02-01T00:00:00.000Z");
  auto active = find_active_crawler_job(*vault_, session_);
  ASSERT_TRUE(active && *active);
  EXPECT_EQ((*active)->id, "b2");
  // Locked only now, because find_active_crawler_job takes the lock itself while
  // find_latest_crawler_job needs a caller who holds it.
  auto db = vault_->lock_db();
  auto latest = find_latest_crawler_job(db.conn(), session_);
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->id, "c3");
}

TEST_F(CrawlerStore, AnItemIsWrittenOncePerPageAndTheEventCarriesTheFirstRow) {
  job("j", "running");
  record_crawler_item(*vault_, "j", "https://a.test/x", "https://a.test/x?u=1", "First", "101",
                      "created", std::nullopt, *events_);
  // Job and key are those of the first call, so the stored row stays although every other argument
  // differs. An event goes out all the same, built from the row read back and not from these
  // arguments.
  record_crawler_item(*vault_, "j", "https://a.test/x", "https://a.test/x", "Second", std::nullopt,
                      "failed", "crawler_invalid_json", *events_);
  const auto events = events_->events();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) {
    EXPECT_EQ(e.item.title, "First");
    EXPECT_EQ(e.item.record_id, "101");
    EXPECT_EQ(e.item.status, "created");
  }
  auto db = vault_->lock_db();
  // The list holds created and updated items only, so a count of one also shows that the failed
  // second call did not replace the first status.
  auto items = list_written_crawler_items(db.conn(), "j", 10);
  ASSERT_TRUE(items);
  EXPECT_EQ(items->size(), 1u);
}

TEST_F(CrawlerStore, CountersOfAnUnknownJobChangeNothingAndSendNothing) {
  job("j", "running");
  // No row has this id, so nothing changed and no progress is due.
  update_crawler_counters(*vault_, "nope", CrawlCounters{1, 2, 3, 4, 5, 6}, *events_);
  EXPECT_TRUE(events_->events().empty());
  // Six different numbers, so that counters written to each other's columns would show:
  // records_updated is the second member and must read 2, model_calls the sixth and must read 6.
  update_crawler_counters(*vault_, "j", CrawlCounters{1, 2, 3, 4, 5, 6}, *events_);
  ASSERT_EQ(events_->kinds(), std::vector<std::string>{"progress"});
  const auto j = read_job("j");
  EXPECT_EQ(j.records_updated, 2u);
  EXPECT_EQ(j.model_calls, 6u);
}

TEST_F(CrawlerStore, TransitionsAreGuardedByTheExpectedStatus) {
  job("j", "queued");
  // Seeds an old error, so that the next transition can be seen to overwrite it with null.
  exec("UPDATE crawler_job SET error_code = 'OLD' WHERE id = 'j'");
  auto running =
      transition_crawler_job(*vault_, "j", CrawlerJobStatus::queued, CrawlerJobStatus::running);
  ASSERT_TRUE(running) << running.error().message();
  // The first move to running stamps the start; the finish stays empty because running is no end
  // status.
  ASSERT_TRUE(running->started_at);
  EXPECT_FALSE(running->error_code);  // a transition without an error clears it
  EXPECT_FALSE(running->finished_at);
  const std::string started = *running->started_at;
  // Running to running keeps the first start; a detail without a code is not stored.
  auto again = transition_crawler_job(*vault_, "j", CrawlerJobStatus::running,
                                      CrawlerJobStatus::running, JobOutcome{"", "x"});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->started_at, started);
  auto plain =
      transition_crawler_job(*vault_, "j", CrawlerJobStatus::running, CrawlerJobStatus::running);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->error_detail);
  // The end: finished set, and the chat gets the conclusion.
  auto done =
      transition_crawler_job(*vault_, "j", CrawlerJobStatus::running, CrawlerJobStatus::completed,
                             JobOutcome{"CRAWLER_NO_RESULTS", std::nullopt});
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->finished_at);
  EXPECT_EQ(done->error_code, "CRAWLER_NO_RESULTS");
  // The moves to running wrote no message, so the single one is the conclusion of this end.
  EXPECT_EQ(assistant_messages().size(), 1u);
  // A stop that lost the race changes nothing; an unknown id is not found.
  auto late =
      transition_crawler_job(*vault_, "j", CrawlerJobStatus::running, CrawlerJobStatus::cancelled);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is_operation("CRAWLER_INVALID_TRANSITION"));
  // The diagnostic names the status the caller expected, not the one the job has.
  EXPECT_EQ(late.error().operation()->diagnostic, "crawler job is not running");
  EXPECT_EQ(read_job("j").status, CrawlerJobStatus::completed);
  auto unknown =
      transition_crawler_job(*vault_, "zz", CrawlerJobStatus::queued, CrawlerJobStatus::running);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is_operation("CRAWLER_NOT_FOUND"));
  EXPECT_EQ(unknown.error().operation()->diagnostic, "crawler record not found");
  // Both refused calls returned before the conclusion step, so the count is still one.
  EXPECT_EQ(assistant_messages().size(), 1u);
}

TEST_F(CrawlerStore, RecoveryClosesExpiredThenInterruptedJobsEachWithAConclusionAndAnEvent) {
  const i18n::LanguageGuard english;
  // The messages are compared word for word below, so the language has to be fixed before recovery
  // writes them.
  i18n::set_current_language(i18n::Language::English);
  job("queued-future", "queued", "2999-01-01T00:00:00.000Z");
  job("running-past", "running", "2000-01-01T00:00:00.000Z");
  job("at-now", "running", "2000-01-01T00:00:00.000Z");
  // Taken from the database clock, this deadline is reached or passed when recovery runs, so the
  // job must come out expired and not interrupted.
  exec(
      "UPDATE crawler_job SET deadline_at = strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE id = "
      "'at-now'");
  // Its deadline is long past, but it has already ended; recovery may touch only queued and
  // running jobs.
  job("finished", "completed", "2000-01-01T00:00:00.000Z");
  ASSERT_TRUE(recover_crawler_jobs(*vault_, *events_));
  const auto events = events_->events();
  ASSERT_EQ(events.size(), 3u);
  // The order of the two expired jobs between themselves is left open, so only their status is
  // checked; the interrupted one must follow them.
  EXPECT_EQ(events[0].job.status, CrawlerJobStatus::expired);
  EXPECT_EQ(events[1].job.status, CrawlerJobStatus::expired);
  EXPECT_EQ(events[2].job.id, "queued-future");
  EXPECT_EQ(events[2].job.status, CrawlerJobStatus::interrupted);
  // Recovery leaves the finish time of an interrupted job alone, whereas transition_crawler_job
  // would stamp it for the same status.
  EXPECT_FALSE(events[2].job.finished_at);
  EXPECT_TRUE(events[0].job.finished_at);
  for (const auto& e : events) EXPECT_EQ(e.kind, "status");
  const auto messages = assistant_messages();
  ASSERT_EQ(messages.size(), 3u);
  // Conclusions are written in the order of the events, so index 2 is again the interrupted job.
  EXPECT_EQ(messages[2],
            "**Collection interrupted: Shops**\n\n- Goal: goal\n- Result: created 0 · updated 0 · "
            "skipped 0, 0 page(s) fetched");
  EXPECT_EQ(messages[0].substr(0, messages[0].find('\n')),
            "**Collection ended at its time limit: Shops**");
  EXPECT_EQ(read_job("finished").status, CrawlerJobStatus::completed);
}

TEST(EscapeMarkdownInline, OneSafeLineCutAtItsLimit) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string want;
  };
  // The limit counts characters, not bytes: two Chinese characters fit a limit of 2 though they
  // take six bytes. The ellipsis comes on top of the limit, and only when something was cut, so
  // exactly 80 letters stay as they are. The literal with \x01 is split because a following b
  // would be read as another hex digit.
  const Case cases[] = {
      {"Shops\n**best**  list", 80, "Shops \\*\\*best\\*\\* list"},
      {std::string(100, 'a'), 80, std::string(80, 'a') + "…"},
      {std::string(80, 'a'), 80, std::string(80, 'a')},
      {"a\x01"
       "b\x7f c\u0085d",
       80, "ab c d"},
      {"`x` [y](z) <b> #h |p! ~s_\\", 80, "\\`x\\` \\[y\\](z) \\<b\\> \\#h \\|p\\! \\~s\\_\\\\"},
      {"  ", 80, ""},
      {"采集 数据", 2, "采集…"}};
  for (const auto& c : cases) EXPECT_EQ(escape_markdown_inline(c.text, c.limit), c.want) << c.text;
}

// Adds a helper that fills a job with pages through record_crawler_item, the path the crawler's
// own rows take.
class CrawlConclusion : public CrawlerVault {
 protected:
  // Records pages 0 to count - 1, even ones as created and odd ones as updated, then gives page i
  // the second i as its creation time. The second is padded to two digits so that text order is
  // page order: 09 sorts before 10.
  void written(const std::string& job_id, int count) {
    for (int i = 0; i < count; ++i) {
      // Page 1 has a blank title, which makes the conclusion fall back to the host, site.test; the
      // asterisks in the other titles must come out escaped.
      record_crawler_item(*vault_, job_id, "https://site.test/" + std::to_string(i),
                          "https://site.test/" + std::to_string(i),
                          i == 1 ? " " : "Page *" + std::to_string(i) + "*", "r",
                          i % 2 ? "updated" : "created", std::nullopt, *events_);
      // Items of the same millisecond would list by their random ids.
      exec("UPDATE crawler_item SET created_at = '2026-01-01T00:00:" +
           std::string(i < 10 ? "0" : "") + std::to_string(i) +
           ".000Z' WHERE url_key = " + "'https://site.test/" + std::to_string(i) + "'");
    }
  }
};

TEST_F(CrawlConclusion, ACompletedJobListsTheWrittenPagesWithDurationAndReason) {
  const i18n::LanguageGuard english;
  i18n::set_current_language(i18n::Language::English);
  job("j", "completed");
  // From 10:00:00.000 to 10:02:05.900 is 125.9 seconds, shown as 2 min 5 s: the fraction is
  // dropped, not rounded up.
  exec(
      "UPDATE crawler_job SET records_created = 3, records_updated = 1, records_skipped = 2, "
      "pages_fetched = 9, started_at = '2026-03-01T10:00:00.000Z', finished_at = "
      "'2026-03-01T10:02:05.900Z', error_code = 'CRAWLER_LIMIT_REACHED' WHERE id = 'j'");
  // This records two created and two updated pages while the job row says 3 and 1; the expected
  // text shows that the counts come from the job row and the list from the items.
  written("j", 4);
  EXPECT_EQ(crawl_conclusion_text(*vault_, read_job("j")),
            "**Collection finished: Shops**\n\n- Goal: goal\n- Result: created 3 · updated 1 · "
            "skipped 2, 9 page(s) fetched, took 2 min 5 s\n- Note: The collection limit was "
            "reached, so the job ended early.\n\nPages written:\n1. Page \\*0\\*\n2. site.test\n3. "
            "Page \\*2\\*\n4. Page \\*3\\*");
}

TEST_F(CrawlConclusion, ReasonsFallBackToTheGeneralFailureAndManyRecordsEndWithAMoreLine) {
  const i18n::LanguageGuard chinese;
  i18n::set_current_language(i18n::Language::Chinese);
  job("j", "failed");
  // The code has no sentence of its own, so the note must be the general failure one. With 25
  // records counted and ten pages listed, the last line says 15 more, although only 12 items are
  // stored.
  exec("UPDATE crawler_job SET records_created = 25, error_code = 'SOMETHING_ELSE' WHERE id = 'j'");
  written("j", 12);
  const std::string text = crawl_conclusion_text(*vault_, read_job("j"));
  EXPECT_EQ(text.substr(0, text.find('\n')), "**采集失败：Shops**");
  EXPECT_NE(text.find("- 说明：采集失败。"), std::string::npos) << text;
  EXPECT_NE(text.find("\n10. "), std::string::npos);
  EXPECT_EQ(text.find("\n11. "), std::string::npos);
  EXPECT_TRUE(text.ends_with("……另有 15 条")) << text;
  // A job that wrote nothing ends with its counts line when it has no code.
  job("k", "cancelled");
  const std::string plain = crawl_conclusion_text(*vault_, read_job("k"));
  // Without a code there is no note, and without written items no page list, so nothing follows
  // the counts.
  EXPECT_TRUE(plain.ends_with("抓取 0 个页面")) << plain;
}

TEST_F(CrawlConclusion, ADeletedSessionGetsNoMessageAndTheCallerGoesOn) {
  job("j", "completed");
  CrawlerJobRecord gone = read_job("j");
  // Only the copy in memory is changed; the job's row keeps its real session.
  gone.session_id = "no-such-session";
  ::testing::internal::CaptureStderr();
  write_crawl_conclusion(*vault_, gone);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Checked up to the bracket only, which leaves the wording of the reason free.
  EXPECT_NE(err.find("lorvex: crawl job j left no conclusion ("), std::string::npos) << err;
  EXPECT_TRUE(assistant_messages().empty());
}

}  // namespace
}  // namespace lorvex::crawler
