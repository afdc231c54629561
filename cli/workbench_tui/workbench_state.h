// The state of one run of the document workbench: the four lists (documents, sources, models,
// jobs) with their loaders, the cursors, filters, selections and modes, the categories pane and
// the reader, and the values derived before every frame.
//
// The state lives for one call of `run_workbench` and is owned by it; nothing is shared with
// other threads. Lists change only through their loaders, which replace a list whole; a reload
// never moves a cursor (the next frame clamps it). The workbench writes nothing itself: every
// change goes through the library operations or the commands it runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "cli/tui/pick_list.h"
#include "infra/vault/vault.h"

namespace lorvex::cli::workbench {

enum class WorkbenchTab { Documents = 0, Sources = 1, Models = 2, Jobs = 3 };
enum class DocumentStatusFilter { All = 0, PendingOcr = 1, Draft = 2 };
enum class PreviewMode { Rendered = 0, Raw = 1 };
enum class WorkbenchIntent {
  None = 0,
  Read = 1,
  Clean = 2,
  Ocr = 3,
  ModelSelect = 4,
  ModelTest = 5,
  ModelDelete = 6,
  JobsShow = 7,
  JobsResume = 8,
  JobsRetry = 9
};

// The text of an intent for the header badge (empty for None), in the current language.
std::string action_name(WorkbenchIntent intent);

struct DocumentRow {
  std::string id;
  std::string title;
  std::string category;  // "Default" (current language) when the document has none
  std::string content_status;
  bool ai_cleaned = false;
  // The lower-cased title, id and category, made once on the first search over the row.
  std::vector<std::string> search_keys = {};
};

struct SourceRow {
  std::string id;
  std::string name;
  std::string path;
  std::string media_type;
  std::string hash;
  std::string content_status;
  bool parsed = false;
  bool ignored = false;
  std::vector<std::string> search_keys = {};  // file name, path, id, lower-cased
};

struct ModelRow {
  std::string id;
  std::string name;
  std::string model_type;
  std::string provider_type;
  std::string endpoint;
  std::string model_name;
  bool active = false;
  std::vector<std::string> search_keys = {};  // name, model name, provider type, lower-cased
};

struct JobRow {
  std::string id;
  std::string task_type;
  std::string target;
  std::string status;
  std::optional<std::string> remote_id;
  std::optional<std::string> error_code;
  std::int64_t attempts = 0;
  std::vector<std::string> search_keys = {};  // id, target, task type, lower-cased
};

struct StatusMessage {
  std::string text;
  bool is_error = false;
};

// The full-screen reader of one document version.
struct ViewerState {
  std::string id;
  std::string title;
  std::string category;
  std::string version_label;
  std::string body;
  std::string search_query;
  bool search_active = false;
  std::vector<std::string> rendered_lines;
  std::vector<std::string> raw_lines;
  std::size_t layout_width = SIZE_MAX;  // the width the line lists were made for
  std::size_t scroll_offset = 0;
  bool raw = false;
};

struct CategoryRow {
  std::string id;
  std::string name;
  std::int64_t count = 0;
};

struct CategoryTextInput {
  std::string text;
  std::optional<std::string> rename_of;
};
struct CategoryMergePick {
  std::size_t from = 0;
  std::size_t target = 0;
};
struct ConfirmDelete {
  std::string id;
  std::string name;
  std::int64_t count = 0;
};
struct ConfirmMerge {
  std::int64_t count = 0;
  std::string from_id;
  std::string into_id;
  std::string from_name;
  std::string into_name;
  bool from_rename = false;  // ConfirmRenameMerge: the rename named an existing category
};
using CategoriesMode =
    std::variant<std::monostate, CategoryTextInput, CategoryMergePick, ConfirmDelete, ConfirmMerge>;

struct CategoriesPane {
  CategoriesMode mode;  // monostate: Browse
  std::vector<CategoryRow> rows;
  std::int64_t uncategorized_count = 0;
  std::size_t cursor = 0;  // rows.size() is the "Uncategorized" entry
  std::size_t scroll = 0;
};

struct CategoryPicker {
  tui::PickList list;
  std::size_t cursor = 0;  // 0: the "All" row; k: the k-th visible item
  std::set<std::string> checked;
};

struct WorkbenchState {
  std::shared_ptr<vault::Vault> vault;
  std::string vault_path;
  std::string vault_name;
  std::vector<DocumentRow> documents;
  std::vector<SourceRow> sources;
  std::vector<ModelRow> models;
  std::vector<JobRow> jobs;
  WorkbenchTab tab = WorkbenchTab::Documents;
  WorkbenchIntent intent = WorkbenchIntent::None;
  DocumentStatusFilter status_filter = DocumentStatusFilter::All;
  std::set<std::string> category_filters;
  std::string search_query;
  bool search_active = false;
  std::size_t document_cursor = 0, document_scroll = 0;
  std::size_t source_cursor = 0, source_scroll = 0;
  std::size_t model_cursor = 0, model_scroll = 0;
  std::size_t job_cursor = 0, job_scroll = 0;
  std::set<std::string> selected_ids;
  std::set<std::string> selected_source_ids;
  std::size_t detail_scroll = 0;
  PreviewMode preview_mode = PreviewMode::Rendered;
  std::map<std::string, std::string> preview_cache;
  std::string preview_body;
  std::optional<ViewerState> viewer;
  std::optional<std::string> move_prompt;
  std::optional<CategoryPicker> picker;
  bool categories_pane_active = false;
  CategoriesPane categories_pane;
  std::optional<StatusMessage> status_message;
  std::vector<std::string> previous_frame;
  std::pair<std::size_t, std::size_t> last_size{0, 0};

  // Derived before every frame.
  std::vector<std::size_t> filtered_documents, filtered_sources, filtered_models, filtered_jobs;
};

// The vault file's name, or the whole path when it has none or it is not valid text.
std::string vault_display_name(const std::string& vault_path);

std::vector<DocumentRow> load_document_rows(vault::Vault& vault);
std::vector<SourceRow> load_source_rows(vault::Vault& vault);
std::vector<ModelRow> load_model_rows(vault::Vault& vault);
std::vector<JobRow> load_job_rows(vault::Vault& vault);
// All four, in the order documents, sources, models, jobs.
void load_all_lists(WorkbenchState& state);

void toggle_selection(std::set<std::string>& selection, const std::string& id);
// The selected ids in set order; else the cursor row of the filtered list; else nothing.
std::vector<std::string> document_targets(const std::set<std::string>& selection,
                                          const std::vector<std::size_t>& filtered,
                                          const std::vector<DocumentRow>& rows, std::size_t cursor);
std::vector<std::string> source_targets(const WorkbenchState& state);

// The list rows of a terminal of `rows` lines (the search line takes one when shown).
std::size_t visible_list_rows(const WorkbenchState& state, std::size_t rows);
// The cursor and scroll offset of the active tab.
std::size_t& active_cursor(WorkbenchState& state);
std::size_t& active_scroll(WorkbenchState& state);
const std::vector<std::size_t>& active_filtered(const WorkbenchState& state);

// Filters, clamps the cursors and scroll offsets, and sets `preview_body` (reading the body of
// the current document once, then from the cache).
void compute_derived(WorkbenchState& state, std::size_t rows);
// Recomputes only the filtered lists.
void refilter(WorkbenchState& state);

// The provider name of the first active model row, or nothing.
std::optional<std::string> active_model_name(const WorkbenchState& state);

}  // namespace lorvex::cli::workbench
