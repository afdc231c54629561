// The chat tools of an agent run; see agent_chat_tools.h.
#include "infra/chat/agent/agent_chat_tools.h"

#include <nlohmann/json.hpp>

#include "core/rag/prompt.h"
#include "infra/chat/tools/knowledge_scope_data.h"
#include "infra/chat/tools/tool_runner.h"
#include "infra/chat/tools/tool_selection.h"
#include "infra/chat/tools/turn_tool_state.h"
#include "infra/chat/turn/turn_phases.h"
#include "infra/rag/retrieval_state.h"

namespace lorvex::chat_agent {
namespace {

using nlohmann::json;

// The newest tool outputs a run keeps.
constexpr std::size_t kToolOutputLimit = 512;

// A value outside the four enumerators falls past the switch and is reported as failed, so a
// status this mapping does not know never reads as success.
AgentToolStatus status_of(chat_store::ToolStepStatus s) {
  switch (s) {
    case chat_store::ToolStepStatus::ok:
      return AgentToolStatus::ok;
    case chat_store::ToolStepStatus::degraded:
      return AgentToolStatus::degraded;
    case chat_store::ToolStepStatus::failed:
      return AgentToolStatus::failed;
    case chat_store::ToolStepStatus::rejected:
      return AgentToolStatus::rejected;
  }
  return AgentToolStatus::failed;
}

// Formats one web result for the model. The reference number leads the block, so a result with ref
// 3 starts with "[W3]". The source and date lines are written only when they hold text, so no
// label stands without a value.
std::string web_block(const chat::WebSnippet& w) {
  std::string out =
      "[W" + std::to_string(w.ref) + "] 标题: 《" + w.title + "》\n链接: " + w.url + "\n";
  if (w.source_name && !w.source_name->empty()) out += "来源: " + *w.source_name + "\n";
  if (w.published_date && !w.published_date->empty()) {
    out += "发布时间: " + *w.published_date + "\n";
  }
  return out + "内容摘要: " + w.snippet;
}

class ChatToolbox final : public AgentToolbox {
 public:
  // Needs a non-null context, because the catalogue is built from *context_. Members are
  // initialised in declaration order, so context_ must stay declared before catalogue_.
  ChatToolbox(std::shared_ptr<const chat_turn::ChatServiceContext> context,
              const AgentToolboxRequest& request)
      : context_(std::move(context)),
        catalogue_(chat_turn::context_tool_catalogue(*context_)),
        state_(tools::new_tool_state({})),
        locale_(request.locale) {
    settings_.denied_tools = request.disabled_tools;
    settings_.vault = request.vault;
    settings_.session_id = request.session_id;
    settings_.user_message = request.goal;
    // An agent run calls tools over many steps: the per-turn limits of a chat turn are raised.
    settings_.max_rounds = UINT64_MAX;
    settings_.per_round_cap = 100;
    settings_.per_turn_cap = 200;
    auto data = std::make_shared<tools::KnowledgeScopeData>();
    // The retrieval state of the services wins; without one, the state belonging to the request's
    // vault is used.
    data->retrieval =
        context_->retrieval ? context_->retrieval : rag::retrieval_state_for(request.vault);
    // Returns the engine that was already there at construction, else asks the loader on each
    // call, else gives null. The lambda holds its own copies of both, so it does not refer back to
    // this toolbox.
    data->embedder = [engine = context_->embedder, load = context_->load_embedder]() {
      return engine ? engine : load ? load() : nullptr;
    };
    data->reranker = [engine = context_->reranker, load = context_->load_reranker]() {
      return engine ? engine : load ? load() : nullptr;
    };
    data->rerank_min_score = context_->rerank_min_score;
    settings_.scope_data = std::move(data);
  }

  // Choosing the tools needs a run context, so the state is lent to one and must be moved back
  // before returning; otherwise the next call would start from a moved-from state. Nothing is run
  // here, hence a cancel flag that stays false.
  json definitions() override {
    const std::atomic<bool> never{false};
    tools::ToolRunContext run(std::move(state_), catalogue_, settings_, never, locale_,
                              tools::kAgentStepClassBudgets);
    auto specs = tools::select_tools(*catalogue_, tools::AvailabilityContext{settings_, run},
                                     [](std::string_view) {});
    state_ = std::move(run.state);
    return specs.empty() ? json::array() : tools::render_tool_definitions(specs);
  }

  AgentToolResult run(const chat::ChatToolCall& call, const std::atomic<bool>& cancel) override {
    // The sizes are taken before the state is moved away. Whatever lies past them afterwards came
    // from this call: with 5 passages before and 7 after, records 5 and 6 are rendered.
    const std::size_t passages = state_.passage_records.size();
    const std::size_t webs = state_.web_sources.size();
    const std::size_t outputs = state_.result_texts.size();
    tools::ToolRunContext run(std::move(state_), catalogue_, settings_, cancel, locale_,
                              tools::kAgentStepClassBudgets);
    const bool cancelled =
        tools::run_tool_calls(run, {tools::ModelToolCall{call.id, call.name, call.arguments}}, 0,
                              [](const tools::ToolCallEvent&) {});
    // The state comes back before the cancel check, so a cancelled call also leaves the toolbox
    // with its evidence.
    state_ = std::move(run.state);
    AgentToolResult out;
    if (cancelled || run.steps.empty()) {
      out.status = AgentToolStatus::cancelled;
      trim_outputs();
      return out;
    }
    const auto& step = run.steps.back();
    out.status = status_of(step.status);
    out.argument_preview = step.label;
    std::vector<std::string> blocks;
    for (std::size_t i = passages; i < state_.passage_records.size(); ++i) {
      const auto& p = state_.passage_records[i].passage;
      // A passage with a citation at the same index is shown under that citation's number,
      // otherwise under its position counted from one, so index 4 becomes 5.
      const std::uint64_t number =
          i < state_.citations.size() ? state_.citations[i].citation.ref : i + 1;
      blocks.push_back(rag::knowledge_reference_block(
          rag::KnowledgeReference{p.title, p.heading_path, p.content, number, false}));
    }
    for (std::size_t i = webs; i < state_.web_sources.size(); ++i) {
      blocks.push_back(web_block(state_.web_sources[i]));
    }
    // Trimming shifts the indexes, so the start of the new outputs must move too. With 510 outputs
    // before and 4 added, 2 are dropped, the mark goes from 510 to 508, and the loop prints 508 to
    // 511.
    const std::size_t before = trim_outputs(outputs);
    for (std::size_t i = before; i < state_.result_texts.size(); ++i) {
      blocks.push_back("[" + state_.result_texts[i].tool + "] " + state_.result_texts[i].text);
    }
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      if (i) out.text += "\n\n";
      out.text += blocks[i];
    }
    return out;
  }

  // The loop compares these counts between steps to detect progress. Entries in result_texts are
  // not counted, so a call that yields only such text does not change them.
  EvidenceCounts evidence() const override {
    EvidenceCounts e;
    e.knowledge_refs = state_.passage_records.size();
    e.citations = state_.citations.size();
    e.web_results = state_.web_sources.size();
    e.other_lists = state_.images.size() + state_.files.size();
    e.last_list = state_.documents.size();
    return e;
  }

 private:
  // Keeps the newest outputs; the index `mark` had before the trim, moved with it.
  std::size_t trim_outputs(std::size_t mark = 0) {
    auto& texts = state_.result_texts;
    if (texts.size() <= kToolOutputLimit) return mark;
    const std::size_t drop = texts.size() - kToolOutputLimit;
    texts.erase(texts.begin(), texts.begin() + static_cast<std::ptrdiff_t>(drop));
    // When more entries are dropped than lay before the mark, it stops at 0 instead of wrapping
    // below zero.
    return mark > drop ? mark - drop : 0;
  }

  std::shared_ptr<const chat_turn::ChatServiceContext> context_;
  std::shared_ptr<const tools::ToolCatalogue> catalogue_;
  tools::ToolSettings settings_;
  // Moved out and back within definitions() and run(), so the two must not overlap on one toolbox.
  tools::TurnToolState state_;
  std::string locale_;
};

}  // namespace

std::unique_ptr<AgentToolbox> make_chat_toolbox(
    std::shared_ptr<const chat_turn::ChatServiceContext> context,
    const AgentToolboxRequest& request) {
  // The constructor dereferences the context, so a missing one ends here. The loop accepts a null
  // toolbox and then offers only the meta tools.
  if (!context) return nullptr;
  return std::make_unique<ChatToolbox>(std::move(context), request);
}

}  // namespace lorvex::chat_agent
