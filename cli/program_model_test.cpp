// `lorvex model`: provider configurations of a vault through the real program, their keys in the
// secret store (its file form in the program's home) and `provider.default` in config.toml, and
// connection tests against a model server on 127.0.0.1.
#include <gtest/gtest.h>

#include "cli/testing/program_fixture.h"
#include "testing/http_server.h"

namespace lorvex::cli {
namespace {

using lorvex::testing::HttpServer;
using test::run_lorvex;

// Runs the real program against one new vault per test and checks what each command leaves behind:
// the exit code and printed text, the provider_config rows read straight from the database, and
// the config file. gtest builds a fresh fixture for each test, so providers do not carry over
// between tests. Within a test the commands share the vault, and later steps rely on what earlier
// ones stored.
class ModelCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    test::quiet_update_check(dir_);
    opts_ = test::in_home(dir_);
    // No session bus: keys go to the secret file of the program's home.
    opts_.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent";
    // A fatal failure in SetUp keeps gtest from running the test body, so no test goes on without
    // its vault.
    ASSERT_EQ(run_lorvex({"vault", "init", "kb.vault"}, opts_).exit_code, 0);
  }

  // "model <sub> kb.vault <rest...>" from {sub, rest...}.
  test::RunResult model(std::vector<std::string> args, std::string stdin_text = "") {
    // The first element has to be the subcommand: at(0) throws on an empty list. The vault name
    // goes in behind it, so {"add", "a", "--key", "k"} runs as "model add kb.vault a --key k".
    std::vector<std::string> full{"model", args.at(0), "kb.vault"};
    full.insert(full.end(), args.begin() + 1, args.end());
    // Works on a copy, so the typed input of one call does not leak into the next through opts_.
    auto o = opts_;
    o.stdin_text = std::move(stdin_text);
    return run_lorvex(full, o);
  }

  // Reads the database itself rather than the program's own report. Values come back as text, so a
  // set flag is compared with "1".
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    return test::query_rows(dir_ / "kb.vault", sql);
  }
  // Reads the file anew on each call, so an expectation sees it as the last command left it.
  std::string config() { return lorvex::testing::read_file(dir_ / "home/config.toml"); }

  lorvex::testing::TempDir dir_;
  test::RunOptions opts_;
};

TEST_F(ModelCommands, ListAddAndOptions) {
  auto empty = model({"list"});
  EXPECT_EQ(empty.exit_code, 0) << empty.err;
  EXPECT_NE(empty.out.find("No remote AI model services are currently configured"),
            std::string::npos);
  EXPECT_NE(empty.out.find("The local chat model is managed by the desktop client"),
            std::string::npos);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string stdin_text;
    int exit_code;
    std::string out_or_err;  // a part of what it printed
  };
  // The order matters because all cases share one vault. The last one needs the "emb" row stored
  // just before it as an embedding provider: without --model-type the second add means a chat
  // provider, and that clash is refused. A --key with no value after it is reported as an unknown
  // argument, and a missing key at end of input ends in the usage text, while a blank line is
  // accepted as an answer.
  const Case cases[] = {
      {"unknown option stores nothing",
       {"add", "a", "--model", "m", "--color", "red"},
       "",
       2,
       "unknown argument: --color"},
      {"value missing", {"add", "a", "--key"}, "", 2, "unknown argument: --key"},
      {"no name", {"add"}, "", 2, "usage: lorvex model add"},
      {"key read fails at end of input", {"add", "a"}, "", 2, "usage: lorvex model add"},
      {"local type asks for no key",
       {"add", "here", "--type", "local", "--model", "q"},
       "",
       0,
       "provider 'here' configured successfully"},
      {"blank key answer",
       {"add", "blank", "--endpoint", "https://api.example.com/v1"},
       "   \n",
       0,
       "provider 'blank' configured successfully"},
      {"bad numbers are dropped",
       {"add", "emb", "--model-type", "embedding", "--dimensions", "12x", "--thinking-effort",
        "extreme", "--key", "sk-first-7Q2Z"},
       "",
       0,
       "configured successfully"},
      {"a name held by another type",
       {"add", "emb", "--key", "k2"},
       "",
       1,
       "failed to save provider config"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = model(c.args, c.stdin_text);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    // Both streams are joined, so the table does not say which of them carries the text.
    EXPECT_NE((r.out + r.err).find(c.out_or_err), std::string::npos) << r.out << r.err;
  }
  // No row "a" may exist, which shows that the refused adds stored nothing. IFNULL makes a NULL
  // visible as 'none': "12x" and "extreme" were dropped rather than stored or turned into 12.
  // "emb" is still an embedding provider after the refused second add.
  EXPECT_EQ(rows("SELECT name, provider_type, model_type, IFNULL(dimensions, 'none'), "
                 "IFNULL(thinking_effort, 'none') FROM provider_config ORDER BY name"),
            (std::vector<std::vector<std::string>>{
                {"blank", "openai_compatible", "chat", "none", "none"},
                {"emb", "openai_compatible", "embedding", "none", "none"},
                {"here", "local", "chat", "none", "none"}}));
  // The same name and type updates the row and keeps its id.
  const std::string id = rows("SELECT id FROM provider_config WHERE name='blank'")[0][0];
  // The type is again the default chat, as in the stored row, so this is an update and not a
  // clash. The key comes as an option, so no input is needed.
  auto again = model({"add", "blank", "--key", "sk-third-9X4W", "--active", "--vision"});
  EXPECT_NE(again.out.find("(id: " + id + ")"), std::string::npos) << again.out;
  EXPECT_EQ(rows("SELECT is_active, supports_vision FROM provider_config WHERE name='blank'"),
            (std::vector<std::vector<std::string>>{{"1", "1"}}));
  // No key ever reaches the vault, the config or the output.
  for (std::string_view key : {"sk-first-7Q2Z", "sk-third-9X4W"}) {
    // The write-ahead log is searched too, because SQLite can keep fresh pages there before they
    // move into the main file. It may be gone once the last connection closes, hence the check for
    // existence.
    for (const char* file : {"kb.vault", "kb.vault-wal", "home/config.toml"}) {
      if (!std::filesystem::exists(dir_ / file)) continue;
      EXPECT_EQ(lorvex::testing::read_file(dir_ / file).find(key), std::string::npos) << file;
    }
    EXPECT_EQ(again.out.find(key), std::string::npos);
  }
  auto listed = model({"list"});
  EXPECT_EQ(listed.exit_code, 0);
  // The three are "blank", "emb" and "here"; the provider of type local is counted as well.
  EXPECT_NE(listed.out.find("3 remote service provider(s) configured"), std::string::npos)
      << listed.out;
  // "emb" and "here" were added without --endpoint.
  EXPECT_NE(listed.out.find("<No endpoint URL>"), std::string::npos);
}

TEST_F(ModelCommands, SelectDisableDeleteAndVision) {
  // One provider of each model type, because select treats the two differently.
  ASSERT_EQ(model({"add", "chat-a", "--key", "ka"}).exit_code, 0);
  ASSERT_EQ(model({"add", "vec", "--model-type", "embedding", "--key", "kv"}).exit_code, 0);
  auto chosen = model({"select", "chat-a"});
  EXPECT_EQ(chosen.exit_code, 0) << chosen.err;
  EXPECT_NE(chosen.out.find("[chat] active provider set to 'chat-a'"), std::string::npos);
  EXPECT_NE(config().find("default = \"chat-a\""), std::string::npos) << config();
  // Selecting an embedding provider reports its own type but leaves the default in config.toml on
  // the chat provider.
  auto embedding = model({"select", "vec"});
  EXPECT_NE(embedding.out.find("[embedding] active provider set to 'vec'"), std::string::npos);
  EXPECT_NE(config().find("default = \"chat-a\""), std::string::npos);
  // The exit codes differ: 2 for the reserved word "local" and for a missing name, 1 for a name
  // that no provider has.
  EXPECT_EQ(model({"select", "local"}).exit_code, 2);
  EXPECT_EQ(model({"select", "nobody"}).exit_code, 1);
  EXPECT_EQ(model({"select"}).exit_code, 2);

  struct Vision {
    std::vector<std::string> args;
    int exit_code;
  };
  // Only the exact lower-case "on" passes in this table. A wrong, missing or extra word exits with
  // 2, an unknown provider with 1.
  for (const Vision& v : std::vector<Vision>{{{"vision", "chat-a", "on"}, 0},
                                             {{"vision", "chat-a", "On"}, 2},
                                             {{"vision", "chat-a"}, 2},
                                             {{"vision", "chat-a", "off", "x"}, 2},
                                             {{"vision", "nobody", "on"}, 1}}) {
    EXPECT_EQ(model(v.args).exit_code, v.exit_code) << v.args.back();
  }
  // Still 1 after the refused "off" with its extra word, so a refused command changes nothing.
  EXPECT_EQ(rows("SELECT supports_vision FROM provider_config WHERE name='chat-a'")[0][0], "1");

  // Deleting by id leaves the default's name; deleting by name clears it.
  const std::string vec_id = rows("SELECT id FROM provider_config WHERE name='vec'")[0][0];
  EXPECT_EQ(model({"delete", vec_id}).exit_code, 0);
  EXPECT_NE(config().find("default = \"chat-a\""), std::string::npos);
  auto gone = model({"delete", "chat-a"});
  EXPECT_EQ(gone.exit_code, 0) << gone.err;
  EXPECT_EQ(config().find("default = \"chat-a\""), std::string::npos) << config();
  // The row is already gone, so the same delete now fails.
  EXPECT_EQ(model({"delete", "chat-a"}).exit_code, 1);
  EXPECT_TRUE(rows("SELECT id FROM provider_config").empty());

  // Sets both marks, is_active in the vault through --active and the default in config.toml
  // through select, so that the checks below can show disable clearing both.
  ASSERT_EQ(model({"add", "b", "--key", "kb", "--active"}).exit_code, 0);
  ASSERT_EQ(model({"select", "b"}).exit_code, 0);
  auto off = model({"disable"});
  EXPECT_EQ(off.exit_code, 0);
  EXPECT_EQ(rows("SELECT is_active FROM provider_config WHERE name='b'")[0][0], "0");
  EXPECT_EQ(config().find("default = \"b\""), std::string::npos);
}

TEST_F(ModelCommands, ConnectionTests) {
  HttpServer ok(HttpServer::fixed(
      200,
      R"({"id":"c","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"hi"},"finish_reason":"stop"}]})",
      {{"Content-Type", "application/json"}}));
  HttpServer broken(HttpServer::fixed(500, R"({"error":{"message":"model is down"}})"));
  ASSERT_EQ(model({"add", "near", "--endpoint", ok.url("/v1"), "--model", "m"}, "\n").exit_code, 0);
  ASSERT_EQ(model({"add", "down", "--endpoint", broken.url("/v1"), "--model", "m"}, "\n").exit_code,
            0);
  ASSERT_EQ(model({"add", "far", "--endpoint", "https://api.example.com/v1"}, "\n").exit_code, 0);
  // Names under .invalid are reserved and never resolve, so the network failure does not depend on
  // the machine's connection.
  ASSERT_EQ(model({"add", "keyed", "--endpoint", "https://api.invalid/v1", "--key", "sk-keyed-5T"})
                .exit_code,
            0);
  ASSERT_EQ(model({"add", "here", "--type", "local"}).exit_code, 0);
  ASSERT_EQ(model({"add", "nowhere", "--key", "k"}).exit_code, 0);
  struct Case {
    const char* target;
    int exit_code;
    std::string text;
  };
  // Exit code 1 stands for a test that was tried and failed or a backend that is unavailable, 2
  // for a provider that is unknown or has no endpoint, 4 for a missing key.
  const Case cases[] = {
      {"near", 0, "Provider 'near': connectivity test passed (status: 200)"},
      {"down", 1, "Provider 'down': server returned error status 500"},
      {"far", 4, "API key not set in the credential store for provider 'far'"},
      // Its stored key is found, so the test goes as far as the network.
      {"keyed", 1, "Provider 'keyed': network connectivity failed"},
      {"here", 1, "Provider 'here': local backend unavailable"},
      {"nowhere", 2, "Provider 'nowhere' has no endpoint configured"},
      {"nobody", 2, "Provider 'nobody' not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = model({"test", c.target});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.text), std::string::npos) << r.out << r.err;
  }
  // Shows that the pass for "near" came from a real request. The exact number of requests is left
  // open.
  EXPECT_GE(ok.request_count(), 1u);
}

}  // namespace
}  // namespace lorvex::cli

namespace lorvex::cli {
namespace {

TEST(OrtProbe, ReportsTheRuntimeOrWhyThereIsNone) {
  const char* lib = std::getenv("ORT_DYLIB_PATH");
  // Without the library the test fails instead of being skipped, so the environment has to be set
  // up first.
  ASSERT_TRUE(lib != nullptr && std::filesystem::exists(lib))
      << "ORT_DYLIB_PATH does not name the ONNX Runtime library (source scripts/env.sh)";
  lorvex::testing::TempDir dir;
  auto opts = test::in_home(dir);
  auto probed = test::run_lorvex({"ort", "probe"}, opts);
  EXPECT_EQ(probed.exit_code, 0) << probed.err;
  // The whole output is compared, so a change to any word or line of the report has to be made
  // here too.
  EXPECT_EQ(probed.out,
            "ONNX Runtime API level: 1.24.x (the minimum this build requires)\n"
            "Runtime: " +
                std::string(lib) +
                "\n"
                "DirectML execution provider: unavailable (inference falls back to CPU)\n"
                "Minimal tensor round-trip: ok [1.0, 2.0, 3.0, 4.0]\n");

  // A path inside the new temporary directory, where nothing creates such a file. The error has to
  // go to standard error alone, with standard output empty.
  opts.env["ORT_DYLIB_PATH"] = (dir.path() / "no-such-library.so").string();
  auto missing = test::run_lorvex({"ort", "probe"}, opts);
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "ONNX Runtime unavailable: ONNX Runtime 引擎尚未安装\n");

  // The options still name the missing library, so a probe that ran would print "ONNX Runtime"
  // again. Its absence shows that the extra word is refused before the library is looked for.
  auto extra = test::run_lorvex({"ort", "probe", "now"}, opts);
  EXPECT_EQ(extra.exit_code, 2);
  EXPECT_EQ(extra.err.find("ONNX Runtime"), std::string::npos);
}

}  // namespace
}  // namespace lorvex::cli
