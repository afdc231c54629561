// load_global_config: app home, metadata, UTF-8 text, typed reading, legacy names.
#include "infra/config/config_load.h"

#include "core/base/utf8.h"
#include "infra/common/app_home.h"
#include "infra/common/file_io.h"
#include "infra/config/config_reader.h"

namespace lorvex::config {

// Only joins the path; whether the file exists is left to the loader.
std::optional<std::filesystem::path> config_file_path() {
  auto home = common::app_home_dir();
  if (!home) return std::nullopt;
  return *home / kConfigFileName;
}

// Neither replacement is itself an older name, so a second call changes nothing.
void replace_legacy_decision_model(std::string& model) {
  if (model == "rerank") {
    model = "gte-multilingual-reranker-base";
  } else if (model == "zaz-1.13-free") {
    model = "zaz-1.13";
  }
}

std::expected<GlobalConfig, ConfigError> load_global_config_file(
    const std::filesystem::path& file) {
  // The error_code overload keeps a failed query from throwing. Such a failure returns the
  // defaults here, before any read, and so never becomes an Io error.
  std::error_code ec;
  auto status = std::filesystem::status(file, ec);
  if (ec || !std::filesystem::exists(status)) return GlobalConfig{};
  auto text = common::read_file(file, {.max_bytes = kMaxConfigFileBytes});
  if (!text) return std::unexpected(io_error(text.error().message));
  // Checked ahead of parsing so that bad bytes are reported as Io rather than as a TOML error.
  if (!base::is_valid_utf8(*text))
    return std::unexpected(
        io_error("read " + file.string() + ": stream did not contain valid UTF-8"));
  auto cfg = read_global_config(*text);
  // A reader error passes through with its position; this must come before the record is touched,
  // as there is none on failure.
  if (!cfg) return cfg;
  replace_legacy_decision_model(cfg->decision.model);
  return cfg;
}

std::expected<GlobalConfig, ConfigError> load_global_config() {
  auto file = config_file_path();
  if (!file) return std::unexpected(directory_unavailable_error());
  return load_global_config_file(*file);
}

}  // namespace lorvex::config
