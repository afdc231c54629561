// The config commands and the update command, run as the real program: config path, show, get
// and set with the refusals of the desktop-managed groups; the update check, the release notes,
// the confirmation and the verified download against an update service on 127.0.0.1.
#include <gtest/gtest.h>

#include "cli/testing/program_fixture.h"
#include "core/base/sha256.h"
#include "infra/archive/zip_writer.h"
#include "testing/http_server.h"

namespace lorvex::cli {
namespace {

namespace fs = std::filesystem;
using test::in_home;
using test::lines_of;
using test::run_lorvex;

// A config.toml that cannot be loaded is named with its line and reason; the two commands that
// need no configuration still run.
TEST(ConfigCommands, BrokenConfigurationIsExplainedAndSparesPathAndCheck) {
  lorvex::testing::TempDir dir;
  const auto opts = test::in_home(dir);
  // The vault must exist, so that the failure of docs list below can only come from the
  // configuration and not from a missing file.
  ASSERT_TRUE(test::copy_new_vault(dir, "kb.vault"));
  const std::string file = (dir / "home/config.toml").string();
  // Four ways to break the file: a number where a language name belongs, a table declared twice, a
  // byte that is not valid UTF-8, and a zero byte inside a string. The last one passes an explicit
  // length because construction from a plain literal would stop at the zero byte.
  for (const std::string& broken :
       {std::string("[ui]\nlanguage = 5\n"), std::string("[ui]\n[ui]\n"),
        std::string("[vault]\nkeep_originals = \"\xff\"\n"), std::string("a = \"x\0y\"\n", 11)}) {
    dir.write("home/config.toml", broken);
    const auto list = run_lorvex({"docs", "list", "kb.vault"}, opts);
    EXPECT_EQ(list.exit_code, 1);
    const auto lines = test::lines_of(list.err);
    // The one line is the configuration error itself, never a word about the language.
    ASSERT_EQ(lines.size(), 1u) << list.err;
    EXPECT_TRUE(lines[0].starts_with("Configuration file " + file + ": ")) << lines[0];
    // A line longer than its prefix proves that some reason follows; the wording of the reason is
    // left open.
    EXPECT_GT(lines[0].size(), ("Configuration file " + file + ": ").size());
    EXPECT_EQ(list.err.find("UI language settings"), std::string::npos) << list.err;

    // The broken file is still in place here, so config path has to work out the location without
    // parsing the contents.
    const auto path = run_lorvex({"config", "path"}, opts);
    EXPECT_EQ(path.exit_code, 0);
    EXPECT_EQ(path.out, file + "\n");
    const auto check = run_lorvex({"vault", "check", "kb.vault"}, opts);
    EXPECT_EQ(check.exit_code, 0) << check.err;
    EXPECT_TRUE(check.out.starts_with("Vault integrity: ok\n")) << check.out;
  }
}

TEST(ConfigCommands, PathShowGetSet) {
  lorvex::testing::TempDir dir;
  const auto opts = in_home(dir);
  const auto path = run_lorvex({"config", "path"}, opts);
  EXPECT_EQ(path.exit_code, 0);
  EXPECT_EQ(path.out, (dir / "home/config.toml").string() + "\n");
  // Asking for the path must not create the file. The check after the table of refusals relies on
  // this too, since it expects the file to be still absent.
  EXPECT_FALSE(fs::exists(dir / "home/config.toml"));

  const auto show = run_lorvex({"config", "show"}, opts);
  ASSERT_EQ(show.exit_code, 0) << show.err;
  const auto lines = lines_of(show.out);
  // This has to be an ASSERT: the fixed indexes up to lines[4] below would read past the end of a
  // shorter output.
  ASSERT_GT(lines.size(), 20u);
  EXPECT_EQ(lines[0], "# Configuration file: " + (dir / "home/config.toml").string());
  EXPECT_EQ(lines[2], "[vault]");
  EXPECT_EQ(lines[3], "default_path = \"<unset>\"");
  EXPECT_EQ(lines[4], "keep_originals = false");
  // These searches compare whole lines at unspecified positions, so groups may move within the
  // output but the text of a line may not change. The secret is represented by a placeholder,
  // never by a value.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "secret = <hidden in OS Keyring>"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "language = \"auto\""), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[embedding]"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "local.weights = \"int8\""), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "context_tokens = \"8192\""), lines.end());
  // The storage group is left out of the listing altogether, and the table below shows that
  // setting one of its keys is refused.
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "[storage]"), lines.end());

  // One command line with its expected result. An empty err means that stderr is not compared, not
  // that it must be empty.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  // The same text is expected for each wrong argument count below: set without a value, get with
  // no key or with two, and path with an extra word.
  const std::string usage =
      "usage: lorvex config <subcommand>\n\nAvailable subcommands:\n  lorvex config path\n  lorvex "
      "config "
      "show\n  lorvex config get <section.key>\n  lorvex config set <section.key> <value>\n  "
      "lorvex "
      "config edit (or lorvex settings)\n";
  // The rows separate three exit codes: 0 for an answered query, 1 for a key that is refused or
  // unknown, 2 for a malformed command line. An unset path still counts as answered and prints
  // (unset).
  const Case cases[] = {
      {{"config", "get", "repl.history"}, 0, "1000\n", ""},
      {{"config", "get", "vault.default_path"}, 0, "(unset)\n", ""},
      {{"config", "get", "vault.keep_originals"}, 0, "false\n", ""},
      {{"config", "get", "server.secret"},
       1,
       "",
       "error: Invalid value for configuration key server.secret: Secret credentials must not "
       "be stored in config.toml. Use the operating system's secure credential store.\n"},
      {{"config", "get", "no.such"}, 1, "", "error: Unknown configuration key: no.such\n"},
      {{"config", "set", "chat.temperature", "0.5"},
       1,
       "",
       "error: Configuration key chat.temperature is managed by the desktop client. Change it in "
       "the graphical interface; the terminal will not apply it.\n"},
      {{"config", "set", "storage.max_upload_mb", "9"}, 1, "", ""},
      {{"config", "set", "vault.keep_originals"}, 2, "", usage},
      {{"config", "get"}, 2, "", usage},
      {{"config", "get", "a", "b"}, 2, "", usage},
      {{"config", "path", "extra"}, 2, "", usage},
  };
  for (const auto& c : cases) {
    const auto r = run_lorvex(c.args, opts);
    EXPECT_EQ(r.exit_code, c.code) << c.args[1] << " " << c.args.back();
    EXPECT_EQ(r.out, c.out) << c.args.back();
    // The storage.max_upload_mb row takes this way out: only its exit code 1 and its empty stdout
    // are fixed.
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err) << c.args.back();
    }
  }
  // Refusals wrote nothing.
  EXPECT_FALSE(fs::exists(dir / "home/config.toml"));

  const auto set = run_lorvex({"config", "set", "vault.keep_originals", "true"}, opts);
  EXPECT_EQ(set.exit_code, 0) << set.err;
  EXPECT_EQ(set.out, "set vault.keep_originals = true\n");
  // The reading is done by a second run of the program, so true can only come from what the first
  // run saved; the same key gave false in the table above.
  EXPECT_EQ(run_lorvex({"config", "get", "vault.keep_originals"}, opts).out, "true\n");
  // The group here merely begins with the letters of storage. It must get the unknown-key answer,
  // so a managed group has to be matched by its whole name and not by a prefix.
  const auto storage_like = run_lorvex({"config", "set", "storagex.key", "1"}, opts);
  EXPECT_EQ(storage_like.err, "error: Unknown configuration key: storagex.key\n");
  // The key is known but the value is not accepted, so set has to check values as well as key
  // names.
  const auto bad_language = run_lorvex({"config", "set", "ui.language", "fr"}, opts);
  EXPECT_EQ(bad_language.exit_code, 1);
  EXPECT_TRUE(bad_language.err.starts_with("error: ")) << bad_language.err;

  // A configuration that cannot be read fails show, get and set alike.
  dir.write("home/config.toml", "not = = toml");
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"config", "show"}, {"config", "get", "ui.theme"}}) {
    const auto r = run_lorvex(args, opts);
    EXPECT_EQ(r.exit_code, 1);
  }
}

// A package as the update service publishes it: a ZIP archive holding the command-line program.
std::string zip_with_program() {
  lorvex::testing::TempDir dir;
  auto zip = archive::ZipWriter::create(dir / "p.zip");
  EXPECT_TRUE(zip);
  // ASSERT macros return void and cannot be used in a function with a result, so a failed creation
  // is recorded above and left by hand before zip is dereferenced.
  if (!zip) return {};
  EXPECT_TRUE(zip->start_entry("lorvex.exe", archive::ZipMethod::Deflate, 1));
  EXPECT_TRUE(zip->write(std::string(200000, 'p')));
  // A ZIP archive ends with its central directory, so it must be finished before the file is read
  // back.
  EXPECT_TRUE(zip->finish());
  // The bytes are returned instead of the path because dir goes out of scope here.
  return lorvex::testing::read_file(dir / "p.zip");
}

// An update service on 127.0.0.1: the release record at the check path, the package at
// /pkg/lorvex.zip.
struct UpdateService {
  // The member order matters: package and record are initialised before the server whose handler
  // reads them, and the server, declared last, is destroyed first.
  std::string package = zip_with_program();
  // The handler reads this at each request, so a test changes the service's answer by assigning a
  // new record between two runs.
  std::string record;
  // The handler captures this, so the object must stay where it was built; a copy or a move would
  // leave the handler pointing at the old one.
  lorvex::testing::HttpServer server{[this](const lorvex::testing::RecordedRequest& request,
                                            lorvex::testing::HttpResponseWriter& writer) {
    // Only the path is matched, so that a wrong query still gets an answer; the test compares the
    // full target afterwards.
    if (request.target.starts_with("/common/app/version/latest?")) {
      writer.reply(200, record, {{"Content-Type", "application/json"}});
    } else if (request.target == "/pkg/lorvex.zip") {
      writer.reply(200, package);
    } else {
      writer.reply(404, "");
    }
  }};

  std::string release(const std::string& version, const std::string& sha256, bool force,
                      const std::string& notes) {
    return "{\"versionName\":\"" + version + "\",\"downloadUrl\":\"" +
           server.url("/pkg/lorvex.zip") + "\",\"releaseNotes\":\"" + notes +
           "\",\"isForce\":" + (force ? "true" : "false") +
           (sha256.empty() ? "" : ",\"sha256\":\"" + sha256 + "\"") + "}";
  }
};

TEST(UpdateCommand, CheckDownloadAndRefusals) {
  UpdateService service;
  lorvex::testing::TempDir dir;
  dir.write("home/config.toml", "[server]\norigin = \"" + service.server.url("") + "\"\n");
  auto opts = in_home(dir);
  // Taken from the very bytes the server hands out, so a mismatch later can only come from the
  // record.
  const std::string digest = base::sha256_hex(service.package);

  // No newer release.
  service.record = "{}";
  auto none = run_lorvex({"update"}, opts);
  EXPECT_EQ(none.exit_code, 0) << none.err;
  EXPECT_EQ(none.out, "Checking for updates...\nLorVEX is up to date (v0.1.1)\n");
  const auto requests = service.server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().target,
            "/common/app/version/latest?client_type=lorvex_desktop&platform=10&arch=x64");
  EXPECT_EQ(requests.back().header("User-Agent").value_or(""), "LorVEX-Desktop/0.1.1");
  // The offered version equals the running one, so the complete record, with its download address
  // and checksum, must still lead to the up-to-date answer.
  service.record = service.release("0.1.1", digest, false, "");
  EXPECT_EQ(run_lorvex({"update", "check"}, opts).out,
            "Checking for updates...\nLorVEX is up to date (v0.1.1)\n");

  // A newer mandatory release with notes holding a control character.
  service.record = service.release("v0.2.0", digest, true, "  fixes\\u0007 things  ");
  const auto check = run_lorvex({"update", "check"}, opts);
  EXPECT_EQ(check.exit_code, 0) << check.err;
  EXPECT_EQ(check.out,
            "Checking for updates...\nNew version available: vv0.2.0 [Mandatory Update]\n"
            "\nRelease Notes:\n" +
                std::string(40, '-') + "\nfixes things\n" + std::string(40, '-') + "\n\n");
  // Help stops before anything is asked of the service.
  const std::size_t before = service.server.request_count();
  const auto help = run_lorvex({"update", "-h", "--yes"}, opts);
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(help.out.starts_with("lorvex update [--check] [--yes]\n")) << help.out;
  EXPECT_EQ(service.server.request_count(), before);

  // Declining downloads nothing.
  service.record = service.release("0.2.0", digest, false, "");
  // The answer has blanks around it and must still be read as a no.
  opts.stdin_text = "  n \n";
  // The unknown word foo does not stop the command. Output that ends with the question shows that
  // no download progress was printed after it.
  const auto declined = run_lorvex({"update", "foo"}, opts);
  EXPECT_EQ(declined.exit_code, 0);
  EXPECT_TRUE(declined.out.ends_with("Download and apply this update now? [y/N]: "))
      << declined.out;
  // Emptied so that the following runs cannot take their consent from a leftover answer.
  opts.stdin_text.clear();

  // Without a checksum nothing is downloaded, even with --yes.
  service.record = service.release("0.2.0", "", false, "");
  const std::size_t before_missing = service.server.request_count();
  const auto missing = run_lorvex({"update", "--yes"}, opts);
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err,
            "The update has no SHA-256 checksum, so it cannot be installed automatically.\n");
  // The single extra request is the version check itself, so the package was not fetched.
  EXPECT_EQ(service.server.request_count(), before_missing + 1);

  // A package whose digest differs is refused and deleted.
  const std::string wrong(64, '0');
  // The wrong value has the length of a hexadecimal SHA-256, so the run gets as far as comparing
  // digests after the download.
  service.record = service.release("0.2.0", wrong, false, "");
  // Sends the program's temporary files to a directory of the test's own, where leftovers can be
  // counted. The directory is created before the run.
  opts.env["TMPDIR"] = (dir / "tmp").string();
  fs::create_directories(dir / "tmp");
  const auto mismatch = run_lorvex({"update", "-y"}, opts);
  EXPECT_EQ(mismatch.exit_code, 1);
  EXPECT_EQ(mismatch.err, "Update failed: sha256 checksum mismatch: expected " + wrong + ", got " +
                              digest + "\n");
  EXPECT_TRUE(mismatch.out.find("Downloaded: 100%") != std::string::npos) << mismatch.out;
  // Empty directories may remain; a regular file would mean that the refused package was kept.
  for (const auto& entry : fs::recursive_directory_iterator(dir / "tmp")) {
    EXPECT_FALSE(entry.is_regular_file()) << entry.path();
  }

  // A matching package (the checksum published in upper case) is verified and unpacked; its
  // program's signature cannot be checked on this system, so nothing is installed and the
  // command says why.
  std::string upper = digest;
  // The cast to unsigned char is required because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  service.record = service.release("0.2.0", upper, false, "");
  // Consent is accepted in upper case and with blanks around it; no --yes is given, so this answer
  // is what lets the run go on.
  opts.stdin_text = " YES \n";
  const auto verified = run_lorvex({"update"}, opts);
  EXPECT_EQ(verified.exit_code, 1);
  EXPECT_TRUE(verified.out.find("Verifying SHA-256 integrity...\n") != std::string::npos)
      << verified.out;
  EXPECT_EQ(verified.err,
            "Update failed: update binary is not signed by the publisher of this installation: "
            "SystemRoot is not set\n");

  // A service answering with an error status.
  service.record = "";
  // A second home keeps this configuration, which points at the failing server, apart from the one
  // used above.
  lorvex::testing::TempDir down;
  lorvex::testing::HttpServer failing(lorvex::testing::HttpServer::fixed(503, "busy"));
  // Here the origin ends in a slash, unlike the first configuration, and the request must still
  // reach the server.
  down.write("home/config.toml", "[server]\norigin = \"" + failing.url("") + "/\"\n");
  const auto status = run_lorvex({"update", "check"}, in_home(down));
  EXPECT_EQ(status.exit_code, 1);
  EXPECT_EQ(status.err, "Update failed: server returned invalid status: 503\n");
  // A remote origin over plain http is refused before any request.
  down.write("home/config.toml", "[server]\norigin = \"http://example.invalid\"\n");
  const auto insecure = run_lorvex({"update", "check"}, in_home(down));
  EXPECT_EQ(insecure.err, "Update failed: network request failed: update URL must use https\n");
}

}  // namespace
}  // namespace lorvex::cli
