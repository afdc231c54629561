// zlib level 6 with the default window, so compressed values begin 0x01 0x78 0x9C.
#include "infra/library/stored_text.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

#include "core/base/utf8.h"

namespace lorvex::library {
namespace {

vault::VaultError corrupted() { return vault::VaultError::integrity("stored text is corrupted"); }

// A level-6 zlib compressor kept for the thread's life; stream() resets it for the next text,
// or gives nothing when zlib could not set it up.
class StoredTextDeflater {
 public:
  StoredTextDeflater() { ready_ = deflateInit(&zs_, 6) == Z_OK; }
  ~StoredTextDeflater() {
    if (ready_) deflateEnd(&zs_);
  }
  StoredTextDeflater(const StoredTextDeflater&) = delete;
  StoredTextDeflater& operator=(const StoredTextDeflater&) = delete;
  z_stream* stream() {
    if (!ready_ || deflateReset(&zs_) != Z_OK) return nullptr;
    return &zs_;
  }

 private:
  z_stream zs_{};
  bool ready_ = false;
};

}  // namespace

std::vector<std::uint8_t> encode_stored_text(std::string_view text) {
  std::vector<std::uint8_t> out;
  auto plain = [&] {
    out.clear();
    out.reserve(text.size() + 1);
    out.push_back(0x00);
    out.insert(out.end(), text.begin(), text.end());
    return out;
  };
  if (text.size() <= 255 || text.size() > std::numeric_limits<uInt>::max()) return plain();
  // One compressor per thread, reset between texts: compress2 would set up and free about
  // 270 KB of state for every text, and returning that memory to the system each time costs
  // more than compressing a chunk. A reset stream writes exactly what a fresh one writes.
  thread_local StoredTextDeflater deflater;
  z_stream* zs = deflater.stream();
  if (zs == nullptr) return plain();
  uLongf bound = deflateBound(zs, static_cast<uLong>(text.size()));
  out.resize(1 + bound);
  out[0] = 0x01;
  zs->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs->avail_in = static_cast<uInt>(text.size());
  zs->next_out = out.data() + 1;
  zs->avail_out = static_cast<uInt>(std::min<uLongf>(bound, std::numeric_limits<uInt>::max()));
  const int rc = deflate(zs, Z_FINISH);
  const uLong written = zs->total_out;
  if (rc != Z_STREAM_END || written >= text.size()) return plain();
  out.resize(1 + written);
  return out;
}

std::expected<std::string, vault::VaultError> decode_stored_text(
    std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::unexpected(corrupted());
  const std::uint8_t tag = bytes[0];
  auto rest = bytes.subspan(1);
  std::string text;
  if (tag == 0x00) {
    text.assign(reinterpret_cast<const char*>(rest.data()), rest.size());
  } else if (tag == 0x01) {
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return std::unexpected(corrupted());
    zs.next_in = const_cast<Bytef*>(rest.data());
    zs.avail_in = static_cast<uInt>(rest.size());
    int rc = Z_OK;
    char buf[65536];
    while (rc == Z_OK) {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      rc = inflate(&zs, Z_NO_FLUSH);
      text.append(buf, sizeof buf - zs.avail_out);
      // Input exhausted before the end of the stream: the value was cut short.
      if (rc == Z_BUF_ERROR || (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0)) {
        rc = Z_DATA_ERROR;
      }
    }
    inflateEnd(&zs);
    if (rc != Z_STREAM_END) return std::unexpected(corrupted());
  } else {
    return std::unexpected(corrupted());
  }
  if (!base::is_valid_utf8(text)) return std::unexpected(corrupted());
  return text;
}

}  // namespace lorvex::library
