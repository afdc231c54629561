// The chat services bundle; see the header.
#include "gui/chat/chat_services.h"

#include "gui/chat/agent_handoff.h"
#include "gui/chat/crawler_runtime.h"
#include "gui/local_models/chat_model_status.h"
#include "gui/vault_runtime.h"
#include "infra/chat/deck/deck_tools.h"
#include "infra/chat/media_tools/media_tools.h"
#include "infra/chat/model/chat_dispatch.h"
#include "infra/chat/model/llama_local_generator.h"
#include "infra/chat/routing/remote_knowledge_client.h"
#include "infra/chat/tools/crawler_tools.h"
#include "infra/chat/tools/dataset_tools.h"
#include "infra/chat/tools/mcp_remote_tools.h"
#include "infra/chat/tools/template_tools.h"
#include "infra/chat/tools/web_tools.h"
#include "infra/dataset/dataset_client.h"
#include "infra/engine/performance_profile.h"
#include "infra/i18n/language.h"
#include "infra/providers/provider_store.h"
#include "infra/rag/retrieval_state.h"
#include "infra/web_search/web_searcher.h"

namespace lorvex::gui {

std::shared_ptr<const ChatServices> build_chat_services(const ServiceHandles& handles,
                                                        const std::shared_ptr<vault::Vault>& vault,
                                                        const config::GlobalConfig& config) {
  auto bundle = std::make_shared<ChatServices>();
  // The runtime keeps the bundle, so the bundle keeps the runtime only weakly (`runtime`).
  bundle->handles = handles;
  bundle->handles.runtime.reset();
  if (handles.runtime) {
    bundle->embedding_loader = embedding_backend_loader(handles);
    bundle->reranker_loader = reranker_loader(handles);
  }
  bundle->config = config;
  bundle->hardware_profile = engine::read_performance_profile(config.performance.hardware_profile);
  bundle->runtime = handles.runtime;

  auto model_call = std::make_shared<chat::ModelCallServices>();
  model_call->chat = config.chat;
  model_call->secrets = handles.secrets;
  std::weak_ptr<vault::Vault> weak = vault;
  model_call->list_chat_providers =
      [weak]() -> std::expected<std::vector<providers::StoredProvider>, std::string> {
    auto v = weak.lock();
    if (!v) return std::unexpected(std::string("CHAT_STORAGE_FAILED"));
    auto records = providers::list_provider_configs(*v);
    if (!records) return std::unexpected(std::string("CHAT_STORAGE_FAILED"));
    std::vector<providers::StoredProvider> out;
    for (const auto& r : *records) {
      if (r.model_type == "chat" && r.provider_type != "local") {
        out.push_back(chat::stored_provider_of(r));
      }
    }
    return out;
  };
  // Turns without a remote provider run on the runtime's local chat engine (loaded on first use).
  if (handles.runtime) {
    model_call->local_engine = std::make_shared<chat::LlamaLocalGenerator>(
        local_chat_engine_slot(*handles.runtime), local_engine_settings(config));
  }
  bundle->model_call = std::move(model_call);
  // The deck tools carry the slide limit in their description, schema and checks; the image and
  // video tools follow.
  bundle->built_tools = chat_deck::make_deck_tools(config.chat.pptx_max_slides);
  for (auto& tool : chat_media::make_media_tools()) bundle->built_tools.push_back(std::move(tool));
  bundle->mcp_tools = tools::build_mcp_remote_tools(config, handles.secrets);
  bundle->remote_knowledge = chat_routing::make_remote_knowledge_client(config, handles.secrets);

  bundle->decision.settings = config.decision;
  bundle->decision.secrets = handles.secrets;
  decision::DecisionEngineSources sources;
  sources.secrets = handles.secrets;
  sources.find_provider =
      [weak](std::string_view value) -> std::optional<providers::ProviderRecord> {
    auto v = weak.lock();
    if (!v) return std::nullopt;
    return decision::vault_decision_provider(*v, value);
  };
  // The rerank judge scores with its own model: the loaded reranker when it is that model, else
  // that model opened for the judge. The hub is kept only weakly (it keeps the bundle).
  if (handles.runtime) {
    ServiceHandles judge_handles = handles;
    judge_handles.runtime.reset();
    sources.rerank_engine =
        [judge_handles, runtime = std::weak_ptr<RuntimeServices>(
                            handles.runtime)]() -> std::optional<embedding::SharedRerankEngine> {
      ServiceHandles h = judge_handles;
      h.runtime = runtime.lock();
      if (!h.runtime) return std::nullopt;
      return rerank_judge_engine(h, decision::kRerankJudgeModelId);
    };
  }
  bundle->decision.factory = decision::select_decision_engine(config.decision, sources);
  // Keys come from the secret store at each search; the proxy from the network settings then.
  web_search::SearchEnvironment search_env;
  search_env.secrets = handles.secrets;
  bundle->web_search =
      std::make_shared<const web_search::WebSearcher>(config.web_search, std::move(search_env));
  bundle->page_fetcher = std::make_shared<const web_search::PageFetcher>(config.web_search);
  auto crawl = std::make_shared<crawler::CrawlServices>();
  crawl->search = bundle->web_search;
  crawl->fetcher = bundle->page_fetcher;
  crawl->complete = crawler::make_crawler_completion(bundle->model_call, weak);
  bundle->crawl = std::move(crawl);

  // The web tools on the bundle's search and fetcher.
  bundle->built_tools.push_back(std::make_shared<tools::WebSearchTool>(bundle->web_search));
  bundle->built_tools.push_back(std::make_shared<tools::WebFetchTool>(bundle->page_fetcher));
  // The dataset and crawler tools while the default dataset profile exists.
  if (auto profile = dataset::find_default_dataset_profile(config, handles.secrets)) {
    auto client = std::make_shared<const dataset::DatasetEndpoint>(std::move(*profile));
    for (auto& tool : tools::make_dataset_tools(client)) bundle->built_tools.push_back(tool);
    tools::CrawlStopHandle stop =
        [runtime = std::weak_ptr<RuntimeServices>(handles.runtime)](std::string_view job_id) {
          return stop_chat_crawler_job(runtime, job_id);
        };
    for (auto& tool : tools::make_crawler_tools(client, config.web_search.crawl_window_minutes,
                                                std::move(stop))) {
      bundle->built_tools.push_back(tool);
    }
    bundle->dataset_tools = true;
    bundle->crawler_tools = true;
  }
  // The template tools; this build has no remote template client, so they ask for sign-in.
  bundle->built_tools.push_back(
      std::make_shared<tools::TemplateLookupTool>(tools::unconnected_template_service()));
  bundle->built_tools.push_back(
      std::make_shared<tools::TemplateApplyTool>(tools::unconnected_template_service()));
  bundle->template_tools = true;
  return bundle;
}

void rebuild_chat_services(const ServiceHandles& handles, const config::GlobalConfig& config) {
  std::shared_ptr<vault::Vault> vault;
  {
    std::lock_guard lock(handles.runtime->open_vault_mutex);
    vault = handles.runtime->open_vault.lock();
  }
  if (!vault) return;
  auto fresh = build_chat_services(handles, vault, config);
  std::lock_guard lock(handles.runtime->chat_services_mutex);
  handles.runtime->chat_services = std::move(fresh);
}

void install_chat_services_starter() {
  runtime_starters().build_chat_services = build_chat_services;
}

std::unique_ptr<chat_turn::ChatServiceContext> chat_turn_context(
    const ChatServices& bundle, const std::shared_ptr<vault::Vault>& vault) {
  auto context = std::make_unique<chat_turn::ChatServiceContext>();
  context->vault = vault;
  context->services = bundle.model_call;
  context->retrieval = rag::retrieval_state_for(vault);
  context->load_embedder = bundle.embedding_loader;
  context->load_reranker = bundle.reranker_loader;
  // The saved minimum score; the bundle is rebuilt whenever it is saved.
  context->rerank_min_score = bundle.config.rerank.min_score;
  context->decision_services = bundle.decision;
  context->built_tools = bundle.built_tools;
  context->dataset_tools = bundle.dataset_tools;
  context->crawler_tools = bundle.crawler_tools;
  context->template_tools = bundle.template_tools;
  context->mcp_tools = bundle.mcp_tools;
  context->remote_knowledge = bundle.remote_knowledge;
  context->web_search = bundle.web_search;
  // Requests are handed to agent tasks once the task agent family installed its task maker.
  if (auto maker = installed_agent_task_maker()) {
    context->handoff = [runtime = bundle.runtime, maker](std::string_view session_id,
                                                         std::string_view message_id) {
      return launch_agent_task(runtime, *maker, session_id, message_id);
    };
  }
  context->locale = std::string(i18n::current_ui_locale());
  // A session without its own thinking level falls back to the application's default.
  context->default_thinking_effort = bundle.config.provider.thinking_default;
  return context;
}

}  // namespace lorvex::gui
