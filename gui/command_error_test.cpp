// The command error record: its JSON form, the vault error mapping, the configuration loader of
// commands, the rendering in the current display language, and the keys of every shared record
// (texts in both languages, parameters matching their placeholders).
#include "gui/command_error.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/helpers/unicode_text.h"
#include "gui/app_log.h"
#include "infra/i18n/language.h"
#include "infra/i18n/message_keys.h"
#include "infra/testing/message_key_fixture.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace lorvex::gui {
namespace {

// Builds records through the constructors and the two mappings, then checks the plain values they
// return: code, keys, parameters, retry flag and, where it matters, the rendered text. The fixture
// gives each test its own home directory and starts it in English, because a record reads the
// display language at the moment it is built. `record_problem` holds the check that the two
// catalogue tests share: it compares a record's keys and parameter names with the message
// catalogues and returns an empty string when they agree.
class CommandErrorTest : public ::testing::Test {
 protected:
  // Some tests compare against English wording, so the language must be set before the first
  // record is built.
  void SetUp() override { i18n::set_current_language(i18n::Language::English); }
  // Undoes the switch to Chinese that one test makes, so that later tests in the process do not
  // inherit it.
  void TearDown() override { i18n::set_current_language(i18n::Language::English); }
  lorvex::testing::TempDir home;
  // Must stay below `home`: members are initialised in declaration order and this one reads
  // `home.path()`. Destruction runs in reverse, so the environment guard ends before the directory
  // object does.
  lorvex::testing::ScopedEnv home_env{"LORVEX_HOME", home.path().string()};
};

TEST_F(CommandErrorTest, SerialisesAllSevenKeysInKeyOrder) {
  const nlohmann::json plain = serialize_command_error(vault_busy_error());
  // The nine characters are the opening brace, the quoted key `code`, the colon and the value's
  // opening quote.
  EXPECT_EQ(plain.dump().substr(0, 9), R"({"code":")");
  std::vector<std::string> keys;
  for (auto it = plain.begin(); it != plain.end(); ++it) keys.push_back(it.key());
  // `nlohmann::json` keeps object keys sorted, so this is alphabetical order and not the order of
  // the struct's fields. A name sorts before a longer name that starts with it, hence `message`
  // before `message_key`.
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "message", "message_key", "next_step",
                                            "next_step_key", "params", "retryable"}));
  // Needed beside the emptiness check, because a JSON null also reports itself as empty.
  EXPECT_TRUE(plain["params"].is_object());
  EXPECT_TRUE(plain["params"].empty());
  EXPECT_EQ(plain["message"],
            "The Vault has an operation in progress and cannot be switched or "
            "locked yet.");
  EXPECT_EQ(plain["retryable"], false);

  // The counterpart with a parameter: the path has to arrive both in `params` and inside the
  // rendered message.
  const CommandError not_found =
      map_vault_error(vault::VaultError::not_found("/data/missing.vault"));
  const nlohmann::json j = serialize_command_error(not_found);
  EXPECT_EQ(j["code"], "NOT_FOUND");
  EXPECT_EQ(j["params"], (nlohmann::json{{"path", "/data/missing.vault"}}));
  EXPECT_NE(j["message"].get<std::string>().find("/data/missing.vault"), std::string::npos);
}

TEST_F(CommandErrorTest, MapsEveryVaultErrorKind) {
  struct Case {
    vault::VaultError error;
    const char* code;
    std::string_view key;
    bool retryable;
  };
  // `not_found` has its code and path checked in the serialisation test above. The
  // invalid-operation rows share one code and differ only in the message key, which is derived
  // from the operation code: PARSER_LIMIT gives `backend.operation.parser_limit`.
  const Case cases[] = {
      {vault::VaultError::already_exists("/x"), "ALREADY_EXISTS",
       i18n::keys::backend::error::already_exists_70c8844ae4, false},
      {vault::VaultError::credential({}), "KEYCHAIN_UNAVAILABLE",
       i18n::keys::backend::error::keychain_unavailable_a0a4d9f0ba, true},
      {vault::VaultError::database(sqlite::Error{}), "DATABASE_ERROR",
       i18n::keys::backend::error::database_error_6c0764c0db, true},
      {vault::VaultError::integrity("bad"), "VAULT_INTEGRITY_FAILED",
       i18n::keys::backend::error::vault_integrity_failed_efda488f66, false},
      {vault::VaultError::invalid_operation("PARSER_LIMIT", "too big"), "INVALID_OPERATION",
       "backend.operation.parser_limit", false},
      {vault::VaultError::invalid_operation("VAULT_LOCKED", "held"), "INVALID_OPERATION",
       "backend.operation.vault_locked", false},
      // Exact, case-sensitive: anything else is the generic text.
      {vault::VaultError::invalid_operation("parser_limit", "x"), "INVALID_OPERATION",
       i18n::keys::backend::error::invalid_operation_b7638e8bac, false},
      {vault::VaultError::invalid_operation("DOCUMENT_NOT_FOUND", "x"), "INVALID_OPERATION",
       i18n::keys::backend::error::invalid_operation_b7638e8bac, false},
      {vault::VaultError::io(std::make_error_code(std::errc::permission_denied)), "IO_ERROR",
       i18n::keys::backend::error::io_error_a1ac6baaaf, true},
  };
  for (const auto& c : cases) {
    const CommandError e = map_vault_error(c.error);
    EXPECT_EQ(e.code, c.code) << c.key;
    EXPECT_EQ(e.message_key, c.key);
    EXPECT_EQ(e.retryable, c.retryable) << c.key;
    // The cause's own text never reaches the record.
    EXPECT_EQ(e.message.find("too big"), std::string::npos);
  }
  // Database and I/O causes go to the log file instead.
  const std::string log = lorvex::testing::read_file(log_dir() / "lorvex.log");
  // Mapping the database and I/O rows in the loop wrote these lines, so the log is read only
  // afterwards. Matching from the closing bracket keeps the check independent of what stands
  // before it on the line.
  EXPECT_NE(log.find("] vault database failed: database error"), std::string::npos) << log;
  EXPECT_NE(log.find("] vault io failed: io error"), std::string::npos) << log;
}

// The keys of a record against the catalogues, with the parameters the record carries.
std::string record_problem(const CommandError& e) {
  i18n::PlaceholderNames params;
  // Only the names count here; the values play no part in matching placeholders.
  for (const auto& [name, value] : e.params) params.insert(name);
  // Both keys are checked against the same parameter set, since a record has one `params` for its
  // two texts.
  return i18n::message_keys_problem({e.message_key, e.next_step_key}, params);
}

TEST_F(CommandErrorTest, EveryKnownOperationCodeHasItsOwnKeyWithTextsInBothLanguages) {
  const std::vector<std::string_view> codes = known_invalid_operation_codes();
  // With an empty list the loop below would pass without checking anything.
  ASSERT_FALSE(codes.empty());
  for (std::string_view code : codes) {
    const std::string_view key = invalid_operation_message_key(code);
    // This also proves that a listed code does not fall back to the generic key, which has a
    // different form.
    EXPECT_EQ(key, "backend.operation." + helpers::ascii_lower(code)) << code;
    // Sends the same code through the whole mapping, so the lookup function and the record cannot
    // drift apart unnoticed.
    const CommandError e =
        map_vault_error(vault::VaultError::invalid_operation(std::string(code), "detail"));
    EXPECT_EQ(e.message_key, key) << code;
    EXPECT_EQ(record_problem(e), "") << code;
  }
}

TEST_F(CommandErrorTest, EverySharedRecordHasTextsInBothLanguagesForItsParameters) {
  using platform::SecretError;
  using vault::VaultError;
  // Carries both a configuration key and a reason, the two things the INVALID_INPUT record has to
  // name.
  const config::ConfigError bad_value =
      config::invalid_value_error("ui.theme", "common.config.choice_value");
  // A new shared constructor has to be added to this list by hand to be covered. The unknown
  // operation code is here to reach the generic invalid-operation text.
  const CommandError records[] = {
      command_not_built_error("docs_list"),
      worker_failed_error("backend.error.vault_maintenance_worker_failed"),
      vault_busy_error(),
      vault_not_open_error(),
      io_error_record(),
      invalid_input_error(i18n::keys::backend::error::invalid_input_0c45dc1afb),
      config_load_error(),
      config_save_error(config::io_error("disk full")),
      invalid_config_input_error(bad_value),
      secret_error_to_command_error(SecretError::message(platform::kOpCliNotFound)),
      secret_error_to_command_error(SecretError::message(platform::kOpLockedOrDenied)),
      secret_error_to_command_error(SecretError::not_found()),
      map_vault_error(VaultError::already_exists("/x")),
      map_vault_error(VaultError::not_found("/x")),
      map_vault_error(VaultError::credential({})),
      map_vault_error(VaultError::database(sqlite::Error{})),
      map_vault_error(VaultError::integrity("bad")),
      map_vault_error(VaultError::invalid_operation("NOT_A_KNOWN_CODE", "x")),
      map_vault_error(VaultError::io(std::make_error_code(std::errc::permission_denied))),
  };
  for (const CommandError& e : records) EXPECT_EQ(record_problem(e), "") << e.code;
}

TEST_F(CommandErrorTest, RendersInTheCurrentLanguageWithTheSameKeys) {
  const CommandError en = vault_not_open_error();
  // `en` was rendered before this switch and keeps its English text; only records built from here
  // on are Chinese.
  i18n::set_current_language(i18n::Language::Chinese);
  const CommandError zh = vault_not_open_error();
  EXPECT_NE(en.message, zh.message);
  // The keys are independent of the language, which lets a page render the texts itself.
  EXPECT_EQ(en.message_key, zh.message_key);
  EXPECT_EQ(en.next_step_key, zh.next_step_key);
  EXPECT_TRUE(zh.retryable);
}

TEST_F(CommandErrorTest, NotBuiltNamesTheCommand) {
  const CommandError e = command_not_built_error("docs_list");
  EXPECT_EQ(e.code, "COMMAND_NOT_BUILT");
  EXPECT_FALSE(e.retryable);
  // `at` throws when the parameter is missing, which fails the test.
  EXPECT_EQ(e.params.at("command"), "docs_list");
  EXPECT_NE(e.message.find("docs_list"), std::string::npos);
}

TEST_F(CommandErrorTest, SecretFailuresMapToTheirThreeCodes) {
  using platform::SecretError;
  // The message is spelled out instead of using the platform constant, so a change to the
  // constant's text shows up here.
  const CommandError missing =
      secret_error_to_command_error(SecretError::message("op:cli_not_found"));
  EXPECT_EQ(missing.code, "OP_CLI_NOT_FOUND");
  EXPECT_FALSE(missing.retryable);
  const CommandError locked =
      secret_error_to_command_error(SecretError::message("op:locked_or_denied"));
  EXPECT_EQ(locked.code, "OP_LOCKED_OR_DENIED");
  EXPECT_TRUE(locked.retryable);
  EXPECT_EQ(locked.message_key, "gui.error.op_locked_or_denied");
  // `op:other` shares the prefix of the two fixed messages but equals neither, so it must take the
  // fallback. The last error imitates a cause text that quotes a key; neither the message nor
  // `params` may repeat it.
  for (const SecretError& other : {SecretError::not_found(), SecretError::message("op:other"),
                                   SecretError::other("sk-live-123 rejected")}) {
    const CommandError e = secret_error_to_command_error(other);
    EXPECT_EQ(e.code, "KEYCHAIN_ERROR");
    EXPECT_TRUE(e.retryable);
    EXPECT_EQ(e.message.find("sk-live"), std::string::npos);
    EXPECT_TRUE(e.params.empty());
  }
}

TEST_F(CommandErrorTest, CommandConfigurationFollowsTheInUseFlag) {
  // Invalid TOML reveals whether the file is read at all: a load that parses it has to fail.
  home.write("config.toml", "this is = = not toml [");
  // Not in use: the defaults, the broken file untouched.
  auto defaults = load_config_for_command(false);
  // Stops the test here on failure, because dereferencing an `expected` that holds an error is
  // undefined.
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->performance.accelerator, "auto");
  auto broken = load_config_for_command(true);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, "CONFIG_LOAD_FAILED");
  EXPECT_TRUE(broken.error().retryable);
  // A failed load must leave the user's file byte for byte as it was.
  EXPECT_EQ(lorvex::testing::read_file(home / "config.toml"), "this is = = not toml [");
}

}  // namespace
}  // namespace lorvex::gui
