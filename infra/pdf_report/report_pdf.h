// PDF reports: `render_report_pdf` turns a title, an optional subtitle and a Markdown body into
// the bytes of an A4 PDF with the report fonts embedded as subsets. It lays out the header (the
// centred bold title, the subtitle, a grey rule), the body (report_layout.h) and a centred page
// number "n / N" on every page, and refuses a report with a table wider than 8 columns or one
// that lays out to more than 40 pages before any PDF is written. The document's title is the
// report title, its creator "LorVEX" and its language "zh-CN".
//
// Synchronous; calls may run at once on several threads (they share only the process-wide font
// bytes of report_fonts.h).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "infra/pdf_report/report_fonts.h"

namespace lorvex::pdf_report {

inline constexpr std::size_t kMaxReportColumns = 8;
inline constexpr std::size_t kMaxReportPages = 40;

struct ReportTooLong {
  std::size_t pages = 0;
};
struct ReportTooWide {
  std::size_t columns = 0;
};
struct ReportFailed {};
using PdfReportError = std::variant<ReportTooLong, ReportTooWide, ReportFailed>;

// The texts arrive trimmed and within the tool's limits.
std::expected<std::vector<std::uint8_t>, PdfReportError> render_report_pdf(
    std::string_view title, std::string_view markdown, std::optional<std::string_view> subtitle);

// The same with the given fonts (none: the general failure), for tests and benchmarks.
std::expected<std::vector<std::uint8_t>, PdfReportError> render_report_pdf_with(
    const ReportFonts* fonts, std::string_view title, std::string_view markdown,
    std::optional<std::string_view> subtitle);

}  // namespace lorvex::pdf_report
