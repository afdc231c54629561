// The pieces of the commands that are worth proving on their own: the error sentences, the
// failure diagnosis, warning texts, the argument rules of the import, the batch parse and the
// import task rows on a real vault.
#include <gtest/gtest.h>

#include <set>

#include "cli/commands/error_texts.h"
#include "cli/commands/import_report.h"
#include "cli/commands/import_scan.h"
#include "cli/commands/source_commands.h"
#include "cli/commands/source_import.h"
#include "cli/commands/vault_access.h"
#include "cli/commands/warning_texts.h"
#include "infra/i18n/catalog.h"
#include "infra/i18n/format.h"
#include "infra/i18n/language.h"
#include "infra/i18n/message_keys.h"
#include "infra/library/import_tasks.h"
#include "infra/library/office_parsers.h"
#include "infra/library/parse_batch.h"
#include "infra/library/source_status.h"
#include "infra/testing/message_key_fixture.h"
#include "infra/vault/database.h"
#include "testing/temp_dir.h"

namespace lorvex::cli::commands {
namespace {

using library::create_import_task;
using library::finish_import_task;
using library::get_import_task;
using library::ignore_source;
using library::import_task_timestamp;
using library::ImportTask;
using library::interrupt_running_import_tasks;
using library::list_sources_with_status;
using library::parse_source_batch;
using library::SourceStatusRow;
using library::update_import_task_counts;
using vault::ImportFailureCode;
using vault::VaultError;

using i18n::text;

// Every expectation goes through the message catalog by key, so a change of wording leaves these
// cases alone while a change of the mapping from error to key breaks them.
TEST(ErrorTexts, IoAndVaultErrors) {
  struct IoCase {
    int err;
    std::string_view key;
  };
  // Two codes may share a sentence: EACCES and EPERM both mean permission, EINVAL and EILSEQ both
  // mean an invalid file. The last three show that codes without a sentence of their own fall back
  // to the general one.
  const IoCase io_cases[] = {
      {ENOENT, "cli.error.file_missing"},
      {EACCES, "cli.error.file_permission"},
      {EPERM, "cli.error.file_permission"},
      {EEXIST, "cli.error.file_exists"},
      {EINVAL, "cli.error.file_invalid"},
      {EILSEQ, "cli.error.file_invalid"},
      {EINTR, "cli.error.io_interrupted"},
      {ETIMEDOUT, "cli.error.io"},
      {EPIPE, "cli.error.io"},
      {ENOSPC, "cli.error.io"},
  };
  for (const auto& c : io_cases) {
    // A bare system error code is classified before it is worded.
    EXPECT_EQ(io_error_message(std::error_code(c.err, std::system_category())), text(c.key))
        << c.err;
  }

  struct VaultCase {
    VaultError error;
    std::string_view key;
  };
  // The pairs that look alike matter most here. An integrity error is worded by its text when that
  // is kNotAVault, and an invalid operation by its code, with a general sentence for a code that
  // is not known. An io error built on the generic category is worded like one on the system
  // category.
  const VaultCase vault_cases[] = {
      {VaultError::already_exists("/x"), "cli.error.vault_exists"},
      {VaultError::not_found("/x"), "cli.error.vault_missing"},
      {VaultError::credential({vault::CredentialStoreErrorKind::NotFound, ""}),
       "cli.error.credential_missing"},
      {VaultError::credential({vault::CredentialStoreErrorKind::AccessDenied, "d"}),
       "cli.error.credential_denied"},
      {VaultError::credential({vault::CredentialStoreErrorKind::StorageError, "d"}),
       "cli.error.credential_storage"},
      // A lookup that found nothing names a missing record, not a failed database access.
      {VaultError::database(sqlite::Error::no_rows()), "cli.error.record_missing"},
      {VaultError::integrity("bad"), "cli.error.integrity"},
      // A file that is no vault at all is named as such.
      {VaultError::integrity(std::string(vault::kNotAVault)), "cli.error.not_a_vault"},
      {VaultError::invalid_operation("VAULT_LOCKED", "detail"), "backend.operation.vault_locked"},
      {VaultError::invalid_operation("SOURCE_ORIGINAL_RELEASED"),
       "backend.operation.source_original_released"},
      {VaultError::invalid_operation("NOT_A_KNOWN_CODE"),
       i18n::keys::backend::error::invalid_operation_b7638e8bac},
      {VaultError::io(std::error_code(ENOENT, std::generic_category())), "cli.error.file_missing"},
  };
  for (const auto& c : vault_cases) {
    EXPECT_EQ(vault_error_message(c.error), text(c.key)) << c.key;
    // The sentence never carries the error's own detail.
    EXPECT_EQ(vault_error_message(c.error).find("/x"), std::string_view::npos);
  }
  // The key is the code in lower case behind the prefix backend.operation. The next line shows
  // that an empty code gets the general key and not a bare prefix.
  EXPECT_EQ(operation_message_key("SCAN_PROTECTED_DIRECTORY"),
            "backend.operation.scan_protected_directory");
  EXPECT_EQ(operation_message_key(""), i18n::keys::backend::error::invalid_operation_b7638e8bac);
  EXPECT_EQ(text(i18n::keys::backend::error::invalid_operation_b7638e8bac), "Invalid operation");

  // The language set here stays in force after the test, and later tests compare with English
  // sentences. The check in between is an EXPECT, so a failure still reaches the line that sets
  // English again.
  i18n::set_current_language(i18n::Language::Chinese);
  EXPECT_EQ(vault_error_message(VaultError::not_found("/x")),
            "\u672a\u627e\u5230\u77e5\u8bc6\u5e93\u6587\u4ef6\u3002");
  i18n::set_current_language(i18n::Language::English);
}

TEST(ErrorTexts, ProcessingPushAndRemoteErrors) {
  // The vault error is passed by pointer because only some kinds have one. The Vault kind takes
  // its sentence from that error, while the other kinds below are worded with a null pointer.
  const VaultError locked = VaultError::invalid_operation("VAULT_LOCKED");
  EXPECT_EQ(ocr_error_message(OcrErrorKind::Vault, &locked),
            text("backend.operation.vault_locked"));
  EXPECT_EQ(ocr_error_message(OcrErrorKind::Prompt, nullptr), "The input/output operation failed.");
  EXPECT_EQ(ocr_error_message(OcrErrorKind::NoAssets, nullptr),
            text("cli.error.ocr_assets_missing"));
  EXPECT_EQ(clean_error_message(CleanErrorKind::Prompt, nullptr), text("cli.error.io"));
  EXPECT_EQ(clean_error_message(CleanErrorKind::ModelUnavailable, nullptr),
            text("cli.error.model_unavailable"));
  EXPECT_EQ(clean_error_message(CleanErrorKind::QualityGateFailed, nullptr),
            text("cli.error.quality_gate"));
  using chat::RemoteErrorCode;
  // The remote code given here is about a title that is too long, yet the expected sentence is the
  // general one for a remote failure. The push report does not pass the specific wording on.
  EXPECT_EQ(
      push_error_message(PushErrorKind::Collaboration, nullptr, RemoteErrorCode::ShareTitleTooLong),
      "The remote service reported a failure.");
  EXPECT_EQ(push_error_message(PushErrorKind::IntegrityFailed, nullptr, {}),
            text("cli.error.integrity"));
  EXPECT_EQ(push_error_message(PushErrorKind::Serialization, nullptr, {}),
            text("cli.error.request_serialization"));
  struct RemoteCase {
    RemoteErrorCode code;
    std::string_view key;
  };
  // Codes for local trouble reuse the keys of local errors: CredentialStoreUnavailable has the
  // same key as a credential StorageError in the vault cases above. A code such as
  // EditorStreamReplayed gets the general remote failure.
  const RemoteCase remote[] = {
      {RemoteErrorCode::InvalidInput, "cli.error.collaboration_input"},
      {RemoteErrorCode::CredentialStoreUnavailable, "cli.error.credential_storage"},
      {RemoteErrorCode::LocalStorageFailure, "cli.error.database"},
      {RemoteErrorCode::RemoteTargetGone,
       i18n::keys::backend::error::remote_push_target_gone_05d817d92e},
      {RemoteErrorCode::PlanLimitReached, "backend.error.plan_limit_reached"},
      {RemoteErrorCode::AiOutputInvalid, "cli.error.ai_output_invalid"},
      {RemoteErrorCode::EditorStreamReplayed, "cli.error.remote_failure"},
      {RemoteErrorCode::ShareCoverExists, i18n::keys::backend::error::cover_exists_1b1f6c236b},
      {RemoteErrorCode::CoverInvalid, i18n::keys::backend::error::cover_invalid_6c13b8b9b4},
  };
  for (const auto& c : remote) {
    EXPECT_EQ(remote_error_message_key(c.code), c.key);
    EXPECT_EQ(remote_error_message(c.code), text(c.key)) << c.key;
  }
  // Every code's key has a text of its own in both languages, with no placeholder (the sentence
  // is shown as it is).
  for (int i = 0; i <= static_cast<int>(RemoteErrorCode::CoverInvalid); ++i) {
    // The cast needs the enumerators to run from 0 without gaps and CoverInvalid to be the last. A
    // code added after it would be left out of this loop, so the bound has to move with the enum.
    const auto code = static_cast<RemoteErrorCode>(i);
    const std::string_view key = remote_error_message_key(code);
    // An empty result means no problem was found. The empty second list states that the sentence
    // takes no placeholders.
    EXPECT_EQ(i18n::message_keys_problem({key}, {}), "") << i;
    EXPECT_EQ(remote_error_message(code), text(key)) << i;
    EXPECT_NE(remote_error_message(code), i18n::kUnavailableMessage) << i;
  }
}

TEST(ImportReport, FailureDiagnosisOfEveryKind) {
  struct Case {
    ImportFailureCode kind;
    std::string_view label;
  };
  // One failure code for each of the six categories. The labels are written out in English, so
  // this table depends on the current language as well as on the mapping.
  const Case cases[] = {
      {ImportFailureCode::SOURCE_READ_FAILED, "Unreadable"},
      {ImportFailureCode::PROTECTED_SOURCE, "Blocked for safety"},
      {ImportFailureCode::TABLE_TOO_LARGE, "Unsupported format"},
      {ImportFailureCode::PARSER_FAILED, "Content unavailable"},
      {ImportFailureCode::STORAGE_ERROR, "Local storage failure"},
      {ImportFailureCode::SOURCE_CHANGED, "Lifecycle state"},
  };
  // Only the label is compared here; code, reason and advice are checked in full for a single kind
  // below.
  for (const auto& c : cases) EXPECT_EQ(describe_failure(c.kind).category_label, c.label);
  const auto d = describe_failure(ImportFailureCode::PROTECTED_SOURCE);
  EXPECT_EQ(d.code, "PROTECTED_SOURCE");
  EXPECT_EQ(d.reason, "This file is in a protected location; Lorvex will not read it.");
  EXPECT_EQ(d.advice, text("diagnosis.category.unsafe.advice"));
  std::set<std::string> categories;
  // This walks every failure code by number, which needs the values 0 to kImportFailureCodeCount -
  // 1 to be in use. The set drops repeated labels, so its size is the number of different
  // categories.
  for (int i = 0; i < vault::kImportFailureCodeCount; ++i) {
    const auto all = describe_failure(static_cast<ImportFailureCode>(i));
    EXPECT_NE(all.reason, i18n::kUnavailableMessage) << all.code;
    EXPECT_NE(all.category_label, i18n::kUnavailableMessage) << all.code;
    categories.insert(all.category_label);
  }
  // A new category, or two categories given the same label, changes this number.
  EXPECT_EQ(categories.size(), 6u);

  struct Width {
    std::size_t columns, name, path, title;
  };
  // The widths move in steps: 80 and 100 columns give the same result, and 10 columns do not
  // shrink it any further. From 120 to 200 the name stays at 55 while the path still grows from 40
  // to 42.
  for (const Width& w : {Width{80, 35, 20, 45}, Width{100, 35, 20, 45}, Width{120, 55, 40, 60},
                         Width{200, 55, 42, 65}, Width{10, 35, 20, 45}}) {
    EXPECT_EQ(diagnosis_name_width(w.columns), w.name) << w.columns;
    EXPECT_EQ(source_path_width(w.columns), w.path) << w.columns;
  }
}

TEST(WarningTexts, StoredFormsAndUnknownStrings) {
  struct Case {
    std::string stored;
    std::string shown;
  };
  // A stored warning is a code followed by fields split at colons. A string that does not fit its
  // code exactly is shown as stored: doc where xl is known, abc in place of a density, or a colon
  // after a code that takes no field. An empty sheet name does fit, and +007 is read as the number
  // 7. The ACKNOWLEDGED prefix changes the sentence for some codes, while CONTENT_UNAVAILABLE
  // keeps its plain one.
  const Case cases[] = {
      {"HIDDEN_ROWS_SKIPPED:3:Sheet2", "Skipped 3 hidden row(s) in sheet Sheet2"},
      {"ACKNOWLEDGED:HIDDEN_SHEET_SKIPPED:Secret", "Acknowledged: skipped hidden sheet: Secret"},
      {"HIDDEN_SHEET_SKIPPED:", "Skipped hidden sheet: "},
      {"PDF_UNLINKED_IMAGES:+007",
       i18n::format_message("backend.warning.parser.pdf_unlinked_images", {{"count", "7"}})},
      {"UNLINKED_MEDIA_EXTRACTED:2:xl",
       i18n::format_message("backend.warning.parser.unlinked_media", {{"count", "2"}})},
      {"UNLINKED_MEDIA_EXTRACTED:2:doc", "UNLINKED_MEDIA_EXTRACTED:2:doc"},
      {"LENGTH_OUT_OF_RANGE:10:20:30:40:12.5",
       "The converted body is 10 characters, outside the expected range [20, 30]; the source is "
       "40 characters and table/code density is 12.5%. Check that the content is complete."},
      {"LENGTH_OUT_OF_RANGE:10:20:30:40:abc", "LENGTH_OUT_OF_RANGE:10:20:30:40:abc"},
      {"IMAGE_OCR_PENDING", text("backend.warning.parser.image_ocr_pending")},
      {"IMAGE_OCR_PENDING:", "IMAGE_OCR_PENDING:"},
      {"ACKNOWLEDGED:CONTENT_UNAVAILABLE:failed",
       i18n::format_message("backend.warning.parser.content_unavailable", {{"status", "failed"}})},
      {"SOURCE_TRUNCATED", text("backend.quality.source_truncated")},
      {"ACKNOWLEDGED:SOURCE_TRUNCATED", text("backend.quality.source_truncated_acknowledged")},
      {"UNREFERENCED_MEDIA_ASSET:img.png",
       i18n::format_message("backend.quality.unreferenced_asset", {{"name", "img.png"}})},
      {"SOMETHING_ELSE", "SOMETHING_ELSE"},
  };
  std::vector<std::string> stored;
  for (const auto& c : cases) stored.push_back(c.stored);
  // All cases go through one call, so the test also proves that there is one text for each stored
  // string, in the same order.
  const auto shown = warning_display_texts(stored);
  // The loop below indexes both lists, so a different length has to end the test here.
  ASSERT_EQ(shown.size(), stored.size());
  for (std::size_t i = 0; i < shown.size(); ++i) EXPECT_EQ(shown[i], cases[i].shown) << stored[i];
}

TEST(ImportArguments, CountsAndFlags) {
  struct JobsCase {
    std::string text;
    std::optional<std::uint64_t> value;
  };
  // A leading plus sign is accepted, but zero, a sign alone and trailing letters are not. The last
  // two rows are the largest 64-bit value and the one after it, which is refused and does not wrap
  // round to 0.
  const JobsCase jobs[] = {{"4", 4},
                           {"+4", 4},
                           {"0", std::nullopt},
                           {"-1", std::nullopt},
                           {"+", std::nullopt},
                           {"", std::nullopt},
                           {"2x", std::nullopt},
                           {"18446744073709551615", UINT64_MAX},
                           {"18446744073709551616", std::nullopt}};
  for (const auto& c : jobs) EXPECT_EQ(parse_jobs_count(c.text), c.value) << c.text;

  struct Case {
    std::vector<std::string> args;
    bool recursive, resume;
    std::vector<std::string> paths;
    std::optional<std::uint64_t> jobs;
  };
  // The first word is the vault; flags may stand before or after the paths. The last mention of a
  // flag wins, so -r followed by --recursive=0 is off and --jobs=5 replaces 3. The value yes does
  // not switch recursion on. Words that match no flag, such as a single dash, -x or an empty word,
  // are kept as paths, and no paths at all still parses when --resume is given.
  const Case cases[] = {
      {{"v", "a", "-r", "--recursive=0"}, false, false, {"a"}, std::nullopt},
      {{"v", "--recursive=true", "a", "-", "-x", ""},
       true,
       false,
       {"a", "-", "-x", ""},
       std::nullopt},
      {{"v", "--recursive=yes", "a"}, false, false, {"a"}, std::nullopt},
      {{"v", "--resume", "--jobs", "3", "--jobs=5"}, false, true, {}, 5},
  };
  for (const auto& c : cases) {
    auto parsed = parse_import_arguments(c.args);
    // The second word labels a failed case, so every case needs at least two words.
    ASSERT_TRUE(parsed.has_value()) << c.args[1];
    EXPECT_EQ(parsed->vault, "v");
    EXPECT_EQ(parsed->recursive, c.recursive) << c.args[1];
    EXPECT_EQ(parsed->resume, c.resume);
    EXPECT_EQ(parsed->paths, c.paths);
    EXPECT_EQ(parsed->jobs, c.jobs);
  }
}

// A real vault with files registered by the scan but not yet parsed.
class VaultTest : public ::testing::Test {
 protected:
  // The parsers are installed before any test body can parse a file. An ASSERT that fails in SetUp
  // keeps the body from running, so tests may use the vault without checking it. The vault lies in
  // a folder of its own, apart from the folders the tests scan.
  void SetUp() override {
    library::install_office_parsers();
    auto created = maintenance::create_vault(dir_ / "v/kb.vault");
    ASSERT_TRUE(created.has_value()) << created.error().message();
    vault_ = std::move(*created);
  }

  // ASSERT cannot be used in a function that returns a value, so a failed scan is recorded as a
  // failure and an empty list is returned.
  std::vector<ScanOutcome> scan(const std::string& folder) {
    const std::vector<std::string> roots{(dir_ / folder).string()};
    auto scanned = scan_import_paths(*vault_, roots, false);
    EXPECT_TRUE(scanned.has_value());
    return scanned ? std::move(*scanned) : std::vector<ScanOutcome>{};
  }

  // Finds the id by file name alone, so names must be unique within one scan. Outcomes without a
  // source id are passed over. When nothing matches, the test is marked as failed and the empty id
  // goes on to the caller.
  std::string source_of(const std::vector<ScanOutcome>& scanned, const std::string& name) {
    for (const auto& o : scanned) {
      if (std::filesystem::path(o.path).filename() == name && o.source_id) return *o.source_id;
    }
    ADD_FAILURE() << name;
    return {};
  }

  // Members are destroyed in reverse order, so the vault handle goes before the directory its file
  // lies in. Keep this order of declaration.
  lorvex::testing::TempDir dir_;
  VaultHandle vault_;
};

// The five files cover the ways a source can end: a, c and the picture succeed, the empty text
// file fails, and b is put on the ignore list before it is parsed.
TEST_F(VaultTest, BatchParseOrderSkipsAndFailures) {
  dir_.write("in/a.md", "# A\n\nalpha\n");
  dir_.write("in/b.md", "# B\n\nbeta\n");
  dir_.write("in/c.md", "# C\n\ngamma\n");
  dir_.write("in/empty.txt", "");
  std::filesystem::copy_file(lorvex::testing::source_dir() / "testdata/office/square.png",
                             dir_ / "in/square.png");
  const auto scanned = scan("in");
  const std::string a = source_of(scanned, "a.md"), b = source_of(scanned, "b.md"),
                    c = source_of(scanned, "c.md"), e = source_of(scanned, "empty.txt"),
                    img = source_of(scanned, "square.png");
  ASSERT_TRUE(ignore_source(*vault_, b).has_value());
  ASSERT_TRUE(ignore_source(*vault_, b).has_value());  // twice is fine
  EXPECT_TRUE(ignore_source(*vault_, "nope").error().is_operation("SOURCE_NOT_FOUND"));

  // Check-phase outcomes (b ignored, an unknown id) come first, then parsed sources in order.
  const std::vector<std::string> ids{a, b, c, "nope", e, img, a};
  // From a, b, c, nope, e, img, a the outcomes come back as b, nope, a, c, e, img, a. The two that
  // never reach a parser move to the front, and the rest keep their order.
  auto first = parse_source_batch(*vault_, ids, false, 3);
  ASSERT_TRUE(first.has_value());
  const auto& o = first->outcomes;
  ASSERT_EQ(o.size(), 7u);
  EXPECT_EQ(o[0].source_id, b);
  EXPECT_EQ(o[0].failure->kind, ImportFailureCode::SOURCE_IGNORED);
  EXPECT_EQ(o[0].failure->detail, "source is on the ignore list");
  // An ignored source counts as failed and not as skipped, and since it was not parsed it has no
  // status.
  EXPECT_FALSE(o[0].status.has_value());
  EXPECT_FALSE(o[0].skipped);
  EXPECT_EQ(o[1].source_id, "nope");
  // An id that is not in the vault gives an outcome of its own, so one bad id does not stop the
  // batch.
  EXPECT_EQ(o[1].failure->kind, ImportFailureCode::DB_ERROR);
  EXPECT_FALSE(o[1].document_id.has_value());
  EXPECT_EQ(o[2].source_id, a);
  EXPECT_EQ(o[2].status, "draft");
  EXPECT_EQ(o[2].title, "a");  // its document's title (from the file name), not its heading
  EXPECT_EQ(o[3].source_id, c);
  EXPECT_EQ(o[4].source_id, e);
  EXPECT_EQ(o[4].failure->kind, ImportFailureCode::PARSER_EMPTY);
  // The failed parse still leaves a document behind with the status failed, which the query
  // further down reads back.
  EXPECT_EQ(o[4].status, "failed");
  EXPECT_EQ(o[5].source_id, img);
  // A picture has no text yet, but waiting for recognition counts as success.
  EXPECT_EQ(o[5].status, "pending_ocr");
  // The same id twice is handled twice: the repeat is skipped, never read or stored again.
  EXPECT_EQ(o[6].source_id, a);
  EXPECT_TRUE(o[6].skipped);
  EXPECT_FALSE(o[6].failure.has_value());
  // The counts add up: 2 drafts and 1 pending make 3 succeeded, b, nope and e make 3 failed, and
  // the repeated a is the 1 skipped, so 3 + 3 + 1 = 7.
  EXPECT_EQ(first->total, 7u);
  EXPECT_EQ(first->succeeded, 3u);
  EXPECT_EQ(first->draft, 2u);
  EXPECT_EQ(first->pending_ocr, 1u);
  EXPECT_EQ(first->failed, 3u);
  EXPECT_EQ(first->skipped, 1u);
  {
    // The braces end the database lock before the next batch works on the same vault.
    auto db = vault_->lock_db();
    // In SQL, joining text with NULL gives NULL, so this one comparison proves that both the
    // status and the error code were stored.
    EXPECT_EQ(*db->query_text("SELECT d.content_status || ':' || d.last_error_code FROM "
                              "local_document d JOIN local_document_source s ON s.document_id = "
                              "d.id WHERE s.source_id = ?1",
                              e),
              "failed:PARSER_EMPTY");
  }

  // With the skip switch, parsed sources are skipped; a parsed and ignored one is skipped too.
  auto second = parse_source_batch(*vault_, std::vector<std::string>{a, b, e}, true, 1);
  ASSERT_TRUE(second.has_value());
  // Only a counts as already parsed. The ignored b is still reported as ignored, and e, whose
  // first parse failed, is not skipped but reports its failure again.
  EXPECT_TRUE(second->outcomes[0].skipped);
  EXPECT_EQ(second->outcomes[1].failure->kind, ImportFailureCode::SOURCE_IGNORED);
  EXPECT_EQ(second->outcomes[2].failure->kind, ImportFailureCode::PARSER_EMPTY);
  EXPECT_EQ(second->skipped, 1u);
  EXPECT_EQ(second->failed, 2u);

  // The list shows the states; ids resolve from either kind of id.
  auto rows = list_sources_with_status(*vault_);
  ASSERT_TRUE(rows.has_value());
  // One row for each of the five files: the unknown id left no row, and the repeated a did not add
  // one.
  ASSERT_EQ(rows->size(), 5u);
  std::map<std::string, SourceStatusRow> by_id;
  for (const auto& r : *rows) by_id[r.id] = r;
  EXPECT_TRUE(by_id[b].ignored);
  EXPECT_TRUE(by_id[a].parsed);
  EXPECT_EQ(by_id[img].content_status, "pending_ocr");
  EXPECT_EQ(by_id[e].content_status, "failed");
  EXPECT_EQ(by_id[a].media_type, "text/markdown");
  ASSERT_EQ(by_id[a].paths.size(), 1u);
  // The result has two layers: the outer one holds a failed lookup, the inner one is empty when
  // the id is unknown. Feeding the document id back in must give the same document.
  auto doc = library::document_for_id_or_source(*vault_, a);
  ASSERT_TRUE(doc.has_value() && doc->has_value());
  EXPECT_EQ(*library::document_for_id_or_source(*vault_, **doc), *doc);
  EXPECT_FALSE(library::document_for_id_or_source(*vault_, "neither")->has_value());
}

TEST_F(VaultTest, ManySourcesParseInChunksAndPrimaryPathsComeFirst) {
  std::vector<std::string> ids;
  // Every name has four digits, n1000 to n1129, so order by name is the same as order by number.
  // Each file has different text and therefore becomes a source of its own.
  for (int i = 0; i < 130; ++i) {
    dir_.write("many/n" + std::to_string(1000 + i) + ".md", "note " + std::to_string(i) + "\n");
  }
  for (const auto& o : scan("many")) ids.push_back(*o.source_id);
  ASSERT_EQ(ids.size(), 130u);
  auto result = parse_source_batch(*vault_, ids, false, 4);
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->outcomes.size(), 130u);
  // The outcomes must follow the order of the input however the work was split up.
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(result->outcomes[i].source_id, ids[i]);
  EXPECT_EQ(result->succeeded, 130u);

  // A second location of the same content: the primary one is listed first, whatever its id.
  dir_.write("copy/zz.md", "note 0\n");
  // The text equals that of n1000.md, so this scan adds a second path to the existing source. The
  // steps below take ids[0] to be that source, which needs the first scan to list files in name
  // order.
  scan("copy");
  {
    auto db = vault_->lock_db();
    // The mark is taken from all locations first and then given to the copy, so exactly one is
    // primary at the end.
    ASSERT_TRUE(
        db->execute("UPDATE source_location SET is_primary = 0 WHERE source_id = ?1", ids[0])
            .has_value());
    ASSERT_TRUE(db->execute("UPDATE source_location SET is_primary = 1 WHERE source_id = ?1 AND "
                            "path LIKE '%/copy/zz.md'",
                            ids[0])
                    .has_value());
  }
  auto rows = list_sources_with_status(*vault_);
  ASSERT_TRUE(rows.has_value());
  for (const auto& row : *rows) {
    if (row.id != ids[0]) continue;
    // The size is asserted before paths[0] is read.
    ASSERT_EQ(row.paths.size(), 2u);
    EXPECT_TRUE(row.paths[0].ends_with("/copy/zz.md")) << row.paths[0];
  }
}

TEST_F(VaultTest, ImportTaskRows) {
  ImportTask task;
  task.id = "import_one";
  // Backslashes, quotes and blanks are in the first path because the list has to come back from
  // the database unchanged, as the comparison further down checks.
  task.root_paths = {"C:\\docs \"quoted\"", "/home/x"};
  task.recursive = true;
  task.status = "running";
  task.created_at = task.updated_at = import_task_timestamp();
  ASSERT_TRUE(create_import_task(*vault_, task).has_value());
  ImportTask second = task;
  second.id = "import_two";
  ASSERT_TRUE(create_import_task(*vault_, second).has_value());
  EXPECT_FALSE(create_import_task(*vault_, second).has_value());  // the id exists

  // The call returns how many tasks it changed: both are running, so 2, and the second call finds
  // none left.
  EXPECT_EQ(*interrupt_running_import_tasks(*vault_), 2);
  EXPECT_EQ(*interrupt_running_import_tasks(*vault_), 0);
  auto one = get_import_task(*vault_, "import_one");
  ASSERT_TRUE(one.has_value() && one->has_value());
  EXPECT_EQ((*one)->status, "interrupted");
  EXPECT_EQ((*one)->root_paths, task.root_paths);
  EXPECT_TRUE((*one)->recursive);
  // Interrupting a task also writes a new time of change. The check relies on the two timestamps
  // being fine enough to differ within one test.
  EXPECT_NE((*one)->updated_at, task.updated_at);

  ASSERT_TRUE(update_import_task_counts(*vault_, "import_two", {7, 0, 0, 0}).has_value());
  // A task that was interrupted can still be finished. The first two counts are the total and the
  // succeeded files, as the checks below show.
  ASSERT_TRUE(finish_import_task(*vault_, "import_two", "failed", {7, 5, 1, 1},
                                 std::string("PARSE_FAILED"), std::string("[]"))
                  .has_value());
  auto two = get_import_task(*vault_, "import_two");
  ASSERT_TRUE(two.has_value() && two->has_value());
  EXPECT_EQ((*two)->status, "failed");
  EXPECT_EQ((*two)->total_files, 7);
  EXPECT_EQ((*two)->succeeded_files, 5);
  EXPECT_EQ((*two)->error_code, "PARSE_FAILED");
  // Finishing again replaces the whole result: passing no error code removes the PARSE_FAILED
  // stored before.
  ASSERT_TRUE(finish_import_task(*vault_, "import_two", "succeeded", {7, 7, 0, 0}, std::nullopt,
                                 std::nullopt)
                  .has_value());
  EXPECT_FALSE((*get_import_task(*vault_, "import_two"))->error_code.has_value());
  // An unknown task id is an empty result, not an error.
  EXPECT_FALSE(get_import_task(*vault_, "missing")->has_value());
}

}  // namespace
}  // namespace lorvex::cli::commands
