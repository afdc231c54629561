// `data_image_save`: downloads an image a dataset record shows and writes it where the user
// chooses in the native save dialog. The download goes through the page fetcher's guards: the
// URL and every redirect target are checked, names are resolved here and the request pinned to
// the public addresses found, at most 3 redirects are followed and at most 32 MiB are read (a
// larger declared length is refused unread). No vault and no dataset profile are needed.
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/helpers/unicode_text.h"
#include "core/provider/url_policy.h"
#include "core/url/url.h"
#include "gui/app_state.h"
#include "gui/command_error.h"
#include "gui/command_family.h"
#include "infra/dataset/dataset_records.h"
#include "infra/i18n/catalog.h"
#include "infra/web_search/page_fetcher.h"

namespace lorvex::gui {

using nlohmann::json;

namespace {

constexpr std::uint64_t kImageLimit = 33554432;  // 32 MiB
constexpr int kImageRedirects = 3;

CommandError image_invalid_input() {
  return command_error("INVALID_INPUT", "error.invalid_input", "error.invalid_input_next_step",
                       false);
}
CommandError image_save_failed() {
  return command_error("DATA_IMAGE_SAVE_FAILED", "backend.error.data_image_save_failed",
                       "backend.next.data_image_save_failed", true);
}

std::expected<std::string, Rejection> image_string_arg(std::string_view key, const json& value) {
  if (!value.is_string()) {
    return std::unexpected(
        Rejection::text(invalid_args_text("data_image_save", key, "must be a string")));
  }
  return value.get<std::string>();
}

// The media type of a Content-Type value: before ";", trimmed, lower case.
std::string media_type_of(std::string_view header) {
  const auto semicolon = header.find(';');
  return helpers::ascii_lower(helpers::trim_white_space(header.substr(0, semicolon)));
}

CommandResult data_image_save(CommandContext& ctx, const args::data_image_save& a) {
  auto url_text = image_string_arg("url", a.url);
  if (!url_text) return std::unexpected(std::move(url_text.error()));
  auto file_name = image_string_arg("fileName", a.fileName);
  if (!file_name) return std::unexpected(std::move(file_name.error()));

  const auto parsed = url::parse_url(helpers::trim_white_space(*url_text));
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) {
    return std::unexpected(image_invalid_input());
  }
  std::string host = parsed->host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (!parsed->has_host() || host.empty() || provider::is_local_host_name(host)) {
    return std::unexpected(image_invalid_input());
  }

  web_search::GuardedFetchOptions options;
  options.body_limit = kImageLimit;
  options.max_redirects = kImageRedirects;
  options.accept = "image/*";
  const web_search::FetchNetwork network =
      ctx.state.image_fetch_network ? *ctx.state.image_fetch_network : web_search::FetchNetwork{};
  auto fetched = web_search::fetch_guarded_body(parsed->serialize(), options, network);
  if (!fetched) return std::unexpected(image_save_failed());
  const std::string media_type = media_type_of(fetched->content_type);
  if (!media_type.empty() && !media_type.starts_with("image/")) {
    return std::unexpected(image_save_failed());
  }

  const std::string extension = dataset::image_extension_for(*file_name, media_type, parsed->path);
  DialogRequest request;
  request.kind = DialogKind::save_file;
  request.title = i18n::text("backend.dialog.save_image");
  request.default_name = dataset::default_image_file_name(*file_name, extension);
  request.filter = FileFilter{i18n::text("backend.filter.image"), {extension}};
  auto answer = ctx.shell.show_dialog(request);
  if (!answer) return std::unexpected(image_save_failed());
  if (!*answer || (*answer)->empty()) return json{{"path", nullptr}};
  const std::string path = (*answer)->front();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(image_save_failed());
  out.write(fetched->body.data(), static_cast<std::streamsize>(fetched->body.size()));
  out.close();
  if (!out) return std::unexpected(image_save_failed());
  return json{{"path", path}};
}

}  // namespace

const CommandHandler data_image_save_handler = command_handler<data_image_save>();

}  // namespace lorvex::gui
