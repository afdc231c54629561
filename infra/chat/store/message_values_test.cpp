/*
 * Checks the stored texts of citations, usage, web snippets, roles and statuses in both
 * directions. Writers are compared with the exact expected JSON, which fixes member order and
 * spacing, and their output is then fed to the readers. Tables of hand-written texts mark where
 * the readers draw the line between accepted and refused input. The tests need no database, since
 * the functions work on strings and values alone.
 */
#include "infra/chat/store/message_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "infra/chat/store/store_errors.h"

namespace lorvex::chat_store {
namespace {

// The texts hold a quote, a line feed and a control character, so that each kind of JSON escape is
// exercised.
Citation sample_citation() {
  return Citation{1,         "doc-1", "ver-1", {"c1", "c2"},     "Title \"q\"",
                  "H1 > H2", 10,      42,      "line\nnext\x01", 0.1f};
}

bool is_malformed(const VaultError& e) {
  const std::string* t = e.integrity_text();
  // The pointer is tested first because an error of another kind may carry no integrity text.
  return t != nullptr && t->starts_with(kChatPayloadMalformed);
}

TEST(MessageValues, CitationsWriteCompactAndReadBack) {
  EXPECT_EQ(*serialize_citations({}), "[]");
  const Citation c = sample_citation();
  auto text = serialize_citations(std::vector<Citation>{c});
  ASSERT_TRUE(text);
  // 0.1f is not exactly one tenth, yet it is written as 0.1, a short decimal that reads back to
  // the same 32-bit value.
  EXPECT_EQ(*text, R"([{"ref":1,"documentId":"doc-1","versionId":"ver-1","chunkIds":["c1","c2"],)"
                   R"("title":"Title \"q\"","headingPath":"H1 > H2","startByte":10,"endByte":42,)"
                   R"("excerpt":"line\nnext\u0001","score":0.1}])");
  auto back = read_citations(*text);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0], c);

  // Scores keep the 32-bit value exactly; a score with no JSON form still reads back.
  for (float score : {1.0f / 3.0f, 1e-30f, 3.4e38f, -0.5f}) {
    // The values cover a repeating fraction, a very small number, one near the top of the float
    // range and a negative one. The exact comparison is intended, as no rounding is allowed.
    Citation s = c;
    s.score = score;
    auto r = read_citations(*serialize_citations(std::vector<Citation>{s}));
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[0].score, score);
  }
  Citation nan = c;
  nan.score = std::numeric_limits<float>::quiet_NaN();
  // Only success is checked, since a NaN does not compare equal even to itself.
  EXPECT_TRUE(read_citations(*serialize_citations(std::vector<Citation>{nan})));

  Citation bad = c;
  // The byte 0xff never occurs in valid UTF-8, so the writer must refuse this title.
  bad.title = "\xff";
  auto refused = serialize_citations(std::vector<Citation>{bad});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is_malformed(refused.error()));
}

TEST(MessageValues, CitationReadingRules) {
  // Holds every required member except ref and score, which each case adds itself to try out their
  // limits.
  const std::string body =
      R"("documentId":"d","versionId":"v","chunkIds":[],"title":"t","headingPath":"",)"
      R"("startByte":0,"endByte":1,"excerpt":"e")";
  struct Case {
    std::string text;
    bool ok;
  };
  // For ref, 18446744073709551615 is the largest 64-bit value and reads, while one more is
  // refused. 1e3 is refused although it equals 1000, because it is written as a floating-point
  // number. A score may be a whole number, but not null.
  const std::vector<Case> cases = {
      {"[]", true},
      {"[ ]", true},
      {" [\n]\t", true},
      {"[] x", false},
      {"null", false},
      {"{}", false},
      {"", false},
      {"[{\"ref\":1," + body + "}]", false},                        // no score
      {"[{\"ref\":1,\"ref\":2," + body + ",\"score\":1}]", false},  // ref twice
      {"[{\"ref\":1," + body + ",\"score\":1,\"extra\":{\"a\":[1]}}]", true},
      {"[{\"ref\":1," + body + ",\"score\":1,\"x\":1,\"x\":2}]", true},  // unknown repeat
      {"[{\"ref\":-1," + body + ",\"score\":1}]", false},
      {"[{\"ref\":1.5," + body + ",\"score\":1}]", false},
      {"[{\"ref\":1e3," + body + ",\"score\":1}]", false},
      {"[{\"ref\":18446744073709551616," + body + ",\"score\":1}]", false},
      {"[{\"ref\":18446744073709551615," + body + ",\"score\":1}]", true},
      {"[{\"ref\":1," + body + ",\"score\":null}]", false},
      {"[{\"ref\":1," + body + ",\"score\":2.5e-1}]", true},
      {"[{\"ref\":\"1\"," + body + ",\"score\":1}]", false},
      {R"([[1,"d","v",["c"],"t","h",0,1,"e",0.5]])", true},  // array form
      {R"([[1,"d","v",["c"],"t","h",0,1,"e"]])", false},
  };
  for (const auto& c : cases) {
    // The expectations do not stop the test and print the text, so one run shows every case that
    // fails.
    auto r = read_citations(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (!r) {
      EXPECT_TRUE(is_malformed(r.error())) << c.text;
    }
  }
  auto one = read_citations("[{\"ref\":7," + body + ",\"score\":1}]");
  ASSERT_TRUE(one);
  EXPECT_EQ((*one)[0].score, 1.0f);
  EXPECT_EQ((*one)[0].ref, 7u);
  // Cuts the shared members off before startByte and adds a negative one, to check that the error
  // names the member at fault.
  auto negative = read_citations("[{\"ref\":1," + body.substr(0, body.find("\"startByte\"")) +
                                 "\"startByte\":-1,\"endByte\":1,\"excerpt\":\"e\",\"score\":1}]");
  ASSERT_FALSE(negative);
  EXPECT_NE(negative.error().message().find("startByte"), std::string::npos);
}

TEST(MessageValues, UsageWritingAndReading) {
  // The values follow the field order: no cached tokens, 4 snippets, no snippet tokens and 1
  // reused chunk. The expected text thus shows one null and one member left out.
  UsageStats u{100, 20, std::nullopt, 4, std::nullopt, 1};
  EXPECT_EQ(*serialize_usage(u, {}),
            R"({"promptTokens":100,"completionTokens":20,"cachedTokens":null,"snippetCount":4,)"
            R"("reusedChunks":1})");
  const std::vector<std::string> chunks = {"a", "b"};
  u.cached_tokens = 50;
  auto with_chunks = serialize_usage(u, chunks);
  EXPECT_EQ(*with_chunks,
            R"({"promptTokens":100,"completionTokens":20,"cachedTokens":50,"snippetCount":4,)"
            R"("reusedChunks":1,"chunkIds":["a","b"]})");
  // The text also holds chunkIds, which has no field in UsageStats; the reader passes over it and
  // the figures still match.
  EXPECT_EQ(*read_usage(*with_chunks), u);

  auto minimal = read_usage(R"({"promptTokens":1,"completionTokens":2})");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(*minimal, (UsageStats{1, 2, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  auto null_cache = read_usage(R"({"promptTokens":1,"completionTokens":2,"cachedTokens":null,)"
                               R"("chunkIds":["x"]})");
  ASSERT_TRUE(null_cache);
  EXPECT_FALSE(null_cache->cached_tokens);
  EXPECT_TRUE(read_usage("[1,2,null]"));
  EXPECT_EQ(read_usage("[1,2,3,4,5,6]")->reused_chunks, 6u);
  // In order: a missing count, a value one past 32 bits, a member given twice, an array that is
  // too short, a negative count and a JSON null.
  for (const char* bad : {R"({"promptTokens":1})",
                          R"({"promptTokens":1,"completionTokens":2,"snippetCount":4294967296})",
                          R"({"promptTokens":1,"promptTokens":1,"completionTokens":2})", "[1,2]",
                          R"({"promptTokens":-1,"completionTokens":2})", "null"}) {
    auto r = read_usage(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(is_malformed(r.error())) << bad;
  }
  // The largest 32-bit value is still accepted.
  EXPECT_TRUE(read_usage(R"({"promptTokens":1,"completionTokens":2,"snippetCount":4294967295})"));
}

TEST(MessageValues, WebSnippets) {
  // The call succeeds, and it is the inner optional that is empty.
  EXPECT_FALSE(serialize_web_snippets({})->has_value());
  const std::vector<WebSnippet> snippets = {
      {1, "T", "https://a.example", "s", std::nullopt, "2025"},
      {2, "U", "https://b.example", "t", "Site", std::nullopt}};
  auto text = serialize_web_snippets(snippets);
  ASSERT_TRUE(text && *text);
  EXPECT_EQ(**text,
            R"([{"ref":1,"title":"T","url":"https://a.example","snippet":"s","sourceName":null,)"
            R"("publishedDate":"2025"},{"ref":2,"title":"U","url":"https://b.example",)"
            R"("snippet":"t","sourceName":"Site","publishedDate":null}])");
  EXPECT_EQ(*read_web_items(**text), snippets);
  EXPECT_TRUE(read_web_items("[]")->empty());
  // An array with just the four required values is enough; the two optional ones may be missing at
  // the end.
  EXPECT_EQ(read_web_items(R"([[3,"a","b","c"]])")->front().ref, 3u);
  // The snippet member is missing, and it is required even though sourceName and publishedDate are
  // not.
  EXPECT_FALSE(read_web_items(R"([{"ref":1,"title":"a","url":"b"}])"));
  EXPECT_FALSE(read_web_items(R"([{"ref":-2,"title":"a","url":"b","snippet":"c"}])"));
}

TEST(MessageValues, RolesAndStatuses) {
  EXPECT_EQ(*read_role("user"), ChatRole::user);
  EXPECT_EQ(*read_role("assistant"), ChatRole::assistant);
  // The match is exact: a capital letter or a leading space is enough to be refused.
  for (const char* bad : {"system", "tool", "User", " user"}) {
    auto r = read_role(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "integrity violation: unknown chat role '" + std::string(bad) + "'");
  }
  for (auto s :
       {ChatMessageStatus::complete, ChatMessageStatus::cancelled, ChatMessageStatus::failed,
        ChatMessageStatus::no_hit, ChatMessageStatus::generating}) {
    // Runs every status through both functions, so a text that only one side knows would show up
    // here.
    EXPECT_EQ(*read_status(chat_status_text(s)), s);
  }
  auto done = read_status("done");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "integrity violation: unknown chat status 'done'");
  EXPECT_EQ(chat_role_text(ChatRole::system), "user");
}

}  // namespace
}  // namespace lorvex::chat_store
