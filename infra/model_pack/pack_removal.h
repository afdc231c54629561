// Removal of a downloaded model pack: exactly the files its own `manifest.json` names (with their
// part files), the manifest and the `.verified` stamp, and then the folder when nothing else is
// left in it and the caller allows it.
//
// Invariants: nothing is removed through a symbolic link. The folder is opened without following
// a link and every entry is unlinked relative to it, so a linked entry loses only the link and
// never its target; a folder that is itself a link is refused. The manifest is read only when it
// is a plain file of the folder, and only single safe names from it are used. Files the manifest
// does not name stay, and so does a folder the caller must keep (one a user named).
#pragma once

#include <expected>
#include <filesystem>

#include "infra/model_pack/pack_manifest.h"

namespace lorvex::model_pack {

struct PackRemovalOptions {
  // Remove the folder itself once it is empty; off for a folder the user chose.
  bool remove_empty_folder = true;
};

// A missing folder is success. CHAT_MODEL_STORAGE_FAILED when the folder is a link or not a
// folder, or an entry that exists cannot be removed (entries removed before stay removed).
std::expected<void, ModelPackError> remove_model_pack_files(const std::filesystem::path& folder,
                                                            PackRemovalOptions options = {});

}  // namespace lorvex::model_pack
