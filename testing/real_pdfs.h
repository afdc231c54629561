// The real PDFs from Debian documentation packages that the PDF tests and the PDF benchmark read,
// and how they are judged against poppler's `pdftotext`.
//
// The files are not in git: testdata/pdf/fetch_real_pdfs.sh downloads them into a cache folder on
// first use (serialised by a lock, so parallel test processes may all ask). The committed real
// PDF of testdata/pdf is part of the set too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace lorvex::testing {

struct RealPdf {
  std::string name;  // file name, also the test's label
  std::filesystem::path path;
};

// The whole set in list order, fetched if needed; the error says why the files cannot be had.
// `source_dir` is the repository root.
std::expected<std::vector<RealPdf>, std::string> real_pdfs(const std::filesystem::path& source_dir);

struct RunOutcome {
  int status = -1;
  std::string out;
};
// Runs `argv` (found on PATH) with standard output captured; standard error is passed through.
std::expected<RunOutcome, std::string> run_capture(const std::vector<std::string>& argv);

// The text `pdftotext` (UTF-8, reading order) gives for a file, or why it could not run.
std::expected<std::string, std::string> pdftotext_text(const std::filesystem::path& pdf);

// Runs `qpdf` with `args` (a file written with warnings, status 3, counts as written); the
// error says why nothing was written.
std::expected<void, std::string> run_qpdf(const std::vector<std::string>& args);

// The share of the distinct character n-grams of `reference` that also occur in `text`, both read
// in Unicode's composed form (NFC), with every Unicode white-space character removed and each
// Latin ligature character (U+FB00 to U+FB06) read as its letters. 1 when the reference has no
// n-gram.
// `Across::Lines` takes the reference's n-grams over its whole text, so they also measure the
// order of its lines; `Across::None` takes them within each reference line only, which measures
// whether the text is there whatever order two extractors give the lines of tables, columns and
// numbered listings.
enum class Across : std::uint8_t { Lines, None };
double char_ngram_recall(std::string_view reference, std::string_view text, std::size_t n = 6,
                         Across across = Across::Lines);

// A parsed PDF's Markdown without its "## Page N" headings: the text a reader of the pages sees,
// as pdftotext gives it (pages apart only by white space).
std::string without_page_headings(std::string_view markdown);

// True when the text holds at least one character that is not white space.
bool has_visible_text(std::string_view text);

}  // namespace lorvex::testing
