// Warning display texts: see warning_texts.h.
#include "cli/commands/warning_texts.h"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "infra/config/value_text.h"
#include "infra/i18n/format.h"

namespace lorvex::cli::commands {
namespace {

constexpr std::string_view kAcknowledged = "ACKNOWLEDGED:";

// One or more ASCII digits with an optional leading '+', within 64 bits; written back in plain
// decimal.
std::optional<std::string> number(std::string_view text) {
  const auto value = config::parse_unsigned_text(text);
  if (!value) return std::nullopt;
  return std::to_string(*value);
}

bool is_float(std::string_view text) {
  if (text.empty()) return false;
  const std::string copy(text);
  char* end = nullptr;
  std::strtod(copy.c_str(), &end);
  return end == copy.c_str() + copy.size();
}

std::string parser_key(std::string_view base, bool acknowledged) {
  std::string key = "backend.warning.parser.";
  key += base;
  if (acknowledged) key += "_acknowledged";
  return key;
}

std::optional<std::string> parser_warning(std::string_view code,
                                          std::optional<std::string_view> detail, bool ack) {
  using i18n::format_message;
  if (code == "IMAGE_OCR_PENDING" && !detail) {
    return format_message(parser_key("image_ocr_pending", ack), {});
  }
  if (code == "PDF_SCANNED_NO_TEXT" && !detail) {
    return format_message(parser_key("pdf_scanned_no_text", ack), {});
  }
  if (!detail) return std::nullopt;
  if (code == "PDF_UNLINKED_IMAGES") {
    if (auto n = number(*detail)) {
      return format_message(parser_key("pdf_unlinked_images", ack), {{"count", *n}});
    }
    return std::nullopt;
  }
  if (code == "HIDDEN_SHEET_SKIPPED") {
    return format_message(parser_key("hidden_sheet_skipped", ack), {{"name", *detail}});
  }
  if (code == "HIDDEN_ROWS_SKIPPED" || code == "UNLINKED_MEDIA_EXTRACTED") {
    const std::size_t colon = detail->find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto n = number(detail->substr(0, colon));
    if (!n) return std::nullopt;
    const std::string_view rest = detail->substr(colon + 1);
    if (code == "HIDDEN_ROWS_SKIPPED") {
      return format_message(parser_key("hidden_rows_skipped", ack),
                            {{"count", *n}, {"name", rest}});
    }
    if (rest != "word" && rest != "ppt" && rest != "xl") return std::nullopt;
    return format_message(parser_key("unlinked_media", ack), {{"count", *n}});
  }
  if (code == "LENGTH_OUT_OF_RANGE") {
    std::string_view fields[5];
    std::string_view rest = *detail;
    for (int i = 0; i < 4; ++i) {
      const std::size_t colon = rest.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      fields[i] = rest.substr(0, colon);
      rest = rest.substr(colon + 1);
    }
    fields[4] = rest;
    std::optional<std::string> numbers[4];
    for (int i = 0; i < 4; ++i) {
      numbers[i] = number(fields[i]);
      if (!numbers[i]) return std::nullopt;
    }
    if (!is_float(fields[4])) return std::nullopt;
    return format_message(parser_key("length_out_of_range", ack), {{"candidate", *numbers[0]},
                                                                   {"min", *numbers[1]},
                                                                   {"max", *numbers[2]},
                                                                   {"source", *numbers[3]},
                                                                   {"density", fields[4]}});
  }
  if (code == "CONTENT_UNAVAILABLE") {
    return format_message("backend.warning.parser.content_unavailable", {{"status", *detail}});
  }
  return std::nullopt;
}

std::optional<std::string> quality_warning(std::string_view body, bool ack) {
  using i18n::format_message;
  constexpr std::string_view kAsset = "UNREFERENCED_MEDIA_ASSET:";
  if (body.starts_with(kAsset)) {
    return format_message(
        ack ? "backend.quality.asset_acknowledged" : "backend.quality.unreferenced_asset",
        {{"name", body.substr(kAsset.size())}});
  }
  struct Row {
    std::string_view body, key, ack_key;
  };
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
    if (row.body == body) return format_message(ack ? row.ack_key : row.key, {});
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> warning_display_texts(const std::vector<std::string>& warnings) {
  std::vector<std::string> out;
  out.reserve(warnings.size());
  for (const std::string& warning : warnings) {
    std::string_view body = warning;
    const bool ack = body.starts_with(kAcknowledged);
    if (ack) body.remove_prefix(kAcknowledged.size());
    const std::size_t colon = body.find(':');
    const std::string_view code = body.substr(0, colon);
    std::optional<std::string_view> detail;
    if (colon != std::string_view::npos) detail = body.substr(colon + 1);
    if (auto text = parser_warning(code, detail, ack)) {
      out.push_back(std::move(*text));
    } else if (auto q = quality_warning(body, ack)) {
      out.push_back(std::move(*q));
    } else {
      out.push_back(warning);
    }
  }
  return out;
}

}  // namespace lorvex::cli::commands
