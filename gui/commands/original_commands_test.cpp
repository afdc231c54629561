// The original-file commands end to end through the headless driver on a real vault: real
// Office and PDF files imported with their originals kept, the drawable kinds, the bytes handed
// back exactly, the size limits of chat files and document originals, and the refusals (unknown
// ids, released originals, no open vault).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "gui/testing/docs_fixture.h"
#include "infra/blob/blob_store.h"
#include "infra/chat/store/chat_sessions.h"
#include "infra/chat/store/message_writing.h"
#include "infra/i18n/message_keys.h"
#include "infra/library/document_records.h"

namespace lorvex::gui {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using docs_testing::init_test_vault;
using docs_testing::open_test_vault;
using testing::CallResult;
using testing::HeadlessDriver;

// Reads the file in binary mode, so the bytes stay untranslated on platforms that convert line
// ends. A path that can't be opened yields an empty vector rather than an error.
std::vector<std::uint8_t> original_file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A refused call or a non-binary answer becomes an empty vector. Compared with a non-empty
// original, it then fails the expectation instead of throwing from get_binary().
std::vector<std::uint8_t> bytes_of_result(const CallResult& r) {
  if (!r.ok || !r.value.is_binary()) return {};
  return r.value.get_binary();
}

// Both maps are looked up with the same key, so the tests rely on the import titling a document by
// its file stem: notes.docx is "notes" in each.
struct ImportedOriginals {
  std::map<std::string, std::string> ids;                      // title -> document id
  std::map<std::string, std::vector<std::uint8_t>> originals;  // title -> file bytes
};

// Imports the repository's real Office and PDF fixtures with `vault.keep_originals` on.
ImportedOriginals import_real_originals(HeadlessDriver& d) {
  ImportedOriginals out;
  const char* root = std::getenv("LORVEX_SOURCE_DIR");
  // Without the source folder both maps stay empty; the tests that call this skip themselves first
  // on the same variable.
  if (root == nullptr) return out;
  // The setting is on disk before the vault is set up and before docs_import runs. The temporary
  // stream closes at the end of the statement, so the text is flushed by then.
  std::ofstream(d.home() / "config.toml") << "[vault]\nkeep_originals = true\n";
  init_test_vault(d);
  const fs::path folder = d.home() / "originals";
  fs::create_directories(folder);
  for (const char* f : {"office/notes.docx", "office/roadmap.pptx", "office/sales.xlsx",
                        "pdf/text_two_pages.pdf"}) {
    const fs::path from = fs::path(root) / "testdata" / f;
    fs::copy_file(from, folder / from.filename());
    out.originals[from.stem().string()] = original_file_bytes(from);
  }
  auto run = d.call("docs_import", {{"paths", {folder.string()}},
                                    {"recursive", false},
                                    {"resume", false},
                                    {"operationId", "op-originals"}});
  // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function returning
  // ImportedOriginals can't do. The callers' check for four ids stops a test whose import went
  // wrong.
  EXPECT_TRUE(run.ok) << run.value.dump();
  for (const auto& row : d.call("docs_list").value) {
    out.ids[row["title"].get<std::string>()] = row["id"].get<std::string>();
  }
  return out;
}

TEST(OriginalCommands, KindsKeysAndExactBytesOfImportedOriginals) {
  if (std::getenv("LORVEX_SOURCE_DIR") == nullptr) GTEST_SKIP() << "LORVEX_SOURCE_DIR is not set";
  HeadlessDriver d;
  auto imported = import_real_originals(d);
  ASSERT_EQ(imported.ids.size(), 4u);
  auto v = open_test_vault(d);
  // The spreadsheet is the contrast case: its original is retained and its bytes can be fetched,
  // but it has no drawable kind, so the info command answers null for it.
  const std::map<std::string, json> kinds = {
      {"text_two_pages", "pdf"}, {"notes", "docx"}, {"roadmap", "pptx"}, {"sales", nullptr}};
  for (const auto& [title, kind] : kinds) {
    SCOPED_TRACE(title);
    const std::string& id = imported.ids.at(title);
    auto info = d.call("document_original_info", {{"docId", id}});
    ASSERT_TRUE(info.ok) << info.value.dump();
    if (kind.is_null()) {
      EXPECT_TRUE(info.value.is_null()) << info.value.dump();
    } else {
      ASSERT_TRUE(info.value.is_object()) << info.value.dump();
      EXPECT_EQ(info.value.size(), 2u);
      EXPECT_EQ(info.value["kind"], kind);
      // The handle from lock_db lives only to the end of this branch, so it is gone before the
      // next command is called on the vault.
      auto db = v->lock_db();
      auto hash = db->query_text(
          "SELECT s.source_hash FROM source s JOIN local_document_source l ON l.source_id = s.id "
          "WHERE l.document_id = ?1 AND l.relation_kind = 'primary'",
          id);
      ASSERT_TRUE(hash);
      EXPECT_EQ(info.value["key"], *hash);
      EXPECT_EQ(hash->size(), 64u);
    }
    // The bytes come back exactly as imported, spreadsheets included.
    auto bytes = d.call("document_original_bytes", {{"docId", id}});
    ASSERT_TRUE(bytes.ok) << bytes.value.dump();
    ASSERT_TRUE(bytes.value.is_binary());
    EXPECT_EQ(bytes_of_result(bytes), imported.originals.at(title));
  }
}

// The steps share one vault and build on each other: the faked size touches only the PDF, the
// overwritten blob only the Word file, and the release comes last because it takes away the
// originals that the earlier steps need.
TEST(OriginalCommands, MissingReleasedAndOversizedOriginals) {
  if (std::getenv("LORVEX_SOURCE_DIR") == nullptr) GTEST_SKIP() << "LORVEX_SOURCE_DIR is not set";
  HeadlessDriver d;
  auto imported = import_real_originals(d);
  ASSERT_EQ(imported.ids.size(), 4u);
  auto v = open_test_vault(d);

  // An unknown document is "no original": null, and the byte command refuses.
  auto unknown_info = d.call("document_original_info", {{"docId", "no-such-document"}});
  ASSERT_TRUE(unknown_info.ok);
  EXPECT_TRUE(unknown_info.value.is_null());
  auto unknown = d.call("document_original_bytes", {{"docId", "no-such-document"}});
  EXPECT_TRUE(unknown.rejected_with("SLIDE_PREVIEW_FAILED")) << unknown.value.dump();
  EXPECT_EQ(docs_testing::message_key_of(unknown), "backend.error.slide_preview_failed");
  EXPECT_EQ(unknown.value["next_step_key"], "backend.next.slide_preview_failed");
  EXPECT_EQ(unknown.value["retryable"], false);

  // A PDF recorded above 32 MiB is refused by its recorded size, before its blob is read; one of
  // exactly 32 MiB by record still reaches the blob. (Source rows are immutable in a vault; the
  // test lifts that guard on its own vault to fake the record.)
  const std::string pdf = imported.ids.at("text_two_pages");
  {
    auto db = v->lock_db();
    ASSERT_TRUE(db->execute("DROP TRIGGER source_no_update"));
  }
  const auto set_recorded_size = [&](std::int64_t size) {
    auto db = v->lock_db();
    ASSERT_TRUE(db->execute(
        "UPDATE source SET size = ?1 WHERE id IN (SELECT source_id FROM local_document_source "
        "WHERE document_id = ?2)",
        size, pdf));
  };
  // One byte above the limit of 32 * 1024 * 1024 = 33,554,432. Only the row changes; the stored
  // PDF keeps its real, much smaller content.
  set_recorded_size(33'554'433);
  auto big_info = d.call("document_original_info", {{"docId", pdf}});
  ASSERT_TRUE(big_info.ok);
  EXPECT_TRUE(big_info.value.is_null());
  EXPECT_TRUE(
      d.call("document_original_bytes", {{"docId", pdf}}).rejected_with("SLIDE_PREVIEW_FAILED"));
  // The limit itself is allowed because the commands compare with ">". The bytes that come back
  // are the file's real ones, so the recorded size decides only the refusal and not the length of
  // the answer.
  set_recorded_size(33'554'432);
  EXPECT_EQ(d.call("document_original_info", {{"docId", pdf}}).value["kind"], "pdf");
  EXPECT_EQ(bytes_of_result(d.call("document_original_bytes", {{"docId", pdf}})),
            imported.originals.at("text_two_pages"));

  // A blob whose bytes no longer match their id is a storage failure, not "no original"; the
  // info command does not read the blob.
  {
    auto info = library::load_source_blob_info(*v, imported.ids.at("notes"));
    ASSERT_TRUE(info && *info);
    auto file = blob::blob_path(blob::blob_store_dir(v->path()), (*info)->blob_hash);
    ASSERT_TRUE(file);
    // Write permission is added first, since a stored blob may be read-only and the truncating
    // open below would then fail without changing it.
    fs::permissions(*file, fs::perms::owner_write, fs::perm_options::add);
    // The stream is a temporary and closes with this statement, so the wrong bytes are in the file
    // before the command reads it.
    std::ofstream(*file, std::ios::binary | std::ios::trunc) << "not the original";
    auto corrupted = d.call("document_original_bytes", {{"docId", imported.ids.at("notes")}});
    ASSERT_FALSE(corrupted.ok);
    EXPECT_NE(corrupted.error_code(), "");
    EXPECT_NE(corrupted.error_code(), "SLIDE_PREVIEW_FAILED") << corrupted.value.dump();
    EXPECT_EQ(d.call("document_original_info", {{"docId", imported.ids.at("notes")}}).value["kind"],
              "docx");
  }

  // Released originals count as none.
  auto released = d.call("vault_release_originals_apply");
  ASSERT_TRUE(released.ok) << released.value.dump();
  for (const auto& [title, id] : imported.ids) {
    SCOPED_TRACE(title);
    auto info = d.call("document_original_info", {{"docId", id}});
    ASSERT_TRUE(info.ok);
    EXPECT_TRUE(info.value.is_null()) << info.value.dump();
    auto bytes = d.call("document_original_bytes", {{"docId", id}});
    EXPECT_TRUE(bytes.rejected_with("SLIDE_PREVIEW_FAILED")) << bytes.value.dump();
  }
}

// Builds its files in memory and needs no repository fixtures, so it runs without
// LORVEX_SOURCE_DIR too.
TEST(OriginalCommands, ChatFileLimitsAndUnknownFile) {
  HeadlessDriver d;
  init_test_vault(d);
  auto v = open_test_vault(d);
  auto session = chat_store::create_chat_session(*v, {});
  ASSERT_TRUE(session);
  struct FileCase {
    const char* mime;
    std::size_t size;
    bool returned;
  };
  // Each limit is tried at its exact value and one byte above. "VIDEO/MP4" and "video" don't start
  // with the exact text "video/", so they fall under the 32 MiB document limit and are refused at
  // 33,554,433 bytes, a size at which "video/mp4" is still returned.
  const std::vector<FileCase> cases = {
      {"application/pdf", 33'554'432, true}, {"application/pdf", 33'554'433, false},
      {"video/mp4", 33'554'433, true},       {"VIDEO/MP4", 33'554'433, false},
      {"video", 33'554'433, false},          {"video/mp4", 134'217'728, true},
      {"video/mp4", 134'217'729, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mime) + " " + std::to_string(c.size));
    // The first and last bytes differ from the filler, so an answer that is shifted or cut at
    // either end can't compare equal.
    std::vector<std::uint8_t> data(c.size, 0x5a);
    data.front() = 0x01;
    data.back() = 0x02;
    // The attachment has its id before the message is appended, and that id is what the command is
    // asked for below.
    std::vector<chat_store::FileAttachmentRecord> files{
        chat_store::new_file_attachment("file.bin", c.mime, data)};
    auto message = chat_store::append_chat_message(*v, session->id, chat_store::ChatRole::assistant,
                                                   chat_store::ChatMessageStatus::complete,
                                                   "made a file", {}, {}, {}, files, std::nullopt);
    ASSERT_TRUE(message) << message.error().message();
    auto r = d.call("chat_file_original_bytes", {{"fileId", files[0].id}});
    if (c.returned) {
      ASSERT_TRUE(r.ok) << r.value.dump();
      EXPECT_TRUE(bytes_of_result(r) == data);
    } else {
      EXPECT_TRUE(r.rejected_with("SLIDE_PREVIEW_FAILED")) << r.value.dump();
    }
  }
  // Unlike an unknown document, an unknown chat file is reported as NOT_FOUND, with the requested
  // id in the "path" parameter.
  auto unknown = d.call("chat_file_original_bytes", {{"fileId", "no-such-file"}});
  EXPECT_TRUE(unknown.rejected_with("NOT_FOUND")) << unknown.value.dump();
  EXPECT_EQ(docs_testing::message_key_of(unknown),
            i18n::keys::backend::error::not_found_16789c565f);
  EXPECT_EQ(unknown.value["next_step_key"], i18n::keys::backend::next::not_found_187ccd81c4);
  EXPECT_EQ(unknown.value["params"]["path"], "no-such-file");
}

// No vault is set up here, so the "x" passed as an id stands for nothing; the refusal has to come
// before any lookup.
TEST(OriginalCommands, NoOpenVault) {
  HeadlessDriver d;
  for (const auto& [command, key] :
       std::vector<std::pair<std::string, std::string>>{{"chat_file_original_bytes", "fileId"},
                                                        {"document_original_bytes", "docId"},
                                                        {"document_original_info", "docId"}}) {
    SCOPED_TRACE(command);
    auto r = d.call(command, {{key, "x"}});
    EXPECT_TRUE(r.rejected_with("VAULT_NOT_OPEN")) << r.value.dump();
    // A missing argument is the shell's own refusal, before the command runs.
    EXPECT_FALSE(d.call(command).shell_text().empty());
  }
}

}  // namespace
}  // namespace lorvex::gui
