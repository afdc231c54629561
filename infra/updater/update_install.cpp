// Update installation and the signature check: see update_install.h.
#include "infra/updater/update_install.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "core/base/utf8.h"
#include "infra/backup/zip_reader.h"
#include "infra/common/ids.h"
#include "infra/platform/child_process.h"

namespace lorvex::updater {
namespace fs = std::filesystem;
namespace {

// The script the signature tool runs: the path comes from the environment, never from the text.
constexpr std::string_view kSignatureScript =
    "$s = Get-AuthenticodeSignature -LiteralPath $env:LORVEX_VERIFY_PATH; $t = ''; $n = ''; if "
    "($s.SignerCertificate) { $t = $s.SignerCertificate.Thumbprint; $n = "
    "$s.SignerCertificate.Subject }; [Console]::Out.Write(\"$($s.Status)|$t|$n\")";

// How long one run of the signature tool may take before the check gives up on it.
constexpr std::chrono::minutes kSignatureToolLimit{5};

UpdateError error_of(UpdateErrorKind kind, std::string detail) {
  UpdateError e{kind};
  e.detail = std::move(detail);
  return e;
}

UpdateError io_error(const std::error_code& code) {
  return error_of(UpdateErrorKind::Io, code.message());
}

// The result is a view into the argument, so the text behind it must outlive it. The casts are
// needed because isspace is undefined for negative char values.
std::string_view trim(std::string_view v) {
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  return v;
}

std::string upper(std::string_view v) {
  std::string out(v);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Looks at the entry itself without following it, so a symbolic link counts as present even when
// its target is missing.
bool exists_entry(const fs::path& p) {
  std::error_code ec;
  (void)fs::symlink_status(p, ec);
  return !ec && fs::exists(fs::symlink_status(p, ec));
}

// The entry name as a relative path below the destination, or nothing for a name that is
// absolute, holds a NUL or climbs out.
std::optional<fs::path> safe_relative_path(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return std::nullopt;
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (name.size() >= 2 && name[1] == ':') return std::nullopt;  // a drive
  fs::path out;
  int depth = 0;
  std::size_t start = 0;
  // The bound includes name.size() so that the text after the last separator is handled too; for a
  // name ending in a slash this is an empty part, which is ignored.
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part == "..") {
      // The depth is tested at every step, not at the end: "a/../b" goes 1, 0, 1 and becomes "b",
      // while "a/../../b" drops to -1 and is refused although it would climb back to 0.
      if (--depth < 0) return std::nullopt;
      out = out.parent_path();
    } else if (!part.empty() && part != ".") {
      ++depth;
      out /= std::string(part);
    }
    start = end + 1;
  }
  // May be an empty path, for "." or "a/..", which then stands for the destination itself; the
  // caller has to expect that.
  return out;
}

std::expected<std::uint64_t, UpdateError> copy_entry(backup::ZipEntryReader& entry,
                                                     const fs::path& target,
                                                     std::uint64_t allowance) {
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(io_error(std::make_error_code(std::errc::io_error)));
  std::array<std::uint8_t, 65536> buffer{};
  std::uint64_t copied = 0;
  // Copies at most one byte more than allowed, and that byte is the signal for too much. With an
  // allowance of 10 and a first read of 64, keep is min(64, 11) = 11, the loop ends and the caller
  // sees 11 > 10. When copied equals the allowance one more read is made, which tells an entry
  // that ends exactly there from a longer one.
  while (copied <= allowance) {
    auto n = entry.read(buffer);
    if (!n) {
      return std::unexpected(error_of(UpdateErrorKind::Io,
                                      n.error().io ? n.error().code.message() : n.error().message));
    }
    if (*n == 0) break;
    const std::size_t keep =
        static_cast<std::size_t>(std::min<std::uint64_t>(*n, allowance + 1 - copied));
    out.write(reinterpret_cast<const char*>(buffer.data()), static_cast<std::streamsize>(keep));
    if (!out) return std::unexpected(io_error(std::make_error_code(std::errc::io_error)));
    copied += keep;
  }
  return copied;
}

std::expected<void, UpdateError> start_program(const fs::path& program,
                                               const std::vector<std::string>& arguments,
                                               std::string_view failure_prefix) {
  auto started = platform::start_detached(program, arguments);
  if (!started) {
    // An empty prefix selects the error kind as well as the text: without one the failure is
    // reported as Io, with one as Install.
    if (failure_prefix.empty())
      return std::unexpected(error_of(UpdateErrorKind::Io, started.error().message));
    return std::unexpected(
        error_of(UpdateErrorKind::Install, std::string(failure_prefix) + started.error().message));
  }
  return {};
}

// The text after the last '.' of the path's last component, in lower case; empty when there is
// no such component, it is "..", it holds no '.' or its only '.' comes first.
std::string package_kind(const fs::path& package) {
  const std::string name = package.filename().string();
  if (name.empty() || name == ".." || name == ".") return {};
  const std::size_t dot = name.rfind('.');
  // The last dot decides, so "a.tar.gz" gives "gz", and ".zip" gives nothing because its dot comes
  // first.
  if (dot == std::string::npos || dot == 0) return {};
  std::string ext = name.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

fs::path running_executable() {
  std::error_code ec;
  // A failure yields an empty path instead of an exception; verify_update_signatures turns that
  // into an error.
  return fs::read_symlink("/proc/self/exe", ec);
}

}  // namespace

SignatureInfo parse_signature_output(std::string_view output) {
  // The decoded copy needs a name of its own, because every view below points into it.
  const std::string text = base::utf8_lossy(output);
  std::string_view rest = trim(text);
  SignatureInfo info;
  const std::size_t first = rest.find('|');
  info.status = std::string(trim(rest.substr(0, first)));
  if (first == std::string_view::npos) return info;
  rest.remove_prefix(first + 1);
  const std::size_t second = rest.find('|');
  // Upper case lets thumbprints be compared with ==. For "Valid|ab12|CN=Example" the fields become
  // "Valid", "AB12" and "CN=Example". Only the first two bars separate, so a subject that holds a
  // bar stays whole.
  info.thumbprint = upper(trim(rest.substr(0, second)));
  if (second != std::string_view::npos) info.subject = std::string(trim(rest.substr(second + 1)));
  return info;
}

std::expected<SignatureInfo, UpdateError> read_authenticode_signature(const fs::path& file) {
  const char* root = std::getenv("SystemRoot");
  if (root == nullptr) {
    return std::unexpected(error_of(UpdateErrorKind::Signature, "SystemRoot is not set"));
  }
  // The tool is named by its full path below SystemRoot, so it is not looked up through the search
  // path.
  const fs::path tool =
      fs::path(root) / "System32" / "WindowsPowerShell" / "v1.0" / "powershell.exe";
  platform::ChildLimits limits;
  limits.time_limit = kSignatureToolLimit;
  limits.extra_environment = {{"LORVEX_VERIFY_PATH", file.string()}};
  auto ran = platform::run_child(
      tool, {"-NoProfile", "-NonInteractive", "-Command", std::string(kSignatureScript)}, limits);
  if (!ran) {
    // A time-out gets the same error as a non-zero exit code, since both mean the tool gave no
    // answer. Other failures to run it are reported as Io with their own message.
    if (ran.error().kind == platform::ChildError::Kind::timed_out) {
      return std::unexpected(
          error_of(UpdateErrorKind::Signature, "the signature could not be read"));
    }
    return std::unexpected(error_of(UpdateErrorKind::Io, ran.error().message));
  }
  if (ran->exit_code != 0) {
    return std::unexpected(error_of(UpdateErrorKind::Signature, "the signature could not be read"));
  }
  return parse_signature_output(ran->out);
}

std::expected<void, UpdateError> verify_update_signatures(std::span<const fs::path> files,
                                                          const fs::path& self,
                                                          const SignatureReader& reader) {
  if (self.empty())
    return std::unexpected(io_error(std::make_error_code(std::errc::no_such_file_or_directory)));
  auto own = reader(self);
  if (!own) return std::unexpected(std::move(own.error()));
  if (own->thumbprint.empty()) return {};  // an unsigned program accepts every file
  for (const fs::path& file : files) {
    auto info = reader(file);
    if (!info) return std::unexpected(std::move(info.error()));
    // Two ways to match. The same certificate also passes with UnknownError, a status given when
    // Windows cannot confirm the certificate chain, whereas HashMismatch fails even with the right
    // thumbprint. The thumbprints cannot match by both being empty, since the program's own was
    // tested above. The subject rule admits a renewed certificate with a new thumbprint, but
    // demands Valid, because a subject is mere text that another certificate could carry.
    const bool same_certificate = (info->status == "Valid" || info->status == "UnknownError") &&
                                  info->thumbprint == own->thumbprint;
    const bool same_subject =
        info->status == "Valid" && !info->subject.empty() && info->subject == own->subject;
    if (!same_certificate && !same_subject) {
      return std::unexpected(
          error_of(UpdateErrorKind::Signature, file.filename().string() + ": " + info->status));
    }
  }
  return {};
}

bool has_program_executable(const fs::path& folder) {
  return std::any_of(std::begin(kProgramExecutables), std::end(kProgramExecutables),
                     [&](std::string_view name) { return exists_entry(folder / name); });
}

// Allows for archives that wrap everything in one top folder. The search goes a single level down,
// and the folder itself wins when it already holds an executable.
fs::path find_package_root(const fs::path& folder) {
  if (has_program_executable(folder)) return folder;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return folder;
  for (const fs::directory_entry& entry : it) {
    std::error_code e;
    if (entry.is_directory(e) && !e && has_program_executable(entry.path())) return entry.path();
  }
  // Finding nothing is not an error here; install_update makes its own check for executables and
  // reports it.
  return folder;
}

std::expected<fs::path, UpdateError> extract_update_archive(const fs::path& archive,
                                                            const fs::path& destination) {
  std::error_code ec;
  // Tested before opening so that a missing file is reported as Io and not as an invalid archive.
  // For a folder ec stays clear, hence the substitute error code.
  if (!fs::is_regular_file(archive, ec)) {
    return std::unexpected(
        io_error(ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory)));
  }
  auto zip = backup::ZipReader::open(archive);
  if (!zip) {
    if (zip.error().io) return std::unexpected(io_error(zip.error().code));
    return std::unexpected(
        error_of(UpdateErrorKind::Install, "invalid zip archive: " + zip.error().message));
  }
  // Refused before the destination is created, so such an archive leaves nothing on disk.
  if (zip->entry_count() > kUpdateArchiveEntryLimit) {
    return std::unexpected(
        error_of(UpdateErrorKind::Install, "zip archive has more than 10000 entries"));
  }
  fs::create_directories(destination, ec);
  if (ec) return std::unexpected(io_error(ec));
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < zip->entry_count(); ++i) {
    auto entry = zip->open_entry(i);
    if (!entry) {
      return std::unexpected(
          error_of(UpdateErrorKind::Install, "zip read error: " + entry.error().message));
    }
    const std::string& name = zip->entry(i).name;
    auto relative = safe_relative_path(name);
    // An entry whose name is not acceptable is skipped and the rest of the archive is still
    // extracted.
    if (!relative) continue;
    const fs::path target = destination / *relative;
    if (name.ends_with('/')) {
      fs::create_directories(target, ec);
      if (ec) return std::unexpected(io_error(ec));
      continue;
    }
    if (relative->empty()) continue;
    // An archive may list a file without an entry for its folder, so the parent is made here as
    // well.
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(io_error(ec));
    // The limit covers all entries together and counts the bytes really unpacked, not the sizes
    // the archive declares. After 1,000,000,000 bytes the next entry may add 1,073,741,824 -
    // 1,000,000,000 = 73,741,824.
    const std::uint64_t allowance = total > kUpdatePackageLimit ? 0 : kUpdatePackageLimit - total;
    auto copied = copy_entry(*entry, target, allowance);
    if (!copied) return std::unexpected(std::move(copied.error()));
    if (*copied > allowance) return std::unexpected(UpdateError{UpdateErrorKind::TooLarge});
    total += *copied;
  }
  return find_package_root(destination);
}

std::expected<std::string, UpdateError> replace_script_text(std::uint32_t pid,
                                                            const fs::path& stage,
                                                            const fs::path& install,
                                                            const fs::path& launch, bool relaunch) {
  const std::pair<const char*, std::string> paths[] = {
      {"stage", base::utf8_lossy(stage.string())},
      {"install", base::utf8_lossy(install.string())},
      {"launch", base::utf8_lossy(launch.string())}};
  for (const auto& [label, text] : paths) {
    // Inside the script's quotes these still have a meaning: a quote ends the quoting, % and !
    // expand variables (delayed expansion is switched on) and the others are operators of cmd. The
    // path is refused instead of escaped.
    if (text.find_first_of("\"%&^!") != std::string::npos) {
      return std::unexpected(error_of(
          UpdateErrorKind::Install,
          std::string(label) + "; path contains a character a batch file cannot quote safely"));
    }
  }
  // The order matters. The script first waits until the process is gone, because Windows does not
  // let a running executable be overwritten. It then copies the stage over the installation;
  // robocopy exit codes from 8 up mean failure, so xcopy is the fallback there, while 1 to 7 count
  // as success. The program is started after the copy, the stage is removed once nothing needs it,
  // and the script deletes itself last.
  const std::string lines[] = {
      "@echo off",
      "setlocal enabledelayedexpansion",
      "set TARGET_PID=" + std::to_string(pid),
      "set \"STAGE=" + paths[0].second + "\"",
      "set \"INSTALL=" + paths[1].second + "\"",
      "set \"LAUNCH=" + paths[2].second + "\"",
      "",
      ":wait_loop",
      "tasklist /fi \"PID eq %TARGET_PID%\" 2>nul | find \"%TARGET_PID%\" >nul",
      "if not errorlevel 1 (",
      "timeout /t 1 /nobreak >nul",
      "goto wait_loop",
      ")",
      "",
      "robocopy \"%STAGE%\" \"%INSTALL%\" /e /is /it /np /nfl /ndl /njh /njs >nul 2>&1",
      "if errorlevel 8 (",
      "xcopy \"%STAGE%\\*\" \"%INSTALL%\\\" /s /e /y >nul 2>&1",
      ")",
      "",
      std::string("if ") + (relaunch ? "1" : "0") + "==1 (",
      "if exist \"%LAUNCH%\" (",
      "start \"\" \"%LAUNCH%\"",
      ")",
      ")",
      "",
      "rmdir /s /q \"%STAGE%\" >nul 2>&1",
      "(goto) 2>nul & del \"%~f0\"",
  };
  std::string script;
  for (const std::string& line : lines) script += line + "\r\n";
  return script;
}

std::string update_package_kind(const fs::path& package) { return package_kind(package); }

bool update_installation_supported() {
  const char* root = std::getenv("SystemRoot");
  // An empty value counts as unset, since it would otherwise give a relative path that depends on
  // the current folder.
  if (root == nullptr || *root == '\0') return false;
  std::error_code ec;
  return fs::is_regular_file(
      fs::path(root) / "System32" / "WindowsPowerShell" / "v1.0" / "powershell.exe", ec);
}

// Takes one of two routes by file ending. An exe is checked and started as an installer, and this
// process ends. A zip is unpacked to a stage folder, its executables are checked, and a script is
// started that swaps the files later. In both routes the signature check comes before anything
// from the package is run or copied into the installation.
std::expected<void, UpdateError> install_update(const fs::path& package,
                                                const fs::path& install_folder, std::uint32_t pid,
                                                InstallingProgram program) {
  const std::string extension = package_kind(package);
  const fs::path self = running_executable();
  if (extension == "exe") {
    const fs::path one[] = {package};
    if (auto ok = verify_update_signatures(one, self); !ok) return ok;
    if (auto started = start_program(package, {}, "failed to run installer: "); !started) {
      return started;
    }
    // On success this route does not return, so callers must finish their own work before the
    // call. Destructors of local objects up the call stack do not run.
    std::exit(0);
  }
  if (extension != "zip") {
    return std::unexpected(
        error_of(UpdateErrorKind::UnsupportedPackage, "package " + package.string()));
  }
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  if (ec) return std::unexpected(io_error(ec));
  // The UUID gives each run a stage of its own, so files left from an earlier attempt cannot mix
  // with this package.
  auto root = extract_update_archive(package, temp / ("lorvex-stage-" + common::new_uuid_v4()));
  if (!root) return std::unexpected(std::move(root.error()));
  std::vector<fs::path> executables;
  for (std::string_view name : kProgramExecutables) {
    const fs::path candidate = *root / name;
    // A folder that happens to bear a program's name is passed over. The names are looked up in
    // the found root alone, which is also the folder the script copies from.
    if (fs::exists(candidate, ec) && !fs::is_directory(candidate, ec))
      executables.push_back(candidate);
  }
  if (executables.empty()) {
    return std::unexpected(
        error_of(UpdateErrorKind::Install, "the package holds no program executable"));
  }
  if (auto ok = verify_update_signatures(executables, self); !ok) return ok;
  const bool desktop = program == InstallingProgram::desktop;
  auto script =
      replace_script_text(pid, *root, install_folder,
                          install_folder / (desktop ? "lorvex-gui.exe" : "lorvex.exe"), desktop);
  // Fails when one of the paths holds a character the script cannot quote, before any script file
  // is written.
  if (!script) return std::unexpected(std::move(script.error()));
  const fs::path script_path = temp / ("lorvex-update-" + common::new_uuid_v4() + ".cmd");
  {
    // The inner scope closes the stream, so the script is complete on disk before cmd reads it.
    std::ofstream out(script_path, std::ios::binary | std::ios::trunc);
    out << *script;
    if (!out) return std::unexpected(io_error(std::make_error_code(std::errc::io_error)));
  }
  // Success means that the script has started, not that the update is in place. It copies nothing
  // while the process with the given pid is alive, so the caller still has to see to it that this
  // process ends.
  return start_program("cmd.exe", {"/c", script_path.string()}, "");
}

}  // namespace lorvex::updater
