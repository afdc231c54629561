// Installing a verified update package, and the signature check that comes before it.
//
// A package is an installer (.exe), started once its signature is checked, or a ZIP archive,
// unpacked into a fresh staging folder whose program executables are checked and whose content
// a replacement script copies over the install folder once this process has ended. Signatures
// are read by the system's signature tool, once per file, and a file is accepted only when it is
// signed like the running program itself; a program that is not signed accepts every file.
//
// The signature tool and the command processor that runs the replacement script are those of
// the desktop builds' operating system. Where they are missing (this machine has neither), the
// signature check fails with "SystemRoot is not set" and nothing is installed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/updater/update_check.h"

namespace lorvex::updater {

inline constexpr std::size_t kUpdateArchiveEntryLimit = 10'000;

// The executables a package may hold, in the order the package root search and the signature
// check use.
inline constexpr std::string_view kProgramExecutables[] = {"lorvex-gui.exe", "lorvex.exe"};

struct SignatureInfo {
  std::string status;      // "Valid", "UnknownError", ...
  std::string thumbprint;  // upper case; empty without a signer certificate
  std::string subject;     // empty without a signer certificate
};

// The tool's output "status|thumbprint|subject" (the subject may hold '|'), trimmed.
SignatureInfo parse_signature_output(std::string_view output);

// Reads one file's signature with the system's signature tool, the path handed over in the
// environment (never in the script or the command line).
std::expected<SignatureInfo, UpdateError> read_authenticode_signature(
    const std::filesystem::path& file);

// The reader used by `verify_update_signatures`; tests pass their own.
using SignatureReader =
    std::function<std::expected<SignatureInfo, UpdateError>(const std::filesystem::path&)>;

// Checks the files in order against the running program `self`: a file is accepted when its
// status is "Valid" or "UnknownError" with the program's thumbprint, or "Valid" with the
// program's (non-empty) subject. The first refusal is "<file name>: <status>".
std::expected<void, UpdateError> verify_update_signatures(
    std::span<const std::filesystem::path> files, const std::filesystem::path& self,
    const SignatureReader& reader = read_authenticode_signature);

bool has_program_executable(const std::filesystem::path& folder);
// The folder, or its first direct subfolder that holds a program executable.
std::filesystem::path find_package_root(const std::filesystem::path& folder);

// Unpacks the archive into `destination` (at most 10,000 entries and 1 GiB written; entries
// whose names are absolute or climb out are skipped) and returns the package root.
std::expected<std::filesystem::path, UpdateError> extract_update_archive(
    const std::filesystem::path& archive, const std::filesystem::path& destination);

// The replacement script: waits for process `pid` to end, copies `stage` over `install`, starts
// `launch` again when `relaunch`, and removes the stage and itself. A path holding a character a
// batch file cannot quote safely ("%&^! or a double quote) is refused with its label.
std::expected<std::string, UpdateError> replace_script_text(std::uint32_t pid,
                                                            const std::filesystem::path& stage,
                                                            const std::filesystem::path& install,
                                                            const std::filesystem::path& launch,
                                                            bool relaunch);

// The kind of a downloaded package by its file name: the text after the last '.' of its name in
// lower case ("exe", "zip", ...); empty without one, or when the only '.' comes first.
std::string update_package_kind(const std::filesystem::path& package);

// Whether this system has what an installation needs: the signature tool and the command
// processor of the replacement script (found through SystemRoot). Where it has not, nothing can
// be installed and callers say so before unpacking or starting anything.
bool update_installation_supported();

// Which program installs: its executable is started again after the replacement (the desktop
// program) or not (the command-line program).
enum class InstallingProgram { desktop, command_line };

// Installs one verified package into `install_folder` for the running process `pid`. An
// installer started successfully ends this process; an archive returns once its replacement
// script runs, and the caller then ends the process. An archive that holds neither program
// executable is refused: with no file of the publisher to check, its content would be copied
// over the installation on the strength of the running program's own signature alone.
std::expected<void, UpdateError> install_update(const std::filesystem::path& package,
                                                const std::filesystem::path& install_folder,
                                                std::uint32_t pid, InstallingProgram program);

}  // namespace lorvex::updater
