/*
 * Runs the two draft tools against a vault opened from a template, and checks both the JSON reply
 * and what is left in the draft afterwards. The fixture seeds one session and one task, and its
 * short wrappers fix the task id, so a test body holds only the arguments. Drafts are built
 * through the write tool itself, and the stored text is read back through the agent store, so a
 * refused call can be shown to have changed nothing. The last test instead overwrites the draft by
 * SQL, to reach the case of a draft that no longer parses.
 */
#include "infra/chat/deck/deck_draft_tools.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "infra/agent/agent_store.h"
#include "infra/testing/vault_template_fixture.h"
#include "testing/temp_dir.h"

namespace lorvex::chat_deck {
namespace {

using nlohmann::json;

class DeckDraftTools : public ::testing::Test {
 protected:
  // The session row goes in before the task row that names it. The handle from lock_db goes out of
  // scope when SetUp returns, before a test calls a tool on the same vault.
  void SetUp() override {
    vault_ = library::test::open_template_vault(dir_ / "d.vault");
    ASSERT_TRUE(vault_);
    auto db = vault_->lock_db();
    ASSERT_TRUE(db->exec(
        "INSERT INTO chat_session (id, title, created_at, updated_at) VALUES ('s', 't', 'x', 'x');"
        "INSERT INTO agent_task (id, session_id, title, goal, status, max_steps, plan_json, "
        "messages_json, created_at, updated_at) VALUES ('t1', 's', 't', 'g', 'running', 0, "
        "'{\"phases\":[]}', '[]', 'x', 'x')"));
  }
  // The default limit of 30 is far above the page counts used here, so only the calls that pass 3
  // can meet it.
  DeckDraftResult set(const json& arguments, std::uint64_t limit = 30) {
    return deck_set_slide(*vault_, "t1", limit, arguments);
  }
  DeckDraftResult remove(const json& arguments) {
    return deck_remove_slide(*vault_, "t1", arguments);
  }
  // The dereference takes off the load's own result; the optional that remains is empty when the
  // task has no draft yet.
  std::optional<std::string> stored() { return *agent::load_deck_draft(*vault_, "t1"); }
  json slide(std::string title, int bullets = 1) {
    json b = json::array();
    for (int i = 0; i < bullets; ++i) b.push_back("要点 " + std::to_string(i));
    return {{"title", std::move(title)}, {"bullets", std::move(b)}};
  }
  void exec(std::string_view sql) {
    auto db = vault_->lock_db();
    ASSERT_TRUE(db->exec(sql));
  }

  ::lorvex::testing::TempDir dir_;
  std::shared_ptr<vault::Vault> vault_;
};

TEST_F(DeckDraftTools, TheFirstWriteNeedsATitleAndStoresTheSlideAsGiven) {
  auto untitled = set({{"position", 1}, {"slide", slide("A")}, {"deck_title", "   "}});
  EXPECT_FALSE(untitled.ok);
  EXPECT_EQ(json::parse(untitled.text)["note"],
            "第一次写入时必须给出 deck_title（演示文稿标题）。");
  EXPECT_EQ(stored(), std::nullopt);

  auto first =
      set({{"position", 1}, {"slide", {{"title", "A"}, {"bullets", {"x"}}}}, {"deck_title", "T"}});
  ASSERT_TRUE(first.ok) << first.text;
  // The whole reply can be compared as text because nlohmann's json keeps object keys sorted:
  // "pages", "slides", "status". The stored draft below is compared the same way.
  EXPECT_EQ(first.text, R"({"pages":["1. A"],"slides":1,"status":"ok"})");
  EXPECT_EQ(first.deck_title, "T");
  EXPECT_EQ(first.slide_titles, std::vector<std::string>{"A"});
  EXPECT_EQ(stored(), R"({"slides":[{"bullets":["x"],"title":"A"}],"title":"T"})");

  // Later writes keep the title unless a non-blank one is given; a cover is stored as given.
  ASSERT_TRUE(set({{"position", 2},
                   {"slide", slide("B")},
                   {"deck_title", ""},
                   {"deck_cover_image", "img_0"},
                   {"deck_subtitle", nullptr}})
                  .ok);
  // The title is trimmed before it is stored, so " New " replaces "T" as "New".
  ASSERT_TRUE(set({{"position", 3}, {"slide", slide("C")}, {"deck_title", " New "}}).ok);
  const json draft = json::parse(*stored());
  EXPECT_EQ(draft["title"], "New");
  // The cover was given as the bare text "img_0"; the draft holds it as an object with that ref.
  // The null subtitle of the same call leaves no key at all.
  EXPECT_EQ(draft["cover_image"], (json{{"ref", "img_0"}}));
  EXPECT_FALSE(draft.contains("subtitle"));
}

TEST_F(DeckDraftTools, PositionsAppendOrReplaceAndRefusalsKeepTheDraft) {
  ASSERT_TRUE(set({{"position", 1}, {"slide", slide("A")}, {"deck_title", "T"}}).ok);
  ASSERT_TRUE(set({{"position", 2}, {"slide", slide("B")}}).ok);
  ASSERT_TRUE(set({{"position", 3}, {"slide", slide("C")}}).ok);
  const std::string three = *stored();
  // With three slides stored, 1 to 3 rewrite and 4 appends, so 0 and 5 are the nearest refused
  // values on either side.
  for (int p : {0, 5}) {
    auto r = set({{"position", p}, {"slide", slide("X")}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(json::parse(r.text)["note"],
              "position 必须在 1 到 4 之间（比现有页数多 1 即追加一页）。");
  }
  auto replaced = set({{"position", 2}, {"slide", slide("B2")}});
  EXPECT_EQ(replaced.text, R"({"pages":["1. A","2. B2","3. C"],"slides":3,"status":"ok"})");

  // These positions fail as arguments (a fraction type, a text, a negative number) and get the
  // usage sample, while 0 and 5 above are read and then fail the range check.
  for (json bad : {json{{"position", 1.0}, {"slide", slide("X")}},
                   json{{"position", "1"}, {"slide", slide("X")}},
                   json{{"position", -1}, {"slide", slide("X")}}}) {
    auto r = set(bad);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(json::parse(r.text)["code"], "invalid_arguments");
    EXPECT_EQ(
        json::parse(r.text)["usage"],
        R"({"position": 1, "slide": {"title": "页标题", "bullets": ["要点"]}, "deck_title": "演示文稿标题"})");
  }
  // A palette that is no palette object fails the deck reading; the slide limit holds on append.
  const std::string before = *stored();
  EXPECT_EQ(
      json::parse(
          set({{"position", 1}, {"slide", slide("A")}, {"deck_palette", "business"}}).text)["code"],
      "invalid_slide");
  // The slide sent with the bad palette is the one page 1 already holds, so this comparison would
  // catch the palette itself being kept.
  EXPECT_EQ(*stored(), before);
  // Under a limit of 3, a fourth page is refused, but rewriting page 3 leaves the count at three
  // and passes.
  EXPECT_FALSE(set({{"position", 4}, {"slide", slide("D")}}, 3).ok);
  EXPECT_TRUE(set({{"position", 3}, {"slide", slide("C2")}}, 3).ok);

  // A clip is unresolved in the draft, so its slide keeps to the bullets of a plain slide.
  json video_slide = slide("V", 7);
  video_slide["video"] = {{"ref", "vid_0"}};
  EXPECT_FALSE(set({{"position", 4}, {"slide", video_slide}}).ok);
  video_slide = slide("V", 3);
  video_slide["video"] = {{"ref", "vid_0"}};
  ASSERT_TRUE(set({{"position", 4}, {"slide", video_slide}}).ok);
  EXPECT_EQ(json::parse(*stored())["slides"][3]["video"]["ref"], "vid_0");
}

TEST_F(DeckDraftTools, RemovingSlides) {
  EXPECT_EQ(remove({{"position", 1}}).text, R"({"code":"deck_missing","status":"error"})");
  ASSERT_TRUE(set({{"position", 1}, {"slide", slide("A")}, {"deck_title", "T"}}).ok);
  ASSERT_TRUE(set({{"position", 2}, {"slide", slide("B")}}).ok);
  EXPECT_EQ(json::parse(remove({{"position", 3}}).text)["note"], "position 必须在 1 到 2 之间。");
  // The position may also come as the first element of an array. It must still be an integer
  // there: "2" is refused here and [1] is accepted below.
  EXPECT_EQ(json::parse(remove(json::array({"2"})).text)["code"], "invalid_arguments");
  EXPECT_EQ(remove({{"position", 1}}).text, R"({"pages":["1. B"],"slides":1,"status":"ok"})");
  // Removing the last slide empties the list but keeps the draft, so the title is still there to
  // read.
  EXPECT_EQ(remove(json::array({1})).text, R"({"pages":[],"slides":0,"status":"ok"})");
  EXPECT_EQ(json::parse(*stored())["title"], "T");

  // The tools check what they store, so text that is no JSON has to be put in by SQL. Both tools
  // must then refuse with the same note.
  exec("UPDATE agent_deck_draft SET outline = 'not json' WHERE task_id = 't1'");
  EXPECT_EQ(json::parse(remove({{"position", 1}}).text)["note"], "保存的演示文稿草稿无法读取。");
  EXPECT_EQ(json::parse(set({{"position", 1}, {"slide", slide("A")}}).text)["note"],
            "保存的演示文稿草稿无法读取。");
}

}  // namespace
}  // namespace lorvex::chat_deck
