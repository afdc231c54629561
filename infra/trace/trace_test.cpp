#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include "infra/testing/app_home_fixture.h"
#include "infra/trace/decision_trace.h"
#include "infra/trace/log_appender.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace lorvex::trace {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Sets the local time zone for the life of one object.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) : env_("TZ", tz) { ::tzset(); }
  ~ScopedTimeZone() {
    env_.set(env_.previous());  // before tzset; the guard's own end sets the same again
    ::tzset();
  }

 private:
  lorvex::testing::ScopedEnv env_;
};

TEST(LogAppender, AppendsAndRotatesAtTheLimit) {
  testing::TempDir dir;
  const fs::path logs = dir / "a" / "logs";
  ASSERT_TRUE(append_log_line(logs, "lorvex.log", "first"));
  ASSERT_TRUE(append_log_line(logs, "lorvex.log", "second"));
  EXPECT_EQ(testing::read_file(logs / "lorvex.log"), "first\nsecond\n");

  // Just below the limit nothing moves.
  dir.write("a/logs/lorvex.log", std::string(kLogRotateBytes - 1, 'x'));
  ASSERT_TRUE(append_log_line(logs, "lorvex.log", "y"));
  EXPECT_FALSE(fs::exists(logs / "lorvex.log.1"));
  EXPECT_EQ(fs::file_size(logs / "lorvex.log"), kLogRotateBytes + 1);

  // At the limit the file moves aside first; an older ".1" becomes ".2".
  dir.write("a/logs/lorvex.log", std::string(kLogRotateBytes, 'x'));
  dir.write("a/logs/lorvex.log.1", "older");
  dir.write("a/logs/lorvex.log.2", "oldest");
  ASSERT_TRUE(append_log_line(logs, "lorvex.log", "new"));
  EXPECT_EQ(testing::read_file(logs / "lorvex.log"), "new\n");
  EXPECT_EQ(fs::file_size(logs / "lorvex.log.1"), kLogRotateBytes);
  EXPECT_EQ(testing::read_file(logs / "lorvex.log.2"), "older");

  // A folder that cannot be created is reported.
  dir.write("blocker", "a file");
  EXPECT_FALSE(append_log_line(dir / "blocker" / "logs", "lorvex.log", "x"));
}

TEST(DecisionTrace, TimeForms) {
  ScopedTimeZone tz("XST-08");  // eight hours east of UTC
  const auto base = sys_days{year{2026} / 3 / 14} + hours{1} + minutes{2} + seconds{3};
  struct Case {
    system_clock::duration fraction;
    const char* expected;
  };
  const Case cases[] = {
      {nanoseconds{0}, "2026-03-14T09:02:03+08:00"},
      {milliseconds{250}, "2026-03-14T09:02:03.250+08:00"},
      {microseconds{250001}, "2026-03-14T09:02:03.250001+08:00"},
      {nanoseconds{1}, "2026-03-14T09:02:03.000000001+08:00"},
      {nanoseconds{120000}, "2026-03-14T09:02:03.000120+08:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rfc3339_local_time(system_clock::time_point(base + c.fraction)), c.expected);
  }
  ScopedTimeZone west("YST+05:30");
  EXPECT_EQ(rfc3339_local_time(system_clock::time_point(base)), "2026-03-13T19:32:03-05:30");
  ScopedTimeZone utc("UTC0");
  EXPECT_EQ(rfc3339_local_time(system_clock::time_point(base)), "2026-03-14T01:02:03+00:00");
  EXPECT_EQ(local_log_time(system_clock::time_point(base)), "2026-03-14 01:02:03");
}

TEST(DecisionTrace, LinesGoToTheLogsFolderOfTheAppHome) {
  config::ScopedAppHome home("home");
  append_decision_trace("turn=t1 askAgent=false judged_intent=chat trace=x");
  append_decision_trace("history_compaction rounds=2\nsecond line");
  const std::string text = home.read("logs/decision-trace.log");
  // "<time> <event>" per call; the embedded line feed is written as it is.
  const auto first_end = text.find('\n');
  ASSERT_NE(first_end, std::string::npos);
  const std::string first = text.substr(0, first_end);
  const auto space = first.find(' ');
  ASSERT_NE(space, std::string::npos);
  EXPECT_EQ(first.substr(space + 1), "turn=t1 askAgent=false judged_intent=chat trace=x");
  EXPECT_EQ(first[4], '-');
  EXPECT_EQ(first[10], 'T');
  EXPECT_TRUE(text.ends_with(" history_compaction rounds=2\nsecond line\n"));

  // At the limit the old trace moves aside and the new file holds only the new line.
  home.write("logs/decision-trace.log", std::string(kLogRotateBytes, 'x'));
  append_decision_trace("deck_route=handoff");
  EXPECT_EQ(fs::file_size(home.file("logs/decision-trace.log.1")), kLogRotateBytes);
  const std::string fresh = home.read("logs/decision-trace.log");
  EXPECT_TRUE(fresh.ends_with(" deck_route=handoff\n"));
  EXPECT_EQ(std::count(fresh.begin(), fresh.end(), '\n'), 1);
}

TEST(DecisionTrace, WithoutAppHomeNothingIsWritten) {
  config::ScopedNoAppHome none;
  append_decision_trace("turn=t2 deck_route=handoff");  // must neither fail nor throw
  EXPECT_FALSE(logs_dir());
}

}  // namespace
}  // namespace lorvex::trace
