// Tests of the retrieval scope and the document handles on a real vault.
#include "infra/rag/knowledge_scope.h"

#include <gtest/gtest.h>

#include "infra/testing/rag_fixture.h"

namespace lorvex::rag {
namespace {

// Runs the scope query and the handle numbering against a temporary vault, with one case that
// needs no vault at all. The fixture prepares three categories, and each test adds its own
// documents and versions, whose returned ids form the expected values. Members are destroyed in
// reverse order, so the vault reference goes before the home and the directory it was created in.
class KnowledgeScope : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::make_unique<test::ScopedHome>(dir_.path() / "home");
    vault_ = test::new_vault(dir_.path() / "v.vault");
    // A fatal assertion leaves SetUp here, before the loop below dereferences a null vault.
    ASSERT_NE(vault_, nullptr);
    for (const char* cat : {"a", "b", "c"}) {
      test::exec_sql(*vault_, std::string("INSERT INTO document_category(id,name,name_digest,"
                                          "created_at,updated_at) VALUES ('") +
                                  cat + "','" + cat + "','" + cat + "','t','t')");
    }
  }
  lorvex::testing::TempDir dir_;
  std::unique_ptr<test::ScopedHome> home_;
  std::shared_ptr<vault::Vault> vault_;
};

// Two versions of one document show that the newest wins, and a document without a category shows
// what narrowing leaves out.
TEST_F(KnowledgeScope, LatestVersionOfUsableDocumentsPerCategory) {
  const std::string parsed = test::add_document(*vault_, "P", "parsed", "a");
  test::add_version(*vault_, parsed, "one");
  const std::string v2 = test::add_version(*vault_, parsed, "two");
  const std::string draft = test::add_document(*vault_, "D", "draft", "b");
  const std::string dv = test::add_version(*vault_, draft, "draft");
  const std::string plain = test::add_document(*vault_, "N", "parsed");
  const std::string nv = test::add_version(*vault_, plain, "no category");
  // None of these statuses is 'draft' or 'parsed'. The documents sit in category "a", so only
  // their status can keep them out of the narrowed result.
  for (const char* status : {"discovered", "pending_ocr", "failed"}) {
    const std::string out = test::add_document(*vault_, status, status, "a");
    test::add_version(*vault_, out, "x");
  }
  auto all = rag_scope_sql(*vault_, {});
  ASSERT_TRUE(all.has_value()) << all.error().message();
  EXPECT_EQ(*all, (ScopeMap{{parsed, v2}, {draft, dv}, {plain, nv}}));

  // Category "c" has no documents and adds nothing; the uncategorised document is in the full
  // scope but not in this one.
  const std::vector<std::string> ab = {"a", "b", "c"};
  auto narrowed = rag_scope_sql(*vault_, ab);
  ASSERT_TRUE(narrowed.has_value());
  EXPECT_EQ(*narrowed, (ScopeMap{{parsed, v2}, {draft, dv}}));
  // A category id is a value, never SQL.
  const std::vector<std::string> hostile = {"a') OR 1=1 --"};
  // The quote and the OR stay inside one bound value, which equals no category id, so the query
  // succeeds with an empty map instead of returning every document.
  auto none = rag_scope_sql(*vault_, hostile);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(KnowledgeScope, HandlesForAttachmentsFocusAndMentions) {
  const std::string a = test::add_document(*vault_, "Alpha", "parsed");
  test::add_version(*vault_, a, "1");
  const std::string a_latest = test::add_version(*vault_, a, "2");
  const std::string b = test::add_document(*vault_, "Beta", "parsed");
  const std::string b_ver = test::add_version(*vault_, b, "b");
  // Status 'failed' puts this document out of scope, so its reference gets no handle and the
  // second reference to Alpha becomes D2.
  const std::string gone = test::add_document(*vault_, "Gone", "failed");
  test::add_version(*vault_, gone, "g");

  // Nothing given: no database work at all, even on a vault that cannot answer.
  EXPECT_TRUE(resolve_knowledge_scope(*vault_, {}, std::nullopt, {}, "msg").empty());

  const std::vector<DocumentReference> refs = {{a, "Alpha"}, {gone, "Gone"}, {a, "Alpha again"}};
  // Covers a title that needs trimming and lower-casing, a second citation of the same document,
  // an outdated version id and a blank title.
  const std::vector<MentionCandidate> cited = {
      {b, "cited-b", "  BETA  "}, {b, "cited-b2", "Beta"}, {a, "old", "Alpha"}, {"x", "y", "  "}};
  // The message names both documents, but each already has an explicit handle, so the mentions add
  // nothing.
  auto handles = resolve_knowledge_scope(*vault_, refs, DocumentReference{b, "Beta focus"}, cited,
                                         "please compare beta with ALPHA");
  const std::vector<DocumentHandle> want = {
      {"D1", a, a_latest, "Alpha"},
      {"D2", a, a_latest, "Alpha again"},  // attachments are not merged with each other
      {"D3", b, b_ver, "Beta focus"},      // the focus after the attachments
  };
  EXPECT_EQ(handles, want);

  // Focus already attached: listed once. A mention of a document without a handle gets the next
  // number, the stored (untrimmed) title of its first citation and the citation's version.
  auto h2 = resolve_knowledge_scope(*vault_, std::vector<DocumentReference>{{b, "B"}},
                                    DocumentReference{b, "B"}, cited, "what about alpha and beta?");
  const std::vector<DocumentHandle> want2 = {{"D1", b, b_ver, "B"}, {"D2", a, "old", "Alpha"}};
  EXPECT_EQ(h2, want2);

  // Mentions only: no scope check.
  auto h3 = resolve_knowledge_scope(*vault_, {}, std::nullopt, cited, "Beta!");
  const std::vector<DocumentHandle> want3 = {{"D1", b, "cited-b", "  BETA  "}};
  EXPECT_EQ(h3, want3);
}

TEST(DocumentHandles, MentionRulesWithoutAVault) {
  const std::vector<MentionCandidate> resolved = {{"d1", "v1", "One"}, {"d2", "v2", "Two"}};
  const std::vector<MentionCandidate> cited = {
      {"d3", "v3", "Straße"}, {"d1", "v9", "One"}, {"d4", "v4", ""}};
  // Lower-casing does not turn "ß" into "ss", so "Straße" matches through the second word, not
  // through "STRASSE". "One" is mentioned too but d1 already has a handle, and the empty title of
  // d4 is skipped, which leaves three.
  auto h = build_document_handles(resolved, cited, "STRASSE and straße and one");
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[2], (DocumentHandle{"D3", "d3", "v3", "Straße"}));
}

}  // namespace
}  // namespace lorvex::rag
