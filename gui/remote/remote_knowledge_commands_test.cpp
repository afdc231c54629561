// The MCP profile, remote knowledge and platform dataset commands end to end through the
// headless driver: the real dispatcher, config.toml in a fresh app home, the real encrypted
// secret store, and fake MCP servers on 127.0.0.1 (the platform origin points at them, so the
// built-in profiles' "/mcp/v1" resolves there).
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "gui/testing/docs_fixture.h"
#include "gui/testing/headless_driver.h"
#include "infra/common/secret_reader.h"
#include "infra/config/knowledge_profile.h"
#include "infra/testing/fake_dataset_platform_fixture.h"
#include "infra/testing/fake_mcp_server_fixture.h"
#include "infra/testing/library_rows_fixture.h"

namespace lorvex::gui {
namespace {

using mcp_client::test::FakeMcpReply;
using mcp_client::test::FakeMcpServer;
using nlohmann::json;
using testing::HeadlessDriver;

// Replaces the whole file. The temporary stream is closed at the end of the statement, so the text
// is on disk before the next command loads it.
void write_config(HeadlessDriver& d, const std::string& text) {
  std::ofstream(d.home() / "config.toml") << text;
}
// Gives the bytes as stored, so a test can compare them exactly. A file that does not exist reads
// as an empty string.
std::string read_config(HeadlessDriver& d) {
  std::ifstream in(d.home() / "config.toml");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
// An ASSERT in a helper leaves only the helper: a failed write marks the test as failed, but the
// calling test goes on.
void put_key(HeadlessDriver& d, std::string_view account, std::string_view key) {
  ASSERT_TRUE(d.state().secrets->set(common::kProviderSecretService, account, key));
}
// A failed read and an absent key both come back empty, so a test that expects no key cannot tell
// the two apart.
std::optional<std::string> stored_key(HeadlessDriver& d, std::string_view account) {
  auto read = d.state().secrets->read_secret(common::kProviderSecretService, account);
  return read ? *read : std::nullopt;
}
// The pointer refers into the status passed in, so that JSON value must be kept alive and
// unchanged while it is used. It is null when the id is not listed; callers dereference it for ids
// they expect to be there.
const json* profile_of(const json& status, std::string_view id) {
  for (const auto& p : status["profiles"])
    if (p["id"] == id) return &p;
  return nullptr;
}

// An MCP server whose "initialize" succeeds and whose "tools/list" answers `tools`, with the
// bearer key it requires.
FakeMcpServer::Responder tool_server(json tools, std::string key = "k-1") {
  // The tool list is captured by value, so the responder stays valid after this function returns
  // and can be installed on a running server in mid-test.
  return [tools, key](const json& request) -> FakeMcpReply {
    (void)key;
    const std::string method = request.value("method", "");
    if (method == "initialize")
      return mcp_client::test::rpc_result(request, {{"protocolVersion", "2025-03-26"}});
    if (method == "tools/list") return mcp_client::test::rpc_result(request, {{"tools", tools}});
    // Methods other than the two above get JSON-RPC's unknown-method error, so an unexpected call
    // fails visibly instead of receiving an empty result.
    return mcp_client::test::rpc_error(request, -32601, "no such method");
  };
}

// The description is derived from the name, "about summarise" for "summarise", so a test can check
// that it is carried through without listing it twice.
json named_tools(std::initializer_list<const char*> names) {
  json out = json::array();
  for (auto n : names) out.push_back({{"name", n}, {"description", std::string("about ") + n}});
  return out;
}

// Starts with no config.toml at all, so the two profiles come from the built-in defaults.
TEST(McpProfileCommands, StatusOfAFreshHomeListsTheBuiltInsWithoutKeys) {
  HeadlessDriver d;
  auto status = d.call("mcp_rag_get_status");
  ASSERT_TRUE(status.ok) << status.value.dump();
  ASSERT_EQ(status.value["profiles"].size(), 2u);
  EXPECT_EQ(status.value["profiles"][0]["id"], "default");
  EXPECT_EQ(status.value["profiles"][1]["id"], "default-dataset");
  // The top-level endpoint is the older single setting and is null here, although both profiles
  // have an endpoint of their own.
  EXPECT_TRUE(status.value["endpoint"].is_null());
  EXPECT_FALSE(status.value["hasKey"].get<bool>());
  for (const auto& p : status.value["profiles"]) {
    EXPECT_TRUE(p["isBuiltin"].get<bool>());
    EXPECT_EQ(p["endpoint"], "/mcp/v1");
    // The full address depends on the platform origin, so only its ending is compared; the short
    // form above is what the configuration holds.
    EXPECT_TRUE(p["resolvedEndpoint"].get<std::string>().ends_with("/mcp/v1"));
  }
  // The older single account counts for the knowledge profile, never for the dataset profile.
  put_key(d, config::kLegacyMcpRagAccount, "legacy");
  // Asked again after the key was stored, without restarting the driver, which shows that the
  // status reads the secret store at each call.
  status = d.call("mcp_rag_get_status");
  EXPECT_TRUE((*profile_of(status.value, "default"))["hasKey"].get<bool>());
  EXPECT_FALSE((*profile_of(status.value, "default-dataset"))["hasKey"].get<bool>());
  EXPECT_TRUE(status.value["hasKey"].get<bool>());
}

TEST(McpProfileCommands, StatusRepairsBuiltInsInItsCopyOnlyAndMigratesTheOlderSetting) {
  HeadlessDriver d;
  const std::string edited =
      "[mcp_rag]\n[[mcp_rag.profiles]]\nid = \"default\"\nname = \"Renamed\"\nendpoint = "
      "\"https://elsewhere.example/x\"\nis_default = true\n";
  write_config(d, edited);
  auto status = d.call("mcp_rag_get_status");
  ASSERT_TRUE(status.ok) << status.value.dump();
  // The file holds one profile and the answer two: the changed one is set back to its fixed name
  // and endpoint, and the missing dataset profile is added.
  ASSERT_EQ(status.value["profiles"].size(), 2u);
  EXPECT_EQ(status.value["profiles"][0]["name"], "Default User Knowledge");
  EXPECT_EQ(status.value["profiles"][0]["endpoint"], "/mcp/v1");
  EXPECT_EQ(status.value["profiles"][1]["id"], "default-dataset");
  EXPECT_EQ(read_config(d), edited) << "a status read writes nothing";

  // An older configuration: one endpoint, no profiles, a key under the older account.
  write_config(d,
               "[mcp_rag]\nendpoint = \"https://kb.example/mcp\"\nenabled = true\nprofiles = []\n");
  // The spaces around the key are part of the case: an older value may be stored that way and
  // still has to be accepted by the read.
  put_key(d, config::kLegacyMcpRagAccount, " legacy-key ");
  status = d.call("mcp_rag_get_status");
  ASSERT_EQ(status.value["profiles"].size(), 2u);
  EXPECT_EQ(status.value["profiles"][0]["id"], "default");
  EXPECT_EQ(status.value["profiles"][0]["endpoint"], "/mcp/v1");
  // The older endpoint is still reported at the top level, while the knowledge profile keeps its
  // fixed "/mcp/v1".
  EXPECT_EQ(status.value["endpoint"], "https://kb.example/mcp");
  EXPECT_FALSE(stored_key(d, config::mcp_rag_account("default"))) << "the read copies no key";
}

// Follows one added profile through its life: refused inputs, save, test, switching off and
// removal. Later steps use the id generated by the save, so their order matters.
TEST(McpProfileCommands, AddTestEnableAndRemoveAProfileAgainstAServer) {
  mcp_client::test::DirectConnections direct;
  FakeMcpServer server(tool_server(named_tools({"knowledge_user_search", "summarise"})));
  HeadlessDriver d;
  const json profile = {{"name", "  Team KB "}, {"endpoint", server.endpoint()}};

  // A new profile needs a key.
  EXPECT_TRUE(
      d.call("mcp_rag_profile_save", {{"profile", profile}}).rejected_with("MCP_KEY_REQUIRED"));
  // A key of blanks counts as no key, so it gets the same code as leaving the argument out.
  EXPECT_TRUE(d.call("mcp_rag_profile_save", {{"profile", profile}, {"key", "   "}})
                  .rejected_with("MCP_KEY_REQUIRED"));
  // Refused endpoints and names, before anything is stored.
  for (const char* bad : {"ftp://host/x", "host.example", "/relative"}) {
    // Works on a copy, so the valid profile stays unchanged for the later steps.
    json p = profile;
    p["endpoint"] = bad;
    EXPECT_TRUE(d.call("mcp_rag_profile_save", {{"profile", p}, {"key", "k"}})
                    .rejected_with("INVALID_INPUT"))
        << bad;
  }
  // The name differs from the built-in's only in letter case and is still a duplicate. The
  // knowledge built-in is not in the file here, which shows that the comparison includes built-ins
  // supplied by default.
  EXPECT_TRUE(d.call("mcp_rag_profile_save",
                     {{"profile", {{"name", "DEFAULT USER KNOWLEDGE"}}}, {"key", "k"}})
                  .rejected_with("MCP_NAME_DUPLICATE"));
  // The refusals above came before the tool listing; a request here would mean that a key had been
  // sent for a profile that was then refused.
  EXPECT_EQ(server.request_count(), 0u);

  // Saved: the tools listed with the key, one switched off; the key stored, never in the file.
  json with_off = profile;
  with_off["disabledTools"] = {"summarise"};
  auto saved = d.call("mcp_rag_profile_save", {{"profile", with_off}, {"key", " k-1 "}});
  ASSERT_TRUE(saved.ok) << saved.value.dump();
  // The two built-ins come first and the new profile is appended, so it is found at index 2.
  ASSERT_EQ(saved.value["profiles"].size(), 3u);
  // Copied, not referenced, so it does not depend on the saved answer it was taken from.
  const json added = saved.value["profiles"][2];
  EXPECT_EQ(added["name"], "Team KB");
  EXPECT_FALSE(added["isBuiltin"].get<bool>());
  EXPECT_TRUE(added["hasKey"].get<bool>());
  EXPECT_FALSE(added["isDefault"].get<bool>());
  ASSERT_EQ(added["cachedTools"].size(), 2u);
  // The save derives the cluster from the tool, since the server sent only a name and a
  // description.
  EXPECT_EQ(added["cachedTools"][0]["cluster"], "knowledge");
  EXPECT_TRUE(added["cachedTools"][0]["enabled"].get<bool>());
  // The second tool is off because the input named it in disabledTools; the first shows that a
  // listed tool is on by default.
  EXPECT_FALSE(added["cachedTools"][1]["enabled"].get<bool>());
  const std::string id = added["id"];
  EXPECT_EQ(id.size(), 36u);
  // Sent as " k-1 " and stored as "k-1", so the trimmed form is what later requests carry.
  EXPECT_EQ(stored_key(d, config::mcp_rag_account(id)), "k-1");
  // The search covers the whole file text, so the key would be found under whatever setting it had
  // been written.
  EXPECT_EQ(read_config(d).find("k-1"), std::string::npos);
  ASSERT_FALSE(server.requests().empty());
  EXPECT_EQ(server.requests().back().header("Authorization").value_or(""), "Bearer k-1");

  // Tests: the stored key, a typed one, and a refused key.
  auto test = d.call("mcp_rag_profile_test",
                     {{"profile", {{"id", id}, {"name", "x"}, {"endpoint", server.endpoint()}}}});
  // The call gave the profile's id and no key, so the stored key was used. The name "x" differs
  // from the saved one and does not matter for a test.
  ASSERT_TRUE(test.ok) << test.value.dump();
  EXPECT_TRUE(test.value["ok"].get<bool>());
  EXPECT_TRUE(test.value["latencyMs"].is_number_unsigned());
  EXPECT_TRUE(test.value["errorCode"].is_null());
  EXPECT_TRUE(test.value["hasKnowledgeSearch"].get<bool>());
  EXPECT_EQ(test.value["tools"][1],
            json({{"name", "summarise"}, {"description", "about summarise"}}));
  // From here on the server refuses each request, whatever key it carries.
  server.respond([](const json&) { return FakeMcpReply{401, "{}"}; });
  // No id is given, so there is no stored key to fall back on and the typed one must be used.
  test = d.call("mcp_rag_profile_test",
                {{"profile", {{"name", "x"}, {"endpoint", server.endpoint()}}}, {"key", "typed"}});
  // A refused key is still a successful command. The failure is in the answer, with a null latency
  // and an empty tool list, and the comparison fixes the complete shape.
  EXPECT_EQ(test.value, json({{"ok", false},
                              {"latencyMs", nullptr},
                              {"errorCode", "unauthorized"},
                              {"tools", json::array()},
                              {"hasKnowledgeSearch", false}}));
  EXPECT_EQ(server.requests().back().header("Authorization").value_or(""), "Bearer typed");
  // No key anywhere: answered without contacting the server.
  const auto before = server.request_count();
  // The dataset built-in has no key in this fresh home and none is typed. The request count taken
  // before proves that the answer came without network traffic.
  test = d.call("mcp_rag_profile_test", {{"profile", {{"id", "default-dataset"}, {"name", "x"}}}});
  EXPECT_EQ(test.value["errorCode"], "key_not_configured");
  EXPECT_EQ(server.request_count(), before);

  // Switched off and on; an unknown id changes nothing.
  auto off = d.call("mcp_rag_profile_set_enabled", {{"id", id}, {"enabled", false}});
  ASSERT_TRUE(off.ok) << off.value.dump();
  EXPECT_FALSE((*profile_of(off.value, id))["enabled"].get<bool>());
  // The leading space is the point: the id is matched exactly here, while saving a built-in
  // accepts an id with spaces around it.
  EXPECT_TRUE(d.call("mcp_rag_profile_set_enabled", {{"id", " default"}, {"enabled", false}})
                  .rejected_with("MCP_PROFILE_NOT_FOUND"));

  // Removed with its key; built-ins are protected.
  EXPECT_TRUE(
      d.call("mcp_rag_profile_delete", {{"id", "default"}}).rejected_with("MCP_BUILTIN_PROTECTED"));
  auto removed = d.call("mcp_rag_profile_delete", {{"id", id}});
  ASSERT_TRUE(removed.ok) << removed.value.dump();
  EXPECT_EQ(removed.value["profiles"].size(), 2u);
  // The key is removed together with the profile, so no secret is left under an id that nothing
  // refers to.
  EXPECT_FALSE(stored_key(d, config::mcp_rag_account(id)));
  EXPECT_TRUE(
      d.call("mcp_rag_profile_delete", {{"id", id}}).rejected_with("MCP_PROFILE_NOT_FOUND"));
}

// Saves built-ins with values they do not accept and checks that the save succeeds with the fixed
// values, instead of being refused.
TEST(McpProfileCommands, SavingABuiltInKeepsItsFixedFormAndTheOneDefault) {
  mcp_client::test::DirectConnections direct;
  FakeMcpServer server(
      tool_server(named_tools({"knowledge_user_search", "knowledge_article_save"})));
  HeadlessDriver d;
  // The built-in endpoint is relative, so the origin set here is what leads it to the fake server.
  write_config(d, "[server]\norigin = \"" + server.origin() + "\"\n");
  auto saved = d.call("mcp_rag_profile_save", {{"profile",
                                                {{"id", " default "},
                                                 {"name", "Mine"},
                                                 {"endpoint", "https://x.example"},
                                                 {"isDefault", false},
                                                 {"disabledTools", {"knowledge_article_save"}}}},
                                               {"key", "kb-key"}});
  // The id was sent as " default " and still reached the built-in. Had it been taken as a new
  // profile, the name "Mine" would have been kept.
  ASSERT_TRUE(saved.ok) << saved.value.dump();
  // Refers into the saved answer, so it is used only up to the point where that variable is
  // assigned again.
  const json& p = *profile_of(saved.value, "default");
  EXPECT_EQ(p["name"], "Default User Knowledge");
  EXPECT_EQ(p["endpoint"], "/mcp/v1");
  // Unchecking the only default leaves it the default (the first profile other than the dataset).
  EXPECT_TRUE(p["isDefault"].get<bool>());
  ASSERT_EQ(p["cachedTools"].size(), 2u);
  EXPECT_FALSE(p["cachedTools"][1]["enabled"].get<bool>());
  // The request went to the built-in path on the fake server and not to the endpoint typed in the
  // input.
  EXPECT_EQ(server.requests().back().target, "/mcp/v1");
  // The dataset profile is never the default.
  saved = d.call("mcp_rag_profile_save",
                 {{"profile", {{"id", "default-dataset"}, {"name", ""}, {"isDefault", true}}}});
  // No key was sent and none is stored for this profile, yet the save succeeds: the key rule for a
  // new profile does not apply to a built-in. The blank name is no obstacle either.
  ASSERT_TRUE(saved.ok) << saved.value.dump();
  EXPECT_FALSE((*profile_of(saved.value, "default-dataset"))["isDefault"].get<bool>());
  EXPECT_TRUE((*profile_of(saved.value, "default"))["isDefault"].get<bool>());
  // With the server gone the save still succeeds and carries the cached tools.
  server.respond([](const json&) { return FakeMcpReply{500, "{}"}; });
  // The server now answers 500, so no new list can be fetched. The count of two below is the list
  // cached by the first save.
  saved = d.call("mcp_rag_profile_save", {{"profile", {{"id", "default"}, {"name", "x"}}}});
  ASSERT_TRUE(saved.ok) << saved.value.dump();
  EXPECT_EQ((*profile_of(saved.value, "default"))["cachedTools"].size(), 2u);

  // The connection test uses the active knowledge profile and its stored key.
  server.respond(tool_server(named_tools({"knowledge_user_search"})));
  auto test = d.call("mcp_rag_test_connection");
  ASSERT_TRUE(test.ok);
  EXPECT_TRUE(test.value["ok"].get<bool>()) << test.value.dump();
  // The key was typed once, in the first save, and the later saves without a key left it in place.
  EXPECT_EQ(server.requests().back().header("Authorization").value_or(""), "Bearer kb-key");
}

// --- Remote knowledge base ----------------------------------------------------------------

// A knowledge server answering the two tools the way the test sets.
struct KnowledgeServer {
  // It leaves out categoryId, existed and ragEnabled on purpose, so the test can see which values
  // the client fills in.
  json save_reply = {{"articleId", 41}, {"title", "T"}, {"status", "published"}, {"indexed", true}};
  json categories = {
      {"categories",
       {{{"id", 3}, {"name", "Notes"}}, {{"id", 4}, {"name", "Sub"}, {"parentId", 3}}}}};
  // Marks the answer as a tool error while keeping its text, so the client has to find the reason
  // in the text.
  bool flag_error = false;
  std::optional<std::string> raw_text;  // the answer text as sent, instead of a JSON payload
  // Declared last and therefore destroyed first, so the server is gone before the reply fields its
  // responder reads.
  FakeMcpServer server;
  // The responder captures this and reads the fields at each request. Tests can change a field
  // between two calls, and the object must stay where it was built. The request's method is not
  // looked at, so a request without the article tool's name gets the categories.
  KnowledgeServer() {
    server.respond([this](const json& request) {
      const std::string tool = request["params"].value("name", "");
      json payload = tool == "knowledge_article_save" ? save_reply : categories;
      auto reply = mcp_client::test::tool_text(request, payload);
      // Raw text is needed for answers that a JSON value cannot hold, such as an object with the
      // same key twice.
      if (raw_text) {
        reply = mcp_client::test::rpc_result(
            request, {{"content", json::array({{{"type", "text"}, {"text", *raw_text}}})}});
      }
      // Applied last, by parsing the finished body and setting the flag, so it works for both the
      // payload and the raw text.
      if (flag_error) {
        json doc = json::parse(reply.body);
        doc["result"]["isError"] = true;
        reply.body = doc.dump();
      }
      return reply;
    });
  }
};

// Sets up what the account check reads: an open vault, a session, and the account row that points
// to it. The vault must have been created before, which the test does with init_test_vault.
void connect_account(HeadlessDriver& d) {
  auto vault = docs_testing::open_test_vault(d);
  const std::string session = library::test::add_account_session(*vault);
  library::test::exec_sql(
      *vault, "INSERT INTO collaboration_account(id, account_session_id) VALUES (1, ?1)", session);
}

TEST(KnowledgeCommands, SaveAnAnswerAndListCategoriesThroughTheKnowledgeProfile) {
  mcp_client::test::DirectConnections direct;
  KnowledgeServer kb;
  HeadlessDriver d;
  write_config(d, "[server]\norigin = \"" + kb.server.origin() + "\"\n");
  put_key(d, config::mcp_rag_account("default"), "kb-key");
  // The white space in both fields is deliberate: the title is expected to be trimmed and the
  // Markdown content to be sent untouched.
  const json input = {{"title", "  Answer  "}, {"contentMd", " body \n"}, {"categoryId", 7}};

  // Without an open vault, or without an active account: refused before any request.
  EXPECT_TRUE(
      d.call("knowledge_article_save", {{"input", input}}).rejected_with("KNOWLEDGE_FORBIDDEN"));
  // A vault without an account must be refused just like no vault at all, and with the same code.
  docs_testing::init_test_vault(d);
  EXPECT_TRUE(d.call("knowledge_category_list").rejected_with("KNOWLEDGE_FORBIDDEN"));
  EXPECT_EQ(kb.server.request_count(), 0u);
  connect_account(d);

  auto saved = d.call("knowledge_article_save", {{"input", input}});
  ASSERT_TRUE(saved.ok) << saved.value.dump();
  // The server sent four of these seven fields. The missing ones get fixed values, 0 and false, so
  // the page finds the same fields in an answer from a server that sends fewer.
  EXPECT_EQ(saved.value, json({{"articleId", 41},
                               {"title", "T"},
                               {"categoryId", 0},
                               {"status", "published"},
                               {"existed", false},
                               {"indexed", true},
                               {"ragEnabled", false}}));
  const json sent = kb.server.calls().back()["params"];
  EXPECT_EQ(sent["name"], "knowledge_article_save");
  // "publish" was not part of the input; the client adds it. The content still has its leading
  // space and trailing line break.
  EXPECT_EQ(
      sent["arguments"],
      json({{"title", "Answer"}, {"contentMd", " body \n"}, {"publish", true}, {"categoryId", 7}}));
  // A category id of 0 or below is not sent.
  json no_category = input;
  // A category id of -2 is dropped and the article is saved without a category, instead of being
  // refused.
  no_category["categoryId"] = -2;
  ASSERT_TRUE(d.call("knowledge_article_save", {{"input", no_category}}).ok);
  EXPECT_FALSE(kb.server.calls().back()["params"]["arguments"].contains("categoryId"));

  // The input rules, in order, before any request.
  const auto before = kb.server.request_count();
  struct Case {
    std::string title;
    std::string content;
    const char* code;
  };
  // Cases sit just past their limits: 201 characters where 200 are allowed, and 1048577 bytes,
  // which is 1024 × 1024 + 1. A bad title gives the general code and bad content a knowledge code,
  // following the split in the command.
  const Case cases[] = {
      {"   ", "x", "INVALID_INPUT"},
      {std::string(201, 'a'), "x", "INVALID_INPUT"},
      {"t", " \n ", "KNOWLEDGE_INVALID_CONTENT"},
      {"t", std::string(1048577, 'x'), "KNOWLEDGE_TOO_LARGE"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(d.call("knowledge_article_save",
                       {{"input", {{"title", c.title}, {"contentMd", c.content}}}})
                    .rejected_with(c.code))
        << c.code;
  }
  // The counter did not move, so an oversized article is refused here without being sent.
  EXPECT_EQ(kb.server.request_count(), before);
  // 200 multi-byte characters are a valid title.
  std::string long_title;
  // This character takes three bytes in UTF-8, so the title is 600 bytes long. It passes because
  // the limit counts characters, not bytes.
  for (int i = 0; i < 200; ++i) long_title += "题";
  EXPECT_TRUE(
      d.call("knowledge_article_save", {{"input", {{"title", long_title}, {"contentMd", "x"}}}})
          .ok);

  // Server refusals by their kind words.
  kb.save_reply = {{"error", "category_not_found: gone"}};
  // The word before the colon selects the error; the text after it is free and does not reach the
  // code.
  EXPECT_TRUE(d.call("knowledge_article_save", {{"input", input}})
                  .rejected_with("KNOWLEDGE_CATEGORY_NOT_FOUND"));
  kb.save_reply = {{"error", "something else"}};  // read as a record without title and status
  EXPECT_TRUE(
      d.call("knowledge_article_save", {{"input", input}}).rejected_with("KNOWLEDGE_UNAVAILABLE"));
  // A key given twice refuses the whole answer.
  kb.raw_text = R"({"title":"T","status":"published","title":"U"})";
  // Many JSON parsers quietly keep one of two equal keys. The refusal shows that the answer text
  // is checked for duplicates before its values are used.
  EXPECT_TRUE(
      d.call("knowledge_article_save", {{"input", input}}).rejected_with("KNOWLEDGE_UNAVAILABLE"));
  // Here "a" occurs twice, but in different objects, which is valid JSON. The check must therefore
  // count keys for each object separately.
  kb.raw_text = R"({"title":"T","status":"published","meta":{"a":1,"b":{"a":2}}})";
  EXPECT_TRUE(d.call("knowledge_article_save", {{"input", input}}).ok)
      << "the same key in nested objects";
  kb.raw_text.reset();
  // With the flag set, the reason is looked for anywhere in the message. This one holds two known
  // words, and "forbidden" wins although "too_large" stands first, so the client's order of
  // checking decides and not the position in the text.
  kb.flag_error = true;
  kb.save_reply = {{"message", "too_large and forbidden"}};
  EXPECT_TRUE(
      d.call("knowledge_article_save", {{"input", input}}).rejected_with("KNOWLEDGE_FORBIDDEN"));
  kb.flag_error = false;

  auto categories = d.call("knowledge_category_list");
  ASSERT_TRUE(categories.ok) << categories.value.dump();
  // The first category came without a parent and is answered with parentId 0, the value for a
  // top-level category.
  EXPECT_EQ(categories.value, json({{"categories",
                                     {{{"id", 3}, {"name", "Notes"}, {"parentId", 0}},
                                      {{"id", 4}, {"name", "Sub"}, {"parentId", 3}}}}}));
  // A null parent is not treated like a missing one: the wrong type makes the whole list
  // unreadable, so no partial list is returned.
  kb.categories = {{"categories", {{{"id", 3}, {"name", "Notes"}, {"parentId", nullptr}}}}};
  EXPECT_TRUE(d.call("knowledge_category_list").rejected_with("KNOWLEDGE_UNAVAILABLE"));
}

TEST(KnowledgeCommands, TargetAndStatusWithTheToolRefresh) {
  mcp_client::test::DirectConnections direct;
  FakeMcpServer server(tool_server(
      named_tools({"knowledge_user_search", "knowledge_article_save", "knowledge_category_list"})));
  HeadlessDriver d;
  write_config(d, "[server]\norigin = \"" + server.origin() + "\"\n");
  auto status = d.call("knowledge_remote_status");
  ASSERT_TRUE(status.ok) << status.value.dump();
  // Without a stored key the status is negative, yet the profile and the default target "local"
  // are still reported.
  EXPECT_EQ(status.value,
            json({{"available", false}, {"target", "local"}, {"profileId", "default"}}));
  put_key(d, config::mcp_rag_account("default"), "kb-key");
  status = d.call("knowledge_remote_status");
  EXPECT_TRUE(status.value["available"].get<bool>());
  EXPECT_EQ(server.request_count(), 0u) << "the built-in cache has both tools";

  EXPECT_TRUE(
      d.call("knowledge_remote_set_target", {{"target", "Remote"}}).rejected_with("INVALID_INPUT"));
  ASSERT_TRUE(d.call("knowledge_remote_set_target", {{"target", " remote "}}).ok);
  // The target was sent as " remote " and is read back without the spaces. This comes from a new
  // load, so the choice was really saved.
  EXPECT_EQ(d.call("knowledge_remote_status").value["target"], "remote");

  // A cache lacking a knowledge tool is refreshed from the server and saved.
  write_config(
      d, "[server]\norigin = \"" + server.origin() +
             "\"\n[chat]\nsave_target = \"remote\"\n[mcp_rag]\n[[mcp_rag.profiles]]\nid = "
             "\"default\"\nname = \"Default User Knowledge\"\nendpoint = \"/mcp/v1\"\n"
             "is_default = true\ncached_tools = '[{\"name\":\"knowledge_user_search\","
             "\"enabled\":false,\"cluster\":\"web\"},{\"name\":\"gone\",\"enabled\":true}]'\n");
  // The cached list has no save or category tool, so this call asks the server, stores its list
  // and already answers with the result. The key stored earlier is still there, because rewriting
  // config.toml does not touch the secret store.
  status = d.call("knowledge_remote_status");
  ASSERT_TRUE(status.ok) << status.value.dump();
  EXPECT_TRUE(status.value["available"].get<bool>());
  auto mcp = d.call("mcp_rag_get_status");
  // Refers into the answer held by mcp, which stays unchanged to the end of the test.
  const json& tools = (*profile_of(mcp.value, "default"))["cachedTools"];
  // The server's three tools replace the cached two: "gone" is dropped because the server no
  // longer lists it.
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0]["name"], "knowledge_user_search");
  EXPECT_FALSE(tools[0]["enabled"].get<bool>()) << "a tool switched off stays off";
  // The cached cluster is kept as well, even though a new listing of a knowledge tool would give
  // "knowledge". The refresh merges by name and does not simply overwrite.
  EXPECT_EQ(tools[0]["cluster"], "web");
  // A tool that was not cached before starts switched on.
  EXPECT_TRUE(tools[1]["enabled"].get<bool>());
}

// --- Platform datasets --------------------------------------------------------------------

struct DatasetHome {
  // Members are built in this order and destroyed in reverse, so the driver goes first and the
  // platform it talks to is still running at that time.
  mcp_client::test::DirectConnections direct;
  dataset::test::FakeDatasetPlatform platform;
  HeadlessDriver d;
  // Gives a home in which dataset commands work at once: the origin points to the fake platform
  // and the dataset profile has its key. A test then removes or changes the part it is about.
  DatasetHome() {
    write_config(d, "[server]\norigin = \"" + platform.server().origin() + "\"\n");
    put_key(d, config::mcp_rag_account("default-dataset"), "dataset-key");
    // The fields cover the schema rules: they are not listed in sort order, one name is blank, and
    // one required field has a type the form cannot fill and no sort value.
    platform.put_object(
        "12", {{"id", 12},
               {"code", "books"},
               {"name", "Books"},
               {"fields",
                {{{"code", "title"},
                  {"name", "Title"},
                  {"type", "text"},
                  {"required", true},
                  {"sort", 2}},
                 {{"code", "done"}, {"name", " "}, {"type", "boolean"}, {"sort", 1}},
                 {{"code", "who"}, {"name", "Owner"}, {"type", "user"}, {"required", true}}}}});
  }
};

TEST(DatasetCommands, BrowseADatasetItsSchemaAndRecords) {
  DatasetHome h;
  h.platform.override_tool(
      "dynamic_object_list",
      {{"rows", {{{"id", 12}, {"code", "books"}, {"name", "Books"}}}}, {"page", {{"total", 1}}}});
  auto list = h.d.call("data_datasets");
  ASSERT_TRUE(list.ok) << list.value.dump();
  // The platform sent the id as the number 12 and the page receives the text "12". Ids are text
  // throughout, so large ones cannot lose digits in a page that reads numbers as floating point.
  EXPECT_EQ(list.value, json::array({{{"id", "12"}, {"code", "books"}, {"name", "Books"}}}));
  EXPECT_EQ(h.d.call("data_probe").value,
            json({{"available", true}, {"datasetCount", 1}, {"reason", nullptr}}));

  // Sent with spaces around the id, which the id check removes before the lookup.
  auto schema = h.d.call("data_dataset", {{"objectId", " 12 "}});
  ASSERT_TRUE(schema.ok) << schema.value.dump();
  // The required user field cannot be filled in here, so creating a record is blocked. The field's
  // display name is given so that the page can say why.
  EXPECT_EQ(schema.value["createBlocker"], "Owner");
  ASSERT_EQ(schema.value["fields"].size(), 3u);
  EXPECT_EQ(schema.value["fields"][0]["code"], "who");   // sort 0 first
  EXPECT_EQ(schema.value["fields"][1]["name"], "done");  // a blank name shows the code
  EXPECT_FALSE(schema.value["fields"][0]["editable"].get<bool>());

  // The second row holds nothing but an id, to show what a record without values looks like in the
  // answer.
  h.platform.override_tool(
      "dynamic_record_query",
      {{"page", {{"total", 2}}},
       {"rows",
        {{{"id", 1001},
          {"displayValue", "Dune"},
          {"updatedAt", "2026-01-02"},
          {"data", {{"title", " Dune "}, {"done", true}, {"who", {{"label", "Ann"}}}}}},
         {{"id", "1002"}}}}});
  // Page 0 and page size 100 are both outside what is used: the answer below has page 1 and size
  // 20. The command reads no pageSize argument, so the 100 has no effect.
  auto page =
      h.d.call("data_records",
               {{"objectId", "12"}, {"keyword", "  du  "}, {"pageIndex", 0}, {"pageSize", 100}});
  ASSERT_TRUE(page.ok) << page.value.dump();
  EXPECT_EQ(page.value["pageIndex"], 1);
  EXPECT_EQ(page.value["pageSize"], 20);
  EXPECT_EQ(page.value["total"], 2);
  // The columns follow the schema's order, 0, 1 and 2 by sort value, and not the order in which
  // the object was stored.
  EXPECT_EQ(page.value["columns"], json::array({{{"code", "who"}, {"name", "Owner"}},
                                                {{"code", "done"}, {"name", "done"}},
                                                {{"code", "title"}, {"name", "Title"}}}));
  // Cells are display text: the user value shows its label, true shows as a word, and the title is
  // trimmed. The page needs no knowledge of field types to print them.
  EXPECT_EQ(page.value["rows"][0],
            json({{"id", "1001"},
                  {"displayValue", "Dune"},
                  {"updatedAt", "2026-01-02"},
                  {"cells", {{"who", "Ann"}, {"done", "是"}, {"title", "Dune"}}}}));
  // A row has a cell for each column even when the record has no value, so missing data shows as
  // an empty string. The missing date, by contrast, is null.
  EXPECT_EQ(page.value["rows"][1]["cells"], json({{"who", ""}, {"done", ""}, {"title", ""}}));
  EXPECT_TRUE(page.value["rows"][1]["updatedAt"].is_null());
  const json query = h.platform.tool_calls().back()["arguments"];
  // Compares the complete arguments, so it also proves that the keyword was trimmed and that the
  // corrected page values are what the platform received.
  EXPECT_EQ(query,
            json({{"objectId", "12"}, {"pageIndex", 1}, {"pageSize", 20}, {"keyword", "du"}}));
  // A page without a usable total fails whole.
  h.platform.override_tool("dynamic_record_query",
                           {{"page", {{"total", -1}}}, {"rows", json::array()}});
  // A total of -1 cannot be used for paging. The command fails instead of showing an empty page,
  // which would look like a dataset without records.
  EXPECT_TRUE(h.d.call("data_records", {{"objectId", "12"}}).rejected_with("DATA_DATASET_FAILED"));

  h.platform.put_record("12", "1001",
                        {{"id", 1001}, {"displayValue", 5}, {"data", {{"title", "Dune"}}}});
  auto record = h.d.call("data_record_get", {{"objectId", "12"}, {"recordId", " 1001"}});
  ASSERT_TRUE(record.ok) << record.value.dump();
  // A display value that is not text becomes an empty string. Unlike the page rows, the detail
  // simply has no updatedAt when the platform sent none, and the data is passed on unformatted.
  EXPECT_EQ(record.value,
            json({{"id", "1001"}, {"displayValue", ""}, {"data", {{"title", "Dune"}}}}));
}

TEST(DatasetCommands, EditRecordsAndUploadFiles) {
  DatasetHome h;
  // Sets the id that the platform answers to a write, so the tests can recognise it in the result.
  h.platform.set_write_reply(345);
  // A required field the form cannot fill blocks creating records here.
  EXPECT_TRUE(h.d.call("data_record_save", {{"objectId", "12"}, {"values", {{"title", "New"}}}})
                  .rejected_with("DATA_DATASET_INVALID"));
  // A dataset without the blocking user field. Its only required field is text, so the form can
  // fill it and creation is allowed.
  h.platform.put_object("13",
                        {{"id", "13"},
                         {"name", "Notes"},
                         {"fields", {{{"code", "title"}, {"type", "text"}, {"required", true}}}}});
  auto created = h.d.call("data_record_save", {{"objectId", "13"}, {"values", {{"title", "New"}}}});
  ASSERT_TRUE(created.ok) << created.value.dump();
  EXPECT_EQ(created.value, json({{"id", "345"}}));
  // No recordId was given, so the create tool must have been the last one called.
  EXPECT_EQ(h.platform.tool_names().back(), "dynamic_record_create");

  // The stored record already has the required owner. That makes the update of "done" possible in
  // the same dataset where creating a record was refused.
  h.platform.put_record("12", "345",
                        {{"id", 345}, {"data", {{"title", "New"}, {"who", {{"id", 9}}}}}});
  auto updated = h.d.call("data_record_save",
                          {{"objectId", "12"}, {"recordId", "345"}, {"values", {{"done", true}}}});
  ASSERT_TRUE(updated.ok) << updated.value.dump();
  EXPECT_EQ(h.platform.tool_names().back(), "dynamic_record_update");

  h.platform.override_tool("dynamic_record_delete", {{"ok", true}});
  ASSERT_TRUE(h.d.call("data_record_delete", {{"objectId", " 12 "}, {"recordId", "345"}}).ok);
  // The object id arrives trimmed. Only the two ids are sent, so the delete carries nothing else
  // that could choose a record.
  EXPECT_EQ(h.platform.tool_calls().back()["arguments"],
            json({{"objectId", "12"}, {"recordId", "345"}}));

  // Identifiers the rule refuses never reach the platform.
  const auto before = h.platform.tool_calls().size();
  // A letter, an empty text, a minus sign, 21 digits, and full-width digits that look like 12. The
  // rule takes plain ASCII digits of limited length only.
  for (const char* bad : {"12a", "", "-5", "123456789012345678901", "１２"}) {
    EXPECT_TRUE(h.d.call("data_record_delete", {{"objectId", bad}, {"recordId", "1"}})
                    .rejected_with("DATA_DATASET_INVALID"))
        << bad;
  }
  EXPECT_EQ(h.platform.tool_calls().size(), before);

  h.platform.override_tool(
      "dynamic_file_upload",
      {{"data",
        {{"filename", "f/abc.png"}, {"size", 12}, {"url", "https://files.example/abc.png"}}}});
  auto uploaded =
      h.d.call("data_file_upload",
               {{"fileName", " a.png "}, {"mime", "image/png"}, {"contentBase64", " AAAA "}});
  ASSERT_TRUE(uploaded.ok) << uploaded.value.dump();
  // Two names are kept apart: "name" is what the platform stored the file as, "original" is the
  // trimmed name from the request. The type is empty because the reply gave none; the requested
  // one is not put in its place.
  EXPECT_EQ(uploaded.value, json({{"name", "f/abc.png"},
                                  {"original", "a.png"},
                                  {"size", 12},
                                  {"mime", ""},
                                  {"url", "https://files.example/abc.png"}}));
  // All three texts are trimmed or passed as given before they are sent; the base64 content loses
  // its outer spaces too.
  EXPECT_EQ(h.platform.tool_calls().back()["arguments"],
            json({{"fileName", "a.png"}, {"mime", "image/png"}, {"contentBase64", "AAAA"}}));
  EXPECT_TRUE(
      h.d.call("data_file_upload", {{"fileName", "  "}, {"mime", ""}, {"contentBase64", "A"}})
          .rejected_with("DATA_DATASET_INVALID"));
  // An empty stored name makes the reply unusable, and the other "name" in it is not taken
  // instead.
  h.platform.override_tool("dynamic_file_upload", {{"filename", ""}, {"name", "x"}});
  EXPECT_TRUE(
      h.d.call("data_file_upload", {{"fileName", "a"}, {"mime", ""}, {"contentBase64", "A"}})
          .rejected_with("DATA_DATASET_FAILED"));
}

TEST(DatasetCommands, FailuresReachThePageAsDataErrors) {
  DatasetHome h;
  // The profile switched off hides every other problem, before any request.
  ASSERT_TRUE(
      h.d.call("mcp_rag_profile_set_enabled", {{"id", "default-dataset"}, {"enabled", false}}).ok);
  // Both ids would be refused by the id rule, but the profile is looked up first, so the answer is
  // about the disabled service.
  auto off = h.d.call("data_record_delete", {{"objectId", "x"}, {"recordId", "y"}});
  ASSERT_TRUE(off.rejected_with("DATA_DATASET_UNAVAILABLE"));
  EXPECT_EQ(off.value["message_key"], "gui.data.error.dataset_unavailable");
  EXPECT_EQ(off.value["next_step_key"], "gui.data.next_step");
  EXPECT_EQ(off.value["message"], "The Default User DataSet service is disabled.");
  // Trying again cannot help while the profile is off, so the page should not offer it.
  EXPECT_FALSE(off.value["retryable"].get<bool>());
  // The same problem is a normal answer here, with the word from the error code as its reason.
  EXPECT_EQ(h.d.call("data_probe").value,
            json({{"available", false}, {"datasetCount", 0}, {"reason", "dataset_unavailable"}}));
  EXPECT_TRUE(h.platform.tool_calls().empty());
  ASSERT_TRUE(
      h.d.call("mcp_rag_profile_set_enabled", {{"id", "default-dataset"}, {"enabled", true}}).ok);

  // A missing key, a refused key, a missing dataset, a timeout-free retryable failure.
  ASSERT_TRUE(h.d.state().secrets->remove(common::kProviderSecretService,
                                          config::mcp_rag_account("default-dataset")));
  // The profile is enabled again, so it is found; the missing key shows up only when the dataset
  // call needs it.
  EXPECT_TRUE(
      h.d.call("data_dataset", {{"objectId", "12"}}).rejected_with("DATA_DATASET_KEY_MISSING"));
  put_key(h.d, config::mcp_rag_account("default-dataset"), "dataset-key");
  // No object 99 was put on the platform, so this is a real answer of "not there", which a retry
  // would not change.
  auto missing = h.d.call("data_dataset", {{"objectId", "99"}});
  ASSERT_TRUE(missing.rejected_with("DATA_DATASET_NOT_FOUND"));
  EXPECT_FALSE(missing.value["retryable"].get<bool>());
  // The tool call itself succeeds, but its text is not JSON. This tests the reading of the answer
  // and not the connection.
  h.platform.override_result("dynamic_object_list",
                             {{"content", {{{"type", "text"}, {"text", "not json"}}}}});
  auto failed = h.d.call("data_datasets");
  ASSERT_TRUE(failed.rejected_with("DATA_DATASET_FAILED"));
  // An unreadable answer may be a passing fault, so "dataset_failed" is one of the known words
  // that stay retryable.
  EXPECT_TRUE(failed.value["retryable"].get<bool>());
  EXPECT_EQ(h.d.call("data_probe").value["reason"], "dataset_failed");
  // Replaces the platform's whole responder, so it comes last: the objects and overrides set up
  // before no longer answer.
  h.platform.server().respond([](const json&) { return FakeMcpReply{401, "{}"}; });
  EXPECT_TRUE(h.d.call("data_datasets").rejected_with("DATA_DATASET_KEY_INVALID"));
}

}  // namespace
}  // namespace lorvex::gui
