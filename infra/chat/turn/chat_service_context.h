// The per-vault service a chat turn runs in: the vault, the model-call services, the retrieval
// state and engines, the routing decision's engine or its settings, the built tools, the prompt
// set and skills, the agent hand-off and the web search. The desktop program builds one per turn
// from its chat services bundle; tests fill one themselves.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/chat/model/chat_error.h"
#include "infra/chat/model/model_call_services.h"
#include "infra/decision/decision_engine.h"
#include "infra/decision/engine_selection.h"
#include "infra/embedding/engine.h"
#include "infra/prompts/app_prompts.h"
#include "infra/rag/retrieval_state.h"
#include "infra/vault/vault.h"

namespace lorvex::skills {
struct SkillCatalog;
}  // namespace lorvex::skills

namespace lorvex::web_search {
class WebSearchService;
}  // namespace lorvex::web_search

namespace lorvex::tools {
class Tool;
class McpServerTool;
using ToolHandle = std::shared_ptr<const Tool>;
}  // namespace lorvex::tools

namespace lorvex::deck {
class DeckTemplatePromptPort;
}

namespace lorvex::chat_routing {
class RemoteKnowledgeClient;
}  // namespace lorvex::chat_routing

namespace lorvex::chat_turn {

// Shared and read-only during a turn except for the running-turn counter and the tables inside
// `services`.
struct ChatServiceContext {
  std::shared_ptr<vault::Vault> vault;
  std::shared_ptr<chat::ModelCallServices>
      services;  // settings (`services->chat`), keys, transport
  std::shared_ptr<rag::RetrievalState> retrieval;
  embedding::SharedEmbeddingEngine embedder;
  embedding::SharedRerankEngine reranker;
  // Called by a turn that searches the vault while `embedder` / `reranker` is none, so engines
  // load when a search first needs them; none, or none returned: the search goes without.
  std::function<embedding::SharedEmbeddingEngine()> load_embedder;
  std::function<embedding::SharedRerankEngine()> load_reranker;
  // The minimum relevance score a reranked passage needs (`rerank.min_score`); none: the
  // calibrated score of the reranker in use.
  std::optional<float> rerank_min_score;
  // The routing decision: a fixed engine (tests), else the engine the settings choose for the
  // turn's provider; neither: the keyword rules decide.
  decision::SharedDecisionEngine decision;
  std::optional<decision::DecisionServices> decision_services;
  // Built tool bodies the turn may offer (the catalogue fills the rest with unbuilt entries).
  std::vector<tools::ToolHandle> built_tools;
  // Asks the user for the design of a deck the turn writes; none: the default design. Owned by
  // the caller and alive for the turn.
  const deck::DeckTemplatePromptPort* deck_prompt = nullptr;
  // The tools of the user's MCP servers, joined to the catalogue after the built-in ones.
  std::vector<std::shared_ptr<const tools::McpServerTool>> mcp_tools;
  // The remote knowledge base a session with it switched on searches; none: no profile serves it.
  std::shared_ptr<const chat_routing::RemoteKnowledgeClient> remote_knowledge;
  // The catalogue's optional groups, each included once the service behind it is set up: the
  // dataset and fill tools, the crawler tools, the template tools.
  bool dataset_tools = false;
  bool crawler_tools = false;
  bool template_tools = false;
  // The prompt set; none: the interface language's set from the resource folder.
  std::shared_ptr<const prompts::AppPrompts> prompts;
  // The skills a session may name; none: the interface language's catalogue from the resource
  // folders.
  std::shared_ptr<const skills::SkillCatalog> skills;
  // Turns a request into an agent task (a slide deck, a long task): the session and the user
  // message in, the task id out; none: requests are never handed over.
  std::function<std::expected<std::string, chat::ChatError>(std::string_view session_id,
                                                            std::string_view user_message_id)>
      handoff;
  // The web search a session with web search switched on searches before the model is called;
  // none: no web search service is set up.
  std::shared_ptr<const web_search::WebSearchService> web_search;
  std::string locale = "zh-CN";
  // The application's thinking effort for a turn whose session (and provider) names none.
  config::ThinkingEffort default_thinking_effort = config::ThinkingEffort::Off;
  bool local_engine_on_gpu = false;  // the local window cap: 32,768 on a GPU, else 16,384
};

}  // namespace lorvex::chat_turn
