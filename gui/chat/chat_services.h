// The desktop program's chat services bundle: what a chat turn, an agent task and a crawl of the
// open vault share - the chat settings, the model-call services (provider keys through the secret
// store, the failover and tool-refusal tables), the routing-decision engine chosen in the
// settings, the tools a model may call, the web search - built once when a vault opens and swapped
// whole when a setting changes. Consumers copy the current bundle at the start of their work, so a
// rebuild never disturbs a turn already running; the bundle is never changed after it was built.
//
// The bundle carries loaders for the retrieval engines rather than engines: the embedding back
// end and the reranker are loaded into the runtime's slots when a search first needs them, and
// again after the idle unloader emptied a slot or a restart, so a turn searches by vector
// whenever an embedding model is installed.
#pragma once

#include <memory>
#include <vector>

#include "core/profile/profile_checks.h"
#include "gui/app_state.h"
#include "gui/engine_loaders.h"
#include "gui/runtime_services.h"
#include "infra/chat/turn/chat_service_context.h"
#include "infra/config/global_config.h"
#include "infra/crawler/crawl_model.h"
#include "infra/decision/engine_selection.h"
#include "infra/vault/vault.h"

namespace lorvex::gui {

struct ChatServices {
  ServiceHandles handles;                   // without `runtime`: the runtime holds the bundle
  EmbeddingBackendLoader embedding_loader;  // none only without a runtime
  RerankerLoader reranker_loader;
  config::GlobalConfig config;  // the sections the chat service reads, copied
  // The machine's measured profile from the configuration; none before the first measurement.
  std::optional<profile::Profile> hardware_profile;
  std::shared_ptr<chat::ModelCallServices> model_call;
  decision::DecisionServices decision;
  std::vector<tools::ToolHandle> built_tools;
  // The catalogue's optional groups: the dataset and crawler tools exist while the default
  // dataset profile does; the template tools always.
  bool dataset_tools = false;
  bool crawler_tools = false;
  bool template_tools = false;
  // The enabled tools of the enabled MCP server profiles, and the client of the profile that
  // serves the remote knowledge base (none when no profile does).
  std::vector<std::shared_ptr<const tools::McpServerTool>> mcp_tools;
  std::shared_ptr<const chat_routing::RemoteKnowledgeClient> remote_knowledge;
  // The web search of the chat's pre-search: a copy of the `web_search` settings with the secret
  // store; it answers "disabled" itself while the settings switch web search off.
  std::shared_ptr<const web_search::WebSearchService> web_search;
  // The page fetcher of the web tools and the crawler, on the same settings copy.
  std::shared_ptr<const web_search::PageFetcher> page_fetcher;
  // What a crawl uses: that search and fetcher, and the model call of this bundle.
  std::shared_ptr<const crawler::CrawlServices> crawl;
  std::weak_ptr<RuntimeServices> runtime;
};

// Never fails: an optional part is absent when its setting or client is missing.
std::shared_ptr<const ChatServices> build_chat_services(const ServiceHandles& handles,
                                                        const std::shared_ptr<vault::Vault>& vault,
                                                        const config::GlobalConfig& config);

// Rebuilds for the vault the runtime holds and swaps the bundle in; nothing without an open vault.
void rebuild_chat_services(const ServiceHandles& handles, const config::GlobalConfig& config);

// Installs `build_chat_services` as the runtime's starter of the bundle; the programs call it
// once before the first vault opens.
void install_chat_services_starter();

// The context one turn runs in: the bundle's services over the vault, the retrieval state of
// the vault, the bundle's engine loaders (called when the turn searches), and the decision
// engine of the turn's provider.
std::unique_ptr<chat_turn::ChatServiceContext> chat_turn_context(
    const ChatServices& bundle, const std::shared_ptr<vault::Vault>& vault);

}  // namespace lorvex::gui
