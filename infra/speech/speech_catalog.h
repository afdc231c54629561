// The downloadable local speech models: the "speechModels" entries of the models catalogue,
// validated and shared, the lookup by id, and the state of a model's folder on disk.
//
// The list is parsed once per catalogue generation and shared (entries too), so a caller keeps an
// entry while it downloads, verifies or loads the model even when the catalogue is replaced.
// File names from the catalogue pass `is_safe_file_name`; a base address must pass the provider
// URL policy and carry no query.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "infra/model_pack/pack_manifest.h"

namespace lorvex::speech {

inline constexpr std::string_view kSenseVoiceModelId = "sensevoice-small-int8";
inline constexpr std::string_view kSpeechModelDirVariable = "LORVEX_SPEECH_MODEL_DIR";
inline constexpr std::string_view kRagModelIntegrityFailure = "RAG_MODEL_INTEGRITY_FAILURE";
inline constexpr std::string_view kRagModelUnknown = "RAG_MODEL_UNKNOWN";

struct SpeechModelTrust {
  std::string model_id;
  std::string label;
  std::string revision;
  std::uint64_t version = 0;
  std::string base_url;
  std::string manifest_sha256;
  std::string model_file = "model.int8.onnx";
  std::string tokens_file = "tokens.txt";
  std::uint64_t estimated_bytes = 0;
};

using SharedSpeechModel = std::shared_ptr<const SpeechModelTrust>;
using SpeechModelList = std::shared_ptr<const std::vector<SharedSpeechModel>>;

// The error code of a failed read (the catalogue's own load error, or
// RAG_MODEL_INTEGRITY_FAILURE / RAG_MODEL_UNKNOWN).
struct SpeechCatalogError {
  std::string code;
};

// Parses and validates the "speechModels" part of a models catalogue text (an object, or an
// array read positionally); any failure is RAG_MODEL_INTEGRITY_FAILURE.
std::expected<std::vector<SpeechModelTrust>, SpeechCatalogError> parse_speech_models(
    std::string_view catalog_text);

// The process-wide list for the catalogue in force, parsed again only when its generation moves.
std::expected<SpeechModelList, SpeechCatalogError> speech_model_catalog();
// The first entry whose id equals `model_id` byte for byte, else RAG_MODEL_UNKNOWN.
std::expected<SharedSpeechModel, SpeechCatalogError> find_speech_model(std::string_view model_id);

// The model's folder: LORVEX_SPEECH_MODEL_DIR itself when set, else the app home's
// "models/speech/<model id>".
std::expected<std::filesystem::path, model_pack::ModelPackError> speech_model_folder(
    const SpeechModelTrust& entry);
// absent, ready, or error with its code (CHAT_MODEL_STORAGE_FAILED when the folder cannot be
// resolved).
model_pack::ModelPackState speech_model_dir(const SpeechModelTrust& entry);

}  // namespace lorvex::speech
