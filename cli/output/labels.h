// Status labels, the boxed title of an empty list and the hint line under a table.
//
// A label turns a stored status value into translated display text of the active interface
// language, painted when colour is enabled. Values are matched exactly (case-sensitive); an
// unknown value passes through unchanged. Label texts carry their own symbols; the document
// status label adds an emoji or a bracketed ASCII prefix chosen by `rich_labels_enabled`, which
// is a separate decision from colour: output redirected to a file keeps its emoji.
#pragma once

#include <string>
#include <string_view>

namespace lorvex::cli::output {

// LORVEX_ASCII exactly "1" or "true", NO_COLOR set, or TERM exactly "dumb" -> no; else yes.
bool rich_labels_enabled();

std::string document_status_label(std::string_view content_status);
std::string job_status_label(std::string_view status);
std::string push_action_label(std::string_view action);
std::string publish_status_label(std::string_view status);
std::string index_status_label(std::string_view status);
// "succeeded" or empty -> fallback; "running" -> "syncing"; anything else itself.
std::string push_status_label(std::string_view status, std::string_view fallback);
std::string workbench_mode_label(bool source_mode);

// The status word of one source: ignored wins, then parsed (with "pending_ocr" kept apart),
// then the content status of its first document ("-" when it has none).
std::string source_status_label(std::string_view content_status, bool parsed, bool ignored);

// The format label of a recorded media type ("📄 PDF", ..., or the subtype after the '/').
std::string source_format_label(std::string_view media_type);

// A four-line box around a title and a grey subtitle, at least 48 columns wide.
std::string render_title_box(std::string_view title, std::string_view subtitle);
// "📊 " and the text painted grey, with a line break.
std::string format_hint(std::string_view text);

}  // namespace lorvex::cli::output
