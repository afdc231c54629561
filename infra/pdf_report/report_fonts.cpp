// The report font search; see the header.
#include "infra/pdf_report/report_fonts.h"

#include <fontconfig/fontconfig.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "infra/common/file_io.h"

namespace lorvex::pdf_report {
namespace {

namespace fs = std::filesystem;

// Finds a regular and a bold font and returns their raw bytes, each with the index of the face to
// use inside its file. find_report_fonts goes through the folders with read_pair, then turns to
// windows_fonts or fontconfig_fonts, depending on the platform. A missing or unreadable file
// surfaces as an empty optional, which moves the search on to the next place. report_fonts runs
// the search behind a once flag and shares the stored result.
constexpr std::string_view kRegularFile = "NotoSansSC-Regular.subset.otf";
constexpr std::string_view kBoldFile = "NotoSansSC-Bold.subset.otf";

// Turns the reader's result into a plain optional and drops any reason for the failure, since
// callers only need to know whether to try the next source.
std::optional<std::vector<std::uint8_t>> read_bytes(const fs::path& path) {
  auto bytes = common::read_file_bytes(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::optional<ReportFonts> read_pair(const fs::path& folder) {
  auto regular = read_bytes(folder / kRegularFile);
  auto bold = read_bytes(folder / kBoldFile);
  if (!regular || !bold) return std::nullopt;
  return ReportFonts{std::move(*regular), std::move(*bold), 0, 0};
}

// symlink_status does not follow links, so a symbolic link to a font counts as no plain file. The
// error_code overload makes a missing or inaccessible path give false instead of throwing.
bool is_plain_file(const fs::path& path) {
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  return !ec && fs::is_regular_file(status);
}

// Microsoft YaHei (its bold file, or the collection's second face), then SimHei.
std::optional<ReportFonts> windows_fonts(const FontSearch& search) {
  auto windir = search.environment("WINDIR");
  const fs::path fonts = fs::path(windir ? *windir : std::string("C:\\Windows")) / "Fonts";
  if (is_plain_file(fonts / "msyh.ttc")) {
    // The presence of the bold file picks the branch, not whether it can be read: if it exists but
    // either read fails, the search goes on to SimHei and does not use the collection's second
    // face.
    if (is_plain_file(fonts / "msyhbd.ttc")) {
      auto regular = read_bytes(fonts / "msyh.ttc");
      auto bold = read_bytes(fonts / "msyhbd.ttc");
      if (regular && bold) return ReportFonts{std::move(*regular), std::move(*bold), 0, 0};
    } else if (auto both = read_bytes(fonts / "msyh.ttc")) {
      ReportFonts result{*both, *both, 0, 1};
      return result;
    }
  }
  // SimHei is one face, so its bytes serve both weights with index 0 and bold text looks the same
  // as regular.
  if (auto simhei = read_bytes(fonts / "simhei.ttf")) {
    ReportFonts result{*simhei, *simhei, 0, 0};
    return result;
  }
  return std::nullopt;
}

// The file and face fontconfig matches for a Simplified Chinese sans-serif face of the weight;
// only a face whose character set holds common Chinese characters is taken.
std::optional<std::pair<fs::path, std::uint32_t>> fontconfig_face(FcConfig* config, int weight) {
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>("Noto Sans CJK SC"));
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>("sans-serif"));
  FcPatternAddString(pattern, FC_LANG, reinterpret_cast<const FcChar8*>("zh-cn"));
  FcPatternAddInteger(pattern, FC_WEIGHT, weight);
  FcPatternAddInteger(pattern, FC_SLANT, FC_SLANT_ROMAN);
  // fontconfig expects both substitutions before FcFontMatch: the first applies the
  // configuration's rules, the second fills in properties the pattern leaves open.
  FcConfigSubstitute(config, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(config, pattern, &result);
  FcPatternDestroy(pattern);
  if (match == nullptr) return std::nullopt;
  std::optional<std::pair<fs::path, std::uint32_t>> face;
  FcChar8* file = nullptr;
  int index = 0;
  FcCharSet* charset = nullptr;
  // FcFontMatch returns the closest font it has, which may be an unrelated family, so a match
  // alone does not prove Chinese coverage; the character set does.
  if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch &&
      FcPatternGetCharSet(match, FC_CHARSET, 0, &charset) == FcResultMatch &&
      FcCharSetHasChar(charset, 0x4E2D) && FcCharSetHasChar(charset, 0x6587)) {
    FcPatternGetInteger(match, FC_INDEX, 0, &index);
    // The file string belongs to match, so it is copied into the path before match is destroyed.
    // The index stays 0 when the pattern holds none.
    face.emplace(fs::path(reinterpret_cast<const char*>(file)),
                 static_cast<std::uint32_t>(std::max(index, 0)));
  }
  FcPatternDestroy(match);
  return face;
}

std::optional<ReportFonts> fontconfig_fonts() {
  FcConfig* config = FcInitLoadConfigAndFonts();
  if (config == nullptr) return std::nullopt;
  auto regular = fontconfig_face(config, FC_WEIGHT_REGULAR);
  auto bold = fontconfig_face(config, FC_WEIGHT_BOLD);
  // Both faces own copies of their paths by now, so the configuration can go before the files are
  // read.
  FcConfigDestroy(config);
  if (!regular || !bold) return std::nullopt;
  auto regular_bytes = read_bytes(regular->first);
  auto bold_bytes = read_bytes(bold->first);
  if (!regular_bytes || !bold_bytes) return std::nullopt;
  return ReportFonts{std::move(*regular_bytes), std::move(*bold_bytes), regular->second,
                     bold->second};
}

std::optional<std::string> process_environment(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, hence the copy.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

// Needs a callable environment reader, since an empty std::function throws when called. A variable
// that is set but names a folder without the full pair does not end the search.
std::optional<ReportFonts> find_report_fonts(const FontSearch& search) {
  if (auto dir = search.environment("LORVEX_PDF_FONT_DIR")) {
    if (auto fonts = read_pair(fs::path(*dir))) return fonts;
  }
  if (auto home = search.environment("LORVEX_HOME")) {
    if (auto fonts = read_pair(fs::path(*home) / "components" / "pdf-fonts")) return fonts;
  }
  for (std::string_view relative :
       {"client-lorvex/crates/lorvex-infra/resources/fonts", "crates/lorvex-infra/resources/fonts",
        "../resources/fonts", "../../resources/fonts"}) {
    if (auto fonts = read_pair(fs::path(relative))) return fonts;
  }
  if (!search.use_system_fonts) return std::nullopt;
#ifdef _WIN32
  return windows_fonts(search);
#else
  (void)&windows_fonts;
  return fontconfig_fonts();
#endif
}

const ReportFonts* report_fonts() {
  static std::once_flag once;
  static std::optional<ReportFonts> fonts;
  // If the search throws, call_once leaves the flag unset and the next caller tries again. After a
  // normal return the optional is not written again, so the returned pointer can be shared between
  // threads without a lock.
  std::call_once(once, [] { fonts = find_report_fonts(FontSearch{process_environment, true}); });
  return fonts ? &*fonts : nullptr;
}

}  // namespace lorvex::pdf_report
