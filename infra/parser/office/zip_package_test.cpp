// Bounded package reading: the archive checks, the declared-size and ratio pre-checks, the
// per-entry and aggregate limits, and the order of the UTF-8 and size checks.
#include "infra/parser/office/zip_package.h"

#include <gtest/gtest.h>

#include "infra/testing/office_package_builder.h"

namespace lorvex::parser::office {
namespace {

using testkit::PackageBuilder;
using testkit::PackageEntry;

// The span borrows the string's bytes without copying them, and an archive needs them for its
// whole lifetime, so each test keeps its package in a named local that outlives the archive.
std::span<const std::uint8_t> span_of(const std::string& s) { return as_bytes(s); }

std::string message(const ParseRejection& r) { return fmt_parse_rejection(r); }

TEST(ZipPackage, OpenRefusesNonArchivesAndTooManyEntries) {
  const std::string not_zip = "%PDF-1.7 not a zip";
  auto bad = open_package(span_of(not_zip), "docx");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, ParseRejectionKind::Archive);
  // Only the prefix is compared, because the rest is the archive reader's own error text and may
  // change with the library.
  EXPECT_TRUE(
      message(bad.error()).starts_with("archive error for docx: failed to read ZIP archive: "));

  // The entry limit is inclusive: a package of 1000 entries opens and one of 1001 is refused. The
  // entries are empty, so no size limit can play a part.
  for (std::size_t count : {1000u, 1001u}) {
    PackageBuilder b;
    for (std::size_t i = 0; i < count; ++i) b.add("f" + std::to_string(i), "", false);
    const std::string bytes = b.build();
    auto archive = open_package(span_of(bytes), "xlsx");
    if (count == 1000) {
      EXPECT_TRUE(archive.has_value());
    } else {
      ASSERT_FALSE(archive.has_value());
      EXPECT_EQ(message(archive.error()),
                "resource limit exceeded for xlsx: ZIP archive contains 1001 entries, exceeding "
                "limit (1000)");
    }
  }
}

TEST(ZipPackage, PrecheckUsesDeclaredSizesOnly) {
  struct Case {
    std::uint32_t declared;
    std::uint32_t compressed;
    std::string_view refusal;  // empty when accepted
  };
  // The ratio is cut to a whole number before it is compared with 100: 65,537 / 648 gives 101 and
  // is refused, 65,537 / 649 gives 100 and passes. At 65,536 declared bytes the ratio does not
  // count, so a single compressed byte is accepted. A compressed size of 0 is accepted too, so the
  // ratio must not be computed by dividing by it.
  const Case cases[] = {
      {16'777'216, 16'777'216, ""},
      {16'777'217, 16'777'217,
       "ZIP entry 'e' declared size (16777217 bytes) exceeds limit (16777216 bytes)"},
      {65'536, 1, ""},
      {65'537, 648, "ZIP entry 'e' decompression ratio exceeds 100:1 limit (potential zip bomb)"},
      {65'537, 649, ""},
      {1'000'000, 0, ""},
  };
  for (const Case& c : cases) {
    // The content is one byte in every case while the directory declares other sizes, so the
    // outcome can come only from the declared numbers.
    PackageEntry e{"e", "x", false, c.declared, c.compressed};
    const std::string bytes = PackageBuilder().add(e).build();
    auto archive = ZipArchive::open(span_of(bytes));
    ASSERT_TRUE(archive.has_value()) << archive.error();
    auto entry = archive->open_index(0);
    ASSERT_TRUE(entry.has_value()) << entry.error();
    ZipBudget budget;
    auto ok = precheck_zip_entry(*entry, budget, "pptx");
    if (c.refusal.empty()) {
      EXPECT_TRUE(ok.has_value()) << c.declared << "/" << c.compressed;
    } else {
      ASSERT_FALSE(ok.has_value());
      EXPECT_EQ(ok.error().kind, ParseRejectionKind::ResourceLimit);
      EXPECT_EQ(ok.error().detail, c.refusal);
    }
    // Both outcomes must leave the budget alone, because only bytes that were really read may
    // count towards the aggregate.
    EXPECT_EQ(budget.used, 0u);
  }
}

TEST(ZipPackage, PerEntryLimitAtTheBoundary) {
  // An entry of exactly 16 MiB must pass whole. Reading may ask for one byte more than the limit,
  // which is how a full entry is told from one that is too long.
  const std::string exact(kEntryLimitBytes, 'a');
  const std::string bytes = PackageBuilder().add("word/document.xml", exact, false).build();
  auto archive = ZipArchive::open(span_of(bytes));
  ASSERT_TRUE(archive.has_value());
  auto entry = archive->open_entry_by_name("word/document.xml");
  ASSERT_TRUE(entry.has_value());
  ZipBudget budget;
  auto text = read_zip_entry_text(*entry, budget, "docx");
  ASSERT_TRUE(text.has_value()) << message(text.error());
  EXPECT_EQ(text->size(), kEntryLimitBytes);
  EXPECT_EQ(budget.used, kEntryLimitBytes);
}

// An entry whose directory claims a small size but which inflates past the limit is cut after
// limit + 1 bytes; the reader never trusts the claim.
TEST(ZipPackage, LyingDirectoryIsCutAtLimitPlusOne) {
  PackageEntry e{"xl/sharedStrings.xml", std::string(5000, 'a'), true, 100, std::nullopt};
  const std::string bytes = PackageBuilder().add(e).build();
  auto archive = ZipArchive::open(span_of(bytes));
  ASSERT_TRUE(archive.has_value());
  auto entry = archive->open_index(0);
  ASSERT_TRUE(entry.has_value());
  // The fields are used, aggregate limit and per-entry limit. The claimed 100 bytes are under
  // 1,000 and the real 5,000 are under 10,000, so neither the declared size nor the aggregate
  // limit can cause the refusal.
  ZipBudget budget{0, 10'000, 1'000};
  auto read = read_zip_entry_bytes(*entry, budget, "xlsx");
  ASSERT_FALSE(read.has_value());
  // Either the library notices the inconsistency or the cut at limit + 1 does; both refuse
  // without counting anything.
  EXPECT_TRUE(read.error().kind == ParseRejectionKind::ResourceLimit ||
              read.error().kind == ParseRejectionKind::Archive)
      << message(read.error());
  EXPECT_EQ(budget.used, 0u);
}

TEST(ZipPackage, SmallBudgetLimitsAndCheckOrder) {
  // "é" is two bytes; a cut after limit + 1 = 4 bytes splits it. "b" and "c" claim 3 bytes so
  // that only the reading itself can find them too long.
  const std::string bytes = PackageBuilder()
                                .add("a", "abc")
                                .add({"b", "abcd", true, 3, std::nullopt})
                                .add({"c", "abc\xC3\xA9", true, 3, std::nullopt})
                                .add("d", "\xFF\xFE")
                                .add("e", "12")
                                .build();
  auto archive = ZipArchive::open(span_of(bytes));
  ASSERT_TRUE(archive.has_value());
  // One budget serves all the reads below, so their order matters: `used` goes 0, 3, 3, 3, 3, 5,
  // 7, 10.
  ZipBudget budget{0, 7, 3};
  // An entry is a stream that reading consumes, so each call opens it afresh; this is what lets
  // "a" be read a second time at the end.
  auto read_text = [&](std::string_view name) {
    auto entry = archive->open_entry_by_name(name);
    EXPECT_TRUE(entry.has_value());
    return read_zip_entry_text(*entry, budget, "docx");
  };
  ASSERT_TRUE(read_text("a").has_value());
  EXPECT_EQ(budget.used, 3u);

  // Four bytes are read, one more than the limit of 3, which proves the entry too long without
  // inflating the rest. Nothing is added to `used`.
  auto over = read_text("b");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().detail, "ZIP entry 'b' decompressed size exceeded limit (3 bytes)");
  EXPECT_EQ(budget.used, 3u);

  // The cut leaves "abc" and the first half of a character. The entry is also too long, so the
  // UTF-8 message shows that the text check runs before the size check.
  auto split = read_text("c");
  ASSERT_FALSE(split.has_value());
  EXPECT_EQ(message(split.error()),
            "archive error for docx: failed to read ZIP entry 'c': stream did not contain valid "
            "UTF-8");

  // Two bytes fit both limits, so only the UTF-8 check can refuse this entry, and a text refused
  // there is not counted.
  auto binary = read_text("d");
  ASSERT_FALSE(binary.has_value());
  EXPECT_EQ(binary.error().kind, ParseRejectionKind::Archive);
  EXPECT_EQ(budget.used, 3u);

  // As bytes, "d" is fine and brings the total to 5.
  auto d = archive->open_entry_by_name("d");
  ASSERT_TRUE(read_zip_entry_bytes(*d, budget, "docx").has_value());
  EXPECT_EQ(budget.used, 5u);
  // 5 + 2 = 7 is exactly the aggregate limit.
  ASSERT_TRUE(read_text("e").has_value());
  EXPECT_EQ(budget.used, 7u);
  // The sum 7 + 3 = 10 passes the limit of 7. Unlike the refusals above, this one keeps its bytes
  // in `used`, so the budget stays past its limit.
  auto again = read_text("a");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().detail,
            "aggregate decompressed ZIP entries (10 bytes) exceeded limit (7 bytes)");
  EXPECT_EQ(budget.used, 10u);
}

TEST(ZipPackage, OpenEntryByNameIsExact) {
  const std::string bytes = PackageBuilder().add("xl/workbook.xml", "<w/>").build();
  auto archive = ZipArchive::open(span_of(bytes));
  ASSERT_TRUE(archive.has_value());
  EXPECT_TRUE(archive->open_entry_by_name("xl/workbook.xml").has_value());
  // Only the case differs. The failure must be NotFound and not Unreadable, so that a caller can
  // tell an absent part from a damaged one.
  auto upper = archive->open_entry_by_name("XL/workbook.xml");
  ASSERT_FALSE(upper.has_value());
  EXPECT_EQ(upper.error().failure, EntryOpenFailure::NotFound);
}

}  // namespace
}  // namespace lorvex::parser::office
