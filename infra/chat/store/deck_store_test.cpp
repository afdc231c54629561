/*
 * Exercises the deck store through the vault of the ChatStoreTest fixture, checking return values
 * and the table rows behind them with direct SQL. The first test is one running story about
 * imported templates: later expectations depend on the rows and the active flag left by earlier
 * steps, so its blocks can't be reordered. The second builds two sessions whose messages carry
 * different files and outlines, then asks which outline and file count as the latest.
 */
#include "infra/chat/store/deck_store.h"

#include <gtest/gtest.h>

#include "infra/chat/store/store_errors.h"
#include "infra/testing/chat_store_fixture.h"
#include "infra/testing/pptx_theme_package_fixture.h"

namespace lorvex::chat_store {
namespace {

using test::bytes_of;
using test::ChatStoreTest;

// The accent goes into the theme as given, without a check here. Different accents give files that
// can be told apart, and a malformed one gives a package the theme reader refuses.
std::vector<std::uint8_t> template_file(std::string_view accent1) {
  auto slots = parser::pptx::testkit::default_slots();
  slots["accent1"] = std::string(accent1);
  return bytes_of(parser::pptx::testkit::theme_package(parser::pptx::testkit::theme_xml(slots)));
}

TEST_F(ChatStoreTest, DeckTemplates) {
  EXPECT_TRUE(list_deck_templates(v())->empty());
  EXPECT_FALSE(*load_active_deck_template(v()));
  // Clearing the active flag with no rows stored is a success, not an error.
  EXPECT_TRUE(deactivate_deck_templates(v()));
  auto unknown = activate_deck_template(v(), "deck-template-x");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is_operation(kDeckTemplateNotFound));
  EXPECT_EQ(unknown.error().message(),
            "invalid operation: deck template 'deck-template-x' not found");

  const auto blue = template_file("0000FF");
  auto first = save_deck_template(v(), "Corporate", blue, false);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->starts_with("deck-template-"));
  // The prefix "deck-template-" has 14 characters and 36 more follow, so an id is 50 long.
  EXPECT_EQ(first->size(), 14u + 36u);
  const std::string created = *text("SELECT created_at FROM deck_template");
  const auto red = template_file("FF0000");
  // Saving under a stored name keeps the row's id and created_at and replaces its data; here it
  // also turns the inactive row active.
  auto again = save_deck_template(v(), "Corporate", red, true);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(count("SELECT count(*) FROM deck_template"), 1);
  EXPECT_EQ(text("SELECT created_at FROM deck_template"), created);
  EXPECT_EQ(**load_deck_template_data(v(), *first), red);
  EXPECT_EQ(**load_active_deck_template(v()), red);

  auto second = save_deck_template(v(), "Academic", blue, false);
  ASSERT_TRUE(second);
  auto list = list_deck_templates(v());
  ASSERT_EQ(list->size(), 2u);
  // Academic was saved last but sorts before Corporate, so index 1 is the active Corporate here
  // and in the check below.
  EXPECT_EQ((*list)[0].name, "Academic");
  EXPECT_FALSE((*list)[0].is_active);
  EXPECT_TRUE((*list)[1].is_active);
  // Re-importing the active template without activation keeps it active.
  ASSERT_TRUE(save_deck_template(v(), "Corporate", blue, false));
  EXPECT_TRUE(list_deck_templates(v())->at(1).is_active);

  ASSERT_TRUE(activate_deck_template(v(), *second));
  EXPECT_EQ(count("SELECT count(*) FROM deck_template WHERE is_active = 1"), 1);
  EXPECT_EQ(text("SELECT name FROM deck_template WHERE is_active = 1"), "Academic");
  EXPECT_FALSE(activate_deck_template(v(), "deck-template-gone"));
  EXPECT_EQ(text("SELECT name FROM deck_template WHERE is_active = 1"), "Academic");
  ASSERT_TRUE(deactivate_deck_templates(v()));
  EXPECT_FALSE(*load_active_deck_template(v()));
  EXPECT_FALSE(*load_deck_template_data(v(), "deck-template-gone"));

  // The first input is no package at all; the second is a package whose accent1 has a leading '#'.
  // Both ask for activation, and the row count after the loop shows that neither left a row.
  for (const auto& bad : {bytes_of("not a presentation"), template_file("#00FF00")}) {
    auto refused = save_deck_template(v(), "Broken", bad, true);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is_operation("template_invalid"));
    EXPECT_EQ(refused.error().message(),
              "invalid operation: imported deck template 'Broken' has no readable theme");
  }
  EXPECT_EQ(count("SELECT count(*) FROM deck_template"), 2);
}

TEST_F(ChatStoreTest, LatestDeckOutlineAndFile) {
  const std::string s = new_session();
  const std::string other = new_session();
  EXPECT_FALSE(*latest_deck_outline(v(), s));
  std::vector<std::string> messages;
  for (int i = 0; i < 9; ++i) messages.push_back(append(s, ChatRole::assistant, "m"));
  auto add_files = [&](const std::string& message, const char* outline,
                       std::vector<std::pair<std::string, std::string>> files) {
    // The lock is held for the whole loop because the rows are written straight on its connection.
    auto db = v().lock_db();
    for (std::size_t i = 0; i < files.size(); ++i) {
      auto r = new_file_attachment(files[i].first, files[i].second, bytes_of(files[i].first));
      // The outline goes on the file with ordinal 0 alone, even when a message has several files.
      if (i == 0 && outline) r.deck_outline = outline;
      ASSERT_TRUE(write_file_attachment(db.conn(), message, static_cast<std::int64_t>(i), r));
    }
  };
  add_files(messages[3], "outline 3", {{"a.pptx", std::string(kPptxMime)}});
  // The ordinals are 0, 1 and 2, so c.pptx is the presentation with the highest one.
  add_files(messages[7], "outline 7",
            {{"b.pptx", std::string(kPptxMime)},
             {"notes.pdf", "application/pdf"},
             {"c.pptx", std::string(kPptxMime)}});
  // The session's newest message has a presentation but no outline, so both lookups must pass over
  // it and settle on messages[7].
  add_files(messages[8], nullptr, {{"d.pptx", std::string(kPptxMime)}});  // no outline
  const std::string other_message = append(other, ChatRole::assistant, "x");
  add_files(other_message, "other outline", {{"e.pptx", std::string(kPptxMime)}});

  EXPECT_EQ(*latest_deck_outline(v(), s), "outline 7");
  auto file = latest_deck_file_id(v(), s);
  ASSERT_TRUE(file && *file);
  EXPECT_EQ(load_chat_file_attachment(v(), **file)->file_name, "c.pptx");
  EXPECT_EQ(*latest_deck_outline(v(), other), "other outline");
  EXPECT_FALSE(*latest_deck_file_id(v(), "no-session"));
}

}  // namespace
}  // namespace lorvex::chat_store
