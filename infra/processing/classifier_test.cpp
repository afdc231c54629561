// The classifier: digests of Markdown, the provider answer reader, and whole runs against a fake
// chat provider on 127.0.0.1 (batches of five, candidate matching by key, the new-label budget,
// failed batches that do not stop the run).
#include "infra/processing/classifier.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "infra/common/ids.h"
#include "infra/library/category_store.h"
#include "infra/library/version_writer.h"
#include "infra/processing/data_boundary.h"
#include "infra/testing/app_home_fixture.h"
#include "infra/testing/library_fixture.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"

namespace lorvex::processing {
namespace {

using nlohmann::json;

// Exercises the filing of documents by category at three depths: pure functions against literal
// inputs, the answer reader against hand-made bodies, and whole runs through classify_documents.
// The runs use a real ProviderClassifier that posts to an in-process HTTP server, whose handler
// labels each document through a callback that tests swap between runs with answer_with. That call
// has to precede a run that reaches the provider, because the callback starts out empty. Vault
// contents persist within one test, so later runs see the categories made by earlier ones. Two
// further suites check the local-or-external decision with an injected resolver and the token
// estimate.
TEST(ClassifierDigest, TitleOutlineAndExcerpt) {
  struct Case {
    const char* what;
    std::string markdown;
    std::string title;
    std::vector<std::string> outline;
    std::string excerpt;
  };
  // In the fence row the ~~~ line closes the block opened by the backticks, so "# not" gives no
  // title and only "after" reaches the excerpt. Body lines are joined by single spaces, without
  // their carriage returns.
  const Case cases[] = {
      {"level-1 heading only", "# Only\n", "Only", {}, ""},
      {"level-2 heading", "## Part\n", "Stored", {"Part"}, ""},
      {"hashes without space", "#Title\n##Sub\ntext\n", "Title", {"Sub"}, "text"},
      {"fences of either kind", "```\n# not\n~~~\nafter\n", "Stored", {}, "after"},
      {"crlf lines", "# T\r\nline one\r\nline two\r\n", "T", {}, "line one line two"},
  };
  for (const auto& c : cases) {
    // The padding around the stored title shows that the fallback is trimmed: rows without a
    // level-1 heading expect "Stored".
    DocumentDigest d = digest_markdown("r", c.markdown, " Stored ");
    EXPECT_EQ(d.title, c.title) << c.what;
    EXPECT_EQ(d.outline, c.outline) << c.what;
    EXPECT_EQ(d.excerpt, c.excerpt) << c.what;
  }
  // 1000 one-byte characters are cut to kDigestExcerptChars, so the byte size checked below equals
  // the character limit.
  DocumentDigest longest = digest_markdown("r", std::string(1000, 'a'), "");
  EXPECT_EQ(longest.excerpt.size(), 800u);
}

TEST(ClassifierAnswers, FencesBracesAndEntryKeys) {
  // Wraps the model's text as a string inside the chat-completion envelope, so the reader has to
  // parse twice: first the body, then the content.
  auto reply = [](std::string content) {
    return json{{"choices", json::array({{{"message", {{"content", content}}}}})}}.dump();
  };
  auto fenced = read_provider_classification(
      reply("```json\n{\"results\":[{\"ref\":\"a\",\"category\":\"X\"}]}\n```"));
  ASSERT_TRUE(fenced);
  EXPECT_EQ((*fenced)[0].label, "X");
  // Text before and after the braces is dropped, and "label" is accepted where the answer above
  // used "category".
  auto prose = read_provider_classification(
      reply("Here: {\"results\":[{\"ref\":\"a\",\"label\":\"Y\"}]} ok"));
  ASSERT_TRUE(prose);
  // An unfenced array of two objects is cut by the brace rule and does not parse.
  EXPECT_FALSE(read_provider_classification(
      reply("[{\"ref\":\"a\",\"label\":\"x\"},{\"ref\":\"b\",\"label\":\"y\"}]")));
  // Inside a fence the same array is read whole, and it needs no surrounding "results" object.
  EXPECT_TRUE(read_provider_classification(
      reply("```\n[{\"ref\":\"a\",\"label\":\"x\"},{\"ref\":\"b\",\"label\":\"y\"}]\n```")));
  // "category" wins when present, even when it is not a text.
  EXPECT_FALSE(read_provider_classification(
      reply("{\"results\":[{\"ref\":\"a\",\"category\":3,\"label\":\"z\"}]}")));
  // Here the body itself is not JSON, so reading fails before there is any content to look at.
  EXPECT_FALSE(read_provider_classification("not json"));
}

// Gives each test its own vault and its own fake provider; status and labels can be changed
// mid-test, and every request body is kept for inspection.
class Classify : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_ = library::test::open_test_vault(dir_.path() / "v.vault");
    ASSERT_TRUE(vault_);
  }
  // Creates a document whose title is its id, with `body` as its one parsed version, and returns
  // the id so that calls can be nested in push_back.
  std::string doc(const std::string& id, const std::string& body) {
    // The lambda ends the database lock before add_document_version is called on the same vault.
    auto db_done = [&] {
      auto db = vault_->lock_db();
      return db->execute(
          "INSERT INTO local_document (id,title,content_status,created_at,updated_at) VALUES "
          "(?1,?1,'draft','t','t')",
          id);
    }();
    EXPECT_TRUE(db_done);
    EXPECT_TRUE(library::add_document_version(*vault_, common::new_uuid_v4(), id, "parsed",
                                              std::nullopt, body, "{}", {}));
    return id;
  }
  // Labels each document of a request by `label_of(ref)`; the batch numbers are recorded.
  void answer_with(std::function<std::string(const std::string&)> label_of, int status = 200) {
    // The handler reads these fields under the same mutex and holds it while calling label_of_, so
    // a label callback must not call answer_with itself: the mutex is not recursive.
    std::lock_guard lock(mutex_);
    label_of_ = std::move(label_of);
    status_ = status;
  }
  testing::HttpHandler handler() {
    return [this](const testing::RecordedRequest& r, testing::HttpResponseWriter& w) {
      std::lock_guard lock(mutex_);
      const json body = json::parse(r.body);
      bodies_.push_back(body);
      // The second message is the user message, the one that lists the documents.
      const std::string user = body["messages"][1]["content"];
      json results = json::array();
      for (std::size_t at = user.find("(ref: \""); at != std::string::npos;
           at = user.find("(ref: \"", at + 1)) {
        // The marker is seven characters long, so `start` is the first character of the reference,
        // which runs to the next quote: (ref: "d4") yields d4.
        const std::size_t start = at + 7;
        const std::string ref = user.substr(start, user.find('"', start) - start);
        results.push_back({{"ref", ref}, {"label", label_of_(ref)}});
      }
      const std::string content = json{{"results", results}}.dump();
      // The body is a well-formed answer whatever the status, so a run with status 500 fails
      // because of the status alone.
      w.reply(status_,
              json{{"choices", json::array({{{"message", {{"content", content}}}}})}}.dump());
    };
  }

  config::ScopedAppHome home_;
  testing::TempDir dir_;
  std::shared_ptr<vault::Vault> vault_;
  std::mutex mutex_;
  std::function<std::string(const std::string&)> label_of_;
  int status_ = 200;
  std::vector<json> bodies_;
  // Declared last so that it is built after the state its handler uses and destroyed before it.
  testing::HttpServer server_{handler()};
};

TEST_F(Classify, BatchesCandidatesAndTheNewLabelBudget) {
  ASSERT_TRUE(library::create_category(*vault_, "Harbour Logs"));
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i)
    ids.push_back(doc("d" + std::to_string(i), "# T\n\nbody " + std::to_string(i)));
  // A title alone leaves the excerpt empty, which counts as having no content.
  ids.push_back(doc("blank", "# Only a title\n"));
  // d0 gets a spelling of the existing category; the others a new label each.
  answer_with([](const std::string& ref) {
    return ref == "d0" ? std::string("  harbour   logs ") : "Topic " + ref;
  });
  ProviderClassifier provider(server_.url("/v1/chat/completions"), "", "m",
                              config::ThinkingEffort{});
  auto result = classify_documents(*vault_, provider, ids, false, {});
  ASSERT_EQ(result.items.size(), 13u);
  EXPECT_EQ(result.items[0].document_id, "blank");  // skips found while selecting come first
  EXPECT_EQ(result.items[0].reason, "empty_content");
  // The label differs in case and spacing but has the same key, so the existing category's own
  // spelling is reported and no budget is used.
  EXPECT_EQ(result.items[1].label, "Harbour Logs");
  EXPECT_FALSE(result.items[1].is_new);
  // The new labels come from d1 to d4 in the first batch, d5 to d9 in the second and d10 in the
  // third: 4 + 5 + 1 = 10. That leaves none for d11, which is items[12].
  EXPECT_EQ(result.new_labels, 10u);
  EXPECT_EQ(result.items[12].status, "skipped");
  EXPECT_EQ(result.items[12].reason, "new_label_budget");
  // d0 in the existing category plus the ten documents with new labels.
  EXPECT_EQ(result.classified, 11u);
  EXPECT_EQ(result.classified + result.skipped + result.failed, result.items.size());
  ASSERT_EQ(bodies_.size(), 3u);  // 12 pending documents: 5 + 5 + 2
  const std::string first = bodies_[0]["messages"][1]["content"];
  EXPECT_TRUE(first.starts_with("【现有分类候选列表】：Harbour Logs\n\n【待分类文档列表】：\n"));
  // Numbering restarts in each batch, so d4 is document 5 of the first request and d10 is document
  // 1 of the third.
  EXPECT_NE(first.find("--- 文档 5 (ref: \"d4\") ---"), std::string::npos);
  const std::string third = bodies_[2]["messages"][1]["content"];
  EXPECT_NE(third.find("--- 文档 1 (ref: \"d10\") ---"), std::string::npos);
  EXPECT_EQ(bodies_[0]["temperature"], 0.1);

  // Already filed documents are skipped unless overwriting; a failing batch fails only itself.
  answer_with([](const std::string&) { return "x"; }, 500);
  // Both documents were filed above, so nothing is left to send and the status 500 plays no part.
  auto again =
      classify_documents(*vault_, provider, std::vector<std::string>{"d1", "d2"}, false, {});
  EXPECT_EQ(again.skipped, 2u);
  // Overwriting makes d1 pending again; the provider's failure then becomes the reason of its
  // item, while `aborted` stays unset.
  auto failing = classify_documents(*vault_, provider, std::vector<std::string>{"d1"}, true, {});
  ASSERT_EQ(failing.items.size(), 1u);
  EXPECT_EQ(failing.items[0].reason, "REMOTE_FAILURE");
  EXPECT_FALSE(failing.aborted);
}

// A run cut short (here by a failing provider) is simply run again: what was filed stays filed
// and is skipped, the rest is classified.
TEST_F(Classify, ARunCutShortIsCompletedByRunningItAgain) {
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(doc("r" + std::to_string(i), "# T\n\nbody"));
  ProviderClassifier provider(server_.url("/v1/chat/completions"), "", "m",
                              config::ThinkingEffort{});
  answer_with([](const std::string&) { return std::string("Logs"); });
  auto first = classify_documents(*vault_, provider, std::span(ids).first(5), false, {});
  EXPECT_EQ(first.classified, 5u);
  answer_with([](const std::string&) { return std::string("Logs"); }, 500);
  // All six ids are passed, but r0 to r4 already have a category, so only r5 is sent and fails.
  auto cut = classify_documents(*vault_, provider, ids, false, {});
  EXPECT_EQ(cut.skipped, 5u);
  EXPECT_EQ(cut.failed, 1u);
  answer_with([](const std::string&) { return std::string("Logs"); });
  auto again = classify_documents(*vault_, provider, ids, false, {});
  EXPECT_EQ(again.skipped, 5u);
  EXPECT_EQ(again.classified, 1u);
  EXPECT_EQ(again.items.back().document_id, "r5");
  EXPECT_FALSE(again.items.back().is_new);  // "Logs" exists since the first run
}

}  // namespace
}  // namespace lorvex::processing

namespace lorvex::processing {
namespace {

// A host is local by what it resolves to, not by its name alone.
TEST(DataBoundary, LocalOnlyWhenEveryResolvedAddressIs) {
  // Stands in for name lookup. It knows two names and reports an error for everything else,
  // including literal addresses, so the literals below are recognised without its help.
  auto resolver = [](const std::string& host,
                     std::uint16_t) -> std::expected<std::vector<helpers::IpAddress>, std::string> {
    if (host == "printer.lan") return std::vector{*helpers::parse_ip_literal("192.168.1.20")};
    if (host == "rebound.local") {
      return std::vector{*helpers::parse_ip_literal("10.0.0.2"),
                         *helpers::parse_ip_literal("8.8.8.8")};
    }
    return std::unexpected(std::string("no such host"));
  };
  struct Case {
    const char* endpoint;
    bool local;
  };
  // One public address among the results is enough to make rebound.local external, and a name that
  // cannot be resolved counts as external too.
  const Case cases[] = {
      {"http://127.0.0.1:8080/v1", true},
      {"http://[::1]:1/v1", true},
      {"http://printer.lan/v1", true},
      {"http://rebound.local/v1", false},
      {"http://unknown.local/v1", false},
      {"https://api.example.com/v1", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(endpoint_is_local(c.endpoint, resolver), c.local) << c.endpoint;
  providers::ProviderRecord local_model;
  local_model.provider_type = "local";
  EXPECT_EQ(provider_data_boundary(local_model, resolver), "local_model");
  // A non-local endpoint outweighs the provider type: the record still says "local" but is now
  // reported as external.
  local_model.endpoint = "https://api.example.com/v1";
  EXPECT_EQ(provider_data_boundary(local_model, resolver), "external_https_openai_compatible");
}

}  // namespace
}  // namespace lorvex::processing

#include "infra/processing/clean_estimate.h"

namespace lorvex::processing {
namespace {

TEST(CleanEstimate, LanguageAdaptiveTokens) {
  // Worked sums: "hello world" is 2 × 1.3 = 2.6, so 3; the Chinese row is 4 × 1.1 plus 0.5 for the
  // full-width comma = 4.9, so 5; "café" is 1.3 for "caf" plus 0.5 for the accented letter = 1.8,
  // so 2; a single "." is 0.5 and rounds up to 1.
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"hello world", 3}, {"你好，世界", 5}, {"e-mail", 3}, {"abc123", 1}, {"café", 2},
      {"\u3000", 1},      {".", 1},          {"..", 1},     {"", 0},
  };
  for (const auto& [text, tokens] : cases) EXPECT_EQ(estimate_text_tokens(text), tokens) << text;
  EXPECT_TRUE(is_sendable_image_type("image/png"));
  EXPECT_FALSE(is_sendable_image_type("IMAGE/PNG"));
  EXPECT_FALSE(is_sendable_image_type("image/gif"));
}

}  // namespace
}  // namespace lorvex::processing
