// Passage assembly. All orderings are total (IEEE total order on scores, then a unique key), so
// the same hits always give the same passages.
#include "infra/rag/passage_assembly.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "core/base/utf8.h"
#include "core/helpers/unicode_text.h"
#include "core/rag/budget.h"
#include "core/rag/fusion.h"

namespace lorvex::rag {
namespace {

// Turns scored hits into a short list of passages. assemble_passages sorts the hits best first, so
// that the per-document caps are spent on the strongest ones, then puts each document's survivors
// back in ordinal order. Walking that order, it offers each hit to the open passage through
// merge_into and starts another with open_passage when the hit is refused. The passages are sorted
// by score before the cut, so the lowest-ranked ones are dropped.
std::uint64_t offset(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

// Compares keys because a plain > is false both ways for NaN, which would break the strict weak
// ordering std::sort requires.
bool score_before(float a, float b) { return float_total_order_key(a) > float_total_order_key(b); }

float max_skip_nan(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::max(a, b);
}

ContextPassage open_passage(const RetrievalHit& h) {
  ContextPassage p;
  p.document_id = h.document_id;
  p.version_id = h.version_id;
  p.title = h.title;
  p.heading_path = h.heading_path;
  p.content = h.text;
  p.chunk_ids = {h.id};
  p.start_byte = offset(h.start_byte);
  // Clamped so that a range running backwards becomes empty at its start.
  p.end_byte = std::max(offset(h.end_byte), p.start_byte);
  p.score = h.score;
  return p;
}

// Merges the hit into the open passage; false when it must open a passage of its own.
bool merge_into(ContextPassage& p, const RetrievalHit& h) {
  // Equality counts as touching: a hit starting at 6 joins a passage ending at 6. Each refusal in
  // this function comes before the first change to p, so false leaves it as it was.
  if (h.version_id != p.version_id || offset(h.start_byte) > p.end_byte) return false;
  if (offset(h.end_byte) > p.end_byte) {
    // Bytes of the hit that the passage already covers. With a passage ending at 6 and a hit over
    // [4,10), from is 2 and text[2] onwards is appended.
    const std::uint64_t from = p.end_byte - offset(h.start_byte);
    if (from > h.text.size()) return false;
    if (from < h.text.size() &&
        base::is_utf8_continuation(static_cast<unsigned char>(h.text[from]))) {
      return false;
    }
    p.content.append(h.text, static_cast<std::size_t>(from));
    p.end_byte = offset(h.end_byte);
  }
  p.chunk_ids.push_back(h.id);
  p.score = max_skip_nan(p.score, h.score);
  return true;
}

}  // namespace

bool is_table_like_hit(const RetrievalHit& hit) {
  if (!hit.context.empty()) return true;
  std::size_t non_empty = 0, piped = 0;
  std::string_view rest = hit.text;
  while (true) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = helpers::trim_white_space(line);
    if (!line.empty()) {
      ++non_empty;
      if (line.front() == '|') ++piped;
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // One line without a pipe is forgiven: 2 piped of 3 gives 4 > 2, while 1 of 3 gives 2 > 2 and
  // fails. non_empty > 0 is tested first because 0 - 1 would wrap.
  return non_empty > 0 && 2 * piped > non_empty - 1;
}

std::vector<ContextPassage> assemble_passages(std::vector<RetrievalHit> hits) {
  std::sort(hits.begin(), hits.end(), [](const RetrievalHit& a, const RetrievalHit& b) {
    if (float_total_order_key(a.score) != float_total_order_key(b.score)) {
      return score_before(a.score, b.score);
    }
    return a.slot < b.slot;
  });

  struct DocumentTally {
    std::size_t accepted = 0;
    std::uint64_t table_tokens = 0;
  };
  std::unordered_map<std::string, DocumentTally> tally;
  std::vector<std::string> document_order;  // first-accepted order, for grouping
  std::unordered_map<std::string, std::vector<const RetrievalHit*>> groups;
  for (const RetrievalHit& h : hits) {
    DocumentTally& t = tally[h.document_id];
    if (t.accepted >= kMaxHitsPerDocument) continue;
    const bool table_like = is_table_like_hit(h);
    std::uint64_t tokens = 0;
    if (table_like) {
      tokens = estimate_tokens(h.text);
      // Skips this hit alone: later plain text or a smaller table can still fit.
      if (tokens + t.table_tokens > kMaxTableTokensPerDocument) continue;
    }
    ++t.accepted;
    if (table_like) t.table_tokens += tokens;
    auto& group = groups[h.document_id];
    if (group.empty()) document_order.push_back(h.document_id);
    // Points into hits, which must not be resized or reordered from here on.
    group.push_back(&h);
  }

  std::vector<ContextPassage> passages;
  for (const std::string& doc : document_order) {
    auto& group = groups[doc];
    // merge_into looks at the open passage alone, so neighbours have to arrive one after another.
    std::stable_sort(group.begin(), group.end(), [](const RetrievalHit* a, const RetrievalHit* b) {
      return a->ordinal < b->ordinal;
    });
    std::optional<ContextPassage> open;
    for (const RetrievalHit* h : group) {
      if (open && merge_into(*open, *h)) continue;
      if (open) passages.push_back(std::move(*open));
      open = open_passage(*h);
    }
    if (open) passages.push_back(std::move(*open));
  }

  std::sort(passages.begin(), passages.end(), [](const ContextPassage& a, const ContextPassage& b) {
    if (float_total_order_key(a.score) != float_total_order_key(b.score)) {
      return score_before(a.score, b.score);
    }
    if (a.document_id != b.document_id) return a.document_id < b.document_id;
    return a.start_byte < b.start_byte;
  });
  if (passages.size() > kMaxPassages) passages.resize(kMaxPassages);
  return passages;
}

}  // namespace lorvex::rag
