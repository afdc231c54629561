// The crawl's two uses of a language model: turning the goal into a few web search queries once
// per job, and pulling one dataset record out of each fetched page. Both prompts are fixed
// English texts; the model is the vault's active remote chat provider, called without tools and
// without streaming to the page. A page's text is data for the model, never instructions, and an
// extracted record counts only with a confident answer and an evidence quote found in the page.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "infra/dataset/crawl_fields.h"
#include "infra/vault/vault.h"
#include "infra/web_search/page_fetcher.h"
#include "infra/web_search/web_search_service.h"

namespace lorvex::chat {
struct ModelCallServices;
}

namespace lorvex::crawler {

using dataset::CrawlField;

// One completion's answer: its text, or that the call ended through the cancel flag.
struct CrawlerReply {
  std::string text;
  bool cancelled = false;
};

// One completion of a system and a user message for the job's chat session; the failure is an
// upper-case code.
using CrawlerCompletion = std::function<std::expected<CrawlerReply, std::string>(
    const std::atomic<bool>& cancel, std::string_view session_id, std::string_view system,
    std::string_view user)>;

// What a crawl uses of the chat services: the web search, the page fetcher and the model.
struct CrawlServices {
  std::shared_ptr<const web_search::WebSearchService> search;
  std::shared_ptr<const web_search::PageFetcher> fetcher;
  CrawlerCompletion complete;
};

// The current services, or none once the vault has been closed.
using CrawlServicesProvider = std::function<std::shared_ptr<const CrawlServices>()>;

// The model call over the chat services: the vault's active chat provider of a remote kind
// (none or another kind: CRAWLER_ON_DEVICE_UNSUPPORTED; a read failure: its own code when it
// carries one, else CHAT_STORAGE_FAILED), then the agents' completion without tools.
CrawlerCompletion make_crawler_completion(std::shared_ptr<chat::ModelCallServices> services,
                                          std::weak_ptr<vault::Vault> vault);

struct ModelFailure {
  std::string code;  // CRAWLER_VAULT_CLOSED or CRAWLER_MODEL_FAILED
  std::optional<std::string> detail;
  bool operator==(const ModelFailure&) const = default;
};

struct ExtractedRecord {
  std::string evidence;
  nlohmann::json values;  // field code to value, keys in code order
  float confidence = 0;
};
struct Irrelevant {};
struct Rejected {
  std::string code;  // crawler_invalid_json, crawler_low_confidence, ...
};
using ExtractionOutcome = std::variant<ExtractedRecord, Irrelevant, Rejected, ModelFailure>;

inline constexpr std::size_t kMaxPlannedQueries = 5;
inline constexpr std::size_t kMaxQueryChars = 120;
inline constexpr std::size_t kPromptPageChars = 8000;

// The reply text trimmed and never empty, or CRAWLER_CANCELLED, CRAWLER_EMPTY_MODEL_REPLY or the
// completion's own code.
std::expected<std::string, std::string> complete_crawler_prompt(const CrawlServices& services,
                                                                const std::atomic<bool>& cancel,
                                                                std::string_view session_id,
                                                                std::string_view system,
                                                                std::string_view user);

// "code (Name, type[, required][, one of: v=L | ...])" for each writable field.
std::vector<std::string> describe_writable_fields(std::span<const CrawlField> fields);

// The queries of a planning reply: a JSON array of strings cut out of the text, each trimmed and
// cut to 120 characters, blanks and immediate repeats dropped, at most 5; the trimmed goal alone
// when nothing is left.
std::vector<std::string> planned_queries(std::string_view reply, std::string_view goal);

// Judges an extraction reply against the page's whole text.
ExtractionOutcome judge_extraction_reply(std::string_view reply, std::string_view page_text,
                                         std::span<const CrawlField> fields);

std::expected<std::vector<std::string>, ModelFailure> plan_crawl_searches(
    const CrawlServicesProvider& provider, std::string_view session_id, std::string_view goal,
    std::span<const CrawlField> fields, const std::atomic<bool>& cancel);

ExtractionOutcome extract_page_record(const CrawlServicesProvider& provider,
                                      std::string_view session_id,
                                      const web_search::FetchedPage& page,
                                      std::span<const CrawlField> fields,
                                      const std::atomic<bool>& cancel);

}  // namespace lorvex::crawler
