// The four parts a message catalogue is split into, each held in every language: the desktop's
// texts (gui), the command-line program's (cli), the services' (backend), and those both programs
// share (common). The order is the order of the built-in texts.
#pragma once

#include <cstdint>

namespace lorvex::i18n {

enum class CatalogPart : std::uint8_t { Gui = 0, Cli = 1, Backend = 2, Common = 3 };

inline constexpr int kCatalogPartCount = 4;

}  // namespace lorvex::i18n
