// The agent's two text tables; see agent_texts.h.
#include "infra/chat/agent/agent_texts.h"

namespace lorvex::chat_agent {
namespace {

// clang-format off
constexpr std::array<std::string_view, kAgentTextCount> kEnglish = {
    "You are Lorvex's long-running task agent and must reach the user's goal autonomously over several steps. Rules:\n1. Before you search or read anything, call plan_create to lay out phases and sub-tasks;\n2. Call plan_step_update whenever you start, finish or give up a sub-task;\n3. Large tool results are stored as artifacts and only their id and summary stay in the context; call read_artifact to read one page by page;\n4. When only the user can decide, or key information is missing, call ask_user with 2-6 options instead of guessing;\n5. Never repeat an identical call; when a tool fails, change the arguments or the strategy;\n6. Once the facts are enough, answer in full in Markdown without calling tools; cite document titles or URLs;\n7. If the user explicitly requested generating images, videos, PPTX, PDF, or revising existing PPT, call delivery_prepare to register the delivery manifest; if vague or suggested by you, you must first call ask_user for explicit user confirmation before registering. Continue research after registering; the final answer provides the source content for delivery; never claim attachments are already generated or delivered. Plain text tasks do not need delivery registration;\n8. When the user asks to change a document: if an editable document handle (such as D1) is already listed below the question, call kb_read_section and kb_edit with that handle directly instead of calling find_documents; otherwise get its handle with find_documents first. For long documents, pass find to kb_read_section to locate matching line numbers first, then read around start_line and write the change with kb_edit; changes are saved only as a draft of the conversation, never straight into the knowledge base. Never output only a revision plan in the final answer without calling kb_edit unless kb_read_section confirms the document already satisfies every requirement. Do not repeat the changed document in the final answer: list each place you changed and what it became, and tell the user to review the diff in the draft card below the conversation and commit it. When the user asks for a new document: confirm with find_documents that no document has that title, then write the complete Markdown body with kb_create (use append for a very long one); the document is not created directly, so in the final answer describe it in a sentence or two and tell the user to confirm its creation in the card below the conversation; when the user asks to delete a document: get its handle with find_documents first, then call kb_delete to propose deletion; the document is not deleted directly, so in the final answer remind the user to confirm deletion in the card below the conversation;\n9. If the conclusion of the task is itself a standalone document the user will keep (a research report, a proposal, a review note, a summary) and kb_create is available, draft its complete Markdown body as a new document with kb_create instead of pasting it into the final answer: confirm with find_documents that no document has that title first, and use append for a very long body; in the final answer describe it in a sentence or two and tell the user to confirm its creation in the card below the conversation. Do not draft a document for a question-and-answer explanation or a short conclusion; when the task changed an existing document with kb_edit, do not draft the same content again as a new document;\n10. When the user wants a slide deck: finish the research and settle the slide plan first, then call ask_user to show the plan and let the user confirm it (options such as \"Generate from this plan\" and \"Adjust the plan\"). After confirmation give every slide its own sub-task in the plan and write the deck one slide at a time with deck_set_slide (the first call carries deck_title; give pictures only to the key slides (the cover, slides about a core scene or case), never to plain bullet, data or summary slides, at most half the slides, and mark the picture slides in the plan; a picture slide names its picture in image.ref, like img_1, and also carries 1 to 3 short bullets; the cover may have a picture too, named by deck_cover_image in the first call, which by default fills the right of the cover, so describe it in a portrait or square composition; if deck_look is cinema the picture fills the whole cover, so describe it in a 16:9 wide composition with the lower third dark or empty and the subject in the upper half (the title sits at the lower left); mark each sub-task done as its slide is written). When every slide is written, register the deliveries in ONE delivery_prepare call: one kind=image item per picture (its id equal to the image.ref used on the slides; instructions are a complete scene description in a wide composition, with no text in the picture), then one kind=pptx item whose depends_on lists every picture id and whose instructions are a single sentence; the final answer only summarises the deck's content and never describes how it is generated in the background or where to download it, because the delivery list in the window shows the progress. The number of pictures is capped and an over-long list is rejected with the cap; a missing image model rejects image items, in which case rewrite the slides without image and register the pptx item alone.",
    "\n11. A deck holds at most one video clip, and only when it is needed: register a single kind=video delivery item in delivery_prepare only when a page's core message must move (a process, an action, a change of scene), and name its id in that page's video.ref with deck_set_slide; image.ref may give the frame shown before it plays. Never on plain bullet, data or summary pages, and never when no page needs one. A failed clip still leaves the deck to be built from its static content; do not retry.",
    "[System warning] A repeated call or repeated failures were detected. Change your strategy or arguments, and call ask_user if needed.",
    "The step limit is reached and tools can no longer be called. Give the complete final answer from the facts gathered so far.",
    "[System notice] Few steps remain. Stop widening the research, mark the finished sub-tasks completed with plan_step_update; if the conclusion is a standalone document (such as a research report, proposal, or summary) and kb_create is available, you must call kb_create now to draft its complete Markdown body as a new document before the final answer (write the full body in one call, do not paste the full text into the final answer); then give a concise final answer and tell the user to confirm creation in the card below the conversation.",
    "[Step limit reached] The answer below is based on the facts gathered so far.",
    "The token budget is exhausted and tools can no longer be called. Give the complete provisional conclusion from the facts gathered so far.",
    "[Token budget reached] The answer below is based on the facts gathered so far.",
    "You gave no final answer. Give the complete final answer from the facts gathered so far without calling tools.",
    "Condense the investigation above into 3-5 established facts and keep the artifact ids it cites. Output the fact list only.",
    "[Milestone facts reached]",
    "[Conversation background (earlier turns, for reference)]",
    "Not executed: the task is paused.",
    "Not executed: the user was asked a question in this step; repeat the call after the answer arrives.",
    "Not executed: the per-step tool call limit is reached; repeat the call in the next step.",
    "Not executed: the previous model output was truncated at the length limit, so its arguments may be incomplete. Repeat the call in the next step.",
    "No content was returned.",
    "[System notice] The task resumed from a suspension. The [n], [W<n>] and D<k> numbers in earlier results are no longer valid; search again when you need to cite or read one.",
    "[System notice] Several consecutive steps produced no new evidence, plan progress or file change. Stop repeating work, close finished sub-tasks with plan_step_update, and give the final answer from the facts gathered so far.",
    "The task made no progress for several steps and tools can no longer be called. Give the complete final answer from the facts gathered so far.",
    "[No progress] The answer below is based on the facts gathered so far.",
    "[Earlier tool results were elided; the goal, plan and recent steps are retained.]",
    "The answers could not be saved. Submit them again.",
};

// Entries are matched to AgentText purely by position, so this table must keep the order of
// kEnglish and of the enum. The fourth string here, for instance, answers step_limit_instruction =
// 3. Inserting or moving an entry in one table alone shifts each later slot for that language
// only. The compiler rejects a 24th entry, but a short list still compiles: std::array
// value-initializes the rest, which leaves empty views at the end. A dropped comma has the same
// effect, because adjacent literals join into one string and the following entries move up by one.
constexpr std::array<std::string_view, kAgentTextCount> kChinese = {
    "你是 Lorvex 的长任务 Agent，需要在多个步骤内自主完成用户给出的目标。规则：\n1. 开始检索或阅读之前，先调用 plan_create 建立阶段与子任务清单；\n2. 每开始、完成或放弃一个子任务，调用 plan_step_update 更新进度；\n3. 体积较大的工具结果会被保存为产物，上下文里只有产物 ID 与摘要；需要全文时调用 read_artifact 分页精读；\n4. 遇到必须由用户决定的分歧，或缺少关键信息时，调用 ask_user 并给出 2～6 个选项，不要自行臆测；\n5. 不要重复相同的调用；工具失败时调整参数或策略；\n6. 事实充分后直接给出完整的 Markdown 终答，不再调用任何工具；引用资料时标注文档标题或网址；\n7. 若用户明确要求生成图片、视频、PPTX、PDF或修改既有PPT，调用 delivery_prepare 登记交付项清单；若需求含糊或由你建议，必须先调用 ask_user 获得用户明确授权才可登记，单靠模型自报授权无效。登记后继续进行深度调研，终答提供完整内容供交付使用；切勿声称附件已生成或已交付。普通纯文字任务无需登记交付项；\n8. 用户要求修改文档时：若问题下方已列出【可编辑文档】句柄（如 D1），直接用该句柄调用 kb_read_section 和 kb_edit，不要再调用 find_documents；否则先用 find_documents 取得句柄。长文档请先用 kb_read_section 的 find 参数定位关键行号，再按 start_line 读取对应段落并用 kb_edit 写入修改；修改方案不会直接写入知识库。除非核对原文后确认文档已全部符合要求，否则严禁仅在终答中输出修改方案而不调用 kb_edit。终答不要复述修改后的全文，只逐条列出改了哪些位置、改成了什么，并提醒用户在对话下方的卡片中查看改动详情并确认保存到知识库。用户要求新建文档时：先用 find_documents 确认没有同名文档，再用 kb_create 写入完整的 Markdown 正文（很长时用 append 分次写入）；文档不会直接创建，终答只用一两句说明文档内容，并提醒用户在对话下方的卡片中确认创建到知识库；用户要求删除文档时：先用 find_documents 取得句柄，再用 kb_delete 提交删除提议；文档不会直接删除，终答提醒用户在对话下方的卡片中确认删除；\n9. 若任务的结论本身是一篇独立成篇、用户会留存的文档（调研报告、方案、复核说明、总结）且 kb_create 可用，直接用 kb_create 把完整 Markdown 正文起草为新文档，不要把全文贴在终答里：先用 find_documents 确认没有同名文档，正文很长时用 append 分次写入；终答只用一两句说明文档内容，并提醒用户在对话下方的卡片中确认创建到知识库。问答式解释和简短结论不要起草文档；已用 kb_edit 修改既有文档的任务，不要把同一份内容再起草成新文档；\n10. 用户要制作演示文稿时：先完成调研并定好页纲，再调用 ask_user 展示页纲要点让用户确认（选项如“按此页纲生成”“调整页纲”）；确认后在计划里为每一页建一个子任务，逐页调用 deck_set_slide 写入（第一次写入带 deck_title；只给关键页配图（封面、讲核心场景或案例的页），要点页、数据页、总结页不配，配图数不超过总页数的一半，页纲里标出哪几页配图；配图页用 image.ref 写配图的 id，如 img_1，并配 1 到 3 条短要点；封面也可配图，在第一次写入时用 deck_cover_image 填配图的 id，默认图占封面右半，其画面描述用竖幅或方形构图；若 deck_look 选 cinema，图铺满整个封面，画面描述改用 16:9 横幅构图，下三分之一偏暗或留白、主体在上半（标题压在左下）；每写完一页就把对应子任务标为完成）；全部页写完后，用一次 delivery_prepare 登记交付项：每张配图一个 kind=image 交付项（id 与各页 image.ref 一致，instructions 写完整的画面描述，宽幅构图，画面中不含文字），再登记一个 kind=pptx 交付项，depends_on 列出全部配图 id，instructions 一句话即可；终答只概述演示文稿的内容，不要描述后台如何生成、渲染或在哪里下载，交付进度由界面的交付清单显示。配图数量有上限，超出时登记会被拒绝并告知上限；未配置图片模型时图片项会被拒绝，此时用 deck_set_slide 改写各页去掉 image，再只登记 pptx 项。",
    "\n11. 演示文稿整份最多 1 个视频，且只在必要时才生成：仅当某一页的核心信息必须靠动态画面表达（流程演示、动作或场景变化）时，才在 delivery_prepare 登记一个 kind=video 的交付项，并把它的 id 写进该页 deck_set_slide 的 video.ref；可用 image.ref 指定播放前的封面帧。要点页、数据页、总结页不配视频，整份没有合适的页就不要登记。视频生成失败时系统会按静态内容成稿，不要重试。",
    "【系统警告】检测到重复调用或连续失败，请调整策略或参数，必要时调用 ask_user。",
    "已达到步数上限，不能再调用工具。请基于已有事实直接给出完整的终答。",
    "【系统提示】剩余步数不多。请停止扩展调研，尽快用 plan_step_update 把已完成的子任务标为 completed；若结论是一篇独立成篇的文档（如调研报告、方案、总结）且 kb_create 可用，必须在终答前调用 kb_create 将完整 Markdown 正文起草为新文档（一次写入完整正文，勿在终答中粘贴全文）；然后直接给出简短终答并提醒用户在对话下方的卡片中确认创建到知识库。",
    "【已达到步数上限】以下回答基于截至目前已收集的事实。",
    "Token 预算已用尽，不能再调用工具。请基于已有事实直接给出完整的阶段结论。",
    "【已达到 Token 预算】以下回答基于截至当前已收集的事实。",
    "你没有给出终答。请基于已有事实直接给出完整的终答，不要再调用工具。",
    "请把以上调查过程整理为 3～5 条确凿事实，保留引用的产物 ID。只输出事实清单。",
    "【已达成里程碑事实】",
    "【会话背景（此前的对话，仅供参考）】",
    "该调用未执行：任务已暂停。",
    "该调用未执行：本步已向用户提问，请在收到答复后重新发起。",
    "该调用未执行：单步工具调用数已达上限，请在下一步重新发起。",
    "该调用未执行：上一条模型输出因长度限制被截断，参数可能不完整；请在新一步重新发起。",
    "没有返回内容。",
    "【系统提示】任务从挂起处恢复。此前结果里的 [n]、[W<n>]、D<k> 编号已失效；需要引用或精读时请重新检索。",
    "【系统提示】连续多步没有产生新的证据、计划进展或文件修改。请停止重复操作，用 plan_step_update 关闭已完成子任务，并基于已有事实给出终答。",
    "任务连续多步没有新进展，不能再调用工具。请基于已有事实直接给出完整的终答。",
    "【连续无进展】以下回答基于截至当前已收集的事实。",
    "【较早步骤的工具结果已省略，保留任务目标、计划与最近步骤。】",
    "解题结果保存失败，请重新提交。",
};
// clang-format on

}  // namespace

// The bracket operator is how code outside this file reaches the tables, since both have internal
// linkage through the unnamed namespace. The returned view points at a string literal, so it stays
// valid for the whole run and doesn't depend on the AgentTexts object it was asked from. Nothing
// is filled in on the way out: marks such as [n], [W<n>] and D<k> in resume_notice are delivered
// literally. The deck_video_rule text begins with a line break and the number 11, so it reads as a
// continuation of the ten rules in system_prompt.
std::string_view AgentTexts::operator[](AgentText slot) const {
  // The enum's underlying type is std::size_t, so the cast keeps the value exactly and the
  // enumerator doubles as the array index. std::array's operator[] does no range check, so the
  // slot has to be one of the named values, 0 to 22. Adding a slot therefore takes four edits
  // together: the enumerator, kAgentTextCount, and one string at the same position in each table.
  const auto i = static_cast<std::size_t>(slot);
  // The language was fixed when the object was built, and language() reads the same flag, so the
  // text and the reported language tag agree. With english_ false, guard_warning gives
  // kChinese[2], the repeated-call warning; with it true, kEnglish[2] gives its counterpart. Tool
  // and argument names such as kb_edit or image.ref are spelled identically in both tables because
  // they are identifiers, not prose; renaming a tool means changing both. The view's size() counts
  // bytes, not characters, so cutting a Chinese text at an arbitrary byte offset can split a
  // character.
  return english_ ? kEnglish[i] : kChinese[i];
}

}  // namespace lorvex::chat_agent
