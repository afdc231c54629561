// The performance profile: what was measured on this machine - the hardware facts at the time,
// the local rerank model's speed, the local llama engine's tuning, an older chat measurement
// record and the last failed measurement. It has no file of its own: it is one compact JSON text
// in `config.toml` (`performance.hardware_profile`); an empty text means no profile.
//
// Reading is all or nothing: a text that is empty, not one JSON object, has a key twice, a value
// of the wrong type, an integer outside its width, a fraction where an integer belongs, a quoted
// number, or a missing required key reads as no profile; nothing is repaired. Writing is compact
// with the keys in the record order, absent records as null, non-finite numbers as null. Nothing
// is cached: the text is parsed on every use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/profile/profile_checks.h"

namespace lorvex::engine {

using profile::ChatBench;
using profile::HardwareFacts;
using profile::LlamaBench;
using profile::LlamaDeviceBench;
using profile::Profile;
using profile::RerankBench;

// The profile of a `hardware_profile` text, or nothing when it is empty or unreadable.
std::optional<Profile> read_performance_profile(std::string_view text);
std::string serialize_performance_profile(const Profile& profile);
// Replaces the configuration's text with the profile (the empty text for none); saves nothing.
void write_hardware_profile(std::string& hardware_profile, const std::optional<Profile>& profile);

// The stored profile when it describes this machine (`profile::same_machine`), else nothing. The
// other rules over a stored profile - whether the rerank measurement still holds, which chat and
// llama records carry over - are those of core/profile.
std::optional<Profile> stored_profile_for_machine(const std::optional<Profile>& stored,
                                                  const HardwareFacts& facts);

}  // namespace lorvex::engine
