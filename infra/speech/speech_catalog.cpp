// The speech model catalogue; see the header.
#include "infra/speech/speech_catalog.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "core/helpers/unicode_text.h"
#include "core/provider/url_policy.h"
#include "core/url/url.h"
#include "infra/catalog/catalog_slots.h"
#include "infra/catalog/json_reading.h"
#include "infra/model_pack/pack_storage.h"
#include "infra/onnx/model_manifest.h"

namespace lorvex::speech {
namespace {

using nlohmann::json;

// The order is part of the format: an entry written as an array is matched to these names by
// position, so index 5 is manifestSha256. Moving a name would change the meaning of such entries.
constexpr std::string_view kFields[] = {"modelId",   "label",      "revision",
                                        "version",   "baseUrl",    "manifestSha256",
                                        "modelFile", "tokensFile", "estimatedBytes"};

std::unexpected<SpeechCatalogError> integrity_failure() {
  return std::unexpected(SpeechCatalogError{std::string(kRagModelIntegrityFailure)});
}

bool read_text(const json& value, std::string& out) {
  if (!value.is_string()) return false;
  out = value.get<std::string>();
  return true;
}

// Only integers written without a sign or fraction pass: -1 and 7.0 are refused, and so is a
// number too large for 64 bits, which the JSON library holds as a float.
bool read_unsigned(const json& value, std::uint64_t& out) {
  if (!value.is_number_unsigned()) return false;
  out = value.get<std::uint64_t>();
  return true;
}

// One entry; an array is read positionally in field order.
std::optional<SpeechModelTrust> read_entry(const json& value) {
  // Both forms are brought to one object so that the checks below serve either.
  json object = json::object();
  if (value.is_array()) {
    // A shorter array just lacks its last fields. Since manifestSha256 is required and sits at
    // index 5, at least six elements are needed.
    if (value.size() > std::size(kFields)) return std::nullopt;
    for (std::size_t i = 0; i < value.size(); ++i) object[std::string(kFields[i])] = value[i];
  } else if (value.is_object()) {
    object = value;
  } else {
    return std::nullopt;
  }
  SpeechModelTrust entry;
  for (const char* required : {"modelId", "baseUrl", "manifestSha256"}) {
    if (!object.contains(required)) return std::nullopt;
  }
  bool ok = read_text(object["modelId"], entry.model_id) &&
            read_text(object["baseUrl"], entry.base_url) &&
            read_text(object["manifestSha256"], entry.manifest_sha256);
  // An absent optional field keeps the default of the entry, but a present one of the wrong type,
  // null included, refuses it. Once `ok` is false the later reads are skipped and it stays false.
  if (auto it = object.find("label"); ok && it != object.end()) ok = read_text(*it, entry.label);
  if (auto it = object.find("revision"); ok && it != object.end()) {
    ok = read_text(*it, entry.revision);
  }
  if (auto it = object.find("version"); ok && it != object.end()) {
    ok = read_unsigned(*it, entry.version);
  }
  if (auto it = object.find("modelFile"); ok && it != object.end()) {
    ok = read_text(*it, entry.model_file);
  }
  if (auto it = object.find("tokensFile"); ok && it != object.end()) {
    ok = read_text(*it, entry.tokens_file);
  }
  if (auto it = object.find("estimatedBytes"); ok && it != object.end()) {
    ok = read_unsigned(*it, entry.estimated_bytes);
  }
  if (!ok) return std::nullopt;
  return entry;
}

// The id becomes part of the storage location in `speech_model_folder`. Separators are outside the
// allowed set, and refusing a leading dot rules out "." and "..".
bool valid_model_id(std::string_view id) {
  if (id.empty() || id.front() == '.') return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Only lower-case hex is accepted, 64 digits for the 256 bits of a SHA-256; the same digest in
// upper case is refused.
bool valid_digest(std::string_view digest) {
  if (digest.size() != 64) return false;
  for (char c : digest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A trailing slash or a query is refused even where the provider rules accept the address.
bool valid_base_url(std::string_view base) {
  if (base.ends_with('/')) return false;
  if (!provider::validate_provider_url(base)) return false;
  auto parsed = url::parse_url(base);
  return parsed && !parsed->query;
}

bool valid_entry(const SpeechModelTrust& e) {
  return valid_model_id(e.model_id) && !helpers::trim_white_space(e.revision).empty() &&
         valid_digest(e.manifest_sha256) && valid_base_url(e.base_url) &&
         onnx::is_safe_file_name(e.model_file) && onnx::is_safe_file_name(e.tokens_file);
}

// `list` is null until a first parse succeeds, and `generation` tells which catalogue text it came
// from. Both are read and written under `mutex`.
struct CatalogCache {
  std::shared_mutex mutex;
  std::uint64_t generation = 0;
  SpeechModelList list;
};

CatalogCache& cache() {
  static CatalogCache c;
  return c;
}

}  // namespace

std::expected<std::vector<SpeechModelTrust>, SpeechCatalogError> parse_speech_models(
    std::string_view catalog_text) {
  // A member given twice inside an entry makes the catalogue unreadable.
  const catalog::RepeatedMemberRule rule = [](catalog::JsonPath path, std::string_view) {
    return catalog::path_is(path, {"speechModels", "[]"}) || catalog::path_is(path, {"[]", "[]"});
  };
  auto doc = catalog::parse_json_text(catalog_text, rule);
  if (!doc) return integrity_failure();
  const json* models = nullptr;
  // The list is either the speechModels member of an object or the first element of an array;
  // further elements are ignored. The two paths in the rule above match these two forms.
  if (doc->is_object()) {
    auto it = doc->find("speechModels");
    if (it == doc->end()) return integrity_failure();
    models = &*it;
  } else if (doc->is_array() && !doc->empty()) {
    models = &(*doc)[0];
  } else {
    return integrity_failure();
  }
  if (!models->is_array()) return integrity_failure();
  std::vector<SpeechModelTrust> out;
  for (const json& value : *models) {
    auto entry = read_entry(value);
    // One bad entry refuses the whole catalogue instead of being left out. An empty list of models
    // is accepted.
    if (!entry || !valid_entry(*entry)) return integrity_failure();
    out.push_back(std::move(*entry));
  }
  return out;
}

std::expected<SpeechModelList, SpeechCatalogError> speech_model_catalog() {
  auto text = catalog::models_catalog();
  if (!text) return std::unexpected(SpeechCatalogError{text.error().code});
  CatalogCache& c = cache();
  {
    std::shared_lock lock(c.mutex);
    // The usual path: readers share the lock while the text has not changed. The lock must be
    // released before the exclusive one is taken, because a shared lock cannot be upgraded and
    // waiting while holding it would deadlock.
    if (c.list && c.generation == text->generation) return c.list;
  }
  std::unique_lock lock(c.mutex);
  // Another thread may have filled the cache between the two locks, so the check is repeated to
  // avoid parsing the same text twice.
  if (c.list && c.generation == text->generation) return c.list;
  auto parsed = parse_speech_models(*text->text);
  // A failure leaves the cache as it was, so the next call with this text parses it again.
  if (!parsed) return std::unexpected(parsed.error());
  auto list = std::make_shared<std::vector<SharedSpeechModel>>();
  for (SpeechModelTrust& entry : *parsed) {
    list->push_back(std::make_shared<const SpeechModelTrust>(std::move(entry)));
  }
  // Callers that hold the former list keep it alive through their own reference. List and
  // generation change under one lock, so no reader sees them mismatched.
  c.list = std::move(list);
  c.generation = text->generation;
  return c.list;
}

std::expected<SharedSpeechModel, SpeechCatalogError> find_speech_model(std::string_view model_id) {
  auto list = speech_model_catalog();
  if (!list) return std::unexpected(list.error());
  // The match is exact and the first one wins, as parsing does not refuse repeated ids. The
  // returned reference stays valid after the cache moves on.
  for (const SharedSpeechModel& entry : **list) {
    if (entry->model_id == model_id) return entry;
  }
  return std::unexpected(SpeechCatalogError{std::string(kRagModelUnknown)});
}

std::expected<std::filesystem::path, model_pack::ModelPackError> speech_model_folder(
    const SpeechModelTrust& entry) {
  return model_pack::model_storage_dir(entry.model_id, "speech", kSpeechModelDirVariable);
}

model_pack::ModelPackState speech_model_dir(const SpeechModelTrust& entry) {
  auto folder = speech_model_folder(entry);
  // A folder that cannot be determined is reported as an error state, so callers handle one result
  // type, and no pack check runs without a path.
  if (!folder) {
    return model_pack::ModelPackState{model_pack::ModelPackStateKind::error,
                                      std::string(model_pack::kChatModelStorageFailed)};
  }
  return model_pack::check_model_pack(*folder, entry.manifest_sha256);
}

}  // namespace lorvex::speech
