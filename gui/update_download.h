// The update package download as the desktop program runs it for `update_apply`: the service
// library's download, with each block's progress sent to the page as `update-progress`
// ({percent, downloaded, total}; only when the server declared the length).
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "gui/app_state.h"
#include "infra/updater/update_download.h"

namespace lorvex::gui {

std::expected<std::filesystem::path, updater::DownloadError> download_update_for_page(
    const AppState& state, std::string_view url, std::string_view expected_sha256,
    updater::DownloadOptions options = {});

}  // namespace lorvex::gui
