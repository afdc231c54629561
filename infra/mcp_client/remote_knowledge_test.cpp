// The remote knowledge search: the reply document read strictly and turned into passages, the
// request it sends, and the whole exchange with a server of the official MCP SDK.
#include "infra/mcp_client/remote_knowledge.h"

#include <gtest/gtest.h>

#include <map>

#include "infra/testing/app_home_fixture.h"
#include "infra/testing/fake_mcp_server_fixture.h"
#include "infra/testing/sdk_mcp_server_fixture.h"

namespace lorvex::mcp_client {
namespace {

using nlohmann::json;

// Tests the reply parser on literal documents and then the whole search against two kinds of
// server. KeyTable takes the place of the credential store and can be changed between searches.
// RemoteKnowledgeFake answers with scripted replies and lets the tests inspect the requests that
// were sent. RemoteKnowledgeSdk runs one scenario against an SDK server, once for each reply form.
class KeyTable final : public common::SecretReader {
 public:
  // Looked up by account name, such as "mcp-rag-kb"; the first argument of read_secret is ignored.
  std::map<std::string, std::string> keys;
  // When set, reads fail before the table is looked at.
  bool fail = false;
  std::expected<std::optional<std::string>, common::SecretReadError> read_secret(
      std::string_view, std::string_view account) const override {
    if (fail) return std::unexpected(common::SecretReadError{"store unavailable"});
    auto it = keys.find(std::string(account));
    // A key that is not there is a successful read of nothing, which the search must tell apart
    // from a store failure.
    if (it == keys.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
};

TEST(RemoteSearchResult, ChunksBecomePassages) {
  // The four chunks are a full one, one without key and title, one with blank or zero values, and
  // one with nulls. The white space around the document and the unknown members "extra" and
  // "ignored" must not matter.
  auto read = parse_remote_search_result(R"(  {
    "chunks": [
      {"id": 11, "articleId": 5, "articleKey": "  kb-5 ", "title": " 手册 ", "headingPath": "A > B",
       "content": "第一段", "startByte": 10, "endByte": 40, "score": 0.75, "extra": [1]},
      {"articleId": 42, "content": "abc", "startByte": 7, "endByte": 7},
      {"id": 0, "articleKey": "  ", "title": "", "content": "xyz", "score": 0},
      {"articleKey": null, "title": null, "headingPath": null, "score": null}
    ],
    "noHit": false, "degraded": true, "ignored": {"a": 1}
  } )");
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->degraded);
  EXPECT_FALSE(read->no_hit);
  ASSERT_EQ(read->passages.size(), 4u);
  const rag::ContextPassage& first = read->passages[0];
  EXPECT_EQ(first.document_id, "mcp:kb-5");
  // The parser does not set this field, so it keeps its default.
  EXPECT_EQ(first.version_id, "");
  EXPECT_EQ(first.title, "手册");
  EXPECT_EQ(first.heading_path, "A > B");
  EXPECT_EQ(first.content, "第一段");
  EXPECT_EQ(first.chunk_ids, std::vector<std::string>{"mcp-chunk:11"});
  EXPECT_EQ(first.start_byte, 10u);
  EXPECT_EQ(first.end_byte, 40u);
  EXPECT_FLOAT_EQ(first.score, 0.75f);
  // No key, no title: the article number stands in; an end at the start is start + length.
  EXPECT_EQ(read->passages[1].document_id, "mcp:42");
  EXPECT_EQ(read->passages[1].title, "#42");
  EXPECT_EQ(read->passages[1].chunk_ids, std::vector<std::string>{"mcp-chunk:2"});
  // 7 plus the 3 bytes of "abc".
  EXPECT_EQ(read->passages[1].end_byte, 10u);
  // Position 1 without a score: 1.0 - 0.05.
  EXPECT_FLOAT_EQ(read->passages[1].score, 0.95f);
  // Blank key and title, id 0 at position 2, a score of 0: all replaced.
  EXPECT_EQ(read->passages[2].document_id, "mcp:0");
  EXPECT_EQ(read->passages[2].title, "#0");
  EXPECT_EQ(read->passages[2].chunk_ids, std::vector<std::string>{"mcp-chunk:3"});
  // Position 2: 1.0 - 0.10, since a score must be above 0 to be used.
  EXPECT_FLOAT_EQ(read->passages[2].score, 0.9f);
  EXPECT_EQ(read->passages[3].heading_path, "");
  // Neither offsets nor content: 0 + 0.
  EXPECT_EQ(read->passages[3].end_byte, 0u);
}

TEST(RemoteSearchResult, ScoresWithoutServerScoresFallAndStopAtATenth) {
  json chunks = json::array();
  // 25 chunks run well past position 18, where the lowest score is reached.
  for (int i = 0; i < 25; ++i) chunks.push_back({{"content", "x"}});
  auto read = parse_remote_search_result(json{{"chunks", chunks}}.dump());
  ASSERT_TRUE(read);
  ASSERT_EQ(read->passages.size(), 25u);
  EXPECT_FLOAT_EQ(read->passages[0].score, 1.0f);
  EXPECT_FLOAT_EQ(read->passages[10].score, 0.5f);
  // Here the formula itself gives 1.0 - 0.9 = 0.1.
  EXPECT_FLOAT_EQ(read->passages[18].score, 0.1f);
  // The formula would give 1.0 - 1.2 = -0.2, so this value comes from the lower bound.
  EXPECT_FLOAT_EQ(read->passages[24].score, 0.1f);
}

TEST(RemoteSearchResult, MalformedDocumentsAreBadResponses) {
  // Covers broken syntax, a wrong top-level type, wrong member types, repeats at two depths, bad
  // chunk members, a chunk that is no object, and text after the document.
  const char* cases[] = {
      "not json",
      "[]",
      R"({"chunks": {}})",
      R"({"noHit": "yes"})",
      R"({"noHit": true, "noHit": false})",
      R"({"chunks": [{"id": 1, "id": 2}]})",
      R"({"chunks": [{"id": -1}]})",
      R"({"chunks": [{"id": 1.5}]})",
      R"({"chunks": [{"content": null}]})",
      R"({"chunks": [{"title": 3}]})",
      R"({"chunks": [{"score": "high"}]})",
      R"({"chunks": [7]})",
      R"({"chunks": []} {})",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto read = parse_remote_search_result(text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, McpErrorKind::InvalidResponse);
  }
  // No member is required, so an empty object is a valid reply with no passages, and "noHit" stays
  // false.
  auto empty = parse_remote_search_result(" {} ");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->passages.empty());
  EXPECT_FALSE(empty->no_hit);
}

// GoogleTest builds a new fixture object for each test, so each test has a server of its own.
class RemoteKnowledgeFake : public ::testing::Test {
 protected:
  test::DirectConnections direct_;
  config::ScopedAppHome home_;
  test::FakeMcpServer server_;
};

TEST_F(RemoteKnowledgeFake, SendsTheBoundedCountAndReadsTheFirstTextItem) {
  // The same reply serves all four calls; what varies, and what is checked, is the request.
  server_.respond([](const json& request) {
    return test::tool_text(request, json{{"chunks", json::array({{{"content", "hit"}}})}});
  });
  // Pairs of the count asked for and the count expected in the request: below, inside, at and
  // above the bounds.
  const std::pair<std::uint64_t, std::uint64_t> bounds[] = {{0, 1}, {5, 5}, {20, 20}, {50, 20}};
  for (auto [asked, sent] : bounds) {
    auto found = remote_knowledge_search(server_.endpoint(), 5, "key", "月球", asked);
    ASSERT_TRUE(found) << mcp_error_kind_name(found.error().kind);
    ASSERT_EQ(found->passages.size(), 1u);
    const json call = server_.calls().back();
    EXPECT_EQ(call["method"], "tools/call");
    EXPECT_EQ(call["params"]["name"], "knowledge_user_search");
    // Compares the whole object, so an extra argument would fail as well.
    EXPECT_EQ(call["params"]["arguments"], json({{"query", "月球"}, {"topK", sent}}));
  }
}

TEST_F(RemoteKnowledgeFake, UnusableRepliesFail) {
  // Each result trips a different check: no content item, a first item without text, text that is
  // not JSON, a tool error around a valid document, and a result that is no object.
  const std::vector<json> results = {
      json{{"content", json::array()}},
      json{{"content", json::array({{{"type", "image"}}})}},
      json{{"content", json::array({{{"type", "text"}, {"text", "not json"}}})}},
      json{{"content", json::array({{{"type", "text"}, {"text", "{}"}}})}, {"isError", true}},
      json::array(),
  };
  for (const json& result : results) {
    SCOPED_TRACE(result.dump());
    server_.respond([&](const json& request) { return test::rpc_result(request, result); });
    auto found = remote_knowledge_search(server_.endpoint(), 5, "key", "q", 5);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().kind, McpErrorKind::InvalidResponse);
  }
  // An error of the call itself is passed on with its own kind and does not become
  // InvalidResponse.
  server_.respond([](const json& request) { return test::FakeMcpReply{401, "{}"}; });
  auto refused = remote_knowledge_search(server_.endpoint(), 5, "key", "q", 5);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, McpErrorKind::Unauthorized);
}

TEST_F(RemoteKnowledgeFake, ServerReadsTheProfileKeyAtEverySearch) {
  server_.respond([](const json& request) { return test::tool_text(request, json::object()); });
  config::GlobalConfig config;
  config.mcp_rag.profiles.clear();
  // A disabled profile, an enabled one whose cached tools lack the search, and an enabled one with
  // no cached tools. Only the last qualifies, so simply taking the first or the first enabled
  // profile would fail.
  config::McpServerProfile off{"off", "Off", server_.endpoint(), false, true, {}};
  config::McpServerProfile no_search{"plain", "Plain", server_.endpoint(), true, true, {}};
  no_search.cached_tools.push_back({"echo", std::nullopt});
  config::McpServerProfile kb{"kb", "KB", server_.endpoint(), true, false, {}};
  config.mcp_rag.profiles = {off, no_search, kb};
  config.mcp_rag.timeout_secs = 7;
  auto secrets = std::make_shared<KeyTable>();
  auto server = find_knowledge_server(config, secrets);
  ASSERT_TRUE(server);
  EXPECT_EQ(server->profile_id, "kb");
  EXPECT_EQ(server->endpoint, server_.endpoint());
  // Differs from the member's default of 10, so it must have come from the configuration.
  EXPECT_EQ(server->timeout_secs, 7u);

  auto missing = server->search("q", 3);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, McpErrorKind::KeyMissing);
  // The key is looked up before the call, so a missing key sends nothing.
  EXPECT_EQ(server_.request_count(), 0u);
  // The server shares this table, so the change reaches the next search without finding the server
  // again.
  secrets->fail = true;
  EXPECT_EQ(server->search("q", 3).error().kind, McpErrorKind::CredentialStoreUnavailable);
  secrets->fail = false;
  // Stored with spaces around it; the header checked below must carry the key without them.
  secrets->keys["mcp-rag-kb"] = " kb-key ";
  ASSERT_TRUE(server->search("q", 3));
  // One request in total: the two failed lookups sent none.
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].header("Authorization"), "Bearer kb-key");

  config.mcp_rag.profiles = {off, no_search};
  EXPECT_FALSE(find_knowledge_server(config, secrets));
}

class RemoteKnowledgeSdk : public ::testing::TestWithParam<bool> {
 protected:
  test::DirectConnections direct_;
  config::ScopedAppHome home_;
  // The parameter selects the reply form; the first argument is the key that the calls below must
  // present.
  test::SdkMcpServer server_{"sdk-key", GetParam()};
};

TEST_P(RemoteKnowledgeSdk, SearchesTheServerAndReadsItsDocument) {
  ASSERT_TRUE(server_.ready()) << server_.error();
  auto found = remote_knowledge_search(server_.endpoint(), 20, "sdk-key", "潮汐", 2);
  ASSERT_TRUE(found) << mcp_error_kind_name(found.error().kind);
  ASSERT_EQ(found->passages.size(), 2u);
  EXPECT_EQ(found->passages[1].document_id, "mcp:kb-7");
  EXPECT_EQ(found->passages[1].title, "远程手册");
  EXPECT_EQ(found->passages[1].content, "潮汐：第 2 段");
  EXPECT_EQ(found->passages[1].chunk_ids, std::vector<std::string>{"mcp-chunk:101"});
  EXPECT_EQ(found->passages[1].start_byte, 40u);
  // The length is in UTF-8 bytes, not characters.
  EXPECT_EQ(found->passages[1].end_byte, 40u + std::string("潮汐：第 2 段").size());
  EXPECT_FALSE(found->no_hit);

  // Finding nothing is a success with the mark set, not an error.
  auto nothing = remote_knowledge_search(server_.endpoint(), 20, "sdk-key", "nothing", 5);
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->passages.empty());
  EXPECT_TRUE(nothing->no_hit);

  auto refused = remote_knowledge_search(server_.endpoint(), 20, "wrong", "潮汐", 2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, McpErrorKind::Unauthorized);
}

// The lambda names the two runs in the test output: false is "EventStream" and true is "Json".
INSTANTIATE_TEST_SUITE_P(ReplyForms, RemoteKnowledgeSdk, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Json" : "EventStream"; });

}  // namespace
}  // namespace lorvex::mcp_client
