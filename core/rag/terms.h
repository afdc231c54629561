// Term extraction: the one deterministic rule that turns any text (a chunk when it is indexed, a
// question when it is searched) into 64-bit term ids, so that the same word always gives the
// same id on both sides.
//
// Text is brought to NFKC and lower-cased first. Words of alphabetic or numeric scripts become
// whole-word terms (compounds joined by "-", ".", "/" or "_" also give their parts); runs of CJK
// ideographs, kana and Hangul become overlapping character bigrams. A term id is the first 8
// bytes of the BLAKE3 digest of the term's UTF-8 bytes, read little-endian; term texts are never
// stored. No stop words, no length limits, no stemming.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace lorvex::rag {

// The label stored beside term records made by this extractor.
inline constexpr std::string_view kTermExtractorVersion = "lorvex-term-v1";

struct TermEntry {
  std::uint64_t term_id = 0;
  std::uint16_t count = 0;  // saturates at 65,535
};

// The keyword summary of one chunk.
struct TermRecord {
  std::uint32_t total = 0;         // term occurrences, saturating at 4,294,967,295
  std::vector<TermEntry> entries;  // one per distinct id, ascending by id
};

// The id of one term text.
std::uint64_t term_id(std::string_view term);

// Term ids of the text in text order, repeats kept.
std::vector<std::uint64_t> extract_terms(std::string_view text);

TermRecord build_term_record(std::string_view text);

// Little-endian: total (4 bytes), entry count n (4 bytes), then n times id (8) and count (2).
std::vector<std::uint8_t> encode_term_record(const TermRecord& record);

}  // namespace lorvex::rag
