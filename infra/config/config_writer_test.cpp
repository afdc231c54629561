/*
 * Checks the config writer from outside: a record is written into a parsed document, and the
 * rendered text is compared with expected lines or read back into a record. Both directions pass
 * through small helpers, so a failed comparison may come from the parser, the writer or the
 * reader. Tests share no state; each builds its own record and original text. Most changes to a
 * record start from its defaults, because whether a section or key is written often depends on
 * differing from them.
 */
#include "infra/config/config_writer.h"

#include <gtest/gtest.h>

#include "infra/config/config_reader.h"
#include "infra/config/mcp_profiles.h"

namespace lorvex::config {
namespace {

// Writes `config` into the document parsed from `original` and returns the new text.
std::string written(const GlobalConfig& config, std::string_view original = "") {
  auto doc = TomlDocument::parse(original);
  EXPECT_TRUE(doc.has_value());
  // EXPECT_TRUE only records a failure and carries on, so this return keeps an empty result from
  // being dereferenced below.
  if (!doc) return {};
  write_config_document(config, *doc);
  return doc->render();
}

// Turns text back into a record through the real reader. A failed read is reported with the text
// and the reader's message, then yields a default record so that the caller can finish.
GlobalConfig reread(std::string_view text) {
  auto cfg = read_global_config(text);
  EXPECT_TRUE(cfg.has_value()) << text << "\n" << (cfg ? "" : describe_config_error(cfg.error()));
  return cfg ? *cfg : GlobalConfig{};
}

// Plain substring search, blind to line boundaries. Expected parts therefore often end in a
// newline to pin the whole value: without it "max_upload_mb = 1" would also match a line ending in
// 100.
bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The lines of one `[table]` of a rendered text, up to the next header.
std::string section_of(std::string_view text, std::string_view header) {
  std::size_t at = text.find(header);
  if (at == std::string_view::npos) return {};
  // The newline before the bracket means only a header at the start of a line ends the section, so
  // arrays such as `x = [1]` do not. A `[[...]]` header ends it too.
  std::size_t end = text.find("\n[", at + header.size());
  // The extra 1 keeps the newline that closes the last line. For "[a]\nx = 1\n[b]\n", at is 0 and
  // end is 9, so ten characters are taken: "[a]\nx = 1\n". The last section runs to the end of the
  // text.
  return std::string(text.substr(at, end == std::string_view::npos ? end : end - at + 1));
}

TEST(ConfigWriter, DefaultRecordWritesOnlyTheBuiltInMcpProfiles) {
  std::string text = written(GlobalConfig{});
  // "[embedding" and "[storage" lack the closing bracket on purpose, so subtables such as
  // `[embedding.local]` and `[[storage.profiles]]` are caught as well.
  for (std::string_view table :
       {"[vault]", "[server]", "[ui]", "[embedding", "[rerank]", "[performance]", "[chat]",
        "[decision]", "[speech]", "[web_search]", "[storage", "[backup]"})
    EXPECT_FALSE(contains(text, table)) << table << "\n" << text;
  EXPECT_FALSE(contains(text, "timeout_secs"));
  std::size_t blocks = 0;
  for (std::size_t at = text.find("[[mcp_rag.profiles]]"); at != std::string::npos;
       at = text.find("[[mcp_rag.profiles]]", at + 1))
    ++blocks;
  EXPECT_EQ(blocks, 2u);
  EXPECT_NE(text.find("id = \"default\""), std::string::npos);
  // Profile order is part of the record's equality, so the blocks must appear in the order the
  // vector holds them.
  EXPECT_LT(text.find("id = \"default\""), text.find("id = \"default-dataset\""));
  EXPECT_EQ(reread(text), GlobalConfig{});
}

TEST(ConfigWriter, ChatTableKeepsItsCommentAndWritesKeysInOrder) {
  std::string text = written(GlobalConfig{}, "[chat]\n# sampling\ntemperature = 0.5\n");
  // The temperature goes from 0.5 to the record's 0.3f, written by plain widening, and stays first
  // because its key was already there. The missing keys follow it in the writer's own order, which
  // this text fixes.
  const std::string expected_start =
      "[chat]\n# sampling\ntemperature = 0.30000001192092896\ncontext_tokens = 8192\n"
      "max_output_tokens = 4096\nmax_output_tokens_auto = true\nagent_token_budget = 1000000\n"
      "history_turns = 6\npptx_max_slides = 30\ndeck_max_images = 12\n"
      "deck_video_enabled = false\nauto_failover = true\nmax_attachment_images = 4\n"
      "context_compaction_threshold = 80\ngrounded_only_default = true\n"
      "web_search_default_mode = \"auto\"\nweb_search_toolbar_visible = false\n"
      "show_thinking = false\nsave_target = \"local\"\ndisabled_tools = []\n"
      "disabled_skills = []\n";
  // Only the start is compared, since the built-in MCP profiles follow the chat table.
  EXPECT_EQ(text.substr(0, expected_start.size()), expected_start) << text;
}

TEST(ConfigWriter, ReplacedKeysKeepTheirPlaceAndCommentsAbove) {
  GlobalConfig c;
  c.process.jobs = 4;
  // The comment after the value is lost even though the value is the same, because a governed key
  // is replaced on every save. The unknown key `x` and the comments above stay.
  std::string text = written(c, "# mine\n[process]\n# how many\njobs = 4 # same value\nx = 1\n");
  EXPECT_TRUE(text.starts_with("# mine\n[process]\n# how many\njobs = 4\nx = 1\n")) << text;
}

// Keys that are written only while they differ from their default.
TEST(ConfigWriter, KeysLeftOutAtTheirDefault) {
  // One row per rule. An empty `present` or `gone` skips that check, and `change` takes a lambda
  // without captures, which converts to a plain function pointer.
  struct Case {
    std::string_view name;
    void (*change)(GlobalConfig&);
    std::string_view section;
    std::string_view present;  // a line the section holds after the save
    std::string_view gone;     // a key the section no longer holds
  } cases[] = {
      {"keep_local default", [](GlobalConfig&) {}, "[backup]", "", "keep_local"},
      {"keep_local 7", [](GlobalConfig& c) { c.backup.keep_local = 7; }, "[backup]",
       "keep_local = 7", ""},
      {"connect timeout 0", [](GlobalConfig&) {}, "[network]", "", "connect_timeout_secs"},
      {"connect timeout 9", [](GlobalConfig& c) { c.network.connect_timeout_secs = 9; },
       "[network]", "connect_timeout_secs = 9", ""},
      {"crawl window 5", [](GlobalConfig&) {}, "[web_search]", "", "crawl_window_minutes"},
      {"web search off", [](GlobalConfig& c) { c.web_search.enabled = false; }, "[web_search]",
       "enabled = false", ""},
      {"web search on", [](GlobalConfig&) {}, "[web_search]", "", "enabled"},
      {"max results 7", [](GlobalConfig& c) { c.web_search.max_results = 7; }, "[web_search]",
       "max_results = 7", ""},
      {"max results 4", [](GlobalConfig&) {}, "[web_search]", "", "max_results"},
      {"thinking off", [](GlobalConfig&) {}, "[provider]", "", "thinking_default"},
      {"thinking high", [](GlobalConfig& c) { c.provider.thinking_default = ThinkingEffort::High; },
       "[provider]", "thinking_default = \"high\"", ""},
      {"keep originals", [](GlobalConfig& c) { c.vault.keep_originals = true; }, "[vault]",
       "keep_originals = true", ""},
      {"fetch open false", [](GlobalConfig&) {}, "[web_search]", "", "fetch_open"},
      {"rerank device", [](GlobalConfig& c) { c.performance.rerank_device = "gpu:1"; },
       "[performance]", "rerank_device = \"gpu:1\"", ""},
  };
  // Apart from `[performance]`, which is absent, the keys here hold values other than their
  // defaults. A key missing after the save was therefore removed, not merely never added.
  const std::string_view original =
      "[backup]\nkeep_local = 3\n[network]\nconnect_timeout_secs = 7\n"
      "[web_search]\nenabled = false\nmax_results = 8\ncrawl_window_minutes = 9\nfetch_open = "
      "true\n[provider]\nthinking_default = \"max\"\n[vault]\nkeep_originals = true\n";
  for (const auto& c : cases) {
    GlobalConfig cfg;
    c.change(cfg);
    std::string text = written(cfg, original);
    std::string section = section_of(text, c.section);
    if (!c.present.empty()) {
      EXPECT_TRUE(contains(section, c.present)) << c.name << "\n" << section;
    }
    if (!c.gone.empty()) {
      // The " =" suffix looks for an assignment, so the bare word elsewhere in the section does
      // not count.
      EXPECT_FALSE(contains(section, std::string(c.gone) + " =")) << c.name << "\n" << section;
    }
    // A removed key must read back as its default; a leftover such as `keep_local = 3` would break
    // this equality.
    EXPECT_EQ(reread(text), cfg) << c.name;
  }
}

TEST(ConfigWriter, FloatForms) {
  GlobalConfig c;
  c.rerank.min_score = 0.456f;
  // This is already the default; it is written because the other score differs and opens the whole
  // `[decision]` section.
  c.decision.min_score = 0.6f;
  c.decision.agent_min_score = 0.35f;
  std::string text = written(c);
  EXPECT_TRUE(contains(text, "min_score = 0.46\n")) << text;
  EXPECT_TRUE(contains(text, "min_score = 0.6\n")) << text;
  EXPECT_TRUE(contains(text, "agent_min_score = 0.35\n")) << text;
  // Widening 0.6f would give about 0.6000000238, which is not equal to the double 0.6.
  EXPECT_EQ(shortest_float(0.6f), 0.6);
  EXPECT_EQ(two_decimals(0.456f), 0.46);
  // 0.125 is exact in binary, so times 100 is exactly 12.5 and the tie rule alone decides between
  // 12 and 13.
  EXPECT_EQ(two_decimals(0.125f), 0.13);  // half away from zero
  // 0.35f widens to slightly less than 0.35; times 100 it is about 34.9999994, which rounds to 35
  // and gives 0.35 again.
  EXPECT_EQ(two_decimals(0.35f), 0.35);
}

TEST(ConfigWriter, NameListsAreWrittenAsArrays) {
  GlobalConfig c;
  c.chat.disabled_tools = {"web_search", "crawler"};
  c.chat.disabled_skills = {"a,b"};
  std::string text = written(c);
  EXPECT_TRUE(contains(text, "disabled_tools = [\"web_search\", \"crawler\"]")) << text;
  // A name with a comma must come back as one entry; a comma-separated string would have split it
  // in two.
  EXPECT_EQ(reread(text).chat.disabled_skills, (std::vector<std::string>{"a,b"}));
  // The older comma-separated string form is read and then saved as an array.
  auto old = reread("[chat]\ndisabled_tools = \"x, y\"\n");
  EXPECT_TRUE(contains(written(old, "[chat]\ndisabled_tools = \"x, y\"\n"),
                       "disabled_tools = [\"x\", \"y\"]"));
}

TEST(ConfigWriter, GatedSectionsOpenWhenTheDocumentHoldsThem) {
  // A plain value under `ui` is replaced by a table holding the record's values.
  std::string text = written(GlobalConfig{}, "ui = \"broken\"\n");
  EXPECT_TRUE(contains(text, "[ui]\nlanguage = \"auto\"\ntheme = \"auto\"\n")) << text;
  // An inline `embedding` becomes a table of its own with `local` rebuilt.
  text = written(GlobalConfig{}, "embedding = { local = { model = \"m\" }, keep = 1 }\n");
  EXPECT_TRUE(contains(text, "[embedding]\nkeep = 1\n")) << text;
  // The record's empty model replaces "m", while the unknown `keep` beside it survives the change
  // from inline to full table.
  EXPECT_TRUE(contains(text, "[embedding.local]\nmodel = \"\"\nweights = \"int8\"\n")) << text;
  // An empty [chat] is written whole; a record at its defaults adds no [chat] of its own.
  EXPECT_TRUE(contains(written(GlobalConfig{}, "[chat]\n"), "context_tokens = 8192"));
  EXPECT_FALSE(contains(written(GlobalConfig{}, ""), "[chat]"));
  // A language typed loosely by hand is saved in its canonical spelling.
  auto loose = reread("[ui]\nlanguage = \" ZH_cn \"\n");
  // The record holds an enumeration value, not the typed text, so the original spelling cannot be
  // written back.
  EXPECT_TRUE(contains(written(loose, "[ui]\nlanguage = \" ZH_cn \"\n"), "language = \"zh-CN\""));
  // Changing only the theme adds [ui] with the language too.
  GlobalConfig themed;
  themed.ui.theme = "dark";
  EXPECT_TRUE(contains(written(themed), "[ui]\nlanguage = \"auto\"\ntheme = \"dark\"\n"));
}

TEST(ConfigWriter, DefaultSkillIsWrittenOnItsOwnAndReplacesLastSkill) {
  GlobalConfig c;
  c.chat.default_skill = "writer";
  // The skill does not open the rest of the chat section: `[chat]` holds this single line. The
  // tail is cut from a default save, starting at the first profile's id, so that the profile text
  // is not repeated here.
  EXPECT_EQ(written(c),
            "[chat]\ndefault_skill = \"writer\"\n"
            "\n[mcp_rag]\n\n[[mcp_rag.profiles]]\n" +
                written(GlobalConfig{}).substr(written(GlobalConfig{}).find("id = \"default\"")));
  auto old = reread("[chat]\nlast_skill = \"writer\"\n");
  // Stops here on failure, as the checks below mean nothing unless the older key was read into
  // `default_skill`.
  ASSERT_EQ(old.chat.default_skill, "writer");
  std::string text = written(old, "[chat]\nlast_skill = \"writer\"\n");
  EXPECT_FALSE(contains(text, "last_skill"));
  EXPECT_TRUE(contains(text, "default_skill = \"writer\""));
  EXPECT_EQ(reread(text), old);
  // An unset optional removes the key from a document that holds it.
  c.chat.default_skill.reset();
  EXPECT_FALSE(contains(written(c, "[chat]\ndefault_skill = \"x\"\n"), "default_skill"));
}

TEST(ConfigWriter, OlderKeysAreRemovedWhenTheirSectionIsWritten) {
  std::string text = written(GlobalConfig{},
                             "[embedding]\nuse_external = true\n[embedding.external]\n"
                             "endpoint = \"http://x\"\n[rerank]\nuse_external = true\n"
                             "external = { endpoint = \"e\" }\n[performance]\ngpu_device = \"x\"\n"
                             "gpu_disabled_reason = \"y\"\n[mcp_rag]\nenabled = true\n");
  // The newline and " =" around `gpu_device` keep `chat_gpu_device` and `gpu_device_id` from
  // matching. "external" covers both the `[embedding.external]` table and the inline form under
  // `[rerank]`.
  for (std::string_view key : {"use_external", "external", "\ngpu_device =", "gpu_disabled_reason"})
    EXPECT_FALSE(contains(text, key)) << key << "\n" << text;
  // Limited to the table's own lines, because the profile blocks after it may have an `enabled`
  // key of their own.
  EXPECT_FALSE(contains(section_of(text, "[mcp_rag]"), "enabled")) << text;
}

TEST(ConfigWriter, UnknownTablesKeysAndCommentsSurvive) {
  const std::string original =
      "# my settings\n[privacy]\nsecret_note = 1\n\n[server]\n# typed by hand\nsecret = \"s\"\n"
      "origin = \"https://old\"\n\n[custom]\nx = [1, 2] # keep\n";
  // Starting from the record read out of the same text leaves the origin as the only deliberate
  // change.
  GlobalConfig c = reread(original);
  c.server.origin = "https://new";
  std::string text = written(c, original);
  // The first 57 characters end just after "# typed", so everything before the server keys, the
  // blank line included, must be unchanged byte for byte.
  EXPECT_EQ(text.substr(0, 57), "# my settings\n[privacy]\nsecret_note = 1\n\n[server]\n# typed");
  // `secret` is not a field of the server record, so it is left as an unknown key, and the origin
  // changes in its own place.
  EXPECT_TRUE(contains(text, "# typed by hand\nsecret = \"s\"\norigin = \"https://new\"\n"));
  EXPECT_TRUE(contains(text, "[custom]\nx = [1, 2] # keep\n"));
}

TEST(ConfigWriter, StorageSection) {
  StorageProfile p;
  p.id = "p1";
  p.name = "Main";
  p.provider = StorageProviderKind::AwsS3;
  p.bucket = "b";
  p.access_key_id = "AK";
  GlobalConfig one;
  one.storage.profiles = {p};
  std::string text = written(one);
  EXPECT_TRUE(contains(text,
                       "[[storage.profiles]]\nid = \"p1\"\nname = \"Main\"\n"
                       "provider = \"aws_s3\"\nendpoint = \"\"\nregion = \"\"\nbucket = \"b\"\n"
                       "access_key_id = \"AK\"\nis_default = false\n"))
      << text;
  // With the limit at its default of 200 the table has no keys of its own, so only the
  // `[[storage.profiles]]` header appears. Unset optionals such as `root_prefix` are left out,
  // while empty strings such as `region` are written.
  EXPECT_FALSE(contains(text, "[storage]"));
  EXPECT_FALSE(contains(text, "max_upload_mb"));
  EXPECT_FALSE(contains(text, "root_prefix"));
  EXPECT_EQ(reread(text), one);

  one.storage.max_upload_mb = 500;
  text = written(one);
  EXPECT_TRUE(contains(text, "[storage]\nmax_upload_mb = 500\n")) << text;
  EXPECT_EQ(reread(text), one);

  // Values outside 1..2048 are not read back for comparison, since the clamped number differs from
  // the record: 0 becomes 1 and 5000 becomes 2048.
  struct Limit {
    std::uint64_t in;
    std::string_view out;
  } limits[] = {{0, "max_upload_mb = 1\n"},
                {5000, "max_upload_mb = 2048\n"},
                {9999, "max_upload_mb = 2048\n"}};
  for (const auto& l : limits) {
    GlobalConfig c;
    c.storage.max_upload_mb = l.in;
    EXPECT_TRUE(contains(written(c), l.out)) << l.in;
  }
  // No profiles and the default limit: the whole table goes, unknown keys included.
  EXPECT_EQ(written(GlobalConfig{}, "[storage]\nunknown = 1\n[[storage.profiles]]\nname = \"x\"\n")
                .find("storage"),
            std::string::npos);
}

// Keys at their defaults are removed, yet the header stays, unlike `[storage]`, which disappears
// entirely.
TEST(ConfigWriter, BackupKeepsAnEmptyTable) {
  std::string text = written(GlobalConfig{}, "[backup]\nauto_on_exit = false\nkeep_local = 5\n");
  EXPECT_EQ(text.substr(0, 9), "[backup]\n");
  EXPECT_FALSE(contains(text, "keep_local"));
  EXPECT_FALSE(contains(text, "auto_on_exit"));
}

TEST(ConfigWriter, McpProfiles) {
  const std::string original =
      "[mcp_rag]\nenabled = false\nendpoint = \"https://old\"\n"
      "[[mcp_rag.profiles]]\nid = \"u1\"\nname = \"U1\"\nendpoint = \"  /x  \"\n# gone\nextra = 1\n"
      "[[mcp_rag.profiles]]\nid = \"u2\"\nname = \"U2\"\nendpoint = \"   \"\n"
      "[[mcp_rag.profiles.cached_tools]]\nname = \"t\"\n";
  GlobalConfig c = reread(original);
  // The text names two profiles; the third is the built-in dataset profile added on reading. The
  // indexes used below rely on this count.
  ASSERT_EQ(c.mcp_rag.profiles.size(), 3u);
  c.mcp_rag.endpoint.reset();
  // The text "null" is a valid schema value meaning JSON null, different from the default empty
  // object schema.
  c.mcp_rag.profiles[1].cached_tools[0].input_schema = "null";
  std::string text = written(c, original);
  // Matches the table-wide switch only: in a profile block `enabled` comes after `endpoint`, not
  // before it.
  EXPECT_FALSE(contains(text, "enabled = false\nendpoint"));
  EXPECT_FALSE(contains(text, "https://old"));
  // Profile blocks are rebuilt from the record, so unknown keys and comments inside them are lost,
  // in contrast to ordinary tables.
  EXPECT_FALSE(contains(text, "extra"));
  EXPECT_TRUE(contains(text, "[mcp_rag]\ntimeout_secs = 10\n")) << text;
  // The table-wide `enabled = false` is now carried by each user profile. The endpoint has lost
  // its surrounding spaces.
  EXPECT_TRUE(contains(text,
                       "id = \"u1\"\nname = \"U1\"\nendpoint = \"/x\"\nis_default = false\n"
                       "enabled = false\n"))
      << text;
  // An endpoint of spaces alone counts as none, so no key is written. The cached tools move from
  // an array of tables to one string of JSON, hence the escaped quotes, without a schema member.
  EXPECT_TRUE(contains(text,
                       "id = \"u2\"\nname = \"U2\"\nis_default = false\nenabled = false\n"
                       "cached_tools = \"[{\\\"name\\\":\\\"t\\\",\\\"enabled\\\":true,"
                       "\\\"cluster\\\":\\\"compute\\\"}]\"\n"))
      << text;
  auto back = reread(text);
  ASSERT_EQ(back.mcp_rag.profiles.size(), 3u);
  // The profiles stay disabled although the table-wide switch has gone, while the dataset profile
  // is untouched by it.
  EXPECT_FALSE(back.mcp_rag.profiles[0].enabled);
  EXPECT_FALSE(back.mcp_rag.profiles[1].enabled);
  EXPECT_EQ(back.mcp_rag.profiles[2], default_dataset_mcp_profile());
  // A null schema is left out and reads back as the empty object schema.
  EXPECT_EQ(back.mcp_rag.profiles[1].cached_tools[0].input_schema, kEmptyToolInputSchemaJson);
  // No profiles: the key goes.
  GlobalConfig none = c;
  none.mcp_rag.profiles.clear();
  EXPECT_FALSE(contains(written(none, original), "profiles"));
}

// Whatever the record holds, the written text reads back as the same record, also over a file
// full of the user's own text.
TEST(ConfigWriter, WrittenTextReadsBackAsTheRecord) {
  GlobalConfig c;
  // The quotes and the final backslash test escaping; an unescaped backslash would swallow the
  // closing quote.
  c.vault.default_path = "/a \"quoted\" path\\";
  c.server = {"https://s", "jwt", "key", "名字"};
  c.network = {"http://p:1", 30};
  c.provider = {"p", "z", "e", ThinkingEffort::Max};
  // Zero is a set value here, distinct from an absent key, so it must be written.
  c.repl.max_history = 0;
  c.process.jobs = 3;
  c.ui = {UiLanguage::EnUs, "light", "performance", "declined"};
  c.embedding.local = {"m", "fp16"};
  c.performance.chat_engine = "llama";
  c.performance.hardware_profile = "{\"a\":1}\n";
  c.performance.memory_budget_mb = 1024;
  // 0.25 survives rounding to two decimals. A score such as 0.456f would be saved as 0.46 and not
  // read back equal.
  c.rerank = {false, false, "r", 0.25f};
  c.chat.temperature = 1.7f;
  c.chat.web_search_default_mode = WebSearchMode::On;
  c.chat.save_target = ChatSaveTarget::Remote;
  // Beyond the signed 32-bit maximum of 2147483647 but within the unsigned one, so a signed
  // conversion on the way would show up.
  c.chat.context_compaction_threshold = 4000000000u;
  c.chat.disabled_tools = {"a", "b"};
  c.chat.default_skill = "s";
  c.web_search = {false, 9, 9, "socks5://h:1", "exa", "cat", "accepted", true, 60};
  StorageProfile sp{"i",           "n", StorageProviderKind::AliyunOss, "e", "r", "b", "root", "ak",
                    "https://pub", true};
  // The same profile twice, both marked default, shows that duplicates are neither merged nor
  // rejected. The limit of 100 lies inside the clamp range and so returns unchanged.
  c.storage = {{sp, sp}, 100};
  c.backup = {true, "i", 9};
  c.decision = {"zaz", 5, 0.1f, 0.9f};
  c.speech = {"whisper", "zh", std::string(64, 'a')};
  c.mcp_rag.timeout_secs = 30;
  c.mcp_rag.endpoint = "https://m";
  // Leaves the dataset profile, which reading adds even to a file that does not name it; dropping
  // that one instead would not read back equal.
  c.mcp_rag.profiles.erase(c.mcp_rag.profiles.begin());
  const std::string noisy =
      "# top\nunknown_root = 1\n[vault]\n# c\nkeep_originals = false # x\n[chat]\nfoo = \"bar\"\n"
      "[zzz]\nq = 1\n";
  for (std::string_view original : {std::string_view(""), std::string_view(noisy)}) {
    std::string text = written(c, original);
    EXPECT_EQ(reread(text), c) << text;
    // Writing the same record again changes nothing.
    EXPECT_EQ(written(c, text), text);
  }
}

}  // namespace
}  // namespace lorvex::config
