/*
 * Feeds literal TOML to `read_global_config` and compares the resulting record, or the error's
 * kind, detail, key path and line, with fixed expectations. Successful reads go through `read_ok`,
 * which reports a failure and hands back a default record; refusals call the reader directly. The
 * first test pins the defaults without any parsing, and later tests compare whole records with a
 * default-constructed `GlobalConfig`, so a changed default shows up there first. The tests share
 * no mutable state, touch no files and need no particular order.
 */
#include "infra/config/config_reader.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>

#include "infra/config/config_enums.h"
#include "infra/config/mcp_profiles.h"

namespace lorvex::config {
namespace {

// Uses EXPECT because gtest's ASSERT macros return from the function without a value and do not
// compile here. After a failed read the caller goes on with defaults, so further mismatches may
// follow; the first message, with the described error, is the one that explains them.
GlobalConfig read_ok(std::string_view text) {
  auto cfg = read_global_config(text);
  EXPECT_TRUE(cfg.has_value()) << (cfg ? "" : describe_config_error(cfg.error()));
  return cfg ? *cfg : GlobalConfig{};
}

// Pins the initial values of the record itself, with no reader involved. Absent keys keep these
// values, so changing one changes the meaning of each existing file that leaves the key out.
TEST(ConfigDefaults, DefaultRecordHoldsEveryKeyDefault) {
  GlobalConfig c;
  EXPECT_FALSE(c.vault.default_path);
  EXPECT_FALSE(c.vault.keep_originals);
  EXPECT_EQ(c.network.connect_timeout_secs, 0u);
  EXPECT_EQ(c.provider.thinking_default, ThinkingEffort::Off);
  EXPECT_FALSE(c.repl.max_history);
  EXPECT_FALSE(c.process.jobs);
  EXPECT_EQ(c.ui.language, UiLanguage::Auto);
  EXPECT_EQ(c.ui.theme, "auto");
  EXPECT_EQ(c.embedding.local.model, "");
  EXPECT_EQ(c.embedding.local.weights, "int8");
  EXPECT_EQ(c.performance.accelerator, "auto");
  EXPECT_EQ(c.performance.vector_precision, "auto");
  EXPECT_TRUE(c.rerank.enabled);
  EXPECT_TRUE(c.rerank.auto_disable);
  // `min_score` is an optional: this checks that no score is set, not that the score is zero.
  EXPECT_FALSE(c.rerank.min_score);
  EXPECT_EQ(c.chat.context_tokens, 8192u);
  EXPECT_EQ(c.chat.max_output_tokens, 4096u);
  EXPECT_EQ(c.chat.agent_token_budget, 1000000u);
  EXPECT_EQ(c.chat.history_turns, 6u);
  EXPECT_EQ(c.chat.pptx_max_slides, 30u);
  EXPECT_EQ(c.chat.deck_max_images, 12u);
  EXPECT_EQ(c.chat.max_attachment_images, 4u);
  EXPECT_EQ(c.chat.context_compaction_threshold, 80u);
  // The `f` suffix matters: the double 0.3 is not equal to the single-precision 0.3f, so a plain
  // `0.3` would fail this comparison.
  EXPECT_EQ(c.chat.temperature, 0.3f);
  EXPECT_TRUE(c.chat.grounded_only_default);
  EXPECT_EQ(c.chat.save_target, ChatSaveTarget::Local);
  EXPECT_TRUE(c.web_search.enabled);
  EXPECT_EQ(c.web_search.timeout_secs, 4u);
  EXPECT_EQ(c.web_search.max_results, 4u);
  EXPECT_EQ(c.web_search.crawl_window_minutes, 5u);
  EXPECT_EQ(c.storage.max_upload_mb, 200u);
  EXPECT_EQ(c.backup.keep_local, 5u);
  EXPECT_EQ(c.decision.min_score, 0.6f);
  EXPECT_EQ(c.decision.agent_min_score, 0.85f);
  EXPECT_EQ(c.speech.language, "auto");
  EXPECT_EQ(c.mcp_rag.timeout_secs, 10u);
  EXPECT_FALSE(c.mcp_rag.enabled);
  // Asserted, not expected, since the indexing below would run past the end of a shorter list.
  ASSERT_EQ(c.mcp_rag.profiles.size(), 2u);
  EXPECT_EQ(c.mcp_rag.profiles[0].id, "default");
  EXPECT_TRUE(c.mcp_rag.profiles[0].is_default);
  EXPECT_EQ(c.mcp_rag.profiles[1].id, "default-dataset");
  EXPECT_FALSE(c.mcp_rag.profiles[1].is_default);
}

// A file without `[mcp_rag]` keeps the two built-in profiles of the default record. That differs
// from a present but empty table, which ends with no profiles at all.
TEST(ConfigReader, EmptyAndCommentOnlyTextsGiveTheDefaultRecord) {
  for (std::string_view text : {"", "# only a comment\n\n   # another\n", "\n\n"})
    EXPECT_EQ(read_ok(text), GlobalConfig{}) << text;
}

// Sets keys in many sections at once, with values chosen to show what passes through untouched.
// `jobs = 100000`, `max_results = 50` and a decision score of 2.5 come back as written, and
// `privacy` takes a key of any shape.
TEST(ConfigReader, ReadsEverySectionFromATypicalFile) {
  auto c = read_ok(R"(
[vault]
default_path = "/data/main.vault"
keep_originals = true

[server]
origin = ""
auth_mode = "jwt"
app_key = "ak-1"
username = "ada"

[network]
proxy = "socks5://127.0.0.1:1080"
connect_timeout_secs = 2

[provider]
default = "openai"
default_zh = "qwen"
thinking_default = "high"

[repl]
max_history = 0

[process]
jobs = 100000

[privacy]
anything = { goes = [1, 2] }

[ui]
language = " zh_CN "
theme = "blue"
onboarding_mode = "privacy"

[embedding.local]
model = "bge-m3"

[performance]
chat_engine = "ort"
memory_budget_mb = 99999999
vector_precision = "SQ8"
gpu_device = "legacy"

[rerank]
min_score = 1
model = "bge-reranker"

[chat]
temperature = 1
context_tokens = 100
context_compaction_threshold = 30
web_search_default_mode = "off"
save_target = "storage"
disabled_tools = " web_fetch, ,calculator "
disabled_skills = ["", " a "]
last_skill = "writer"

[web_search]
max_results = 50
timeout_secs = 0
provider = "google"

[storage]
max_upload_mb = 5000
[[storage.profiles]]
name = "n"
provider = "aws_s3"
bucket = "b"
access_key_id = "AK"
secret_access_key = "never read"

[backup]
keep_local = 0
storage_profile = "  spaced  "

[decision]
model = "rerank"
timeout_secs = 45
min_score = 2.5

[speech]
language = "fr"
confirmed = "short"

[mcp_rag]
timeout_secs = 0
)");
  EXPECT_EQ(c.vault.default_path, "/data/main.vault");
  EXPECT_TRUE(c.vault.keep_originals);
  EXPECT_EQ(c.server.origin, "");  // present and empty, not absent
  EXPECT_EQ(c.server.auth_mode, "jwt");
  EXPECT_EQ(c.network.connect_timeout_secs, 2u);
  EXPECT_EQ(c.provider.default_, "openai");
  // `default` and `default_zh` are in the text and `default_en` is not; neither of the others is
  // used to fill it.
  EXPECT_FALSE(c.provider.default_en);
  EXPECT_EQ(c.provider.thinking_default, ThinkingEffort::High);
  EXPECT_EQ(c.repl.max_history, 0u);
  EXPECT_EQ(c.process.jobs, 100000u);
  // The language is trimmed and its underscore spelling accepted, so ` zh_CN ` gives `ZhCn`. The
  // bare `zh` is refused in the failure table below.
  EXPECT_EQ(c.ui.language, UiLanguage::ZhCn);
  EXPECT_EQ(c.ui.theme, "blue");
  EXPECT_EQ(c.embedding.local.model, "bge-m3");
  EXPECT_EQ(c.embedding.local.weights, "int8");
  EXPECT_EQ(c.performance.chat_engine, "ort");  // only the setter maps it
  EXPECT_EQ(c.performance.memory_budget_mb, 99999999u);
  EXPECT_EQ(c.performance.vector_precision, "SQ8");
  // `min_score = 1` is a TOML integer; a float field takes it and holds 1.0. The reverse does not
  // work: `8192.0` for an integer field is an error.
  EXPECT_EQ(c.rerank.min_score, 1.0f);
  EXPECT_EQ(c.chat.temperature, 1.0f);
  EXPECT_EQ(c.chat.context_tokens, 100u);
  EXPECT_EQ(c.chat.context_compaction_threshold, 30u);
  EXPECT_EQ(c.chat.web_search_default_mode, WebSearchMode::Off);
  EXPECT_EQ(c.chat.save_target, ChatSaveTarget::Storage);
  // The string is split at its commas, each piece is trimmed and the blank middle piece is
  // dropped, which leaves two names.
  EXPECT_EQ(c.chat.disabled_tools, (std::vector<std::string>{"web_fetch", "calculator"}));
  EXPECT_EQ(c.chat.disabled_skills, (std::vector<std::string>{"a"}));
  // The text says `last_skill`, a second name for this field. Giving both names in one table is
  // the duplicate-field error tested below.
  EXPECT_EQ(c.chat.default_skill, "writer");
  EXPECT_EQ(c.web_search.max_results, 50u);
  EXPECT_EQ(c.web_search.timeout_secs, 0u);
  EXPECT_EQ(c.web_search.provider, "google");
  EXPECT_EQ(c.storage.max_upload_mb, 5000u);
  ASSERT_EQ(c.storage.profiles.size(), 1u);
  const StorageProfile& p = c.storage.profiles[0];
  // The profile in the text has no `id`. That reads as an empty string, whereas a missing
  // `provider` fails the whole read.
  EXPECT_EQ(p.id, "");
  EXPECT_EQ(p.provider, StorageProviderKind::AwsS3);
  EXPECT_EQ(p.endpoint, "");
  EXPECT_FALSE(p.root_prefix);
  EXPECT_FALSE(p.is_default);
  EXPECT_EQ(c.backup.keep_local, 0u);
  // Ordinary strings keep their surrounding blanks, unlike the name lists and the language.
  EXPECT_EQ(c.backup.storage_profile, "  spaced  ");
  EXPECT_EQ(c.decision.model, "rerank");  // replaced by the load, not the reader
  EXPECT_EQ(c.decision.timeout_secs, 45u);
  EXPECT_EQ(c.decision.min_score, 2.5f);
  EXPECT_EQ(c.decision.agent_min_score, 0.85f);
  EXPECT_EQ(c.speech.language, "fr");
  EXPECT_EQ(c.speech.confirmed, "short");
  EXPECT_EQ(c.mcp_rag.timeout_secs, 0u);
  EXPECT_TRUE(c.mcp_rag.profiles.empty());  // a present table without profiles adds none
}

// Whole records are compared, so the three spellings must agree on the two keys and must also
// leave the rest of the record alike.
TEST(ConfigReader, TableInlineTableAndDottedKeysReadTheSame) {
  GlobalConfig expected;
  expected.vault.default_path = "/v";
  expected.vault.keep_originals = true;
  for (std::string_view text : {"[vault]\ndefault_path = \"/v\"\nkeep_originals = true\n",
                                "vault = { default_path = \"/v\", keep_originals = true }\n",
                                "vault.default_path = \"/v\"\nvault.keep_originals = true\n"})
    EXPECT_EQ(read_ok(text), expected) << text;
}

// Position picks the field: `chat = [1024, 512]` sets `context_tokens` and `max_output_tokens` and
// leaves `history_turns` at 6. Changing the field order the reader uses would therefore change
// what such files mean. Surplus elements, like the third one of `vault`, are ignored.
TEST(ConfigReader, ArrayFormReadsFieldsInDeclarationOrder) {
  auto c = read_ok(R"(
vault = ["/p", true, "ignored extra"]
ui = ["en_us"]
chat = [1024, 512]
decision = ["zaz", 5, 1]
storage = [[["id1", "n", "aliyun_oss", "e", "r", "b", "root", "AK"]]]
privacy = [1, 2]
)");
  EXPECT_EQ(c.vault.default_path, "/p");
  EXPECT_TRUE(c.vault.keep_originals);
  EXPECT_EQ(c.ui.language, UiLanguage::EnUs);
  EXPECT_EQ(c.ui.theme, "auto");  // a missing trailing element takes its default
  EXPECT_EQ(c.chat.context_tokens, 1024u);
  EXPECT_EQ(c.chat.max_output_tokens, 512u);
  EXPECT_EQ(c.chat.history_turns, 6u);
  EXPECT_EQ(c.decision.model, "zaz");
  // The third element of `decision` is the integer 1, accepted for a float as in the table form.
  // The array stops there, so `agent_min_score` keeps 0.85.
  EXPECT_EQ(c.decision.min_score, 1.0f);
  EXPECT_EQ(c.decision.agent_min_score, 0.85f);
  // The three bracket levels in the text are the section, its profile list and one profile. Eight
  // of a profile's ten elements are enough here, while two are refused below with `invalid length
  // 2`.
  ASSERT_EQ(c.storage.profiles.size(), 1u);
  EXPECT_EQ(c.storage.profiles[0].root_prefix, "root");
  EXPECT_EQ(c.storage.profiles[0].access_key_id, "AK");
  EXPECT_FALSE(c.storage.profiles[0].public_base_url);
}

// Both forms trim the names and drop blank ones, but keep order and repeats: `["x", " y ", "",
// "x"]` gives x, y, x.
TEST(ConfigReader, ChatNameListsAcceptAStringOrAnArray) {
  struct Case {
    std::string_view value;
    std::vector<std::string> expected;
  } cases[] = {
      {R"("a, b,,c")", {"a", "b", "c"}},
      {R"("")", {}},
      {R"(",,  ,")", {}},
      {R"(["x", " y ", "", "x"])", {"x", "y", "x"}},
      {R"([])", {}},
  };
  // The value is pasted in as TOML source, which is why the table carries the quotes and brackets
  // itself.
  for (const auto& c : cases) {
    auto cfg = read_ok(fmt::format("[chat]\ndisabled_tools = {}\n", c.value));
    EXPECT_EQ(cfg.chat.disabled_tools, c.expected) << c.value;
  }
}

// Every failure of the typed reading: the detail the reader gives, the key path and the line.
TEST(ConfigReader, RefusesWrongKindsAndSpellingsWithTheirPaths) {
  // Many of these texts lie just beyond something the reader accepts: 4294967296 is one more than
  // a u32 can hold, `High` differs from the accepted `high` by its capital, and a profile's
  // `provider = "s3"` is not the full `aws_s3`.
  struct Case {
    std::string_view text;
    std::string_view detail;  // a substring of the reader's description
    // Compared in full, with zero-based indexes: `chat.disabled_tools[1]` is the second element. A
    // missing field is reported at the table that lacks it, such as `storage.profiles[0]`. Faults
    // inside JSON text are reported at `cached_tools`, because the whole string is a single TOML
    // value.
    std::string_view path;
  } cases[] = {
      {"vault = \"x\"\n", "expected struct VaultConfig", "vault"},
      {"chat = 12\n", "expected struct ChatConfig", "chat"},
      {"mcp_rag = true\n", "expected struct McpRagConfigFile", "mcp_rag"},
      {"privacy = 1.5\n", "expected struct PrivacyConfig", "privacy"},
      {"vault = 1979-05-27\n", "invalid type: datetime, expected struct VaultConfig", "vault"},
      {"[embedding]\nlocal = \"x\"\n", "expected struct EmbeddingLocal", "embedding.local"},
      {"[vault]\nkeep_originals = \"true\"\n", "expected a boolean", "vault.keep_originals"},
      {"[process]\njobs = -1\n", "invalid value: integer `-1`, expected u64", "process.jobs"},
      {"[chat]\ncontext_tokens = 8192.0\n", "expected u64", "chat.context_tokens"},
      {"[chat]\ncontext_compaction_threshold = 4294967296\n", "expected u32",
       "chat.context_compaction_threshold"},
      {"[chat]\ntemperature = \"1\"\n", "expected f32", "chat.temperature"},
      {"[chat]\nweb_search_default_mode = \"Auto\"\n", "unknown variant",
       "chat.web_search_default_mode"},
      {"[chat]\nsave_target = \"server\"\n", "unknown variant", "chat.save_target"},
      {"[chat]\ndisabled_tools = 3\n", "expected a string or a sequence", "chat.disabled_tools"},
      {"[chat]\ndisabled_tools = [\"a\", 1]\n", "expected a string", "chat.disabled_tools[1]"},
      {"[chat]\nlast_skill = \"a\"\ndefault_skill = \"b\"\n", "duplicate field `default_skill`",
       ""},
      {"[provider]\nthinking_default = \"High\"\n", "unknown variant", "provider.thinking_default"},
      {"[ui]\nlanguage = \"fr\"\n", "common.language.invalid", "ui.language"},
      {"[ui]\nlanguage = \"zh\"\n", "common.language.invalid", "ui.language"},
      {"[ui]\nlanguage = 1\n", "expected a string", "ui.language"},
      {"[rerank]\nmin_score = \"0.5\"\n", "expected f32", "rerank.min_score"},
      {"[performance]\nindex_threads = -4\n", "expected u64", "performance.index_threads"},
      {"[web_search]\nmax_results = \"8\"\n", "expected u64", "web_search.max_results"},
      {"[[storage.profiles]]\nname = \"n\"\naccess_key_id = \"k\"\n", "missing field `provider`",
       "storage.profiles[0]"},
      {"[[storage.profiles]]\nprovider = \"AWS_S3\"\nname = \"n\"\nbucket = \"b\"\n"
       "access_key_id = \"k\"\n",
       "unknown variant", "storage.profiles[0].provider"},
      {"[[storage.profiles]]\nprovider = \"s3\"\nname = \"n\"\nbucket = \"b\"\n"
       "access_key_id = \"k\"\n",
       "`aliyun_oss`, `aws_s3`", "storage.profiles[0].provider"},
      {"storage = [[[\"id\", \"n\"]]]\n",
       "invalid length 2, expected struct StorageProfile with "
       "10 elements",
       "storage[0][0]"},
      {"[backup]\nkeep_local = -1\n", "expected u64", "backup.keep_local"},
      {"[decision]\ntimeout_secs = 1.5\n", "expected u64", "decision.timeout_secs"},
      {"[mcp_rag]\ntimeout_secs = \"10\"\n", "expected u64", "mcp_rag.timeout_secs"},
      {"[[mcp_rag.profiles]]\nendpoint = \"/x\"\n", "missing field `id`", "mcp_rag.profiles[0]"},
      {"[[mcp_rag.profiles]]\nid = \"a\"\n", "missing field `name`", "mcp_rag.profiles[0]"},
      {"[[mcp_rag.profiles]]\nid = \"a\"\nname = \"A\"\ncached_tools = 5\n",
       "data did not match any variant of untagged enum ToolsOrJson",
       "mcp_rag.profiles[0].cached_tools"},
      {"[[mcp_rag.profiles]]\nid = \"a\"\nname = \"A\"\ncached_tools = [{ description = \"d\" }]\n",
       "data did not match any variant of untagged enum ToolsOrJson",
       "mcp_rag.profiles[0].cached_tools"},
      {"[[mcp_rag.profiles]]\nid = \"a\"\nname = \"A\"\n"
       "cached_tools = [{ name = \"t\", cluster = \"Knowledge\" }]\n",
       "data did not match any variant of untagged enum ToolsOrJson",
       "mcp_rag.profiles[0].cached_tools"},
      {"[[mcp_rag.profiles]]\nid = \"a\"\nname = \"A\"\ncached_tools = '[1, 2]'\n",
       "expected struct CachedMcpToolStored", "mcp_rag.profiles[0].cached_tools"},
      {"[[mcp_rag.profiles]]\nid = \"a\"\nname = \"A\"\ncached_tools = '[] x'\n",
       "parse error at line 1, column 4", "mcp_rag.profiles[0].cached_tools"},
      {"[[mcp_rag.profiles]]\nid = \"a\"\nname = \"A\"\ncached_tools = '[{\"name\": 1}]'\n",
       "expected a string for `name`", "mcp_rag.profiles[0].cached_tools"},
  };
  for (const auto& c : cases) {
    auto r = read_global_config(c.text);
    // Has to stop the test: calling `error()` on an `expected` that holds a value is undefined
    // behaviour.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind, ConfigErrorKind::TomlDeserialize);
    EXPECT_NE(r.error().detail.find(c.detail), std::string::npos)
        << c.text << " -> " << r.error().detail;
    // The duplicate-field case leaves its path empty and so skips this comparison.
    if (!c.path.empty()) {
      EXPECT_EQ(r.error().key_path, c.path) << c.text;
    }
    // Checks that a line is given at all, even for a fault found inside JSON text; the number
    // itself is not compared in this table.
    EXPECT_TRUE(r.error().line.has_value()) << c.text;
  }
}

// The third line both repeats a key and doubles the `=`, so the expected line is 3 whichever of
// the two is noticed first. Syntax faults carry the same error kind as the typed ones, so callers
// cannot tell them apart by kind.
TEST(ConfigReader, SyntaxErrorsCarryTheirLine) {
  auto r = read_global_config("[vault]\nkeep_originals = true\nkeep_originals = = 3\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ConfigErrorKind::TomlDeserialize);
  ASSERT_TRUE(r.error().line.has_value());
  EXPECT_EQ(*r.error().line, 3u);
  EXPECT_EQ(config_error_message(r.error()).key, "common.config.deserialize_failed");
}

// Passing means that an error comes back at all: for the deeply nested texts, the alternative is a
// stack overflow that ends the whole test process. The nesting limit therefore has to act before
// any recursion follows the input down.
TEST(ConfigReader, BadInputFailsCleanly) {
  // 200000 repetitions of `a.` make a dotted key that would open one nested table per part. The
  // same text serves as a plain key and as a table header, two separate ways of reaching that
  // depth.
  std::string deep_key;
  for (int i = 0; i < 200000; ++i) deep_key += "a.";
  std::string deep_header = "[" + deep_key + "b]\n";
  std::string deep_array = "x = " + std::string(100000, '[') + std::string(100000, ']') + "\n";
  // Combines both kinds of nesting: each of the 1000 rounds opens an inline table and adds a key
  // of four parts, so the depth grows about four times as fast as the number of braces.
  std::string deep_inline;
  for (int i = 0; i < 1000; ++i) deep_inline += "{ a.a.a.a = ";
  // The NUL case passes its length of 8 explicitly, because a string built from the pointer alone
  // would end at the NUL and test a truncated value instead.
  std::string cases[] = {
      "[vault\nkeep_originals = true\n",         // truncated header
      "[chat]\ntemperature = 0.",                // truncated value
      "[chat]\ndisabled_tools = [\"a\", \"b\"",  // truncated array
      "[vault]\n[vault]\n",                      // table given twice
      "[ui]\ntheme = \"a\"\ntheme = \"b\"\n",    // key given twice
      "x = \"unterminated\n",                    //
      deep_key + "b = 1\n",                      // nesting that would exhaust the stack
      deep_header,                               //
      deep_array,                                //
      "x = " + deep_inline + "1\n",              //
      std::string("a = \"\0\"\n", 8),            // a NUL inside a string
  };
  for (const auto& text : cases) {
    auto r = read_global_config(text);
    // Prints the first 60 characters, since some of these inputs are hundreds of kilobytes long.
    ASSERT_FALSE(r.has_value()) << text.substr(0, 60);
    EXPECT_EQ(r.error().kind, ConfigErrorKind::TomlDeserialize);
  }
}

// Covers size where the previous test covers depth: one valid text of 10 MiB that must be read,
// and one of the same size that is wrong from its first character.
TEST(ConfigReader, TenMegabyteFilesAreReadOrRefusedWithoutFault) {
  std::string big = "[vault]\nkeep_originals = true\n[privacy]\n";
  // The text's size ends the loop, while `i` serves to make the keys distinct; a repeated key
  // would be an error even in a section whose keys are skipped.
  for (int i = 0; big.size() < 10 * 1024 * 1024; ++i)
    big += fmt::format("key_{} = \"{}\" # padding\n", i, std::string(64, 'x'));
  auto c = read_ok(big);
  EXPECT_TRUE(c.vault.keep_originals);

  std::string garbage(10 * 1024 * 1024, '=');
  auto r = read_global_config(garbage);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ConfigErrorKind::TomlDeserialize);
}

// Comparing with the whole default record shows that nothing from the text leaked into a known
// field. The mix covers a stray root key, an unknown section, unknown keys in known sections and
// an unknown table below `[embedding]`.
TEST(ConfigReader, UnknownSectionsKeysAndRootValuesAreSkipped) {
  auto c = read_ok(R"(
last_vault = "/somewhere"
[privacy]
telemetry = true
[unknown_section]
x = [1, "two", { three = 3 }]
[server]
secret = "typed by hand"
[embedding]
use_external = true
[embedding.external]
endpoint = "http://x"
[rerank]
use_external = false
)");
  EXPECT_EQ(c, GlobalConfig{});
}

// The expected ids show three situations. Without `[mcp_rag]` both built-in profiles are there;
// with the table but no profiles, or an empty list, there are none; with at least one stored
// profile a missing `default-dataset` is added. `default` is not added in that last situation, so
// a list holding `a` ends as `a`, `default-dataset`.
TEST(ConfigReader, McpProfilesAreCompletedAfterReading) {
  struct Case {
    std::string_view text;
    std::vector<std::string> ids;
  } cases[] = {
      {"", {"default", "default-dataset"}},
      {"[mcp_rag]\ntimeout_secs = 20\n", {}},
      {"[mcp_rag]\nprofiles = []\n", {}},
      {"[[mcp_rag.profiles]]\nid = \"a\"\nname = \"A\"\n", {"a", "default-dataset"}},
      {"[[mcp_rag.profiles]]\nid = \"default-dataset\"\nname = \"D\"\n"
       "[[mcp_rag.profiles]]\nid = \"a\"\nname = \"A\"\n",
       {"default-dataset", "a"}},
      {"[[mcp_rag.profiles]]\nid = \"default\"\nname = \"K\"\n", {"default", "default-dataset"}},
  };
  for (const auto& c : cases) {
    auto cfg = read_ok(c.text);
    std::vector<std::string> ids;
    for (const auto& p : cfg.mcp_rag.profiles) ids.push_back(p.id);
    // Order counts as well: a stored `default-dataset` keeps its place at the front, and an added
    // one goes to the end.
    EXPECT_EQ(ids, c.ids) << c.text;
  }
  // A stored profile with a built-in id keeps its stored fields.
  auto kept = read_ok("[[mcp_rag.profiles]]\nid = \"default-dataset\"\nname = \"Mine\"\n");
  EXPECT_EQ(kept.mcp_rag.profiles[0].name, "Mine");
  EXPECT_TRUE(kept.mcp_rag.profiles[0].cached_tools.empty());
}

// The switch overrides `a`, which asks to be enabled, and `b`, which says nothing.
// `default-dataset` stays enabled because it is added after the switch has been applied; the
// opposite order would turn it off too.
TEST(ConfigReader, TableWideMcpSwitchDisablesStoredProfilesOnly) {
  auto c = read_ok(R"(
[mcp_rag]
enabled = false
[[mcp_rag.profiles]]
id = "a"
name = "A"
enabled = true
[[mcp_rag.profiles]]
id = "b"
name = "B"
)");
  ASSERT_EQ(c.mcp_rag.profiles.size(), 3u);
  EXPECT_FALSE(c.mcp_rag.profiles[0].enabled);
  EXPECT_FALSE(c.mcp_rag.profiles[1].enabled);
  EXPECT_EQ(c.mcp_rag.profiles[2].id, "default-dataset");
  EXPECT_TRUE(c.mcp_rag.profiles[2].enabled);
  EXPECT_EQ(c.mcp_rag.enabled, false);

  // The switch works in one direction: a table-wide `true` does not turn on a profile that is
  // stored as disabled.
  auto on = read_ok(
      "[mcp_rag]\nenabled = true\n[[mcp_rag.profiles]]\nid = \"a\"\nname = \"A\"\n"
      "enabled = false\n");
  EXPECT_FALSE(on.mcp_rag.profiles[0].enabled);
  // Being the first or the sole stored profile does not make it the default one.
  EXPECT_FALSE(on.mcp_rag.profiles[0].is_default);
}

TEST(ConfigReader, CachedToolsReadTheSameFromTablesAndJsonText) {
  auto from_tables = read_ok(R"(
[[mcp_rag.profiles]]
id = "a"
name = "A"
[[mcp_rag.profiles.cached_tools]]
name = "knowledge_user_search"
[[mcp_rag.profiles.cached_tools]]
name = "calc"
description = "adds"
enabled = false
cluster = "web"
extra = 1
[mcp_rag.profiles.cached_tools.input_schema]
type = "object"
required = ["x"]
)");
  // The JSON string has blanks around it and writes `null` where the TOML form leaves `cluster`
  // and `description` out. Both differences must vanish in the record.
  auto from_json = read_ok(R"(
[[mcp_rag.profiles]]
id = "a"
name = "A"
cached_tools = '''  [{"name":"knowledge_user_search","cluster":null,"description":null},
  {"name":"calc","description":"adds","enabled":false,"cluster":"web","extra":1,
   "input_schema":{"type":"object","required":["x"]}}]  '''
)");
  EXPECT_EQ(from_tables, from_json);
  const auto& tools = from_json.mcp_rag.profiles[0].cached_tools;
  ASSERT_EQ(tools.size(), 2u);
  // The text gives no cluster for this tool, so it is worked out from what remains, the name:
  // `knowledge_user_search` falls under `Knowledge`, and further down `dynamic_record_get` falls
  // under `Compute`.
  EXPECT_EQ(tools[0].cluster, McpToolCluster::Knowledge);
  EXPECT_FALSE(tools[0].description);
  EXPECT_EQ(tools[0].input_schema, kEmptyToolInputSchemaJson);
  EXPECT_TRUE(tools[0].enabled);
  EXPECT_EQ(tools[1].cluster, McpToolCluster::Web);
  // The schema is held as compact JSON text with sorted keys: `required` comes before `type`
  // although both sources write `type` first. Without one fixed form the two records could not
  // compare equal.
  EXPECT_EQ(tools[1].input_schema, R"({"required":["x"],"type":"object"})");

  // A JSON `null` is not treated alike everywhere. For `cluster` it counts as absent, but for
  // `input_schema` it is kept as the text `null` and not replaced by the empty schema. A string of
  // blanks is an empty tool list, not a JSON error.
  auto nulls = read_ok(R"(
[[mcp_rag.profiles]]
id = "a"
name = "A"
cached_tools = '[{"name":"dynamic_record_get","input_schema":null}]'
[[mcp_rag.profiles]]
id = "b"
name = "B"
cached_tools = "   "
)");
  EXPECT_EQ(nulls.mcp_rag.profiles[0].cached_tools[0].input_schema, "null");
  EXPECT_EQ(nulls.mcp_rag.profiles[0].cached_tools[0].cluster, McpToolCluster::Compute);
  EXPECT_TRUE(nulls.mcp_rag.profiles[1].cached_tools.empty());
}

// The parsed double is rounded to float, so 0.455 must equal `0.455f` exactly. 1e300 lies far
// above the largest float, about 3.4e38, and becomes infinity without failing the read.
TEST(ConfigReader, FloatsAreNarrowedToSinglePrecision) {
  auto c = read_ok("[rerank]\nmin_score = 0.455\n[decision]\nmin_score = 1e300\n");
  EXPECT_EQ(*c.rerank.min_score, 0.455f);
  EXPECT_TRUE(std::isinf(c.decision.min_score));
}

}  // namespace
}  // namespace lorvex::config
