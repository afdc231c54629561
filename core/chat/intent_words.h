// The fixed word tables of the chat turn's keyword rules: the intent detectors, the route
// refinement rules and the web pre-search rules. One table per concept; a rule that needs the
// same words uses the same table (the edit verbs of the edit detector and of the short edit
// command, the exam words of the solve detector and of the exam request, ...).
//
// Every entry is UTF-8; English entries are lower case (callers lower-case the message first)
// and are matched as plain substrings, without word boundaries. The order of each table is the
// order in which it is searched. Changing a table changes how every turn is routed.
#pragma once

#include <array>
#include <string_view>

namespace lorvex::chat::words {

using W = std::string_view;

inline constexpr std::array<W, 39> EDIT_VERBS = {
    "修改", "改成", "改为",   "改写",    "重写",   "编辑",    "更新",   "补充",   "修订",   "润色",
    "替换", "删除", "删掉",   "添加",    "增加",   "订正",    "更正",   "修正",   "丰富",   "充实",
    "扩充", "扩写", "扩展",   "完善",    "补全",   "增补",    "续写",   "优化",   "精简",   "调整",
    "改进", "edit", "modify", "rewrite", "update", "replace", "revise", "expand", "improve"};

// The document nouns of the edit detector (and of the short edit command).
inline constexpr std::array<W, 25> EDIT_NOUNS = {
    "文档",      "知识库",         "文章",   "章节", "段落",     "条款",    "标题",
    "正文",      "这一节",         "这一段", "本节", "document", "article", "section",
    "paragraph", "knowledge base", "论文",   "报告", "文件",     ".docx",   ".doc",
    ".md",       ".txt",           ".pdf",   ".pptx"};

inline constexpr std::array<W, 13> CREATE_VERBS = {
    "创建",   "新建",   "起草", "撰写", "生成一篇", "生成一份", "生成一个",
    "写一篇", "写一份", "写个", "写篇", "create",   "draft"};

inline constexpr std::array<W, 10> CREATE_NOUNS = {"文档",    "笔记",          "文章",   "报告",
                                                   "方案",    "总结",          "知识库", "document",
                                                   "article", "knowledge base"};

inline constexpr std::array<W, 8> DELETE_VERBS = {"删除", "删掉",   "移除",   "废弃",
                                                  "销毁", "delete", "remove", "drop"};

inline constexpr std::array<W, 24> SUB_DOCUMENT_UNITS = {
    "章节",   "段落",   "这一节", "这一段", "本节",   "第一段",  "第二段",    "第三段",
    "第四段", "第五段", "第一节", "第二节", "第三节", "第四节",  "第五节",    "条款",
    "第",     "行",     "字",     "句",     "句子",   "section", "paragraph", "line"};

// Output files and media; a request that names one is not a knowledge-base change, and the
// same words are the autofill test of the fill rules.
inline constexpr std::array<W, 10> OUTPUT_ARTIFACT_WORDS = {
    "pdf", "ppt", "幻灯片", "演示文稿", "导出", "下载", "文件", "图片", "图像", "视频"};

inline constexpr std::array<W, 5> DECK_NOUNS = {"ppt", "幻灯片", "演示文稿", "slides",
                                                "presentation"};

inline constexpr std::array<W, 12> DECK_MAKE_VERBS = {"做",   "制作",   "生成",     "创建",
                                                      "设计", "出一份", "来一份",   "写一份",
                                                      "make", "create", "generate", "build"};

inline constexpr std::array<W, 8> DECK_REFERENCE_WORDS = {
    "这份", "这个ppt", "上面", "刚才", "刚刚", "上一份", "the deck", "this deck"};

inline constexpr std::array<W, 11> DECK_QUICK_WORDS = {
    "快速",   "简单",  "不要配图", "不用配图",      "无需配图", "不配图",
    "直接出", "quick", "no image", "without image", "simple"};

// The exam words of the solve detector and of the exam request.
inline constexpr std::array<W, 27> SOLVE_PHRASES = {
    "做题",   "解题",   "作答",   "解答",   "帮我做", "选哪个", "对不对", "判断对错", "这道题",
    "这题",   "这些题", "几道题", "这套题", "试卷",   "考题",   "练习题", "选择题",   "填空题",
    "判断题", "选什么", "选哪项", "填什么", "怎么解", "做一下", "solve",  "quiz",     "exam"};

inline constexpr std::array<W, 3> ANSWER_WORDS = {"答案", "解析", "answer"};

inline constexpr std::array<W, 28> SMALL_TALK_PHRASES = {
    "你好", "您好",   "哈喽",   "在吗",   "早上好",   "晚上好",    "中午好",
    "谢谢", "感谢",   "好的",   "收到",   "明白",     "明白了",    "知道了",
    "好吧", "嗯嗯",   "没事了", "辛苦了", "那就这样", "hello",     "hi",
    "hey",  "thanks", "thx",    "ok",     "okay",     "thank you", "got it"};

// Question words: a short message with one of them asks about an edit rather than ordering it.
inline constexpr std::array<W, 11> QUESTION_WORDS = {
    "怎么", "什么", "为什么", "是否", "有没有", "哪些", "多少", "多久", "吗", "？", "?"};

inline constexpr std::array<W, 11> FILL_VERBS = {"填写",    "填入",     "填到",    "填进",
                                                 "填充",    "套用",     "带入",    "自动填",
                                                 "fill in", "fill out", "autofill"};

inline constexpr std::array<W, 14> FILL_OBJECTS = {
    "模板",   "合同", "协议",   "文档",     "表格",     "表单", "登记表",
    "申请表", "空白", "占位符", "template", "contract", "form", "document"};

// A message that names the user's own knowledge base never triggers a web pre-search.
inline constexpr std::array<W, 10> KNOWLEDGE_SCOPE_WORDS = {
    "知识库",   "本地库", "本库",     "收录",  "我的文档",
    "本地文档", "文档库", "知识仓库", "vault", "knowledge base"};

// Keyword fallback of the web pre-search: phrases that rule the web out ...
inline constexpr std::array<W, 51> NO_WEB_PHRASES = {
    "你好",       "您好",       "哈喽",       "在吗",     "早上好",   "晚上好",       "中午好",
    "谢谢",       "感谢",       "好的",       "收到",     "明白",     "hello",        "hi",
    "hey",        "thanks",     "thx",        "ok",       "okay",     "写代码",       "写一段",
    "写一个函数", "写个函数",   "实现一个",   "实现一段", "编写代码", "python",       "golang",
    "javascript", "typescript", "java",       "rust",     "leetcode", "debug",        "报错",
    "堆栈",       "转成json",   "转为json",   "生成表格", "转成表格", "markdown表格", "提取摘要",
    "总结全文",   "润色",       "修改错别字", "翻译成",   "英译中",   "中译英",       "你是谁",
    "你能做什么", "使用指南"};

// ... and phrases that ask for it.
inline constexpr std::array<W, 28> WEB_PHRASES = {
    "搜索", "查一下", "查找",     "帮我搜", "网上搜", "谷歌",   "百度",
    "bing", "search", "look up",  "今天",   "今日",   "昨天",   "最新",
    "近期", "实时",   "当下",     "新闻",   "热搜",   "汇率",   "股价",
    "金价", "天气",   "发布了吗", "多少钱", "2024年", "2025年", "2026年"};

// True when `text` contains any entry of the table as a plain substring.
template <std::size_t N>
constexpr bool contains_any(std::string_view text, const std::array<W, N>& table) {
  for (W entry : table) {
    if (text.find(entry) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace lorvex::chat::words
