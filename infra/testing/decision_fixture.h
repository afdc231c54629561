// Test support for the decision engines: a secret store answering from a table, question lists,
// loopback servers that answer like a decision service (or stall, or are not there at all), and
// reading the JSON bodies the engines sent.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/chat/decision_vocabulary.h"
#include "infra/common/secret_reader.h"
#include "testing/http_server.h"

namespace lorvex::decision::test {

using chat::DecisionQuestion;
using chat::DecisionQuestionKind;
using chat::QuestionOutcome;
using chat::QuestionOutcomeKind;
using chat::ToolIntent;

// Answers from a table; "!fail" makes the read fail. Records the accounts asked for.
class TableSecrets final : public common::SecretReader {
 public:
  explicit TableSecrets(std::map<std::string, std::string> table = {}) : table_(std::move(table)) {}
  std::expected<std::optional<std::string>, common::SecretReadError> read_secret(
      std::string_view service, std::string_view account) const override {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(service, common::kProviderSecretService);
    reads_.emplace_back(account);
    auto it = table_.find(std::string(account));
    if (it == table_.end()) return std::optional<std::string>();
    if (it->second == "!fail") return std::unexpected(common::SecretReadError{"denied"});
    return std::optional<std::string>(it->second);
  }
  std::vector<std::string> reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }

 private:
  std::map<std::string, std::string> table_;
  mutable std::mutex mutex_;
  mutable std::vector<std::string> reads_;
};

inline std::shared_ptr<const TableSecrets> secrets_with(std::map<std::string, std::string> table) {
  return std::make_shared<const TableSecrets>(std::move(table));
}

inline DecisionQuestion ask(DecisionQuestionKind kind, std::string context = {}) {
  return DecisionQuestion{kind, std::move(context)};
}

inline std::vector<DecisionQuestion> all_questions(std::string previous = "上一个问题") {
  return {ask(DecisionQuestionKind::web_needed),
          ask(DecisionQuestionKind::followup_needed, previous),
          ask(DecisionQuestionKind::tool_intent), ask(DecisionQuestionKind::agent_task_needed),
          ask(DecisionQuestionKind::solve_needed)};
}

// A handler that waits far longer than any time limit of the tests before it answers.
inline testing::HttpHandler stalling_handler() {
  return [](const testing::RecordedRequest&, testing::HttpResponseWriter& w) {
    if (w.pause(std::chrono::seconds(20))) w.reply(200, "{}");
  };
}

// A loopback URL on which nothing listens (the port of a server that has stopped).
inline std::string refused_url(std::string_view path) {
  std::string url;
  {
    testing::HttpServer server(testing::HttpServer::fixed(200, "{}"));
    url = server.url(path);
  }
  return url;
}

inline nlohmann::json body_json(const testing::RecordedRequest& request) {
  return nlohmann::json::parse(request.body);
}

inline bool all_are(const std::vector<QuestionOutcome>& outcomes, const QuestionOutcome& expected) {
  for (const QuestionOutcome& o : outcomes) {
    if (o != expected) return false;
  }
  return true;
}

}  // namespace lorvex::decision::test
