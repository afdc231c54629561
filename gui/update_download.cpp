// The update download with page progress: see update_download.h.
#include "gui/update_download.h"

#include <nlohmann/json.hpp>

#include "gui/events.h"

namespace lorvex::gui {

// Runs the service library's download with a progress callback that forwards each report as one
// page event. The callback replaces one the caller set in the options and captures the events
// handle, not the state itself.
std::expected<std::filesystem::path, updater::DownloadError> download_update_for_page(
    const AppState& state, std::string_view url, std::string_view expected_sha256,
    updater::DownloadOptions options) {
  options.on_progress = [events = state.events](const updater::DownloadProgress& p) {
    emit_app_event(
        *events, AppEvent::UpdateProgress,
        nlohmann::json{{"percent", p.percent}, {"downloaded", p.downloaded}, {"total", p.total}});
  };
  return updater::download_update_package(url, expected_sha256, options);
}

}  // namespace lorvex::gui
