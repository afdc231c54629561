// What the tool calls of one chat turn (or one agent task) have produced: numbered citations and
// web sources, the texts the model reads, generated files and images, found documents, submitted
// solutions, and the budgets already spent.
//
// Invariants kept by the absorption and evidence code, the only writers:
// - `citations` and `passage_records` are parallel lists; a citation's number is its position
//   plus one, so numbers keep rising across rounds.
// - every id of `cited_chunk_ids` is in `seen_chunk_ids`; the list keeps first-cited order.
//   `seen_chunk_ids` may hold more: the chunks of the references a chat turn put into its
//   prompt before the first round, which the model must not be shown again as new passages.
// - every web source's key is in `web_source_keys`; refs never repeat (`next_web_number` only
//   grows) and there are never more than `web_source_cap` sources.
// - `latest_solutions` is sorted by question number with one entry per number.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "infra/chat/store/message_values.h"
#include "infra/chat/tools/tool.h"

namespace lorvex::tools {

enum class CitationKind : std::uint8_t { passage = 0, table_result = 1 };

// A numbered knowledge citation of the turn (its number is `citation.ref`).
struct TurnCitation {
  chat_store::Citation citation;
  CitationKind kind = CitationKind::passage;
};

// One text the model reads, under the name of the tool that produced it.
struct ToolResultText {
  std::string tool;
  std::string text;
  bool operator==(const ToolResultText&) const = default;
};

struct TurnToolState {
  std::vector<TurnCitation> citations;
  std::vector<ToolPassage> passage_records;
  std::vector<chat::WebSnippet> web_sources;
  std::unordered_set<std::string> web_source_keys;
  std::uint64_t next_web_number = 1;
  std::uint64_t web_source_cap = 8;
  std::vector<ToolResultText> result_texts;
  std::vector<GeneratedImage> images;
  std::vector<chat_store::FileAttachmentRecord> files;
  std::vector<DocumentHandle> documents;
  std::vector<chat_store::ChatSolution> latest_solutions;
  std::vector<chat_store::ChatSolution> pending_solutions;
  std::vector<std::string> cited_chunk_ids;
  std::set<std::string> allowed_urls;  // normalized URLs web_fetch may open
  std::unordered_set<std::string> seen_chunk_ids;
  std::array<std::uint64_t, 3> used_tokens{};  // per result class
  std::uint64_t cited_tokens = 0;
  std::uint64_t cited_chunk_cap = 12;
  std::uint8_t solve_flag = 0;
  bool web_flag = false;  // widens the offer of web_fetch (the caller decides what it means)
  std::shared_ptr<const DeckDraft> deck_draft;
};

// What the retrieval and web pre-search of a turn hand to its tool state before the first round.
struct ToolStateSeed {
  std::vector<TurnCitation> citations;
  std::vector<ToolPassage> passage_records;
  std::vector<chat::WebSnippet> web_sources;
  std::set<std::string> allowed_urls;
  bool web_flag = false;
};

// The key under which a web source is known in `web_source_keys`: scheme "://" lower-case host
// [":" port] path-without-trailing-slashes; the trimmed text without trailing slashes when it does
// not parse. Query, fragment and user information never count.
std::string web_source_key(std::string_view url);

// A fresh state around the seed: the next web number follows the last seeded source's ref (1
// without sources), the seeded sources' keys are known, caps 8 web sources and 12 cited chunks,
// solve flag 0.
TurnToolState new_tool_state(ToolStateSeed seed);

// True when a generated file of the turn has this MIME type (a "video/" prefix for videos).
bool has_generated_pptx(const TurnToolState& state);
bool has_generated_pdf(const TurnToolState& state);
bool has_generated_video(const TurnToolState& state);

inline constexpr std::string_view kPptxMime =
    "application/vnd.openxmlformats-officedocument.presentationml.presentation";
inline constexpr std::string_view kPdfMime = "application/pdf";

}  // namespace lorvex::tools
