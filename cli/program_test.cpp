// The program's entry, command table, dispatcher, command list and help, run as the real binary
// where the behaviour is the process's (exit codes, streams) and called directly where it is
// text (the help of one area).
#include <gtest/gtest.h>

#include <set>

#include "cli/command_table.h"
#include "cli/dispatcher.h"
#include "cli/testing/program_runner.h"
#include "infra/llama/probe_child.h"
#include "testing/temp_dir.h"

namespace lorvex::cli {
namespace {

using test::lines_of;
using test::run_lorvex;
using test::RunOptions;

// Both variables and the working directory point at the same folder, so a relative argument such
// as v/kb.vault resolves inside it and a config.toml written there is the one the program reads.
// The options copy only the path, so the TempDir has to stay in scope while they are in use.
RunOptions home_at(const lorvex::testing::TempDir& home) {
  RunOptions o;
  o.env["LORVEX_HOME"] = home.path().string();
  o.env["HOME"] = home.path().string();
  o.cwd = home.path();
  return o;
}

// A row may have several usage variants, and the usage list prints one line for each, so this sum,
// not the row count, matches its length.
std::size_t count_variants() {
  std::size_t n = 0;
  for (const auto& row : command_table()) n += row.usage.size();
  return n;
}

TEST(CommandTable, RowsAndTokenKinds) {
  const auto table = command_table();
  // A new command changes both totals: 51 rows and 80 variants here, and the 81 lines (header plus
  // 80) that the usage-error test expects.
  ASSERT_EQ(table.size(), 51u);
  EXPECT_EQ(count_variants(), 80u);
  std::set<std::pair<std::string_view, std::string_view>> words;
  for (const auto& row : table) {
    EXPECT_FALSE(row.usage.empty()) << row.area << " " << row.sub;
    // insert().second is false for a pair already in the set, so two rows with the same area and
    // sub fail here.
    EXPECT_TRUE(words.insert({row.area, row.sub}).second) << row.area << " " << row.sub;
    for (const auto& variant : row.usage) {
      for (const auto& token : variant) {
        if (token.text == "<doc_id>") {
          // wiki push is the one exception: its <doc_id> must stay Plain, while the same text in
          // other rows must be DocumentId.
          const bool plain = row.area == "wiki" && row.sub == "push";
          EXPECT_EQ(token.kind, plain ? TokenKind::Plain : TokenKind::DocumentId) << row.sub;
        } else if (token.text == "<source_id>") {
          EXPECT_EQ(token.kind, TokenKind::SourceId);
        } else {
          // This branch also covers placeholders such as <vault>, so a new token kind needs its
          // own branch above.
          EXPECT_EQ(token.kind, TokenKind::Plain) << token.text;
        }
      }
    }
  }
  // These rows are picked by position, so a row inserted before them shifts the indexes. Being
  // unlisted hides a row from the per-area help but not from the usage list, which still prints
  // settings and ort probe.
  EXPECT_FALSE(table[47].listed);  // settings
  EXPECT_FALSE(table[48].listed);  // ort probe
  EXPECT_TRUE(table[49].sub.empty());
  EXPECT_EQ(table[50].sub, "check");
}

TEST(CommandTable, HelpTextPerArea) {
  struct Case {
    std::optional<std::string_view> area;
    std::size_t command_lines;
    bool has_notes;
  };
  // An unknown area and an unlisted one give the same result: the header line with no commands
  // under it.
  const Case cases[] = {
      {"docs", 18, true}, {"account", 4, true}, {"nonsense", 0, false}, {"settings", 0, false}};
  for (const auto& c : cases) {
    const std::string help = print_help(c.area);
    const auto lines = lines_of(help);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "Commands (" + std::string(*c.area) +
                            "; session commands omit the knowledge base path):");
    std::size_t commands = 0;
    // Counting starts after the header and stops at the first blank line, so notes set off by a
    // blank line are not taken for commands. The space after the area name keeps a longer word
    // with the same beginning from matching.
    for (std::size_t i = 1; i < lines.size() && !lines[i].empty(); ++i) {
      if (lines[i].starts_with("  " + std::string(*c.area) + " ")) ++commands;
    }
    EXPECT_EQ(commands, c.command_lines) << *c.area;
    // Inside a session the vault is already open and the program name is not typed, so neither may
    // be left over from the usage variants.
    EXPECT_EQ(help.find("<vault>"), std::string::npos);
    EXPECT_EQ(help.find("lorvex "), std::string::npos);
    if (!c.has_notes) {
      // With no notes the text is exactly the header plus the rows, so for nonsense it is one
      // line.
      EXPECT_EQ(lines.size(), 1 + c.command_lines) << help;
    }
  }
  const std::string docs = print_help("docs");
  // The ten notes follow the rows, in order.
  EXPECT_LT(docs.find("docs rm <doc_id>"), docs.find("Category notes:"));
  EXPECT_LT(docs.find("Category notes:"), docs.find("Esc or q: exit without removing"));

  // Each command family names its exit codes after its rows.
  for (std::string_view area : {"process", "model", "account", "wiki", "jobs"}) {
    const std::string help = print_help(area);
    EXPECT_NE(help.find("\n  Exit codes: 0 success"), std::string::npos) << area;
  }
  EXPECT_NE(print_help("process").find("4 the provider's API key"), std::string::npos);
  EXPECT_NE(print_help("wiki").find("7 another runner holds the task"), std::string::npos);

  const std::string all = print_help(std::nullopt);
  // settings appears in the full help although its own row is unlisted.
  EXPECT_NE(all.find("\n  settings\n  help [area]\n  exit|quit\n\nTip: "), std::string::npos);
  EXPECT_EQ(all.find("ort probe"), std::string::npos);  // unlisted rows stay out of the help
  EXPECT_NE(all.find("\n  update check"), std::string::npos);
}

TEST(ProgramEntry, CommandListAndUsageErrors) {
  lorvex::testing::TempDir home;
  const auto opts = home_at(home);
  // Among the causes covered are a missing or surplus argument, a word in the wrong case, and
  // --llama-probe in any place but the first. -v takes its value only as a separate argument,
  // whereas --vault= is accepted as an option, as the next test shows.
  struct Case {
    std::vector<std::string> args;
  };
  // Each prints the whole command list on standard error and ends with 2.
  const Case cases[] = {
      {{"vault"}},
      {{"VAULT", "init"}},
      {{"-v"}},
      {{"--vault", "a", "b"}},
      {{"x", "--llama-probe"}},
      {{"vault", "init", "a", "b"}},
      {{"vault", "check", "a", "b"}},
      {{"settings", "now"}},
      {{"settings", "", "x"}},
      {{"ort", "probe", "x"}},
      {{"model", "list"}},
      {{"-v=kb.vault"}},
      {{"help"}},
  };
  for (const auto& c : cases) {
    const auto r = run_lorvex(c.args, opts);
    EXPECT_EQ(r.exit_code, 2) << c.args[0];
    EXPECT_TRUE(r.out.empty()) << c.args[0] << ": " << r.out;
    const auto lines = lines_of(r.err);
    ASSERT_EQ(lines.size(), 81u) << c.args[0] << ": " << r.err;
    EXPECT_EQ(lines[0], "Lorvex CLI - available commands:");
    EXPECT_EQ(lines[1], "  lorvex vault init [path]");
    EXPECT_EQ(lines[3], "  lorvex vault backup <vault> --output <backup.zip>");
    EXPECT_EQ(lines[5], "  lorvex vault compact <vault>");
    EXPECT_EQ(lines[80], "  lorvex update check");
  }
  const auto list = lines_of(run_lorvex({"vault"}, opts).err);
  EXPECT_EQ(std::count(list.begin(), list.end(), "  lorvex process ocr <vault> --pause"), 1);
  EXPECT_EQ(std::count(list.begin(), list.end(), "  lorvex settings"), 1);
  EXPECT_EQ(std::count(list.begin(), list.end(), "  lorvex ort probe"), 1);
}

TEST(ProgramEntry, ModesWithoutACommand) {
  lorvex::testing::TempDir home;
  const auto opts = home_at(home);
  // No arguments, or a vault option, is the interactive session; with input from a pipe and no
  // vault anywhere it creates nothing and prints the command list.
  const auto bare = run_lorvex({}, opts);
  EXPECT_EQ(bare.exit_code, 2);
  EXPECT_TRUE(bare.err.starts_with("Lorvex CLI - available commands:\n")) << bare.err;
  EXPECT_FALSE(std::filesystem::exists(home / "home/default.vault"));
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // The relative name is reported as an absolute path under the working directory. An empty value
  // fails earlier, while the path is being made absolute, which is why it ends with 1 and not 2.
  const Case cases[] = {
      {{"--vault", "kb.vault"}, 2, "vault file not found: " + (home / "kb.vault").string() + "\n"},
      {{"-v", "kb.vault"}, 2, "vault file not found: " + (home / "kb.vault").string() + "\n"},
      {{"--vault="}, 1, "\u2717 cannot make an empty path absolute\n"},
  };
  for (const auto& c : cases) {
    const auto r = run_lorvex(c.args, opts);
    EXPECT_EQ(r.exit_code, c.code) << c.args[0];
    EXPECT_EQ(r.err, c.err);
  }
  const auto version = run_lorvex({"--version"}, opts);
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_TRUE(version.out.starts_with("lorvex ")) << version.out;
}

TEST(ProgramEntry, CommandsThisBuildDoesNotCarry) {
  lorvex::testing::TempDir home;
  auto opts = home_at(home);
  const auto init = run_lorvex({"vault", "init", "v/kb.vault"}, opts);
  ASSERT_EQ(init.exit_code, 0) << init.err;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // Unlike the session, these commands repeat the vault path just as it was typed. The last case
  // names the folder that holds kb.vault: a folder exists there, yet it is still reported as not
  // found.
  const Case cases[] = {
      // The settings screen needs a terminal; in a pipe it refuses.
      {{"settings"}, 1, "error: Settings TUI requires an interactive terminal.\n"},
      {{"settings", ""}, 1, "error: Settings TUI requires an interactive terminal.\n"},
      {{"config", "edit"}, 1, "error: Settings TUI requires an interactive terminal.\n"},
      // Rows of the vault-opening entry routines open the vault first.
      {{"model", "list", "v/missing.vault"}, 2, "vault file not found: v/missing.vault\n"},
      {{"jobs", "list", ""}, 2, "vault file not found: \n"},
      {{"process", "ocr", "v"}, 2, "vault file not found: v\n"},
  };
  for (const auto& c : cases) {
    const auto r = run_lorvex(c.args, opts);
    // The modulo avoids reading past a one-word command: 1 % 1 is 0, so {"settings"} prints its
    // only word twice, while longer ones print their second.
    EXPECT_EQ(r.exit_code, c.code) << c.args[0] << " " << c.args[1 % c.args.size()];
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(r.out.empty());
  }

  // In Chinese the refusal comes from the Chinese catalogue.
  lorvex::testing::TempDir zh_home;
  // The language comes from config.toml in the home folder, so this case needs a home of its own.
  // The "error: " prefix stays the same in both languages.
  zh_home.write("config.toml", "[ui]\nlanguage = \"zh-CN\"\n");
  const auto zh = run_lorvex({"config", "edit"}, home_at(zh_home));
  EXPECT_EQ(zh.exit_code, 1);
  EXPECT_EQ(zh.err, "error: \u8bbe\u7f6e TUI \u9700\u8981\u4ea4\u4e92\u5f0f\u7ec8\u7aef\n");
}

TEST(ProgramEntry, LanguageThatCannotBeLoaded) {
  lorvex::testing::TempDir home;
  // The configuration is read before the command is judged: an unknown command, otherwise a usage
  // error with code 2, also ends with 1 here. In the broken file "this " fills columns 1 to 5, so
  // the parser stops at the i of "is" in column 6.
  home.write("config.toml", "this is = = not toml [");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"docs", "list", "x"}, {"nonsense"}}) {
    const auto r = run_lorvex(args, home_at(home));
    EXPECT_EQ(r.exit_code, 1);
    // The only line names the file and says where and why it could not be read.
    EXPECT_EQ(r.err, "Configuration file " + (home / "config.toml").string() +
                         ": configuration could not be read: Error while parsing key-value pair: "
                         "expected '=', saw 'i' (line 1, column 6)\n");
  }
  // The session fails the same way; without a console there is no pause.
  const auto session = run_lorvex({}, home_at(home));
  EXPECT_EQ(session.exit_code, 1);
  EXPECT_TRUE(session.err.starts_with("Configuration file " + (home / "config.toml").string() +
                                      ": configuration could not be read: "))
      << session.err;
}

TEST(ProgramEntry, ProbeChild) {
  lorvex::testing::TempDir home;
  // An absolute library folder without the llama.cpp libraries: the runtime is missing.
  lorvex::testing::TempDir no_runtime;
  struct Case {
    std::vector<std::string> args;
    std::string request, reply;
  };
  // Words after --llama-probe are ignored, and cudaCaps answers without the llama.cpp libraries.
  // The bench with nUbatch -1 gets bad_request although the runtime is missing too, so the request
  // is checked before the libraries are looked for. Empty input counts as a bad request.
  const Case cases[] = {
      {{"--llama-probe"},
       "{\"op\":\"devices\"}\n",
       "{\"ok\":false,\"code\":\"runtime_missing\"}\n"},
      {{"--llama-probe", "extra", "words"},
       "{\"op\":\"cudaCaps\"}\n",
       "{\"ok\":true,\"cuda\":{\"driverVersion\":0,\"devices\":[]}}\n"},
      {{"--llama-probe"},
       "{\"op\":\"bench\",\"model\":\"m.gguf\",\"device\":\"\",\"nUbatch\":512,\"threads\":4}\n",
       "{\"ok\":false,\"code\":\"runtime_missing\"}\n"},
      {{"--llama-probe"},
       "{\"op\":\"bench\",\"model\":\"m\",\"device\":\"\",\"nUbatch\":-1}\n",
       "{\"ok\":false,\"code\":\"bad_request\"}\n"},
      {{"--llama-probe"}, "not json\n", "{\"ok\":false,\"code\":\"bad_request\"}\n"},
      {{"--llama-probe"}, "", "{\"ok\":false,\"code\":\"bad_request\"}\n"},
  };
  for (const auto& c : cases) {
    auto opts = home_at(home);
    opts.env["LORVEX_LLAMA_LIB_DIR"] = no_runtime.path().string();
    opts.stdin_text = c.request;
    const auto r = run_lorvex(c.args, opts);
    // A refused request still exits with 0; the caller has to read ok and code in the reply to
    // learn the outcome.
    EXPECT_EQ(r.exit_code, 0) << c.request;
    EXPECT_EQ(r.out, c.reply) << c.request;
  }
  // With the real libraries (when the test environment names them) the CPU is no GPU device.
  const char* libs = std::getenv("LORVEX_LLAMA_LIB_DIR");
  // This part is skipped unless the variable names an existing folder. The options do not set it,
  // so the child depends on inheriting it from the test's environment.
  if (libs != nullptr && std::filesystem::is_directory(libs)) {
    auto opts = home_at(home);
    // Two requests go in but one reply is expected: the child answers the first line and ends.
    opts.stdin_text = "{\"op\":\"devices\"}\n{\"op\":\"cudaCaps\"}\n";
    const auto r = run_lorvex({"--llama-probe"}, opts);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "{\"ok\":true,\"devices\":[]}\n");
  }
  // Request parsing on its own: integer widths and trailing text; a further key changes nothing.
  using llama::probe_reply;
  // 4294967296 is 2^32, one more than an unsigned 32-bit integer can hold. It must be refused, not
  // wrapped round to 0.
  EXPECT_EQ(
      probe_reply(R"({"op":"bench","model":"m","device":"","nUbatch":4294967296,"threads":1})"),
      R"({"ok":false,"code":"bad_request"})");
  EXPECT_EQ(probe_reply(R"({"op":"devices"} x)"), R"({"ok":false,"code":"bad_request"})");
  EXPECT_EQ(probe_reply(R"({"op":"Devices"})"), R"({"ok":false,"code":"bad_request"})");
  EXPECT_EQ(probe_reply("{\"op\":\"cudaCaps\",\"more\":1}\n"), probe_reply(R"({"op":"cudaCaps"})"));
}

TEST(ProgramEntry, NonUnicodeArgumentsAreUsageErrors) {
  lorvex::testing::TempDir home;
  // The byte 0xFF never occurs in valid UTF-8. A missing vault would also end with 2, so the check
  // on standard error is what shows that the argument itself was refused.
  const auto r = run_lorvex({"docs", "list", "kb\xff.vault"}, home_at(home));
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(r.err.starts_with("Lorvex CLI - available commands:\n"));
}

}  // namespace
}  // namespace lorvex::cli
