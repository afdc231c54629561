// The AI cleaning runner: a document version goes to an OpenAI-compatible chat model with the
// cleaner prompt and the images the user selected; the answer goes to the quality gate, which
// stores it as an "ai_cleaned" version or rejects it. Everything durable lives in the task rows
// and the versions; the runner keeps no state and starts no thread.
//
// A run leases its task (75 seconds) and, just before it waits on the provider, extends the
// lease to cover the whole request time-out, so a second runner can never lease the same task
// and commit it twice while an answer is on its way. No vault lock is held across the exchange.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/config/global_config.h"
#include "infra/http/provider_request.h"
#include "infra/processing/clean_gate.h"
#include "infra/processing/clean_tasks.h"

namespace lorvex::processing {

inline constexpr std::int64_t kCleanRequestSeconds = 300;
inline constexpr std::uint64_t kCleanAnswerLimit = 16777216;
// The most of a provider's error answer that is kept in a task row or an error text.
inline constexpr std::size_t kProviderErrorTextLimit = 4096;

struct CleanRunInputs {
  config::ThinkingEffort default_effort = config::ThinkingEffort{};
  std::string endpoint;
  std::string api_key;  // may be empty
  std::string model;
  CleaningConfirmation confirmation;
  // Tests reach their own server through a transport of their own.
  const http::ProviderTransport* transport = nullptr;
};

struct CleanBatchEntry {
  std::string document_id;
  std::string status;
  std::optional<std::string> version_id;
  std::optional<std::string> error;
  bool completed = false;
  bool quality_passed = false;
};

struct CleanBatchReport {
  std::vector<CleanBatchEntry> entries;
  std::uint64_t total = 0;
  std::uint64_t succeeded = 0;
  std::uint64_t failed = 0;
};

// The failure text of an unusable provider answer: "HTTP <status>: " and the error's message
// (the body's /error/message when it is a string, else the body), at most 4 KiB of it; the
// reader's kind name when that is empty.
std::string provider_answer_failure(int status, std::string_view body, ProviderProtocolError kind);

std::expected<CleanOutcome, CleanError> run_clean_task(Vault& vault, std::string_view document_id,
                                                       std::string_view input_version_id,
                                                       const CleanRunInputs& inputs);

// What a batch reports while it works, on the batch's thread; either member may be empty.
// Documents count from 1. A document that is not sent (already cleaned, or not prepared) is
// reported as finished with `started` false and no start before it.
struct CleanBatchProgress {
  std::function<void(std::size_t index, std::size_t total, std::string_view document_id)>
      document_started;
  std::function<void(std::size_t index, std::size_t total, const CleanBatchEntry& entry,
                     bool started)>
      document_finished;
};

// Prepares every document (its unfinished task's input version, else its newest version), then
// cleans them one after another; with `skip_cleaned` a document that already has an
// "ai_cleaned" version is reported as done without being sent. Never fails as a whole.
CleanBatchReport run_clean_batch(Vault& vault, std::span<const std::string> document_ids,
                                 const CleanRunInputs& inputs, bool skip_cleaned,
                                 const CleanBatchProgress* progress = nullptr);

}  // namespace lorvex::processing
