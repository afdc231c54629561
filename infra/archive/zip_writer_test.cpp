// The in-memory form of the ZIP writer, read back by libzip with its consistency checks, and the
// classic headers Office readers expect. The streamed file form is exercised with the backup
// reader in infra/backup/backup_test.cpp.
#include "infra/archive/zip_writer.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <random>
#include <string>

namespace lorvex::archive {
namespace {

// Builds small archives in memory and checks them in two ways: through libzip, which reads the
// entries back, and by looking at raw header fields at fixed offsets with the little-endian
// readers u32 and u16. The last test drives the writer directly to check what it refuses and which
// finish call it accepts.
std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint16_t u16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

struct Entry {
  std::string name;
  std::string content;
  ZipMethod method;
};

// Uses non-fatal checks, so a failed entry is reported by name and the build goes on; a failed
// finish yields an empty vector.
std::vector<std::uint8_t> build(const std::vector<Entry>& entries) {
  ZipWriter zip = ZipWriter::in_memory();
  for (const Entry& e : entries) {
    EXPECT_TRUE(zip.add_entry(e.name, e.method, kDefaultDeflateLevel, e.content)) << e.name;
  }
  auto bytes = zip.finish_in_memory();
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or(std::vector<std::uint8_t>{});
}

TEST(InMemoryZip, LibzipReadsEveryEntryBackWithItsChecks) {
  // A fixed seed gives the same noise on each run.
  std::mt19937 rng(7);
  std::string noise(50000, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  const std::vector<Entry> entries = {
      {"[Content_Types].xml", "<Types/>", ZipMethod::Deflate},
      {"ppt/media/image1.png", noise, ZipMethod::Store},
      {"big.xml", std::string(300000, 'x') + "end", ZipMethod::Deflate},
      {"empty", "", ZipMethod::Deflate},
  };
  // Has to outlive the libzip handle: the 0 passed below tells libzip not to take ownership of the
  // buffer.
  std::vector<std::uint8_t> bytes = build(entries);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  ASSERT_NE(src, nullptr);
  // ZIP_CHECKCONS makes the open itself fail if the local headers and the central directory
  // disagree, which covers the sizes and CRC written back afterwards.
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  ASSERT_NE(z, nullptr) << zip_error_strerror(&error);
  ASSERT_EQ(zip_get_num_entries(z, 0), static_cast<zip_int64_t>(entries.size()));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    zip_stat_t st;
    ASSERT_EQ(zip_stat_index(z, i, 0, &st), 0);
    EXPECT_EQ(st.name, entries[i].name);
    EXPECT_EQ(st.comp_method, static_cast<zip_uint16_t>(entries[i].method));
    std::string got(st.size, '\0');
    zip_file_t* f = zip_fopen_index(z, i, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(zip_fread(f, got.data(), got.size()), static_cast<zip_int64_t>(got.size()));
    zip_fclose(f);
    EXPECT_EQ(got, entries[i].content) << entries[i].name;
  }
  zip_close(z);
}

TEST(InMemoryZip, ClassicHeadersWithSizesInPlaceAndTheSameBytesEachTime) {
  const std::vector<Entry> entries = {{"a.xml", std::string(1000, 'a'), ZipMethod::Deflate},
                                      {"b.bin", "bbb", ZipMethod::Store}};
  const std::vector<std::uint8_t> bytes = build(entries);
  // A second, independent build has to match byte for byte, so a clock value or leftover
  // compressor state in the output would show up here.
  EXPECT_EQ(bytes, build(entries));
  // First local header: no data descriptor flag, the DOS date 1980-01-01, real sizes.
  ASSERT_EQ(u32(bytes, 0), 0x04034b50u);
  EXPECT_EQ(u16(bytes, 4), 20);  // version needed 2.0
  EXPECT_EQ(u16(bytes, 6), 0);   // flags
  EXPECT_EQ(u16(bytes, 10), 0);  // time
  EXPECT_EQ(u16(bytes, 12), 0x0021);
  // In the local header the uncompressed size is at 22 and the compressed size at 18; zeros left
  // from start_entry would fail the first check.
  EXPECT_EQ(u32(bytes, 22), 1000u);
  EXPECT_LT(u32(bytes, 18), 1000u);  // deflated
  EXPECT_EQ(u16(bytes, 28), 0);      // no extra field
  // The end record counts both entries; no ZIP64 records.
  const std::size_t eocd = bytes.size() - 22;
  // Without a comment the end record is exactly 22 bytes, so it starts that far from the end; its
  // total entry count is at 10.
  EXPECT_EQ(u32(bytes, eocd), 0x06054b50u);
  EXPECT_EQ(u16(bytes, eocd + 10), 2);
  const std::string text(bytes.begin(), bytes.end());
  // These are the signatures of the ZIP64 end record and the data descriptor, which only the file
  // form writes.
  EXPECT_EQ(text.find("PK\x06\x06"), std::string::npos);
  EXPECT_EQ(text.find("PK\x07\x08"), std::string::npos);
}

TEST(InMemoryZip, RefusalsAndTheWrongFinish) {
  ZipWriter zip = ZipWriter::in_memory();
  ASSERT_TRUE(zip.add_entry("a", ZipMethod::Store, 0, std::string_view("x")));
  EXPECT_FALSE(zip.add_entry("a", ZipMethod::Store, 0, std::string_view("y")));
  EXPECT_FALSE(zip.start_entry("", ZipMethod::Store, 0));
  // The refusal comes before any state changes, so the right finish still succeeds on the next
  // line.
  EXPECT_FALSE(zip.finish());  // a memory archive ends in memory
  ASSERT_TRUE(zip.finish_in_memory());
  EXPECT_FALSE(zip.finish_in_memory());
  EXPECT_FALSE(zip.add_entry("b", ZipMethod::Store, 0, std::string_view("z")));
}

}  // namespace
}  // namespace lorvex::archive
