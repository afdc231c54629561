// Object and stream scanning by literal searches. Both scanners keep a forward position that
// never moves back, and each search starts where the previous match ended, so a file is scanned
// in time linear in its size whatever it holds. The matching rules mirror the lazy patterns
// "(\d+)\s+(\d+)\s+obj\s*(.*?)\s*endobj" and "<<(.*?)>>\s*stream\r?\n(.*?)\r?\nendstream" over
// bytes (ASCII white space, leftmost match first, no overlap); a stream whose direct /Length ends
// exactly at its "endstream" is taken by its length, which also finds data with no line break
// before "endstream". Object streams are opened once each; their members cost one index entry.
#include "infra/parser/pdf/pdf_objects.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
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
  // Walks backwards through space, generation, space and number, and each part must consume at
  // least one character. In "12 0 obj" the keyword is at 5, p moves to 4, 3, 2 and 0, and the
  // result is {0, 2}, the range of "12". The "obj" inside "endobj" fails at the first part because
  // a letter precedes it.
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

// A direct non-negative integer value of `key` in a dictionary text: digits not followed by a
// generation number and "R".
std::optional<std::uint64_t> direct_integer(std::string_view dict, std::string_view key) {
  auto after = after_first_pdf_name(dict, key);
  if (!after) return std::nullopt;
  std::size_t p = skip_pdf_space(dict, *after);
  // Without this test "/Length 12 0 R" would be read as the number 12, although 12 is only the
  // number of the object that holds the length.
  if (parse_pdf_reference(dict, p)) return std::nullopt;
  std::size_t e = p;
  std::uint64_t value = 0;
  // Eighteen digits fit in 64 bits, so the sum cannot overflow. A nineteenth digit makes the next
  // test return nothing instead of a truncated value; a sign or any other non-digit at the start
  // does the same.
  while (e < dict.size() && is_ascii_digit(dict[e]) && e - p < 18)
    value = value * 10 + (dict[e++] - '0');
  if (e == p || (e < dict.size() && is_ascii_digit(dict[e]))) return std::nullopt;
  return value;
}

// The end of stream data that starts at `data_start` when a direct /Length leads to
// "endstream" (after at most one line break), else nothing.
std::optional<std::size_t> end_by_length(std::string_view b, std::string_view dict,
                                         std::size_t data_start) {
  auto length = direct_integer(dict, "Length");
  // data_start lies within b, so the subtraction cannot wrap, while adding a huge length to
  // data_start could.
  if (!length || *length > b.size() - data_start) return std::nullopt;
  std::size_t end = data_start + *length;
  std::size_t k = end;
  if (b.substr(k).starts_with("\r\n")) {
    k += 2;
  } else if (k < b.size() && (b[k] == '\n' || b[k] == '\r')) {
    ++k;
  }
  if (!b.substr(k).starts_with("endstream")) return std::nullopt;
  // The position before the optional line break is returned, so that break does not become part of
  // the data.
  return end;
}

bool has_objstm_type(std::string_view dict) {
  auto after = after_first_pdf_name(dict, "Type");
  if (!after) return false;
  auto name = read_pdf_name(dict, skip_pdf_space(dict, *after));
  return name && name->name == "ObjStm";
}

// Reads unsigned integers separated by PDF white space from `text`, at most `limit` of them.
std::vector<std::uint64_t> read_integers(std::string_view text, std::size_t limit) {
  std::vector<std::uint64_t> out;
  std::size_t p = skip_pdf_space(text, 0);
  while (p < text.size() && out.size() < limit) {
    std::size_t e = p;
    std::uint64_t v = 0;
    while (e < text.size() && is_ascii_digit(text[e]) && e - p < 18) v = v * 10 + (text[e++] - '0');
    // Anything that is not a digit ends the list, and the integers read so far are kept.
    if (e == p) break;
    out.push_back(v);
    p = skip_pdf_space(text, e);
  }
  return out;
}

// Adds the members of one decoded object stream after it. Members whose offsets fall outside the
// data are left out; a member runs to the next member's start or the end of the data.
void add_object_stream_members(std::string_view dict, std::string_view data, PdfObjectScan& scan,
                               std::size_t& taken) {
  auto n = direct_integer(dict, "N");
  auto first = direct_integer(dict, "First");
  if (!n || !first || *first > data.size()) return;
  // taken counts members over all object streams of the file, so many small containers share one
  // allowance. The inner min keeps the subtraction from going below zero.
  const std::size_t room = kMaxCompressedObjects - std::min(kMaxCompressedObjects, taken);
  // Capping by the data size as well keeps a false /N from deciding how much is read, and keeps
  // count * 2 small.
  const std::size_t count = std::min<std::uint64_t>({*n, room, data.size()});
  std::vector<std::uint64_t> header = read_integers(data.substr(0, *first), count * 2);
  struct Member {
    std::uint32_t number;
    std::size_t start;
  };
  std::vector<Member> members;
  // The header is pairs of object number and offset; a last number without a partner is ignored.
  for (std::size_t i = 0; i + 1 < header.size(); i += 2) {
    if (header[i] > std::numeric_limits<std::uint32_t>::max()) continue;
    // Offsets count from /First, which was checked above, so the right side cannot wrap. With
    // /First 10 an offset of 5 gives start 15.
    if (header[i + 1] > data.size() - *first) continue;
    members.push_back({static_cast<std::uint32_t>(header[i]), *first + header[i + 1]});
  }
  // Header order need not follow data order, so the ends are looked up in a sorted copy while the
  // members themselves are added in header order.
  std::vector<std::size_t> starts;
  starts.reserve(members.size());
  for (const Member& m : members) starts.push_back(m.start);
  std::sort(starts.begin(), starts.end());
  for (const Member& m : members) {
    // upper_bound looks for a strictly greater start, so members that share a start do not become
    // empty. With starts 10, 10 and 25 in 40 bytes, the first two both cover 10 to 25 and the
    // third 25 to 40.
    auto next = std::upper_bound(starts.begin(), starts.end(), m.start);
    std::size_t end = next == starts.end() ? data.size() : *next;
    std::size_t s = m.start;
    while (s < end && is_ascii_space(static_cast<unsigned char>(data[s]))) ++s;
    while (end > s && is_ascii_space(static_cast<unsigned char>(data[end - 1]))) --end;
    // The body is a view into data, so the decoded string has to outlive the scan's objects.
    scan.objects.push_back(PdfObject{m.number, data.substr(s, end - s)});
    ++taken;
  }
}

}  // namespace

std::optional<PdfObject> PdfObjectScanner::next() {
  while (!done_) {
    std::size_t obj = file_.find("obj", pos_);
    if (obj == std::string_view::npos) break;
    // Passing pos_ as the floor keeps digits of an object already consumed from serving as the
    // prefix of the next one.
    auto prefix = object_prefix(file_, obj, pos_);
    if (!prefix) {
      // No object keyword here; the next one may still follow.
      pos_ = obj + 1;
      continue;
    }
    std::size_t body_start = obj + 3;
    std::size_t end = file_.find("endobj", body_start);
    if (end == std::string_view::npos) break;  // no later object can close either
    // The position moves on before the number is parsed, so an object whose number is refused is
    // skipped together with its body and the loop still advances.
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
  // Further calls then return at once instead of searching the rest of the file again.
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
  // Objects go in by file order; how a repeated number is treated is up to insert.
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
    // Stepping one byte past the keyword's start lets the search go on after a rejected match,
    // such as the "stream" inside "endstream", which has no ">>" before it.
    search = kw + 1;
    std::size_t j = kw;
    while (j > dict_start && is_ascii_space(static_cast<unsigned char>(b[j - 1]))) --j;
    // The first comparison keeps both reads inside the dictionary text. Since the ">>" must
    // directly precede the keyword, nested dictionaries stay whole: "<< /A << /B 1 >> >> stream"
    // gives " /A << /B 1 >> ".
    if (j < dict_start + 2 || b[j - 1] != '>' || b[j - 2] != '>') continue;
    std::size_t p = kw + 6;
    std::size_t data_start;
    if (p + 1 < b.size() && b[p] == '\r' && b[p + 1] == '\n') {
      data_start = p + 2;
    } else if (p < b.size() && b[p] == '\n') {
      data_start = p + 1;
    } else {
      // A carriage return alone, or any other byte after the keyword, does not begin stream data.
      continue;
    }
    std::string_view dict = b.substr(dict_start, j - 2 - dict_start);
    // The length is tried first because binary data may itself contain "endstream" after a line
    // feed, where the search below would stop too early.
    if (auto end = end_by_length(b, dict, data_start)) {
      pos_ = *end;
      return PdfStream{dict, b.substr(data_start, *end - data_start)};
    }
    std::size_t lf = b.find("\nendstream", data_start);
    if (lf == std::string_view::npos) break;
    std::size_t data_end = lf;
    // The comparison with data_start keeps a carriage return from being taken from before the data
    // when the data is empty.
    if (lf > data_start && b[lf - 1] == '\r') data_end = lf - 1;
    // Ten is the line feed plus the nine letters of "endstream".
    pos_ = lf + 10;
    return PdfStream{dict, b.substr(data_start, data_end - data_start)};
  }
  done_ = true;
  return std::nullopt;
}

std::optional<PdfStream> first_pdf_stream(std::string_view body) {
  return PdfStreamScanner(body).next();
}

// Returns at most max_output bytes. Corrupt input is an error that discards what was decoded,
// whereas input that merely ends early, even empty input, succeeds with the bytes obtained so far.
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
      // Input is handed over in pieces because avail_in is a uInt, which may be narrower than the
      // size of the data.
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
      // The output does not exceed max_output on any round, so this cannot wrap. Filling the room
      // exactly is still within the limit; only a surplus byte sets over_limit and stops the work
      // before a small input can expand further.
      std::size_t room = max_output - out.bytes.size();
      if (produced > room) {
        out.bytes.append(reinterpret_cast<const char*>(buffer.data()), room);
        out.over_limit = true;
        break;
      }
      out.bytes.append(reinterpret_cast<const char*>(buffer.data()), produced);
    }
    // The status is examined after the append because the call that reports the end of the stream
    // may also have produced its last bytes.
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
  // Each way out of the loop is a break, so zlib's state is released here on success, error and
  // limit alike.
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
    // The extra byte separates a stream of exactly kMaxStreamBytes, which is accepted, from a
    // longer one.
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
  // The sum saturates instead of wrapping, since a wrapped counter would look small and pass the
  // test below. The counter keeps the excess, so later streams charged to it are rejected as well.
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

std::optional<std::string> undo_png_predictor(std::string_view data, std::uint32_t colors,
                                              std::uint32_t bits, std::uint32_t columns) {
  // These bounds hold a row to 32 * 16 * 2^24 = 2^33 bits and rule out a row of zero bytes.
  if (colors == 0 || colors > 32 || columns == 0 || columns > (1u << 24)) return std::nullopt;
  if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16) return std::nullopt;
  // This is the distance in bytes to the sample on the left: 3 for three 8-bit colors, and 1
  // rather than 0 for a single 1-bit color, since a distance of 0 would make a byte refer to
  // itself.
  const std::size_t pixel = std::max<std::size_t>(1, (static_cast<std::size_t>(colors) * bits) / 8);
  const std::size_t row = (static_cast<std::size_t>(colors) * bits * columns + 7) / 8;
  // Each input row carries one filter byte before its data. With 4-byte rows, 12 input bytes hold
  // two rows of 5, and the remaining 2 bytes are dropped.
  const std::size_t rows = data.size() / (row + 1);
  std::string out(rows * row, '\0');
  for (std::size_t r = 0; r < rows; ++r) {
    const auto* in = reinterpret_cast<const unsigned char*>(data.data()) + r * (row + 1);
    auto* cur = reinterpret_cast<unsigned char*>(out.data()) + r * row;
    // The row above is taken from the output, not the input, because the filters refer to values
    // that have already been restored.
    const auto* up =
        r == 0 ? nullptr : reinterpret_cast<const unsigned char*>(out.data()) + (r - 1) * row;
    const unsigned filter = in[0];
    if (filter > 4) return std::nullopt;
    for (std::size_t i = 0; i < row; ++i) {
      const unsigned x = in[1 + i];
      // Neighbours outside the image count as zero. cur[i - pixel] is already restored because
      // bytes are handled from left to right.
      const unsigned a = i >= pixel ? cur[i - pixel] : 0;
      const unsigned b = up != nullptr ? up[i] : 0;
      const unsigned c = up != nullptr && i >= pixel ? up[i - pixel] : 0;
      unsigned v = x;
      switch (filter) {
        case 1:
          v = x + a;
          break;
        case 2:
          v = x + b;
          break;
        case 3:
          // The sum is halved before it is cut to a byte: 200 and 100 give 150, where a byte-sized
          // sum would have wrapped to 44 and given 22.
          v = x + (a + b) / 2;
          break;
        case 4: {
          // Signed arithmetic is needed because p can be negative. The neighbour nearest to p
          // wins, with ties going to left, then up, then upper left: a = 10, b = 20, c = 10 gives
          // p = 20 and distances 10, 0 and 10, so b is used.
          const int p = static_cast<int>(a + b) - static_cast<int>(c);
          const int pa = std::abs(p - static_cast<int>(a));
          const int pb = std::abs(p - static_cast<int>(b));
          const int pc = std::abs(p - static_cast<int>(c));
          v = x + (pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
          break;
        }
        default:
          break;
      }
      // The cast keeps the low eight bits, which is the modulo 256 the filters rely on: 250 + 10
      // becomes 4.
      cur[i] = static_cast<unsigned char>(v);
    }
  }
  return out;
}

// There are three outcomes: a rejection, the plain bytes, or an empty optional for data that
// decoded but whose predictor cannot be undone. The last one lets a caller pass over the stream
// without refusing the document.
std::expected<std::optional<std::string>, ParseRejection> decode_predicted_pdf_stream(
    std::string_view dict, std::string_view data, std::uint32_t object_number,
    std::uint64_t& counter) {
  auto bytes = decode_pdf_stream(dict, data, object_number, counter);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto predictor = direct_integer(dict, "Predictor");
  if (!predictor || *predictor < 2) return std::optional<std::string>(std::move(*bytes));
  // The bytes have been charged to counter by now, even though they are not returned.
  if (*predictor < 10) return std::optional<std::string>();  // TIFF predictor: not undone
  auto colors = direct_integer(dict, "Colors").value_or(1);
  auto bits = direct_integer(dict, "BitsPerComponent").value_or(8);
  auto columns = direct_integer(dict, "Columns").value_or(1);
  // The ranges are checked while the values are still 64 bits wide; cast first, 4,294,967,297
  // columns would turn into 1.
  if (colors > 32 || bits > 16 || columns > (1u << 24)) return std::optional<std::string>();
  // The predictor's exact number plays no part from 10 upwards, since each row names its own
  // filter.
  return undo_png_predictor(*bytes, static_cast<std::uint32_t>(colors),
                            static_cast<std::uint32_t>(bits), static_cast<std::uint32_t>(columns));
}

std::expected<PdfObjectScan, ParseRejection> scan_pdf_file_objects(std::string_view file,
                                                                   bool enciphered,
                                                                   std::uint64_t& counter) {
  PdfObjectScan scan;
  std::size_t taken = 0;
  PdfObjectScanner scanner(file);
  while (auto object = scanner.next()) {
    scan.objects.push_back(*object);
    // For an enciphered file only the objects written directly in it are listed; no object stream
    // is opened and counter stays unchanged.
    if (enciphered) continue;
    auto stream = first_pdf_stream(object->body);
    if (!stream || !has_objstm_type(stream->dict)) continue;
    auto bytes = decode_predicted_pdf_stream(stream->dict, stream->data, object->number, counter);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // The container is recorded before its predictor result is looked at, so it is listed even
    // when no members can be taken from it.
    scan.containers.insert(object->number);
    if (!*bytes) continue;
    // Each string has its own allocation so that its characters stay in place when the vector
    // grows. Members are views into it, and a short string stored directly in the vector could
    // move and leave them dangling.
    scan.decoded.push_back(std::make_unique<std::string>(std::move(**bytes)));
    add_object_stream_members(stream->dict, *scan.decoded.back(), scan, taken);
  }
  return scan;
}

}  // namespace lorvex::parser::pdf
