// Small text functions shared for matching names and questions: the comparison key of a
// category name, ranking candidates by the names a question mentions, the statistics-intent test
// of a (possibly short, follow-up) question, and the base64url decoding of sync payloads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lorvex::matching {

// White space removed, full-width forms folded to ASCII, full Unicode lower case.
std::string normalize_name_key(std::string_view text);

struct TermCandidate {
  std::string_view first;
  std::string_view second;
  std::span<const std::string> others;
};

// Positions (into `candidates`) of at most four candidates with the most distinct terms found in
// the question, highest count first, ties in list order; candidates without a hit are left out.
std::vector<std::size_t> rank_by_term_hits(std::string_view question,
                                           std::span<const TermCandidate> candidates);

// A question of at most 11 characters is read together with a non-empty context.
std::string with_short_question_context(std::string_view question,
                                        std::optional<std::string_view> context);
bool matches_statistics_intent(std::string_view question, std::optional<std::string_view> context);

// White space is removed first; the rest must be unpadded base64url (RFC 4648 section 5).
std::optional<std::vector<std::uint8_t>> decode_url_safe_base64(std::string_view text);

}  // namespace lorvex::matching
