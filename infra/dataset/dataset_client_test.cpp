/*
 * Follows the dataset client along its path: choosing the profile, loading its key, calling a
 * tool, unwrapping the text of the result and parsing datasets, definitions and records. Parsers
 * and id checks are called directly on literals. The remote operations talk to a fake platform
 * that serves prepared replies and records what it received, so tests can check both the returned
 * value and what was sent. Most tests walk a table of named cases, asserting first whether a value
 * came back and only then reading the value or the error.
 */
#include "infra/dataset/dataset_client.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "infra/http/provider_agent.h"
#include "infra/testing/app_home_fixture.h"
#include "infra/testing/fake_dataset_platform_fixture.h"

namespace lorvex::dataset {
namespace {

using nlohmann::json;
using test::FakeDatasetPlatform;

// Members are built in this order and destroyed in reverse, so the connection setting and the app
// home are in place before the platform starts and outlast it. Tests that build a platform of
// their own still rely on the first two.
class DatasetClientTest : public ::testing::Test {
 protected:
  mcp_client::test::DirectConnections direct_;
  config::ScopedAppHome home_;
  FakeDatasetPlatform platform_;
};

config::McpServerProfile profile(std::string id, bool enabled,
                                 std::optional<std::string> endpoint) {
  config::McpServerProfile p;
  p.id = std::move(id);
  // Copies from the member because the parameter was moved from just above.
  p.name = p.id;
  p.enabled = enabled;
  p.endpoint = std::move(endpoint);
  return p;
}

TEST(DefaultDatasetProfile, FirstEnabledProfileWithResolvedEndpointAndTimeout) {
  struct Case {
    const char* name;
    std::vector<config::McpServerProfile> profiles;
    std::uint64_t timeout;
    std::optional<std::string> endpoint;  // none: no profile found
    std::uint64_t expected_timeout;
  };
  // An absent and a blank endpoint both resolve to the default path, a path is joined to the
  // origin, and an absolute address is kept. The bare word "mcp" comes back unchanged, so choosing
  // a profile does not judge the endpoint. Timeouts of 1 and 3 rise to 5; 6, 10 and 60 stay.
  const Case cases[] = {
      {"built-in profile",
       {profile("default-dataset", true, "/mcp/v1")},
       10,
       "https://origin.example/mcp/v1",
       10},
      {"first disabled, second used",
       {profile("default-dataset", false, "/one"), profile("default-dataset", true, " /two ")},
       6,
       "https://origin.example/two",
       6},
      {"absolute endpoint",
       {profile("default-dataset", true, "https://other.example/m")},
       60,
       "https://other.example/m",
       60},
      {"blank endpoint",
       {profile("default-dataset", true, "   ")},
       5,
       "https://origin.example/mcp/v1",
       5},
      {"bare word kept for the client to refuse",
       {profile("default-dataset", true, "mcp")},
       3,
       "mcp",
       5},
      {"timeout raised to five",
       {profile("default-dataset", true, std::nullopt)},
       1,
       "https://origin.example/mcp/v1",
       5},
      {"id is case-sensitive", {profile("Default-Dataset", true, "/x")}, 10, std::nullopt, 0},
      {"only a disabled one", {profile("default-dataset", false, "/x")}, 10, std::nullopt, 0},
      {"other profiles only", {profile("default", true, "/mcp/v1")}, 10, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    config::GlobalConfig config;
    // The doubled slash at the end checks that joining leaves exactly one between origin and path.
    config.server.origin = "https://origin.example//";
    config.mcp_rag.profiles = c.profiles;
    config.mcp_rag.timeout_secs = c.timeout;
    auto secrets = std::make_shared<platform_client::test::MemorySecretStorage>();
    // Watches the store without owning it. Once the handle is moved into the call, the store lives
    // only if the returned endpoint holds it.
    std::weak_ptr<platform_client::test::MemorySecretStorage> watch = secrets;
    auto found = find_default_dataset_profile(config, std::move(secrets));
    ASSERT_EQ(found.has_value(), c.endpoint.has_value()) << c.name;
    // Rows with no profile end here, so their expected timeout of 0 is a filler that is not
    // compared.
    if (!found) {
      EXPECT_TRUE(watch.expired()) << c.name;  // the handle was dropped
      continue;
    }
    EXPECT_EQ(found->profile_id, "default-dataset");
    EXPECT_EQ(found->endpoint, *c.endpoint) << c.name;
    EXPECT_EQ(found->timeout_secs, c.expected_timeout) << c.name;
    // The endpoint must hold the very store handed in, not a copy of it.
    EXPECT_EQ(found->secrets, watch.lock()) << c.name;
  }
}

TEST(DatasetKey, LoadedFromTheProfileAccountAndTrimmed) {
  using mcp_client::McpErrorKind;
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    bool fail;
    std::expected<std::string, McpErrorKind> expected;
  };
  // The failing row has a key stored as well, so the error can come only from the read itself and
  // not from a missing entry.
  const Case cases[] = {
      {"stored key", " key-1 \n", false, "key-1"},
      {"nothing stored", std::nullopt, false, std::unexpected(McpErrorKind::KeyMissing)},
      {"blank", " \t ", false, std::unexpected(McpErrorKind::KeyMissing)},
      {"store fails", "key", true, std::unexpected(McpErrorKind::CredentialStoreUnavailable)},
  };
  for (const auto& c : cases) {
    platform_client::test::MemorySecretStorage secrets;
    if (c.stored) secrets.put("com.corvane.lorvex.provider", "mcp-rag-p1", *c.stored);
    // A decoy under another account: reading the wrong account would return "wrong" instead of the
    // expected key or KeyMissing.
    secrets.put("com.corvane.lorvex.provider", "mcp-rag-other", "wrong");
    // Set after the puts, so the entries are in place whichever outcome the row asks for.
    secrets.fail_reads = c.fail;
    auto key = mcp_profile_secret_account(secrets, "p1");
    ASSERT_EQ(key.has_value(), c.expected.has_value()) << c.name;
    if (key) {
      EXPECT_EQ(*key, *c.expected) << c.name;
    } else {
      EXPECT_EQ(key.error().kind, c.expected.error()) << c.name;
    }
  }
}

TEST(DatasetIds, IdentifierRule) {
  struct Case {
    const char* id;
    std::optional<std::string> sent;
  };
  // Twenty digits pass and twenty-one fail. Outer spaces are trimmed but an inner one is refused,
  // and leading zeros stay. The full-width digits are several bytes each in UTF-8, none of them in
  // the ASCII range '0' to '9'.
  const Case cases[] = {
      {" 0042 ", "0042"},
      {"17", "17"},
      {"12345678901234567890", "12345678901234567890"},
      {"123456789012345678901", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"12a", std::nullopt},
      {"-1", std::nullopt},
      {"1 2", std::nullopt},
      {"\xEF\xBC\x91\xEF\xBC\x92", std::nullopt},  // full-width digits
  };
  for (const auto& c : cases) {
    auto id = checked_dataset_id(c.id);
    ASSERT_EQ(id.has_value(), c.sent.has_value()) << c.id;
    if (id) {
      EXPECT_EQ(*id, *c.sent);
    } else {
      EXPECT_EQ(id.error(), "dataset_invalid");
    }
  }
}

TEST(DatasetValues, JsonValueTextAndNameJoin) {
  // An empty string is still text and differs from nothing, which is the answer for null,
  // booleans, arrays and objects.
  const std::pair<json, std::optional<std::string>> cases[] = {
      {"abc", "abc"},
      {"", ""},
      {42, "42"},
      {-7, "-7"},
      {2.5, "2.5"},
      {nullptr, std::nullopt},
      {true, std::nullopt},
      {json::array(), std::nullopt},
      {json::object(), std::nullopt},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(json_value_text(value), text) << value.dump();

  const DatasetSummary a{"1", "a", "Alpha"}, b{"2", "b", "Beta"}, c{"3", "c", ""};
  const DatasetSummary* three[] = {&a, &b, &c};
  // The third name is empty but not skipped, hence the separator at the end.
  EXPECT_EQ(join_dataset_names(three), "Alpha, Beta, ");
  const DatasetSummary* one[] = {&b};
  EXPECT_EQ(join_dataset_names(one), "Beta");
  EXPECT_EQ(join_dataset_names({}), "");
}

TEST_F(DatasetClientTest, ToolCallSendsTheProfileKeyAndUnwrapsTheText) {
  // The JSON given here is the payload; the client has to take it out of the text of the tool
  // result to return it.
  platform_.override_tool("dynamic_record_query", {{"rows", json::array()}});
  auto reply = call_dataset_tool(platform_.endpoint(), "dynamic_record_query", {{"objectId", "5"}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, json({{"rows", json::array()}}));
  const auto requests = platform_.server().requests();
  // One HTTP request carries the whole call. The count is asserted first because the next line
  // reads the first element.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer dataset-key");
  EXPECT_EQ(platform_.tool_calls()[0],
            json({{"name", "dynamic_record_query"}, {"arguments", {{"objectId", "5"}}}}));
}

TEST_F(DatasetClientTest, ToolResultShapes) {
  struct Case {
    const char* name;
    json result;
    std::expected<json, std::string> expected;
  };
  // The payload sits inside the item as a string of JSON, not as nested JSON, so the client has to
  // parse it a second time.
  auto text_item = [](std::string text) { return json{{"type", "text"}, {"text", text}}; };
  // The expected number is written json(3) because json{3} would build an array of one. The row
  // with a garbage second item passes since only the first is read. The flagged row carries text
  // that would parse, so its failure comes from the flag alone.
  const Case cases[] = {
      {"object text", {{"content", {text_item(R"({"a":1})")}}}, json{{"a", 1}}},
      {"array text", {{"content", {text_item("[1,2]")}}}, json{1, 2}},
      {"second item ignored", {{"content", {text_item("3"), json("garbage")}}}, json(3)},
      {"flagged error",
       {{"content", {text_item("{}")}}, {"isError", true}},
       std::unexpected("dataset_failed")},
      {"no text", {{"content", {{{"type", "text"}}}}}, std::unexpected("dataset_failed")},
      {"text not json", {{"content", {text_item("not json")}}}, std::unexpected("dataset_failed")},
      {"empty content", {{"content", json::array()}}, std::unexpected("dataset_failed")},
      {"content not array", {{"content", "x"}}, std::unexpected("dataset_failed")},
      {"numeric text", {{"content", {{{"text", 5}}}}}, std::unexpected("dataset_failed")},
      {"result not object", json("plain"), std::unexpected("dataset_failed")},
  };
  for (const auto& c : cases) {
    // Replaces the whole tool result, content list and error flag included, so malformed shapes
    // can reach the client.
    platform_.override_result("probe", c.result);
    auto reply = call_dataset_tool(platform_.endpoint(), "probe", json::object());
    ASSERT_EQ(reply.has_value(), c.expected.has_value()) << c.name;
    if (reply) {
      EXPECT_EQ(*reply, *c.expected) << c.name;
    } else {
      EXPECT_EQ(reply.error(), c.expected.error()) << c.name;
    }
  }
}

TEST_F(DatasetClientTest, KeyAndTransportFailuresBecomeDatasetCodes) {
  struct Case {
    const char* name;
    std::optional<std::string> key;
    bool store_fails;
    std::string code;
    std::size_t requests;
  };
  // The request count shows where each failure arises. The three key problems stop before the
  // network, with 0 requests and one shared code; the unknown tool reaches the server exactly
  // once, which also shows that a failure is not retried.
  const Case cases[] = {
      {"no key", std::nullopt, false, "dataset_key_missing", 0},
      {"blank key", "  ", false, "dataset_key_missing", 0},
      {"store fails", "k", true, "dataset_key_missing", 0},
      {"unknown tool", "k", false, "dataset_failed", 1},
  };
  for (const auto& c : cases) {
    // A new platform for each row, so the request count starts at zero and no key is left from the
    // row before.
    FakeDatasetPlatform platform;
    platform.secrets().fail_reads = c.store_fails;
    if (c.key) {
      platform.secrets().put("com.corvane.lorvex.provider", "mcp-rag-default-dataset", *c.key);
    } else {
      // The fixture's platform comes with a key of its own, so the row without one has to remove
      // it.
      platform.secrets().delete_secret("com.corvane.lorvex.provider", "mcp-rag-default-dataset");
    }
    auto reply = call_dataset_tool(platform.endpoint(), "no_such_tool", json::object());
    ASSERT_FALSE(reply) << c.name;
    EXPECT_EQ(reply.error(), c.code) << c.name;
    EXPECT_EQ(platform.server().request_count(), c.requests) << c.name;
  }
  // An endpoint the client refuses, and a 401 from the server.
  auto refused = platform_.endpoint();
  // Plain http to this host is turned down by the client and comes out as the general failure
  // code, not as a key problem.
  refused.endpoint = "http://platform.example/mcp/v1";
  EXPECT_EQ(call_dataset_tool(refused, "t", json::object()).error(), "dataset_failed");
  // A server that answers 401 to whatever is asked. The key was found and sent but rejected, so
  // the code differs from the one for a missing key.
  testing::HttpServer locked(testing::HttpServer::fixed(401, "{}"));
  auto unauthorized = platform_.endpoint();
  unauthorized.endpoint = locked.url("/mcp/v1");
  EXPECT_EQ(call_dataset_tool(unauthorized, "t", json::object()).error(), "dataset_key_invalid");
}

// A listing server: `total` datasets, pages of the requested size.
void serve_datasets(FakeDatasetPlatform& platform, long long total, json total_value = nullptr) {
  // Both values are captured by copy because the handler runs after this function has returned.
  platform.server().respond([total, total_value](const json& request) {
    const json args = request["params"]["arguments"];
    const long long page = args["pageIndex"].get<long long>();
    const long long size = args["pageSize"].get<long long>();
    json rows = json::array();
    // Pages count from 1. For 120 datasets, page 3 runs i from 100 to 119 and serves ids 101 to
    // 120; a page past the end gives no rows.
    for (long long i = (page - 1) * size; i < std::min(total, page * size); ++i)
      rows.push_back({{"id", i + 1}, {"code", "c" + std::to_string(i + 1)}, {"name", "n"}});
    // A null total_value means the true total is reported; other values are sent in its place so
    // that a row can lie about it.
    json page_info = {{"total", total_value.is_null() ? json(total) : total_value}};
    // The marker "absent" leaves the page object there but without its total.
    if (total_value == "absent") page_info = json::object();
    return mcp_client::test::tool_text(request, {{"rows", rows}, {"page", page_info}});
  });
}

TEST_F(DatasetClientTest, ListingPagesUntilTheTotalOrTwentyPages) {
  struct Case {
    const char* name;
    long long total;
    json total_value;
    std::optional<std::size_t> listed;
    std::size_t calls;
  };
  // With 50 datasets one call is enough, because the total is reached without asking for an empty
  // second page. With 1500 the listing stops after 20 calls at 1000 and still succeeds. A bad
  // total fails on the first call, although the rows themselves were usable.
  const Case cases[] = {
      {"empty", 0, nullptr, 0, 1},
      {"one short page", 7, nullptr, 7, 1},
      {"exactly one page", 50, nullptr, 50, 1},
      {"three pages", 120, nullptr, 120, 3},
      {"capped at twenty pages", 1500, nullptr, 1000, 20},
      {"total larger than the rows", 60, 500, 60, 3},  // stops on the empty third page
      {"negative total", 10, -1, std::nullopt, 1},
      {"fractional total", 10, 10.0, std::nullopt, 1},
      {"missing total", 10, "absent", std::nullopt, 1},
  };
  for (const auto& c : cases) {
    // A new platform for each row keeps the recorded calls to that row's listing.
    FakeDatasetPlatform platform;
    serve_datasets(platform, c.total, c.total_value);
    auto listed = list_dataset_objects(platform.endpoint());
    ASSERT_EQ(listed.has_value(), c.listed.has_value()) << c.name;
    if (listed) {
      ASSERT_EQ(listed->size(), *c.listed) << c.name;
      if (!listed->empty()) {
        EXPECT_EQ(listed->front().id, "1") << c.name;
        // Codes are numbered from 1, so the last one must match the count: "c120" for three pages.
        // A repeated or skipped page would break this.
        EXPECT_EQ(listed->back().code, "c" + std::to_string(*c.listed)) << c.name;
      }
    } else {
      EXPECT_EQ(listed.error(), "dataset_failed") << c.name;
    }
    const auto calls = platform.tool_calls();
    ASSERT_EQ(calls.size(), c.calls) << c.name;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      // Page numbers must rise by one from 1, with the same page size on every call.
      EXPECT_EQ(calls[i]["arguments"], json({{"pageIndex", i + 1}, {"pageSize", 50}})) << c.name;
    }
  }
}

TEST(DatasetPage, RowsMustCarryIdCodeAndName) {
  struct Case {
    const char* name;
    json reply;
    std::optional<std::size_t> rows;
  };
  // The id may be a number, but code and name must be strings. Empty rows are a valid page with
  // nothing in it, unlike a reply where the rows are missing.
  const Case cases[] = {
      {"numeric id", {{"rows", {{{"id", 17}, {"code", "a"}, {"name", "A"}}}}}, 1},
      {"empty rows", {{"rows", json::array()}}, 0},
      {"row without name", {{"rows", {{{"id", "1"}, {"code", "a"}}}}}, std::nullopt},
      {"numeric code", {{"rows", {{{"id", "1"}, {"code", 1}, {"name", "A"}}}}}, std::nullopt},
      {"boolean id", {{"rows", {{{"id", true}, {"code", "a"}, {"name", "A"}}}}}, std::nullopt},
      {"row not an object", {{"rows", {1}}}, std::nullopt},
      {"rows missing", json::object(), std::nullopt},
      {"reply is an array", json::array(), std::nullopt},
  };
  for (const auto& c : cases) {
    auto page = parse_dataset_page(c.reply);
    ASSERT_EQ(page.has_value(), c.rows.has_value()) << c.name;
    if (page) EXPECT_EQ(page->size(), *c.rows) << c.name;
    // The numeric-id row is the one accepted page that has rows, so the expected id can be fixed
    // here: the number 17 must come back as text.
    if (page && !page->empty()) EXPECT_EQ(page->front().id, "17");
  }
}

TEST(DatasetFields, FieldAndChoiceParsing) {
  // Nearly every member is off in some way: the code has outer spaces, the type is unknown, sort
  // is fractional and required is a string. None of this makes the field unusable.
  const json element = {{"code", " owner "},
                        {"name", "Owner"},
                        {"type", "SomethingNew"},
                        {"sort", 2.5},
                        {"required", "true"},
                        {"isDisplay", true},
                        {"options",
                         {{"choices",
                           {{{"value", 3}},
                            {{"value", ""}, {"label", "  A  "}},
                            {{"value", ""}, {"label", "  "}},
                            7,
                            {{"value", "x"}, {"label", 5}},
                            {{"label", "only label"}}}}}}};
  auto field = parse_dataset_field(element);
  ASSERT_TRUE(field);
  // The code keeps its spaces, since it has to match the key in record data exactly.
  EXPECT_EQ(field->code, " owner ");
  EXPECT_EQ(field->type, "SomethingNew");
  EXPECT_EQ(field->sort, 0);
  EXPECT_FALSE(field->required);
  EXPECT_TRUE(field->is_display);
  // Four of the six entries survive. The one with an empty value and a blank label is dropped, and
  // so is the bare 7, which is not an object.
  ASSERT_EQ(field->choices.size(), 4u);
  EXPECT_EQ(field->choices[0].value, "3");
  EXPECT_EQ(field->choices[0].label, "3");
  EXPECT_EQ(field->choices[1].value, "");
  EXPECT_EQ(field->choices[1].label, "A");
  // The label 5 is not a string, so it is passed over and the value stands in for it.
  EXPECT_EQ(field->choices[2].value, "x");
  EXPECT_EQ(field->choices[2].label, "x");
  EXPECT_EQ(field->choices[3].label, "only label");

  struct SortCase {
    json sort;
    std::int64_t expected;
  };
  // 9007199254740993 is 2^53 + 1, which a double cannot hold; it would come back one lower if sort
  // were read as floating point. The largest unsigned value does not fit the signed field and
  // gives 0.
  const SortCase sorts[] = {{-3, -3},     {"3", 0},
                            {2.5, 0},     {json(18446744073709551615ULL), 0},
                            {nullptr, 0}, {9007199254740993LL, 9007199254740993LL}};
  for (const auto& s : sorts) {
    json e = {{"code", "c"}, {"type", "text"}, {"sort", s.sort}};
    EXPECT_EQ(parse_dataset_field(e)->sort, s.expected) << s.sort.dump();
  }

  // Each lacks a string code or a string type, or is not an object at all.
  const json unusable[] = {json{{"type", "text"}}, json{{"code", "c"}, {"type", 3}},
                           json{{"code", 1}, {"type", "text"}}, json("field"), json(nullptr)};
  for (const auto& e : unusable) EXPECT_FALSE(parse_dataset_field(e)) << e.dump();
}

TEST_F(DatasetClientTest, DefinitionRead) {
  // Stored under the id with its spaces, so the lookup succeeds only if the client sends the id
  // untrimmed. The definition carries another id, 17, and it is this one that must end up in the
  // object.
  platform_.put_object(" 9 ", {{"id", 17},
                               {"code", "crm"},
                               {"name", 5},
                               {"fields",
                                {{{"code", "title"}, {"type", "text"}, {"required", true}},
                                 {{"code", "stage"}, {"type", "select"}, {"sort", -1}}}}});
  auto object = get_dataset_object(platform_.endpoint(), " 9 ");
  ASSERT_TRUE(object) << object.error();
  EXPECT_EQ(object->id, "17");
  EXPECT_EQ(object->code, "crm");
  // A name of the wrong kind reads as empty instead of failing the definition.
  EXPECT_EQ(object->name, "");
  ASSERT_EQ(object->fields.size(), 2u);
  EXPECT_TRUE(object->fields[0].required);
  EXPECT_EQ(object->fields[1].sort, -1);
  // The id went out exactly as received, as a JSON string.
  EXPECT_EQ(platform_.tool_calls().back()["arguments"], json({{"objectId", " 9 "}}));

  struct Case {
    const char* name;
    json data;
  };
  // Each row breaks one thing the definition needs. An empty list of fields appears in the rows
  // about the id, so those fail for the id and not for the fields.
  const Case broken[] = {
      {"field without code", {{"id", "1"}, {"fields", {{{"type", "text"}}}}}},
      {"numeric type", {{"id", "1"}, {"fields", {{{"code", "a"}, {"type", 1}}}}}},
      {"fields missing", {{"id", "1"}}},
      {"id missing", {{"fields", json::array()}}},
      {"id boolean", {{"id", false}, {"fields", json::array()}}},
      {"data not object", json::array()},
  };
  for (const auto& c : broken) {
    // Stored under the same id each time, so every row replaces the definition before it.
    platform_.put_object("1", c.data);
    auto read = get_dataset_object(platform_.endpoint(), "1");
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error(), "dataset_failed") << c.name;
  }
  // A missing dataset is the platform's 404.
  EXPECT_EQ(get_dataset_object(platform_.endpoint(), "404").error(), "dataset_not_found");
}

TEST_F(DatasetClientTest, RecordRead) {
  // Stored under the trimmed ids, while the call below passes them with spaces. The record's own
  // id is a number and must come back as text.
  platform_.put_record("0042", "7", {{"id", 7}, {"displayValue", "Acme"}, {"data", {{"a", 1}}}});
  auto record = get_dataset_record(platform_.endpoint(), " 0042 ", "7 ");
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->id, "7");
  EXPECT_EQ(record->display_value, "Acme");
  EXPECT_EQ(record->data, json({{"a", 1}}));
  EXPECT_EQ(platform_.tool_calls().back(),
            json({{"name", "dynamic_record_get"},
                  {"arguments", {{"objectId", "0042"}, {"recordId", "7"}}}}));

  struct Case {
    const char* name;
    json data;
  };
  // The inner "data" must be an object: neither null nor an empty array is taken as a record
  // without values.
  const Case broken[] = {
      {"data null", {{"id", 1}, {"data", nullptr}}},
      {"data array", {{"id", 1}, {"data", json::array()}}},
      {"no id", {{"data", json::object()}}},
  };
  for (const auto& c : broken) {
    platform_.put_record("1", "1", c.data);
    EXPECT_EQ(get_dataset_record(platform_.endpoint(), "1", "1").error(), "dataset_failed")
        << c.name;
  }
  // The counterpart to the rows above: an empty object is a valid set of values, and a display
  // value of the wrong kind becomes empty.
  platform_.put_record("1", "2", {{"id", "2"}, {"displayValue", 3}, {"data", json::object()}});
  EXPECT_EQ(get_dataset_record(platform_.endpoint(), "1", "2")->display_value, "");

  // Ill-formed ids are refused before any call.
  const std::size_t before = platform_.server().request_count();
  // Each pair has one bad id and one good one, in either position, so a check on only one of the
  // two would let a row through.
  const std::pair<const char*, const char*> bad[] = {
      {"", "1"}, {"1", "x"}, {"1a", "1"}, {"1", "123456789012345678901"}};
  for (const auto& [object_id, record_id] : bad)
    EXPECT_EQ(get_dataset_record(platform_.endpoint(), object_id, record_id).error(),
              "dataset_invalid")
        << object_id << "/" << record_id;
  // The unchanged count shows that the refused ids never reached the server.
  EXPECT_EQ(platform_.server().request_count(), before);
}

}  // namespace
}  // namespace lorvex::dataset
