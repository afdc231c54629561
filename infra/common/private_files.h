// Keeping this user's files to this user: the documents, their indexed text and the secrets live
// in the app home and the vault files, which no other local user may read.
#pragma once

#include <cstddef>
#include <filesystem>

namespace lorvex::common {

// Sets the process file-creation mask to 077, so every folder and file the program creates is
// the user's alone (0700 and 0600). Called first thing in each program's main.
void use_private_file_mask();

// Takes the group and other permission bits off an existing regular file or folder at `path`,
// keeping the owner's. Touches only what the user owns, and never follows a symbolic link (a
// link, a missing path, a device or someone else's file is left alone). Returns true when the
// modes were changed.
bool restrict_to_owner(const std::filesystem::path& path);

// `restrict_to_owner` on `root` and on everything below it, walking no symbolic link, for at
// most `max_entries` entries (a bound on the cost, not on safety: the root is closed first, so
// other users cannot reach what lies below it). Returns how many modes were changed.
std::size_t restrict_tree_to_owner(const std::filesystem::path& root, std::size_t max_entries);

}  // namespace lorvex::common
