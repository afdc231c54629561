// The chat's QR commands and the sent-passage list through the real dispatcher on a real vault,
// with pictures whose codes the test draws. Staged images come from a stand-in map behind the
// staging pair, so a test can see which ids a send released.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "gui/chat/commands/qr_staging.h"
#include "gui/testing/chat_commands_fixture.h"
#include "gui/testing/docs_fixture.h"
#include "infra/chat/store/message_reads.h"
#include "infra/chat/store/qr_choices.h"
#include "infra/i18n/message_keys.h"
#include "infra/testing/qr_picture_fixture.h"

namespace lorvex::gui::chat_test {
namespace {

using docs_testing::message_key_of;
using lorvex::testing::QrPlacement;

// The stand-in staged-image map.
std::mutex g_staged_mutex;
std::map<std::string, chat_store::ImageAttachmentRecord> g_staged;

std::expected<std::vector<chat_store::ImageAttachmentRecord>, CommandError> staged_copies(
    const AppState&, std::span<const std::string> ids) {
  std::lock_guard lock(g_staged_mutex);
  std::vector<chat_store::ImageAttachmentRecord> out;
  for (const auto& id : ids) {
    auto it = g_staged.find(id);
    if (it == g_staged.end()) {
      return std::unexpected(command_error("INVALID_INPUT", "error.invalid_input",
                                           "error.invalid_input_next_step", false));
    }
    out.push_back(it->second);
  }
  return out;
}

// Erases by key, so an id that is unknown or listed twice is passed over without an error.
void drop_staged(const AppState&, std::span<const std::string> ids) {
  std::lock_guard lock(g_staged_mutex);
  for (const auto& id : ids) g_staged.erase(id);
}

// Draws the codes on a w by h picture and encodes it as PNG. Each call makes a fresh id, so the
// same picture can be staged several times in one test. Hash, thumb and size are taken from the
// encoded bytes and must follow the line that sets data.
chat_store::ImageAttachmentRecord png_record(const std::vector<QrPlacement>& codes,
                                             std::uint32_t w = 420, std::uint32_t h = 220) {
  chat_store::ImageAttachmentRecord r;
  r.id = common::new_uuid_v4();
  r.mime = "image/png";
  r.data = lorvex::testing::encode_grey_png(lorvex::testing::qr_picture(w, h, codes));
  r.content_hash = text::blake3_hex(std::span<const std::uint8_t>(r.data));
  r.thumb = r.data;
  r.size = static_cast<std::int64_t>(r.data.size());
  r.width = w;
  r.height = h;
  return r;
}

// The link is placed at 20 and the Wi-Fi code at 230, side by side. The card test relies on this:
// the link has to come out as code 1 and the network as code 2.
const std::vector<QrPlacement> kTwoCodes{{"https://example.org/x", 20, 30, 5},
                                         {"WIFI:S:Cafe;T:WPA;P:pw1;;", 230, 30, 5}};

class QrCommandTest : public ChatCommandTest {
 protected:
  void SetUp() override {
    ChatCommandTest::SetUp();
    previous_ = set_qr_staging({&staged_copies, &drop_staged});
    std::lock_guard lock(g_staged_mutex);
    g_staged.clear();
  }
  void TearDown() override {
    set_qr_staging(previous_);
    ChatCommandTest::TearDown();
  }

  std::string stage(chat_store::ImageAttachmentRecord r) {
    std::lock_guard lock(g_staged_mutex);
    // The id is copied out first because the record is moved into the map on the next line, after
    // which r.id can no longer be relied on.
    std::string id = r.id;
    g_staged.emplace(id, std::move(r));
    return id;
  }
  bool staged(const std::string& id) {
    std::lock_guard lock(g_staged_mutex);
    return g_staged.contains(id);
  }
  // Counts over the whole vault, not one session, so a test that has already sent something
  // compares with a count taken beforehand.
  std::int64_t messages() { return count("SELECT count(*) FROM chat_message"); }

  // A send has three outcomes to tell apart: an object with both message ids when it was answered
  // here, a successful null when it was declined, and a rejection. Checking ok alone does not
  // separate the first two.
  testing::CallResult send(const std::string& session, std::string_view text,
                           const std::vector<std::string>& ids) {
    return call("chat_qr_send", {{"sessionId", session}, {"text", text}, {"attachmentIds", ids}});
  }

  // A QR question answered locally over the given pictures; the answer's id.
  std::string answered(const std::vector<std::vector<QrPlacement>>& pictures) {
    const std::string session = new_session();
    std::vector<std::string> ids;
    // The order of the outer list becomes the order of the attachments, and so the image numbers,
    // counted from 1, that the card and the pick use.
    for (const auto& codes : pictures) ids.push_back(stage(png_record(codes)));
    auto r = send(session, "scan", ids);
    // The fatal ASSERT macros need a function returning void, so this is an EXPECT, and the return
    // line tests the same condition again before it reads the id. After a failure the caller gets
    // an empty string.
    EXPECT_TRUE(r.ok && r.value.is_object()) << r.value.dump();
    return r.ok && r.value.is_object() ? r.value["assistantMessageId"].get<std::string>() : "";
  }

  // Written by SetUp and handed back by TearDown.
  QrStaging previous_;
};

// Follows one answered send through the store: the released image, the question, the answer with
// its tool step, and no row in chat_qr_choice, because finding a code does not yet pick it.
TEST_F(QrCommandTest, SendAnswersLocallyAndStoresQuestionAnswerAndStep) {
  const std::string session = new_session();
  const std::string id = stage(png_record(kTwoCodes));
  // Text of nothing but blanks still gets the picture scanned, and it is stored as an empty
  // question.
  auto r = send(session, "   ", {id});
  ASSERT_TRUE(r.ok) << r.value.dump();
  // A declined send is also ok but holds null, so the object has to be certain before the message
  // ids are read from it.
  ASSERT_TRUE(r.value.is_object()) << r.value.dump();
  EXPECT_FALSE(staged(id)) << "a stored question releases its images";

  auto question =
      chat_store::load_chat_message(*vault, r.value["userMessageId"].get<std::string>());
  ASSERT_TRUE(question);
  EXPECT_EQ(question->role, chat::ChatRole::user);
  EXPECT_EQ(question->content, "");
  ASSERT_EQ(question->attachments.size(), 1U);
  // The stored attachment keeps the id it was staged under.
  EXPECT_EQ(question->attachments[0].id, id);

  auto answer =
      chat_store::load_chat_message(*vault, r.value["assistantMessageId"].get<std::string>());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->role, chat::ChatRole::assistant);
  EXPECT_EQ(answer->content, "Found 2 QR code(s).");
  EXPECT_TRUE(answer->attachments.empty());
  ASSERT_EQ(answer->tool_steps.size(), 1U);
  const auto& step = answer->tool_steps[0];
  EXPECT_EQ(step.tool, "qr_scan");
  EXPECT_EQ(step.label, "images all");
  // Counts codes, not pictures: one image with two codes gives 2.
  EXPECT_EQ(step.item_count, 2U);
  EXPECT_EQ(step.status, chat_store::ToolStepStatus::ok);
  EXPECT_EQ(count("SELECT count(*) FROM chat_qr_choice"), 0);

  // The question keeps the user's own wording, trimmed of surrounding white space.
  auto worded = send(session, "\t Please scan the QR code!  ", {stage(png_record(kTwoCodes))});
  ASSERT_TRUE(worded.ok && worded.value.is_object());
  EXPECT_EQ(chat_store::load_chat_message(*vault, worded.value["userMessageId"].get<std::string>())
                ->content,
            "Please scan the QR code!");
}

// Declining is a success with a null value, not an error, and must leave both the store and the
// staged images as they were.
TEST_F(QrCommandTest, SendDeclinesWhatItDoesNotHandleAndStoresNothing) {
  const std::string session = new_session();
  struct Case {
    const char* text;
    bool answered;
  };
  // The picture is the same in all six cases, so the wording alone decides. The fifth text
  // contains the whole of the second and is still declined, so looking for a known phrase inside
  // the text would not pass.
  for (const Case& c : {Case{"请帮我扫描一下这个二维码吧？", true}, Case{"扫一下", true},
                        Case{"扫码吧", true}, Case{"Please scan the QR code!", true},
                        Case{"能帮我扫一下吗", false}, Case{"二维码", false}}) {
    const std::string id = stage(png_record(kTwoCodes));
    // Taken anew in each round, since the cases share a session and the answered ones add up.
    const std::int64_t before = messages();
    auto r = send(session, c.text, {id});
    ASSERT_TRUE(r.ok) << c.text << r.value.dump();
    EXPECT_EQ(r.value.is_object(), c.answered) << c.text;
    // An answered send stores a question and an answer, hence 2; a declined one stores neither.
    EXPECT_EQ(messages(), before + (c.answered ? 2 : 0)) << c.text;
    EXPECT_EQ(staged(id), !c.answered) << c.text;
  }

  // Five images, no image, and a second image without a code: null, nothing stored, all staged.
  std::vector<std::string> five;
  for (int i = 0; i < 5; ++i) five.push_back(stage(png_record(kTwoCodes)));
  // The first picture has two codes, yet one picture without a code declines the whole message.
  const std::vector<std::string> no_code{stage(png_record(kTwoCodes)), stage(png_record({}))};
  const std::int64_t before = messages();
  for (const auto& ids : {five, std::vector<std::string>{}, no_code}) {
    auto r = send(session, "扫描二维码", ids);
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_TRUE(r.value.is_null()) << r.value.dump();
    // For the empty list this loop does nothing; that case rests on the null and on the unchanged
    // message count.
    for (const auto& id : ids) EXPECT_TRUE(staged(id));
  }
  EXPECT_EQ(messages(), before);
}

// These sends are rejected with a code, unlike the declined ones, which succeed with null.
TEST_F(QrCommandTest, SendFailuresComeFromTheSessionAndTheBudget) {
  const std::string id = stage(png_record(kTwoCodes));
  auto missing = send("no-such-session", "scan", {id});
  EXPECT_TRUE(missing.rejected_with("CHAT_SESSION_NOT_FOUND")) << missing.value.dump();
  // The id was never put in the map, so staged_copies refuses it and the command passes its code
  // on.
  auto unstaged = send(new_session(), "scan", {"never-staged"});
  EXPECT_TRUE(unstaged.rejected_with("INVALID_INPUT")) << unstaged.value.dump();
  // The image belonged to the send with the unknown session. Images are released after a question
  // is stored, so a failed send has to leave it for another try.
  EXPECT_TRUE(staged(id));
  EXPECT_EQ(messages(), 0);
  // A wrong JSON type never reaches the command.
  auto wrong = call("chat_qr_send", {{"sessionId", "s"}, {"text", 1}, {"attachmentIds", {id}}});
  EXPECT_FALSE(wrong.ok);
  // A command's own refusal carries an error code; arguments that do not decode come back as a
  // plain string. That is how this test tells that the command body was not reached.
  EXPECT_TRUE(wrong.value.is_string()) << wrong.value.dump();
}

// Goes from a card that hides the contents, through a pick, to a card that shows the picked
// content and nothing more.
TEST_F(QrCommandTest, CardListsCodesAndRevealsOnlyPickedContent) {
  // Image 1 holds two codes; image 2 a single code whose bytes are no text, which still counts.
  const std::string answer = answered({kTwoCodes, {{"caf\xE9 cr\xE8me", 40, 40, 6, true}}});
  ASSERT_FALSE(answer.empty());
  // Two codes from the first picture and one from the second; the unreadable one is counted too.
  EXPECT_EQ(chat_store::load_chat_message(*vault, answer)->content, "Found 3 QR code(s).");

  auto card = call("chat_qr_card", {{"assistantMessageId", answer}});
  ASSERT_TRUE(card.ok) << card.value.dump();
  EXPECT_EQ(card.value["skipped"], false);
  ASSERT_EQ(card.value["images"].size(), 2U);
  const auto& first = card.value["images"][0];
  EXPECT_EQ(first["image"], 1);
  ASSERT_EQ(first["codes"].size(), 2U);
  // Codes are numbered from 1 while the array starts at 0, so entry 0 is code 1. A readable code
  // still has null content until it is picked.
  for (int c = 0; c < 2; ++c) {
    EXPECT_EQ(first["codes"][c]["code"], c + 1);
    EXPECT_EQ(first["codes"][c]["readable"], true);
    EXPECT_TRUE(first["codes"][c]["content"].is_null());
    ASSERT_EQ(first["codes"][c]["bounds"].size(), 4U);
  }
  // Compares the first coordinate of each code's first corner: the link on the left has to come
  // before the Wi-Fi code on the right.
  EXPECT_LT(first["codes"][0]["bounds"][0][0].get<double>(),
            first["codes"][1]["bounds"][0][0].get<double>());
  const auto& second = card.value["images"][1];
  EXPECT_EQ(second["image"], 2);
  EXPECT_EQ(second["codes"][0]["readable"], false);
  auto question = chat_store::find_qr_question_message(*vault, answer);
  // The lookup can fail and can also succeed without finding a question, so both layers are
  // checked before the id is taken out with two stars.
  ASSERT_TRUE(question && *question);
  // This index counts from 0, the card's image number from 1: index 1 here is image 2 on the card.
  auto stored_image = chat_store::load_message_image_at(*vault, **question, 1);
  EXPECT_EQ(second["attachmentId"], (*stored_image)->id);

  // Picking the Wi-Fi code reveals it; picking it again gives the same content and one row.
  auto pick = call("chat_qr_pick", {{"assistantMessageId", answer}, {"image", 1}, {"code", 2}});
  ASSERT_TRUE(pick.ok) << pick.value.dump();
  // Read from the text of the second code: S gives the ssid, T the auth and P the password. The
  // text has no field for a hidden network, so hidden is false.
  const nlohmann::json wifi{
      {"kind", "wifi"}, {"ssid", "Cafe"}, {"auth", "WPA"}, {"password", "pw1"}, {"hidden", false}};
  EXPECT_EQ(pick.value, wifi);
  auto again = call("chat_qr_pick", {{"assistantMessageId", answer}, {"image", 1}, {"code", 2}});
  EXPECT_EQ(again.value, wifi);
  EXPECT_EQ(count("SELECT count(*) FROM chat_qr_choice WHERE message_id = ?1", answer), 1);

  // The card is asked for again because the pick was stored: code 2 of image 1 now carries its
  // content, and the neighbouring codes must stay hidden.
  auto after = call("chat_qr_card", {{"assistantMessageId", answer}});
  EXPECT_TRUE(after.value["images"][0]["codes"][0]["content"].is_null());
  EXPECT_EQ(after.value["images"][0]["codes"][1]["content"], wifi);
  EXPECT_TRUE(after.value["images"][1]["codes"][0]["content"].is_null());

  // A web link classifies as one.
  auto web = call("chat_qr_pick", {{"assistantMessageId", answer}, {"image", 1}, {"code", 1}});
  EXPECT_EQ(web.value["kind"], "web");
  EXPECT_EQ(web.value["host"], "example.org");
}

TEST_F(QrCommandTest, PickRefusesCodesThatAreNotThere) {
  const std::string answer = answered({kTwoCodes, {{"caf\xE9 cr\xE8me", 40, 40, 6, true}}});
  struct Case {
    std::int64_t image, code;
  };
  // Zero lies below the first number for image and code, images 3 and 5 lie past the two pictures,
  // and code 3 lies past the two codes of image 1. Image 2, code 1 does exist but is unreadable,
  // and it is refused with the same message.
  for (const Case& c : {Case{0, 1}, Case{5, 1}, Case{1, 0}, Case{1, 3}, Case{2, 1}, Case{3, 1}}) {
    auto r = call("chat_qr_pick",
                  {{"assistantMessageId", answer}, {"image", c.image}, {"code", c.code}});
    ASSERT_TRUE(r.rejected_with("INVALID_OPERATION")) << c.image << "/" << c.code << r.value.dump();
    EXPECT_EQ(message_key_of(r), i18n::keys::backend::error::invalid_operation_b7638e8bac);
  }
  auto not_an_answer =
      call("chat_qr_pick", {{"assistantMessageId", "nope"}, {"image", 1}, {"code", 1}});
  EXPECT_TRUE(not_an_answer.rejected_with("INVALID_OPERATION"));
  // Zero reaches the command and is refused there; a negative number already fails when the
  // arguments are decoded, hence the plain string.
  auto negative =
      call("chat_qr_pick", {{"assistantMessageId", answer}, {"image", -1}, {"code", 1}});
  EXPECT_TRUE(negative.value.is_string()) << negative.value.dump();
  // A refused pick must not leave a row behind, or a later card would take it for a choice.
  EXPECT_EQ(count("SELECT count(*) FROM chat_qr_choice"), 0);
}

// A second dismissal succeeds like the first and adds no row.
TEST_F(QrCommandTest, SkipIsRecordedOnceAndNeverOnAQuestion) {
  const std::string answer = answered({kTwoCodes});
  for (int i = 0; i < 2; ++i) {
    auto r = call("chat_qr_skip", {{"assistantMessageId", answer}});
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_TRUE(r.value.is_null());
  }
  EXPECT_EQ(count("SELECT count(*) FROM chat_qr_choice WHERE state = 'skipped'"), 1);
  // Picking after a dismissal still works, and the card reports both.
  ASSERT_TRUE(call("chat_qr_pick", {{"assistantMessageId", answer}, {"image", 1}, {"code", 1}}).ok);
  // The pick is stored beside the dismissal and does not clear it, so skipped stays true.
  auto card = call("chat_qr_card", {{"assistantMessageId", answer}});
  EXPECT_EQ(card.value["skipped"], true);
  EXPECT_EQ(card.value["images"][0]["codes"][0]["content"]["kind"], "web");

  // A user message is no answer: even with a dismissal row its card is empty and not skipped.
  const std::string question = *(*chat_store::find_qr_question_message(*vault, answer));
  ASSERT_TRUE(call("chat_qr_skip", {{"assistantMessageId", question}}).ok);
  auto none = call("chat_qr_card", {{"assistantMessageId", question}});
  // The extra parentheses keep the macro from splitting the JSON initialiser at its commas.
  EXPECT_EQ(none.value, (nlohmann::json{{"images", nlohmann::json::array()}, {"skipped", false}}));
  // An id that names no message cannot be dismissed.
  EXPECT_FALSE(call("chat_qr_skip", {{"assistantMessageId", "no-such-message"}}).ok);
}

TEST_F(QrCommandTest, OnlyTheSendWaitsForAVaultBeingSwitched) {
  // The answer, the staged image and the session are made before the gate is taken, since a send
  // is refused from then on.
  const std::string answer = answered({kTwoCodes});
  const std::string id = stage(png_record(kTwoCodes));
  const std::string session = new_session();
  const std::int64_t before = messages();
  // Held until the end of the test, so each call below runs as it would during a switch.
  auto exclusive = driver.state().gate->enter_exclusive();
  ASSERT_TRUE(exclusive.has_value());
  EXPECT_TRUE(send(session, "scan", {id}).rejected_with("VAULT_BUSY"));
  EXPECT_TRUE(staged(id));
  EXPECT_EQ(messages(), before);
  // The card, the pick and the dismissal take no side of the gate.
  EXPECT_TRUE(call("chat_qr_card", {{"assistantMessageId", answer}}).ok);
  EXPECT_TRUE(call("chat_qr_pick", {{"assistantMessageId", answer}, {"image", 1}, {"code", 1}}).ok);
  EXPECT_TRUE(call("chat_qr_skip", {{"assistantMessageId", answer}}).ok);
}

TEST_F(QrCommandTest, EveryCommandNeedsAnOpenVault) {
  const std::string id = stage(png_record(kTwoCodes));
  ASSERT_TRUE(call("vault_close").ok);
  // The arguments have the right types but name nothing that exists. VAULT_NOT_OPEN therefore has
  // to come before any lookup, and a decoding failure cannot take its place.
  const std::vector<std::pair<std::string, nlohmann::json>> calls{
      {"chat_qr_send", {{"sessionId", "s"}, {"text", "scan"}, {"attachmentIds", {id}}}},
      {"chat_qr_card", {{"assistantMessageId", "a"}}},
      {"chat_qr_pick", {{"assistantMessageId", "a"}, {"image", 1}, {"code", 1}}},
      {"chat_qr_skip", {{"assistantMessageId", "a"}}},
      {"chat_sent_snippets", {{"messageId", "m"}}}};
  for (const auto& [name, args] : calls) {
    EXPECT_TRUE(call(name, args).rejected_with("VAULT_NOT_OPEN")) << name;
  }
  EXPECT_TRUE(staged(id));
}

// The ids are built from the title before it is moved into the record; moving it earlier would
// leave them without a reliable title. Two citations with the same title name the same document
// and chunk.
chat_store::Citation citation(std::uint64_t ref, std::string title, std::string path,
                              std::string excerpt) {
  chat_store::Citation c;
  c.ref = ref;
  c.document_id = "doc-" + title;
  c.version_id = "v-" + title;
  c.chunk_ids = {"chunk-" + title};
  c.title = std::move(title);
  c.heading_path = std::move(path);
  c.start_byte = 3;
  c.end_byte = 40;
  c.excerpt = std::move(excerpt);
  c.score = 0.5F;
  return c;
}

TEST_F(QrCommandTest, SentSnippetsFollowTheStoredCitations) {
  const std::string session = new_session();
  const std::string user = append(session, chat::ChatRole::user, "question");
  struct Case {
    const char* name;
    std::vector<chat_store::Citation> citations;
  };
  // The third case stores the refs 2, 1, 2 and expects them back just so: the list is neither
  // sorted nor reduced to one entry per ref. The second checks that markup in an excerpt comes
  // through unchanged.
  const Case cases[] = {
      {"none", {}},
      {"one", {citation(1, "Handbook", "Intro > Scope", "Scope **text**")}},
      {"shared ref, stored order",
       {citation(2, "B", "", "second first"), citation(1, "A", "H1", "first"),
        citation(2, "B", "H2", "second again")}},
  };
  for (const Case& c : cases) {
    // Written straight to the store, so the citations are known exactly and no model has to
    // answer.
    auto id = chat_store::append_chat_message(*vault, session, chat::ChatRole::assistant,
                                              chat_store::ChatMessageStatus::complete, "answer",
                                              c.citations, {}, {}, {}, std::nullopt);
    ASSERT_TRUE(id) << c.name;
    auto r = call("chat_sent_snippets", {{"messageId", *id}});
    ASSERT_TRUE(r.ok) << c.name << r.value.dump();
    // Holds four fields per citation. The comparison is exact, so an extra field such as the score
    // or a byte range would fail it.
    nlohmann::json want = nlohmann::json::array();
    for (const auto& x : c.citations) {
      want.push_back({{"ref", x.ref},
                      {"title", x.title},
                      {"headingPath", x.heading_path},
                      {"text", x.excerpt}});
    }
    EXPECT_EQ(r.value, want) << c.name;
  }
  // A stored message without citations gives an empty array, while an unknown id is an error.
  auto of_user = call("chat_sent_snippets", {{"messageId", user}});
  EXPECT_EQ(of_user.value, nlohmann::json::array());
  auto unknown = call("chat_sent_snippets", {{"messageId", "no-such-message"}});
  ASSERT_TRUE(unknown.rejected_with("INVALID_INPUT")) << unknown.value.dump();
  EXPECT_EQ(message_key_of(unknown), i18n::keys::backend::error::chat_message_not_found_301569ad26);
}

}  // namespace
}  // namespace lorvex::gui::chat_test
