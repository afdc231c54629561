// Workbench state, lists and derived values: see workbench_state.h.
#include "cli/workbench_tui/workbench_state.h"

#include <algorithm>
#include <array>
#include <filesystem>

#include "cli/commands/error_texts.h"
#include "cli/output/labels.h"
#include "cli/tui/pick_list.h"
#include "cli/tui/screen_text.h"
#include "core/base/utf8.h"
#include "infra/i18n/catalog.h"
#include "infra/i18n/format.h"
#include "infra/library/document_reads.h"
#include "infra/library/import_tasks.h"
#include "infra/library/source_status.h"
#include "infra/library/task_lists.h"
#include "infra/providers/provider_store.h"

namespace lorvex::cli::workbench {
namespace {

using tui::msg;

// The last component of a path, trailing separators ignored; the whole path when that is no
// name (a root, "..").
std::string source_name(const std::string& path) {
  std::string trimmed = path;
  // Stops at one character, so "/" survives the trimming; its last component is then empty and the
  // test below returns the path unchanged. "/data/docs//" becomes "/data/docs" and yields "docs".
  while (trimmed.size() > 1 && (trimmed.back() == '/' || trimmed.back() == '\\'))
    trimmed.pop_back();
  const auto cut = trimmed.find_last_of("/\\");
  std::string last = cut == std::string::npos ? trimmed : trimmed.substr(cut + 1);
  // The two-character test catches a drive root: "C:\" is trimmed to "C:", which has no separator
  // left, and the untrimmed path is returned instead.
  if (last.empty() || last == ".." || last == "." || (last.size() == 2 && last[1] == ':')) {
    return path;
  }
  return last;
}

// Brings the cursor back into the list, then moves the window just far enough to contain it. With
// 30 rows, 10 visible, cursor 12 and scroll 0, scroll becomes 12 + 1 - 10 = 3, so rows 3 to 12
// show. `visible` must be at least 1: with 0, the last branch would put scroll one past the
// cursor. An empty list resets both values to 0.
void clamp_list(std::size_t& cursor, std::size_t& scroll, std::size_t count, std::size_t visible) {
  cursor = count == 0 ? 0 : std::min(cursor, count - 1);
  if (cursor == 0) {
    scroll = 0;
  } else if (cursor < scroll) {
    scroll = cursor;
  } else if (cursor >= scroll + visible) {
    scroll = cursor + 1 - visible;
  }
}

// Failures come back as display text rather than as an error, so the caller shows and caches them
// exactly like a real body.
std::string read_preview_body(vault::Vault& vault, const std::string& id) {
  auto versions = library::list_document_versions(vault, id);
  if (!versions) return msg("cli.workbench.mod.unable_to_read_version_info");
  if (versions->empty()) return msg("cli.workbench.mod.document_has_no_versions");
  // Picks by `version_no`, so the order in which the library lists versions does not matter. The
  // empty check above must stay ahead of this, because `newest` is dereferenced without another
  // test.
  const auto newest =
      std::max_element(versions->begin(), versions->end(),
                       [](const auto& a, const auto& b) { return a.version_no < b.version_no; });
  auto markdown = library::read_version_markdown(vault, newest->id);
  if (!markdown) {
    return i18n::format_message(
        "cli.workbench.mod.failed_to_decrypt_body",
        {{"error", std::string(commands::vault_error_message(markdown.error()))}});
  }
  // A body of nothing but white space trims to empty and gets the "empty" message, so the pane is
  // not left blank without a reason.
  const std::string trimmed(tui::trim_white(*markdown));
  return trimmed.empty() ? msg("cli.workbench.mod.document_version_body_empty") : trimmed;
}

}  // namespace

// An intent without its own case falls to the default and gives an empty text, so a new enumerator
// needs a case here to be named.
std::string action_name(WorkbenchIntent intent) {
  switch (intent) {
    case WorkbenchIntent::Read:
      return msg("cli.workbench.types.full_screen_document_reading");
    case WorkbenchIntent::Clean:
      return msg("cli.workbench.types.document_cleanup_command");
    case WorkbenchIntent::Ocr:
      return msg("cli.workbench.types.visual_transcription_process_ocr");
    case WorkbenchIntent::ModelSelect:
      return msg("cli.workbench.types.set_default_model_model_select");
    case WorkbenchIntent::ModelTest:
      return msg("cli.workbench.types.test_model_connectivity_model_test");
    case WorkbenchIntent::ModelDelete:
      return msg("cli.workbench.types.delete_model_configuration_model_delete");
    case WorkbenchIntent::JobsShow:
      return msg("cli.workbench.types.view_job_diagnostics_jobs_show");
    case WorkbenchIntent::JobsResume:
      return msg("cli.workbench.types.resume_continue_job_jobs_resume");
    case WorkbenchIntent::JobsRetry:
      return msg("cli.workbench.types.retry_failed_job_jobs_retry");
    default:
      return {};
  }
}

std::string vault_display_name(const std::string& vault_path) {
  // `filename()` is empty for a path that ends in a separator; that case, like invalid UTF-8,
  // falls back to the path as given.
  const std::string name = std::filesystem::path(vault_path).filename().string();
  if (name.empty() || !base::is_valid_utf8(name)) return vault_path;
  return name;
}

std::vector<DocumentRow> load_document_rows(vault::Vault& vault) {
  std::vector<DocumentRow> out;
  auto docs = library::list_documents(vault);
  if (!docs) return out;
  const std::string default_label = msg("cli.workbench.mod.default_label");
  for (const auto& d : *docs) {
    // The default label is stored in the row itself, so searching and the category filter in
    // `refilter` match uncategorized documents by this translated text, not by an empty string.
    DocumentRow row{d.id, d.title, d.category_name.empty() ? default_label : d.category_name,
                    d.content_status, false};
    // The versions are listed once per document. When that fails the row is still kept, with
    // `ai_cleaned` left false.
    if (auto versions = library::list_document_versions(vault, d.id)) {
      row.ai_cleaned = std::any_of(versions->begin(), versions->end(),
                                   [](const auto& v) { return v.kind == "ai_cleaned"; });
    }
    out.push_back(std::move(row));
  }
  return out;
}

std::vector<SourceRow> load_source_rows(vault::Vault& vault) {
  std::vector<SourceRow> out;
  auto sources = library::list_sources_with_status(vault);
  if (!sources) return out;
  for (const auto& s : *sources) {
    SourceRow row;
    row.id = s.id;
    if (s.paths.empty()) {
      // A source without any recorded path keeps an empty `path` and gets this fixed name, which
      // the search can also find.
      row.name = "source_raw";
    } else {
      // Only the first path goes into the row, so further paths of the same source are neither
      // shown nor searched.
      row.path = s.paths.front();
      row.name = source_name(row.path);
    }
    row.media_type = s.media_type;
    row.hash = s.source_hash;
    row.content_status = s.content_status;
    row.parsed = s.parsed;
    row.ignored = s.ignored;
    out.push_back(std::move(row));
  }
  return out;
}

std::vector<ModelRow> load_model_rows(vault::Vault& vault) {
  std::vector<ModelRow> out;
  auto providers = providers::list_provider_configs(vault);
  if (!providers) return out;
  for (const auto& p : *providers) {
    out.push_back({p.id, p.name, p.model_type, p.provider_type, p.endpoint.value_or(""),
                   p.model_name, p.is_active});
  }
  return out;
}

// Merges four task lists into one, in the order push, OCR, processing, import. A list that cannot
// be read is left out and the others still load. Push and OCR come before the general processing
// list because their rows carry the remote id; `seen` then drops the processing row with the same
// id, which would have none.
std::vector<JobRow> load_job_rows(vault::Vault& vault) {
  std::vector<JobRow> out;
  std::set<std::string> seen;
  if (auto push = library::list_push_tasks(vault)) {
    for (const auto& t : *push) {
      // The execution status of a push task is its own status here; "running" reads as syncing.
      out.push_back({t.id, "push", t.document_id, output::push_status_label("", t.status),
                     t.remote_task_id, std::nullopt, 1});
      seen.insert(t.id);
    }
  }
  if (auto ocr = library::list_account_ocr_tasks(vault)) {
    for (const auto& t : *ocr) {
      out.push_back({t.id, "ocr", t.source_id.value_or(""), t.status, t.remote_job_id, t.error_code,
                     t.attempts});
      seen.insert(t.id);
    }
  }
  if (auto tasks = library::list_processing_tasks(vault)) {
    for (const auto& t : *tasks) {
      // Skips ids already added from the push or OCR lists, and repeats within this list too,
      // since each added id is inserted below.
      if (seen.contains(t.id)) continue;
      out.push_back(
          {t.id, t.task_type, t.document_id, t.status, std::nullopt, t.error_code, t.attempts});
      seen.insert(t.id);
    }
  }
  if (auto imports = library::list_import_tasks(vault)) {
    for (const auto& t : *imports) {
      std::string target;
      if (!t.root_paths.empty()) {
        target = t.root_paths.front();
        // The first root stands for the whole import and the rest are counted: three roots
        // starting with "/a" give "/a (+2)". Without roots the target stays empty.
        if (t.root_paths.size() > 1) {
          target += " (+" + std::to_string(t.root_paths.size() - 1) + ")";
        }
      }
      out.push_back({t.id, "import", target, t.status, std::nullopt, t.error_code, 0});
    }
  }
  return out;
}

// Afterwards the `filtered_*` lists still hold indices into the old rows, so `refilter` or
// `compute_derived` must run before they are used. The selections and `preview_cache` are not
// touched. Search keys go with the old rows and are made again on the next search.
void load_all_lists(WorkbenchState& state) {
  state.documents = load_document_rows(*state.vault);
  state.sources = load_source_rows(*state.vault);
  state.models = load_model_rows(*state.vault);
  state.jobs = load_job_rows(*state.vault);
}

void toggle_selection(std::set<std::string>& selection, const std::string& id) {
  // `erase` returns the number of ids removed, so the insert happens only when the id was not
  // selected.
  if (!selection.erase(id)) selection.insert(id);
}

std::vector<std::string> document_targets(const std::set<std::string>& selection,
                                          const std::vector<std::size_t>& filtered,
                                          const std::vector<DocumentRow>& rows,
                                          std::size_t cursor) {
  // A selection wins over the cursor and is not checked against the filter, so selected documents
  // that the current search hides are still included.
  if (!selection.empty()) return {selection.begin(), selection.end()};
  // `filtered` holds indices into `rows`, so both must come from the same load. The bounds test
  // also covers an empty list, where the cursor is 0.
  if (cursor < filtered.size()) return {rows[filtered[cursor]].id};
  return {};
}

std::vector<std::string> source_targets(const WorkbenchState& state) {
  if (!state.selected_source_ids.empty()) {
    return {state.selected_source_ids.begin(), state.selected_source_ids.end()};
  }
  // Same precedence as `document_targets`: the cursor row counts only when nothing is selected,
  // and an empty filtered list gives no target.
  if (state.source_cursor < state.filtered_sources.size()) {
    return {state.sources[state.filtered_sources[state.source_cursor]].id};
  }
  return {};
}

std::size_t visible_list_rows(const WorkbenchState& state, std::size_t rows) {
  const bool search_line = state.search_active || !state.search_query.empty();
  const std::size_t reserve = search_line ? 5 : 4;
  // The comparison comes before the subtraction because `size_t` would wrap on a tiny terminal. 24
  // lines give 20 rows, or 19 with the search line; 3 lines give 0, raised to the minimum of 1
  // that `clamp_list` relies on.
  return std::max<std::size_t>(rows > reserve ? rows - reserve : 0, 1);
}

// Returns a reference into the state, so callers can move the cursor through it. Documents is the
// default case here, in `active_scroll` and in `active_filtered`; a new tab needs a case in all
// three or it would share the documents' values.
std::size_t& active_cursor(WorkbenchState& s) {
  switch (s.tab) {
    case WorkbenchTab::Sources:
      return s.source_cursor;
    case WorkbenchTab::Models:
      return s.model_cursor;
    case WorkbenchTab::Jobs:
      return s.job_cursor;
    default:
      return s.document_cursor;
  }
}

std::size_t& active_scroll(WorkbenchState& s) {
  switch (s.tab) {
    case WorkbenchTab::Sources:
      return s.source_scroll;
    case WorkbenchTab::Models:
      return s.model_scroll;
    case WorkbenchTab::Jobs:
      return s.job_scroll;
    default:
      return s.document_scroll;
  }
}

const std::vector<std::size_t>& active_filtered(const WorkbenchState& s) {
  switch (s.tab) {
    case WorkbenchTab::Sources:
      return s.filtered_sources;
    case WorkbenchTab::Models:
      return s.filtered_models;
    case WorkbenchTab::Jobs:
      return s.filtered_jobs;
    default:
      return s.filtered_documents;
  }
}

namespace {

// The rows whose lower-cased fields contain the trimmed, lower-cased query (every row for an
// empty query), in row order. Lower-cased fields are made once per row and kept on it.
template <typename Row, typename Fields>
std::vector<std::size_t> search_rows(std::vector<Row>& rows, const std::string& query,
                                     Fields fields) {
  std::vector<std::size_t> out;
  out.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    Row& r = rows[i];
    if (!query.empty()) {
      // Empty keys mean "not made yet". The pointers from `fields` must refer to members of the
      // row itself, so the callbacks take it by reference. Code that edits a loaded row's searched
      // fields would have to clear its keys, or the search would go on matching the old text.
      if (r.search_keys.empty()) {
        for (const std::string* f : fields(r)) r.search_keys.push_back(tui::lower_case(*f));
      }
      const bool hit =
          std::any_of(r.search_keys.begin(), r.search_keys.end(),
                      [&](const std::string& k) { return k.find(query) != std::string::npos; });
      // Each field is tested separately, so a query cannot match text that spans two fields.
      if (!hit) continue;
    }
    out.push_back(i);
  }
  return out;
}

}  // namespace

void refilter(WorkbenchState& s) {
  const std::string q = tui::lower_case(tui::trim_white(s.search_query));
  s.filtered_documents.clear();
  for (std::size_t i : search_rows(s.documents, q, [](const DocumentRow& r) {
         return std::array<const std::string*, 3>{&r.title, &r.id, &r.category};
       })) {
    const DocumentRow& r = s.documents[i];
    // An empty filter set means every category; otherwise the row's label must match one entry
    // exactly.
    if (!s.category_filters.empty() && !s.category_filters.contains(r.category)) continue;
    // The pending OCR filter also lets "failed" documents through, so they stay in view beside
    // those still waiting.
    if (s.status_filter == DocumentStatusFilter::PendingOcr && r.content_status != "pending_ocr" &&
        r.content_status != "failed") {
      continue;
    }
    if (s.status_filter == DocumentStatusFilter::Draft && r.content_status != "draft") continue;
    s.filtered_documents.push_back(i);
  }
  // Sources, models and jobs are narrowed by the search text alone; the status and category
  // filters apply only to documents.
  s.filtered_sources = search_rows(s.sources, q, [](const SourceRow& r) {
    return std::array<const std::string*, 3>{&r.name, &r.path, &r.id};
  });
  s.filtered_models = search_rows(s.models, q, [](const ModelRow& r) {
    return std::array<const std::string*, 3>{&r.name, &r.model_name, &r.provider_type};
  });
  s.filtered_jobs = search_rows(s.jobs, q, [](const JobRow& r) {
    return std::array<const std::string*, 3>{&r.id, &r.target, &r.task_type};
  });
}

void compute_derived(WorkbenchState& s, std::size_t rows) {
  // Must run first: the clamping needs the new list sizes, and the preview below needs a cursor
  // that is already clamped.
  refilter(s);
  const std::size_t visible = visible_list_rows(s, rows);
  clamp_list(s.document_cursor, s.document_scroll, s.filtered_documents.size(), visible);
  clamp_list(s.source_cursor, s.source_scroll, s.filtered_sources.size(), visible);
  clamp_list(s.model_cursor, s.model_scroll, s.filtered_models.size(), visible);
  clamp_list(s.job_cursor, s.job_scroll, s.filtered_jobs.size(), visible);
  if (s.tab != WorkbenchTab::Documents) {
    s.preview_body.clear();
  } else if (s.document_cursor >= s.filtered_documents.size()) {
    // Reached when the filter leaves no documents: the cursor is then 0 and so is the size.
    s.preview_body = msg("cli.workbench.mod.no_document_selected");
  } else {
    const std::string& id = s.documents[s.filtered_documents[s.document_cursor]].id;
    auto cached = s.preview_cache.find(id);
    // The cache is keyed by document id alone, so an entry keeps its text, including a failure
    // message, until it is removed from `preview_cache`. Code that changes a document's body has
    // to drop its entry for the new text to show.
    if (cached == s.preview_cache.end()) {
      cached = s.preview_cache.emplace(id, read_preview_body(*s.vault, id)).first;
    }
    s.preview_body = cached->second;
  }
}

std::optional<std::string> active_model_name(const WorkbenchState& s) {
  for (const auto& m : s.models) {
    if (m.active) return m.name;
  }
  return std::nullopt;
}

}  // namespace lorvex::cli::workbench
