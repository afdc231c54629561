// The start of an agent task; see agent_opening.h.
#include "infra/chat/agent/agent_opening.h"

#include <algorithm>

#include "core/base/utf8.h"
#include "core/chat/intent_detectors.h"
#include "core/helpers/unicode_text.h"
#include "infra/chat/agent/agent_scheduler.h"
#include "infra/chat/model/chat_dispatch.h"
#include "infra/chat/store/chat_sessions.h"
#include "infra/chat/store/message_reads.h"
#include "infra/prompts/prompt_file.h"
#include "infra/skill_store/skill_catalog.h"

namespace lorvex::chat_agent {
namespace {

using chat::ChatMessage;
using chat::ChatRole;

// Counted in characters as base::utf8_char_count gives them, not in bytes, so Chinese and English
// text get the same allowance.
constexpr std::size_t kBackgroundChars = 3000;
// Checked in start_agent_task alone; create_agent_task stores whatever limit it is given.
constexpr std::uint32_t kMaxSteps = 100;

// clang-format off
constexpr std::string_view kDeleteNote = "【删除说明】用户要求从知识库中删除文档。先用 find_documents 取得文档句柄（若下方已列出可编辑文档句柄，可直接使用）；然后调用 kb_delete 提交删除提议。文档不会直接删除：用户可在对话下方的卡片中确认删除或取消，必须调用 kb_delete，不要在回答中声称已物理删除。终答必须简洁明了（严禁罗列生硬空洞的“删除依据/潜在影响”小标题或冗长公文免责说明），只用一两句话告知已生成删除提议，并提醒用户在下方卡片中核对并确认。若用户只是让你删除文档中的某段文字，改用 kb_read_section 和 kb_edit。";
// The tool names in these notes are instructions to the model, so they have to stay in step with
// the names the toolbox offers.
constexpr std::string_view kCreateNote = "【新建说明】用户要求在知识库中新建文档。先用 find_documents 确认知识库里没有同名文档（已有同名文档时，改用 kb_read_section 和 kb_edit 修改它）；然后用 kb_create 一次写入完整的 Markdown 正文（以一级标题开头，围绕用户的要求撰写，没有依据的具体数据不要编造），正文很长时用 append 分次写入。文档不会直接创建：用户可在对话下方的卡片中查看、修改标题和分类，再确认创建或放弃，所以必须用 kb_create 写入，不要把全文贴在回答里。回答中不要复述全文，只用一两句说明文档内容，并提醒用户：文档尚未创建，请在下方卡片中确认创建到知识库。";
// Worded conditionally because no document is attached here: the request may concern text pasted
// into the message, which the model should rewrite in its answer.
constexpr std::string_view kEditNote = "【编辑说明】用户可能要求修改知识库中的文档。若确实如此：document 参数可用下方列出的句柄（如 D1）、find_documents 返回的句柄，或完整的文档标题；先用 kb_read_section 读出原文，再用 kb_edit 写入修改（改动不会直接写入知识库，用户可在对话下方的卡片中查看改动、放弃或保存到知识库）；回答中不要复述全文，只用一两句说明改动，并提醒用户在下方卡片中确认保存到知识库。若用户其实只是让你改写他在消息里贴出的文字，直接在回答里给出结果，不要调用 kb_edit。";
// Attached documents settle what is to be edited, so this note demands kb_edit outright instead of
// leaving the choice open.
constexpr std::string_view kEditDocumentsNote = "【编辑说明】用户要求修改知识库中的文档。参考内容只用于定位文档；修改本身不受“仅依据参考内容回答”的限制。用户附带的文档就是要修改的对象（问题里说“这篇文档”“论文”等即指它）。若下方列出了可编辑文档句柄，不要再用 knowledge_search 或 find_documents，直接用 kb_read_section 的 find 参数找到相关行号，读出原文后用 kb_edit 写入草稿，一次调用写入多处；否则先用 find_documents 取得句柄。文档很长，或需要整段改写、删除时，用 kb_edit 的 from_line/to_line 按行修改（必须带上 kb_read_section 结果里 r 后面的数字作为 revision），不要把原文整段复述进 old_text；改动很少的短句仍可用 old_text。用户的修改请求就是整理修改方案的授权：方案不会直接写入知识库，用户可在下方卡片里查看改动、放弃或保存，所以必须用 kb_edit 写入，不要把“建议修改稿”贴在回答里让用户自己替换。需要的事实在文档里查不到时，在方案中用【待补：所需内容】占位，不要编造数据，也不要因此放弃其余可以修改的部分。只有核对后文档确实已全部符合要求时，才可以不调用修改，并如实说明依据。需要新增内容时，围绕文档已有主题与用户要求撰写。回答中不要复述修改后的全文，只用一两句说明改动，并提醒用户：已为您生成修改方案，原文档尚未改动。请在对话下方的卡片中查看改动详情并确认保存到知识库。";
// clang-format on

bool listed(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string cut_chars(std::string_view text, std::size_t n) {
  return std::string(base::utf8_prefix_chars(text, n));
}

// The session's summary and its newest complete turns, within 3000 characters.
std::expected<std::string, std::string> session_background(
    const AgentServices& services, vault::Vault& vault, std::string_view session_id,
    std::optional<std::string_view> exclude) {
  auto summary = chat_store::load_session_summary(vault, session_id);
  if (!summary) return std::unexpected(storage_code(summary.error()));
  std::string block;
  std::size_t budget = kBackgroundChars;
  if (*summary && !helpers::trim_white_space((*summary)->summary).empty()) {
    block = (*summary)->summary;
    // The prompt set's milestone header goes in front when it can be read and is not empty.
    if (auto prompts = prompts::load_prompts(AgentTexts(services.english).language());
        prompts && !(*prompts)->chat.history_milestone_header.empty()) {
      block = (*prompts)->chat.history_milestone_header + "\n" + block;
    }
    // The 2 stands for the blank line that later joins the block to the turns. A block of 1000
    // characters leaves 3000 - 1002 = 1998 for turns.
    const std::size_t used = base::utf8_char_count(block) + 2;
    // The counts are unsigned, so a long block has to be clamped to 0 here; a plain subtraction
    // would wrap to a huge budget.
    budget = used >= kBackgroundChars ? 0 : kBackgroundChars - used;
  }
  std::vector<std::string> lines;
  // Zero turns switches history off, and a used-up budget saves reading the messages at all.
  if (services.history_turns != 0 && budget > 0) {
    auto messages = chat_store::list_session_messages(vault, session_id);
    if (!messages) return std::unexpected(storage_code(messages.error()));
    // Points into `messages`, which must stay alive and unchanged until the lines are built.
    std::vector<const chat_store::ChatMessageRecord*> complete;
    for (const auto& m : *messages) {
      if (m.status != chat_store::ChatMessageStatus::complete) continue;
      if (exclude && m.id == *exclude) continue;
      complete.push_back(&m);
    }
    // A turn counts as two messages, and a negative setting keeps them all. With a setting of 1
    // and the request excluded, that is the last question and its answer; with the request
    // included, it is the last answer and the request.
    const std::size_t keep =
        services.history_turns < 0
            ? complete.size()
            : std::min<std::size_t>(complete.size(),
                                    static_cast<std::size_t>(services.history_turns) * 2);
    std::size_t used = 0;
    for (std::size_t i = 0; i < keep; ++i) {
      // Walks from the newest message backwards, so the budget goes to the most recent text first.
      const auto* m = complete[complete.size() - 1 - i];
      std::string line;
      if (m->role == ChatRole::user) {
        line = "user: " + m->content;
      } else if (m->role == ChatRole::assistant) {
        line = "assistant: " + m->content;
      } else {
        // Messages of other roles are left out but still use up one of the `keep` places.
        continue;
      }
      const std::size_t chars = base::utf8_char_count(line);
      // Only the newest line may be cut, so that one long message does not leave the history
      // empty. With the full budget, "assistant: " takes 11 characters and 2989 of the message
      // remain; the "…" comes on top.
      if (lines.empty() && chars > budget) {
        lines.push_back(cut_chars(line, budget) + "…");
        break;
      }
      // Stops at the first line that does not fit instead of trying shorter, older ones, which
      // would leave a silent gap in the conversation.
      if (used + chars > budget) break;
      used += chars;
      lines.push_back(std::move(line));
    }
    std::reverse(lines.begin(), lines.end());
  }
  std::string joined;
  for (const auto& l : lines) joined += (joined.empty() ? "" : "\n") + l;
  // No cut is needed here: turns exist only if the budget was above 0, which means the block had
  // at most 2997 characters.
  if (!block.empty() && !joined.empty()) return block + "\n\n" + joined;
  if (!block.empty()) {
    return base::utf8_char_count(block) > kBackgroundChars
               ? cut_chars(block, kBackgroundChars) + "…"
               : block;
  }
  return joined;
}

}  // namespace

std::expected<std::vector<ChatMessage>, std::string> build_agent_opening_messages(
    const AgentServices& services, vault::Vault& vault, std::string_view session_id,
    std::string_view goal, std::span<const OpeningDocument> documents,
    std::optional<std::string_view> exclude_message_id) {
  auto session = chat_store::load_chat_session(vault, session_id);
  if (!session) return std::unexpected(storage_code(session.error()));
  const AgentTexts texts(services.english);
  auto prompts = prompts::load_prompts(texts.language());
  // Unlike the milestone header in session_background, the prompt set is required here, and
  // failing to read it ends the start.
  if (!prompts) return std::unexpected("PROMPT_CONFIG_ERROR");
  std::string system;
  // The session's skill, unless disabled; a catalogue that cannot be read means no skill.
  if (const auto& skill_id = session->scope.skill_id;
      skill_id && !listed(services.disabled_skills, *skill_id)) {
    if (auto catalog = skills::load_skill_catalog(texts.language())) {
      if (const auto* skill = skills::get_skill(**catalog, *skill_id)) {
        // The trailing blank line separates the skill from the system prompt, which is appended in
        // any case.
        system = (*prompts)->chat.skill_instruction_header + "\n" + skill->definition.instruction +
                 "\n\n";
      }
    }
  }
  system += texts[AgentText::system_prompt];
  if (services.deck_video_enabled) system += texts[AgentText::deck_video_rule];

  std::string user(goal);
  if (!documents.empty()) {
    user += "\n\n<attached_documents>\n";
    for (std::size_t i = 0; i < documents.size(); ++i) {
      if (i) user += "\n\n";
      user += "[Document: " + documents[i].title + "]\n" + documents[i].text;
      if (documents[i].truncated) user += "\n[content truncated]";
    }
    user += "\n</attached_documents>";
  }
  // The detectors see the goal alone, so words such as "delete" inside an attached document cannot
  // bring in a note.
  const bool edit = chat::detect_edit_intent(goal);
  const bool create = chat::detect_create_intent(goal);
  const bool remove = chat::detect_delete_intent(goal);
  const auto& disabled = services.disabled_tools;
  // One enabled tool of the three is enough for a note.
  const bool kb_tools = !(listed(disabled, "kb_edit") && listed(disabled, "kb_create") &&
                          listed(disabled, "kb_delete"));
  if ((edit || create || remove) && kb_tools) {
    // Delete wins over everything. Create counts only without edit, so a goal detected as both
    // gets an edit note, and the attachments then decide which one.
    std::string_view note = remove               ? kDeleteNote
                            : (create && !edit)  ? kCreateNote
                            : !documents.empty() ? kEditDocumentsNote
                                                 : kEditNote;
    user += "\n\n" + std::string(note);
  }
  auto background = session_background(services, vault, session_id, exclude_message_id);
  if (!background) return std::unexpected(background.error());
  if (!background->empty()) {
    // Put in front last, so the goal, its documents and the note stay together at the end of the
    // message, after the older conversation.
    user = std::string(texts[AgentText::background_header]) + "\n" + *background + "\n\n" + user;
  }
  return std::vector<ChatMessage>{ChatMessage{ChatRole::system, std::move(system), {}, {}, {}},
                                  ChatMessage{ChatRole::user, std::move(user), {}, {}, {}}};
}

std::expected<agent::AgentTask, std::string> create_agent_task(
    AgentScheduler& scheduler, const AgentServices& services, std::string_view session_id,
    std::string_view goal, std::uint32_t max_steps, std::vector<ChatMessage> opening,
    std::optional<std::string> user_message_id) {
  auto vault = scheduler.vault();
  if (!vault) return std::unexpected("VAULT_NOT_OPEN");
  agent::NewAgentTask row;
  row.session_id = std::string(session_id);
  row.goal = std::string(goal);
  row.max_steps = max_steps;
  row.messages = std::move(opening);
  row.user_message_id = std::move(user_message_id);
  row.token_budget = services.agent_token_budget;
  // The row has to exist before the event and the queue, since the scheduler is handed nothing but
  // the task's id.
  auto task = agent::insert_agent_task(*vault, row);
  if (!task) return std::unexpected(storage_code(task.error()));
  // Announced before queueing, so the queued status goes out before a worker can take up the task.
  scheduler.events()->status(*task);
  scheduler.enqueue(task->id);
  return std::move(*task);
}

std::expected<agent::AgentTask, std::string> start_agent_task(AgentScheduler& scheduler,
                                                              const StartAgentTask& request) {
  const std::string trimmed(helpers::trim_white_space(request.goal));
  // An absent limit and an explicit 0 both become 0, meaning no limit, and pass the check below;
  // 100 is accepted and 101 refused.
  const std::uint32_t max_steps = request.max_steps.value_or(0);
  if (trimmed.empty() && request.images.empty() && request.documents.empty()) {
    return std::unexpected("INVALID_INPUT");
  }
  if (max_steps > kMaxSteps) return std::unexpected("INVALID_INPUT");
  // Missing run services and a provider with nothing current both end up as null, and are reported
  // like a closed vault.
  auto services = scheduler.run_services() ? scheduler.run_services()->current() : nullptr;
  auto vault = scheduler.vault();
  if (!services || !vault) return std::unexpected("VAULT_NOT_OPEN");
  auto provider = chat::load_chat_provider(*vault);
  if (!provider) return std::unexpected(storage_code(provider.error()));
  // The outer result tells whether the read worked, the inner one whether a provider is stored; an
  // empty inner value is refused.
  if (!*provider) return std::unexpected("AGENT_ON_DEVICE_UNSUPPORTED");
  const std::string goal = trimmed.empty() ? std::string(kAttachmentOnlyGoal) : trimmed;
  std::vector<OpeningDocument> documents;
  for (const auto& d : request.documents) documents.push_back({d.title, d.context, d.truncated});
  // Built before the user's message is stored, so the background cannot repeat the request and
  // nothing has to be excluded. Images are not quoted here; they travel with the chat message
  // below.
  auto opening = build_agent_opening_messages(*services, *vault, request.session_id, goal,
                                              documents, std::nullopt);
  if (!opening) return std::unexpected(opening.error());
  auto message = chat_store::append_chat_message(
      *vault, request.session_id, ChatRole::user, chat_store::ChatMessageStatus::complete, trimmed,
      {}, request.images, request.documents, {}, std::nullopt);
  if (!message) return std::unexpected(storage_code(message.error()));
  return create_agent_task(scheduler, *services, request.session_id, goal, max_steps,
                           std::move(*opening), *message);
}

}  // namespace lorvex::chat_agent
