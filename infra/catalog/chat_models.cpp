// The chat model registry and the active chat model id. The active id outlives catalogue
// reloads: after a reload that drops the selected model, the active model is unknown until
// another model is selected.
#include "infra/catalog/chat_models.h"

#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>

#include "core/base/utf8.h"
#include "core/helpers/unicode_text.h"
#include "infra/catalog/catalog_slots.h"
#include "infra/catalog/entry_rules.h"
#include "infra/catalog/generation_slot.h"
#include "infra/catalog/json_reading.h"
#include "infra/common/json_text.h"

namespace lorvex::catalog {
namespace {

using nlohmann::json;

// Compared exactly, case included: "GGUF" or an empty format is not this one. The comparison
// decides whether a file name is required, whether an entry can be the default or be selected, and
// which digest variable applies.
constexpr std::string_view kGguf = "gguf";
constexpr std::string_view kToolCallingModel = "qwen3.5-4b-gguf";

// One code stands for each way a catalogue text can fail to give a registry; the caller does not
// learn which rule was broken.
std::unexpected<EngineError> integrity() {
  return std::unexpected(engine_error(kRagModelIntegrityFailure));
}

// The path is that of the enclosing object: empty for the document itself, "[]" for an element of
// an array. The names match those that read_chat_entry and the role reading in
// build_chat_model_registry ask for, so keep the lists in step.
bool chat_catalog_member_matters(JsonPath path, std::string_view member) {
  if (path.empty()) return is_one_of(member, {"chatModels", "roles"});
  if (path_is(path, {"chatModels", "[]"})) {
    return is_one_of(member, {"modelId", "label", "revision", "baseUrl", "manifestSha256", "format",
                              "quantization", "modelFile", "estimatedBytes"});
  }
  if (path_is(path, {"roles"})) return is_one_of(member, {"chatLlama", "chatOrt"});
  return false;
}

// Reads types and presence only; entry_passes judges the values afterwards. The `true` members are
// required, while a missing `false` member leaves the field at its default: an empty text, or 0
// for the size.
std::optional<ChatModelSpec> read_chat_entry(const json& entry) {
  if (!entry.is_object()) return std::nullopt;
  ChatModelSpec spec;
  if (!common::read_text_member(entry, "modelId", true, spec.model_id) ||
      !common::read_text_member(entry, "label", false, spec.label) ||
      !common::read_text_member(entry, "revision", true, spec.revision) ||
      !common::read_text_member(entry, "baseUrl", true, spec.base_url) ||
      !common::read_text_member(entry, "manifestSha256", true, spec.manifest_sha256) ||
      !common::read_text_member(entry, "format", false, spec.format) ||
      !common::read_text_member(entry, "quantization", false, spec.quantization) ||
      !common::read_text_member(entry, "modelFile", false, spec.model_file) ||
      !common::read_unsigned_member(entry, "estimatedBytes", false, spec.estimated_bytes)) {
    return std::nullopt;
  }
  return spec;
}

// A GGUF weights file name: at least five characters, ending in ".gguf", and no path or drive
// separator, so it always names a file inside the model folder.
bool is_gguf_file_name(std::string_view name) {
  // The suffix is compared with its case, so "model.GGUF" fails, while ".gguf" alone has exactly
  // five characters and passes.
  return name.size() >= 5 && name.ends_with(".gguf") &&
         name.find_first_of("/\\:") == std::string_view::npos;
}

// The file name rule applies to "gguf" entries alone; an entry of another format may leave
// modelFile out.
bool entry_passes(const ChatModelSpec& spec) {
  if (!is_sha256_text(spec.manifest_sha256) || !is_download_base(spec.base_url)) return false;
  if (spec.format == kGguf && !is_gguf_file_name(spec.model_file)) return false;
  return is_model_id(spec.model_id) && is_non_blank(spec.revision);
}

GenerationSlot<ChatModelRegistry>& chat_registry_slot() {
  static GenerationSlot<ChatModelRegistry> slot;
  return slot;
}

// `id` holds nothing until the first successful selection, and no function here clears it again.
// It is kept apart from the registry, which is replaced on a reload; `mutex` guards it.
struct ActiveChatModel {
  std::shared_mutex mutex;
  std::optional<std::string> id;
};

ActiveChatModel& active_chat_model() {
  static ActiveChatModel active;
  return active;
}

// Compares whole ids with their case, and the first match wins. The returned handle shares
// ownership of the entry, so it stays valid after the registry it came from is replaced.
std::expected<ChatModelSpecHandle, EngineError> find_in(const ChatModelRegistry& registry,
                                                        std::string_view id) {
  for (const ChatModelSpecHandle& spec : registry.chat_models) {
    if (spec->model_id == id) return spec;
  }
  return std::unexpected(engine_error(kChatModelUnknown));
}

// The variable's value when it is set and valid UTF-8.
std::optional<std::string_view> env_text(const char* name) {
  const char* value = std::getenv(name);
  // A variable that is set but empty passes and gives an empty view, not nothing. The view points
  // into the environment's own storage, so callers use it at once and do not keep it.
  if (value == nullptr || !base::is_valid_utf8(value)) return std::nullopt;
  return std::string_view(value);
}

}  // namespace

std::expected<ChatRegistryHandle, EngineError> build_chat_model_registry(
    std::string_view catalog_text) {
  auto parsed = parse_json_text(catalog_text, chat_catalog_member_matters);
  if (!parsed || !parsed->is_object()) return integrity();
  const json& doc = *parsed;
  const auto models = doc.find("chatModels");
  if (models == doc.end() || !models->is_array()) return integrity();
  auto registry = std::make_shared<ChatModelRegistry>();
  for (const json& entry : *models) {
    auto spec = read_chat_entry(entry);
    // One unreadable entry fails the whole build; entries are not skipped, so a registry is never
    // partly filled.
    if (!spec) return integrity();
    registry->chat_models.push_back(std::make_shared<const ChatModelSpec>(std::move(*spec)));
  }
  const auto roles = doc.find("roles");
  if (roles == doc.end() || !roles->is_object()) return integrity();
  std::string chat_llama;
  std::string chat_ort;
  if (!common::read_text_member(*roles, "chatLlama", false, chat_llama) ||
      !common::read_text_member(*roles, "chatOrt", false, chat_ort)) {
    return integrity();
  }
  // Presence decides, not content: a chatLlama member holding an empty text is still taken, and
  // chatOrt is then not looked at.
  if (roles->contains("chatLlama")) {
    registry->default_chat_model_id = chat_llama;
  } else if (roles->contains("chatOrt")) {
    registry->default_chat_model_id = chat_ort;
  } else {
    return integrity();
  }

  if (registry->chat_models.empty()) return integrity();
  for (const ChatModelSpecHandle& spec : registry->chat_models) {
    if (!entry_passes(*spec)) return integrity();
  }
  // The default has to be a "gguf" entry even when it comes from chatOrt. That is what lets
  // chat_model_spec with an empty id count on finding an entry.
  auto fallback = find_in(*registry, registry->default_chat_model_id);
  if (!fallback || (*fallback)->format != kGguf) return integrity();
  return registry;
}

std::expected<ChatRegistryHandle, EngineError> load_chat_model_registry() {
  auto text = models_catalog();
  if (!text) return std::unexpected(text.error());
  // Generation and text come from the same models_catalog result, so the registry is filed under
  // the generation of the very text it was built from.
  return chat_registry_slot().get_or_build(text->generation,
                                           [&] { return build_chat_model_registry(*text->text); });
}

std::expected<ChatModelSpecHandle, EngineError> find_chat_model(std::string_view id) {
  auto registry = load_chat_model_registry();
  if (!registry) return std::unexpected(registry.error());
  return find_in(**registry, id);
}

std::expected<ChatModelSpecHandle, EngineError> chat_model_registry() {
  ActiveChatModel& active = active_chat_model();
  // Taken before the registry is loaded, as the lock order asks, and held through the lookup, so a
  // concurrent selection cannot change the id halfway. Shared, so readers do not block each other.
  std::shared_lock lock(active.mutex);
  auto registry = load_chat_model_registry();
  if (!registry) return std::unexpected(registry.error());
  return find_in(**registry, active.id ? *active.id : (*registry)->default_chat_model_id);
}

std::expected<ChatModelSpecHandle, EngineError> chat_model_spec(std::string_view id) {
  // Loaded before the active id lock is taken, so no exclusive lock is held while a registry may
  // be built.
  auto registry = load_chat_model_registry();
  if (!registry) return std::unexpected(registry.error());
  const std::string_view wanted = id.empty() ? (*registry)->default_chat_model_id : id;
  ChatModelSpecHandle chosen;
  for (const ChatModelSpecHandle& spec : (*registry)->chat_models) {
    // Id and format are tested together, so an entry with the wanted id but another format counts
    // as unknown here, although find_chat_model still returns it.
    if (spec->model_id == wanted && spec->format == kGguf) {
      chosen = spec;
      break;
    }
  }
  // Returning before the lock is what leaves the active id untouched when a selection fails.
  if (!chosen) return std::unexpected(engine_error(kChatModelUnknown));
  ActiveChatModel& active = active_chat_model();
  // Covers the assignment alone. Of two concurrent selections, the one that gets the lock last
  // decides the active id.
  std::unique_lock lock(active.mutex);
  active.id = chosen->model_id;
  return chosen;
}

std::expected<std::string, EngineError> default_chat_model_id() {
  auto registry = load_chat_model_registry();
  if (!registry) return std::unexpected(registry.error());
  return (*registry)->default_chat_model_id;
}

// Goes by the text of the id alone: the catalogue is not asked, so an id it does not hold can also
// be listed.
bool supports_tool_calling(std::string_view id) {
  if (id == kToolCallingModel) return true;
  const auto list = env_text("LORVEX_CHAT_TOOL_CALLING_MODELS");
  if (!list) return false;
  std::string_view rest = *list;
  for (;;) {
    const auto comma = rest.find(',');
    // Without a comma left, `comma` is npos and substr takes the whole rest, so the last piece is
    // compared before the loop ends. For "a, x ,b" the pieces are "a", "x" and "b"; an empty list
    // is one empty piece.
    if (helpers::trim_white_space(rest.substr(0, comma)) == id) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

std::string chat_model_manifest_digest(const ChatModelSpec& spec) {
  const char* variable = spec.format == kGguf ? "LORVEX_CHAT_MODEL_MANIFEST_SHA256_GGUF"
                                              : "LORVEX_CHAT_MODEL_MANIFEST_SHA256";
  if (const auto value = env_text(variable)) {
    std::string digest = helpers::ascii_lower(helpers::trim_white_space(*value));
    // An override of the wrong length or with other characters is passed over without an error.
    // The entry's own digest is then returned as the catalogue spells it, neither trimmed nor
    // lower-cased.
    if (is_sha256_text(digest)) return digest;
  }
  return spec.manifest_sha256;
}

}  // namespace lorvex::catalog
