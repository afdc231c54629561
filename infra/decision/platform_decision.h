// The platform decision relay: the ZAZ questions of a call posted to the maker's platform
// ("/api/v1/lorvex/platform/decision") through the connected account's platform client, which
// signs the request and renews the credential once after an HTTP 401. No key of the user's own is
// read. The answer is the ZAZ answer body, bare or wrapped in a top-level "result".
//
// The engine holds only the platform client's send operation (`PlatformDecisionSend`), so it does
// not depend on the client's construction; the chat services pass the shared client's call.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/decision/decision_engine.h"

namespace lorvex::decision {

inline constexpr std::string_view kPlatformDecisionPath = "/api/v1/lorvex/platform/decision";

struct PlatformDecisionAnswer {
  int status = 0;  // a 2xx status
  std::string body;
};

// A failed platform call: its code, and the HTTP status when the platform answered one.
struct PlatformDecisionError {
  std::string code;
  std::optional<std::uint16_t> http_status;
};

// POST of a JSON body to a path on the platform server through the platform client (its
// `platform_json_call`).
using PlatformDecisionSend =
    std::function<std::expected<PlatformDecisionAnswer, PlatformDecisionError>(
        std::string_view path, std::string_view body)>;

struct PlatformDecisionRecord {
  std::string catalog_id;            // the decision model of the platform catalogue
  std::string model = "zaz-latest";  // handed to the ZAZ builder only; not sent
  PlatformDecisionSend send;
  float min_score = 0.6f;
  float agent_min_score = 0.85f;
};

// {"attemptId", "catalogId", "questions", "state"}; `attempt_id` is a fresh UUID per call.
nlohmann::json build_platform_decision_request(const PlatformDecisionRecord& record,
                                               std::string_view attempt_id, std::string_view query,
                                               std::span<const DecisionQuestion> questions);

class PlatformDecisionEngine final : public DecisionEngine {
 public:
  explicit PlatformDecisionEngine(PlatformDecisionRecord record) : record_(std::move(record)) {}
  DecisionEngineKind kind() const override { return DecisionEngineKind::zaz; }
  bool supports(DecisionQuestionKind) const override { return true; }
  bool is_authoritative() const override { return true; }
  std::vector<QuestionOutcome> decide(std::string_view query,
                                      std::span<const DecisionQuestion> questions) const override;
  const PlatformDecisionRecord& record() const { return record_; }

 private:
  PlatformDecisionRecord record_;
};

}  // namespace lorvex::decision
