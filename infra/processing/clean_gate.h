// The last step of every cleaning run: the cleaned text (the candidate) is judged against the
// document's parsed text, rejected when the judgement has blocking findings, and otherwise
// stored as a new immutable "ai_cleaned" version carrying the judgement, with the input
// version's assets copied to it, the document's synced pushes marked modified and the cleaning
// task finished. Also the two outcome records of one document's cleaning run.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/quality/quality_gate.h"
#include "infra/library/version_assets.h"
#include "infra/processing/processing_tasks.h"

namespace lorvex::processing {

// Why a request to the provider could not be built or read; numbered in this order.
enum class ProviderProtocolError : std::uint8_t {
  EmptyModel = 0,
  InvalidAsset = 1,
  TooLarge = 2,
  InvalidResponse = 3
};
std::string_view provider_protocol_error_name(ProviderProtocolError e);

struct CleanError {
  enum class Kind : std::uint8_t {
    Vault = 0,
    Protocol = 1,
    EndpointBlocked = 2,
    Network = 3,
    QualityGateFailed = 4,
    InvalidDocument = 5,
    ModelUnavailable = 6,
    Prompt = 7
  };
  Kind kind = Kind::Vault;
  std::optional<VaultError> vault;                                     // Vault
  ProviderProtocolError protocol = ProviderProtocolError::EmptyModel;  // Protocol
  std::string text;                                                    // the text variants
  std::optional<quality::QualityGateResult> report;                    // QualityGateFailed

  static CleanError of_vault(VaultError e);
  static CleanError of_protocol(ProviderProtocolError p);
  static CleanError of_text(Kind kind, std::string text);
  static CleanError gate_failed(quality::QualityGateResult report);
};

// The variant name and its payload in parentheses: Vault("..."), Protocol(InvalidAsset),
// Network("..."), QualityGateFailed(QualityGateResult {...}).
std::string clean_error_debug(const CleanError& e);

struct CleanOutcome {
  std::string version_id;
  quality::QualityGateResult report;
};

// The core gate between the reference text (the nearest "parsed" version among the input
// version and its ancestors, else the input itself) and the candidate, then the checks that
// need the vault: every asset keeps a source location and is referenced by the candidate, and
// the input version's warnings SOURCE_LOCATION_GAP (an error) and SOURCE_TRUNCATED (a
// warning). Each vault finding makes the result need review.
std::expected<quality::QualityGateResult, VaultError> evaluate_candidate_quality(
    Vault& vault, std::string_view document_id, std::string_view input_version_id,
    std::string_view candidate, const std::vector<library::VersionAsset>& assets);

// The stored quality record: the report as JSON with an always-empty `errors` list.
std::string stored_quality_record(const quality::QualityGateResult& report);

// Judges and, unless the judgement has errors, stores the candidate; finishes the task
// ("succeeded", with "quality_gate_warning" unless the result is clean without warnings; or
// "failed" with QUALITY_GATE_FAILED). Fails with Vault or QualityGateFailed.
std::expected<CleanOutcome, CleanError> commit_cleaned_text(Vault& vault,
                                                            std::string_view document_id,
                                                            std::string_view input_version_id,
                                                            std::string_view task_id,
                                                            std::string_view candidate);

}  // namespace lorvex::processing
