// The gate's steps, in the fixed order in which checks are filled and findings collected.
//
// Invariants: the gate keeps no state between calls; `warnings` and `errors` receive entries in
// the order the steps raise them; `passed` is true exactly when `eligibility` is "clean".
#include "core/quality/quality_gate.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <unordered_map>

#include "core/base/utf8.h"
#include "core/helpers/lines.h"
#include "core/helpers/unicode_text.h"
#include "core/quality/fact_spans.h"
#include "core/quality/markdown_scan.h"

namespace lorvex::quality {
namespace {

// Entries must be lower case, because they are searched for in the lowered line.
constexpr std::string_view kNoiseKeywords[] = {"watermark", "copyright", "页眉", "页脚", "水印"};
// These elements have no closing tag, so putting them on the stack would report every `<br>` as
// unclosed.
constexpr std::string_view kVoidElements[] = {"area",  "base",   "br",    "col",  "embed",
                                              "hr",    "img",    "input", "link", "meta",
                                              "param", "source", "track", "wbr"};

bool is_fence_start(std::string_view trimmed) {
  return trimmed.starts_with("```") || trimmed.starts_with("~~~");
}

// Keeps a stack of open element names and returns the first finding, or nothing when balanced. For
// `<div>`, `<p>`, `</div>` the closing tag meets `p` on top and is unbalanced; for a lone `<div>`
// the stack is not empty at the end, so it is unclosed.
std::optional<std::string> check_html_balance(std::string_view candidate) {
  std::vector<std::string> stack;
  bool fenced = false;
  const re2::RE2& element = html_element_pattern();
  for (std::string_view line : helpers::split_lines(candidate)) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Tags inside a code fence are sample text. Here each fence line simply flips the state;
    // matching marker and length is left to check_fences_and_math.
    if (is_fence_start(helpers::trim_white_space_start(line))) {
      fenced = !fenced;
      continue;
    }
    if (fenced) continue;
    std::size_t pos = 0;
    re2::StringPiece groups[2];
    while (pos <= line.size() && element.Match(re2::StringPiece(line.data(), line.size()), pos,
                                               line.size(), re2::RE2::UNANCHORED, groups, 2)) {
      std::string_view whole(groups[0].data(), groups[0].size());
      std::string name = helpers::ascii_lower(std::string_view(groups[1].data(), groups[1].size()));
      // The groups are views into `line`, so pointer subtraction gives the offset at which the
      // next search starts.
      pos = static_cast<std::size_t>(whole.data() - line.data()) +
            std::max<std::size_t>(whole.size(), 1);
      bool is_void = false;
      for (auto v : kVoidElements) is_void = is_void || name == v;
      // `<span/>` opens and closes in one tag, so it must not be pushed.
      if (is_void || whole.ends_with("/>")) continue;
      if (whole.starts_with("</")) {
        if (stack.empty() || stack.back() != name) return "unbalanced HTML element";
        stack.pop_back();
      } else {
        stack.push_back(std::move(name));
      }
    }
  }
  if (!stack.empty()) return "unclosed HTML element";
  return std::nullopt;
}

// Compares the cells the parser reported, not the pipes in the text. A row `| 1 |` under two
// columns is padded by the parser to two cells and passes.
std::optional<std::string> check_table_rows(const MarkdownScan& scan) {
  for (const auto& table : scan.tables)
    for (unsigned cells : table.cells_per_row)
      if (cells != table.columns) return "incomplete table row";
  return std::nullopt;
}

// A fence closes only on the character that opened it, in a run at least as long. Four backticks
// are not closed by three, while three are closed by four; a fence line that does not close is
// content of the open fence.
std::optional<std::string> check_fences_and_math(std::string_view candidate) {
  bool in_fence = false;
  char fence_char = 0;
  std::size_t fence_len = 0;
  bool math_open = false;
  for (std::string_view raw : helpers::split_lines(candidate)) {
    std::string_view line = helpers::trim_white_space(raw);
    if (is_fence_start(line)) {
      char c = line[0];
      std::size_t n = 0;
      while (n < line.size() && line[n] == c) ++n;
      if (!in_fence) {
        in_fence = true;
        fence_char = c;
        fence_len = n;
      } else if (c == fence_char && n >= fence_len) {
        in_fence = false;
      }
      continue;
    }
    if (in_fence) continue;
    // The search moves two bytes on, so `$$$$` flips the state twice and leaves it unchanged. The
    // state carries over line ends, which lets a display block span several lines.
    for (std::size_t pos = line.find("$$"); pos != std::string_view::npos;
         pos = line.find("$$", pos + 2))
      math_open = !math_open;
  }
  if (in_fence) return "unclosed code fence";
  if (math_open) return "unclosed math block ($$)";
  return std::nullopt;
}

// The share, from 0 to 1, of characters in table lines and fenced code. It counts raw text,
// markers included, unlike effective_length: `| a | b |` counts five. Fence lines enter the total
// but not the sum.
double table_code_ratio(std::string_view candidate) {
  std::size_t total = count_effective_chars(candidate);
  // Avoids a division by zero for a blank candidate.
  if (total == 0) return 0;
  std::size_t sum = 0;
  bool code = false;
  for (std::string_view raw : helpers::split_lines(candidate)) {
    std::string_view line = helpers::trim_white_space(raw);
    if (is_fence_start(line)) {
      code = !code;
      continue;
    }
    bool table_line = !line.empty() && line.front() == '|' && line.back() == '|';
    if (code || table_line) sum += count_effective_chars(line);
  }
  return static_cast<double>(sum) / static_cast<double>(total);
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// The last `n` characters of a text (all of it when shorter).
std::string_view last_chars(std::string_view s, std::size_t n) {
  std::size_t count = base::utf8_char_count(s);
  if (count <= n) return s;
  // The cut is found in characters, so it cannot split a multibyte one. For 北京星辰科技 and n = 4 the
  // count is 6, the offset that of character 2, and 星辰科技 remains.
  return s.substr(base::utf8_byte_offset_of_char(s, count - n));
}

}  // namespace

QualityGateResult quality_gate(std::string_view source_in, std::string_view candidate_in) {
  // Texts are UTF-8 by contract; anything else is read the way a lossy decoder would.
  std::string source_buf, candidate_buf;
  // The views point either at the caller's text or at the buffers above, which are declared at
  // function scope because facts, scan and names read through these views to the end.
  std::string_view source = source_in, candidate = candidate_in;
  if (!base::is_valid_utf8(source)) source = source_buf = base::utf8_lossy(source_in);
  if (!base::is_valid_utf8(candidate)) candidate = candidate_buf = base::utf8_lossy(candidate_in);

  QualityGateResult r;
  auto& checks = r.checks;

  // 1. Missing facts (multiset difference, source order, duplicates kept).
  std::unordered_map<std::string, std::size_t> candidate_facts;
  for (auto& t : fact_tokens(candidate)) ++candidate_facts[t];
  std::vector<std::string> missing_facts;
  for (auto& t : fact_tokens(source)) {
    auto it = candidate_facts.find(t);
    // Each occurrence in the candidate pays for one in the source. With 2024年 twice in the source
    // and once in the candidate, the first lowers the count from 1 to 0 and the second is missing.
    if (it != candidate_facts.end() && it->second > 0)
      --it->second;
    else
      missing_facts.push_back(std::move(t));
  }

  // 2. Noise lines of the source that the candidate dropped.
  bool noise_removed = false;
  for (std::string_view line : helpers::split_lines(source)) {
    std::string lower = helpers::unicode_lower(line);
    bool noise = false;
    for (auto k : kNoiseKeywords) noise = noise || lower.find(k) != std::string::npos;
    // The keyword search ignores case, but the line itself must be in the candidate byte for byte.
    // Each dropped line adds a warning, so the same code can appear several times.
    if (noise && candidate.find(line) == std::string_view::npos) {
      r.warnings.emplace_back("UNCONFIRMED_NOISE_REMOVAL");
      noise_removed = true;
    }
  }

  // 3. Markdown structure.
  MarkdownScan scan = scan_markdown(candidate);
  // A later check runs only while the earlier ones found nothing, so a report holds at most one
  // structure error and an HTML finding hides those of tables and fences.
  std::optional<std::string> structure = check_html_balance(candidate);
  if (!structure) structure = check_table_rows(scan);
  if (!structure) structure = check_fences_and_math(candidate);
  if (structure) {
    checks.markdown_structure = {false, *structure};
    r.errors.push_back(fmt::format("structure error: {}", *structure));
  } else {
    checks.markdown_structure = {true, "markdown syntax is properly closed"};
  }

  // 4. Effective content.
  std::size_t n = effective_length(candidate);
  if (n > 0) {
    checks.effective_content = {true, fmt::format("effective length: {} chars", n)};
  } else {
    checks.effective_content = {false, "empty content"};
    r.errors.emplace_back("candidate has no effective non-whitespace content");
  }

  // 5. Source locations are judged by the version code afterwards.
  checks.source_location_gap = {true, "source locations mapped without complete gap"};

  // 6. Fact spans.
  if (missing_facts.empty()) {
    checks.fact_spans = {true, "all exact numbers/dates/identifiers retained"};
  } else {
    std::string text = fmt::format("missing fact spans: {}", join(missing_facts, ", "));
    checks.fact_spans = {false, text};
    r.errors.push_back(std::move(text));
  }

  // 7. Header/footer noise (the failing case is decided with the outcome).
  if (!noise_removed)
    checks.header_footer_noise = {true, "no unconfirmed header/footer/watermark noise"};

  // 8. Table/code density.
  double ratio = table_code_ratio(candidate);
  // This check passes whatever the ratio is; the number matters in step 9, where a dense candidate
  // softens a length failure.
  checks.table_code_density = {true, fmt::format("table/code ratio: {:.2f}%", ratio * 100.0)};

  // 9. Length boundary.
  std::size_t s = effective_length(source);
  // The range runs from a quarter of the source length, rounded down, to four times it: 23 gives
  // [5, 92]. Both bounds are at least 1, so an empty candidate is out of range for any source, and
  // an empty source gives [1, 1].
  std::size_t lower = std::max<std::size_t>(s / 4, 1);
  std::size_t upper = std::max<std::size_t>(4 * s, 1);
  if (lower <= n && n <= upper) {
    checks.length_boundary = {
        true, fmt::format("candidate length {} in range [{}, {}]", n, lower, upper)};
  } else if (s < 200 || ratio >= 0.5) {
    // A source under 200 effective characters, or a candidate at least half table or code, turns
    // the finding into a warning. The check still fails, so the outcome is needs_review; a source
    // of exactly 200 takes the error branch unless the ratio is high.
    checks.length_boundary = {
        false, fmt::format("out of range [{}, {}], short source or high table/code density allows "
                           "review",
                           lower, upper)};
    // The fields are candidate length, lower bound, upper bound, source length and ratio in
    // percent, as in LENGTH_OUT_OF_RANGE:0:3:60:15:0.0.
    r.warnings.push_back(
        fmt::format("LENGTH_OUT_OF_RANGE:{}:{}:{}:{}:{:.1f}", n, lower, upper, s, ratio * 100.0));
  } else {
    checks.length_boundary = {false, fmt::format("length out of bounds [{}, {}]", lower, upper)};
    r.errors.push_back(fmt::format("length {} out of bounds [{}, {}]", n, lower, upper));
  }

  // 10. Outcome.
  bool clean =
      checks.markdown_structure.passed && checks.length_boundary.passed && r.errors.empty();
  // Step 7 left this check unfilled when noise was removed, so it is set here. Failed content and
  // fact checks already count in `clean` through r.errors, and from here on steps only clear it.
  if (noise_removed) {
    checks.header_footer_noise = {false, "noise deletion requires explicit confirmation"};
    clean = false;
  }

  // 11. Proper nouns of the source that the candidate lost (compared without white space).
  std::string compact = helpers::remove_white_space(candidate);
  std::set<std::string> seen;
  std::vector<std::string> missing_names;
  const re2::RE2& org = org_name_pattern();
  re2::StringPiece groups[3];
  std::size_t pos = 0;
  while (pos <= source.size() && org.Match(re2::StringPiece(source.data(), source.size()), pos,
                                           source.size(), re2::RE2::UNANCHORED, groups, 3)) {
    std::string_view body(groups[1].data(), groups[1].size());
    // The body can take in up to eight ideographs of running text before the name, so only its
    // last four are compared. 北京星辰科技有限公司 gives the key 星辰科技有限公司, and a candidate that drops 北京
    // still retains the name.
    std::string key =
        std::string(last_chars(body, 4)) + std::string(groups[2].data(), groups[2].size());
    // `pos` must move before the `continue` below, or a repeated name would be matched again
    // without end.
    pos = static_cast<std::size_t>(groups[0].data() - source.data()) + groups[0].size();
    if (!seen.insert(key).second) continue;
    if (compact.find(key) == std::string::npos)
      missing_names.emplace_back(groups[0].data(), groups[0].size());
  }
  if (!missing_names.empty()) {
    // One warning covers all lost names. No error is added, so this finding alone asks for review
    // and does not reject the candidate.
    r.warnings.emplace_back("PROPER_NOUN_NOT_RETAINED");
    clean = false;
    // When step 6 already failed, its list of missing facts is kept and the names show only as the
    // warning.
    if (checks.fact_spans.passed)
      checks.fact_spans = {false,
                           fmt::format("proper nouns not retained: {}", join(missing_names, ", "))};
  }

  r.passed = clean;
  r.eligibility = clean ? "clean" : "needs_review";
  return r;
}

std::string quality_gate_result_to_json(const QualityGateResult& r) {
  // ordered_json keeps keys in insertion order, where plain nlohmann::json would sort them, so the
  // order of the assignments below is the order in the output.
  auto status = [](const CheckStatus& c) {
    nlohmann::ordered_json j;
    j["passed"] = c.passed;
    j["details"] = c.details;
    return j;
  };
  nlohmann::ordered_json checks;
  checks["markdownStructure"] = status(r.checks.markdown_structure);
  checks["effectiveContent"] = status(r.checks.effective_content);
  checks["sourceLocationGap"] = status(r.checks.source_location_gap);
  checks["factSpans"] = status(r.checks.fact_spans);
  checks["headerFooterNoise"] = status(r.checks.header_footer_noise);
  checks["tableCodeDensity"] = status(r.checks.table_code_density);
  checks["lengthBoundary"] = status(r.checks.length_boundary);
  nlohmann::ordered_json j;
  j["policyVersion"] = r.policy_version;
  j["passed"] = r.passed;
  j["eligibility"] = r.eligibility;
  j["checks"] = std::move(checks);
  j["warnings"] = r.warnings;
  j["errors"] = r.errors;
  // Texts are valid UTF-8 (the gate decodes its input lossily), so dumping cannot throw; the
  // replace handler keeps that true should a caller build a result by hand.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace lorvex::quality
