// Object and stream scanning by literal searches. Both scanners keep a forward position that
// never moves back, and each search starts where the previous match ended, so a file is scanned
// in time linear in its size whatever it holds. The matching rules mirror the lazy patterns
// "(\d+)\s+(\d+)\s+obj\s*(.*?)\s*endobj" and "<<(.*?)>>\s*stream\r?\n(.*?)\r?\nendstream" over
// bytes (ASCII white space, leftmost match first, no overlap).
#include "infra/parser/pdf/pdf_objects.h"

#include <fmt/format.h>
#include <zlib.h>

#include <array>
#include <limits>

#include "core/helpers/unicode_text.h"

namespace lorvex::parser::pdf {
namespace {

using helpers::is_ascii_digit;

// Start of the "N G " prefix that must stand right before an "obj" at `obj` (not before
// `floor`), or nothing.
std::optional<std::pair<std::size_t, std::size_t>> object_prefix(std::string_view file,
                                                                 std::size_t obj,
                                                                 std::size_t floor) {
  auto space = [&](std::size_t i) { return is_ascii_space(static_cast<unsigned char>(file[i])); };
  std::size_t p = obj;
  std::size_t mark = p;
  while (p > floor && space(p - 1)) --p;
  if (p == mark) return std::nullopt;
  mark = p;
  while (p > floor && is_ascii_digit(file[p - 1])) --p;
  if (p == mark) return std::nullopt;
  mark = p;
  while (p > floor && space(p - 1)) --p;
  if (p == mark) return std::nullopt;
  std::size_t number_end = p;
  while (p > floor && is_ascii_digit(file[p - 1])) --p;
  if (p == number_end) return std::nullopt;
  return std::pair{p, number_end};
}

}  // namespace

std::optional<PdfObject> PdfObjectScanner::next() {
  while (!done_) {
    std::size_t obj = file_.find("obj", pos_);
    if (obj == std::string_view::npos) break;
    auto prefix = object_prefix(file_, obj, pos_);
    if (!prefix) {
      // No object keyword here; the next one may still follow.
      pos_ = obj + 1;
      continue;
    }
    std::size_t body_start = obj + 3;
    std::size_t end = file_.find("endobj", body_start);
    if (end == std::string_view::npos) break;  // no later object can close either
    pos_ = end + 6;
    while (body_start < end && is_ascii_space(static_cast<unsigned char>(file_[body_start])))
      ++body_start;
    std::size_t body_end = end;
    while (body_end > body_start && is_ascii_space(static_cast<unsigned char>(file_[body_end - 1])))
      --body_end;
    auto number = parse_u32(file_.substr(prefix->first, prefix->second - prefix->first));
    if (!number) continue;
    return PdfObject{*number, file_.substr(body_start, body_end - body_start)};
  }
  done_ = true;
  return std::nullopt;
}

std::vector<PdfObject> collect_pdf_objects(std::string_view file) {
  std::vector<PdfObject> out;
  PdfObjectScanner scanner(file);
  while (auto object = scanner.next()) out.push_back(*object);
  return out;
}

PdfObjectMap build_pdf_object_map(const std::vector<PdfObject>& objects) {
  PdfObjectMap map;
  for (const PdfObject& o : objects) map.insert(o.number, o.body);
  return map;
}

std::optional<PdfStream> PdfStreamScanner::next() {
  if (done_) return std::nullopt;
  std::string_view b = body_;
  std::size_t open = b.find("<<", pos_);
  if (open == std::string_view::npos) {
    done_ = true;
    return std::nullopt;
  }
  std::size_t dict_start = open + 2;
  std::size_t search = dict_start;
  // Every later "<<" could only use a subset of the candidates of this one, so when this one
  // finds no complete stream no later one will.
  while (true) {
    std::size_t kw = b.find("stream", search);
    if (kw == std::string_view::npos) break;
    search = kw + 1;
    std::size_t j = kw;
    while (j > dict_start && is_ascii_space(static_cast<unsigned char>(b[j - 1]))) --j;
    if (j < dict_start + 2 || b[j - 1] != '>' || b[j - 2] != '>') continue;
    std::size_t p = kw + 6;
    std::size_t data_start;
    if (p + 1 < b.size() && b[p] == '\r' && b[p + 1] == '\n') {
      data_start = p + 2;
    } else if (p < b.size() && b[p] == '\n') {
      data_start = p + 1;
    } else {
      continue;
    }
    std::size_t lf = b.find("\nendstream", data_start);
    if (lf == std::string_view::npos) break;
    std::size_t data_end = lf;
    if (lf > data_start && b[lf - 1] == '\r') data_end = lf - 1;
    pos_ = lf + 10;
    return PdfStream{b.substr(dict_start, j - 2 - dict_start),
                     b.substr(data_start, data_end - data_start)};
  }
  done_ = true;
  return std::nullopt;
}

std::optional<PdfStream> first_pdf_stream(std::string_view body) {
  return PdfStreamScanner(body).next();
}

std::expected<InflateOutcome, std::string> inflate_zlib(std::string_view data,
                                                        std::size_t max_output) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return std::unexpected(std::string("decompressor unavailable"));
  InflateOutcome out;
  std::array<unsigned char, 32768> buffer;
  std::size_t offset = 0;
  int rc = Z_OK;
  std::string error;
  while (true) {
    if (zs.avail_in == 0 && offset < data.size()) {
      std::size_t take = std::min<std::size_t>(32768, data.size() - offset);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + offset));
      zs.avail_in = static_cast<uInt>(take);
      offset += take;
    }
    zs.next_out = buffer.data();
    zs.avail_out = buffer.size();
    rc = inflate(&zs, Z_NO_FLUSH);
    std::size_t produced = buffer.size() - zs.avail_out;
    if (produced > 0) {
      std::size_t room = max_output - out.bytes.size();
      if (produced > room) {
        out.bytes.append(reinterpret_cast<const char*>(buffer.data()), room);
        out.over_limit = true;
        break;
      }
      out.bytes.append(reinterpret_cast<const char*>(buffer.data()), produced);
    }
    if (rc == Z_STREAM_END) break;
    if (rc == Z_NEED_DICT) {
      error = "stream needs a preset dictionary";
      break;
    }
    if (rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR) {
      error = zs.msg != nullptr ? zs.msg : "corrupt deflate stream";
      break;
    }
    // Z_BUF_ERROR or Z_OK without progress and no input left: the stream was cut short.
    if (produced == 0 && zs.avail_in == 0 && offset >= data.size()) break;
  }
  inflateEnd(&zs);
  if (!error.empty()) return std::unexpected(error);
  return out;
}

std::expected<std::string, ParseRejection> decode_pdf_stream(std::string_view dict,
                                                             std::string_view data,
                                                             std::uint32_t object_number,
                                                             std::uint64_t& counter) {
  std::string bytes;
  if (has_flate_filter(dict)) {
    auto inflated = inflate_zlib(data, kMaxStreamBytes + 1);
    if (!inflated) {
      return std::unexpected(ParseRejection::corrupt(
          "pdf", fmt::format("failed to decompress FlateDecode stream in object {}: {}",
                             object_number, inflated.error())));
    }
    if (inflated->over_limit || inflated->bytes.size() > kMaxStreamBytes) {
      return std::unexpected(ParseRejection::resource_limit(
          "pdf", fmt::format("decompressed PDF stream in object {} exceeds maximum allowable "
                             "limit ({} bytes)",
                             object_number, kMaxStreamBytes)));
    }
    bytes = std::move(inflated->bytes);
  } else {
    if (data.size() > kMaxStreamBytes) {
      return std::unexpected(ParseRejection::resource_limit(
          "pdf", fmt::format("raw PDF stream in object {} exceeds limit ({} bytes)", object_number,
                             kMaxStreamBytes)));
    }
    bytes.assign(data);
  }
  std::uint64_t add = bytes.size();
  counter = add > std::numeric_limits<std::uint64_t>::max() - counter
                ? std::numeric_limits<std::uint64_t>::max()
                : counter + add;
  if (counter > kMaxDocumentStreamBytes) {
    return std::unexpected(ParseRejection::resource_limit(
        "pdf", fmt::format("aggregate decompressed PDF streams ({} bytes) exceed limit ({} bytes)",
                           counter, kMaxDocumentStreamBytes)));
  }
  return bytes;
}

}  // namespace lorvex::parser::pdf
