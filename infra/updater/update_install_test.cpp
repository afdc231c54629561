// Installing an update package: the signature tool's output and the acceptance rule, the tool
// itself run as a program (a stand-in script where the system's tool would be), the archive
// unpacked with its refusals, the replacement script and the install steps up to the command
// processor this machine lacks.
#include "infra/updater/update_install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "infra/archive/zip_writer.h"
#include "testing/temp_dir.h"

namespace lorvex::updater {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for the scope and puts the old value back after.
class ScopedEnv {
 public:
  // A null value removes the variable for the scope, which is how the tests play a machine without
  // SystemRoot. An empty string would still count as set.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied into a string at once, because the pointer from getenv may no longer
    // be valid after setenv or unsetenv. When the variable was absent, old_ stays empty and the
    // destructor unsets it again.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers here pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(UpdateSignatures, ToolOutputIsSplitAtTheFirstTwoBars) {
  struct Case {
    std::string out;
    std::string status, thumbprint, subject;
  };
  // The second row has spaces round each field and a bar inside the subject: each field is trimmed
  // by itself and "CN=A|B" stays whole. Without any bar, as in "HashMismatch", the whole text is
  // the status and the other two fields are empty.
  const Case cases[] = {
      {"Valid|ab12|CN=Corvane", "Valid", "AB12", "CN=Corvane"},
      {"  Valid | ab12 | CN=A|B  \n", "Valid", "AB12", "CN=A|B"},
      {"NotSigned||", "NotSigned", "", ""},
      {"HashMismatch", "HashMismatch", "", ""},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    const SignatureInfo info = parse_signature_output(c.out);
    EXPECT_EQ(info.status, c.status) << c.out;
    EXPECT_EQ(info.thumbprint, c.thumbprint) << c.out;
    EXPECT_EQ(info.subject, c.subject) << c.out;
  }
}

TEST(UpdateSignatures, FilesAreAcceptedOnlyWhenSignedLikeTheProgram) {
  const fs::path self = "/opt/lorvex/lorvex-gui.exe";
  std::map<std::string, SignatureInfo> table;
  int reads = 0;
  const SignatureReader reader =
      [&](const fs::path& p) -> std::expected<SignatureInfo, UpdateError> {
    ++reads;
    // A path that was not entered in the table makes at() throw, so reading an unexpected file
    // fails the test.
    return table.at(p.string());
  };
  struct Case {
    const char* name;
    SignatureInfo program;
    std::vector<std::pair<std::string, SignatureInfo>> files;
    std::optional<std::string> refusal;
    // Calls to the reader for the whole check, the program's own signature included. An unsigned
    // program costs 1 because its files are then not read at all; in the last case b.exe would
    // pass, but the count stays at 2 because a.exe was refused first.
    int reads;
  };
  const SignatureInfo own{"Valid", "AB12", "CN=Corvane"};
  const Case cases[] = {
      {"an unsigned program accepts anything after reading itself",
       {"NotSigned", "", ""},
       {{"/s/a.exe", {"NotSigned", "", ""}}},
       std::nullopt,
       1},
      {"a signed program and no files", own, {}, std::nullopt, 1},
      {"same certificate reported UnknownError",
       own,
       {{"/s/a.exe", {"UnknownError", "AB12", "CN=X"}}},
       std::nullopt,
       2},
      {"other certificate, same subject, Valid",
       own,
       {{"/s/a.exe", {"Valid", "FF00", "CN=Corvane"}}},
       std::nullopt,
       2},
      {"other certificate, same subject, UnknownError",
       own,
       {{"/s/a.exe", {"UnknownError", "FF00", "CN=Corvane"}}},
       "a.exe: UnknownError",
       2},
      {"no certificate",
       own,
       {{"/s/lorvex-gui.exe", {"NotSigned", "", ""}}},
       "lorvex-gui.exe: NotSigned",
       2},
      {"empty status", own, {{"/s/b.exe", {"", "", ""}}}, "b.exe: ", 2},
      {"the first refusal stops the check",
       own,
       {{"/s/a.exe", {"NotSigned", "", ""}}, {"/s/b.exe", own}},
       "a.exe: NotSigned",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reader holds the table and the counter by reference, so both start afresh for each case.
    table.clear();
    reads = 0;
    table[self.string()] = c.program;
    std::vector<fs::path> files;
    for (const auto& [path, info] : c.files) {
      table[path] = info;
      files.emplace_back(path);
    }
    auto r = verify_update_signatures(files, self, reader);
    EXPECT_EQ(reads, c.reads);
    if (!c.refusal) {
      EXPECT_TRUE(r) << r.error().text();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, UpdateErrorKind::Signature);
    // The detail carries the file name without its folder. An empty status still leaves the colon
    // and space, giving "b.exe: ".
    EXPECT_EQ(r.error().detail, *c.refusal);
  }
}

// A stand-in for the system's signature tool where the check looks for it: it checks its
// arguments, then answers from the file the environment names.
void write_signature_tool(const fs::path& root, const std::string& body) {
  const fs::path dir = root / "System32" / "WindowsPowerShell" / "v1.0";
  fs::create_directories(dir);
  const fs::path tool = dir / "powershell.exe";
  // The temporary stream closes the file at the end of this statement, so the script is complete
  // before it is run. A second call truncates and replaces the earlier script. A newly created
  // file has no execute permission, hence the chmod that follows.
  std::ofstream(tool) << "#!/bin/sh\n" << body;
  ::chmod(tool.c_str(), 0700);
}

TEST(UpdateSignatures, TheToolGetsThePathThroughItsEnvironment) {
  lorvex::testing::TempDir dir;
  {
    ScopedEnv unset("SystemRoot", std::nullopt);
    auto r = read_authenticode_signature("/x.exe");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail, "SystemRoot is not set");
  }
  ScopedEnv root("SystemRoot", dir.path().string());
  write_signature_tool(
      dir.path(),
      "[ \"$1 $2 $3\" = '-NoProfile -NonInteractive -Command' ] || exit 3\n"
      "case \"$4\" in *'-LiteralPath $env:LORVEX_VERIFY_PATH'*) ;; *) exit 4;; esac\n"
      "printf 'Valid|ab|%s' \"$LORVEX_VERIFY_PATH\"\n");
  // A shell would split this path at the space, drop the quotes and expand $HOME, and the brackets
  // are wildcards to PowerShell unless the path is taken literally. Any such handling would change
  // the subject compared below.
  const std::string odd = "/tmp/a b/\"q\" $HOME [x].exe";
  auto r = read_authenticode_signature(odd);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, "Valid");
  EXPECT_EQ(r->thumbprint, "AB");
  EXPECT_EQ(r->subject, odd);  // unchanged: never passed through a shell or the script

  // A failing exit status becomes one fixed message; what the tool wrote to its error output does
  // not appear in the detail.
  write_signature_tool(dir.path(), "echo broken >&2\nexit 1\n");
  auto failed = read_authenticode_signature("/x.exe");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, UpdateErrorKind::Signature);
  EXPECT_EQ(failed.error().detail, "the signature could not be read");
}

// A failed ASSERT returns from this helper only, and the calling test goes on with whatever
// archive is there.
void write_zip(const fs::path& path,
               const std::vector<std::pair<std::string, std::string>>& entries) {
  auto zip = archive::ZipWriter::create(path);
  ASSERT_TRUE(zip);
  for (const auto& [name, data] : entries) {
    ASSERT_TRUE(zip->start_entry(name, archive::ZipMethod::Deflate, 1));
    ASSERT_TRUE(zip->write(data));
  }
  ASSERT_TRUE(zip->finish());
}

TEST(UpdateArchive, UnpacksSafelyAndFindsThePackageRoot) {
  lorvex::testing::TempDir dir;
  const fs::path zip = dir / "p.zip";
  // From stage/s1, "pkg/../../up.txt" would land in stage/up.txt: it starts inside the destination
  // and leaves it only once the dots are resolved. Such entries are passed over and the rest of
  // the archive is still unpacked.
  write_zip(zip, {{"../escape.txt", "no"},
                  {"/abs.txt", "no"},
                  {"pkg/../../up.txt", "no"},
                  {"pkg/", ""},
                  {"pkg/lorvex.exe", "program"},
                  {"pkg/docs/readme.txt", "read me"},
                  {"other/file.txt", "x"}});
  const fs::path out = dir / "stage" / "s1";
  auto root = extract_update_archive(zip, out);
  ASSERT_TRUE(root) << root.error().text();
  // "other" is unpacked as well, but it holds no program, so "pkg" is the root.
  EXPECT_EQ(*root, out / "pkg");
  EXPECT_EQ(lorvex::testing::read_file(out / "pkg/docs/readme.txt"), "read me");
  EXPECT_TRUE(fs::exists(out / "other/file.txt"));
  EXPECT_FALSE(fs::exists(dir / "escape.txt"));
  EXPECT_FALSE(fs::exists(dir / "stage" / "up.txt"));
  // An absolute name is dropped, not turned into a relative one by removing its slash.
  EXPECT_FALSE(fs::exists(out / "abs.txt"));

  // Program at the top: the folder itself is the root.
  write_zip(zip, {{"lorvex-gui.exe", "p"}});
  EXPECT_EQ(extract_update_archive(zip, dir / "stage2").value(), dir / "stage2");

  std::ofstream(dir / "junk.zip") << "not an archive";
  auto junk = extract_update_archive(dir / "junk.zip", dir / "stage3");
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().kind, UpdateErrorKind::Install);
  EXPECT_TRUE(junk.error().detail.starts_with("invalid zip archive: ")) << junk.error().detail;
}

TEST(UpdateArchive, MoreThanTenThousandEntriesAreRefused) {
  lorvex::testing::TempDir dir;
  std::vector<std::pair<std::string, std::string>> entries;
  // The loop includes 10,000 itself, so it makes 10,001 entries, f0 to f10000, one more than the
  // limit.
  for (int i = 0; i <= 10'000; ++i) entries.emplace_back("f" + std::to_string(i), "");
  write_zip(dir / "many.zip", entries);
  auto r = extract_update_archive(dir / "many.zip", dir / "out");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail, "zip archive has more than 10000 entries");
  // The count is checked before the destination is created, so a refusal leaves no folder behind.
  EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST(UpdateScript, TextAndUnsafePaths) {
  auto script =
      replace_script_text(42, "/t/stage", "/opt/lorvex", "/opt/lorvex/lorvex-gui.exe", true);
  ASSERT_TRUE(script);
  EXPECT_TRUE(
      script->starts_with("@echo off\r\nsetlocal enabledelayedexpansion\r\nset TARGET_PID=42\r\n"
                          "set \"STAGE=/t/stage\"\r\nset \"INSTALL=/opt/lorvex\"\r\n"));
  // The choice to relaunch is written into the script as a constant comparison, 1==1 or 0==1, so
  // the block is present either way and only its condition differs.
  EXPECT_NE(script->find("\r\nif 1==1 (\r\n"), std::string::npos);
  // The script deletes itself last, after the stage is gone. The "(goto)" ends the running batch
  // first, so the command processor does not look for its next line in a deleted file.
  EXPECT_TRUE(
      script->ends_with("rmdir /s /q \"%STAGE%\" >nul 2>&1\r\n(goto) 2>nul & del \"%~f0\"\r\n"));
  EXPECT_EQ(std::count(script->begin(), script->end(), '\n'), 27);
  auto quiet = replace_script_text(1, "/s", "/i", "/i/lorvex.exe", false);
  EXPECT_NE(quiet->find("\r\nif 0==1 (\r\n"), std::string::npos);

  struct Refused {
    const char *stage, *install, *launch, *label;
  };
  // The first two rows hold a second bad path to fix the order of the checks: with both stage and
  // install unusable the label is "stage", and with install and launch it is "install".
  const Refused refused[] = {
      {"/s%", "/i&", "/l", "stage"},
      {"/s", "/i^", "/l!", "install"},
      {"/s", "/i", "/l\"", "launch"},
  };
  for (const Refused& c : refused) {
    auto r = replace_script_text(1, c.stage, c.install, c.launch, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail, std::string(c.label) +
                                    "; path contains a character a batch file cannot quote safely");
  }
}

TEST(UpdateInstall, PackagesOfOtherKindsAndTheStepsUpToTheReplacement) {
  lorvex::testing::TempDir dir;
  // Neither this package nor the install folder exists, so the kind, here "gz", is refused before
  // the file is opened.
  auto other =
      install_update(dir / "update.tar.gz", dir / "install", 1, InstallingProgram::desktop);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind, UpdateErrorKind::UnsupportedPackage);
  EXPECT_EQ(other.error().detail, "package " + (dir / "update.tar.gz").string());

  // The upper-case extension must still be taken as a ZIP archive.
  write_zip(dir / "update.ZIP", {{"lorvex-gui.exe", "new program"}});
  // The system's temporary folder is looked up through TMPDIR, so the scripts written by the
  // installation land where the test can list them.
  ScopedEnv tmp("TMPDIR", (dir / "tmp").string());
  fs::create_directories(dir / "tmp");
  {
    // Without the system's signature tool nothing is installed.
    ScopedEnv unset("SystemRoot", std::nullopt);
    auto r = install_update(dir / "update.ZIP", dir / "install", 1, InstallingProgram::desktop);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail, "SystemRoot is not set");
  }
  // With a tool that calls the program unsigned, the package is unpacked and the script written;
  // the command processor that would run it is not on this machine.
  ScopedEnv root("SystemRoot", dir.path().string());
  write_signature_tool(dir.path(), "printf 'NotSigned||'\n");
  ScopedEnv path("PATH", (dir / "empty-path").string());
  auto r = install_update(dir / "update.ZIP", dir / "install", 77, InstallingProgram::desktop);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, UpdateErrorKind::Io);
  std::vector<fs::path> scripts;
  for (const auto& e : fs::directory_iterator(dir / "tmp"))
    if (e.path().extension() == ".cmd") scripts.push_back(e.path());
  // Exactly one script: the earlier attempt without SystemRoot left none, and the one written now
  // stays in place when starting it fails.
  ASSERT_EQ(scripts.size(), 1u);
  const std::string text = lorvex::testing::read_file(scripts[0]);
  EXPECT_NE(text.find("set TARGET_PID=77\r\n"), std::string::npos);
  // The program to start again is the one in the install folder, not the copy in the staging
  // folder, which the script removes.
  EXPECT_NE(text.find("set \"LAUNCH=" + (dir / "install" / "lorvex-gui.exe").string() + "\""),
            std::string::npos);
}

}  // namespace
}  // namespace lorvex::updater

namespace lorvex::updater {
namespace {

TEST(UpdateInstall, AnArchiveWithoutAProgramIsNeverCopiedOver) {
  lorvex::testing::TempDir dir;
  ScopedEnv tmp("TMPDIR", (dir / "tmp").string());
  fs::create_directories(dir / "tmp");
  ScopedEnv root("SystemRoot", dir.path().string());
  // The running program is unsigned, so the signature check would accept any file it is given.
  write_signature_tool(dir.path(), "printf 'NotSigned||'\n");
  // Support must be reported here, so that the refusals below come from the content of the archive
  // and not from a missing tool.
  ASSERT_TRUE(update_installation_supported());
  // The second archive has a folder with the name of a program. The name alone must not count, or
  // the package would pass with no executable to check.
  for (const auto& entries : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {{"payload/evil.dll", "x"}, {"readme.txt", "y"}},
           {{"pkg/lorvex-gui.exe/", ""},
            {"pkg/lorvex-gui.exe/inner", "a folder, not a program"}}}) {
    write_zip(dir / "update.zip", entries);
    auto r = install_update(dir / "update.zip", dir / "install", 5, InstallingProgram::desktop);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, UpdateErrorKind::Install);
    EXPECT_EQ(r.error().detail, "the package holds no program executable");
  }
  for (const auto& e : fs::directory_iterator(dir / "tmp")) {
    EXPECT_NE(e.path().extension(), ".cmd") << "no replacement script was written";
  }
}

TEST(UpdateInstall, PackageKindsAndInstallationSupport) {
  // The kind is just the lower-case text after the last dot, whether or not it can be installed:
  // "a.tar.gz" gives "gz", while ".zip" gives nothing because its only dot comes first.
  const std::pair<const char*, const char*> kinds[] = {
      {"/t/update-1.exe", "exe"}, {"/t/update-1.ZIP", "zip"},
      {"/t/a.tar.gz", "gz"},      {"/t/.zip", ""},
      {"/t/noext", ""},           {"/t/update.pkg", "pkg"}};
  for (const auto& [path, kind] : kinds) EXPECT_EQ(update_package_kind(path), kind) << path;
  lorvex::testing::TempDir dir;
  {
    ScopedEnv unset("SystemRoot", std::nullopt);
    EXPECT_FALSE(update_installation_supported());
  }
  ScopedEnv root("SystemRoot", dir.path().string());
  // SystemRoot is set but its folder is empty, so the answer depends on the tool being on disk and
  // not on the variable alone.
  EXPECT_FALSE(update_installation_supported()) << "no signature tool under that folder";
}

}  // namespace
}  // namespace lorvex::updater
