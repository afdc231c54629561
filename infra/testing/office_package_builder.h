// A small ZIP writer for tests, fuzz seeds and benchmarks: it builds OOXML-like packages in
// memory and can write directory records that lie about sizes, which no ordinary archiver does,
// so the bounded readers can be tested against crafted bombs. Header-only (needs zlib); not used
// by the product code.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lorvex::parser::office::testkit {

// Entries are gathered in the order of the add calls, and nothing is encoded until build runs. One
// pass then writes each local header and payload to the output while collecting the matching
// directory records in a second string, which goes after the last payload and is closed by the end
// record. Declared sizes change only what the records state; payload and checksum come from the
// real data. build leaves the entries as they are, so more can be added and the package built
// again.
struct PackageEntry {
  std::string name;
  std::string data;
  bool deflate = true;
  // When unset, the real length is written; with 5 bytes of data and a value of 1000000, both
  // headers claim 1000000 while the payload stays the same.
  std::optional<std::uint32_t> declared_size;  // uncompressed size written in the records
  std::optional<std::uint32_t> declared_compressed;
};

class PackageBuilder {
 public:
  PackageBuilder& add(std::string name, std::string data, bool deflate = true) {
    entries_.push_back({std::move(name), std::move(data), deflate, std::nullopt, std::nullopt});
    return *this;
  }
  PackageBuilder& add(PackageEntry entry) {
    entries_.push_back(std::move(entry));
    return *this;
  }

  std::string build() const {
    std::string out, central;
    for (const PackageEntry& e : entries_) {
      const std::string payload = e.deflate ? raw_deflate(e.data) : e.data;
      // ZIP checksums cover the uncompressed bytes, so this is taken from the data and not from
      // the payload.
      const std::uint32_t crc = static_cast<std::uint32_t>(crc32(
          0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
      const std::uint32_t usize =
          e.declared_size.value_or(static_cast<std::uint32_t>(e.data.size()));
      const std::uint32_t csize =
          e.declared_compressed.value_or(static_cast<std::uint32_t>(payload.size()));
      const std::uint16_t method = e.deflate ? 8 : 0;
      // Must be read before the header is appended, as the directory record points at the header's
      // first byte. A stored entry named "a" with 3 bytes takes 30 + 1 + 3, so the next offset is
      // 34.
      const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
      u32(out, 0x04034b50);
      u16(out, 20);
      u16(out, 0x0800);  // names are UTF-8
      u16(out, method);
      u16(out, 0);
      u16(out, 0x21);
      u32(out, crc);
      u32(out, csize);
      u32(out, usize);
      u16(out, static_cast<std::uint16_t>(e.name.size()));
      u16(out, 0);
      out += e.name;
      out += payload;

      u32(central, 0x02014b50);
      u16(central, 20);
      u16(central, 20);
      u16(central, 0x0800);
      u16(central, method);
      u16(central, 0);
      u16(central, 0x21);
      u32(central, crc);
      u32(central, csize);
      u32(central, usize);
      u16(central, static_cast<std::uint16_t>(e.name.size()));
      u16(central, 0);
      u16(central, 0);
      u16(central, 0);
      u16(central, 0);
      u32(central, 0);
      u32(central, offset);
      central += e.name;
    }
    // Taken before the directory is appended, so it marks where the directory starts.
    const std::uint32_t cd_offset = static_cast<std::uint32_t>(out.size());
    out += central;
    u32(out, 0x06054b50);
    u16(out, 0);
    u16(out, 0);
    u16(out, static_cast<std::uint16_t>(entries_.size()));
    u16(out, static_cast<std::uint16_t>(entries_.size()));
    u32(out, static_cast<std::uint32_t>(central.size()));
    u32(out, cd_offset);
    u16(out, 0);
    return out;
  }

  static std::string raw_deflate(std::string_view data) {
    // Negative window bits make zlib leave out its own header and trailer, as ZIP method 8 expects
    // a bare deflate stream.
    z_stream zs{};
    deflateInit2(&zs, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // Sized for the worst case, so the single deflate call with Z_FINISH can complete; the string
    // is then cut to the bytes produced.
    std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 16, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
  }

 private:
  static void u16(std::string& s, std::uint16_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>(v >> 8));
  }
  // Low byte first, as ZIP requires: 0x04034b50 becomes 50 4B 03 04.
  static void u32(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  std::vector<PackageEntry> entries_;
};

}  // namespace lorvex::parser::office::testkit
