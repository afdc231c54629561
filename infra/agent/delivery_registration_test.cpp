/*
 * Exercises the checks of a delivery list, its registration in a real vault and its comparison
 * with a deck draft. The list checks run from a table of cases without a database. The
 * registration tests share a fixture that opens a vault in a temporary directory and seeds
 * sessions and tasks, then read the stored rows back to see what a success or a refusal left
 * behind. The draft test keeps one list of specs and edits it between calls, so its steps depend
 * on their order.
 */
#include "infra/agent/delivery_registration.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "infra/agent/agent_store.h"
#include "infra/testing/vault_template_fixture.h"
#include "testing/temp_dir.h"

namespace lorvex::agent {
namespace {

using nlohmann::json;
using K = DeliveryKind;

// The default title and the fixed instructions are not blank, so a case fails only for what it
// sets itself. The source message stays empty, and a revision has to be given one afterwards.
AgentDeliverySpec spec(std::string id, K kind, std::vector<std::string> deps = {},
                       std::string title = "标题") {
  return AgentDeliverySpec{std::move(id), kind, std::move(title), "要求", std::move(deps), {}};
}

TEST(DeliverySpecs, ChecksTextsIdsDependenciesAndCycles) {
  struct Case {
    const char* name;
    std::vector<AgentDeliverySpec> specs;
    std::string code;  // empty: accepted
  };
  // Each refused case holds a single fault, because the validator stops at the first it finds. In
  // the chain, " a" matches only after trimming, and a is reached both directly from c and through
  // b, which must not count as a cycle.
  const std::vector<Case> cases = {
      {"blank title", {spec("a", K::image), spec("b", K::pdf, {}, "   ")}, "INVALID_DELIVERY_ITEM"},
      {"duplicate after trimming",
       {spec("img_1", K::image), spec(" img_1 ", K::image)},
       "DUPLICATE_DELIVERY_ID"},
      {"missing dependency", {spec("deck", K::pptx, {"img_9"})}, "MISSING_DELIVERY_DEPENDENCY"},
      {"itself", {spec("a", K::pdf, {"a"})}, "DELIVERY_DEPENDENCY_CYCLE"},
      {"two in a ring",
       {spec("a", K::pdf, {"b"}), spec("b", K::pdf, {"a"})},
       "DELIVERY_DEPENDENCY_CYCLE"},
      {"a chain",
       {spec("a", K::image), spec("b", K::pptx, {" a"}), spec("c", K::pdf, {"a", "b"})},
       ""},
  };
  for (const auto& c : cases) {
    auto ids = validate_delivery_specs(c.specs);
    if (c.code.empty()) {
      ASSERT_TRUE(ids.has_value()) << c.name;
      // The expected ids are fixed here, so another accepted case would need the items a, b and c
      // in that order.
      EXPECT_EQ(*ids, (std::vector<std::string>{"a", "b", "c"}));
    } else {
      ASSERT_FALSE(ids.has_value()) << c.name;
      EXPECT_TRUE(ids.error().is_operation(c.code)) << c.name << " " << ids.error().message();
    }
  }
}

// Both tasks belong to session s1 and are running, so they may register items. Session s2 exists
// to own a message that s1 must not be able to use.
class DeliveryRegistration : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_ = library::test::open_template_vault(dir_ / "r.vault");
    ASSERT_TRUE(vault_);
    for (const char* s : {"s1", "s2"}) {
      exec(
          "INSERT INTO chat_session (id, title, created_at, updated_at) VALUES (?1, 'x', 't', 't')",
          std::string(s));
    }
    add_task("t1", "running");
    add_task("t2", "running");
  }
  // Holds the database lock only for this one statement. The assertion needs a void function, and
  // a failure leaves just this helper: the calling test is marked failed but runs on.
  template <class... Args>
  void exec(std::string_view sql, const Args&... args) {
    auto db = vault_->lock_db();
    auto r = db->execute(sql, args...);
    ASSERT_TRUE(r) << sql << ": " << r.error().to_string();
  }
  void add_task(const std::string& id, const std::string& status) {
    exec(
        "INSERT INTO agent_task (id, session_id, title, goal, status, max_steps, plan_json, "
        "messages_json, created_at, updated_at) VALUES (?1, 's1', 't', 'g', ?2, 8, "
        "'{\"phases\":[]}', '[]', 't', 't')",
        id, status);
  }
  std::vector<DeliveryItem> items(const std::string& task) {
    return *load_task_deliveries(*vault_, task);
  }

  ::lorvex::testing::TempDir dir_;
  // Declared after the directory, so it is destroyed first and the fixture lets go of the vault
  // before the directory object goes away.
  std::shared_ptr<vault::Vault> vault_;
};

TEST_F(DeliveryRegistration, ReplacesTheTasksItemsAndPrefixesIdsOfAnotherTask) {
  // t2 registers first so that img_1 is already taken when t1 asks for it.
  ASSERT_TRUE(register_delivery_items(*vault_, "t2", "s1", {spec("img_1", K::image)}));
  auto ids = register_delivery_items(
      *vault_, "t1", "s1",
      {spec("img_1", K::image), spec("deck", K::pptx, {" img_1"}), spec("old", K::pdf)});
  ASSERT_TRUE(ids.has_value()) << ids.error().message();
  // The caller gets the plain ids back, although the first row is stored under a prefixed one.
  EXPECT_EQ(*ids, (std::vector<std::string>{"img_1", "deck", "old"}));
  auto stored = items("t1");
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0].id, "t1:img_1");  // img_1 belongs to t2
  // " img_1" is trimmed, found, and written in its stored form, so the deck points to t1's picture
  // and not to t2's.
  EXPECT_EQ(stored[1].depends_on, std::vector<std::string>{"t1:img_1"});
  EXPECT_EQ(stored[1].state, DeliveryState::pending);
  EXPECT_EQ(stored[2].ordinal, 2u);

  // A second list replaces the first whole.
  ASSERT_TRUE(register_delivery_items(*vault_, "t1", "s1", {spec("only", K::pdf)}));
  stored = items("t1");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].id, "only");
  // The replacement deletes by task, so t2's row survives both of t1's registrations.
  EXPECT_EQ(items("t2").size(), 1u);
}

TEST_F(DeliveryRegistration, RefusalsLeaveTheEarlierItems) {
  // This row is the witness: the refused attempts on t1 below must leave it alone.
  ASSERT_TRUE(register_delivery_items(*vault_, "t1", "s1", {spec("keep", K::pdf)}));
  add_task("paused", "suspended");
  auto frozen = register_delivery_items(*vault_, "paused", "s1", {spec("x", K::pdf)});
  ASSERT_FALSE(frozen.has_value());
  EXPECT_TRUE(frozen.error().is_operation("AGENT_INVALID_TRANSITION"));
  EXPECT_TRUE(register_delivery_items(*vault_, "nope", "s1", {spec("x", K::pdf)})
                  .error()
                  .is_operation("TASK_NOT_FOUND"));

  // Revisions need a PowerPoint attached to a message of the task's session.
  auto revise = spec("rev", K::revise_pptx);
  // The valid item a comes before the faulty revision, so this also shows that a list is refused
  // as a whole and a is not stored.
  auto missing = register_delivery_items(*vault_, "t1", "s1", {spec("a", K::pdf), revise});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is_operation("MISSING_REVISE_PPTX_SOURCE"));
  exec(
      "INSERT INTO chat_message (id, session_id, role, content, status, ordinal, created_at) "
      "VALUES ('m-pdf', 's1', 'user', 'x', 'complete', 1, 't'), ('m-deck', 's1', 'user', 'x', "
      "'complete', 2, 't'), ('m-other', 's2', 'user', 'x', 'complete', 1, 't')");
  const char* attach =
      "INSERT INTO chat_file_attachment (id, message_id, ordinal, file_name, mime, size, "
      "content_hash, data, created_at) VALUES (?1, ?2, 0, ?3, ?4, 1, hex(zeroblob(32)), x'00', "
      "'t')";
  exec(attach, std::string("f1"), std::string("m-pdf"), std::string("a.pdf"),
       std::string("application/pdf"));
  // Can match by file name alone, and only if case is ignored, since the MIME type says nothing of
  // a presentation.
  exec(attach, std::string("f2"), std::string("m-deck"), std::string("DECK.PPTX"),
       std::string("application/octet-stream"));
  // A proper deck by name and by type, but attached in s2, so only the session condition can
  // refuse it.
  exec(attach, std::string("f3"), std::string("m-other"), std::string("b.pptx"),
       std::string("application/vnd.openxmlformats-officedocument.presentationml.presentation"));
  for (const char* source : {"m-pdf", "m-other"}) {
    revise.source_message_id = source;
    auto refused = register_delivery_items(*vault_, "t1", "s1", {revise});
    ASSERT_FALSE(refused.has_value()) << source;
    EXPECT_TRUE(refused.error().is_operation("INVALID_REVISE_PPTX_SOURCE")) << source;
  }
  // Three lists for t1 have been refused by now, and its single earlier item is still there.
  EXPECT_EQ(items("t1").size(), 1u);
  EXPECT_EQ(items("t1")[0].id, "keep");
  revise.source_message_id = "m-deck";
  // Only the source message differs from the refused attempts, so the acceptance is due to
  // m-deck's attachment.
  ASSERT_TRUE(register_delivery_items(*vault_, "t1", "s1", {revise}));
  EXPECT_EQ(items("t1")[0].source_message_id, "m-deck");
}

TEST(DeckDraftChecks, ReferencesAndDependencies) {
  // Four slides with deliberate gaps: the second has no title, the fourth is a plain string, img_1
  // and vid_1 are used twice, and one reference ends in a space.
  const json outline = json::parse(R"({
    "title": "Q3", "cover_image": {"ref": "img_9"},
    "slides": [{"title": "A", "image": {"ref": "img_1"}, "video": {"ref": "vid_1"}},
               {"bullets": ["x"], "image": {"ref": "img_1"}},
               {"title": "C", "image": {"ref": "img_2 "}, "video": {"ref": "vid_1"}}, "x"]})");
  const DeckOutlineSummary summary = parse_deck_outline(outline);
  EXPECT_EQ(summary.title, "Q3");
  // The untitled slide and the string each keep an empty entry, so positions still match the
  // slides.
  EXPECT_EQ(summary.slide_titles, (std::vector<std::string>{"A", "", "C", ""}));
  EXPECT_EQ(parse_deck_outline(json::array()).slide_titles.size(), 0u);
  EXPECT_EQ(deck_picture_refs(outline), (std::vector<std::string>{"img_9", "img_1", "img_2 "}));

  std::vector<AgentDeliverySpec> specs = {
      spec("img_9", K::image), spec("img_1", K::image),           spec("img_2", K::image),
      spec("deck", K::pptx),   spec("deck2", K::pptx, {"img_1"}), spec("rev", K::revise_pptx)};
  auto pictures = check_deck_picture_refs(specs, outline);
  ASSERT_FALSE(pictures.has_value());
  EXPECT_EQ(pictures.error(), std::vector<std::string>{"img_2 "});  // no trimming here
  // Giving the item the same trailing space makes the exact comparison succeed.
  specs[2].id = "img_2 ";
  ASSERT_TRUE(check_deck_picture_refs(specs, outline).has_value());
  EXPECT_EQ(specs[3].depends_on, (std::vector<std::string>{"img_9", "img_1", "img_2 "}));
  // deck2 already depended on img_1, so that entry stays first and only the other two are
  // appended.
  EXPECT_EQ(specs[4].depends_on, (std::vector<std::string>{"img_1", "img_9", "img_2 "}));
  EXPECT_TRUE(specs[5].depends_on.empty());

  // The list has no video item yet, so vid_1 is unknown.
  auto videos = check_deck_video_refs(specs, outline.dump());
  ASSERT_FALSE(videos.has_value());
  EXPECT_EQ(videos.error().code, "unknown_video_ref");
  // vid_2 goes in before vid_1 so that the later erase at end() - 2 removes the unused clip and
  // leaves the used one. The deck's index does not shift, as it stands further forward.
  specs.push_back(spec("vid_2", K::video));
  specs.push_back(spec("vid_1", K::video));
  videos = check_deck_video_refs(specs, outline.dump());
  ASSERT_FALSE(videos.has_value());
  EXPECT_EQ(videos.error().code, "unused_video");
  EXPECT_EQ(videos.error().refs, std::vector<std::string>{"vid_2"});
  specs.erase(specs.end() - 2);
  ASSERT_TRUE(check_deck_video_refs(specs, outline.dump()).has_value());
  // Two slides use vid_1, yet the deck depends on it once.
  EXPECT_EQ(std::count(specs[3].depends_on.begin(), specs[3].depends_on.end(), "vid_1"), 1);
  // Passes although the list still has a video item, because text that cannot be parsed ends the
  // check before clips are compared.
  EXPECT_TRUE(check_deck_video_refs(specs, "not json").has_value());
}

}  // namespace
}  // namespace lorvex::agent
