/*
 * Checks loading end to end: each test sets up an app home (or the lack of one), writes a
 * config.toml where it needs one, calls load_global_config and inspects the record or the error.
 * The failure cases follow an error through to its message key, and the size test also through its
 * log description. The fixtures are scoped objects that must be alive during the load, because the
 * loader looks up the app home on every call.
 */
#include "infra/config/config_load.h"

#include <gtest/gtest.h>

#include "infra/testing/app_home_fixture.h"

namespace lorvex::config {
namespace {

TEST(ConfigLoad, MissingFileGivesTheDefaultRecordAndCreatesNothing) {
  ScopedAppHome home;
  auto cfg = load_global_config();
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(*cfg, GlobalConfig{});
  // Loading must not write a default file into the home.
  EXPECT_TRUE(home.entries().empty());
}

TEST(ConfigLoad, FailuresAndTheirMessages) {
  // In the last case the two TOML lines take 20 bytes, the '#' run kMaxConfigFileBytes - 20 and
  // the final newline 1, which makes the limit plus one.
  struct Case {
    std::string_view name;
    std::string content;  // written as config.toml; "<dir>" makes it a folder
    ConfigErrorKind kind;
    std::string_view message_key;
  } cases[] = {
      {"folder", "<dir>", ConfigErrorKind::Io, "common.config.io_failed"},
      {"invalid UTF-8", "[ui]\ntheme = \"\xFF\xFE\"\n", ConfigErrorKind::Io,
       "common.config.io_failed"},
      {"truncated in a string", "[ui]\ntheme = \"da", ConfigErrorKind::TomlDeserialize,
       "common.config.deserialize_failed"},
      {"truncated in a header", "[ui]\ntheme = \"dark\"\n[cha", ConfigErrorKind::TomlDeserialize,
       "common.config.deserialize_failed"},
      {"syntax", "[ui]\ntheme = \n", ConfigErrorKind::TomlDeserialize,
       "common.config.deserialize_failed"},
      {"wrong type", "[process]\njobs = \"four\"\n", ConfigErrorKind::TomlDeserialize,
       "common.config.deserialize_failed"},
      {"duplicate key", "[ui]\ntheme = \"a\"\ntheme = \"b\"\n", ConfigErrorKind::TomlDeserialize,
       "common.config.deserialize_failed"},
      // Sound TOML, one byte past the size limit: refused before it is parsed.
      {"one byte too large",
       "[ui]\ntheme = \"dark\"\n" + std::string(kMaxConfigFileBytes - 20, '#') + "\n",
       ConfigErrorKind::Io, "common.config.io_failed"},
  };
  for (const auto& c : cases) {
    // A fixture for each case, since the first makes config.toml a folder where later ones write a
    // file.
    ScopedAppHome home;
    // A folder passes the loader's existence check, so the failure comes from reading it and is an
    // Io error, not the default record.
    if (c.content == "<dir>") {
      std::filesystem::create_directories(home.file("config.toml"));
    } else {
      home.write("config.toml", c.content);
    }
    auto cfg = load_global_config();
    ASSERT_FALSE(cfg.has_value()) << c.name;
    EXPECT_EQ(cfg.error().kind, c.kind) << c.name;
    EXPECT_EQ(config_error_message(cfg.error()).key, c.message_key) << c.name;
  }
}

// The limit itself is still read, and the refusal of a larger file names the limit.
TEST(ConfigLoad, TheSizeLimitIsInclusiveAndNamedInTheRefusal) {
  ScopedAppHome home;
  const std::string head = "[ui]\ntheme = \"dark\"\n";
  // Pads with a TOML comment to the exact limit: 16777216 bytes less 20 for the head and 1 for the
  // newline leaves 16777195 '#' characters.
  const std::string at_limit =
      head + std::string(kMaxConfigFileBytes - head.size() - 1, '#') + "\n";
  ASSERT_EQ(at_limit.size(), kMaxConfigFileBytes);
  home.write("config.toml", at_limit);
  auto cfg = load_global_config();
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->ui.theme, "dark");
  // One more newline keeps the text valid TOML, so only its size can cause the refusal.
  home.write("config.toml", at_limit + "\n");
  cfg = load_global_config();
  ASSERT_FALSE(cfg.has_value());
  // The limit reaches this text through the read error's message, which the loader stores as the
  // detail of the Io error.
  EXPECT_NE(describe_config_error(cfg.error()).find(std::to_string(kMaxConfigFileBytes)),
            std::string::npos)
      << describe_config_error(cfg.error());
}

TEST(ConfigLoad, NoAppHomeIsDirectoryUnavailable) {
  ScopedNoAppHome none;
  auto cfg = load_global_config();
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().kind, ConfigErrorKind::DirectoryUnavailable);
}

TEST(ConfigLoad, OlderDecisionModelNamesAreReplacedInTheRecordOnly) {
  // The last three rows must come back unchanged: a different case, a trailing space and a mere
  // prefix show that whole names are compared byte for byte.
  struct Case {
    std::string_view stored;
    std::string_view loaded;
  } cases[] = {{"rerank", "gte-multilingual-reranker-base"},
               {"zaz-1.13-free", "zaz-1.13"},
               {"Rerank", "Rerank"},
               {"zaz-1.13-free ", "zaz-1.13-free "},
               {"zaz", "zaz"}};
  for (const auto& c : cases) {
    ScopedAppHome home;
    std::string text = "[decision]\nmodel = \"" + std::string(c.stored) + "\"\n";
    home.write("config.toml", text);
    auto cfg = load_global_config();
    ASSERT_TRUE(cfg.has_value());
    EXPECT_EQ(cfg->decision.model, c.loaded);
    // Comparing the file with what was written shows that the new name exists only in the loaded
    // record.
    EXPECT_EQ(home.read("config.toml"), text);
  }
}

TEST(ConfigLoad, AppHomeVariableIsUsedUnchanged) {
  ScopedAppHome home;
  EXPECT_EQ(config_file_path(), home.path() / "config.toml");
}

}  // namespace
}  // namespace lorvex::config
