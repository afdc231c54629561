// Model pack folders; see the header.
#include "infra/model_pack/pack_storage.h"

#include <cstdlib>
#include <string>

#include "infra/common/app_home.h"

namespace lorvex::model_pack {

// Takes the variable's value whole when it is set, and otherwise joins the app home, "models", the
// sub folder and the model id; the app home is looked up only in the second case.
std::expected<std::filesystem::path, ModelPackError> model_storage_dir(
    std::string_view model_id, std::string_view sub_folder,
    std::optional<std::string_view> variable) {
  if (variable) {
    // getenv needs a terminated string, which a string_view does not promise.
    const std::string name(*variable);
    if (const char* value = std::getenv(name.c_str())) return std::filesystem::path(value);
  }
  auto home = common::app_home_dir();
  if (!home) {
    return std::unexpected(ModelPackError{"Failed to resolve LORVEX_HOME directory",
                                          std::string(kChatModelStorageFailed)});
  }
  return *home / "models" / sub_folder / model_id;
}

}  // namespace lorvex::model_pack
