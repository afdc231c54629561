// Reading tokenizer.json and running the encoding pipeline: added tokens, normaliser,
// pre-tokeniser, model, truncation, post-processor, padding - in the reference library's order.
#include "infra/tokenizer/tokenizer.h"

#include <tbb/parallel_for.h>

#include <nlohmann/json.hpp>

#include "core/base/utf8.h"
#include "infra/tokenizer/added_vocabulary.h"
#include "infra/tokenizer/model_reader.h"
#include "infra/tokenizer/normalizer.h"
#include "infra/tokenizer/post_processor.h"
#include "infra/tokenizer/pre_tokenizer.h"

namespace lorvex::tokenizer {
namespace {

// Batches at least this long are encoded in parallel.
constexpr std::size_t kParallelBatch = 8;

// Maps the two direction names, case-sensitively; nullopt marks an unknown string, which the
// callers turn into a load error. A value that is not a string, such as null, counts as Right
// instead of failing.
std::optional<Direction> parse_direction(const nlohmann::json& j) {
  if (!j.is_string()) return Direction::Right;
  const auto& s = j.get_ref<const std::string&>();
  if (s == "Left") return Direction::Left;
  if (s == "Right") return Direction::Right;
  return std::nullopt;
}

// The result has two layers: the outer expected carries the message for a bad member, the inner
// optional says whether truncation is on. A null member is therefore a success that yields no
// truncation. A "strategy" that is not a string makes value() throw, which from_json catches.
std::expected<std::optional<TruncationParams>, std::string> read_truncation(
    const nlohmann::json& j) {
  if (j.is_null()) return std::optional<TruncationParams>{};
  if (!j.is_object()) return std::unexpected("truncation is not an object");
  TruncationParams p;
  // A missing, negative or fractional limit is passed over without an error, and the struct's
  // default of 512 stays.
  if (auto it = j.find("max_length"); it != j.end() && it->is_number_unsigned()) {
    p.max_length = it->get<std::size_t>();
  }
  std::string strategy = j.value("strategy", "LongestFirst");
  if (strategy == "LongestFirst") {
    p.strategy = TruncationStrategy::LongestFirst;
  } else if (strategy == "OnlyFirst") {
    p.strategy = TruncationStrategy::OnlyFirst;
  } else if (strategy == "OnlySecond") {
    p.strategy = TruncationStrategy::OnlySecond;
  } else {
    return std::unexpected("unknown truncation strategy " + strategy);
  }
  // The default is passed as JSON so that a present value keeps its own type for parse_direction
  // to judge; with a plain string default, a null here would throw.
  auto d = parse_direction(j.value("direction", nlohmann::json("Right")));
  if (!d) return std::unexpected("unknown truncation direction");
  p.direction = *d;
  return std::optional<TruncationParams>(p);
}

std::expected<std::optional<PaddingParams>, std::string> read_padding(const nlohmann::json& j) {
  if (j.is_null()) return std::optional<PaddingParams>{};
  if (!j.is_object()) return std::unexpected("padding is not an object");
  PaddingParams p;
  // A fixed length is written as an object, as in {"Fixed": 128}. Another form, such as a plain
  // string, leaves fixed_length empty, and pad_batch then goes by the longest encoding.
  if (auto it = j.find("strategy"); it != j.end() && it->is_object()) {
    if (auto f = it->find("Fixed"); f != it->end() && f->is_number_unsigned()) {
      p.fixed_length = f->get<std::size_t>();
    }
  }
  auto d = parse_direction(j.value("direction", nlohmann::json("Right")));
  if (!d) return std::unexpected("unknown padding direction");
  p.direction = *d;
  if (auto it = j.find("pad_to_multiple_of"); it != j.end() && it->is_number_unsigned()) {
    p.pad_to_multiple_of = it->get<std::size_t>();
  }
  p.pad_id = j.value("pad_id", 0);
  p.pad_type_id = j.value("pad_type_id", 0);
  p.pad_token = j.value("pad_token", "[PAD]");
  return std::optional<PaddingParams>(p);
}

// Cuts the three parallel vectors by the same amount, so that one index keeps describing one
// token. Right keeps the first n tokens, Left the last n; a segment of n tokens or fewer stays as
// it is.
void truncate_segment(Segment& s, std::size_t n, Direction d) {
  if (s.ids.size() <= n) return;
  if (d == Direction::Right) {
    s.ids.resize(n);
    s.type_ids.resize(n);
    s.special.resize(n);
  } else {
    // Computed before the first erase, which changes the size it depends on. With 7 tokens and n =
    // 5, drop is 2 and the tokens at indexes 2 to 6 remain.
    std::size_t drop = s.ids.size() - n;
    s.ids.erase(s.ids.begin(), s.ids.begin() + static_cast<std::ptrdiff_t>(drop));
    s.type_ids.erase(s.type_ids.begin(), s.type_ids.begin() + static_cast<std::ptrdiff_t>(drop));
    s.special.erase(s.special.begin(), s.special.begin() + static_cast<std::ptrdiff_t>(drop));
  }
}

// Shortens the content until both sequences together hold at most max_length tokens; the caller
// has already subtracted the special tokens. b is null for a single text. LongestFirst can't fail,
// the other two strategies can.
std::expected<void, std::string> truncate_pair(Segment& a, Segment* b, std::size_t max_length,
                                               const TruncationParams& p) {
  // Decided before the strategy is looked at: with no room left both sequences are emptied, where
  // OnlyFirst and OnlySecond would report an error.
  if (max_length == 0) {
    truncate_segment(a, 0, p.direction);
    if (b != nullptr) truncate_segment(*b, 0, p.direction);
    return {};
  }
  std::size_t total = a.ids.size() + (b != nullptr ? b->ids.size() : 0);
  if (total <= max_length) return {};
  std::size_t to_remove = total - max_length;
  switch (p.strategy) {
    case TruncationStrategy::LongestFirst: {
      if (b == nullptr) {
        truncate_segment(a, total - to_remove, p.direction);
        return {};
      }
      std::size_t n1 = a.ids.size();
      std::size_t n2 = b->ids.size();
      // From here to the swap back, n1 stands for the shorter sequence and n2 for the longer one.
      bool swap = n1 > n2;
      if (swap) std::swap(n1, n2);
      // The shorter sequence keeps its length and the longer one gets the rest: lengths 5 and 20
      // with a limit of 12 give 5 and 7. Testing n1 > max_length first keeps the unsigned
      // subtraction from wrapping.
      n2 = n1 > max_length ? n1 : std::max(n1, max_length - n1);
      // Both are too long for that, so the limit is halved and the odd token goes to the longer
      // one. Lengths 20 and 9 with a limit of 13 first give 9 + 9 = 18, then 6 and 7; swapping
      // back leaves a with 7 and b with 6.
      if (n1 + n2 > max_length) {
        n1 = max_length / 2;
        n2 = n1 + max_length % 2;
      }
      if (swap) std::swap(n1, n2);
      truncate_segment(a, n1, p.direction);
      truncate_segment(*b, n2, p.direction);
      return {};
    }
    case TruncationStrategy::OnlyFirst:
    case TruncationStrategy::OnlySecond: {
      Segment* target = p.strategy == TruncationStrategy::OnlyFirst ? &a : b;
      if (target == nullptr) return std::unexpected("truncation needs a second sequence");
      // The target must keep at least one token. With lengths 5 and 10, a limit of 8 and
      // OnlyFirst, 7 tokens would have to go from 5, so the call fails. The test also guards the
      // subtraction below.
      if (target->ids.size() <= to_remove) {
        return std::unexpected("the sequence to truncate is too short");
      }
      truncate_segment(*target, target->ids.size() - to_remove, p.direction);
      return {};
    }
  }
  return {};
}

// Grows the four vectors by the same n at the same end, so they stay aligned. An encoding already
// at or over the length is left alone: padding doesn't shorten.
void pad_to(Encoding& e, std::size_t length, const PaddingParams& p) {
  if (e.ids.size() >= length) return;
  std::size_t n = length - e.ids.size();
  auto fill = [&](auto& v, auto value) {
    using T = typename std::decay_t<decltype(v)>::value_type;
    if (p.direction == Direction::Right) {
      v.insert(v.end(), n, static_cast<T>(value));
    } else {
      v.insert(v.begin(), n, static_cast<T>(value));
    }
  };
  fill(e.ids, p.pad_id);
  fill(e.type_ids, p.pad_type_id);
  fill(e.attention_mask, 0);
  fill(e.special_tokens_mask, 1);
}

// Chooses one target length for the whole batch. Running it again with the same fixed length
// changes nothing, which matters because Impl::encode and encode_all both apply fixed padding.
void pad_batch(std::span<Encoding> batch, const PaddingParams& p) {
  std::size_t length = 0;
  if (p.fixed_length) {
    length = *p.fixed_length;
  } else {
    for (const auto& e : batch) length = std::max(length, e.ids.size());
  }
  // Rounds up, fixed lengths included: 13 with a multiple of 8 adds 8 - 5 = 3 and gives 16.
  // Checking for 0 first avoids a modulo by zero.
  if (p.pad_to_multiple_of > 0 && length % p.pad_to_multiple_of != 0) {
    length += p.pad_to_multiple_of - length % p.pad_to_multiple_of;
  }
  for (auto& e : batch) pad_to(e, length, p);
}

}  // namespace

// The model is required; the other three stages may be null, and the encoding code tests each
// before use. The encode methods are const and keep their buffers local, which is what lets
// encode_all share one Impl between threads.
struct Tokenizer::Impl {
  std::unique_ptr<Normalizer> normalizer;
  std::unique_ptr<PreTokenizer> pre_tokenizer;
  std::unique_ptr<Model> model;
  std::unique_ptr<PostProcessor> post_processor;
  AddedVocabulary added;
  std::optional<TruncationParams> truncation;
  std::optional<PaddingParams> padding;

  std::expected<Segment, std::string> encode_sequence(std::string_view text,
                                                      std::int64_t type_id) const;
  std::expected<Encoding, std::string> encode(std::string_view a, std::optional<std::string_view> b,
                                              bool add_special) const;
};

// Looks for added tokens twice: first in the raw text, then in each remaining stretch after
// normalisation. Only what is left between them reaches the pre-tokeniser and the model. The first
// error from the model ends the whole sequence.
std::expected<Segment, std::string> Tokenizer::Impl::encode_sequence(std::string_view input,
                                                                     std::int64_t type_id) const {
  std::string repaired;
  // input is re-pointed at the repaired copy, so that string has to be declared outside this block
  // and live as long as the loop below.
  if (!base::is_valid_utf8(input)) {
    repaired = base::utf8_lossy(input);
    input = repaired;
  }
  std::vector<std::uint32_t> ids;
  ids.reserve(input.size() / 3 + 4);
  std::vector<Piece> pieces;
  for (const auto& raw : added.split(input, false)) {
    if (raw.token) {
      ids.push_back(*raw.token);
      continue;
    }
    std::string text(input.substr(raw.range.first, raw.range.second - raw.range.first));
    if (normalizer) normalizer->normalize(text);
    for (const auto& part : added.split(text, true)) {
      if (part.token) {
        ids.push_back(*part.token);
        continue;
      }
      if (part.range.second <= part.range.first) continue;
      pieces.clear();
      // The flag is true only for a piece at the very start of the input: both the raw stretch and
      // the part within it must begin at 0. Text that follows an added token gets false.
      pieces.push_back({text.substr(part.range.first, part.range.second - part.range.first),
                        raw.range.first == 0 && part.range.first == 0});
      if (pre_tokenizer) pre_tokenizer->pre_tokenize(pieces);
      for (const auto& piece : pieces) {
        if (auto r = model->tokenize(piece.text, ids); !r) return std::unexpected(r.error());
      }
    }
  }
  Segment s;
  // Every token counts as content here, added tokens included, so the special flags start at 0.
  s.ids.assign(ids.begin(), ids.end());
  s.type_ids.assign(ids.size(), type_id);
  s.special.assign(ids.size(), 0);
  return s;
}

// Order matters: truncation runs before the post-processor, so special tokens are not cut away,
// and the attention mask is filled before padding, so that only padding gets zeros.
std::expected<Encoding, std::string> Tokenizer::Impl::encode(std::string_view a,
                                                             std::optional<std::string_view> b,
                                                             bool add_special) const {
  std::vector<Segment> segments;
  auto first = encode_sequence(a, 0);
  if (!first) return std::unexpected(first.error());
  segments.push_back(std::move(*first));
  if (b) {
    auto second = encode_sequence(*b, 1);
    if (!second) return std::unexpected(second.error());
    segments.push_back(std::move(*second));
  }
  if (truncation) {
    std::size_t max_length = truncation->max_length;
    std::size_t added_count = post_processor ? post_processor->added_tokens(b.has_value()) : 0;
    if (add_special && added_count > 0) {
      // A limit below the special tokens' own count leaves no room for content.
      max_length = max_length > added_count ? max_length - added_count : 0;
    }
    // The segment addresses are taken after the last push_back, since a reallocation would
    // invalidate them.
    auto r = truncate_pair(segments[0], b ? &segments[1] : nullptr, max_length, *truncation);
    if (!r) return std::unexpected(r.error());
  }
  if (post_processor) post_processor->process(segments, add_special);
  Encoding e;
  for (const auto& s : segments) {
    e.ids.insert(e.ids.end(), s.ids.begin(), s.ids.end());
    e.type_ids.insert(e.type_ids.end(), s.type_ids.begin(), s.type_ids.end());
    e.special_tokens_mask.insert(e.special_tokens_mask.end(), s.special.begin(), s.special.end());
  }
  e.attention_mask.assign(e.ids.size(), 1);
  // Only a fixed length can be applied to one encoding by itself. Padding to the longest needs the
  // whole batch and is left to encode_all.
  if (padding && padding->fixed_length) pad_batch(std::span<Encoding>(&e, 1), *padding);
  return e;
}

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
Tokenizer::~Tokenizer() = default;

// Builds the stages in order of need: added tokens look up their ids in the model, and the added
// vocabulary is given the normaliser. Failures come back as errors, including wrongly typed
// members, whose JSON exceptions the second try block catches.
std::expected<Tokenizer, TokenizerError> Tokenizer::from_json(std::string_view json_text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(json_text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(TokenizerError{std::string("tokenizer.json is not JSON: ") + e.what()});
  }
  auto fail = [](std::string m) { return std::unexpected(TokenizerError{std::move(m)}); };
  if (!doc.is_object()) return fail("tokenizer.json is not an object");
  try {
    auto impl = std::make_unique<Impl>();
    auto model_it = doc.find("model");
    if (model_it == doc.end()) return fail("tokenizer.json has no model");
    auto model = make_model(*model_it);
    if (!model) return fail(model.error());
    impl->model = std::move(*model);
    if (auto it = doc.find("normalizer"); it != doc.end() && !it->is_null()) {
      auto n = make_normalizer(*it);
      if (!n) return fail(n.error());
      impl->normalizer = std::move(*n);
    }
    if (auto it = doc.find("pre_tokenizer"); it != doc.end() && !it->is_null()) {
      auto p = make_pre_tokenizer(*it);
      if (!p) return fail(p.error());
      impl->pre_tokenizer = std::move(*p);
    }
    if (auto it = doc.find("post_processor"); it != doc.end() && !it->is_null()) {
      auto p = make_post_processor(*it);
      if (!p) return fail(p.error());
      impl->post_processor = std::move(*p);
    }
    std::vector<AddedToken> added;
    if (auto it = doc.find("added_tokens"); it != doc.end() && it->is_array()) {
      for (const auto& t : *it) {
        if (!t.is_object() || !t.contains("content") || !t["content"].is_string()) {
          return fail("added token is malformed");
        }
        AddedToken token;
        token.content = t["content"].get<std::string>();
        // The model's id wins over the one in the document: if the vocabulary has "[SEP]" as 3, an
        // entry with id 99 still gets 3. The entry's own id serves only tokens the model lacks.
        if (auto id = impl->model->token_to_id(token.content)) {
          token.id = *id;
        } else if (t.contains("id") && t["id"].is_number_unsigned()) {
          token.id = t["id"].get<std::uint32_t>();
        } else {
          return fail("added token has no id");
        }
        token.single_word = t.value("single_word", false);
        token.lstrip = t.value("lstrip", false);
        token.rstrip = t.value("rstrip", false);
        // Without an explicit "normalized", special tokens default to false and ordinary added
        // tokens to true.
        token.normalized = t.value("normalized", !t.value("special", false));
        token.special = t.value("special", false);
        added.push_back(std::move(token));
      }
    }
    impl->added = AddedVocabulary(std::move(added), impl->normalizer.get());
    // A missing member is read as null, which means none.
    auto truncation = read_truncation(doc.value("truncation", nlohmann::json()));
    if (!truncation) return fail(truncation.error());
    impl->truncation = *truncation;
    auto padding = read_padding(doc.value("padding", nlohmann::json()));
    if (!padding) return fail(padding.error());
    impl->padding = *padding;
    return Tokenizer(std::move(impl));
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("tokenizer.json is malformed: ") + e.what());
  }
}

// Replaces the document's setting; nullopt turns truncation off. There is no lock, so it must not
// run alongside an encode call.
void Tokenizer::set_truncation(std::optional<TruncationParams> params) {
  impl_->truncation = std::move(params);
}
void Tokenizer::set_padding(std::optional<PaddingParams> params) {
  impl_->padding = std::move(params);
}
const std::optional<TruncationParams>& Tokenizer::truncation() const { return impl_->truncation; }
const std::optional<PaddingParams>& Tokenizer::padding() const { return impl_->padding; }

std::expected<Encoding, TokenizerError> Tokenizer::encode(std::string_view text,
                                                          bool add_special_tokens) const {
  auto r = impl_->encode(text, std::nullopt, add_special_tokens);
  if (!r) return std::unexpected(TokenizerError{r.error()});
  return std::move(*r);
}

std::expected<Encoding, TokenizerError> Tokenizer::encode_pair(std::string_view first,
                                                               std::string_view second,
                                                               bool add_special_tokens) const {
  // An empty second text still has a value, so it is encoded as a pair and not as a single text.
  auto r = impl_->encode(first, second, add_special_tokens);
  if (!r) return std::unexpected(TokenizerError{r.error()});
  return std::move(*r);
}

namespace {

// Runs encode_one for each index and pads at the end, as the longest length is known only then.
// One failed input fails the whole batch.
template <typename EncodeOne>
std::expected<std::vector<Encoding>, TokenizerError> encode_all(
    std::size_t n, EncodeOne encode_one, const std::optional<PaddingParams>& padding) {
  std::vector<Encoding> out(n);
  std::vector<std::string> errors(n);
  // Each call writes only to its own slots of out and errors, both sized beforehand, so the
  // parallel run needs no lock.
  auto run = [&](std::size_t i) {
    auto r = encode_one(i);
    if (r) {
      out[i] = std::move(*r);
    } else {
      errors[i] = std::move(r.error());
    }
  };
  if (n >= kParallelBatch) {
    tbb::parallel_for(std::size_t{0}, n, run);
  } else {
    for (std::size_t i = 0; i < n; ++i) run(i);
  }
  // An empty string marks success. Scanning by index reports the failure with the lowest index,
  // whichever thread finished first.
  for (auto& e : errors) {
    if (!e.empty()) return std::unexpected(TokenizerError{std::move(e)});
  }
  if (padding) pad_batch(out, *padding);
  return out;
}

}  // namespace

std::expected<std::vector<Encoding>, TokenizerError> Tokenizer::encode_batch(
    std::span<const std::string_view> texts, bool add_special_tokens) const {
  return encode_all(
      texts.size(),
      [&](std::size_t i) { return impl_->encode(texts[i], std::nullopt, add_special_tokens); },
      impl_->padding);
}

std::expected<std::vector<Encoding>, TokenizerError> Tokenizer::encode_pair_batch(
    std::span<const std::pair<std::string_view, std::string_view>> pairs,
    bool add_special_tokens) const {
  return encode_all(
      pairs.size(),
      [&](std::size_t i) {
        return impl_->encode(pairs[i].first, pairs[i].second, add_special_tokens);
      },
      impl_->padding);
}

// Added tokens are asked first. A token known to both has one id, because from_json took it from
// the model.
std::optional<std::int64_t> Tokenizer::token_to_id(std::string_view token) const {
  if (auto id = impl_->added.token_to_id(token)) return *id;
  if (auto id = impl_->model->token_to_id(token)) return *id;
  return std::nullopt;
}

}  // namespace lorvex::tokenizer
