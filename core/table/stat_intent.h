// Statistics-intent test: whether a chat question asks for statistics over tabular data (totals,
// averages, extremes and rankings, shares, counts, grouped figures, period comparisons), run
// before a chat turn spends a model call on planning table queries.
//
// The eight rules themselves are the process-wide compiled list `STAT_INTENT_RULES` of
// core/matching (shared with question matching, built once on first use, read-only afterwards):
// regular expressions over the ASCII-lower-cased text whose "\d", "\s" and "\b" are ASCII-only
// and whose "." does not cross a line feed. This file decides which text is tested.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lorvex::table {

// The text to test: the question alone, or, when the question has at most 11 characters and an
// earlier message is given and not empty, the question, a line feed and the earlier message (a
// short follow-up such as "那上个月呢？" is read together with the question before it).
std::string join_follow_up_question(std::string_view question,
                                    std::optional<std::string_view> earlier);

// True when any rule matches the joined text with its ASCII letters lower-cased.
bool is_statistics_question(std::string_view question, std::optional<std::string_view> earlier);

}  // namespace lorvex::table
