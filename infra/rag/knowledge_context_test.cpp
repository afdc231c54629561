// Tests of evidence assembly: table spans, row windows, the whole-table merge and the budget.
#include "infra/rag/knowledge_context.h"

#include <gtest/gtest.h>

#include "core/rag/budget.h"
#include "infra/testing/rag_fixture.h"

namespace lorvex::rag {
namespace {

const std::string kText =
    "# Prices\n"          // 0..9
    "\n"                  // 9..10
    "| Name | Price |\n"  // 10..27
    "|---|---|\n"         // 27..37
    "| Apple | 5 |\n"     // 37..51
    "| Pear |  |\n"       // 51..63
    "\n"
    "Some words after.\n";

ContextPassage passage(std::uint64_t start, std::uint64_t end, float score,
                       std::string version = "v1") {
  ContextPassage p;
  p.document_id = "d-" + version;
  p.version_id = std::move(version);
  p.title = "Prices";
  p.content = kText.substr(start, end - start);
  p.chunk_ids = {"c" + std::to_string(start)};
  p.start_byte = start;
  p.end_byte = end;
  p.score = score;
  return p;
}

struct Loader {
  std::map<std::string, std::string> texts;
  int calls = 0;
  VersionTextLoader fn() {
    return [this](vault::Vault&, std::string_view id) -> std::optional<std::string> {
      ++calls;
      auto it = texts.find(std::string(id));
      if (it == texts.end()) return std::nullopt;
      return it->second;
    };
  }
};

class Evidence : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::make_unique<test::ScopedHome>(dir_.path() / "home");
    vault_ = test::new_vault(dir_.path() / "v.vault");
    ASSERT_NE(vault_, nullptr);
    loader_.texts["v1"] = kText;
  }
  lorvex::testing::TempDir dir_;
  std::unique_ptr<test::ScopedHome> home_;
  std::shared_ptr<vault::Vault> vault_;
  Loader loader_;
};

TEST_F(Evidence, TableSpans) {
  const TableSpan in_table = find_table_span(kText, 40);
  ASSERT_TRUE(in_table.has_table);
  EXPECT_EQ(in_table.header_start, 10u);
  EXPECT_EQ(in_table.header_end, 26u);
  EXPECT_EQ(in_table.body_start, 37u);
  EXPECT_EQ(in_table.table_end, 63u);
  // From the heading line: only a heading and a blank line before the table.
  EXPECT_TRUE(find_table_span(kText, 0).has_table);
  // After the table, or inside a paragraph before one: none.
  EXPECT_FALSE(find_table_span(kText, 64).has_table);
  EXPECT_FALSE(find_table_span("intro text\n| a | b |\n|---|---|\n| 1 | 2 |\n", 0).has_table);
  EXPECT_FALSE(find_table_span(kText, 9999).has_table);
  EXPECT_FALSE(find_table_span("中文", 1).has_table);
}

TEST_F(Evidence, EmptyInputReadsNothing) {
  auto e = build_evidence_context({}, 100, *vault_, loader_.fn());
  EXPECT_TRUE(e.items.empty());
  EXPECT_TRUE(e.table_rows.empty());
  EXPECT_EQ(loader_.calls, 0);
}

TEST_F(Evidence, RowWindowsAndWholeTableMerge) {
  // Two passages of the same table, a small table and ample budget: one merged item at the
  // position of the better passage, with the fields of the passage that starts first.
  std::vector<ContextPassage> ps = {passage(0, 45, 0.4f), passage(51, 63, 0.9f),
                                    passage(64, kText.size(), 0.1f)};
  ps[2].document_id = "other";
  auto e = build_evidence_context(ps, 1000, *vault_, loader_.fn());
  EXPECT_EQ(loader_.calls, 1) << "one read per version";
  ASSERT_EQ(e.items.size(), 2u);
  EXPECT_EQ(e.items[0].content, kText.substr(10, 53));
  EXPECT_EQ(e.items[0].start_byte, 10u);
  EXPECT_EQ(e.items[0].end_byte, 63u);
  EXPECT_EQ(e.items[0].chunk_ids, (std::vector<std::string>{"c0", "c51"}));
  EXPECT_EQ(e.items[0].score, 0.9f);
  EXPECT_EQ(e.items[0].document_id, "d-v1");
  ASSERT_EQ(e.table_rows.count(0), 1u);
  EXPECT_EQ(e.table_rows.at(0), "[行 1] Name=Apple；Price=5\n[行 2] Name=Pear\n");
  EXPECT_EQ(e.items[1].document_id, "other");
  EXPECT_EQ(e.table_rows.count(1), 0u);

  // A budget too small for the whole table keeps the row windows of each passage.
  auto small = build_evidence_context(ps, 11, *vault_, loader_.fn());
  ASSERT_EQ(small.items.size(), 3u);
  ASSERT_EQ(small.table_rows.count(0), 1u);
  EXPECT_EQ(small.table_rows.at(0), "[行 1] Name=Apple；Price=5\n");
  // The second rows text would pass the running total: the item stays, without rows.
  EXPECT_EQ(small.table_rows.count(1), 0u);
}

TEST_F(Evidence, LongCellsAndMissingVersions) {
  const std::string text = "| K | V |\n|---|---|\n| a | " + std::string(25, 'x') + " |\n| b | " +
                           std::string(24, 'y') + " |\n";
  loader_.texts["wide"] = text;
  ContextPassage p;
  p.version_id = "wide";
  p.start_byte = 0;
  p.end_byte = text.size();
  p.content = text;
  ContextPassage gone = p;
  gone.version_id = "missing";
  auto e = build_evidence_context({p, gone}, 10000, *vault_, loader_.fn());
  ASSERT_EQ(e.items.size(), 2u);
  EXPECT_EQ(e.table_rows.at(0), "[行 1] K=a\n[行 2] K=b；V=" + std::string(24, 'y') + "\n");
  EXPECT_EQ(e.items[1].version_id, "missing");
  EXPECT_EQ(e.table_rows.count(1), 0u);
}

TEST_F(Evidence, VersionTextLoaderReadsTheVault) {
  const std::string doc = test::add_document(*vault_, "T");
  const std::string ver = test::add_version(*vault_, doc, "\xEF\xBB\xBFline\r\nnext\r\n\r\n");
  EXPECT_EQ(load_version_text(*vault_, ver), std::optional<std::string>("line\nnext\n"));
  EXPECT_EQ(load_version_text(*vault_, ""), std::nullopt);
  EXPECT_EQ(load_version_text(*vault_, "no-such-version"), std::nullopt);
}

}  // namespace
}  // namespace lorvex::rag
