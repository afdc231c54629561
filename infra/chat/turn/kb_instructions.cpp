// Knowledge-base instruction texts; see the header.
#include "infra/chat/turn/kb_instructions.h"

#include <algorithm>

#include "core/chat/intent_detectors.h"

namespace lorvex::chat_turn {
namespace {

// Holds the instruction texts for knowledge-base changes, picks one from the wording of a request,
// and checks afterwards whether a change tool succeeded. choose_kb_instruction returns a view of
// one of four constants, so the result stays valid for the whole run; the fill text is exported
// instead and never chosen here. Each text directs the model to at least one tool listed in
// kKnowledgeChangeTools, the same list edit_was_applied checks, so a renamed tool must change in
// both. Tool names may be split across adjacent literals, as in "find_docume" "nts", and a plain
// search can miss them.
constexpr std::string_view kDeleteInstruction =
    "【删除说明】用户要求从知识库中删除文档。先用 find_docume"
    "nts 取得文档句柄（若下方已列出可编辑文档句柄，可直接使"
    "用）；然后调用 kb_delete 提交删除提议。文档不会直接删除："
    "用户可在对话下方的卡片中确认删除或取消，必须调用 kb_de"
    "lete，不要在回答中声称已物理删除。终答必须简洁明了（严"
    "禁罗列生硬空洞的“删除依据/潜在影响”小标题或冗长公文"
    "免责说明），只用一两句话告知已生成删除提议，并提醒用"
    "户在下方卡片中核对并确认。若用户只是让你删除文档中的"
    "某段文字，改用 kb_read_section 和 kb_edit。";
constexpr std::string_view kStrongEditInstruction =
    "【编辑说明】用户要求修改知识库中的文档。参考内容只用"
    "于定位文档；修改本身不受“仅依据参考内容回答”的限制"
    "。用户附带的文档就是要修改的对象（问题里说“这篇文档"
    "”“论文”等即指它）。若下方列出了可编辑文档句柄，不"
    "要再用 knowledge_search 或 find_documents，直接用 kb_read_section 的 "
    "find 参数找到相关行号，读出原文后用 kb_edit 写入草稿，一次"
    "调用写入多处；否则先用 find_documents 取得句柄。文档很长，"
    "或需要整段改写、删除时，用 kb_edit 的 from_line/to_line 按行修"
    "改（必须带上 kb_read_section 结果里 r 后面的数字作为 revision）"
    "，不要把原文整段复述进 old_text；改动很少的短句仍可用 ol"
    "d_text。用户的修改请求就是整理修改方案的授权：方案不会"
    "直接写入知识库，用户可在下方卡片里查看改动、放弃或保"
    "存，所以必须用 kb_edit 写入，不要把“建议修改稿”贴在回"
    "答里让用户自己替换。需要的事实在文档里查不到时，在方"
    "案中用【待补：所需内容】占位，不要编造数据，也不要因"
    "此放弃其余可以修改的部分。只有核对后文档确实已全部符"
    "合要求时，才可以不调用修改，并如实说明依据。需要新增"
    "内容时，围绕文档已有主题与用户要求撰写。回答中不要复"
    "述修改后的全文，只用一两句说明改动，并提醒用户：已为"
    "您生成修改方案，原文档尚未改动。请在对话下方的卡片中"
    "查看改动详情并确认保存到知识库。";
// Worded as a condition because it is also returned when neither a create nor an edit intent was
// detected; it therefore lets the model answer directly when the user only wants pasted text
// rewritten.
constexpr std::string_view kWeakEditInstruction =
    "【编辑说明】用户可能要求修改知识库中的文档。若确实如"
    "此：document 参数可用下方列出的句柄（如 D1）、find_documents "
    "返回的句柄，或完整的文档标题；先用 kb_read_section 读出原文"
    "，再用 kb_edit 写入修改（改动不会直接写入知识库，用户可"
    "在对话下方的卡片中查看改动、放弃或保存到知识库）；回"
    "答中不要复述全文，只用一两句说明改动，并提醒用户在下"
    "方卡片中确认保存到知识库。若用户其实只是让你改写他在"
    "消息里贴出的文字，直接在回答里给出结果，不要调用 kb_ed"
    "it。";
constexpr std::string_view kCreateInstruction =
    "【新建说明】用户要求在知识库中新建文档。先用 find_docume"
    "nts 确认知识库里没有同名文档（已有同名文档时，改用 kb_r"
    "ead_section 和 kb_edit 修改它）；然后用 kb_create 一次写入完整的"
    " Markdown 正文（以一级标题开头，围绕用户的要求撰写，没有"
    "依据的具体数据不要编造），正文很长时用 append 分次写入。"
    "文档不会直接创建：用户可在对话下方的卡片中查看、修改"
    "标题和分类，再确认创建或放弃，所以必须用 kb_create 写入，"
    "不要把全文贴在回答里。回答中不要复述全文，只用一两句"
    "说明文档内容，并提醒用户：文档尚未创建，请在下方卡片"
    "中确认创建到知识库。";

}  // namespace

// Defined outside the unnamed namespace because the header declares it extern.
const std::string_view kFillInstructions =
    "【填写说明】用户要求把知识库文档或模板按数据集记录填"
    "好并起草新文档。步骤指南：1）本地知识库文档：若下方列"
    "出了可编辑文档句柄直接使用，或用 find_documents 查找本地文"
    "档；配合 dataset_lookup 检索数据集与记录、fill_scan 扫描文档空"
    "白、fill_apply 提交填写。2）服务端知识库模板：若本地未找"
    "到对应文档、用户指明模板或需要使用云端知识库模板，使"
    "用 template_lookup 查找模板与关联记录（返回仅包含标题与编号"
    "，严守隐私），确认记录后使用 template_apply 直接在服务端渲"
    "染并起草新文档。3）你看不到真实敏感字段值，严禁主观猜"
    "测数值；生成的新文档均以草稿卡片形式呈现给用户确认，"
    "原文档和模板不会被改动；回答只用一两句话告知已完成起"
    "草，提醒用户在下方卡片中确认。";

// Delete is tested first and wins over any other intent in the same text; target_known matters
// only for the edit texts.
std::string_view choose_kb_instruction(std::string_view text, bool target_known) {
  if (chat::detect_delete_intent(text)) return kDeleteInstruction;
  // Create intent alone falls through to the create text. Create together with edit, or neither of
  // them, ends in an edit text.
  if (!chat::detect_create_intent(text) || chat::detect_edit_intent(text)) {
    return target_known ? kStrongEditInstruction : kWeakEditInstruction;
  }
  return kCreateInstruction;
}

bool edit_was_applied(std::span<const chat_store::ChatToolStep> steps) {
  return std::any_of(steps.begin(), steps.end(), [](const chat_store::ChatToolStep& step) {
    // One successful change is enough even if other steps failed; no steps at all gives false.
    return step.status == chat_store::ToolStepStatus::ok &&
           std::find(std::begin(kKnowledgeChangeTools), std::end(kKnowledgeChangeTools),
                     step.tool) != std::end(kKnowledgeChangeTools);
  });
}

}  // namespace lorvex::chat_turn
