// The document-removal manager: its frame at several sizes, the filter, the keys and clicks, and
// removal runs against a real vault.
#include "cli/tui/docs_rm_tui.h"

#include <gtest/gtest.h>

#include "cli/output/terminal.h"
#include "cli/tui/screen_text.h"
#include "infra/i18n/language.h"
#include "infra/library/document_creation.h"
#include "infra/maintenance/create_vault.h"
#include "infra/testing/language_guard_fixture.h"
#include "testing/temp_dir.h"

namespace lorvex::cli::tui {
namespace {

DocsRmState with_docs(std::size_t n) {
  DocsRmState s;
  s.vault_display_name = "notes.vault";
  for (std::size_t i = 0; i < n; ++i) {
    s.all_docs.push_back(
        {"id" + std::to_string(1000 + i) + "-abcdef", "Title " + std::to_string(i), "draft"});
  }
  return s;
}

class DocsRm : public ::testing::Test {
 protected:
  void SetUp() override { i18n::set_current_language(i18n::Language::English); }
  DocsRmAction key(DocsRmState& s, const TerminalEvent& e, std::size_t h = 24) {
    docs_rm_clamp(s, h);
    return docs_rm_handle_event(s, e, h, services_, nullptr);
  }
  i18n::LanguageGuard language_;
  DocsRmServices services_;
};

TEST_F(DocsRm, EmptyVaultScreen) {
  DocsRmState s = with_docs(0);
  const auto frame = render_docs_rm_screen(s, 80, 24);
  ASSERT_EQ(frame.size(), 24u);
  EXPECT_EQ(strip_escape_sequences(frame[3]), std::string(80, ' '));
  EXPECT_NE(strip_escape_sequences(frame[4]).find("There are no documents"), std::string::npos);
  EXPECT_NE(strip_escape_sequences(frame[7]).find("[Press Esc or q to exit]"), std::string::npos);
  EXPECT_EQ(strip_escape_sequences(frame[23]).substr(0, 13), " [Esc/q] Quit");
  EXPECT_NE(strip_escape_sequences(frame[0]).find("0 documents total (0 selected)"),
            std::string::npos);
  // Enter and d open no dialog and say why.
  key(s, char_event(U'd'));
  EXPECT_FALSE(s.dialog);
  EXPECT_EQ(s.status_message, "No documents are selected for removal.");
}

TEST_F(DocsRm, FramesAtSeveralSizesWithWideTitles) {
  DocsRmState s = with_docs(30);
  s.all_docs[0].title =
      "\u4e2d\u6587\u6587\u6863\u6807\u9898\U0001F600\u5f88\u957f\u5f88\u957f\u5f88\u957f\u5f88"
      "\u957f\u5f88\u957f\u5f88\u957f\u5f88\u957f\u5f88\u957f";
  for (auto [w, h] : {std::pair<std::size_t, std::size_t>{80, 24}, {40, 10}, {120, 40}}) {
    docs_rm_clamp(s, h);
    const auto frame = render_docs_rm_screen(s, w, h);
    ASSERT_EQ(frame.size(), h);
    // The status label stays on the row: the title is cut with "..." instead.
    const std::string row = strip_escape_sequences(frame[2]);
    EXPECT_NE(row.find("Local"), std::string::npos) << row;
    if (w == 80) {
      EXPECT_NE(row.find("..."), std::string::npos) << row;
    }
    EXPECT_EQ(strip_escape_sequences(frame[h - 3]), repeat("\u2500", w));
    // More documents than list rows: the row under the list counts the rest.
    if (s.all_docs.size() > docs_rm_list_rows(s, h)) {
      EXPECT_NE(strip_escape_sequences(frame[h - 4]).find("more documents below"),
                std::string::npos)
          << w;
    }
  }
  // Scrolled: the row above the list counts what precedes.
  s.cursor = 25;
  docs_rm_clamp(s, 24);
  const auto frame = render_docs_rm_screen(s, 80, 24);
  EXPECT_NE(
      strip_escape_sequences(frame[1]).find(std::to_string(s.scroll) + " more documents above"),
      std::string::npos);
  // One or two rows: the last written line wins row 0.
  EXPECT_EQ(render_docs_rm_screen(s, 80, 1).size(), 1u);
  EXPECT_NE(
      strip_escape_sequences(render_docs_rm_screen(s, 80, 2)[0]).find("[Enter/d] remove selected"),
      std::string::npos);
}

TEST_F(DocsRm, FilterMatchesTitlesAndIds) {
  DocsRmState s = with_docs(3);
  s.all_docs[1].title = "Quarterly REPORT";
  key(s, char_event(U'/'));
  for (char32_t c : std::u32string(U"  report ")) key(s, char_event(c));
  EXPECT_EQ(visible_documents(s).size(), 1u);
  key(s, key_event(KeyCode::Enter));
  EXPECT_FALSE(s.search_mode);
  EXPECT_EQ(visible_documents(s).size(), 1u);
  s.search_query = "1002";
  EXPECT_EQ(visible_documents(s).size(), 1u);
  s.search_query = "zzz";
  const auto frame = render_docs_rm_screen(s, 80, 24);
  EXPECT_NE(strip_escape_sequences(frame[3]).find("No documents match \u201czzz\u201d"),
            std::string::npos);
  // Enter with nothing visible and nothing selected opens nothing.
  key(s, key_event(KeyCode::Enter));
  EXPECT_FALSE(s.dialog);
  // A selection hidden by the filter is still removed.
  s.selected_ids = {s.all_docs[2].id};
  key(s, key_event(KeyCode::Enter));
  ASSERT_TRUE(s.dialog);
  EXPECT_EQ(s.dialog->target_docs.size(), 1u);
}

TEST_F(DocsRm, CursorWrapsAndPagesStop) {
  DocsRmState s = with_docs(5);
  key(s, key_event(KeyCode::Up));
  EXPECT_EQ(s.cursor, 4u);
  key(s, char_event(U'j'));
  EXPECT_EQ(s.cursor, 0u);
  key(s, key_event(KeyCode::PageUp));
  EXPECT_EQ(s.cursor, 0u);
  key(s, key_event(KeyCode::PageDown));
  EXPECT_EQ(s.cursor, 4u);
  key(s, char_event(U'g'));
  EXPECT_EQ(s.cursor, 0u);
  key(s, char_event(U'G'));
  EXPECT_EQ(s.cursor, 4u);
  // Mouse: a click moves the cursor, a second click on that row toggles it, below the list
  // nothing happens.
  key(s, mouse_event(MouseAction::LeftPress, 5, 3));
  EXPECT_EQ(s.cursor, 1u);
  key(s, mouse_event(MouseAction::LeftPress, 5, 3));
  EXPECT_TRUE(s.selected_ids.contains(s.all_docs[1].id));
  EXPECT_EQ(s.status_message, "Selected \u201cTitle 1\u201d.");
  key(s, mouse_event(MouseAction::LeftPress, 5, 15));
  EXPECT_EQ(s.cursor, 1u);
  key(s, char_event(U'c'));
  EXPECT_EQ(s.status_message, "Cleared 1 selections.");
  EXPECT_EQ(key(s, char_event(U'c', true)), DocsRmAction::Quit);
  EXPECT_EQ(key(s, char_event(U'q')), DocsRmAction::Quit);
}

TEST_F(DocsRm, DialogPromptsAndBoxWidths) {
  DocsRmState s = with_docs(7);
  for (std::size_t i = 0; i < 7; ++i) s.selected_ids.insert(s.all_docs[i].id);
  key(s, char_event(U'd'));
  ASSERT_TRUE(s.dialog);
  const auto frame = render_docs_rm_screen(s, 100, 30);
  std::string all;
  std::vector<std::size_t> widths;
  for (const auto& line : frame) {
    const std::string p = strip_escape_sequences(line);
    all += p + "\n";
    if (p.find("\u2502") != std::string::npos || p.find("\u250c") != std::string::npos ||
        p.find("\u2514") != std::string::npos) {
      widths.push_back(output::visible_width(p.substr(p.find_first_not_of(' '))));
    }
  }
  EXPECT_NE(all.find("(7 documents total)"), std::string::npos);
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 30);
  EXPECT_NE(all.find("High-risk"), std::string::npos);
  ASSERT_FALSE(widths.empty());
  for (std::size_t w : widths) EXPECT_EQ(w, widths.front());
  // The high-risk prompt ignores Enter; r toggles remote cleanup; Esc closes; reopening resets it.
  key(s, key_event(KeyCode::Enter));
  EXPECT_TRUE(s.dialog);
  key(s, char_event(U'r'));
  EXPECT_TRUE(s.dialog->remote_cleanup);
  key(s, key_event(KeyCode::Esc));
  EXPECT_FALSE(s.dialog);
  key(s, char_event(U'd'));
  EXPECT_FALSE(s.dialog->remote_cleanup);
  // With fewer than four targets Enter cancels.
  s.dialog.reset();
  s.selected_ids.clear();
  key(s, key_event(KeyCode::Enter));
  ASSERT_TRUE(s.dialog);
  key(s, key_event(KeyCode::Enter));
  EXPECT_FALSE(s.dialog);
}

TEST_F(DocsRm, RemovalRunsAgainstARealVault) {
  lorvex::testing::TempDir dir;
  auto vault = maintenance::create_vault(dir.path() / "rm.vault");
  ASSERT_TRUE(vault.has_value());
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto created = library::create_document(**vault, "Doc " + std::to_string(i), "", "body");
    ASSERT_TRUE(created.has_value());
    ids.push_back(created->first);
  }
  DocsRmServices real = vault_docs_rm_services(*vault);
  DocsRmState s;
  s.all_docs = *real.list_documents();
  s.selected_ids = {ids[0], ids[1], "missing-document"};
  // A selected id whose row is gone: the targets come from rows only. One of the two rows is
  // deleted behind the manager's back, so its removal fails and it stays selected.
  s.all_docs.push_back({"missing-document", "Ghost", "draft"});
  std::vector<std::size_t> progress;
  std::vector<std::string> drawn_titles;
  docs_rm_handle_event(s, char_event(U'd'), 24, real, nullptr);
  ASSERT_TRUE(s.dialog);
  s.dialog->remote_cleanup = true;
  docs_rm_handle_event(s, char_event(U'y'), 24, real, [&](const DocsRmState& st) {
    progress.push_back(st.dialog->progress_current);
    const auto frame = render_docs_rm_screen(st, 80, 24);
    for (const auto& l : frame) {
      if (strip_escape_sequences(l).find("Processing: (") != std::string::npos)
        drawn_titles.push_back(strip_escape_sequences(l));
    }
  });
  EXPECT_EQ(progress, (std::vector<std::size_t>{1, 2, 3}));
  EXPECT_EQ(drawn_titles.size(), 3u);
  EXPECT_FALSE(s.dialog);
  EXPECT_EQ(s.all_docs.size(), 1u);
  EXPECT_EQ(s.all_docs[0].id, ids[2]);
  EXPECT_EQ(s.selected_ids, std::set<std::string>{"missing-document"});
  EXPECT_EQ(s.status_message,
            "\u26a0 2 removed; removal failed for 1 (selected items retained for troubleshooting "
            "and retry)");
  // Everything removable is gone from the vault itself.
  EXPECT_EQ(real.list_documents()->size(), 1u);
  // A clean run with remote cleanup on and no remote binding reports 0 remote articles.
  s.selected_ids.clear();
  docs_rm_handle_event(s, char_event(U'd'), 24, real, nullptr);
  docs_rm_handle_event(s, char_event(U'r'), 24, real, nullptr);
  docs_rm_handle_event(s, char_event(U'Y'), 24, real, nullptr);
  EXPECT_EQ(s.status_message,
            "\u2713 Successfully removed 1 local knowledge base documents(including synchronized "
            "formatup of 0 remote Wiki articles)");
  EXPECT_TRUE(s.all_docs.empty());
}

// With remote cleanup on, each document's remote article goes before the document itself and
// only the articles actually deleted are counted; with it off no remote deletion is asked for.
TEST_F(DocsRm, RemoteArticlesGoFirstAndOnlyWhenAsked) {
  lorvex::testing::TempDir dir;
  auto vault = maintenance::create_vault(dir.path() / "remote.vault");
  ASSERT_TRUE(vault.has_value());
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto created = library::create_document(**vault, "Doc " + std::to_string(i), "", "body");
    ASSERT_TRUE(created.has_value());
    ids.push_back(created->first);
  }
  DocsRmServices services = vault_docs_rm_services(*vault);
  std::vector<std::string> calls;
  const auto local = services.delete_document;
  services.delete_document = [&](const std::string& id) {
    calls.push_back("local " + id);
    return local(id);
  };
  // Only the first document has an article on the server.
  services.delete_remote_article = [&](const std::string& id) -> std::expected<bool, std::string> {
    calls.push_back("remote " + id);
    return id == ids[0];
  };
  DocsRmState s;
  s.all_docs = *services.list_documents();
  s.selected_ids = {ids[0], ids[1]};
  // The targets follow the list's order.
  std::vector<std::string> expected;
  for (const auto& row : s.all_docs) {
    if (!s.selected_ids.contains(row.id)) continue;
    expected.push_back("remote " + row.id);
    expected.push_back("local " + row.id);
  }
  docs_rm_handle_event(s, char_event(U'd'), 24, services, nullptr);
  docs_rm_handle_event(s, char_event(U'r'), 24, services, nullptr);
  docs_rm_handle_event(s, char_event(U'y'), 24, services, nullptr);
  EXPECT_EQ(calls, expected);
  EXPECT_EQ(s.status_message,
            "\u2713 Successfully removed 2 local knowledge base documents(including synchronized "
            "formatup of 1 remote Wiki articles)");
  // Cleanup off (a new dialog starts with it off): the article is left alone.
  calls.clear();
  docs_rm_handle_event(s, char_event(U'd'), 24, services, nullptr);
  ASSERT_TRUE(s.dialog);
  EXPECT_FALSE(s.dialog->remote_cleanup);
  docs_rm_handle_event(s, char_event(U'y'), 24, services, nullptr);
  EXPECT_EQ(calls, std::vector<std::string>{"local " + ids[2]});
  EXPECT_EQ(s.status_message, "\u2713 Successfully removed 1 local knowledge base documents");
}

TEST_F(DocsRm, AFailedRemoteDeletionKeepsTheDocument) {
  lorvex::testing::TempDir dir;
  auto vault = maintenance::create_vault(dir.path() / "kept.vault");
  ASSERT_TRUE(vault.has_value());
  auto created = library::create_document(**vault, "Bound", "", "body");
  ASSERT_TRUE(created.has_value());
  DocsRmServices services = vault_docs_rm_services(*vault);
  bool local_called = false;
  services.delete_document = [&](const std::string&) -> std::expected<bool, std::string> {
    local_called = true;
    return true;
  };
  services.delete_remote_article = [](const std::string&) -> std::expected<bool, std::string> {
    return std::unexpected(std::string("NETWORK_UNAVAILABLE"));
  };
  DocsRmState s;
  s.all_docs = *services.list_documents();
  s.selected_ids = {created->first};
  docs_rm_handle_event(s, char_event(U'd'), 24, services, nullptr);
  docs_rm_handle_event(s, char_event(U'r'), 24, services, nullptr);
  docs_rm_handle_event(s, char_event(U'y'), 24, services, nullptr);
  EXPECT_FALSE(local_called);
  EXPECT_TRUE(s.selected_ids.contains(created->first));
  EXPECT_NE(s.status_message.find('1'), std::string::npos) << s.status_message;
}

TEST_F(DocsRm, AnUnboundDocumentNeedsNoRemoteCall) {
  lorvex::testing::TempDir dir;
  auto vault = maintenance::create_vault(dir.path() / "unbound.vault");
  ASSERT_TRUE(vault.has_value());
  auto created = library::create_document(**vault, "Plain", "", "body");
  ASSERT_TRUE(created.has_value());
  // The program's own remote step: no binding, nothing to delete remotely, no error.
  auto services = vault_docs_rm_services(*vault);
  ASSERT_TRUE(services.delete_remote_article);
  auto gone = services.delete_remote_article(created->first);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

TEST_F(DocsRm, AlertBoxRowsShareOneWidth) {
  const auto box = draw_alert_box(" \U0001F5D1\uFE0F  Title ", {"", "short", std::string(70, 'x')});
  ASSERT_EQ(box.size(), 5u);
  for (const auto& row : box) EXPECT_EQ(styled_width(row), 74u) << strip_escape_sequences(row);
  const auto empty = draw_alert_box("t", {});
  for (const auto& row : empty) EXPECT_EQ(styled_width(row), 62u);
}

}  // namespace
}  // namespace lorvex::cli::tui
