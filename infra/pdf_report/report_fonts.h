// The fonts of PDF reports: a regular and a bold face that cover Chinese, found once per process.
//
// The search, first success wins: the Noto Sans SC subset pair ("NotoSansSC-Regular.subset.otf"
// and "NotoSansSC-Bold.subset.otf") in the folder named by LORVEX_PDF_FONT_DIR, then under
// LORVEX_HOME's "components/pdf-fonts", then in four folders relative to the current directory;
// on Windows the system's Microsoft YaHei or SimHei files; elsewhere the Noto CJK faces that
// fontconfig finds for Simplified Chinese. A folder counts only when both files of the pair read.
// The result, empty included, is kept until the process ends: fonts installed later are seen
// after a restart.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lorvex::pdf_report {

struct ReportFonts {
  std::vector<std::uint8_t> regular;
  std::vector<std::uint8_t> bold;  // its own copy, also when both come from one file
  std::uint32_t regular_index = 0;
  std::uint32_t bold_index = 0;
};

// The process-wide fonts; the first caller searches, concurrent first callers wait for it.
const ReportFonts* report_fonts();

// --- The search, for its tests ----------------------------------------------------------

using EnvironmentReader = std::function<std::optional<std::string>(std::string_view name)>;
struct FontSearch {
  EnvironmentReader environment;
  bool use_system_fonts = true;  // the Windows files and fontconfig
};
std::optional<ReportFonts> find_report_fonts(const FontSearch& search);

}  // namespace lorvex::pdf_report
