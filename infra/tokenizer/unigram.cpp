// Unigram (SentencePiece): the most probable segmentation of a word under the piece scores,
// found by a Viterbi pass over the piece lattice. A scalar no piece starts with becomes the
// unknown piece at (lowest score - 10); consecutive unknowns fuse into one, which byte fallback
// (when enabled and complete) spells as <0xXX> pieces. Ties keep the earlier, shorter candidate,
// as the reference does.
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "infra/tokenizer/models.h"
#include "infra/tokenizer/unicode_props.h"

namespace lorvex::tokenizer {
namespace {
constexpr double kUnkPenalty = 10.0;
}

std::expected<std::unique_ptr<UnigramModel>, std::string> UnigramModel::create(
    std::vector<Entry> pieces, std::optional<std::uint32_t> unk_id, bool byte_fallback) {
  if (pieces.empty()) return std::unexpected("unigram vocabulary is empty");
  if (unk_id && *unk_id >= pieces.size()) return std::unexpected("unigram unk_id out of range");
  std::unique_ptr<UnigramModel> m(new UnigramModel());
  m->pieces_ = std::move(pieces);
  m->unk_id_ = unk_id;
  m->byte_fallback_ = byte_fallback;
  double min_score = std::numeric_limits<double>::infinity();
  m->ids_.reserve(m->pieces_.size());
  for (std::uint32_t i = 0; i < m->pieces_.size(); ++i) {
    m->ids_.insert_or_assign(m->pieces_[i].piece,
                             i);  // a later duplicate wins, as in the reference
    min_score = std::min(min_score, m->pieces_[i].score);
  }
  m->unk_score_ = min_score - kUnkPenalty;
  m->scores_.reserve(m->pieces_.size());
  for (const Entry& e : m->pieces_) m->scores_.push_back(e.score);
  // Each distinct text takes part in the lattice once, with the id the vocabulary map gives it.
  std::vector<std::pair<std::string_view, std::uint32_t>> entries;
  entries.reserve(m->ids_.size());
  for (const auto& [text, id] : m->ids_) entries.emplace_back(text, id);
  m->index_ = PieceIndex(std::move(entries));
  return m;
}

std::expected<void, std::string> UnigramModel::tokenize(std::string_view word,
                                                        std::vector<std::uint32_t>& ids) const {
  if (word.empty()) return {};
  struct Node {
    double score = 0;
    std::size_t start = 0;
    std::uint32_t id = 0;
    bool set = false;
  };
  const std::size_t n = word.size();
  static thread_local std::vector<Node> best;
  best.assign(n + 1, Node{});
  best[0].set = true;
  const std::uint32_t unk = unk_id_.value_or(std::numeric_limits<std::uint32_t>::max());
  std::size_t start = 0;
  while (start < n) {
    const double base_score = best[start].score;
    const std::size_t mblen = uni::scalar_length(static_cast<unsigned char>(word[start]));
    bool has_single = false;
    if (best[start].set) {
      index_.common_prefixes(word.substr(start), [&](std::uint32_t id, std::size_t len) {
        Node& target = best[start + len];
        double candidate = base_score + scores_[id];
        if (!target.set || candidate > target.score) {
          target = {candidate, start, id, true};
        }
        if (len == mblen) has_single = true;
      });
      if (!has_single) {
        Node& target = best[std::min(n, start + mblen)];
        double candidate = base_score + unk_score_;
        if (!target.set || candidate > target.score) {
          target = {candidate, start, unk, true};
        }
      }
    }
    start += mblen;
  }
  // Walk back, fusing runs of unknown pieces.
  struct Out {
    std::size_t start, end;
    bool unknown;
    std::uint32_t id;
  };
  static thread_local std::vector<Out> pieces;
  pieces.clear();
  std::size_t end = n;
  while (end > 0) {
    const Node& node = best[end];
    if (!node.set) return std::unexpected("unigram lattice has no path");
    bool unknown = node.id == unk;  // also the placeholder id when the model has no unknown piece
    if (unknown && !pieces.empty() && pieces.back().unknown) {
      pieces.back().start = node.start;
    } else {
      pieces.push_back({node.start, end, unknown, node.id});
    }
    end = node.start;
  }
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    if (!it->unknown) {  // a lattice piece carries the id of its text
      ids.push_back(it->id);
      continue;
    }
    std::string_view text = word.substr(it->start, it->end - it->start);
    auto found = ids_.find(text);
    if (found != ids_.end()) {
      ids.push_back(found->second);
      continue;
    }
    if (byte_fallback_) {
      std::vector<std::uint32_t> bytes;
      for (char c : text) {
        auto b = ids_.find(fmt::format("<0x{:02X}>", static_cast<unsigned char>(c)));
        if (b == ids_.end()) break;
        bytes.push_back(b->second);
      }
      if (bytes.size() == text.size()) {
        ids.insert(ids.end(), bytes.begin(), bytes.end());
        continue;
      }
    }
    if (!unk_id_) return std::unexpected("the unigram model has no unknown piece");
    ids.push_back(*unk_id_);
  }
  return {};
}

std::optional<std::uint32_t> UnigramModel::token_to_id(std::string_view token) const {
  auto it = ids_.find(token);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

}  // namespace lorvex::tokenizer
