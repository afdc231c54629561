// Where a downloaded model pack lives: the folder an environment variable names, else the app
// home's "models/<kind>/<model id>". Resolving creates nothing.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "infra/model_pack/pack_manifest.h"

namespace lorvex::model_pack {

// With `variable` set in the environment its value is the folder itself, for any model;
// CHAT_MODEL_STORAGE_FAILED when the app home cannot be resolved.
std::expected<std::filesystem::path, ModelPackError> model_storage_dir(
    std::string_view model_id, std::string_view sub_folder,
    std::optional<std::string_view> variable);

}  // namespace lorvex::model_pack
