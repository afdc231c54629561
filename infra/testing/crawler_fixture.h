// Test support of the crawler: a real vault file with one chat session, a recording event sink,
// and plans and jobs written straight into the crawler tables.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "infra/chat/store/chat_sessions.h"
#include "infra/chat/store/message_reads.h"
#include "infra/crawler/crawler_events.h"
#include "infra/crawler/crawler_store.h"
#include "infra/vault/database.h"
#include "testing/temp_dir.h"

namespace lorvex::crawler::test {

// Every event with the job (or item) it carried, in order.
class RecordingEvents final : public CrawlerEvents {
 public:
  // Only the fields that belong to the kind are filled: "item" sets the item, the other kinds set
  // the job, and the code is empty except for "error".
  struct Event {
    std::string kind;  // status, progress, item, done, error
    CrawlerJobRecord job;
    CrawlerItem item;
    std::string code;
  };
  void status(const CrawlerJobRecord& job) const override { add({"status", job, {}, {}}); }
  void progress(const CrawlerJobRecord& job) const override { add({"progress", job, {}, {}}); }
  void item(const CrawlerItem& item) const override { add({"item", {}, item, {}}); }
  void done(const CrawlerJobRecord& job) const override { add({"done", job, {}, {}}); }
  void error(const CrawlerJobRecord& job, std::string_view code) const override {
    add({"error", job, {}, std::string(code)});
  }
  // Returns a copy made under the lock, so a test can walk it while another thread is still
  // recording.
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    // Goes through events(), which takes the lock itself; holding the non-recursive mutex here as
    // well would deadlock.
    for (const auto& e : events()) out.push_back(e.kind);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  void add(Event e) const {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(e));
  }
  // Mutable because the CrawlerEvents callbacks are const and still have to record.
  mutable std::mutex mutex_;
  mutable std::vector<Event> events_;
};

class CrawlerVault : public ::testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body, so tests can rely on vault_ and
  // session_ being set.
  void SetUp() override {
    auto conn = vault::open_vault_connection(dir_ / "crawl.vault");
    ASSERT_TRUE(conn) << conn.error().message();
    vault_ = std::make_shared<vault::Vault>(dir_ / "crawl.vault", "v", std::move(*conn));
    auto s = chat_store::create_chat_session(*vault_, chat_store::ChatSessionScope{});
    ASSERT_TRUE(s) << s.error().message();
    session_ = s->id;
  }
  // ASSERT_TRUE leaves only this helper: the test is marked as failed, but its caller carries on
  // with the next statement.
  void exec(const std::string& sql) {
    auto db = vault_->lock_db();
    auto r = db->exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().to_string();
  }
  // A plan of the session with these fields; expiring in a day unless told otherwise.
  void plan(const std::string& id, const std::vector<CrawlField>& fields = {},
            const std::string& expires = "2999-01-01T00:00:00.000Z", std::uint64_t window = 10,
            const std::string& session = "") {
    auto db = vault_->lock_db();
    // An empty session stands for the fixture's own, since a default argument cannot name the
    // member session_.
    auto r = insert_crawler_plan(db.conn(), id, session.empty() ? session_ : session, "goal " + id,
                                 "12", "Shops", crawl_fields_json(fields), window, expires);
    ASSERT_TRUE(r) << r.error().message();
  }
  // A job row of a plan (made when missing).
  void job(const std::string& id, const std::string& status,
           const std::string& deadline = "2999-01-01T00:00:00.000Z",
           const std::string& created = "2026-01-01T00:00:00.000Z") {
    // The plan comes first because the job row refers to it: job "j1" gets plan "p-j1". Its
    // database lock is released before exec() takes its own.
    plan("p-" + id);
    // The arguments are spliced into the SQL text as they are, so they must not contain a single
    // quote. `created` fills updated_at too.
    exec(
        "INSERT INTO crawler_job (id, plan_id, session_id, status, dataset_name, goal, "
        "window_minutes, deadline_at, created_at, updated_at) VALUES ('" +
        id + "', 'p-" + id + "', '" + session_ + "', '" + status + "', 'Shops', 'goal', 10, '" +
        deadline + "', '" + created + "', '" + created + "')");
  }
  // Uses EXPECT because ASSERT needs a void function; a failed read marks the test as failed and
  // yields a default record.
  CrawlerJobRecord read_job(const std::string& id) {
    auto db = vault_->lock_db();
    auto j = get_crawler_job(db.conn(), id);
    EXPECT_TRUE(j) << (j ? "" : j.error().message());
    return j ? *j : CrawlerJobRecord{};
  }
  std::vector<std::string> assistant_messages(const std::string& session = "") {
    auto m = chat_store::list_session_messages(*vault_, session.empty() ? session_ : session);
    std::vector<std::string> out;
    // A failed read gives an empty list without failing the test, so an empty result does not
    // prove that there are no messages.
    if (!m) return out;
    for (const auto& msg : *m)
      if (msg.role == chat::ChatRole::assistant) out.push_back(msg.content);
    return out;
  }

  // Declared before vault_, so it is destroyed after the fixture has let go of the vault whose
  // file lies in it.
  lorvex::testing::TempDir dir_;
  std::shared_ptr<vault::Vault> vault_;
  std::string session_;
  std::shared_ptr<RecordingEvents> events_ = std::make_shared<RecordingEvents>();
};

}  // namespace lorvex::crawler::test
