// `process ocr` and `process clean`: text recognition and AI cleaning of one document, a list of
// documents or every document still waiting, through a provider stored in the vault. Before
// anything leaves the machine the data boundary is stated and consent is needed (`--confirm`,
// or `--yes` and the question before a batch); a batch shows its estimate first. The runs
// themselves are the OCR and cleaning services'; these handlers parse, ask and print.
//
// Exit codes: 0 success, a pause, nothing to do, a declined question; 1 a failed run or batch
// document, a database failure; 2 a usage error, no provider, an unconfirmed boundary, a
// question that cannot be asked; 4 no readable API key for the provider.
#pragma once

#include <span>
#include <string>

#include "cli/commands/vault_access.h"
#include "infra/common/secret_reader.h"

namespace lorvex::cli::commands {

int process_ocr_command(const VaultHandle& vault, const common::SecretReader& secrets,
                        std::span<const std::string> words);
int process_clean_command(const VaultHandle& vault, const common::SecretReader& secrets,
                          std::span<const std::string> words);

}  // namespace lorvex::cli::commands
