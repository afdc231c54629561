// The tool interface of chat turns and agent steps: what every tool object answers, the definition
// it hands to the model, the outcome of a call, and the per-turn settings that decide what a turn
// offers.
//
// Tool objects are built with the chat services and shared read-only by every turn and by the
// runner's worker threads, so every operation is const and `execute` may run on several threads
// at once. A tool never writes the turn's state: the runner folds its outcome in afterwards, on
// the calling thread. Everything a call receives from the model is untrusted: a tool checks its
// arguments before it acts on them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/chat/web_snippet.h"
#include "core/rag/passages.h"
#include "infra/chat/store/attachments.h"
#include "infra/chat/store/solutions.h"
#include "infra/chat/store/tool_steps.h"

namespace lorvex::vault {
class Vault;
}
namespace lorvex::deck {
class DeckTemplatePromptPort;
}

namespace lorvex::tools {

// The family of a tool; it decides which tools a tool intent prefers. A value outside the list
// (an MCP tool without a cluster, 255) belongs to no preferred set.
enum class ToolCategory : std::uint8_t {
  knowledge = 0,
  web = 1,
  compute = 2,
  image = 3,
  video = 4,
  document = 5,
  edit = 6,
  deck = 7,
  attachment = 8,
  crawler = 9,
  solution = 10,
  none = 255,
};

// The tool family the routing decision chose for the turn. Values above 8 are kept as they came
// and behave like solve.
enum class ToolIntent : std::uint8_t {
  knowledge = 0,
  web = 1,
  compute = 2,
  image = 3,
  document = 4,
  edit = 5,
  solve = 6,
  direct = 7,
  open = 8,
};

// ok 0, degraded 1 (partial result), failed 2, rejected 3 (refused); the chat store's type.
using ToolStatus = chat_store::ToolStepStatus;

// One static builder of a parameter schema: a fresh value at every call.
using SchemaBuilder = nlohmann::json (*)();

// What a tool shows the model. Static specs (one per built-in tool type) build their parameters
// at every call; owned specs (MCP server tools, the deck tool with its slide limit) hold them.
struct ToolSpec {
  std::string name;         // unique within a catalogue, snake_case
  std::string description;  // sent verbatim
  std::uint64_t call_cap = 0;
  SchemaBuilder builder = nullptr;                         // static form
  std::shared_ptr<const nlohmann::json> owned_parameters;  // owned form

  // The JSON Schema of the arguments: built now (static form) or a copy of the held value.
  nlohmann::json parameters() const;
};

// ---- what a call produces ----

// A retrieved passage as a tool returns it; `excerpt` replaces the text in its citation.
struct ToolPassage {
  rag::ContextPassage passage;  // `content` is the passage text
  std::optional<std::string> excerpt;
};

// One web result: a search hit, or a fetched page with its readable text as the snippet.
struct WebResult {
  std::string title;
  std::string url;
  std::string snippet;
  std::optional<std::string> source_name;
  std::optional<std::string> published_date;
};

// A document handle of the turn ("D1"), with the document and the version it stood for.
struct DocumentHandle {
  std::string handle;
  std::string document_id;
  std::string version_id;
};

// One generated raster image: its MIME type and bytes.
struct GeneratedImage {
  std::string mime_type;
  std::vector<std::uint8_t> bytes;
};

namespace content {
struct Text {
  std::string text;
};
struct Passages {
  std::vector<ToolPassage> passages;
};
struct TableResults {
  std::vector<ToolPassage> passages;
};
struct WebResults {
  std::vector<WebResult> results;
};
struct FetchedPage {
  WebResult page;
  std::vector<std::string> links;
};
struct Documents {
  std::vector<DocumentHandle> documents;
  std::string text;
};
struct Image {
  GeneratedImage image;
};
struct File {
  chat_store::FileAttachmentRecord file;
};
struct Solutions {
  std::vector<chat_store::ChatSolution> solutions;
};
}  // namespace content

// The content variants in their fixed order: none 0, text 1, passages 2, table results 3, web
// results 4, fetched page 5, documents 6, image 7, file 8, solutions 9.
using ToolContent =
    std::variant<std::monostate, content::Text, content::Passages, content::TableResults,
                 content::WebResults, content::FetchedPage, content::Documents, content::Image,
                 content::File, content::Solutions>;

struct ToolOutcome {
  std::optional<std::string> note;  // a further model-facing text, after the content
  ToolContent content;
  std::optional<std::string> code;  // failure or warning code, lower-case
  ToolStatus status = ToolStatus::ok;

  static ToolOutcome text(std::string text);
  static ToolOutcome failure(std::string code, ToolStatus status = ToolStatus::failed);
};

// ---- per-turn settings ----

// Values the callers hand through to the tools that use them. Each is defined by the module that
// builds it (the chat turn, the knowledge and attachment tools); the runner and the availability
// rules only test whether one is present.
struct KnowledgeScopeData;  // the conversation's scope as the knowledge tools receive it
struct ScopeTables;         // the tables of the scope
struct ConversationDeck;    // the slide deck generated earlier in the conversation
struct MessagePdfPages;     // PDF attachments of the current message whose pages can be read
struct MessageImages;       // images of the current message
struct DeckDraft;           // the deck an agent task writes page by page
struct DeckMedia;           // the pictures and video an agent task delivered for its deck
struct ToolServices;        // the caller's service bundle

// The knowledge-base intents of the user's message, found by the chat service's intent tests
// (`detect_edit_intent`, `detect_create_intent`, `detect_delete_intent`, `detect_fill_intent`)
// once per turn.
struct MessageIntents {
  bool edit = false;
  bool create = false;
  bool remove = false;
  bool fill = false;
};

// The conversation's web search mode as the tools see it: decided per turn, always on, or off.
// Off withholds every web tool (no search, no page fetched, no crawl planned).
inline constexpr std::uint8_t kWebModeAuto = 0;
inline constexpr std::uint8_t kWebModeOn = 1;
inline constexpr std::uint8_t kWebModeOff = 2;

struct ToolSettings {
  std::shared_ptr<const KnowledgeScopeData> scope_data;
  std::shared_ptr<const ScopeTables> tables;  // absent when the scope has none
  std::uint8_t knowledge_scope = 0;           // 0 whole base, 1 partial, 2 none
  std::shared_ptr<const ConversationDeck> deck;
  // The agent task's delivered pictures and deck video; absent in a chat turn, whose deck places
  // the pictures the turn generated.
  std::shared_ptr<const DeckMedia> deck_media;
  // Asks the user for a deck's design; absent where no one can answer (the default design).
  // Owned by the caller for the turn.
  const deck::DeckTemplatePromptPort* deck_prompt = nullptr;
  std::optional<std::string> forced_tool;
  std::shared_ptr<const MessagePdfPages> pdf_pages;
  std::vector<std::string> denied_tools;
  std::string user_message;
  std::string request_id;  // the turn's; names the attachment reads of its tools
  // The chat session of the turn; empty in a turn without one. The drafting tools write their
  // drafts under it.
  std::string session_id;
  // The identity of the asking turn or delivery item. Platform media jobs derive their attempt
  // id from it, so repeating the same request never starts a second paid job.
  std::string request_key;
  // The categories a local knowledge scope is limited to; empty for the whole vault.
  std::vector<std::string> category_ids;
  MessageIntents intents;
  std::shared_ptr<vault::Vault> vault;
  std::uint64_t max_rounds = 4;
  std::uint64_t per_round_cap = 4;
  std::uint64_t per_turn_cap = 8;
  std::shared_ptr<const MessageImages> ocr_images;
  std::shared_ptr<const MessageImages> qr_images;
  std::uint8_t crawl_job_marker = 255;  // below 2: a job that can still be stopped; 255: none
  std::string crawl_job_id;             // that job (queued 0 or running 1), when there is one
  ToolIntent tool_intent = ToolIntent::open;
  std::uint8_t web_mode = kWebModeAuto;  // the conversation's web search mode
  bool tools_enabled = true;
  bool restricted = false;
  bool web_search_enabled = false;
  bool image_generation_enabled = false;
  bool video_generation_enabled = false;
  bool agent_task = false;
};

struct ToolRunContext;  // tool_run_context.h
struct ToolCallContext;

// What an availability test reads: the turn's settings and the runner's context (whose state
// records what the turn has produced so far).
struct AvailabilityContext {
  const ToolSettings& settings;
  const ToolRunContext& run;
};

class Tool {
 public:
  virtual ~Tool() = default;
  // The same record at every call; cheap.
  virtual const ToolSpec& spec() const = 0;
  virtual bool is_available(const AvailabilityContext& context) const = 0;
  // The failure code of a call refused because the tool is not offered (absent: "unknown_tool").
  virtual std::optional<std::string_view> unavailable_reason(const AvailabilityContext&) const {
    return std::nullopt;
  }
  virtual ToolCategory category() const = 0;
  // The call's label for the user interface.
  virtual std::string summarize_arguments(const nlohmann::json& arguments) const = 0;
  // The outside service that serves the call, for the user-interface locale.
  virtual std::optional<std::string_view> provider(std::string_view /*locale*/) const {
    return std::nullopt;
  }
  // True when the call waits on a remote service and runs on a thread of its own.
  virtual bool external() const = 0;
  virtual ToolOutcome execute(const ToolCallContext& context,
                              const nlohmann::json& arguments) const = 0;
};

using ToolHandle = std::shared_ptr<const Tool>;
using ToolCatalogue = std::vector<ToolHandle>;

// ---- helpers shared by the runner and the tools ----

// Trimmed of Unicode white space, then its first 80 characters (no ellipsis).
std::string tool_text_preview(std::string_view text);

// Compact JSON with sorted keys and every string value trimmed of Unicode white space (keys
// unchanged); the duplicate test of the runner compares these texts.
std::string canonical_arguments_text(const nlohmann::json& value);

// The argument text as the model wrote it, read leniently: trimmed; empty gives {}; JSON gives
// its value; anything else (and JSON nested deeper than kMaxArgumentDepth or longer than
// kMaxArgumentBytes) gives a JSON string holding the trimmed text. Never fails.
inline constexpr std::size_t kMaxArgumentBytes = 4u << 20;
inline constexpr std::size_t kMaxArgumentDepth = 64;
nlohmann::json parse_tool_arguments(std::string_view text);

// Result class of a tool name: 1 for kb_edit, fill_scan and kb_read_section; 2 for pdf_read,
// ocr_recognize and answer_question while the solve flag is 1; 0 otherwise.
std::uint8_t tool_result_class(std::uint8_t solve_flag, std::string_view name);

// The JSON text of a value as every tool text writes it: invalid UTF-8 replaced, never thrown.
std::string json_text(const nlohmann::json& value);

}  // namespace lorvex::tools
