// Test helpers of the chat store: a real vault database in a temporary folder, and builders of
// attachment records with real bytes.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/normalize.h"
#include "infra/chat/store/chat_sessions.h"
#include "infra/chat/store/message_writing.h"
#include "infra/common/ids.h"
#include "infra/testing/vault_template_fixture.h"
#include "infra/vault/vault.h"
#include "testing/temp_dir.h"

namespace lorvex::chat_store::test {

// Gives chat store tests a migrated vault of their own, with short helpers that create sessions
// and messages through the store and then inspect the rows with plain SQL. The record builders
// derive their fields from the text passed in, so a test can work out the expected bytes, hash or
// summary from its own input. Helpers that return a value report a failure and hand back a
// fallback, so the test goes on after it.
inline std::vector<std::uint8_t> bytes_of(std::string_view s) {
  return std::vector<std::uint8_t>(s.begin(), s.end());
}

inline ImageAttachmentRecord image_record(std::string_view bytes,
                                          std::string_view mime = "image/png") {
  ImageAttachmentRecord r;
  // The id is new on each call while the hash follows the bytes, so two records of the same bytes
  // differ in id but share content_hash.
  r.id = common::new_uuid_v4();
  r.mime = std::string(mime);
  r.data = bytes_of(bytes);
  r.content_hash = text::blake3_hex(bytes);
  r.thumb = bytes_of("thumb:" + std::string(bytes));
  r.size = static_cast<std::int64_t>(bytes.size());
  // The dimensions are fixed and not read from the bytes, which need not be a real image.
  r.width = 640;
  r.height = 480;
  return r;
}

inline DocumentAttachmentRecord document_record(std::string_view title,
                                                std::optional<std::string_view> pdf = std::nullopt,
                                                std::uint32_t pages = 0) {
  DocumentAttachmentRecord d;
  // The same title gives the same id, such as "doc-a" for "a"; use different titles for different
  // documents.
  d.document_id = "doc-" + std::string(title);
  d.title = std::string(title);
  d.summary = "summary of " + std::string(title);
  d.context = "context of " + std::string(title);
  // The page count is taken only together with a PDF; without one, `pages` is ignored.
  if (pdf) {
    d.pdf = bytes_of(*pdf);
    d.pdf_pages = pages;
  }
  return d;
}

class ChatStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_ = library::test::open_template_vault(dir_ / "chat.vault");
    ASSERT_TRUE(vault_);
  }

  vault::Vault& v() { return *vault_; }

  std::string new_session(const ChatSessionScope& scope = {}) {
    auto s = create_chat_session(v(), scope);
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    // The empty id is the fallback after a reported failure; the expectation above does not stop
    // the test.
    return s ? s->id : std::string();
  }

  // A plain message without attachments.
  std::string append(std::string_view session, ChatRole role, std::string_view content,
                     ChatMessageStatus status = ChatMessageStatus::complete) {
    auto id =
        append_chat_message(v(), session, role, status, content, {}, {}, {}, {}, std::nullopt);
    EXPECT_TRUE(id) << (id ? "" : id.error().message());
    return id ? *id : std::string();
  }

  template <class... Args>
  void exec(std::string_view sql, const Args&... args) {
    // The database handle is held until the helper returns, so it covers the statement and the
    // reading of its error.
    auto db = v().lock_db();
    auto r = db->execute(sql, args...);
    // A failed assertion leaves only this helper; the calling test carries on.
    ASSERT_TRUE(r) << sql << ": " << r.error().to_string();
  }

  template <class... Args>
  std::int64_t count(std::string_view sql, const Args&... args) {
    auto db = v().lock_db();
    auto n = db->query_int64(sql, args...);
    EXPECT_TRUE(n) << sql << ": " << (n ? "" : n.error().to_string());
    // A row count cannot be -1, so a failed query is not mistaken for an empty table.
    return n ? *n : -1;
  }

  template <class... Args>
  std::optional<std::string> text(std::string_view sql, const Args&... args) {
    auto db = v().lock_db();
    auto t = db->query_optional_text(sql, args...);
    EXPECT_TRUE(t) << sql;
    // A failed query and a missing value both come back as nullopt, but only the failure is
    // reported.
    return t ? *t : std::nullopt;
  }

  std::filesystem::path blob_file(const std::string& id);

  testing::TempDir dir_;
  std::shared_ptr<vault::Vault> vault_;
};

inline std::filesystem::path ChatStoreTest::blob_file(const std::string& id) {
  // Blobs sit beside the vault in folders named by the first two characters of the id: "ab12" is
  // at chat.vault.blobs/ab/ab12.blob.
  return std::filesystem::path(v().path().string() + ".blobs") / id.substr(0, 2) / (id + ".blob");
}

}  // namespace lorvex::chat_store::test
