// A vault made by the command-line program (`vault init`, `source import`) opened the way the
// desktop program opens it, given chat sessions, messages with attachments, tool steps, drafts
// and a provider, and handed back to the command-line program: nothing of the library changes,
// the chat rows read back whole, and the program's own checks and compaction keep them.
#include <gtest/gtest.h>

#include <filesystem>

#include "cli/testing/program_fixture.h"
#include "cli/testing/program_runner.h"
#include "core/text/normalize.h"
#include "infra/chat/store/chat_sessions.h"
#include "infra/chat/store/edit_drafts.h"
#include "infra/chat/store/message_reads.h"
#include "infra/chat/store/message_writing.h"
#include "infra/chat/store/tool_steps.h"
#include "infra/common/ids.h"
#include "infra/maintenance/open_vault.h"
#include "infra/providers/provider_store.h"
#include "testing/temp_dir.h"

namespace lorvex::cli {
namespace {

namespace fs = std::filesystem;
using test::query_rows;
using test::run_lorvex;

// Takes one vault through two kinds of access in turn: the command-line program makes it with two
// documents, the stores called in-process add a chat session, a draft and a provider, and the
// command-line program then checks, lists and compacts it. The library's rows are read as text
// before and after and must be equal, while the chat rows are read back through the stores. The
// session id and the document ids tie the writing half to the reading half.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Every row of the library's tables, as text, in a fixed order.
std::vector<std::vector<std::string>> library_rows(const fs::path& vault) {
  std::vector<std::vector<std::string>> all;
  // Only the tables named here are compared, so a library table that is added later has to be
  // listed to be covered.
  for (const char* sql :
       {"SELECT * FROM source ORDER BY id", "SELECT * FROM source_location ORDER BY id",
        "SELECT * FROM local_document ORDER BY id",
        "SELECT * FROM local_document_source ORDER BY document_id, source_id",
        "SELECT * FROM document_version ORDER BY id", "SELECT * FROM asset ORDER BY id",
        "SELECT * FROM parsed_source ORDER BY source_id",
        "SELECT * FROM document_category ORDER BY id", "SELECT * FROM vault_meta"}) {
    for (auto& row : query_rows(vault, sql)) {
      // The query goes in front of its rows, so equal values from two different tables still count
      // as a difference.
      row.insert(row.begin(), sql);
      all.push_back(std::move(row));
    }
  }
  return all;
}

TEST(ChatOnCommandLineVault, ChatRowsJoinWithoutLoss) {
  lorvex::testing::TempDir dir;
  test::quiet_update_check(dir);
  const auto opts = test::in_home(dir);
  // The result maps a file's name without its extension to the document's id, as in
  // docs.at("alpha").
  const auto docs = test::vault_with_documents(
      dir, {{"alpha.md", "# Alpha\n\nApples and pears.\n"}, {"beta.md", "# Beta\n\nBananas.\n"}});
  ASSERT_EQ(docs.size(), 2u);
  const fs::path path = dir / "v/kb.vault";
  // Taken after the import and before the first chat write; a later snapshot would hide a change
  // made by those writes.
  const auto before = library_rows(path);
  // Two empty snapshots would be equal as well, and the comparison at the end would then prove
  // nothing.
  ASSERT_FALSE(before.empty());

  const auto image = [] {
    chat_store::ImageAttachmentRecord r;
    r.id = common::new_uuid_v4();
    r.mime = "image/png";
    r.data = bytes("\x89PNG chat image");
    // The hash covers the same bytes as data, and size is taken from data (15 here), so the record
    // agrees with itself.
    r.content_hash = text::blake3_hex(std::string_view("\x89PNG chat image"));
    r.thumb = bytes("thumb");
    r.size = static_cast<std::int64_t>(r.data.size());
    r.width = r.height = 8;
    return r;
  }();
  std::string session_id;
  std::string answer_id;
  {
    // This handle goes out of scope at the closing brace, before the command-line program works on
    // the same file.
    auto vault = maintenance::open_vault_database(path);
    ASSERT_TRUE(vault) << vault.error().message();
    auto session = chat_store::create_chat_session(**vault, {});
    ASSERT_TRUE(session);
    session_id = session->id;
    chat_store::DocumentAttachmentRecord doc;
    doc.document_id = docs.at("alpha");
    doc.title = "Alpha";
    doc.context = "Apples and pears.";
    doc.pdf = bytes("%PDF-1.7 retained");
    doc.pdf_pages = 1;
    // Both attachments go on this first message, which is why the image and the PDF are later
    // looked up under message 0 of the session.
    auto question = chat_store::append_chat_message(
        **vault, session_id, chat_store::ChatRole::user, chat_store::ChatMessageStatus::complete,
        "What grows in Alpha?", {}, std::vector{image}, std::vector{doc}, {}, std::nullopt);
    ASSERT_TRUE(question) << question.error().message();
    // Read from the file by a separate query while the handle above is still open; [0][0] is the
    // first column of the first row.
    const std::string version =
        query_rows(path, "SELECT id FROM document_version WHERE document_id = '" +
                             docs.at("alpha") + "'")[0][0];
    const std::vector<chat_store::Citation> citations = {
        {1, docs.at("alpha"), version, {"chunk"}, "Alpha", "Alpha", 0, 9, "Apples", 0.9f}};
    auto answer = chat_store::append_chat_message(
        **vault, session_id, chat_store::ChatRole::assistant,
        chat_store::ChatMessageStatus::complete, "Apples [1]", citations, {}, {}, {}, std::nullopt);
    ASSERT_TRUE(answer);
    answer_id = *answer;
    chat_store::ChatToolStep step;
    step.tool = "knowledge_search";
    step.item_count = 1;
    // Tool steps and usage are added under the answer's id, so the answer has to be stored first.
    ASSERT_TRUE(chat_store::insert_chat_tool_steps(**vault, answer_id, std::vector{step}));
    ASSERT_TRUE(chat_store::update_message_usage(**vault, answer_id, {120, 8, 0}, {}));
    ASSERT_TRUE(chat_store::save_edit_draft(**vault, session_id, docs.at("beta"), version,
                                            "# Beta\n\nBananas and kiwis.\n", {}));
    // The name "Vision" is the one the configuration written after this block gives as its
    // default, and the id "prov-1" is what the last checks look for.
    providers::ProviderConfigInput provider{"prov-1",
                                            "Vision",
                                            "openai_compatible",
                                            "https://api.example.com/v1",
                                            "vision-model",
                                            false,
                                            true,
                                            "chat",
                                            std::nullopt};
    ASSERT_TRUE(providers::save_provider_config(**vault, provider));
  }
  // The program brings the active provider in line with its configuration through the store.
  test::quiet_update_check(dir, "[provider]\ndefault = \"Vision\"\n");

  // The command-line program still works on the vault, and its compaction keeps chat blobs.
  EXPECT_EQ(run_lorvex({"vault", "check", "v/kb.vault"}, opts).exit_code, 0);
  const auto list = run_lorvex({"docs", "list", "v/kb.vault"}, opts);
  EXPECT_EQ(list.exit_code, 0) << list.err;
  EXPECT_NE(list.out.find("alpha"), std::string::npos);
  const auto compact = run_lorvex({"vault", "compact", "v/kb.vault"}, opts);
  EXPECT_EQ(compact.exit_code, 0) << compact.err << compact.out;

  // Compared after the compaction, so one check covers the chat writes and the three commands
  // together.
  EXPECT_EQ(library_rows(path), before);
  auto vault = maintenance::open_vault_database(path);
  ASSERT_TRUE(vault) << vault.error().message();
  auto read = chat_store::load_chat_session_with_messages(**vault, session_id);
  ASSERT_TRUE(read) << read.error().message();
  // No title was passed when the session was created; the one expected here is the text of the
  // first question.
  EXPECT_EQ(read->first.title, "What grows in Alpha?");
  ASSERT_EQ(read->second.size(), 2u);
  EXPECT_EQ(read->second[0].documents.at(0).pdf_pages, 1u);
  EXPECT_EQ(read->second[1].citations.at(0).document_id, docs.at("alpha"));
  EXPECT_EQ(read->second[1].usage->prompt_tokens, 120u);
  EXPECT_EQ(read->second[1].tool_steps.size(), 1u);
  auto images = chat_store::load_message_images(**vault, read->second[0].id);
  ASSERT_TRUE(images) << images.error().message();
  EXPECT_EQ(images->at(0).bytes, image.data);
  auto pdf = chat_store::load_message_pdf(**vault, read->second[0].id, 0);
  // The first test catches a failed call and the second a message without a PDF; both must hold
  // before the double dereference below.
  ASSERT_TRUE(pdf && *pdf);
  EXPECT_EQ((*pdf)->bytes, bytes("%PDF-1.7 retained"));
  EXPECT_TRUE(*chat_store::load_edit_draft(**vault, session_id, docs.at("beta")));
  auto active = providers::get_active_provider_config(**vault, "chat");
  ASSERT_TRUE(active && *active);
  EXPECT_EQ((*active)->id, "prov-1");
  EXPECT_TRUE((*active)->supports_vision);
}

}  // namespace
}  // namespace lorvex::cli
