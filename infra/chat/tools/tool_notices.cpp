// The notice table; see tool_notices.h. Rows keep their lookup order.
#include "infra/chat/tools/tool_notices.h"

#include <array>

namespace lorvex::tools {
namespace {

// The size is written out on purpose of the type: one row too many does not compile, while one too
// few leaves a last row with empty code and notice, without an error. Codes are compared byte for
// byte with the strings used by the runner and the tools, so renaming a code only here makes the
// model read the bare code instead of the sentence.
constexpr std::array<ToolNotice, 72> kToolNotices = {{
    {"budget_exhausted", "本轮工具结果的字数预算已用尽，未能提供更多内容"},
    {"out_of_scope", "请求的内容超出当前会话的知识库范围"},
    {"not_found", "没有找到请求的内容"},
    {"invalid_arguments", "参数无效，请按工具说明重新调用"},
    {"unknown_tool", "工具不可用"},
    {"limit_reached", "工具调用次数已达上限，不再执行"},
    {"too_many_calls", "单轮工具调用次数超出上限，本次调用未执行"},
    {"cancelled", "调用在执行前已被取消，未完成"},
    {"duplicate", "相同的调用已经执行过，请直接使用已有结果"},
    {"blocked_url",
     "该网址不在本次对话允许抓取的范围内：只能抓取对话中出现过的网址、搜索结果里的网址，以及已抓取"
     "页面的同站链接"},
    {"ssrf_blocked", "该网址指向非公网地址，已被拒绝"},
    {"redirect_blocked", "页面跳转到了不允许的地址，已停止"},
    {"unsupported_type", "该网址返回的内容类型不受支持"},
    {"timeout", "请求超时"},
    {"network", "网络请求失败"},
    {"bad_response", "对方返回了无法使用的响应"},
    {"too_many_redirects", "页面跳转次数过多，已停止"},
    {"disabled", "联网功能未启用"},
    {"not_indexed", "该文档尚未建立当前版本的索引"},
    {"retrieval_failed", "检索失败"},
    {"calc_error", "计算失败"},
    {"unit_error", "单位换算失败"},
    {"internal", "工具内部出错"},
    {"outline_unavailable", "该文档无可用的结构化大纲"},
    {"codec_error", "编码或哈希操作失败"},
    {"json_parse_error", "JSON 解析失败"},
    {"image_unauthorized",
     "图像模型的 API Key 无效，请告知用户在模型设置中检查该图像服务商的 API Key"},
    {"image_model", "当前启用的图像模型不受支持，请告知用户在模型设置中改用列表中的图像模型"},
    {"image_endpoint",
     "当前图像模型的服务地址与其服务商不匹配，请告知用户在模型设置中重新选择该图像服务商"},
    {"image_failed", "图片生成失败"},
    {"image_missing", "本页引用的配图在本次对话中不存在，已按无图排版"},
    {"template_invalid", "导入的 PPT 模板无法读取，请在设置中重新选择一份模板"},
    {"palette_missing",
     "用户选了自由设计，但这份演示文稿没有 palette：请带上 palette（primary/accent/text 三个 6 "
     "位十六进制颜色）重新调用"},
    {"image_blocked", "模型没有返回图片，可能被安全策略拦截，请向用户说明"},
    {"video_unauthorized",
     "视频模型的 API Key 无效，请告知用户在模型设置中检查该视频服务商的 API Key"},
    {"video_model", "当前启用的视频模型不受支持，请告知用户在模型设置中改用列表中的视频模型"},
    {"video_endpoint",
     "当前视频模型的服务地址与其服务商不匹配，请告知用户在模型设置中重新选择该视频服务商"},
    {"video_failed", "视频生成失败"},
    {"video_blocked", "模型没有返回视频，可能被安全策略拦截，请向用户说明"},
    {"video_cancelled", "用户已中止视频生成"},
    {"video_too_large",
     "生成的视频超过 128MB 的大小上限，无法保存，请向用户说明并建议缩短时长或降低分辨率"},
    {"pptx_failed", "演示文稿生成失败"},
    {"user_cancelled", "用户已取消本次演示文稿生成，请简要告知用户已取消制作，不要再调用该工具"},
    {"deck_already_created",
     "本轮已生成过演示文稿，文件已随这条回答附上，请直接概述其内容，不要再调用这个工具"},
    {"deck_missing",
     "本次对话里还没有可修改的演示文稿：请先调用 generate_pptx 生成一份，再重做单页"},
    {"pdf_failed", "PDF 报告生成失败"},
    {"pdf_too_long", "报告页数超过上限，请精简内容或拆成多份后重新调用"},
    {"pdf_too_wide", "表格列数超过上限，请减少列数后重新调用"},
    {"no_match", "修改的原文在文档中找不到，整体未修改"},
    {"ambiguous_match", "修改的原文在文档中出现多次，整体未修改"},
    {"version_conflict", "文档在草稿创建后已有新版本，草稿未改动"},
    {"asset_reference_removed", "修改会删除文档中的素材引用，已拒绝"},
    {"stale_revision", "行号对应的版本已过期，请重新读取后再按行修改，整体未修改"},
    {"already_exists", "知识库里已有同名文档，未创建"},
    {"ocr_not_configured", "没有可用的视觉模型来识别图片"},
    {"ocr_failed", "图片识别失败，请稍后重试或请用户直接输入文字"},
    {"ocr_partial", "部分图片识别失败，其余结果见下"},
    {"qr_failed", "二维码扫描失败，请告知用户稍后重试"},
    {"no_attachment", "当前消息没有可识别的图片"},
    {"no_pdf", "当前消息没有可按页读取的 PDF"},
    {"pdf_open_failed", "PDF 无法打开或渲染"},
    {"pdf_partial", "部分页面读取失败，其余结果见下"},
    {"dataset_key_missing", "没有可用的 MCP Key：请告知用户在「设置 → MCP」中生成或填写 Key"},
    {"dataset_key_invalid", "MCP Key 无效或已失效：请告知用户在「设置 → MCP」中重新生成 Key"},
    {"dataset_forbidden",
     "该 MCP Key 无权读取自定义数据集，且不支持子账号：请告知用户在「设置 → MCP」中重新生成 Key"},
    {"dataset_failed", "服务端没有返回数据集内容：可能是账号没有数据集权限，或数据集、记录不存在"},
    {"rate_limited", "请求过于频繁，请稍后再试"},
    {"nothing_filled", "没有任何空白被填写，未生成草稿"},
    {"too_many_blanks", "文档里的空白超过 200 处，不能自动填写"},
    {"template_signin", "尚未连接 Corvane 账号或登录凭据已过期：请告知用户在应用中连接账号"},
    {"template_forbidden", "当前账号无权访问该知识库模板或关联记录，请向用户说明"},
    {"template_failed",
     "知识库模板渲染或读取失败：可能是模板不存在、关联记录不存在，或服务端执行异常"},
}};

}  // namespace

// The span looks into a constant with static lifetime, so a caller may keep it, and the views in
// its rows, for as long as the program runs.
std::span<const ToolNotice> tool_notice_table() { return kToolNotices; }

// Walks the rows from the top and compares whole codes, with no trimming and no change of case.
// The returned view points at the table's own literal, so it stays valid after the text behind the
// argument is gone.
std::optional<std::string_view> tool_notice(std::string_view code) {
  for (const ToolNotice& row : kToolNotices) {
    if (row.code == code) return row.notice;
  }
  // No match is reported as an empty optional, so a caller can tell an unknown code from a known
  // one and choose its own fallback.
  return std::nullopt;
}

// With no matching row the result is a view of the caller's own text, so that text must outlive
// the result. For example "calc_error" gives a view into the table, but "strange_code" gives back
// the view that was passed in. Callers that keep the text longer should copy it into a string, as
// the runner does when it builds the message for malformed arguments.
std::string_view tool_notice_or_code(std::string_view code) {
  auto notice = tool_notice(code);
  return notice ? *notice : code;
}

}  // namespace lorvex::tools
