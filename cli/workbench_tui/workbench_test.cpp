// The workbench over real vaults: the lists and their loaders, the derived values, frames at
// several terminal sizes with wide characters, the keys of the list screen and its prompts, the
// actions (through a recording host), the categories pane and the reader.
#include "cli/workbench_tui/workbench.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "cli/output/terminal.h"
#include "cli/tui/screen_text.h"
#include "cli/workbench_tui/categories_pane.h"
#include "cli/workbench_tui/ui.h"
#include "cli/workbench_tui/viewer.h"
#include "infra/common/ids.h"
#include "infra/i18n/language.h"
#include "infra/library/category_store.h"
#include "infra/library/document_creation.h"
#include "infra/library/document_reads.h"
#include "infra/library/import_tasks.h"
#include "infra/library/version_writer.h"
#include "infra/maintenance/create_vault.h"
#include "infra/maintenance/open_vault.h"
#include "infra/providers/provider_store.h"
#include "infra/testing/language_guard_fixture.h"
#include "testing/temp_dir.h"

namespace lorvex::cli::workbench {
namespace {

using tui::char_event;
using tui::key_event;
using tui::KeyCode;

// One command handed to the host. The arguments are copied out of the span into owned strings, so
// a case can compare them long after the key press that produced them.
struct Call {
  std::string what;
  std::vector<std::string> args;
  // Set by wait_for_key on the newest call. It tells commands that pause for a key before the
  // screen returns from those that go straight back.
  bool waited = false;
};

// Runs nothing and returns 0 from its int commands, so the workbench follows its success path
// while the vault stays untouched by the command. That is why a case can see "Removed 1 documents"
// although no document was removed.
class RecordingHost final : public WorkbenchHost {
 public:
  int process_clean(const std::shared_ptr<vault::Vault>&, std::span<const std::string> a) override {
    return add("clean", a);
  }
  int process_ocr(const std::shared_ptr<vault::Vault>&, std::span<const std::string> a) override {
    return add("ocr", a);
  }
  // The subcommand is joined to the command name with a space, so deleting a model is recorded as
  // "model delete".
  int model(vault::Vault&, std::string_view sub, std::span<const std::string> a) override {
    return add("model " + std::string(sub), a);
  }
  int jobs(const std::shared_ptr<vault::Vault>&, std::string_view sub,
           std::span<const std::string> a) override {
    return add("jobs " + std::string(sub), a);
  }
  int docs_rm(std::span<const std::string> a) override { return add("docs rm", a); }
  void parse_sources(vault::Vault&, const std::vector<std::string>& ids) override {
    add("parse", ids);
  }
  void suspend() override { ++suspended; }
  void print_line(std::string_view text) override { printed.emplace_back(text); }
  // The wait is credited to the most recent call. The empty check is needed because back() on an
  // empty vector is undefined.
  void wait_for_key() override {
    if (!calls.empty()) calls.back().waited = true;
  }
  void resume() override { ++resumed; }

  std::vector<Call> calls;
  std::vector<std::string> printed;
  int suspended = 0, resumed = 0;

 private:
  int add(std::string what, std::span<const std::string> a) {
    calls.push_back({std::move(what), {a.begin(), a.end()}, false});
    return 0;
  }
};

// One new vault per test program, copied for each case.
const std::filesystem::path& template_vault() {
  // Function-local statics live until the program ends, so the template outlasts the cases that
  // copy it. The directory comes first because the initializer of path uses it.
  static lorvex::testing::TempDir dir;
  static const std::filesystem::path path = [] {
    const auto p = dir.path() / "template.vault";
    auto created = maintenance::create_vault(p);
    // EXPECT, not ASSERT: a fatal assertion expands to a plain return, which does not compile in a
    // lambda that returns a path.
    EXPECT_TRUE(created.has_value());
    return p;
  }();
  return path;
}

// Each case works on its own copy of the template in its own temporary directory, so writes in one
// case cannot show up in another. Cases build a state from the vault, drive it with press and
// type, then read the state, the frame or the recorded calls.
class Workbench : public ::testing::Test {
 protected:
  void SetUp() override {
    // Many cases compare message text word for word, so the language is fixed before anything is
    // built.
    i18n::set_current_language(i18n::Language::English);
    path_ = dir_.path() / "notes.vault";
    std::filesystem::copy_file(template_vault(), path_);
    auto opened = maintenance::open_vault_database(path_);
    // A fatal failure in SetUp makes gtest skip the test body, so no case goes on without a vault.
    ASSERT_TRUE(opened.has_value());
    vault_ = *opened;
  }

  // Returns the id of the new document. On failure the case is marked failed but continues with an
  // empty id.
  std::string add_doc(const std::string& title, const std::string& category,
                      const std::string& body) {
    auto created = library::create_document(*vault_, title, category, body);
    EXPECT_TRUE(created.has_value());
    return created ? created->first : std::string();
  }

  // Writes the status with plain SQL, past the library, so the cached document lists must be
  // dropped afterwards or a new state could still show the old status. The inner block ends the
  // life of the database handle before that call.
  void set_status(const std::string& id, const std::string& status) {
    {
      auto db = vault_->lock_db();
      ASSERT_TRUE(
          db->execute("UPDATE local_document SET content_status = ?1 WHERE id = ?2", status, id));
    }
    library::invalidate_all_document_caches(*vault_);
  }

  // Loads a new state from the vault as it is now. Mind the order: this helper takes the intent
  // before the filter, while make_workbench_state takes the filter first.
  WorkbenchState state(WorkbenchTab tab = WorkbenchTab::Documents,
                       WorkbenchIntent intent = WorkbenchIntent::None,
                       DocumentStatusFilter filter = DocumentStatusFilter::All) {
    return make_workbench_state(vault_, path_.string(), tab, filter, intent, false);
  }

  // Sends one event and returns whether the workbench asked to quit. Derived values are computed
  // before the event, so the handler works on current filtered lists, and again after it, so the
  // case can read the result at once.
  bool press(WorkbenchState& s, const tui::TerminalEvent& e, std::size_t cols = 120,
             std::size_t rows = 40) {
    compute_derived(s, rows);
    const bool quit = workbench_handle_event(s, e, cols, rows, host_);
    compute_derived(s, rows);
    return quit;
  }
  // Sends one event per code point at the default 120x40 size and drops the quit results. Cases
  // that use another size go back to it with their next press.
  void type(WorkbenchState& s, std::u32string text) {
    for (char32_t c : text) press(s, char_event(c));
  }

  i18n::LanguageGuard language_;
  lorvex::testing::TempDir dir_;
  std::filesystem::path path_;
  // Declared after dir_, so it is destroyed first: the fixture lets go of the vault before the
  // directory object goes away.
  std::shared_ptr<vault::Vault> vault_;
  // Shared by the states a case creates, so call indexes run on from one state to the next.
  RecordingHost host_;
};

// Removes the escape sequences, so text searches are not broken up by color codes.
std::string plain(const std::string& line) { return tui::strip_escape_sequences(line); }

TEST_F(Workbench, EmptyVaultHasEmptyListsAndNoSelection) {
  auto s = state();
  compute_derived(s, 24);
  EXPECT_TRUE(s.documents.empty() && s.sources.empty() && s.models.empty() && s.jobs.empty());
  EXPECT_EQ(s.document_cursor, 0u);
  EXPECT_EQ(s.preview_body, "No document selected");
  const auto frame = build_workbench_frame(s, 120, 24);
  EXPECT_NE(plain(frame[1]).find("(No matches)"), std::string::npos);
  EXPECT_NE(plain(frame[1]).find("No document data"), std::string::npos);
  // Enter and the action keys on empty lists run nothing.
  for (auto tab : {U'2', U'4', U'5'}) {
    press(s, char_event(tab));
    press(s, key_event(KeyCode::Enter));
  }
  press(s, char_event(U'2'));
  press(s, char_event(U'c'));
  EXPECT_TRUE(host_.calls.empty());
}

TEST_F(Workbench, LoadsDocumentsSourcesModelsAndJobs) {
  const std::string a = add_doc("Alpha", "Reports", "# Alpha\n\nbody");
  // A body of blanks only: it is trimmed to nothing and leads to the empty-body message below.
  const std::string b = add_doc("Beta", "", "   \n");
  // This version supplies the preview text ("cleaned" instead of "# Alpha") and turns on the
  // ai_cleaned flag of the row.
  ASSERT_TRUE(library::add_document_version(*vault_, common::new_uuid_v4(), a, "ai_cleaned",
                                            std::nullopt, "cleaned", "{}", {}));
  providers::ProviderConfigInput model;
  model.id = common::new_uuid_v4();
  model.name = "deep";
  model.provider_type = "openai_compatible";
  model.model_name = "m1";
  model.is_active = true;
  ASSERT_TRUE(providers::save_provider_config(*vault_, model));
  library::ImportTask import;
  import.id = "imp-1";
  import.root_paths = {"/data/one", "/data/two", "/data/three"};
  import.status = "succeeded";
  import.created_at = import.updated_at = "2026-01-01T00:00:00Z";
  ASSERT_TRUE(library::create_import_task(*vault_, import));

  auto s = state();
  ASSERT_EQ(s.documents.size(), 2u);
  EXPECT_EQ(s.documents[0].category, "Reports");
  EXPECT_TRUE(s.documents[0].ai_cleaned);
  // A document stored with an empty category is listed under "Default".
  EXPECT_EQ(s.documents[1].category, "Default");
  EXPECT_FALSE(s.documents[1].ai_cleaned);
  // Nothing was imported here; creating the two documents is enough to give two source rows.
  ASSERT_EQ(s.sources.size(), 2u);
  EXPECT_FALSE(s.sources[0].name.empty());
  ASSERT_EQ(s.models.size(), 1u);
  EXPECT_EQ(s.models[0].endpoint, "");
  EXPECT_TRUE(s.models[0].active);
  ASSERT_EQ(s.jobs.size(), 1u);
  // The first root path, then the number of the others: three paths give "(+2)".
  EXPECT_EQ(s.jobs[0].target, "/data/one (+2)");
  EXPECT_EQ(s.jobs[0].attempts, 0);
  EXPECT_FALSE(s.jobs[0].remote_id.has_value());

  // The body: trimmed, and the empty one says so.
  compute_derived(s, 24);
  EXPECT_EQ(s.preview_body, "cleaned");
  press(s, key_event(KeyCode::Down));
  EXPECT_EQ(s.preview_body, "(Document version body is empty)");
  // A cached body is not read again: the cache serves it even after the version changes.
  ASSERT_TRUE(library::add_document_version(*vault_, common::new_uuid_v4(), b, "human_reviewed",
                                            std::nullopt, "new text", "{}", {}));
  compute_derived(s, 24);
  EXPECT_EQ(s.preview_body, "(Document version body is empty)");
  press(s, char_event(U'r'));  // refresh empties the cache
  EXPECT_EQ(s.preview_body, "new text");
}

TEST_F(Workbench, StatusFiltersAndSearch) {
  const std::string a = add_doc("Scan one", "", "x");
  const std::string b = add_doc("Broken", "", "y");
  add_doc("Draft note", "", "z");
  set_status(a, "pending_ocr");
  set_status(b, "failed");
  // The PendingOcr filter lets through both the pending and the failed document, so two of the
  // three rows remain.
  auto s = state(WorkbenchTab::Documents, WorkbenchIntent::Ocr, DocumentStatusFilter::PendingOcr);
  compute_derived(s, 24);
  EXPECT_EQ(s.filtered_documents.size(), 2u);
  press(s, char_event(U'/'));
  // Upper case on purpose: "BROK" has to match "Broken", so the search ignores case.
  type(s, U"BROK");
  EXPECT_EQ(s.filtered_documents.size(), 1u);
  // Enter closes the input but keeps the query in force. The first Esc after that clears the query
  // instead of quitting.
  press(s, key_event(KeyCode::Enter));
  EXPECT_FALSE(s.search_active);
  EXPECT_EQ(s.search_query, "BROK");
  press(s, key_event(KeyCode::Esc));
  ASSERT_TRUE(s.status_message);
  EXPECT_EQ(s.status_message->text, "Search filter cleared; showing all items");
  // The 0 key puts the status filter back to All, which brings the draft into the list: three
  // rows.
  EXPECT_FALSE(press(s, char_event(U'0')));
  EXPECT_EQ(s.status_filter, DocumentStatusFilter::All);
  EXPECT_EQ(s.filtered_documents.size(), 3u);
  // Esc with an empty search ends the workbench; so does q.
  EXPECT_TRUE(press(s, key_event(KeyCode::Esc)));
  EXPECT_TRUE(press(s, char_event(U'q')));
}

TEST_F(Workbench, FramesFitEverySizeWithWideCharacters) {
  add_doc(
      "\u4e2d\u6587\u6807\u9898\u4e0e\u8868\u60c5\U0001F600\u5f88\u957f\u7684\u540d\u5b57\u5f88"
      "\u957f\u7684\u540d\u5b57",
      "\u5206\u7c7b", "# \u6807\u9898\n\n\u6b63\u6587 \U0001F680 text");
  add_doc("Plain title", "Work", "body");
  const std::pair<std::size_t, std::size_t> sizes[] = {{80, 24}, {40, 10}, {120, 40}};
  for (auto tab :
       {WorkbenchTab::Documents, WorkbenchTab::Sources, WorkbenchTab::Models, WorkbenchTab::Jobs}) {
    for (auto [cols, rows] : sizes) {
      auto s = state(tab, WorkbenchIntent::Clean);
      compute_derived(s, rows);
      const auto frame = build_workbench_frame(s, cols, rows);
      // List frames are two rows and two columns smaller than the terminal: 80x24 gives 22 lines
      // of at most 78 columns.
      ASSERT_EQ(frame.size(), rows - 2) << cols << "x" << rows;
      for (const auto& line : frame) {
        // Width is measured in terminal columns, not bytes, because wide characters take two
        // columns and several bytes.
        EXPECT_LE(output::visible_width(line), cols - 2)
            << cols << "x" << rows << ": " << plain(line);
      }
      // Header, N body lines, footer.
      EXPECT_NE(plain(frame[0]).find("notes.vault"), std::string::npos);
      EXPECT_TRUE(plain(frame[rows - 3]).starts_with("  [")) << plain(frame[rows - 3]);
    }
  }
  // At 120 columns the list pane is 37 columns and the separator follows it.
  auto s = state();
  compute_derived(s, 40);
  const auto frame = build_workbench_frame(s, 120, 40);
  const std::string body = plain(frame[1]);
  EXPECT_EQ(output::visible_width(output::truncate_ansi(body, 37)), 37u);
  // The npos check matters: substr throws when its start lies past the end, which would hide the
  // plain failure for a missing separator.
  EXPECT_EQ(body.substr(body.find('|') == std::string::npos ? 0 : body.find('|'), 1), "|");
  // Measures the text before the separator, so wide characters in the list cannot shift it without
  // being noticed.
  EXPECT_EQ(output::visible_width(body.substr(0, body.find('|'))), 37u);
  // 101 columns: one pane, no separator.
  EXPECT_EQ(plain(build_workbench_frame(s, 101, 40)[1]).find('|'), std::string::npos);
  // The search line takes a body line.
  press(s, char_event(U'/'));
  EXPECT_NE(plain(build_workbench_frame(s, 80, 24)[1]).find("/ Search:"), std::string::npos);
}

TEST_F(Workbench, ReaderAndCategoriesPaneFitEverySize) {
  // Mixes wide characters, a table and 300 letters with no space, so the reader has to break a
  // line that offers no word boundary.
  add_doc("\u62a5\u544a \U0001F4C8 report", "\u8d22\u52a1",
          "# \u6807\u9898 \U0001F600\n\n" + std::string(300, 'w') +
              "\n\n| \u5217 | b |\n|---|---|\n| 1 | 2 |\n");
  const std::pair<std::size_t, std::size_t> sizes[] = {{80, 24}, {40, 10}, {120, 40}};
  for (auto [cols, rows] : sizes) {
    auto s = state();
    press(s, char_event(U'v'), cols, rows);
    ASSERT_TRUE(s.viewer);
    for (bool raw : {false, true}) {
      s.viewer->raw = raw;
      const auto frame = build_workbench_frame(s, cols, rows);
      // Unlike the list screen, the reader takes the full height and width of the terminal.
      ASSERT_EQ(frame.size(), rows);
      for (const auto& line : frame) EXPECT_LE(output::visible_width(line), cols) << plain(line);
      EXPECT_NE(plain(frame[0]).find("\U0001F4D6"), std::string::npos);
    }
    // In the reader q closes just the reader, so the next key reaches the list screen and opens
    // the categories pane.
    press(s, char_event(U'q'), cols, rows);
    press(s, char_event(U'1'), cols, rows);
    const auto pane = build_workbench_frame(s, cols, rows);
    ASSERT_EQ(pane.size(), rows - 2);
    for (const auto& line : pane) EXPECT_LE(output::visible_width(line), cols - 2) << plain(line);
    EXPECT_NE(plain(pane[2]).find("\u8d22\u52a1"), std::string::npos) << cols;
  }
}

TEST_F(Workbench, MovePromptAndCategoryPicker) {
  const std::string a = add_doc("A", "Old", "x");
  add_doc("B", "Other", "y");
  add_doc("C", "Third", "z");
  auto s = state();
  press(s, char_event(U'm'));
  ASSERT_TRUE(s.move_prompt);
  // A lone "-" clears the category, which the list then shows as "Default".
  press(s, char_event(U'-'));
  press(s, key_event(KeyCode::Enter));
  ASSERT_TRUE(s.status_message);
  EXPECT_EQ(s.status_message->text, "1 document moved.");
  EXPECT_EQ(s.documents[0].category, "Default");
  // The prompt takes 64 characters and refuses the 65th.
  press(s, char_event(U'm'));
  type(s, std::u32string(65, U'x'));
  EXPECT_EQ(s.move_prompt->size(), 64u);
  // Removing one of the 64 characters makes room again, so the following y is accepted.
  press(s, key_event(KeyCode::Backspace));
  press(s, char_event(U'y'));
  EXPECT_EQ(s.move_prompt->back(), 'y');
  press(s, key_event(KeyCode::Esc));
  EXPECT_FALSE(s.move_prompt);
  // A new name creates its category.
  press(s, char_event(U'm'));
  type(s, U"Fresh");
  press(s, key_event(KeyCode::Enter));
  EXPECT_EQ(s.documents[0].category, "Fresh");
  // The first row must still be the same document, so the new category was given to the one that
  // was moved before.
  EXPECT_EQ(s.documents[0].id, a);

  // Picker over Fresh, Other, Third: Down three times reaches the third, the fourth wraps.
  press(s, char_event(U'g'));
  ASSERT_TRUE(s.picker);
  // Row 0 is "All" and rows 1 to 3 are the categories, so the cursor runs from 0 to 3 and wraps at
  // both ends.
  for (int i = 0; i < 3; ++i) press(s, key_event(KeyCode::Down));
  EXPECT_EQ(s.picker->cursor, 3u);
  press(s, key_event(KeyCode::Down));
  EXPECT_EQ(s.picker->cursor, 0u);
  press(s, key_event(KeyCode::Up));
  EXPECT_EQ(s.picker->cursor, 3u);
  // The cursor is on row 3: the first j wraps to 0 and the second reaches row 1, Fresh.
  press(s, char_event(U'j'));
  press(s, char_event(U'j'));
  press(s, char_event(U' '));  // check Fresh
  press(s, char_event(U'j'));
  press(s, char_event(U' '));  // check Other
  press(s, char_event(U'k'));
  press(s, char_event(U'k'));  // back on "All"
  // Enter applies the checked categories even though the cursor is on "All".
  press(s, key_event(KeyCode::Enter));
  EXPECT_EQ(s.category_filters, (std::set<std::string>{"Fresh", "Other"}));
  EXPECT_EQ(s.filtered_documents.size(), 2u);
  // 400 columns leave room for the whole header, so the label is not cut off.
  EXPECT_NE(plain(build_workbench_frame(s, 400, 40)[0]).find("[Category: 2 categories]"),
            std::string::npos);
  // With no row, [m] refuses in red.
  press(s, char_event(U'/'));
  type(s, U"nothing matches");
  press(s, key_event(KeyCode::Enter));
  press(s, char_event(U'm'));
  ASSERT_TRUE(s.status_message);
  EXPECT_TRUE(s.status_message->is_error);
  EXPECT_FALSE(s.move_prompt);
}

TEST_F(Workbench, PickerBoxKeepsTheLeftColumnsOfWideRows) {
  add_doc(
      "\u4e2d\u6587\u4e2d\u6587\u4e2d\u6587\u4e2d\u6587\u4e2d\u6587\u4e2d\u6587\u4e2d\u6587\u4e2d"
      "\u6587\u4e2d\u6587\u4e2d\u6587\u4e2d\u6587\u4e2d\u6587\u4e2d\u6587\u4e2d\u6587\u4e2d\u6587"
      "\u4e2d\u6587\u4e2d\u6587\u4e2d\u6587\u4e2d\u6587\u4e2d\u6587",
      "Cat", "x");
  auto s = state();
  press(s, char_event(U'g'));
  const auto frame = build_workbench_frame(s, 80, 24);
  const std::size_t W = 48, L = (78 - W) / 2, top = (23 - 16) / 2;
  for (std::size_t row = top; row < top + 16; ++row) {
    const std::string line = plain(frame[row]);
    const std::string head = output::truncate_ansi(line, L);
    // The long title runs under the box. A wide character cut in half at its left edge must not
    // shift the border, so exactly 15 columns have to remain before it.
    EXPECT_EQ(output::visible_width(head), L) << row;
    const std::string rest = line.substr(head.size());
    EXPECT_TRUE(rest.starts_with("\u250c") || rest.starts_with("\u2502") ||
                rest.starts_with("\u251c") || rest.starts_with("\u2514"))
        << row << ": " << rest;
    EXPECT_EQ(output::visible_width(rest), W) << row;
  }
}

TEST_F(Workbench, DocumentActionsRunTheirCommands) {
  const std::string a = add_doc("A", "", "x");
  const std::string b = add_doc("B", "", "y");
  auto s = state();
  press(s, char_event(U' '));
  press(s, key_event(KeyCode::Down));
  press(s, char_event(U' '));
  // Ctrl+c arrives as the character c with Ctrl: the clean action.
  press(s, char_event(U'c', true));
  ASSERT_EQ(host_.calls.size(), 1u);
  // The selection is a sorted set and the ids are generated, so the expected order is worked out
  // here instead of following the order of creation.
  const auto sorted = a < b ? std::vector<std::string>{a, b} : std::vector<std::string>{b, a};
  EXPECT_EQ(host_.calls[0].what, "clean");
  EXPECT_EQ(host_.calls[0].args,
            (std::vector<std::string>{"--batch", sorted[0], sorted[1], "--confirm", "--yes"}));
  // The batch form returns without a key wait; the single-document form further down waits.
  EXPECT_FALSE(host_.calls[0].waited);
  EXPECT_EQ(host_.printed, std::vector<std::string>{"\U0001F680 Formatting documents..."});
  EXPECT_EQ(s.status_message->text, "Formatted 2 documents");
  EXPECT_TRUE(s.selected_ids.empty());
  EXPECT_EQ(host_.suspended, 1);
  EXPECT_EQ(host_.resumed, 1);

  // The selection was emptied by the clean action, so the removal falls back to the row under the
  // cursor, which Down moved to index 1.
  press(s, char_event(U'D'));
  EXPECT_EQ(host_.calls[1].what, "docs rm");
  EXPECT_EQ(host_.calls[1].args,
            (std::vector<std::string>{path_.string(), "--remote", s.documents[1].id}));
  EXPECT_EQ(s.status_message->text, "Removed 1 documents");

  // With the Clean intent Enter acts as the clean action. One target gives the short form: the id
  // and "--confirm", without "--batch" or "--yes".
  auto clean = state(WorkbenchTab::Documents, WorkbenchIntent::Clean);
  press(clean, key_event(KeyCode::Enter));
  EXPECT_EQ(host_.calls[2].args, (std::vector<std::string>{clean.documents[0].id, "--confirm"}));
  EXPECT_TRUE(host_.calls[2].waited);

  auto models = state(WorkbenchTab::Models, WorkbenchIntent::ModelTest);
  press(models, key_event(KeyCode::Enter));
  EXPECT_EQ(host_.calls.size(), 3u);  // no model row: nothing ran
}

TEST_F(Workbench, ModelJobAndSourceActions) {
  providers::ProviderConfigInput model;
  model.id = common::new_uuid_v4();
  model.name = "local-one";
  model.provider_type = "local";
  model.model_name = "m";
  ASSERT_TRUE(providers::save_provider_config(*vault_, model));
  add_doc("Doc", "", "text");
  auto s = state(WorkbenchTab::Models, WorkbenchIntent::ModelDelete);
  press(s, key_event(KeyCode::Enter));
  ASSERT_EQ(host_.calls.size(), 1u);
  EXPECT_EQ(host_.calls[0].what, "model delete");
  // The model is passed by its name, not by its generated id.
  EXPECT_EQ(host_.calls[0].args, std::vector<std::string>{"local-one"});
  EXPECT_TRUE(host_.calls[0].waited);
  EXPECT_EQ(s.status_message->text, "Model operation executed: delete");

  auto src = state(WorkbenchTab::Sources, WorkbenchIntent::Ocr);
  press(src, key_event(KeyCode::Enter));
  ASSERT_EQ(host_.calls.size(), 2u);
  EXPECT_EQ(host_.calls[1].what, "ocr");
  // On the sources tab OCR still receives the id of the document that belongs to the source row.
  EXPECT_EQ(host_.calls[1].args, (std::vector<std::string>{src.documents[0].id, "--confirm"}));
  // [p] parses without the return prompt; [i] ignores with the file name in the message.
  press(src, char_event(U'p'));
  EXPECT_EQ(host_.calls[2].what, "parse");
  EXPECT_FALSE(host_.calls[2].waited);
  press(src, char_event(U'i'));
  ASSERT_TRUE(src.status_message);
  EXPECT_NE(src.status_message->text.find("Marked source file as ignored: "), std::string::npos);
  // Ignoring does not go through the host, so its effect shows in the reloaded row and not in the
  // recorded calls.
  EXPECT_TRUE(src.sources[0].ignored);
  press(src, char_event(U'i'));  // already ignored: the same message
  EXPECT_NE(src.status_message->text.find("Marked source file as ignored"), std::string::npos);
}

TEST_F(Workbench, CategoriesPaneManagesCategories) {
  add_doc("One", "A", "x");
  add_doc("Two", "B", "y");
  add_doc("Loose", "", "z");
  auto s = state();
  press(s, char_event(U'1'));
  ASSERT_TRUE(s.categories_pane_active);
  // "Loose" has no category, so it is counted separately and adds no row.
  ASSERT_EQ(s.categories_pane.rows.size(), 2u);
  EXPECT_EQ(s.categories_pane.uncategorized_count, 1);
  // Creating an existing name keeps the prompt and its text, with the library's error.
  press(s, char_event(U'n'));
  type(s, U"A");
  press(s, key_event(KeyCode::Enter));
  ASSERT_TRUE(s.status_message);
  EXPECT_TRUE(s.status_message->is_error);
  ASSERT_TRUE(std::holds_alternative<CategoryTextInput>(s.categories_pane.mode));
  EXPECT_EQ(std::get<CategoryTextInput>(s.categories_pane.mode).text, "A");
  press(s, key_event(KeyCode::Esc));
  // Renaming A to B asks to merge; y merges.
  press(s, char_event(U'r'));
  // The rename prompt starts with the current name, "A", so one Backspace empties it before "B" is
  // typed.
  for (int i = 0; i < 1; ++i) press(s, key_event(KeyCode::Backspace));
  type(s, U"B");
  press(s, key_event(KeyCode::Enter));
  ASSERT_TRUE(std::holds_alternative<ConfirmMerge>(s.categories_pane.mode));
  // At 30 rows the frame has 28 lines, so index 27 is the last one, where the question appears.
  // The 200 columns keep it uncut.
  EXPECT_NE(plain(build_workbench_frame(s, 200, 30)[27]).find("into \"B\" and delete \"A\"? [y/N]"),
            std::string::npos);
  press(s, char_event(U'y'));
  EXPECT_EQ(s.status_message->text, "Merged; 1 documents moved.");
  ASSERT_EQ(s.categories_pane.rows.size(), 1u);
  // One category: [m] refuses; on "Uncategorized" r, m, d are read-only.
  press(s, char_event(U'm'));
  EXPECT_EQ(s.status_message->text, "At least two categories are needed to merge.");
  // End goes to the "Uncategorized" entry, which comes after the real categories.
  press(s, key_event(KeyCode::End));
  for (char32_t c : {U'r', U'm', U'd'}) {
    press(s, char_event(c));
    EXPECT_NE(s.status_message->text.find("system entry"), std::string::npos);
  }
  // Enter on "Uncategorized" lists exactly the documents without a category.
  press(s, key_event(KeyCode::Enter));
  EXPECT_FALSE(s.categories_pane_active);
  EXPECT_EQ(s.tab, WorkbenchTab::Documents);
  ASSERT_EQ(s.filtered_documents.size(), 1u);
  EXPECT_EQ(s.documents[s.filtered_documents[0]].title, "Loose");
  // Delete asks; any other key cancels; y deletes and clears the category filter.
  press(s, char_event(U'1'));
  press(s, key_event(KeyCode::Home));
  press(s, char_event(U'd'));
  // The question is open, so x counts as a refusal and is not handled as a command.
  press(s, char_event(U'x'));
  EXPECT_EQ(s.status_message->text, "Canceled.");
  press(s, char_event(U'd'));
  // An upper-case Y confirms as well. Two documents lose their category: "Two", and "One", which
  // the merge moved into B.
  press(s, char_event(U'Y'));
  EXPECT_EQ(s.status_message->text, "Category deleted; 2 documents are now uncategorized.");
  EXPECT_TRUE(s.category_filters.empty());
  // q in the pane ends the whole workbench.
  EXPECT_TRUE(press(s, char_event(U'q')));
}

TEST_F(Workbench, ReaderScrollsSearchesAndToggles) {
  std::string body;
  for (int i = 1; i <= 20; ++i) body += "line " + std::to_string(i) + "\n";
  add_doc("Long", "", body);
  auto s = state(WorkbenchTab::Documents, WorkbenchIntent::Read);
  press(s, key_event(KeyCode::Enter));
  ASSERT_TRUE(s.viewer);
  // A 20-line document in raw mode on 24 rows (21 visible lines): nothing scrolls.
  press(s, char_event(U'p'), 80, 24);
  EXPECT_TRUE(s.viewer->raw);
  // The raw switch belongs to the reader; the preview mode of the list screen must stay as it was.
  EXPECT_EQ(s.preview_mode, PreviewMode::Rendered);
  auto frame = build_workbench_frame(s, 200, 24);
  EXPECT_NE(plain(frame[22]).find("100% (1/20)"), std::string::npos) << plain(frame[22]);
  press(s, key_event(KeyCode::Down), 80, 24);
  press(s, char_event(U'G'), 80, 24);
  EXPECT_EQ(s.viewer->scroll_offset, 0u);
  // Search wraps to a line above the current one; n with an empty search does nothing.
  press(s, char_event(U'n'), 80, 10);
  EXPECT_EQ(s.viewer->scroll_offset, 0u);
  press(s, char_event(U'/'), 80, 10);
  type(s, U"line 15");
  press(s, key_event(KeyCode::Enter), 80, 10);
  EXPECT_EQ(s.viewer->scroll_offset, 14u);
  press(s, char_event(U'/'), 80, 10);
  type(s, U"LINE 3");
  press(s, key_event(KeyCode::Enter), 80, 10);
  EXPECT_EQ(s.viewer->scroll_offset, 2u);
  // Narrow terminals keep the wrap width at 20.
  viewer_layout(*s.viewer, 10);
  EXPECT_GE(output::visible_width(s.viewer->raw_lines[0]), 7u + 6u);
  press(s, char_event(U'q'));
  EXPECT_FALSE(s.viewer);
}

TEST_F(Workbench, MouseWheelScrollsOnlyTheRightPart) {
  add_doc("Doc", "", "text");
  auto s = state();
  press(s, tui::mouse_event(tui::MouseAction::WheelDown, 31, 5), 100, 30);
  // At 100 columns, column 31 still belongs to the list and column 32 to the detail pane, where
  // one wheel step moves three lines.
  EXPECT_EQ(s.detail_scroll, 0u);
  press(s, tui::mouse_event(tui::MouseAction::WheelDown, 32, 5), 100, 30);
  EXPECT_EQ(s.detail_scroll, 3u);
  press(s, tui::mouse_event(tui::MouseAction::WheelUp, 90, 5), 100, 30);
  // The second step up starts at 0 and has to stay there; the offset is unsigned, so subtracting
  // without a limit would wrap to a huge value.
  press(s, tui::mouse_event(tui::MouseAction::WheelUp, 90, 5), 100, 30);
  EXPECT_EQ(s.detail_scroll, 0u);
  // A key release keeps the status message.
  press(s, char_event(U'?'));
  ASSERT_TRUE(s.status_message);
  auto release = char_event(U'x');
  release.key.kind = tui::KeyKind::Release;
  press(s, release);
  EXPECT_TRUE(s.status_message);
}

TEST_F(Workbench, DocumentTargetsPreferTheSelection) {
  const std::vector<DocumentRow> rows = {{"b", "B", "", "", false}, {"a", "A", "", "", false}};
  // A selection wins over the cursor, and the ids come back sorted: "a" before "b", although the
  // rows hold them the other way round.
  EXPECT_EQ(document_targets({"b", "a"}, {0}, rows, 0), (std::vector<std::string>{"a", "b"}));
  // Without a selection the cursor indexes the filtered list, whose value indexes the rows: cursor
  // 1 gives row 1, which is "a".
  EXPECT_EQ(document_targets({}, {0, 1}, rows, 1), std::vector<std::string>{"a"});
  EXPECT_TRUE(document_targets({}, {}, rows, 0).empty());
  std::set<std::string> sel;
  toggle_selection(sel, "x");
  // Toggling the same id a second time takes it out again.
  toggle_selection(sel, "x");
  EXPECT_TRUE(sel.empty());
}

}  // namespace
}  // namespace lorvex::cli::workbench
