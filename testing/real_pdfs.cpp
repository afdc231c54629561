// Fetching runs the fixture script through posix_spawn (no shell); pdftotext's output is read
// from a pipe. The n-gram sets hold 64-bit hashes of code-point windows: with at most a few
// million grams per file a collision is far too rare to move a percentage.
#include "testing/real_pdfs.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unordered_set>

#include "core/base/utf8.h"

// Gathers the set of PDFs, runs outside tools on files and measures how much of one text is found
// in another. `real_pdfs`, `pdftotext_text` and `run_qpdf` start their programs through
// `run_capture`, which hands back status and output and leaves it to them to judge the status. The
// comparison stands apart from that: `char_ngram_recall` and `has_visible_text` pass their text
// through `visible_code_points`, so spacing, composition and ligatures are settled before anything
// is counted.
extern char** environ;

namespace lorvex::testing {

// The error covers only a pipe or a start that failed; a program that ran and failed is a normal
// outcome with its status. `argv` must hold at least the program's name.
std::expected<RunOutcome, std::string> run_capture(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe(fds) != 0) return std::unexpected(std::string("pipe failed"));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // File actions run in the order they are added, so the write end is copied to standard output
  // before it is closed.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write end before reading, or the read loop would never see end of
  // file.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return std::unexpected(argv[0] + ": cannot be started");
  }
  RunOutcome outcome;
  char buffer[65536];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
    outcome.out.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  // The wait comes after the output is drained: a child with more output than the pipe holds would
  // otherwise block on its write and never exit.
  waitpid(pid, &status, 0);
  // A child ended by a signal gets -1, which no exit code can equal.
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

namespace {

// The first variable names the cache folder itself, the second its parent: LORVEX_DEPS_DIR=/x
// gives /x/real-pdfs. A variable set to nothing counts as not set.
std::filesystem::path cache_dir(const std::filesystem::path& source_dir) {
  if (const char* d = std::getenv("LORVEX_REAL_PDF_DIR"); d != nullptr && *d != '\0') return d;
  if (const char* d = std::getenv("LORVEX_DEPS_DIR"); d != nullptr && *d != '\0')
    return std::filesystem::path(d) / "real-pdfs";
  return source_dir / ".deps" / "real-pdfs";
}

// The text in Unicode's composed form (NFC): "A" followed by a combining circumflex and "Â" are
// the same text, written either way by one extractor or another.
std::string composed(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  // When ICU fails, the text is compared as it was given rather than lost.
  if (U_FAILURE(status)) return std::string(text);
  const icu::UnicodeString source = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  const icu::UnicodeString normal = nfc->normalize(source, status);
  if (U_FAILURE(status)) return std::string(text);
  std::string out;
  normal.toUTF8String(out);
  return out;
}

// Composition comes first, so an accent written as a separate character does not add a code point
// to the windows.
std::u32string visible_code_points(std::string_view raw) {
  const std::string text = composed(raw);
  std::u32string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Where no code point can be read, U+FFFD takes its place and still counts as a visible
    // character.
    char32_t c = base::utf8_next(text, pos).value_or(0xFFFD);
    // The Latin ligature characters are the letters they join: pdftotext keeps a font's "fi"
    // glyph as U+FB01 where another extractor writes "fi".
    if (c >= 0xFB00 && c <= 0xFB06) {
      // NFC leaves these characters alone, hence the table. It is indexed by the distance from
      // U+FB00: U+FB03 is entry 3, "ffi"; U+FB05 and U+FB06 both give "st".
      static constexpr std::u32string_view kLetters[] = {U"ff",  U"fi", U"fl", U"ffi",
                                                         U"ffl", U"st", U"st"};
      out.append(kLetters[c - 0xFB00]);
      continue;
    }
    if (!u_isUWhiteSpace(static_cast<UChar32>(c))) out.push_back(c);
  }
  return out;
}

// Each code point is mixed in by xor, multiply and shift, so the order of the characters matters
// as well as which they are.
std::uint64_t window_hash(const char32_t* p, std::size_t n) {
  std::uint64_t h = 1469598103934665603ull;
  for (std::size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 1099511628211ull;
    h ^= h >> 29;
  }
  return h;
}

}  // namespace

std::expected<std::vector<RealPdf>, std::string> real_pdfs(
    const std::filesystem::path& source_dir) {
  const std::filesystem::path list = source_dir / "testdata/pdf/real_pdfs.txt";
  const std::filesystem::path dir = cache_dir(source_dir);
  auto fetched =
      run_capture({(source_dir / "testdata/pdf/fetch_real_pdfs.sh").string(), dir.string()});
  if (!fetched) return std::unexpected(fetched.error());
  // The list is read only after the script has succeeded.
  if (fetched->status != 0)
    return std::unexpected("the real PDFs could not be downloaded into " + dir.string() +
                           " (fetch_real_pdfs.sh failed; see its messages above)");
  std::vector<RealPdf> out;
  std::ifstream in(list);
  std::string package, path, name;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    // A line with fewer than three fields is skipped; only the third, the file name, goes into the
    // result.
    if (!(fields >> package >> path >> name)) continue;
    out.push_back({name, dir / name});
  }
  // This file comes from the source tree, not the cache, and is always last.
  out.push_back(
      {"real_shared_mime_info.pdf", source_dir / "testdata/pdf/real_shared_mime_info.pdf"});
  // A script that ends with status 0 is not enough: each path, the committed file's too, must
  // exist before the set is handed out.
  for (const RealPdf& pdf : out) {
    if (!std::filesystem::exists(pdf.path))
      return std::unexpected(pdf.path.string() + " is missing after the download");
  }
  return out;
}

std::expected<std::string, std::string> pdftotext_text(const std::filesystem::path& pdf) {
  // The final "-" makes pdftotext write to standard output, where `run_capture` collects it.
  auto run = run_capture({"pdftotext", "-q", "-enc", "UTF-8", pdf.string(), "-"});
  if (!run) return std::unexpected(run.error());
  if (run->status != 0)
    return std::unexpected("pdftotext failed on " + pdf.string() + " with status " +
                           std::to_string(run->status));
  return std::move(run->out);
}

std::expected<void, std::string> run_qpdf(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"qpdf"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = run_capture(argv);
  if (!run) return std::unexpected(run.error());
  if (run->status != 0 && run->status != 3)
    return std::unexpected("qpdf failed with status " + std::to_string(run->status));
  return {};
}

std::string without_page_headings(std::string_view markdown) {
  constexpr std::string_view kHeading = "## Page ";
  std::string out;
  out.reserve(markdown.size());
  std::size_t start = 0;
  while (start < markdown.size()) {
    std::size_t end = markdown.find('\n', start);
    if (end == std::string_view::npos) end = markdown.size();
    const std::string_view line = markdown.substr(start, end - start);
    // Only digits may follow up to the end of the line: "## Page 12" is a heading, while "## Page
    // 3 of 9" and a bare "## Page " are text.
    const bool heading = line.starts_with(kHeading) && line.size() > kHeading.size() &&
                         line.find_first_not_of("0123456789", kHeading.size()) == line.npos;
    if (!heading) out.append(line);
    // The line break stays even where a heading went, so the neighbouring lines do not run
    // together; a last line without a break gains one.
    out.push_back('\n');
    start = end + 1;
  }
  return out;
}

double char_ngram_recall(std::string_view reference, std::string_view text, std::size_t n,
                         Across across) {
  if (n == 0) return 1.0;
  std::unordered_set<std::uint64_t> wanted;
  auto add_grams = [&](std::string_view part) {
    const std::u32string ref = visible_code_points(part);
    // Written as a sum because `ref.size() - n` would wrap for a short text. With n = 6, seven
    // characters give two windows and three give none.
    for (std::size_t i = 0; i + n <= ref.size(); ++i) wanted.insert(window_hash(ref.data() + i, n));
  };
  if (across == Across::Lines) {
    add_grams(reference);
  } else {
    std::size_t start = 0;
    // `start` may equal the size after a final line break, which adds one empty line without
    // grams; the next step takes it past the size and ends the loop.
    while (start <= reference.size()) {
      std::size_t end = reference.find('\n', start);
      if (end == std::string_view::npos) end = reference.size();
      add_grams(reference.substr(start, end - start));
      start = end + 1;
    }
  }
  if (wanted.empty()) return 1.0;
  const std::u32string got = visible_code_points(text);
  std::unordered_set<std::uint64_t> present;
  // The text's windows run across its line breaks in both modes; `across` changes only what is
  // wanted from the reference.
  for (std::size_t i = 0; i + n <= got.size(); ++i) {
    std::uint64_t h = window_hash(got.data() + i, n);
    if (wanted.contains(h)) present.insert(h);
  }
  // Both are sets, so repeats count once. For "abcdef\nghijkl" against "ghijkl\nabcdef" with n =
  // 6, the reference has 7 grams and 2 are found, giving 2/7; with `Across::None` only those 2 are
  // wanted, giving 1.
  return static_cast<double>(present.size()) / static_cast<double>(wanted.size());
}

// Form feeds and no-break spaces are white space to ICU too, so pages holding nothing else count
// as empty.
bool has_visible_text(std::string_view text) { return !visible_code_points(text).empty(); }

}  // namespace lorvex::testing
