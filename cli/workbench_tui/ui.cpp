// The workbench's list screen: see ui.h.
#include "cli/workbench_tui/ui.h"

#include <algorithm>

#include "cli/output/labels.h"
#include "cli/output/terminal.h"
#include "cli/tui/screen_text.h"
#include "cli/workbench_tui/markdown.h"
#include "core/base/utf8.h"
#include "core/text/clean_tokens.h"
#include "infra/i18n/catalog.h"
#include "infra/i18n/format.h"

namespace lorvex::cli::workbench {
namespace {

using i18n::format_message;
using tui::cut_to_width;
using tui::pad_or_cut;
using tui::strip_control_chars;

using tui::msg;

// Grey separator between facts and hints in the detail pane. At d = 40 it is a two-column indent
// and 36 dashes, which leaves two columns free on the right. The comparison keeps d - 4 from
// wrapping on a very narrow pane, and the cut then handles widths smaller than the indent.
std::string rule_line(std::size_t d) {
  return cut_to_width("  \x1b[90m" + tui::repeat("-", d > 4 ? d - 4 : 0) + "\x1b[0m", d);
}

// Three status values are matched by exact text. Anything else, an unknown value included, ends at
// the last badge, so a new status needs its own branch here to be told apart.
std::string document_badge(const std::string& status) {
  if (status == "pending_ocr") return msg("cli.workbench.ui.status_ocr_pending");
  if (status == "failed") return msg("cli.workbench.ui.status_failed");
  if (status == "draft") return msg("cli.workbench.ui.status_draft_cyan");
  return msg("cli.workbench.ui.status_draft_gray");
}

// Picks an icon from the media type: a prefix test for images, an exact match for PDF and
// substring tests for the rest. The "text" test is broad and also catches types such as
// application/vnd.oasis.opendocument.text; a more specific type that contains "text" has to be
// tested before it.
std::string source_icon(const std::string& media) {
  // U+FE0F asks for the colour emoji form, since this picture character defaults to text
  // presentation.
  if (media.starts_with("image/")) return "\U0001F5BC\uFE0F";
  if (media == "application/pdf") return "\U0001F4C4";
  if (media.find("wordprocessingml") != std::string::npos ||
      media.find("msword") != std::string::npos) {
    return "\U0001F4DD";
  }
  if (media.find("presentationml") != std::string::npos) return "\U0001F4CA";
  if (media.find("markdown") != std::string::npos || media.find("text") != std::string::npos) {
    return "\U0001F4C3";
  }
  return "\U0001F4E6";
}

std::string job_badge(const std::string& type) {
  if (type == "ocr") return "\x1b[33m[OCR]\x1b[0m";
  if (type == "push") return msg("cli.workbench.ui.task_type_push_badge");
  if (type == "clean") return msg("cli.workbench.ui.task_type_clean_badge");
  if (type == "import") return msg("cli.workbench.ui.task_type_import_badge");
  return msg("cli.workbench.ui.task_type_default_badge");
}

// The tab decides first and the intent second, so an intent that belongs to another tab lands in
// the inner default: ModelTest on the Documents tab shows the general document shortcuts. Sources
// ignores the intent, and the outer default serves the Jobs tab.
std::string footer_shortcuts(const WorkbenchState& s) {
  switch (s.tab) {
    case WorkbenchTab::Documents:
      switch (s.intent) {
        case WorkbenchIntent::Read:
          return msg("cli.workbench.ui.fullscreen_reading_shortcuts");
        case WorkbenchIntent::Clean:
          return msg("cli.workbench.ui.clean_documents_shortcuts");
        case WorkbenchIntent::Ocr:
          return msg("cli.workbench.ui.ocr_documents_shortcuts");
        default:
          return msg("cli.workbench.ui.document_actions_shortcuts");
      }
    case WorkbenchTab::Sources:
      return msg("cli.workbench.ui.source_actions_shortcuts");
    case WorkbenchTab::Models:
      switch (s.intent) {
        case WorkbenchIntent::ModelSelect:
          return msg("cli.workbench.ui.select_default_cleanup_model_shortcuts");
        case WorkbenchIntent::ModelTest:
          return msg("cli.workbench.ui.test_connectivity_shortcuts");
        case WorkbenchIntent::ModelDelete:
          return msg("cli.workbench.ui.delete_model_configuration_shortcuts");
        default:
          return msg("cli.workbench.ui.model_actions_shortcuts");
      }
    default:
      switch (s.intent) {
        case WorkbenchIntent::JobsShow:
          return msg("cli.workbench.ui.task_list_view_diagnostics_footer");
        case WorkbenchIntent::JobsResume:
          return msg("cli.workbench.ui.task_list_resume_footer");
        case WorkbenchIntent::JobsRetry:
          return msg("cli.workbench.ui.task_list_resubmit_failed_footer");
        default:
          return msg("cli.workbench.ui.task_detail_actions_footer");
      }
  }
}

// Rounds to the nearest thousand, halves upwards: 1499 gives 1, 1500 gives 2, and anything below
// 500 gives 0.
std::size_t thousands(std::uint64_t v) { return static_cast<std::size_t>((v + 500) / 1000); }

// Appends the selected document's facts, the hint for the current intent, a heading and a window
// of its Markdown to out until it holds n lines. The caller must have checked that the cursor lies
// inside the filtered list, as the lookup has no check of its own. With a small n the fixed lines
// alone can exceed it; build_list_screen reads just the first N.
void document_detail(const WorkbenchState& s, std::size_t d, std::size_t n,
                     std::vector<std::string>& out) {
  // Two steps: document_cursor is a position in filtered_documents, and the value found there is
  // an index into documents.
  const DocumentRow& r = s.documents[s.filtered_documents[s.document_cursor]];
  // The title is filtered before the styling goes around it. Filtering the finished line would
  // also hit the escape characters of the styling itself.
  out.push_back(cut_to_width("  \x1b[1;97m" + strip_control_chars(r.title) + "\x1b[0m", d));
  out.push_back(cut_to_width(
      format_message("cli.workbench.ui.document_metadata_line",
                     {{"doc_id", strip_control_chars(r.id)},
                      {"doc_category", strip_control_chars(r.category)},
                      {"status_badge", output::document_status_label(r.content_status)}}),
      d));
  if (r.ai_cleaned)
    out.push_back(cut_to_width(msg("cli.workbench.ui.document_previously_cleaned_notice"), d));
  switch (s.intent) {
    case WorkbenchIntent::Read:
      out.push_back(cut_to_width(msg("cli.workbench.ui.open_rich_text_reader_hint"), d));
      break;
    case WorkbenchIntent::Ocr:
      out.push_back(cut_to_width(msg("cli.workbench.ui.run_ocr_transcription_hint"), d));
      break;
    case WorkbenchIntent::Clean: {
      // The totals are input plus the low and the high output estimate, shown in full; the parts
      // are shown in rounded thousands. Input 1200 with output 800 to 1500 gives totals of 2000
      // and 2700, and parts of 1, 1 and 2.
      const auto estimate = text::estimate_clean_tokens(s.preview_body);
      out.push_back(cut_to_width(
          format_message("cli.workbench.ui.document_length_token_estimate",
                         {{"total_chars", std::to_string(base::utf8_char_count(s.preview_body))},
                          {"est_min", std::to_string(estimate.input + estimate.output_min)},
                          {"est_max", std::to_string(estimate.input + estimate.output_max)},
                          {"inp", std::to_string(thousands(estimate.input))},
                          {"out_min", std::to_string(thousands(estimate.output_min))},
                          {"out_max", std::to_string(thousands(estimate.output_max))}}),
          d));
      // Without an active model the line still appears, with the default model's label in place of
      // a name.
      const auto model = active_model_name(s);
      out.push_back(cut_to_width(
          format_message("cli.workbench.ui.document_cleaning_model_action",
                         {{"model_label", model ? strip_control_chars(*model)
                                                : msg("cli.workbench.ui.default_model_label")}}),
          d));
      break;
    }
    default:
      break;
  }
  const std::string mode =
      msg(s.preview_mode == PreviewMode::Raw ? "cli.workbench.ui.markdown_raw_line_number_mode"
                                             : "cli.workbench.ui.markdown_rendered_preview_mode");
  const std::string head = "\u2500\u2500\u2500 " + mode + " \u2500\u2500\u2500\u2500 " +
                           msg("cli.workbench.ui.reader_scroll_hint") + " ";
  // Escape sequences are removed before measuring because they take no columns on screen; counting
  // them would make the dash fill too short.
  const std::size_t hw = output::visible_width(tui::strip_escape_sequences(head));
  // The 4 stands for the two-column indent and two free columns on the right. With d = 60 and a
  // 40-column head the fill is 16, so the line ends at column 58.
  const std::size_t fill = d > hw + 4 ? d - hw - 4 : 0;
  out.push_back(cut_to_width("  " + head + tui::repeat("\u2500", fill), d));
  // Leaves room for the indent added below, with a floor of 20. The renderers subtract their own
  // margins from this: d = 67 gives 63 here and 61 columns of rendered text. On a pane too narrow
  // for the floor, the cut in the loop trims the lines.
  const std::size_t body_width = std::max<std::size_t>(d > 4 ? d - 4 : 0, 20);
  const auto body = s.preview_mode == PreviewMode::Raw
                        ? render_numbered_source(s.preview_body, body_width)
                        : render_markdown_terminal(s.preview_body, body_width);
  // The whole body is laid out on each call and detail_scroll selects the part shown. Positions
  // past its end become empty lines, so scrolling too far shows blank space and does not read
  // outside body.
  for (std::size_t k = 0; out.size() < n; ++k) {
    const std::size_t line = s.detail_scroll + k;
    out.push_back(line < body.size() ? cut_to_width("  " + body[line], d) : std::string());
  }
}

}  // namespace

// An empty optional marks the categories label as active, and it compares unequal to each tab, so
// the other labels stay inactive. build_list_screen passes a real tab, which leaves the categories
// label inactive there.
std::string tab_bar_line(std::optional<WorkbenchTab> active) {
  const auto label = [](std::string_view on_key, std::string_view off_key, bool on) {
    return msg(on ? on_key : off_key);
  };
  std::string out = label("cli.workbench.ui.tab_categories_active",
                          "cli.workbench.ui.tab_categories_inactive", !active.has_value());
  out += " " + label("cli.workbench.ui.tab_documents_active",
                     "cli.workbench.ui.tab_documents_inactive", active == WorkbenchTab::Documents);
  out += " " + label("cli.workbench.ui.tab_sources_active", "cli.workbench.ui.tab_sources_inactive",
                     active == WorkbenchTab::Sources);
  out += " " + label("cli.workbench.ui.tab_models_active", "cli.workbench.ui.tab_models_inactive",
                     active == WorkbenchTab::Models);
  out += " " + label("cli.workbench.ui.tab_jobs_active", "cli.workbench.ui.tab_jobs_inactive",
                     active == WorkbenchTab::Jobs);
  return out;
}

// Returns exactly n lines, each passed through pad_or_cut for the given width. build_list_screen
// depends on both: it indexes the result up to N without a check, and its separator lines up
// because the left pane has a constant width.
std::vector<std::string> list_pane_lines(const WorkbenchState& s, std::size_t width,
                                         std::size_t n) {
  std::vector<std::string> out;
  // This index list, the cursor and the scroll offset must belong to the same tab. A new tab
  // therefore needs a case in the switch below as well, or it would use the document cursor.
  const auto& filtered = active_filtered(s);
  std::size_t cursor = 0, scroll = 0;
  switch (s.tab) {
    case WorkbenchTab::Sources:
      cursor = s.source_cursor;
      scroll = s.source_scroll;
      break;
    case WorkbenchTab::Models:
      cursor = s.model_cursor;
      scroll = s.model_scroll;
      break;
    case WorkbenchTab::Jobs:
      cursor = s.job_cursor;
      scroll = s.job_scroll;
      break;
    default:
      cursor = s.document_cursor;
      scroll = s.document_scroll;
      break;
  }
  // Sources keep a selection set of their own; the other tabs read selected_ids. Model and job
  // rows draw no checkbox, so the set matters here for documents and sources.
  const auto& selection = s.tab == WorkbenchTab::Sources ? s.selected_source_ids : s.selected_ids;
  const std::string blank(width, ' ');
  if (filtered.empty()) {
    out.push_back(pad_or_cut(msg("cli.workbench.ui.search_no_matches"), width));
    while (out.size() < n) out.push_back(blank);
    // With n = 0 the message pushed above is already one line too many, and this takes it away
    // again.
    out.resize(n);
    return out;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t pos = scroll + i;
    if (pos >= filtered.size()) {
      out.push_back(blank);
      continue;
    }
    // pos is the place in the filtered list and index the place in the full one. With scroll 5,
    // screen row 2 is pos 7 and shows the item that filtered[7] points to. The cursor is compared
    // with pos, since it too counts filtered items.
    const std::size_t index = filtered[pos];
    const bool on_cursor = pos == cursor;
    const std::string marker = on_cursor ? "\x1b[93;1m>\x1b[0m" : " ";
    // The mark is looked up by id and not by position, so it stays with its item when filtering or
    // scrolling moves the row.
    const auto checkbox = [&](const std::string& id) {
      return selection.contains(id) ? std::string("\x1b[92m[x]\x1b[0m")
                                    : std::string("\x1b[90m[ ]\x1b[0m");
    };
    std::string row;
    switch (s.tab) {
      case WorkbenchTab::Documents: {
        const auto& r = s.documents[index];
        row = " " + marker + " " + checkbox(r.id) + " " + document_badge(r.content_status) + " " +
              strip_control_chars(r.title);
        break;
      }
      case WorkbenchTab::Sources: {
        const auto& r = s.sources[index];
        row = " " + marker + " " + checkbox(r.id) + " " + source_icon(r.media_type) + " \x1b[90m" +
              output::source_status_label(r.content_status, r.parsed, r.ignored) + "\x1b[0m " +
              strip_control_chars(r.name);
        break;
      }
      case WorkbenchTab::Models: {
        const auto& r = s.models[index];
        row = " " + marker + " " +
              msg(r.active ? "cli.workbench.ui.provider_active_badge"
                           : "cli.workbench.ui.provider_standby_badge") +
              " \x1b[36m[" + strip_control_chars(r.model_type) + "]\x1b[0m \x1b[1;97m" +
              strip_control_chars(r.name) + "\x1b[0m";
        break;
      }
      case WorkbenchTab::Jobs: {
        const auto& r = s.jobs[index];
        row = " " + marker + " " + job_badge(r.task_type) + " " +
              output::job_status_label(r.status) + " " + strip_control_chars(r.target);
        break;
      }
    }
    if (on_cursor) row = "\x1b[48;5;238m" + row + "\x1b[0m";
    out.push_back(pad_or_cut(row, width));
  }
  return out;
}

// Returns at least n lines for the item under the cursor, or guidance when there is none. Lines
// are not padded to d and there can be more than n of them; build_list_screen takes the first N
// and cuts each joined line, so the right edge needs no padding.
std::vector<std::string> detail_pane_lines(const WorkbenchState& s, std::size_t d, std::size_t n) {
  std::vector<std::string> out;
  const auto& filtered = active_filtered(s);
  std::size_t cursor = 0;
  switch (s.tab) {
    case WorkbenchTab::Sources:
      cursor = s.source_cursor;
      break;
    case WorkbenchTab::Models:
      cursor = s.model_cursor;
      break;
    case WorkbenchTab::Jobs:
      cursor = s.job_cursor;
      break;
    default:
      cursor = s.document_cursor;
      break;
  }
  // Covers an empty list as well as a cursor left beyond the end of a shortened one. Both show the
  // empty-list guidance, and the early return protects the index lookups below.
  if (cursor >= filtered.size()) {
    switch (s.tab) {
      case WorkbenchTab::Documents:
        for (auto key : {"cli.workbench.ui.empty_documents_message",
                         "cli.workbench.ui.empty_documents_import_hint",
                         "cli.workbench.ui.source_import_cli_example",
                         "cli.workbench.ui.global_shortcuts_help_hint"}) {
          out.push_back(msg(key));
        }
        break;
      case WorkbenchTab::Sources:
        for (auto key : {"cli.workbench.ui.empty_sources_message",
                         "cli.workbench.ui.source_import_command_hint",
                         "cli.workbench.ui.source_management_hint"}) {
          out.push_back(msg(key));
        }
        break;
      case WorkbenchTab::Models:
        for (auto key : {"cli.workbench.ui.no_third_party_cleaning_models",
                         "cli.workbench.ui.add_model_terminal_command",
                         "cli.workbench.ui.supported_https_providers"}) {
          out.push_back(msg(key));
        }
        break;
      case WorkbenchTab::Jobs:
        out.push_back(msg("cli.workbench.ui.no_task_selected"));
        break;
    }
    while (out.size() < n) out.emplace_back();
    return out;
  }
  const std::size_t index = filtered[cursor];
  switch (s.tab) {
    case WorkbenchTab::Documents:
      // Receives the state rather than the index and repeats the lookup itself, which is sound
      // because the cursor has been checked above.
      document_detail(s, d, n, out);
      break;
    case WorkbenchTab::Sources: {
      const auto& r = s.sources[index];
      out.push_back(cut_to_width("  \x1b[1;97m" + strip_control_chars(r.name) + "\x1b[0m", d));
      out.push_back(
          cut_to_width(format_message("cli.workbench.ui.source_id_format_line",
                                      {{"src_id", strip_control_chars(r.id)},
                                       {"src_media_type", strip_control_chars(r.media_type)}}),
                       d));
      out.push_back(cut_to_width(format_message("cli.workbench.ui.source_path_line",
                                                {{"src_path", strip_control_chars(r.path)}}),
                                 d));
      out.push_back(cut_to_width(format_message("cli.workbench.ui.source_fingerprint_line",
                                                {{"src_hash", strip_control_chars(r.hash)}}),
                                 d));
      out.push_back(rule_line(d));
      // Fixed messages are pushed without a cut; build_list_screen cuts the joined line at W. The
      // lines built from data are cut to the pane here.
      out.push_back(msg("cli.workbench.ui.source_file_ready_notice"));
      out.push_back(msg("cli.workbench.ui.parse_source_as_document_hint"));
      break;
    }
    case WorkbenchTab::Models: {
      const auto& r = s.models[index];
      out.push_back(cut_to_width(format_message("cli.workbench.ui.provider_name_line",
                                                {{"m_name", strip_control_chars(r.name)}}),
                                 d));
      out.push_back(cut_to_width(
          format_message(
              "cli.workbench.ui.provider_status_type_line",
              {{"status_label", msg(r.active ? "cli.workbench.ui.model_active_default_badge"
                                             : "cli.workbench.ui.model_inactive_standby_badge")},
               {"m_provider_type", strip_control_chars(r.provider_type)}}),
          d));
      out.push_back(
          cut_to_width(format_message("cli.workbench.ui.provider_model_name_line",
                                      {{"m_model_name", strip_control_chars(r.model_name)}}),
                       d));
      out.push_back(cut_to_width(format_message("cli.workbench.ui.provider_endpoint_line",
                                                {{"m_endpoint", strip_control_chars(r.endpoint)}}),
                                 d));
      out.push_back(rule_line(d));
      // The facts above are the same for each intent and just this last hint changes. Intents of
      // other tabs fall to the general action hints.
      switch (s.intent) {
        case WorkbenchIntent::ModelSelect:
          out.push_back(msg("cli.workbench.ui.set_default_cleaning_model_hint"));
          break;
        case WorkbenchIntent::ModelTest:
          out.push_back(msg("cli.workbench.ui.test_model_connectivity_hint"));
          break;
        case WorkbenchIntent::ModelDelete:
          out.push_back(msg("cli.workbench.ui.confirm_delete_provider_config"));
          break;
        default:
          out.push_back(msg("cli.workbench.ui.provider_config_action_hints"));
          break;
      }
      break;
    }
    case WorkbenchTab::Jobs: {
      // Job values come from the vault's task tables; they pass the control-character filter
      // like every other text from data.
      const auto& r = s.jobs[index];
      out.push_back(cut_to_width(
          format_message("cli.workbench.ui.task_id_label", {{"j_id", strip_control_chars(r.id)}}),
          d));
      out.push_back(cut_to_width(
          format_message(
              "cli.workbench.ui.task_type_and_status",
              {{"j_task_type", strip_control_chars(r.task_type)},
               {"status_label", output::job_status_label(strip_control_chars(r.status))}}),
          d));
      out.push_back(cut_to_width(format_message("cli.workbench.ui.associated_target_label",
                                                {{"j_target", strip_control_chars(r.target)}}),
                                 d));
      // A job without a remote id shows "-" so that the message's placeholder is still filled.
      out.push_back(cut_to_width(
          format_message(
              "cli.workbench.ui.retry_count_and_remote_job_id",
              {{"j_attempts", std::to_string(r.attempts)},
               {"j_remote_id_as_deref", r.remote_id ? strip_control_chars(*r.remote_id) : "-"}}),
          d));
      // The line exists only for jobs that carry an error code, so the separator and the hint sit
      // one line higher without it.
      if (r.error_code) {
        out.push_back(cut_to_width(format_message("cli.workbench.ui.error_code_label",
                                                  {{"err", strip_control_chars(*r.error_code)}}),
                                   d));
      }
      out.push_back(rule_line(d));
      switch (s.intent) {
        case WorkbenchIntent::JobsResume:
          out.push_back(msg("cli.workbench.ui.resume_and_continue_task_hint"));
          break;
        case WorkbenchIntent::JobsRetry:
          out.push_back(msg("cli.workbench.ui.resubmit_task_hint"));
          break;
        default:
          out.push_back(msg("cli.workbench.ui.task_action_hints"));
          break;
      }
      break;
    }
  }
  while (out.size() < n) out.emplace_back();
  return out;
}

// Builds the frame from top to bottom: header, optional search line, N body rows, footer, then
// empty lines up to rows - 2. The picker is drawn last because it writes over finished lines.
// Widths derive from W, two columns less than the terminal, so 120 columns give lines of at most
// 118.
std::vector<std::string> build_list_screen(const WorkbenchState& s, std::size_t columns,
                                           std::size_t rows) {
  const std::size_t W = columns >= 2 ? columns - 2 : 0;
  // The line stays after search input has ended for as long as a query is set, so the reason for a
  // shortened list remains visible.
  const bool search_line = s.search_active || !s.search_query.empty();
  const std::size_t N = visible_list_rows(s, rows);
  std::vector<std::string> frame;
  // Header.
  std::string header = " \x1b[1;97m\U0001F4C1 " + strip_control_chars(s.vault_name) + "\x1b[0m  " +
                       tab_bar_line(s.tab) + " ";
  if (s.intent != WorkbenchIntent::None) {
    header += format_message("cli.workbench.ui.enter_to_execute_intent",
                             {{"intent_action_name", action_name(s.intent)}});
  }
  // One category is shown by name, several by their number: three filters put the category-count
  // text for "3" into the same message. With none, nothing is added. Taking the first element is
  // valid because the size was checked.
  if (s.category_filters.size() == 1) {
    header += format_message("cli.workbench.ui.active_category_filter",
                             {{"label", strip_control_chars(*s.category_filters.begin())}});
  } else if (s.category_filters.size() > 1) {
    header += format_message(
        "cli.workbench.ui.active_category_filter",
        {{"label", format_message(
                       "cli.workbench.ui.category_count",
                       {{"category_filters_count", std::to_string(s.category_filters.size())}})}});
  }
  if (s.status_filter == DocumentStatusFilter::PendingOcr) {
    header += " \x1b[36m[" + msg("cli.workbench.types.pending_ocr_filter") + "]\x1b[0m";
  } else if (s.status_filter == DocumentStatusFilter::Draft) {
    header += " \x1b[36m[" + msg("cli.workbench.types.draft_filter") + "]\x1b[0m";
  }
  // The count is the size of the set, not of the visible rows, so selected items hidden by a
  // filter still count. Selected documents also stay counted on the Models and Jobs tabs, which
  // read the same set.
  const auto& selection = s.tab == WorkbenchTab::Sources ? s.selected_source_ids : s.selected_ids;
  if (!selection.empty()) {
    header += format_message("cli.workbench.ui.selected_item_count",
                             {{"selected_ids_count", std::to_string(selection.size())}});
  }
  frame.push_back(cut_to_width("\x1b[48;5;236m" + header + "\x1b[0m", W));
  if (search_line) {
    frame.push_back(
        cut_to_width(format_message("cli.workbench.ui.search_filter_prompt",
                                    {{"search_query", strip_control_chars(s.search_query)}}),
                     W));
  }
  // Body.
  const bool two_panes = W >= 100;
  // Integer division rounds the list pane down and the detail pane takes the rest: W = 120 gives L
  // = 38 and D = 81. The smallest split, W = 100, gives 32 and 67.
  const std::size_t L = two_panes ? W * 32 / 100 : W;
  // The 1 is the column of the "|" separator, so L + 1 + D equals W. Below 100 columns D is 0 and
  // the detail pane is not built at all.
  const std::size_t D = two_panes ? W - L - 1 : 0;
  const auto list = list_pane_lines(s, L, N);
  std::vector<std::string> detail;
  if (two_panes) detail = detail_pane_lines(s, D, N);
  for (std::size_t i = 0; i < N; ++i) {
    if (two_panes) {
      frame.push_back(
          cut_to_width(list[i] + "\x1b[90m|\x1b[0m" + (i < detail.size() ? detail[i] : ""), W));
    } else {
      frame.push_back(cut_to_width(list[i], W));
    }
  }
  // Footer.
  std::string footer;
  // One line serves three purposes in a fixed order: a status message hides the move prompt, and
  // either hides the shortcuts. Errors are bright red, other messages bright green.
  if (s.status_message) {
    footer = " \x1b[" + std::string(s.status_message->is_error ? "91;1" : "92;1") + "m\U0001F514 " +
             strip_control_chars(s.status_message->text) + "\x1b[0m";
  } else if (s.move_prompt) {
    // The prompt's own styling stays; only the typed text is filtered.
    footer = " \x1b[92;1m\U0001F514 " + msg("cli.workbench.categories.prompt_move") +
             strip_control_chars(*s.move_prompt) + "\u2581\x1b[0m";
  } else {
    footer = " \x1b[90m" + footer_shortcuts(s) + "\x1b[0m";
  }
  frame.push_back(cut_to_width("\x1b[48;5;236m" + footer + "\x1b[0m", W));
  // Padding adds lines and removes none, so the frame can be longer than the target if the parts
  // above already are. A 24-row terminal gives a target of 22.
  const std::size_t target = rows >= 2 ? rows - 2 : 0;
  while (frame.size() < target) frame.emplace_back();
  // This has to follow the padding: the picker replaces existing lines and adds none, so on a
  // shorter frame the lower part of its box would be missing.
  if (s.picker) overlay_category_picker(s, frame, columns, rows);
  return frame;
}

// Draws the picker as a centred box over a finished frame, changing its lines in place. Without an
// open picker, or on a terminal too small for a border, the frame stays as it was.
void overlay_category_picker(const WorkbenchState& s, std::vector<std::string>& frame,
                             std::size_t columns, std::size_t rows) {
  if (!s.picker) return;
  const CategoryPicker& p = *s.picker;
  // The box is at most 48 by 16 and shrinks with the terminal. For 120 columns and 40 rows it has
  // full size, with L = (118 - 48) / 2 = 35 and top = (39 - 16) / 2 = 11.
  const std::size_t W = std::min<std::size_t>(columns > 6 ? columns - 6 : 0, 48);
  const std::size_t H = std::min<std::size_t>(rows > 5 ? rows - 5 : 0, 16);
  // Must come before inner is computed, as W - 2 would wrap to a huge unsigned value and the
  // borders would be repeated that often.
  if (W < 2 || H < 2) return;
  const std::size_t inner = W - 2;
  // The first comparison guards both subtractions: they run only when the usable width is larger
  // than W. Otherwise the offset is 0 and the box starts at the left edge. The next line does the
  // same for the rows.
  const std::size_t L = ((columns > 2 ? columns - 2 : 0) > W ? (columns - 2) - W : 0) / 2;
  const std::size_t top = ((rows > 1 ? rows - 1 : 0) > H ? (rows - 1) - H : 0) / 2;
  const auto matches = tui::pick_list_matches(p.list);
  // cursor_index counts picker rows, with 0 reserved for the "all categories" row. Checks are held
  // by name, so they stay with a category when the typed filter changes the matches.
  const auto item_row = [&](std::size_t cursor_index, const std::string& name) {
    const bool on = p.cursor == cursor_index;
    return std::string(on ? "\x1b[48;5;238m" : "") + (on ? "> " : "  ") +
           (p.checked.contains(name) ? "\x1b[92m[x]\x1b[0m " : "[ ] ") + strip_control_chars(name) +
           "\x1b[0m";
  };
  std::vector<std::string> box;
  box.push_back("\u250c" + tui::repeat("\u2500", inner) + "\u2510");
  box.push_back("\u2502" +
                pad_or_cut(format_message("cli.workbench.ui.category_selection_prompt",
                                          {{"modal_search", strip_control_chars(p.list.filter)}}),
                           inner) +
                "\u2502");
  box.push_back("\u251c" + tui::repeat("\u2500", inner) + "\u2524");
  box.push_back("\u2502" +
                pad_or_cut(format_message("cli.workbench.ui.all_categories_clear_filters",
                                          {{"bg", p.cursor == 0 ? "\x1b[48;5;238m" : ""},
                                           {"mark", p.cursor == 0 ? "> " : "  "}}),
                           inner) +
                "\u2502");
  // Starts at 4 for the lines already in the box and leaves one for the bottom border. H = 16
  // gives rows 4 to 14, so 4 + 11 + 1 = 16 lines. Match k answers to cursor k + 1, and rows beyond
  // the last match stay empty inside the border.
  for (std::size_t row = 4, k = 0; row + 1 < H; ++row, ++k) {
    const std::string content = k < matches.size() ? item_row(k + 1, std::string(matches[k])) : "";
    box.push_back("\u2502" + pad_or_cut(content, inner) + "\u2502");
  }
  box.push_back("\u2514" + tui::repeat("\u2500", inner) + "\u2518");
  // The second condition stops at the end of the frame, so a box that reaches further down is
  // clipped and no line is added.
  for (std::size_t i = 0; i < box.size() && top + i < frame.size(); ++i) {
    std::string& line = frame[top + i];
    std::string head = output::truncate_ansi(line, L);
    const std::size_t hw = output::visible_width(head);
    // A line shorter than L is filled with spaces; otherwise the left border would slip to the
    // left on empty lines.
    if (hw < L) head.append(L - hw, ' ');
    // The new line is the old text up to column L followed by the box. What stood to the right of
    // the box is not carried over.
    line = head + "\x1b[1;97;48;5;236m" + box[i] + "\x1b[0m";
  }
}

}  // namespace lorvex::cli::workbench
