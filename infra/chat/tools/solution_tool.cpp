// submit_solution; see solution_tool.h. Every check runs before anything is handed back, so a
// refused call leaves the turn's recorded solutions exactly as they were.
#include "infra/chat/tools/solution_tool.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/base/utf8.h"
#include "core/helpers/unicode_text.h"
#include "infra/chat/tools/tool_run_context.h"
#include "infra/i18n/catalog.h"

namespace lorvex::tools {
namespace {

using chat_store::ChatSolution;
using chat_store::SolutionOption;
using chat_store::SolutionRef;
using chat_store::SolutionSource;

constexpr std::size_t kMaxItems = 10;
// The highest question number accepted, not a count of items; a single call takes at most
// `kMaxItems`.
constexpr std::uint32_t kMaxNumber = 200;
// This and the other Chars limits count UTF-8 characters, not bytes, so Chinese text gets the same
// allowance as ASCII.
constexpr std::size_t kMaxQuestionChars = 2000;
constexpr std::size_t kMaxAnswerChars = 500;
constexpr std::size_t kMaxExplanationChars = 1000;
constexpr std::size_t kMaxOptions = 8;
constexpr std::size_t kMaxOptionKeyChars = 8;
constexpr std::size_t kMaxOptionTextChars = 500;
constexpr std::size_t kMaxRefs = 6;

constexpr std::string_view kUsage =
    R"(参数无效。用法：{"items": [{"number": 1, "question": "...", "options": [{"key": "A", "text": "..."}], "answer": "B", "explanation": "...", "source": "kb|web|attachment|model", "refs": ["3"]}]})";
// Ends the refusals that come after parsing. It tells the model that the good items of the call
// were not kept either, so all of them must be sent again.
constexpr std::string_view kNotWritten = "。整次提交未写入，请修正后重新提交。";
constexpr std::string_view kContinue =
    "还有没作答的题就继续读题并提交；全部题目都已提交时，不要再调用任何工具，直接用一两句话给出结"
    "论。";

// An item whose JSON types are right but whose values are unchecked: the number may still be 0 and
// the texts are untrimmed. item_rule_broken has to pass before it is used.
struct RawItem {
  std::uint32_t number = 0;
  std::string question;
  std::vector<SolutionOption> options;
  std::string answer;
  std::string explanation;
  SolutionSource source = SolutionSource::model;
  std::vector<std::string> refs;
};

// A record given as an object with only known keys, or as an array of its fields in order.
std::optional<nlohmann::json> as_record(const nlohmann::json& value,
                                        std::initializer_list<const char*> names) {
  // One unknown key refuses the whole record, so a misspelt field is reported and not silently
  // dropped.
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (std::none_of(names.begin(), names.end(), [&](const char* n) { return key == n; }))
        return std::nullopt;
    }
    return value;
  }
  // An array may be shorter than the list of names, and the fields at its end then count as
  // missing. With the names key and text, ["A"] becomes an object holding only the key. A longer
  // array is refused, which also keeps `name` below from running past the end.
  if (!value.is_array() || value.size() > names.size()) return std::nullopt;
  nlohmann::json record = nlohmann::json::object();
  auto name = names.begin();
  for (const auto& member : value) record[*name++] = member;
  return record;
}

// False means a missing required field or a value that is not a string, and null is such a value.
// A missing optional field returns true and leaves `out` as it was. In the array form a middle
// field therefore cannot be skipped with null; it needs an empty string.
bool read_text(const nlohmann::json& record, const char* name, bool required, std::string& out) {
  auto it = record.find(name);
  if (it == record.end()) return !required;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Elements are appended as they are read, so on false `out` may hold part of the list. The caller
// drops the item in that case.
bool read_text_list(const nlohmann::json& record, const char* name, std::vector<std::string>& out) {
  auto it = record.find(name);
  if (it == record.end()) return true;
  if (!it->is_array()) return false;
  for (const auto& element : *it) {
    if (!element.is_string()) return false;
    out.push_back(element.get<std::string>());
  }
  return true;
}

// A JSON integer that is not negative (fractions and negative numbers are none).
std::optional<std::uint64_t> whole_number(const nlohmann::json& value) {
  // The JSON library keeps signed and unsigned integers apart, and a non-negative value can be
  // held as either, so both are accepted. A value such as 3.0 is a float and gives none.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

// The match is exact, including case; any other word makes the arguments invalid.
std::optional<SolutionSource> source_of(std::string_view text) {
  if (text == "kb") return SolutionSource::kb;
  if (text == "web") return SolutionSource::web;
  if (text == "attachment") return SolutionSource::attachment;
  if (text == "model") return SolutionSource::model;
  return std::nullopt;
}

// Checks shape only. A single malformed item makes read_submit_args return nothing, so execute
// answers with the usage text and no item is taken.
std::optional<RawItem> read_item(const nlohmann::json& value) {
  auto record = as_record(
      value, {"number", "question", "options", "answer", "explanation", "source", "refs"});
  if (!record) return std::nullopt;
  RawItem item;
  auto number = record->find("number");
  if (number == record->end()) return std::nullopt;
  auto whole = whole_number(*number);
  // The range is checked before the narrowing cast; otherwise 4294967297 would turn into question
  // 1.
  if (!whole || *whole > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  item.number = static_cast<std::uint32_t>(*whole);
  std::string source;
  if (!read_text(*record, "question", true, item.question) ||
      !read_text(*record, "answer", true, item.answer) ||
      !read_text(*record, "explanation", false, item.explanation) ||
      !read_text(*record, "source", true, source) || !read_text_list(*record, "refs", item.refs))
    return std::nullopt;
  auto parsed_source = source_of(source);
  if (!parsed_source) return std::nullopt;
  item.source = *parsed_source;
  if (auto options = record->find("options"); options != record->end()) {
    if (!options->is_array()) return std::nullopt;
    for (const auto& element : *options) {
      // An option may be an array too, so ["A", "text"] equals the object with key and text.
      auto option = as_record(element, {"key", "text"});
      SolutionOption out;
      if (!option || !read_text(*option, "key", true, out.key) ||
          !read_text(*option, "text", true, out.text))
        return std::nullopt;
      item.options.push_back(std::move(out));
    }
  }
  return item;
}

// The top level follows the same record rule, so an array whose single element is the item list
// also works. An empty list passes here, and execute refuses it with its own message.
std::optional<std::vector<RawItem>> read_submit_args(const nlohmann::json& arguments) {
  auto record = as_record(arguments, {"items"});
  if (!record) return std::nullopt;
  auto items = record->find("items");
  if (items == record->end() || !items->is_array()) return std::nullopt;
  std::vector<RawItem> out;
  for (const auto& element : *items) {
    auto item = read_item(element);
    if (!item) return std::nullopt;
    out.push_back(std::move(*item));
  }
  return out;
}

std::string_view trim(std::string_view text) { return helpers::trim_white_space(text); }
std::size_t chars(std::string_view text) { return base::utf8_char_count(text); }

// The sentence of the first rule an item breaks, without the item prefix; none when it passes.
std::optional<std::string> item_rule_broken(const RawItem& item,
                                            const std::vector<std::uint32_t>& earlier_numbers) {
  // Rules run in a fixed order and the first one broken is reported, so the model corrects one
  // thing per item at a time.
  if (item.number < 1 || item.number > kMaxNumber)
    return "题号必须在 1 到 " + std::to_string(kMaxNumber) + " 之间";
  // Only numbers of the same call are compared. Sending a question again in a later call is
  // allowed and is how an answer gets changed.
  if (std::find(earlier_numbers.begin(), earlier_numbers.end(), item.number) !=
      earlier_numbers.end())
    return "同一次提交里题号重复";
  // Emptiness is judged on the trimmed text but the length on the text as sent, so surrounding
  // spaces count towards the limit.
  if (trim(item.question).empty()) return "题干不能为空";
  if (chars(item.question) > kMaxQuestionChars)
    return "题干超过 " + std::to_string(kMaxQuestionChars) + " 字";
  if (trim(item.answer).empty()) return "答案不能为空";
  if (chars(item.answer) > kMaxAnswerChars)
    return "答案超过 " + std::to_string(kMaxAnswerChars) + " 字";
  // The explanation has no emptiness check because it is optional.
  if (chars(item.explanation) > kMaxExplanationChars)
    return "解析超过 " + std::to_string(kMaxExplanationChars) + " 字";
  if (item.options.size() > kMaxOptions) return "选项超过 " + std::to_string(kMaxOptions) + " 个";
  // These views point into the item's option strings, which stay unchanged while the function
  // runs. The keys are compared trimmed, so "A" and " A " are duplicates.
  std::vector<std::string_view> keys;
  for (const SolutionOption& option : item.options) {
    const std::string_view key = trim(option.key);
    if (key.empty() || chars(key) > kMaxOptionKeyChars)
      return "选项标号不能为空且不超过 " + std::to_string(kMaxOptionKeyChars) + " 字";
    if (trim(option.text).empty() || chars(option.text) > kMaxOptionTextChars)
      return "选项内容不能为空且不超过 " + std::to_string(kMaxOptionTextChars) + " 字";
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) return "选项标号重复";
    keys.push_back(key);
  }
  if (item.refs.size() > kMaxRefs) return "引用超过 " + std::to_string(kMaxRefs) + " 条";
  // References and source must agree in both directions: kb and web need at least one, and the
  // other two sources may have none. Execute relies on this, so resolve_ref is called only for kb
  // and web.
  const bool evidence = item.source == SolutionSource::kb || item.source == SolutionSource::web;
  if (evidence && item.refs.empty()) return "来源为 kb 或 web 时必须给出 refs";
  if (!evidence && !item.refs.empty()) return "来源为 attachment 或 model 时 refs 必须为空";
  return std::nullopt;
}

// Digits after at most one "+", below 2^32.
std::optional<std::uint64_t> ref_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after every digit, so the value is below 2^32 before the next multiplication and
    // cannot overflow 64 bits however long the text is. Leading zeros are harmless: "007" gives 7.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return value;
}

// Turns what the model wrote into the canonical label and the title held in the turn state. For
// kb, "3", "+3" and "[3]" all become "[3]"; for web, "W2", "w2" and "[W2]" become "[W2]". A number
// that the turn has not collected gives none.
std::optional<SolutionRef> resolve_ref(std::string_view ref, SolutionSource source,
                                       const TurnToolState& state) {
  std::string_view rest = trim(ref);
  // The length test comes first because it guards front() and back() on an empty view and keeps
  // size() - 2 from wrapping.
  if (chars(rest) > 1 && rest.front() == '[' && rest.back() == ']') {
    rest = trim(rest.substr(1, rest.size() - 2));
  }
  if (source == SolutionSource::kb) {
    auto number = ref_number(rest);
    if (!number) return std::nullopt;
    for (const TurnCitation& c : state.citations) {
      // The title is taken from the citation, so the model cannot attach a title of its own to a
      // reference.
      if (c.citation.ref == *number)
        return SolutionRef{"[" + std::to_string(*number) + "]", c.citation.title};
    }
    return std::nullopt;
  }
  // The W is mandatory for web sources, so a bare number is never mistaken for a web result.
  if (rest.empty() || (rest.front() != 'W' && rest.front() != 'w')) return std::nullopt;
  auto number = ref_number(rest.substr(1));
  if (!number) return std::nullopt;
  for (const chat::WebSnippet& web : state.web_sources) {
    if (web.ref == *number) return SolutionRef{"[W" + std::to_string(*number) + "]", web.title};
  }
  return std::nullopt;
}

// Keeps the invalid_arguments code but replaces the content with a sentence that tells the model
// what to correct.
ToolOutcome refused_submission(std::string text) {
  ToolOutcome out = ToolOutcome::failure("invalid_arguments");
  out.content = content::Text{std::move(text)};
  return out;
}

std::string item_prefix(std::uint32_t number) { return "第 " + std::to_string(number) + " 题："; }

std::string joined_numbers(const std::vector<std::uint32_t>& numbers) {
  std::string out;
  for (std::uint32_t n : numbers) {
    if (!out.empty()) out += "、";
    out += std::to_string(n);
  }
  return out;
}

}  // namespace

// Reads leniently and apart from read_submit_args: items without a usable number are skipped, and
// nothing is checked against the limits. Items 1 and 2 give "题 1,2", even if execute later refuses
// the call. The array form leaves the numbers out.
std::string SubmitSolutionTool::summarize_arguments(const nlohmann::json& arguments) const {
  std::string numbers;
  if (arguments.is_object()) {
    auto items = arguments.find("items");
    if (items != arguments.end() && items->is_array()) {
      for (const auto& item : *items) {
        if (!item.is_object()) continue;
        auto number = item.find("number");
        if (number == item.end()) continue;
        auto value = whole_number(*number);
        if (!value) continue;
        if (!numbers.empty()) numbers += ',';
        numbers += std::to_string(*value);
      }
    }
  }
  return tool_text_preview("题 " + numbers);
}

// Works in stages: parse, check every item against the rules, resolve every reference, then split
// off what is already recorded. A refusal can come from any of the first three, and the outcome
// with the solutions is built only after all of them.
ToolOutcome SubmitSolutionTool::execute(const ToolCallContext& context,
                                        const nlohmann::json& arguments) const {
  auto items = read_submit_args(arguments);
  if (!items) return refused_submission(std::string(kUsage));
  if (items->empty()) return refused_submission("items 不能为空" + std::string(kNotWritten));
  if (items->size() > kMaxItems) {
    return refused_submission("一次最多提交 " + std::to_string(kMaxItems) + " 题，请分批提交" +
                              std::string(kNotWritten));
  }
  std::vector<std::uint32_t> numbers;
  for (const RawItem& item : *items) {
    if (auto broken = item_rule_broken(item, numbers)) {
      return refused_submission(item_prefix(item.number) + *broken + std::string(kNotWritten));
    }
    // Added only after the item has passed, so an item is compared with those before it and never
    // with itself.
    numbers.push_back(item.number);
  }

  // A const reference: this method reads the turn's citations, web sources and latest solutions
  // but changes none. New solutions leave only through the returned outcome.
  const TurnToolState& state = context.run.state;
  std::vector<ChatSolution> solutions;
  for (const RawItem& item : *items) {
    ChatSolution solution;
    solution.number = item.number;
    solution.question = std::string(trim(item.question));
    // Options are copied as sent, whereas question, answer and explanation are trimmed.
    solution.options = item.options;
    solution.answer = std::string(trim(item.answer));
    solution.explanation = std::string(trim(item.explanation));
    solution.source = item.source;
    for (const std::string& ref : item.refs) {
      auto resolved = resolve_ref(ref, item.source, state);
      if (!resolved) {
        return refused_submission(item_prefix(item.number) + "引用 " + tool_text_preview(ref) +
                                  " 不在本轮已取得的内容里，请只引用工具结果中带编号的内容" +
                                  std::string(kNotWritten));
      }
      // Duplicates are found by canonical label, so "3" and "[3]" leave one reference. The limit
      // on references was applied earlier to the raw list, so repeats count towards it.
      const bool known =
          std::any_of(solution.refs.begin(), solution.refs.end(),
                      [&](const SolutionRef& r) { return r.label == resolved->label; });
      if (!known) solution.refs.push_back(std::move(*resolved));
    }
    solutions.push_back(std::move(solution));
  }

  std::vector<ChatSolution> fresh;
  std::vector<std::uint32_t> fresh_numbers;
  std::vector<std::uint32_t> unchanged_numbers;
  for (ChatSolution& solution : solutions) {
    // Number, trimmed answer and source decide. A call that changes only the question text, the
    // explanation or the references counts as unchanged and is not recorded again.
    const bool unchanged = std::any_of(
        state.latest_solutions.begin(), state.latest_solutions.end(), [&](const ChatSolution& r) {
          return r.number == solution.number && r.answer == solution.answer &&
                 r.source == solution.source;
        });
    if (unchanged) {
      unchanged_numbers.push_back(solution.number);
    } else {
      // The number is saved before the solution is moved away.
      fresh_numbers.push_back(solution.number);
      fresh.push_back(std::move(solution));
    }
  }
  // Reached only when every item is a repeat, so `numbers` names exactly the unchanged ones. The
  // status is rejected, and the text still tells the model how to go on, so that it does not
  // submit the same items once more.
  if (fresh.empty()) {
    ToolOutcome out = ToolOutcome::failure("duplicate", ToolStatus::rejected);
    out.content = content::Text{"第 " + joined_numbers(numbers) +
                                " 题已按相同的答案和来源记录过，没有变化，未重复写入。" +
                                std::string(kContinue)};
    return out;
  }
  std::string notice = "已记录第 " + joined_numbers(fresh_numbers) +
                       " 题，已保存，不要再次提交这些题。" + std::string(kContinue);
  // In a mixed call both groups are named: if 1 is already recorded and 2 is new, the notice
  // reports 2 as recorded and 1 as skipped.
  if (!unchanged_numbers.empty()) {
    notice += "（第 " + joined_numbers(unchanged_numbers) + " 题与已记录的相同，未重复写入。）";
  }
  if (context.settings.web_mode == kWebModeOff) {
    // Only this added line follows the locale, and any locale other than en-US gets Chinese. The
    // rest of the notice is fixed Chinese text.
    const i18n::Language language =
        context.locale == "en-US" ? i18n::Language::English : i18n::Language::Chinese;
    notice += "\n";
    notice += i18n::message_text(language, "backend.chat.solve_web_off_note");
  }
  ToolOutcome out;
  out.note = std::move(notice);
  // The content carries only the new or changed solutions; the skipped ones appear in the note
  // alone.
  out.content = content::Solutions{std::move(fresh)};
  return out;
}

}  // namespace lorvex::tools
