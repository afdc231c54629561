// Push segmentation and the chunk manifest digest; see push_chunks.h.
//
// The manifest's JSON is written by hand rather than by the JSON library because its bytes are a
// wire contract: strings are escaped byte by byte (only the quote, the backslash and control
// bytes; every other byte, invalid UTF-8 included, is copied), object keys are sorted by bytes
// and numbers use the shortest round-trip form.
#include "core/text/push_chunks.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/base/sha256.h"
#include "core/base/utf8.h"
#include "core/text/normalize.h"

namespace lorvex::text {
namespace {

// Buffers small writes and hands them to SHA-256 in large blocks.
class HashSink {
 public:
  void put(std::string_view s) {
    if (buf_.size() + s.size() > kFlushAt) flush();
    if (s.size() > kFlushAt) {
      hasher_.update(s);
    } else {
      buf_.append(s);
    }
  }
  void put(char c) {
    if (buf_.size() + 1 > kFlushAt) flush();
    buf_.push_back(c);
  }
  std::string finish() {
    flush();
    return hasher_.finalize_hex();
  }

 private:
  static constexpr std::size_t kFlushAt = 64 * 1024;
  void flush() {
    if (!buf_.empty()) hasher_.update(buf_);
    buf_.clear();
  }
  base::Sha256 hasher_;
  std::string buf_;
};

void put_json_string(HashSink& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.put('"');
  std::size_t run = 0;  // start of the stretch that is copied unchanged
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b != '"' && b != '\\') continue;
    out.put(s.substr(run, i - run));
    run = i + 1;
    switch (b) {
      case '"':
        out.put("\\\"");
        break;
      case '\\':
        out.put("\\\\");
        break;
      case 0x08:
        out.put("\\b");
        break;
      case 0x09:
        out.put("\\t");
        break;
      case 0x0A:
        out.put("\\n");
        break;
      case 0x0C:
        out.put("\\f");
        break;
      case 0x0D:
        out.put("\\r");
        break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
        out.put(std::string_view(esc, sizeof(esc)));
      }
    }
  }
  out.put(s.substr(run));
  out.put('"');
}

template <typename Int>
void put_integer(HashSink& out, Int v) {
  std::array<char, 32> buf{};
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  out.put(std::string_view(buf.data(), static_cast<std::size_t>(r.ptr - buf.data())));
}

void put_json_value(HashSink& out, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      out.put("null");
      return;
    case T::boolean:
      out.put(v.get<bool>() ? "true" : "false");
      return;
    case T::number_integer:
      put_integer(out, v.get<std::int64_t>());
      return;
    case T::number_unsigned:
      put_integer(out, v.get<std::uint64_t>());
      return;
    case T::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d)) {
        out.put("null");
        return;
      }
      std::array<char, 64> buf{};
      auto r = std::to_chars(buf.data(), buf.data() + buf.size(), d);  // shortest round trip
      out.put(std::string_view(buf.data(), static_cast<std::size_t>(r.ptr - buf.data())));
      return;
    }
    case T::string:
      put_json_string(out, v.get_ref<const std::string&>());
      return;
    case T::array: {
      out.put('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.put(',');
        first = false;
        put_json_value(out, e);
      }
      out.put(']');
      return;
    }
    case T::object: {
      // nlohmann's default object is a std::map, whose std::string keys order by bytes (the
      // character traits compare as unsigned char), which is the order the manifest needs.
      out.put('{');
      bool first = true;
      for (const auto& [key, value] : v.items()) {
        if (!first) out.put(',');
        first = false;
        put_json_string(out, key);
        out.put(':');
        put_json_value(out, value);
      }
      out.put('}');
      return;
    }
    case T::binary: {
      // Not produced by parsing JSON; written as the array of its byte values.
      out.put('[');
      bool first = true;
      for (std::uint8_t b : v.get_binary()) {
        if (!first) out.put(',');
        first = false;
        put_integer(out, static_cast<unsigned>(b));
      }
      out.put(']');
      return;
    }
  }
}

// Where the piece that starts at `start` and may run up to `window_end` (exclusive, before the
// text end) should end.
std::size_t choose_cut(std::string_view text, std::size_t start, std::size_t window_end) {
  // 1. Just after the LF of the last LF-then-'#' pair lying wholly inside the window.
  for (std::size_t p = window_end - 1; p > start; --p) {
    if (text[p] == '#' && text[p - 1] == '\n') return p;
  }
  // 2. Just after the last blank line, the pairs of LF taken without overlap from the start.
  std::size_t blank_cut = 0;
  for (std::size_t p = start; p + 1 < window_end;) {
    if (text[p] == '\n' && text[p + 1] == '\n') {
      blank_cut = p + 2;
      p += 2;
    } else {
      ++p;
    }
  }
  if (blank_cut != 0) return blank_cut;
  // 3. Just after the last LF.
  for (std::size_t p = window_end; p > start; --p) {
    if (text[p - 1] == '\n') return p;
  }
  // 4. At the window end.
  return window_end;
}

}  // namespace

std::expected<std::vector<IndexChunk>, PushSplitError> split_remote_chunks(std::string_view input) {
  std::string text = normalize_newlines(input);
  if (text.empty()) return std::unexpected(PushSplitError::Empty);
  if (text.size() > kPushTextMaxBytes) return std::unexpected(PushSplitError::TooLarge);

  std::vector<IndexChunk> pieces;
  pieces.reserve(text.size() / kPushPieceMaxBytes + 1);
  std::size_t start = 0;
  std::uint64_t ordinal = 0;
  while (start < text.size()) {
    std::size_t window_end = std::min(start + kPushPieceMaxBytes, text.size());
    // Never split a character. Only invalid UTF-8 (continuation bytes all the way back to the
    // start) leaves no boundary in reach; the full window is then taken so the walk advances.
    std::size_t back = window_end;
    while (back < text.size() && back > start &&
           base::is_utf8_continuation(static_cast<unsigned char>(text[back]))) {
      --back;
    }
    if (back > start) window_end = back;
    std::size_t cut = window_end == text.size() ? text.size() : choose_cut(text, start, window_end);
    if (ordinal >= kPushMaxPieces) return std::unexpected(PushSplitError::TooManyPieces);
    pieces.push_back(IndexChunk{ordinal, text.substr(start, cut - start), std::nullopt});
    ++ordinal;
    start = cut;
  }
  return pieces;
}

std::string chunk_manifest_hash(std::string_view version_fingerprint,
                                std::span<const IndexChunk> chunks) {
  HashSink out;
  out.put("{\"chunkerVersion\":");
  put_json_string(out, kChunkManifestVersion);
  out.put(",\"chunks\":[");
  bool first = true;
  for (const auto& chunk : chunks) {
    if (!first) out.put(',');
    first = false;
    out.put("{\"content\":");
    put_json_string(out, chunk.content);
    out.put(",\"ordinal\":");
    put_integer(out, chunk.ordinal);
    out.put(",\"sourceLocation\":");
    if (chunk.source_location) {
      put_json_value(out, *chunk.source_location);
    } else {
      out.put("null");
    }
    out.put('}');
  }
  out.put("],\"versionFingerprint\":");
  put_json_string(out, version_fingerprint);
  out.put('}');
  return out.finish();
}

}  // namespace lorvex::text
