// Status labels and blocks: see labels.h.
#include "cli/output/labels.h"

#include <algorithm>
#include <cstdlib>
#include <initializer_list>

#include "cli/output/terminal.h"
#include "infra/i18n/catalog.h"

namespace lorvex::cli::output {
namespace {

// One table row: the stored values that share a label, the catalog key of its text and the colour
// code. An initializer_list does not own its elements, so rows are written in place in the call
// and must not be kept after it.
struct LabelRow {
  std::initializer_list<std::string_view> values;
  std::string_view key;
  std::string_view color;
};

// The shared pattern of the table-driven labels: a known value gives its painted text, an
// unknown one comes back as it is.
std::string table_label(std::string_view value, std::initializer_list<LabelRow> rows) {
  // Rows are tried in order and the first match wins, so a value listed twice would take the
  // earlier row.
  const bool color = color_enabled();
  for (const auto& row : rows) {
    for (std::string_view v : row.values) {
      if (v == value) {
        const std::string_view text = i18n::message_text(row.key);
        return color ? paint(row.color, text) : std::string(text);
      }
    }
  }
  // An unlisted value is returned without paint even when colour is on. An empty value ends here
  // too and stays empty, which is why callers that want "-" test for it first.
  return std::string(value);
}

// Here n counts pieces, not bytes: the three-byte "─" repeated 46 times gives 138 bytes but 46
// columns.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

}  // namespace

// The environment is read again on each call, so a change takes effect at once. Any other
// LORVEX_ASCII value, "0" included, does not force emoji: NO_COLOR and TERM are still checked.
bool rich_labels_enabled() {
  if (const char* ascii = std::getenv("LORVEX_ASCII")) {
    const std::string_view v(ascii);
    if (v == "1" || v == "true") return false;
  }
  // Being set is enough; an empty NO_COLOR also selects the ASCII prefixes.
  if (std::getenv("NO_COLOR") != nullptr) return false;
  if (const char* term = std::getenv("TERM"); term != nullptr && std::string_view(term) == "dumb") {
    return false;
  }
  return true;
}

// The prefix and the colour are decided separately, so all four combinations occur. With both
// colour and NO_COLOR set, "failed" becomes "[FAIL] " plus its text, and the paint covers the
// prefix as well.
std::string document_status_label(std::string_view content_status) {
  struct Row {
    std::string_view status, key, ascii, rich, color;
  };
  static constexpr Row kRows[] = {
      {"draft", "cli.table.status_draft_awaiting_cleaning", "[LOCAL] ", "\u26aa ", "36"},
      {"failed", "cli.table.status_parsing_failed", "[FAIL] ", "\U0001F534 ", "31"},
      {"discovered", "cli.table.status_discovered", "[NEW] ", "\u26aa ", "90"},
      {"pending_ocr", "cli.table.status_pending_ocr", "[OCR] ", "\U0001F7E1 ", "33"},
  };
  const bool color = color_enabled();
  for (const auto& row : kRows) {
    if (row.status != content_status) continue;
    std::string label(rich_labels_enabled() ? row.rich : row.ascii);
    label += i18n::message_text(row.key);
    return color ? paint(row.color, label) : label;
  }
  // Unlike table_label, an unlisted status is wrapped when colour is on: "parsed" gives the code 0
  // before it and the reset after it.
  return color ? paint("0", content_status) : std::string(content_status);
}

// "running" and "in_progress" share one row and so look the same. There is no "-" for an empty
// status here; it comes back empty.
std::string job_status_label(std::string_view status) {
  return table_label(
      status, {
                  {{"queued"}, "cli.table.job_status_queued", "33"},
                  {{"paused"}, "cli.table.job_status_paused", "33"},
                  {{"running", "in_progress"}, "cli.table.job_status_running", "36"},
                  {{"syncing"}, "cli.table.job_status_syncing", "36"},
                  {{"modified"}, "cli.table.job_status_modified", "33"},
                  {{"needs_review"}, "cli.table.job_status_needs_review", "33"},
                  {{"verification_pending"}, "cli.table.job_status_verification_pending", "33"},
                  {{"failed"}, "cli.table.job_status_failed", "31"},
                  {{"succeeded"}, "cli.table.job_status_succeeded", "32"},
                  {{"synced"}, "cli.table.job_status_synced", "32"},
                  {{"unpushed"}, "cli.table.job_status_unpushed", "90"},
                  {{"cancelled"}, "cli.table.job_status_cancelled", "90"},
                  {{"interrupted"}, "cli.table.job_status_interrupted", "90"},
              });
}

std::string push_action_label(std::string_view action) {
  return table_label(action, {
                                 {{"create"}, "cli.table.publish_action_create", "32"},
                                 {{"update"}, "cli.table.publish_action_update", "33"},
                                 {{"skip"}, "cli.table.publish_action_skip", "37"},
                                 {{"cancel"}, "cli.table.conflict_canceled", "31"},
                             });
}

// The empty value must be caught before the lookup, since table_label would hand back an empty
// string and leave the cell blank.
std::string publish_status_label(std::string_view status) {
  if (status.empty()) return "-";
  return table_label(status,
                     {
                         {{"saved", "active", "published"}, "cli.table.publish_status_saved", "32"},
                         {{"draft"}, "cli.table.publish_status_draft", "37"},
                         {{"unbound"}, "cli.table.publish_status_unbound", "90"},
                         {{"conflict"}, "cli.table.publish_status_conflict", "31"},
                     });
}

// "unknown" is a listed value with its own translated text; a value outside the table is shown as
// stored instead.
std::string index_status_label(std::string_view status) {
  if (status.empty()) return "-";
  return table_label(status,
                     {
                         {{"ready"}, "cli.table.index_status_ready", "32"},
                         {{"indexing", "processing"}, "cli.table.index_status_indexing", "36"},
                         {{"failed"}, "cli.table.index_status_failed", "31"},
                         {{"unknown"}, "cli.table.status_unknown", "37"},
                         {{"archived"}, "cli.table.index_status_archived", "90"},
                     });
}

// The result is a status word, not display text: "syncing" is a value job_status_label has a row
// for. The fallback is returned as given, even when it is empty.
std::string push_status_label(std::string_view status, std::string_view fallback) {
  if (status == "succeeded" || status.empty()) return std::string(fallback);
  if (status == "running") return "syncing";
  return std::string(status);
}

std::string workbench_mode_label(bool source_mode) {
  return std::string(i18n::message_text(source_mode
                                            ? "cli.workbench.types.source_physical_line_number_mode"
                                            : "cli.workbench.types.markdown_rich_text_preview"));
}

// The order of the tests is the rule. A parsed source with an empty content status is "Parsed",
// not "-", and "clean" reads "Parsed" once parsed but stays "clean" before that. The text has no
// colour and no added prefix.
std::string source_status_label(std::string_view content_status, bool parsed, bool ignored) {
  std::string_view key;
  if (ignored) {
    key = "cli.table.status_ignored";
  } else if (parsed) {
    key = content_status == "pending_ocr" ? "cli.table.status_pending_ocr"
                                          : "cli.table.status_parsed";
  } else if (content_status.empty()) {
    return "-";
  } else if (content_status == "draft") {
    key = "cli.table.status_draft_awaiting_cleaning";
  } else if (content_status == "failed") {
    key = "cli.table.status_parsing_failed";
  } else if (content_status == "discovered") {
    key = "cli.table.status_discovered";
  } else if (content_status == "pending_ocr") {
    key = "cli.table.status_pending_ocr";
  } else {
    return std::string(content_status);
  }
  return std::string(i18n::message_text(key));
}

// Plain text is handled apart from the table because its label comes from the message catalog at
// run time, while the other labels are fixed literals.
std::string source_format_label(std::string_view media_type) {
  if (media_type == "text/plain") {
    return std::string(i18n::message_text("cli.table.file_type_plain_text"));
  }
  struct Row {
    std::string_view media_type, label;
  };
  static constexpr Row kRows[] = {
      {"text/markdown", "\U0001F4CB Markdown"},
      {"application/pdf", "\U0001F4C4 PDF"},
      {"application/msword", "\U0001F4DD Word (.doc)"},
      {"application/epub+zip", "\U0001F4DA EPUB"},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document",
       "\U0001F4DD Word (.docx)"},
      {"application/vnd.openxmlformats-officedocument.presentationml.presentation",
       "\U0001F4CA PPT (.pptx)"},
  };
  for (const auto& row : kRows) {
    if (row.media_type == media_type) return std::string(row.label);
  }
  // Everything after the first slash is kept: "image/png" gives "png". A value ending in its slash
  // gives an empty label, and one without a slash is returned whole.
  const std::size_t slash = media_type.find('/');
  if (slash == std::string_view::npos) return std::string(media_type);
  return std::string(media_type.substr(slash + 1));
}

std::string render_title_box(std::string_view title, std::string_view subtitle) {
  const bool color = color_enabled();
  const std::size_t t = visible_width(title);
  const std::size_t u = visible_width(subtitle);
  // Widths are in terminal columns, not bytes. Taking the maximum also keeps inner - t and inner -
  // u below from wrapping round, as both are unsigned. With short texts the box is 42 + 4 margin
  // columns + 2 borders = 48 wide.
  const std::size_t inner = std::max({t, u, std::size_t{42}});
  const auto border = [&](std::string_view text) {
    return color ? paint("90", text) : std::string(text);
  };
  const std::string rule = repeat("\u2500", inner + 4);
  std::string out;
  out += border("\u250c" + rule + "\u2510\n");
  out += border("\u2502");
  out += "  ";
  out += title;
  out += std::string(inner - t, ' ');
  out += "  ";
  out += border("\u2502");
  out += '\n';
  out += border("\u2502");
  out += "  ";
  // The grey is opened by hand so that it covers the subtitle and its padding. It is closed before
  // the right border, which brings its own colour codes.
  if (color) out += "\x1b[90m";
  out += subtitle;
  out += std::string(inner - u, ' ');
  out += "  ";
  if (color) out += "\x1b[0m";
  out += border("\u2502");
  out += '\n';
  out += border("\u2514" + rule + "\u2518\n");
  return out;
}

// No colour test is needed, because paint returns the bare text when colour is off. The emoji
// stays in either case, whatever rich_labels_enabled says.
std::string format_hint(std::string_view text) {
  std::string out = "\U0001F4CA ";
  out += paint("90", text);
  out += '\n';
  return out;
}

}  // namespace lorvex::cli::output
