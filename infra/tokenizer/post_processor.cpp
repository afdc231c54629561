// The post-processor types a tokenizer.json may name.
#include "infra/tokenizer/post_processor.h"

#include <charconv>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

namespace lorvex::tokenizer {
namespace {

// Builds processors from a JSON description and uses them to wrap token sequences in special
// tokens and give them type ids. make_post_processor checks the description first, including that
// each special token a template names is declared, so process can look ids up without an error
// path. The template and BERT-style processors collect their output in a new segment through
// append and append_special, which extend the three parallel vectors together, and then put it in
// place of the input segments. A sequence hands the same vector to its parts in turn.
void append(Segment& to, const Segment& from, std::optional<std::int64_t> type_id) {
  to.ids.insert(to.ids.end(), from.ids.begin(), from.ids.end());
  if (type_id) {
    to.type_ids.insert(to.type_ids.end(), from.ids.size(), *type_id);
  } else {
    to.type_ids.insert(to.type_ids.end(), from.type_ids.begin(), from.type_ids.end());
  }
  to.special.insert(to.special.end(), from.special.begin(), from.special.end());
}

// One special token may stand for several ids; each of them gets the same type id and the flag 1.
void append_special(Segment& to, const std::vector<std::int64_t>& ids, std::int64_t type_id) {
  to.ids.insert(to.ids.end(), ids.begin(), ids.end());
  to.type_ids.insert(to.type_ids.end(), ids.size(), type_id);
  to.special.insert(to.special.end(), ids.size(), 1);
}

// is_sequence decides which fields count: `sequence` when it is true, `special_id` when it is
// false. type_id applies to both.
struct TemplatePiece {
  bool is_sequence;
  int sequence;            // 0 = A, 1 = B
  std::string special_id;  // for special tokens
  std::int64_t type_id;
};

// Every special_id in the two templates must be a key of specials_, as the look-ups use at(),
// which throws on a missing key. make_post_processor ensures this before it constructs the object.
class TemplateProcessor final : public PostProcessor {
 public:
  TemplateProcessor(std::vector<TemplatePiece> single, std::vector<TemplatePiece> pair,
                    std::map<std::string, std::vector<std::int64_t>> specials)
      : single_(std::move(single)), pair_(std::move(pair)), specials_(std::move(specials)) {}

  std::size_t added_tokens(bool pair) const override {
    std::size_t n = 0;
    for (const auto& p : pair ? pair_ : single_) {
      // Ids are counted, not template pieces: a special token declared with two ids adds two.
      if (!p.is_sequence) n += specials_.at(p.special_id).size();
    }
    return n;
  }

  void process(std::vector<Segment>& segments, bool add_special_tokens) const override {
    // The number of segments picks the template, not a flag from the caller.
    const auto& tpl = segments.size() > 1 ? pair_ : single_;
    Segment out;
    for (const auto& p : tpl) {
      if (p.is_sequence) {
        // A template may name B when only one sequence was given; that piece is then left out.
        if (static_cast<std::size_t>(p.sequence) < segments.size()) {
          // The segment is copied rather than moved, since a template may name the same sequence
          // twice.
          append(out, segments[static_cast<std::size_t>(p.sequence)], p.type_id);
        }
      } else if (add_special_tokens) {
        append_special(out, specials_.at(p.special_id), p.type_id);
      }
    }
    // The input can be replaced only now, because the loop reads from it until its last piece.
    segments.assign(1, std::move(out));
  }

 private:
  std::vector<TemplatePiece> single_, pair_;
  std::map<std::string, std::vector<std::int64_t>> specials_;
};

// BERT: [CLS] A [SEP] (B [SEP] with type 1). RoBERTa: <s> A </s> (</s> B </s>).
class ClsSepProcessor final : public PostProcessor {
 public:
  // `roberta` changes two things for a pair: a second separator goes before B, and B keeps type 0
  // instead of 1.
  ClsSepProcessor(std::int64_t cls, std::int64_t sep, bool roberta)
      : cls_(cls), sep_(sep), roberta_(roberta) {}
  std::size_t added_tokens(bool pair) const override {
    // One sequence gets a start token and a separator. A pair adds one more separator in the BERT
    // shape, and two more in the RoBERTa shape.
    if (!pair) return 2;
    return roberta_ ? 4 : 3;
  }
  void process(std::vector<Segment>& segments, bool add_special_tokens) const override {
    // Without special tokens the segments stay unmerged and keep the type ids they came with,
    // unlike in a template.
    if (!add_special_tokens) return;
    Segment out;
    append_special(out, {cls_}, 0);
    // segments[0] is read unchecked, so there must be at least one segment.
    append(out, segments[0], 0);
    append_special(out, {sep_}, 0);
    if (segments.size() > 1) {
      // With A = 7 and B = 8 9, BERT yields cls 7 sep 8 9 sep with types 0 0 0 1 1 1; RoBERTa
      // yields cls 7 sep sep 8 9 sep, all of type 0.
      std::int64_t type = roberta_ ? 0 : 1;
      if (roberta_) append_special(out, {sep_}, type);
      append(out, segments[1], type);
      append_special(out, {sep_}, type);
    }
    segments.assign(1, std::move(out));
  }

 private:
  std::int64_t cls_, sep_;
  bool roberta_;
};

// Used for the byte-level type, which adds no tokens here and leaves the segments as they are.
class PassThroughProcessor final : public PostProcessor {
 public:
  std::size_t added_tokens(bool) const override { return 0; }
  void process(std::vector<Segment>&, bool) const override {}
};

class SequenceProcessor final : public PostProcessor {
 public:
  explicit SequenceProcessor(std::vector<std::unique_ptr<PostProcessor>> parts)
      : parts_(std::move(parts)) {}
  std::size_t added_tokens(bool pair) const override {
    std::size_t n = 0;
    for (const auto& p : parts_) n += p->added_tokens(pair);
    return n;
  }
  // The order of the parts matters: each one works on the segments as the part before left them.
  void process(std::vector<Segment>& segments, bool add_special_tokens) const override {
    for (const auto& p : parts_) p->process(segments, add_special_tokens);
  }

 private:
  std::vector<std::unique_ptr<PostProcessor>> parts_;
};

// A non-negative decimal number (digits only, in range); nothing otherwise.
std::optional<std::int64_t> parse_count(std::string_view digits) {
  std::int64_t v = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // from_chars stops quietly at the first character it can't use and accepts a minus sign. The end
  // test refuses "1x", the digit test refuses "-0", and the error code catches a number too large
  // for 64 bits.
  if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size() || v < 0 ||
      digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  return v;
}

// One template piece, from the object form or the short text form ("$A", "$B:1", "[CLS]").
std::expected<TemplatePiece, std::string> read_piece(const nlohmann::json& j) {
  if (j.is_object()) {
    if (auto s = j.find("Sequence"); s != j.end() && s->is_object()) {
      // A sequence object without an id means A.
      std::string id = s->value("id", "A");
      if (id != "A" && id != "B") return std::unexpected("template sequence id is not A or B");
      return TemplatePiece{true, id == "A" ? 0 : 1, {}, s->value("type_id", 0)};
    }
    if (auto s = j.find("SpecialToken"); s != j.end() && s->is_object()) {
      auto id = s->find("id");
      if (id == s->end() || !id->is_string()) return std::unexpected("template token has no id");
      return TemplatePiece{false, 0, id->get<std::string>(), s->value("type_id", 0)};
    }
    return std::unexpected("template piece is malformed");
  }
  if (!j.is_string()) return std::unexpected("template piece is malformed");
  std::string text = j.get<std::string>();
  std::int64_t type_id = 0;
  // The part after the last colon is a type id only when it is a number: "$B:1" becomes "$B" with
  // type 1, while "[A:B]" stays whole as a name.
  if (auto colon = text.rfind(':'); colon != std::string::npos && colon + 1 < text.size()) {
    if (auto n = parse_count(std::string_view(text).substr(colon + 1))) {
      type_id = *n;
      text.resize(colon);
    }
  }
  if (text == "$" || text == "$A" || text == "$0") return TemplatePiece{true, 0, {}, type_id};
  if (text == "$B" || text == "$1") return TemplatePiece{true, 1, {}, type_id};
  if (text.starts_with('$')) {
    if (auto n = parse_count(std::string_view(text).substr(1))) {
      return TemplatePiece{true, 0, {}, *n};
    }
  }
  // Any other text is a special token's name, even one that begins with "$". Whether the name is
  // declared is checked later, in make_post_processor.
  return TemplatePiece{false, 0, text, type_id};
}

// Reads a template given as a list of pieces or as one text with spaces between them. The first
// bad piece ends the reading with its error.
std::expected<std::vector<TemplatePiece>, std::string> read_template(const nlohmann::json& j) {
  std::vector<TemplatePiece> out;
  if (j.is_string()) {
    std::string s = j.get<std::string>();
    std::size_t pos = 0;
    while (pos < s.size()) {
      auto end = s.find(' ', pos);
      if (end == std::string::npos) end = s.size();
      // Repeated, leading or trailing spaces give empty words, which are skipped.
      if (end > pos) {
        // Wrapping the word as a JSON string lets both template forms share read_piece.
        auto p = read_piece(nlohmann::json(s.substr(pos, end - pos)));
        if (!p) return std::unexpected(p.error());
        out.push_back(*p);
      }
      pos = end + 1;
    }
    return out;
  }
  if (!j.is_array()) return std::unexpected("template is not a list");
  for (const auto& item : j) {
    auto p = read_piece(item);
    if (!p) return std::unexpected(p.error());
    out.push_back(*p);
  }
  return out;
}

// Reads a member shaped like ["[SEP]", 102] and returns the number. The text beside it is not
// checked or used.
std::expected<std::int64_t, std::string> pair_id(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_array() || it->size() != 2 || !(*it)[1].is_number_integer()) {
    return std::unexpected(std::string("processor member ") + key + " is malformed");
  }
  return (*it)[1].get<std::int64_t>();
}

}  // namespace

// Returns a ready processor or the error text of the first problem found. It calls itself for the
// members of a sequence, so sequences may be nested.
std::expected<std::unique_ptr<PostProcessor>, std::string> make_post_processor(
    const nlohmann::json& j) {
  if (!j.is_object()) return std::unexpected("post-processor is not an object");
  std::string type = j.value("type", "");
  if (type == "TemplateProcessing") {
    // A missing template is read as an empty one, not as an error.
    auto single = read_template(j.value("single", nlohmann::json::array()));
    if (!single) return std::unexpected(single.error());
    auto pair = read_template(j.value("pair", nlohmann::json::array()));
    if (!pair) return std::unexpected(pair.error());
    std::map<std::string, std::vector<std::int64_t>> specials;
    if (auto it = j.find("special_tokens"); it != j.end() && it->is_object()) {
      for (auto s = it->begin(); s != it->end(); ++s) {
        auto ids = s.value().find("ids");
        if (ids == s.value().end() || !ids->is_array()) {
          return std::unexpected("template special token has no ids");
        }
        std::vector<std::int64_t> v;
        for (const auto& id : *ids) {
          if (!id.is_number_integer())
            return std::unexpected("template special id is not a number");
          v.push_back(id.get<std::int64_t>());
        }
        specials[s.key()] = std::move(v);
      }
    }
    // This check has to come before the moves below. It covers both templates, so a bad pair
    // template is reported at load time even if no pair is ever processed.
    for (const auto* tpl : {&*single, &*pair}) {
      for (const auto& p : *tpl) {
        if (!p.is_sequence && !specials.contains(p.special_id)) {
          return std::unexpected("template names an undeclared special token " + p.special_id);
        }
      }
    }
    return std::make_unique<TemplateProcessor>(std::move(*single), std::move(*pair),
                                               std::move(specials));
  }
  if (type == "BertProcessing" || type == "RobertaProcessing") {
    auto sep = pair_id(j, "sep");
    if (!sep) return std::unexpected(sep.error());
    auto cls = pair_id(j, "cls");
    if (!cls) return std::unexpected(cls.error());
    return std::make_unique<ClsSepProcessor>(*cls, *sep, type == "RobertaProcessing");
  }
  if (type == "ByteLevel") return std::make_unique<PassThroughProcessor>();
  if (type == "Sequence") {
    auto it = j.find("processors");
    if (it == j.end() || !it->is_array()) return std::unexpected("processor sequence has no list");
    std::vector<std::unique_ptr<PostProcessor>> parts;
    // On an error the parts built so far are freed with the vector.
    for (const auto& item : *it) {
      auto part = make_post_processor(item);
      if (!part) return std::unexpected(part.error());
      parts.push_back(std::move(*part));
    }
    return std::make_unique<SequenceProcessor>(std::move(parts));
  }
  return std::unexpected("unsupported post-processor type " + type);
}

}  // namespace lorvex::tokenizer
