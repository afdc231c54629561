// The settings export for a paired phone (`SyncPayload`, schema "lxm-config-v1") and the list of
// items the user can choose to share with it.
//
// Only what the device's share selection names leaves the machine with a key: a model's key when
// its item is selected, a web search key when web search is on and its item is selected, the
// knowledge key when the knowledge item is selected, decision keys of selected presets. Keys are
// sent exactly as stored, read from the credential store when the export is built and never
// written anywhere else (no log, no file). Nothing here fails: an unreadable key, catalogue or
// address only leaves its field out.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infra/common/secret_reader.h"
#include "infra/config/global_config.h"
#include "infra/providers/provider_record.h"

namespace lorvex::media {
struct ImageModel;
}

namespace lorvex::phone_sync {

// A user's own skill as the phone receives it.
struct PhoneSkill {
  std::string id;
  std::string domain;
  std::string name;
  std::string description;
  std::optional<std::string> icon;
  std::string instruction;
  std::optional<std::string> disclaimer;
  std::vector<std::string> starter_prompts;
  std::string created_at;
};

// The thinking controls a phone shows for a chat model: the dialect's name ("openai",
// "deepseek", "qwen", "gemini"), the offered level names in order and the effective default.
struct PhoneThinking {
  std::string protocol;
  std::vector<std::string> efforts;
  std::string default_effort;
};

// The model-call layer's reading of a chat configuration: its thinking dialect and levels and
// the effective level for the wanted one; none when the model offers no thinking control.
using ThinkingLookup = std::function<std::optional<PhoneThinking>(
    const providers::ProviderRecord& provider, config::ThinkingEffort wanted)>;

// The size members of an image entry: a pixel size alone, or an aspect ratio and a resolution.
struct PhoneImageWire {
  std::optional<std::string> size;
  std::optional<std::string> aspect_ratio;
  std::optional<std::string> resolution;
};

// The image size resolver of the media layer for a model whose options carry a sizing rule
// (given the stored aspect ratio and size texts); none when the size cannot be resolved.
using ImageSizeLookup = std::function<std::optional<PhoneImageWire>(
    const media::ImageModel& model, std::string_view aspect_ratio, std::string_view size)>;

// The media layer's size rules as an `ImageSizeLookup`: a pixel size as "size", a pass-through
// pair as "aspectRatio" and "resolution"; none when the rule gives nothing for the texts.
std::optional<PhoneImageWire> media_image_size(const media::ImageModel& model,
                                               std::string_view aspect_ratio,
                                               std::string_view size);

// The thinking controls of a chat configuration as the model call reads them: its dialect (the
// stored protocol override first, then the endpoint and model rules), the levels the dialect and
// model offer, and the level a request runs at for the wanted one. None without a dialect or
// without known levels. Usable as a `ThinkingLookup`.
std::optional<PhoneThinking> model_thinking_controls(const providers::ProviderRecord& provider,
                                                     config::ThinkingEffort wanted);

struct MobileSyncContext {
  config::GlobalConfig config;
  std::vector<providers::ProviderRecord> providers;
  std::string device_name;
  std::string app_version;
  std::vector<PhoneSkill> skills;  // at most 50, in the context's order
  const common::SecretReader* credentials = nullptr;
  ThinkingLookup thinking;
  ImageSizeLookup image_size;  // empty: models with a sizing rule are not exported
};

// The device's choice: (key, selected) pairs; an absent key is not selected.
struct ShareSelection {
  std::vector<std::pair<std::string, bool>> items;
  bool selected(std::string_view key) const;
  // Custom skills are left out only when "skills" is present with its flag cleared.
  bool skills_excluded() const;
};

// The export as the mobile sync host serialises it (members in the order of the record).
nlohmann::ordered_json build_sync_payload(const MobileSyncContext& context,
                                          const ShareSelection& selection, std::uint64_t revision,
                                          std::string_view exported_at);

struct ShareCandidate {
  std::string key;
  std::string kind;
  std::string label;
  bool has_secret = false;
  bool operator==(const ShareCandidate&) const = default;
};

// `skills_label` is the interface-language text of "gui.mobile_sync.group.skills".
std::vector<ShareCandidate> share_candidates(const MobileSyncContext& context,
                                             std::string_view skills_label);

}  // namespace lorvex::phone_sync
