// Reading the "model" object of tokenizer.json into one of the subword models.
#include "infra/tokenizer/model_reader.h"

#include <nlohmann/json.hpp>

#include "infra/common/json_text.h"
#include "infra/tokenizer/models.h"

namespace lorvex::tokenizer {
namespace {

// Picks a subword model from parsed JSON and builds it, passing every failure back as a text.
// make_model settles the type through model_type, then reads the members that type needs. The
// types with an object vocabulary share read_vocab_map, while Unigram reads a list of scored
// pieces itself. Checks of one entry's shape happen here; whether merges agree with the vocabulary
// is left to BpeModel::create.
std::expected<Vocab, std::string> read_vocab_map(const nlohmann::json& j) {
  auto it = j.find("vocab");
  if (it == j.end() || !it->is_object()) return std::unexpected("model vocab is not an object");
  Vocab vocab;
  vocab.reserve(it->size());
  for (auto item = it->begin(); item != it->end(); ++item) {
    // Fractional numbers are refused even when they are whole, such as 5.0.
    if (!item.value().is_number_unsigned() && !item.value().is_number_integer()) {
      return std::unexpected("vocab id is not a number");
    }
    // Reading as signed 64-bit lets one range test catch negative ids and those too large for 32
    // bits.
    auto id = item.value().get<std::int64_t>();
    if (id < 0 || id > 0xFFFFFFFFLL) return std::unexpected("vocab id out of range");
    // Two texts with the same id are accepted here; BpeModel::create looks for that case itself.
    vocab.insert_or_assign(item.key(), static_cast<std::uint32_t>(id));
  }
  return vocab;
}

std::string model_type(const nlohmann::json& j) {
  if (auto t = common::json_string_member(j, "type")) return *t;
  // Older files leave the type out; it follows from the members.
  if (j.contains("merges")) return "BPE";
  if (auto v = j.find("vocab"); v != j.end() && v->is_array()) return "Unigram";
  if (j.contains("continuing_subword_prefix")) return "WordPiece";
  return "WordLevel";
}

}  // namespace

std::expected<std::unique_ptr<Model>, std::string> make_model(const nlohmann::json& j) {
  if (!j.is_object()) return std::unexpected("model is not an object");
  const std::string type = model_type(j);
  if (type == "WordPiece") {
    auto vocab = read_vocab_map(j);
    if (!vocab) return std::unexpected(vocab.error());
    std::size_t max_chars = 100;
    // A negative, fractional or non-numeric limit is ignored and the default of 100 stays.
    if (auto it = j.find("max_input_chars_per_word"); it != j.end() && it->is_number_unsigned()) {
      max_chars = it->get<std::size_t>();
    }
    return std::make_unique<WordPieceModel>(
        std::move(*vocab), common::json_string_member(j, "unk_token").value_or("[UNK]"),
        common::json_string_member(j, "continuing_subword_prefix").value_or("##"), max_chars);
  }
  if (type == "WordLevel") {
    auto vocab = read_vocab_map(j);
    if (!vocab) return std::unexpected(vocab.error());
    return std::make_unique<WordLevelModel>(
        std::move(*vocab), common::json_string_member(j, "unk_token").value_or("<unk>"));
  }
  if (type == "Unigram") {
    auto it = j.find("vocab");
    if (it == j.end() || !it->is_array()) return std::unexpected("unigram vocab is not a list");
    std::vector<UnigramModel::Entry> pieces;
    pieces.reserve(it->size());
    for (const auto& e : *it) {
      // The score may be written as an integer, but the pair must have exactly two members. One
      // bad entry fails the whole model, since skipping it would shift the id of each later piece.
      if (!e.is_array() || e.size() != 2 || !e[0].is_string() || !e[1].is_number()) {
        return std::unexpected("unigram vocab entry is not [piece, score]");
      }
      pieces.push_back({e[0].get<std::string>(), e[1].get<double>()});
    }
    std::optional<std::uint32_t> unk_id;
    // A missing or null unk_id means the model has no unknown token; any other value must be a
    // non-negative integer.
    if (auto u = j.find("unk_id"); u != j.end() && !u->is_null()) {
      if (!u->is_number_unsigned()) return std::unexpected("unigram unk_id is not a number");
      unk_id = u->get<std::uint32_t>();
    }
    auto m = UnigramModel::create(std::move(pieces), unk_id,
                                  common::json_bool_member(j, "byte_fallback").value_or(false));
    if (!m) return std::unexpected(m.error());
    return std::unique_ptr<Model>(std::move(*m));
  }
  if (type == "BPE") {
    auto vocab = read_vocab_map(j);
    if (!vocab) return std::unexpected(vocab.error());
    // Dropout skips merges at random, while the merging here is deterministic. A rate of zero asks
    // for nothing and is let through.
    if (auto d = j.find("dropout"); d != j.end() && d->is_number() && d->get<double>() != 0.0) {
      return std::unexpected("BPE dropout is not supported");
    }
    std::vector<std::pair<std::string, std::string>> merges;
    // Without a merge list the model is still built, and each word then stays split into its
    // starting symbols.
    if (auto it = j.find("merges"); it != j.end() && it->is_array()) {
      merges.reserve(it->size());
      for (const auto& m : *it) {
        // A merge is written either as one text, "a b", or as a list, ["a", "b"]. Only the list
        // form can hold tokens that contain a space, so a text with no space or more than one is
        // refused as ambiguous.
        if (m.is_string()) {
          const auto& s = m.get_ref<const std::string&>();
          auto space = s.find(' ');
          if (space == std::string::npos || s.find(' ', space + 1) != std::string::npos) {
            return std::unexpected("BPE merge is not two tokens: " + s);
          }
          merges.emplace_back(s.substr(0, space), s.substr(space + 1));
        } else if (m.is_array() && m.size() == 2 && m[0].is_string() && m[1].is_string()) {
          merges.emplace_back(m[0].get<std::string>(), m[1].get<std::string>());
        } else {
          return std::unexpected("BPE merge is malformed");
        }
      }
    }
    BpeModel::Options options;
    // Unlike WordPiece and WordLevel, BPE gets no default unknown token: its absence changes how
    // encode_word treats unknown scalars.
    options.unk = common::json_string_member(j, "unk_token");
    options.continuing_prefix = common::json_string_member(j, "continuing_subword_prefix");
    options.end_suffix = common::json_string_member(j, "end_of_word_suffix");
    options.fuse_unk = common::json_bool_member(j, "fuse_unk").value_or(false);
    options.byte_fallback = common::json_bool_member(j, "byte_fallback").value_or(false);
    options.ignore_merges = common::json_bool_member(j, "ignore_merges").value_or(false);
    auto m = BpeModel::create(std::move(*vocab), merges, std::move(options));
    if (!m) return std::unexpected(m.error());
    return std::unique_ptr<Model>(std::move(*m));
  }
  // Also reached for a type spelled in another case, because the names are compared exactly.
  return std::unexpected("unsupported model type " + type);
}

}  // namespace lorvex::tokenizer
