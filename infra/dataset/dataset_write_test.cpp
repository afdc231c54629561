/*
 * Checks the write side of datasets from the pure rules up to complete calls against a fake
 * platform. The first tests feed tables of cases to the editable rule, the schema view, the stored
 * value conversion and the payload builder, with no platform involved. The fixture tests then run
 * save_dataset_record and compare the recorded tool calls, so both the order of the calls and the
 * data sent are pinned. The last test starts from a configuration file and follows one dataset
 * through listing, definition and creation.
 */
#include "infra/dataset/dataset_write.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "infra/config/config_load.h"
#include "infra/http/provider_agent.h"
#include "infra/testing/app_home_fixture.h"
#include "infra/testing/fake_dataset_platform_fixture.h"

namespace lorvex::dataset {
namespace {

using nlohmann::json;
using test::FakeDatasetPlatform;

// The defaults make an optional field with no name, no choices and sort 0, so a case spells out
// only what it is about.
DatasetField field(std::string code, std::string type, std::vector<FieldChoice> choices = {},
                   bool required = false, std::string name = {}, std::int64_t sort = 0) {
  DatasetField f;
  f.code = std::move(code);
  f.type = std::move(type);
  f.choices = std::move(choices);
  f.required = required;
  f.name = std::move(name);
  f.sort = sort;
  return f;
}

// Choices matter for the select types alone: "user" stays non-editable even with one. "Text" and
// the empty name show that the type must match exactly.
TEST(DatasetFieldRules, EditableTypes) {
  const std::vector<FieldChoice> one = {{"a", "A"}};
  struct Case {
    const char* type;
    bool with_choices;
    bool editable;
  };
  const Case cases[] = {
      {"text", false, true},        {"long_text", false, true},     {"email", false, true},
      {"phone", false, true},       {"integer", false, true},       {"decimal", false, true},
      {"boolean", false, true},     {"date", false, true},          {"datetime", false, true},
      {"upload", false, true},      {"select", true, true},         {"select", false, false},
      {"multi_select", true, true}, {"multi_select", false, false}, {"user", true, false},
      {"department", false, false}, {"Text", false, false},         {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        is_editable_field(field("f", c.type, c.with_choices ? one : std::vector<FieldChoice>{})),
        c.editable)
        << c.type << " choices=" << c.with_choices;
  }
}

TEST(DatasetSchema, SortLabelsAndCreateBlocker) {
  DatasetObject object;
  object.id = "9";
  object.code = "crm";
  object.name = "CRM";
  // Listed in the platform's order, with sort values 1, 0, 1, -1, -5, 0. Both the ties and the
  // blocker depend on this order, so moving a line changes what the test expects.
  object.fields = {
      field("b", "text", {}, false, "   ", 1),
      field("owner", "user", {}, true, " Owner ", 0),
      field("a", "text", {}, false, "A", 1),
      field("first", "select", {{"x", "X"}}, true, "First", -1),
      field("dept", "department", {}, true, "Dept", -5),
      field("plain", "select", {}, false, "", 0),
  };
  const auto view = dataset_schema_view(object);
  EXPECT_EQ(view.id, "9");
  EXPECT_EQ(view.name, "CRM");
  std::vector<std::string> order, labels;
  std::vector<bool> editable;
  for (const auto& f : view.fields) {
    order.push_back(f.code);
    labels.push_back(f.label);
    editable.push_back(f.editable);
  }
  // "dept" (-5) and "first" (-1) lead, then the ties keep their input order: "owner" before
  // "plain" at 0, and "b" before "a" at 1, which an alphabetical tie-break would reverse.
  EXPECT_EQ(order, (std::vector<std::string>{"dept", "first", "owner", "plain", "b", "a"}));
  // A name of spaces and an empty name both give way to the code, while " Owner " is shown
  // untrimmed.
  EXPECT_EQ(labels, (std::vector<std::string>{"Dept", "First", " Owner ", "plain", "b", "A"}));
  EXPECT_EQ(editable, (std::vector<bool>{false, true, false, false, true, true}));
  // The first blocker in the platform's order, not in the sorted order.
  EXPECT_EQ(view.create_blocker, std::optional<std::string>(" Owner "));

  // A blocker has to be both required and non-editable. Here each field meets only one of the two
  // conditions.
  object.fields = {field("t", "text", {}, true), field("u", "user")};
  EXPECT_FALSE(dataset_schema_view(object).create_blocker);
}

TEST(DatasetWriteValues, StoredValuesForWrite) {
  struct Case {
    const char* type;
    json stored;
    std::optional<json> written;
  };
  // Only null and a person without a usable id are left out; 0 and false are kept. The id 17 is
  // written as the text "17", whereas a boolean id has no text. The upload object is copied whole
  // because only people and departments are reduced to an id.
  const Case cases[] = {
      {"text", nullptr, std::nullopt},
      {"text", "x", json("x")},
      {"integer", 0, json(0)},
      {"boolean", false, json(false)},
      {"multi_select", json::array({"a"}), json::array({"a"})},
      {"user", {{"id", 17}, {"name", "Ann"}}, json("17")},
      {"department", {{"id", "d-1"}}, json("d-1")},
      {"user", {{"name", "no id"}}, std::nullopt},
      {"user", {{"id", true}}, std::nullopt},
      {"user", "u-5", json("u-5")},
      {"upload", {{"url", "https://x"}}, json({{"url", "https://x"}})},
  };
  for (const auto& c : cases)
    EXPECT_EQ(stored_value_for_write(c.type, c.stored), c.written) << c.type << c.stored.dump();
}

TEST(DatasetWriteValues, PayloadTable) {
  const std::vector<DatasetField> fields = {
      field("title", "text"),   field("count", "integer"),
      field("flag", "boolean"), field("tags", "multi_select", {{"a", "A"}}),
      field("stage", "select"),  // no choices: not editable
      field("owner", "user"),   field("dept", "department"),
  };
  // Each entry tests one rule of an update: "title" and "count" are editable and so not carried,
  // "owner" shrinks to "8", "dept" is null and dropped, "stage" is carried because it has no
  // choices, and "extra" belongs to no field.
  const json stored = {{"title", "old"},  {"count", 3},    {"owner", {{"id", 8}}},
                       {"dept", nullptr}, {"stage", "s1"}, {"extra", 1}};
  struct Case {
    const char* name;
    bool update;
    json values;
    std::expected<json, std::string> payload;
  };
  // The creation case expects " x " with its spaces, since trimming is used only to find blanks.
  // The last three cases fail as a whole: one bad key or a wrong kind of value yields no partial
  // payload.
  const Case cases[] = {
      {"create sends given values",
       false,
       {{"title", " x "}, {"count", 0}, {"flag", false}},
       json{{"title", " x "}, {"count", 0}, {"flag", false}}},
      {"blank values left out",
       false,
       {{"title", "  "}, {"tags", json::array()}, {"count", nullptr}},
       json::object()},
      {"update carries non-editable fields only",
       true,
       {{"flag", true}},
       json{{"flag", true}, {"owner", "8"}, {"stage", "s1"}}},
      {"given value replaces nothing carried",
       true,
       {{"title", "new"}},
       json{{"title", "new"}, {"owner", "8"}, {"stage", "s1"}}},
      {"key of a non-editable field", false, {{"stage", "s1"}}, std::unexpected("dataset_invalid")},
      {"unknown key with null", true, {{"nope", nullptr}}, std::unexpected("dataset_invalid")},
      {"values not an object", false, json::array(), std::unexpected("dataset_invalid")},
  };
  for (const auto& c : cases) {
    auto payload = build_record_payload(fields, c.update ? &stored : nullptr, c.values);
    // This has to stop the test on a mismatch, because the branches below read the value or the
    // error of both sides.
    ASSERT_EQ(payload.has_value(), c.payload.has_value()) << c.name;
    if (payload) {
      EXPECT_EQ(*payload, *c.payload) << c.name;
    } else {
      EXPECT_EQ(payload.error(), c.payload.error()) << c.name;
    }
  }
}

// Sets up two datasets. In 17 each field is editable, so records can be created; 18 requires a
// person, which blocks creation but still allows updates that carry the stored owner.
class DatasetSaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_.put_object("17", {{"id", "17"},
                                {"code", "crm"},
                                {"name", "CRM"},
                                {"fields",
                                 {{{"code", "title"}, {"type", "text"}, {"required", true}},
                                  {{"code", "count"}, {"type", "integer"}},
                                  {{"code", "note"}, {"type", "long_text"}}}}});
    platform_.put_object(
        "18", {{"id", "18"},
               {"fields",
                {{{"code", "title"}, {"type", "text"}},
                 {{"code", "owner"}, {"name", "Owner"}, {"type", "user"}, {"required", true}}}}});
    // The record is filed under "0017" but reports the id 17, so a test can tell the id that was
    // asked for from the one that is written back.
    platform_.put_record(
        "18", "0017",
        {{"id", 17},
         {"data",
          {{"title", "old"}, {"owner", {{"id", 42}, {"name", "Ann"}}}, {"gone", nullptr}}}});
  }
  // Members are constructed in this order and destroyed in reverse, so the connection setting and
  // the home directory are in place before the platform exists and outlast it.
  mcp_client::test::DirectConnections direct_;
  config::ScopedAppHome home_;
  FakeDatasetPlatform platform_;
};

TEST_F(DatasetSaveTest, CreationReadsTheDefinitionThenCreates) {
  // The object id is given with spaces and must reach both calls as "17". The blank count and the
  // null note have to vanish from the data, leaving the title alone.
  auto id = save_dataset_record(platform_.endpoint(), " 17 ", std::nullopt,
                                {{"title", "Hello"}, {"count", "  "}, {"note", nullptr}});
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, "1001");
  const auto calls = platform_.tool_calls();
  // A creation makes exactly two calls: the definition is read first because the field rules come
  // from it.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["name"], "dynamic_object_get");
  EXPECT_EQ(calls[0]["arguments"], json({{"objectId", "17"}}));
  EXPECT_EQ(calls[1], json({{"name", "dynamic_record_create"},
                            {"arguments", {{"objectId", "17"}, {"data", {{"title", "Hello"}}}}}}));
}

// The owner is never given by the caller, yet it must be sent, reduced from the stored object to
// "42". The stored "gone" is null and has no field, so it stays out.
TEST_F(DatasetSaveTest, UpdateCarriesTheStoredOwnerAndUsesTheStoredId) {
  auto id =
      save_dataset_record(platform_.endpoint(), "18", std::string_view("0017"), {{"title", "New"}});
  ASSERT_TRUE(id) << id.error();
  const auto calls = platform_.tool_calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1]["name"], "dynamic_record_get");
  // The record id is "17" from the stored record, although the caller asked for "0017".
  EXPECT_EQ(calls[2], json({{"name", "dynamic_record_update"},
                            {"arguments",
                             {{"objectId", "18"},
                              {"recordId", "17"},
                              {"data", {{"title", "New"}, {"owner", "42"}}}}}}));
}

// Each case names the code it must fail with and the tools called up to that point, which shows
// where the save stopped. A write tool appears only in the two cases whose reply has no usable id.
TEST_F(DatasetSaveTest, RefusalsAndFailures) {
  struct Case {
    const char* name;
    const char* object_id;
    std::optional<std::string> record_id;
    json values;
    json write_reply;
    std::string code;
    std::vector<std::string> tools;  // the tools called
  };
  // An ill-formed object id fails before any call, but an ill-formed record id fails only after
  // the definition has been read, since the object is fetched first.
  const Case cases[] = {
      {"ill-formed object id", "1a", std::nullopt, {{"title", "x"}}, "1", "dataset_invalid", {}},
      {"creation blocked by a required owner",
       "18",
       std::nullopt,
       {{"title", "x"}},
       "1",
       "dataset_invalid",
       {"dynamic_object_get"}},
      {"unknown key",
       "17",
       std::nullopt,
       {{"nope", nullptr}},
       "1",
       "dataset_invalid",
       {"dynamic_object_get"}},
      {"ill-formed record id after the definition",
       "18",
       "x1",
       {{"title", "x"}},
       "1",
       "dataset_invalid",
       {"dynamic_object_get"}},
      {"missing definition",
       "99",
       std::nullopt,
       {{"title", "x"}},
       "1",
       "dataset_not_found",
       {"dynamic_object_get"}},
      {"missing record",
       "18",
       "5",
       {{"title", "x"}},
       "1",
       "dataset_not_found",
       {"dynamic_object_get", "dynamic_record_get"}},
      {"reply without a usable id",
       "17",
       std::nullopt,
       {{"title", "x"}},
       nullptr,
       "dataset_failed",
       {"dynamic_object_get", "dynamic_record_create"}},
      {"reply with a boolean id",
       "18",
       "0017",
       {{"title", "x"}},
       true,
       "dataset_failed",
       {"dynamic_object_get", "dynamic_record_get", "dynamic_record_update"}},
  };
  // A new platform for each case keeps the recorded calls and the chosen write reply from leaking
  // into the next one.
  for (const auto& c : cases) {
    FakeDatasetPlatform platform;
    platform.put_object("17", {{"id", "17"}, {"fields", {{{"code", "title"}, {"type", "text"}}}}});
    platform.put_object("18", {{"id", "18"},
                               {"fields",
                                {{{"code", "title"}, {"type", "text"}},
                                 {{"code", "owner"}, {"type", "user"}, {"required", true}}}}});
    // The stored data is empty, so the update case carries no owner and still gets as far as the
    // write.
    platform.put_record("18", "0017", {{"id", "17"}, {"data", json::object()}});
    platform.set_write_reply(c.write_reply);
    // The view points into the case's own string, which lives until the end of the test.
    std::optional<std::string_view> record;
    if (c.record_id) record = *c.record_id;
    auto id = save_dataset_record(platform.endpoint(), c.object_id, record, c.values);
    ASSERT_FALSE(id) << c.name;
    EXPECT_EQ(id.error(), c.code) << c.name;
    EXPECT_EQ(platform.tool_names(), c.tools) << c.name;
  }
}

// Joins the steps the other tests take singly, and passes the endpoint and the listed id on as the
// real functions return them.
TEST(DatasetRoundTrip, FromTheConfigurationFileToThePlatform) {
  mcp_client::test::DirectConnections direct;
  config::ScopedAppHome home;
  FakeDatasetPlatform platform;
  // The platform origin from the settings, and a dataset profile whose endpoint is a path.
  home.write("config.toml", "[server]\norigin = \"" + platform.server().origin() +
                                "/\"\n\n[mcp_rag]\ntimeout_secs = 2\n\n[[mcp_rag.profiles]]\n"
                                "id = \"default-dataset\"\nname = \"Datasets\"\n"
                                "endpoint = \" /mcp/v1 \"\nenabled = true\n");
  auto config = config::load_global_config();
  ASSERT_TRUE(config) << config.error().detail;
  auto endpoint = find_default_dataset_profile(*config, platform.endpoint().secrets);
  ASSERT_TRUE(endpoint);
  // The origin ends in a slash and the path is padded with spaces, yet the two must join to the
  // server's exact endpoint. The timeout of 2 in the file comes out as 5.
  EXPECT_EQ(endpoint->endpoint, platform.server().endpoint());
  EXPECT_EQ(endpoint->timeout_secs, 5u);

  // The ids here and in the definition are numbers; the listed id must still work as the argument
  // of the later calls.
  platform.override_tool("dynamic_object_list",
                         {{"rows", {{{"id", 31}, {"code", "leads"}, {"name", "销售线索"}}}},
                          {"page", {{"total", 1}}}});
  platform.put_object(
      "31", {{"id", 31},
             {"code", "leads"},
             {"name", "销售线索"},
             {"fields",
              {{{"code", "company"}, {"name", "公司"}, {"type", "text"}, {"required", true}},
               {{"code", "size"}, {"type", "integer"}}}}});
  auto listed = list_dataset_objects(*endpoint);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().name, "销售线索");
  auto schema = get_dataset_object(*endpoint, listed->front().id);
  ASSERT_TRUE(schema) << schema.error();
  EXPECT_EQ(dataset_schema_view(*schema).fields.front().label, "公司");
  // The number 77 comes back as the id of the written record and must be returned as text.
  platform.set_write_reply(77);
  auto written = save_dataset_record(*endpoint, listed->front().id, std::nullopt,
                                     {{"company", "洛维克斯"}, {"size", 12}});
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, "77");
  // The data arrives as given: 12 is still a number and the Chinese text is unchanged.
  EXPECT_EQ(platform.tool_calls().back()["arguments"]["data"],
            json({{"company", "洛维克斯"}, {"size", 12}}));
}

}  // namespace
}  // namespace lorvex::dataset
