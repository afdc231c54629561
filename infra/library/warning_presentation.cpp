// Warning presentation: see warning_presentation.h.
#include "infra/library/warning_presentation.h"

#include <cstdlib>
#include <optional>

#include "infra/config/value_text.h"
#include "infra/parser/common/warning_code.h"

namespace lorvex::library {
namespace {

// One or more ASCII digits with an optional leading '+', within 64 bits; written back in plain
// decimal.
std::optional<std::string> warning_number(std::string_view text) {
  // The number is parsed and printed again instead of passed through, so "+007" reaches the page
  // as "7". A null result makes the caller reject the whole warning.
  const auto value = config::parse_unsigned_text(text);
  if (!value) return std::nullopt;
  return std::to_string(*value);
}

// True when strtod consumes the entire text: "0.35" passes, while "0.35x" stops at the x and
// fails. Whatever strtod reads counts, so exponents, "inf" and leading white space pass too.
bool warning_is_float(std::string_view text) {
  // For an empty text strtod consumes nothing and end equals both the start and the end of the
  // copy, so the comparison below would accept it.
  if (text.empty()) return false;
  // strtod needs a terminating null, which a string_view does not promise.
  const std::string copy(text);
  char* end = nullptr;
  std::strtod(copy.c_str(), &end);
  return end == copy.c_str() + copy.size();
}

// Joins the fixed prefix, the base name and, if acknowledged, the suffix: "hidden_sheet_skipped"
// becomes "backend.warning.parser.hidden_sheet_skipped_acknowledged". The base must therefore
// match the message key exactly.
WarningPresentation parser_presentation(std::string_view base, bool acknowledged,
                                        std::vector<std::pair<std::string, std::string>> params) {
  WarningPresentation out;
  out.message_key = "backend.warning.parser.";
  out.message_key += base;
  if (acknowledged) out.message_key += "_acknowledged";
  out.params = std::move(params);
  return out;
}

// Recognises a code only together with a detail of the right shape. A known code with a malformed
// detail yields nullopt; the quality table has none of these codes, so such a warning ends with an
// empty key.
std::optional<WarningPresentation> parser_warning_presentation(
    std::string_view code, std::optional<std::string_view> detail, bool ack) {
  // These two codes must stand alone. "IMAGE_OCR_PENDING:" has an empty but present detail, so it
  // does not match here or further down.
  if (code == "IMAGE_OCR_PENDING" && !detail)
    return parser_presentation("image_ocr_pending", ack, {});
  if (code == "PDF_SCANNED_NO_TEXT" && !detail) {
    return parser_presentation("pdf_scanned_no_text", ack, {});
  }
  // Every form below reads *detail, so this check has to come before them.
  if (!detail) return std::nullopt;
  if (code == "PDF_UNLINKED_IMAGES") {
    if (auto n = warning_number(*detail)) {
      return parser_presentation("pdf_unlinked_images", ack, {{"count", *n}});
    }
    return std::nullopt;
  }
  if (code == "HIDDEN_SHEET_SKIPPED") {
    return parser_presentation("hidden_sheet_skipped", ack, {{"name", std::string(*detail)}});
  }
  // Both codes carry a count, a colon and a rest. "3:Sheet2" gives count 3 and name "Sheet2"; only
  // the first colon splits, so a sheet name may contain colons itself.
  if (code == "HIDDEN_ROWS_SKIPPED" || code == "UNLINKED_MEDIA_EXTRACTED") {
    const std::size_t colon = detail->find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto n = warning_number(detail->substr(0, colon));
    if (!n) return std::nullopt;
    const std::string_view rest = detail->substr(colon + 1);
    if (code == "HIDDEN_ROWS_SKIPPED") {
      return parser_presentation("hidden_rows_skipped", ack,
                                 {{"count", *n}, {"name", std::string(rest)}});
    }
    // The container only has to be a known one for the warning to be recognised; it is not handed
    // on as a parameter.
    if (!parser::parse_media_container(rest)) return std::nullopt;
    return parser_presentation("unlinked_media", ack, {{"count", *n}});
  }
  // Expects four whole numbers and a density. "120:50:100:4:0.3" gives candidate 120, min 50, max
  // 100, source 4 and density 0.3. Fewer than four colons fail in the loop.
  if (code == "LENGTH_OUT_OF_RANGE") {
    std::string_view fields[5];
    std::string_view rest = *detail;
    for (int i = 0; i < 4; ++i) {
      const std::size_t colon = rest.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      fields[i] = rest.substr(0, colon);
      rest = rest.substr(colon + 1);
    }
    // The last field takes everything after the fourth colon, so a surplus sixth field ends up in
    // it and fails the float test.
    fields[4] = rest;
    std::optional<std::string> numbers[4];
    for (int i = 0; i < 4; ++i) {
      numbers[i] = warning_number(fields[i]);
      if (!numbers[i]) return std::nullopt;
    }
    if (!warning_is_float(fields[4])) return std::nullopt;
    return parser_presentation("length_out_of_range", ack,
                               {{"candidate", *numbers[0]},
                                {"min", *numbers[1]},
                                {"max", *numbers[2]},
                                {"source", *numbers[3]},
                                {"density", std::string(fields[4])}});
  }
  if (code == "CONTENT_UNAVAILABLE") {
    // One key whether acknowledged or not.
    return parser_presentation("content_unavailable", false, {{"status", std::string(*detail)}});
  }
  return std::nullopt;
}

// Matches the whole body, not just the code: "SOURCE_TRUNCATED:x" finds no row. The asset form is
// the exception, with the text after its colon as the name.
std::optional<WarningPresentation> quality_warning_presentation(std::string_view body, bool ack) {
  constexpr std::string_view kAsset = "UNREFERENCED_MEDIA_ASSET:";
  if (body.starts_with(kAsset)) {
    return WarningPresentation{
        ack ? "backend.quality.asset_acknowledged" : "backend.quality.unreferenced_asset",
        {{"name", std::string(body.substr(kAsset.size()))}}};
  }
  struct Row {
    std::string_view body, key, ack_key;
  };
  // Both keys are written out because the acknowledged one is not always the plain key plus a
  // suffix, as the fact span row shows.
  static constexpr Row kRows[] = {
      {"SOURCE_TRUNCATED", "backend.quality.source_truncated",
       "backend.quality.source_truncated_acknowledged"},
      {"FACT_SPAN_UNAVAILABLE", "backend.quality.fact_span_unavailable",
       "backend.quality.fact_span_acknowledged"},
      {"PROPER_NOUN_NOT_RETAINED", "backend.quality.proper_noun_not_retained",
       "backend.quality.proper_noun_not_retained_acknowledged"},
      {"UNCONFIRMED_NOISE_REMOVAL", "backend.quality.noise_removal",
       "backend.quality.noise_removal_acknowledged"},
  };
  for (const auto& row : kRows) {
    if (row.body == body) return WarningPresentation{std::string(ack ? row.ack_key : row.key), {}};
  }
  return std::nullopt;
}

}  // namespace

WarningPresentation present_version_warning(std::string_view warning) {
  std::string_view body = warning;
  // Only one mark is removed. After a doubled mark the code reads "ACKNOWLEDGED", which fits no
  // form and gives an empty key.
  const bool ack = body.starts_with(kAcknowledgedWarningPrefix);
  if (ack) body.remove_prefix(kAcknowledgedWarningPrefix.size());
  const std::size_t colon = body.find(':');
  // Without a colon the position is npos and substr returns the whole body as the code, while
  // detail stays unset, which is different from an empty detail.
  const std::string_view code = body.substr(0, colon);
  std::optional<std::string_view> detail;
  if (colon != std::string_view::npos) detail = body.substr(colon + 1);
  if (auto p = parser_warning_presentation(code, detail, ack)) return std::move(*p);
  if (auto q = quality_warning_presentation(body, ack)) return std::move(*q);
  return {};
}

}  // namespace lorvex::library
