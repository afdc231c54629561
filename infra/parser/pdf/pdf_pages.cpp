// Page images without rendering. The patterns of this side ("/Kids [...]", "N G R",
// "/Width N", "/Filter /Name or [...]", ...) are matched by hand: find the key, then check what
// follows; the first occurrence that fits wins, as a leftmost regular-expression match would.
// White space here is TAB, LF, FF, CR and SPACE (plus VT and the Unicode spaces where the
// pattern is a Unicode one); NUL is not white space on this side.
#include "infra/parser/pdf/pdf_pages.h"

#include <jpeglib.h>

#include <csetjmp>
#include <cstdio>
#include <limits>

#include "core/helpers/unicode_text.h"
#include "infra/image_decode/png_encode.h"
#include "infra/parser/pdf/pdf_objects.h"

namespace lorvex::parser::pdf {
namespace {

using helpers::is_ascii_digit;
// ASCII only, so a PDF name read with this ends at the first other character, a dash or a dot
// included.
bool is_word(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
// Gives `p` back unchanged when there is nothing to skip. Callers that require at least one space
// compare the result with what they passed in.
std::size_t skip_ascii_space(std::string_view t, std::size_t p) {
  while (p < t.size() && is_ascii_space(static_cast<unsigned char>(t[p]))) ++p;
  return p;
}
std::size_t digits_end(std::string_view t, std::size_t p) {
  while (p < t.size() && is_ascii_digit(t[p])) ++p;
  return p;
}

// Every occurrence of `key`, in order, until `fn(after_key)` gives a value.
template <typename Fn>
auto first_after_key(std::string_view text, std::string_view key, Fn fn) -> decltype(fn(0)) {
  // `fn` gets the offset just past the key and returns an optional. An empty one means this
  // occurrence does not fit, and the search goes on behind it; a value ends the search.
  std::size_t pos = 0;
  while ((pos = text.find(key, pos)) != std::string_view::npos) {
    if (auto v = fn(pos + key.size())) return v;
    pos += key.size();
  }
  return std::nullopt;
}

// "(\d+)\s+\d+\s+R" with Unicode white space: group 1 of the first match at or after `from`.
struct RefMatch {
  // A view into the searched text, not a copy. find_root_reference compares its address to learn
  // where the match began.
  std::string_view digits;
  // Offset just past the 'R', where a caller looking for the next reference resumes.
  std::size_t end;
};
// Takes each digit run as a possible object number and checks that white space, a generation
// number, white space and 'R' follow. In "[12 0 R]" the digits are "12".
std::optional<RefMatch> next_reference(std::string_view t, std::size_t from) {
  std::size_t p = from;
  while (p < t.size()) {
    if (!is_ascii_digit(t[p])) {
      ++p;
      continue;
    }
    std::size_t q = digits_end(t, p);
    // A start inside this digit run has the same continuation, so only the run's start counts.
    std::size_t s1 = skip_unicode_space(t, q);
    if (s1 > q) {
      std::size_t g = digits_end(t, s1);
      if (g > s1) {
        std::size_t s2 = skip_unicode_space(t, g);
        if (s2 > g && s2 < t.size() && t[s2] == 'R') return RefMatch{t.substr(p, q - p), s2 + 1};
      }
    }
    // Go on from the end of the first run, not past the second number, because that number may
    // itself begin the reference: "1 2 0 R" fails at "1" and then matches with "2".
    p = q;
  }
  return std::nullopt;
}

// "(?s-u)/Key\s+(\d+)": the digits of the first match.
std::optional<std::string_view> key_number(std::string_view text, std::string_view key) {
  // The white space after the key is required, which also keeps "/Widths 5" from passing as
  // "/Width": the 's' stops the match and the search moves on.
  return first_after_key(text, key, [&](std::size_t after) -> std::optional<std::string_view> {
    std::size_t p = skip_ascii_space(text, after);
    if (p == after) return std::nullopt;
    std::size_t e = digits_end(text, p);
    if (e == p) return std::nullopt;
    return text.substr(p, e - p);
  });
}

bool contains(std::string_view text, std::string_view what) {
  return text.find(what) != std::string_view::npos;
}

}  // namespace

// Reads the object number of the page tree's root out of the catalog's body: "/Type /Catalog
// /Pages 2 0 R" gives 2. The result is empty when there is no reference or its number does not fit
// 32 bits.
std::optional<std::uint32_t> find_pages_reference(std::string_view catalog) {
  std::size_t at = catalog.find("Pages");
  if (at == std::string_view::npos) return std::nullopt;
  auto ref = next_reference(catalog, at + 5);
  if (!ref) return std::nullopt;
  return parse_u32(ref->digits);
}

std::optional<std::uint32_t> find_root_reference(std::string_view file) {
  // A trailer stands near the end of a file, so the search covers the last 4096 bytes, or the
  // whole file when it is shorter. A /Root further forward is not seen.
  std::string_view tail = file.size() > 4096 ? file.substr(file.size() - 4096) : file;
  return first_after_key(tail, "/Root", [&](std::size_t after) -> std::optional<std::uint32_t> {
    std::size_t p = skip_unicode_space(tail, after);
    if (p == after) return std::nullopt;
    // The rest must be a reference starting right here.
    auto ref = next_reference(tail, p);
    // next_reference also skips ahead to later references, so compare addresses: both views lie in
    // the same buffer, and the match counts only if its digits start exactly at `p`.
    if (!ref || ref->digits.data() != tail.data() + p) return std::nullopt;
    auto n = parse_u32(ref->digits);
    if (!n) return std::optional<std::uint32_t>();  // matched but unusable: no catalog
    return n;
  });
}

std::optional<std::string_view> page_dict_value(std::string_view text, std::string_view key,
                                                const PdfObjectMap& map) {
  // The key comes without its slash. An inline dictionary yields the text between its outer
  // brackets, a reference yields the body of the object it names. Only the key's first occurrence
  // is considered.
  std::size_t at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t p = at + key.size();
  while (p < text.size() && text[p] != '\v' && is_ascii_space(static_cast<unsigned char>(text[p])))
    ++p;
  if (text.substr(p).starts_with("<<")) {
    // Counts nested dictionaries to find the matching close. In "<< /A << >> >>" depth goes 1, 2,
    // 1, 0; the last ">>" is at offset 12, so the result is the 10 characters from offset 2.
    std::size_t depth = 1;
    std::size_t q = p + 2;
    while (q < text.size()) {
      if (text[q] == '<' && q + 1 < text.size() && text[q + 1] == '<') {
        ++depth;
        // Step over both characters, or the second '<' could pair with a following one and be
        // counted again.
        q += 2;
      } else if (text[q] == '>' && q + 1 < text.size() && text[q + 1] == '>') {
        --depth;
        if (depth == 0) return text.substr(p + 2, q - p - 2);
        q += 2;
      } else {
        ++q;
      }
    }
    // A dictionary that never closes gives no value; it does not fall through to the reference
    // search below.
    return std::nullopt;
  }
  auto ref = next_reference(text, at + key.size());
  if (!ref) return std::nullopt;
  auto n = parse_u32(ref->digits);
  if (!n) return std::nullopt;
  return map.find(*n);
}

namespace {

// `budget` counts the nodes still allowed in this walk. A proper page tree visits each object
// once, so a walk that needs more visits than the file has objects is reusing kids (a tree that
// names the same subtree many times over), which would otherwise multiply into billions of pages.
bool walk_tree(std::string_view node, std::optional<std::string_view> inherited,
               const PdfObjectMap& map, unsigned depth, std::vector<PdfPageEntry>& pages,
               std::size_t& budget) {
  // Bounds the recursion. The walk of a file starts at depth 0, so a node at depth 64 is still
  // read and one below it fails the whole walk; a kid that points back to its ancestor cannot
  // recurse without end.
  if (depth > 64) return false;
  if (budget == 0) return false;
  --budget;
  // The nearest /Resources wins as a whole: a node's own dictionary replaces the inherited one and
  // is not merged with it. The inherited one serves when the node has none or its value cannot be
  // resolved.
  std::optional<std::string_view> resources = page_dict_value(node, "Resources", map);
  if (!resources) resources = inherited;
  if (has_page_type(node)) {
    pages.push_back(PdfPageEntry{node, resources});
    return true;
  }
  // A node that is neither a page nor a page tree node fails the whole walk, so no page is
  // silently left out and the numbering of later pages does not shift.
  if (!has_pages_type(node)) return false;
  auto kids =
      first_after_key(node, "/Kids", [&](std::size_t after) -> std::optional<std::string_view> {
        std::size_t p = skip_ascii_space(node, after);
        if (p >= node.size() || node[p] != '[') return std::nullopt;
        // References contain no brackets, so the first ']' closes the list of kids.
        std::size_t close = node.find(']', p + 1);
        if (close == std::string_view::npos) return std::nullopt;
        return node.substr(p + 1, close - p - 1);
      });
  if (!kids) return false;
  bool walked = false;
  std::size_t pos = 0;
  while (auto ref = next_reference(*kids, pos)) {
    pos = ref->end;
    auto number = parse_u32(ref->digits);
    // A number too large for 32 bits is passed over, while a usable number without an object
    // behind it fails the walk.
    if (!number) continue;
    auto kid = map.find(*number);
    if (!kid) return false;
    if (!walk_tree(*kid, resources, map, depth + 1, pages, budget)) return false;
    walked = true;
  }
  // False when no kid was walked, so one empty branch fails the whole tree. After a false result
  // `pages` may already hold entries from earlier branches and should not be used.
  return walked;
}

}  // namespace

bool walk_pdf_page_tree(std::string_view node, std::optional<std::string_view> inherited,
                        const PdfObjectMap& map, unsigned depth, std::vector<PdfPageEntry>& pages) {
  // A file with 10 objects allows 11 visits; needing a twelfth makes the walk fail.
  std::size_t budget = map.size() + 1;
  return walk_tree(node, inherited, map, depth, pages, budget);
}

// Returns 0, 90, 180 or 270. A missing, unreadable or out of range /Rotate counts as 0.
unsigned pdf_page_rotation(std::string_view page) {
  auto digits =
      first_after_key(page, "/Rotate", [&](std::size_t after) -> std::optional<std::string_view> {
        std::size_t p = skip_ascii_space(page, after);
        if (p == after) return std::nullopt;
        std::size_t start = p;
        if (p < page.size() && page[p] == '-') ++p;
        std::size_t e = digits_end(page, p);
        if (e == p) return std::nullopt;
        // The sign stays in the view; it is split off below because only the magnitude goes
        // through parse_u32.
        return page.substr(start, e - start);
      });
  if (!digits) return 0;
  bool negative = digits->starts_with('-');
  auto magnitude = parse_u32(negative ? digits->substr(1) : *digits);
  if (!magnitude) return 0;
  // Widened before negating: a magnitude may reach 4294967295, which does not fit a signed 32-bit
  // integer. Values outside that signed range then count as no rotation.
  std::int64_t value = negative ? -static_cast<std::int64_t>(*magnitude) : *magnitude;
  if (value > std::numeric_limits<std::int32_t>::max() ||
      value < std::numeric_limits<std::int32_t>::min())
    return 0;
  std::int64_t r = value % 360;
  // The remainder keeps the sign of the dividend: -90 % 360 is -90, which becomes 270.
  if (r < 0) r += 360;
  // Rounds down to a quarter turn: 100 gives 90, and 450, already reduced to 90, stays 90.
  return static_cast<unsigned>(r - r % 90);
}

std::expected<std::string, PageImageError> inflate_page_image(std::string_view data,
                                                              std::uint32_t page_number) {
  // The limit passed is one byte above the allowed size, so a stream of exactly kMaxStreamBytes is
  // accepted and a longer one can be told apart. Broken data is a failure of this page; excess
  // size is reported as a size limit.
  auto inflated = inflate_zlib(data, kMaxStreamBytes + 1);
  if (!inflated)
    return std::unexpected(PageImageError::page_failure(page_number, "decompress_failed"));
  if (inflated->over_limit || inflated->bytes.size() > kMaxStreamBytes)
    return std::unexpected(PageImageError::size_limit());
  return std::move(inflated->bytes);
}

// Turns clockwise by a quarter, half or three quarters. Other angles, 0 among them, return the
// image as it came.
RawImage rotate_page_image(RawImage image, unsigned angle) {
  if (angle != 90 && angle != 180 && angle != 270) return image;
  const std::size_t w = image.width, h = image.height, c = image.channels;
  // The loop below reads w * h * c bytes, so a shorter buffer is handed back unturned and never
  // read past its end.
  if (image.pixels.size() < w * h * c) return image;
  RawImage out;
  out.channels = image.channels;
  out.width = angle == 180 ? image.width : image.height;
  out.height = angle == 180 ? image.height : image.width;
  out.pixels.resize(w * h * c);
  const std::size_t ow = out.width;
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      // With an image 3 wide and 2 high, the top left pixel (0, 0) goes to (1, 0), the top right
      // corner, at 90; to (2, 1) at 180; and to (0, 2), the bottom left corner, at 270.
      std::size_t nx, ny;
      if (angle == 90) {  // clockwise: top row becomes the right column
        nx = h - 1 - y;
        ny = x;
      } else if (angle == 180) {
        nx = w - 1 - x;
        ny = h - 1 - y;
      } else {
        nx = y;
        ny = w - 1 - x;
      }
      const std::uint8_t* src = image.pixels.data() + (y * w + x) * c;
      std::uint8_t* dst = out.pixels.data() + (ny * ow + nx) * c;
      for (std::size_t k = 0; k < c; ++k) dst[k] = src[k];
    }
  }
  return out;
}

// Channels other than 3 are written as gray. The callers here pass images with 1 or 3 channels.
std::expected<std::vector<std::uint8_t>, PageImageError> encode_page_png(
    const RawImage& image, std::uint32_t page_number) {
  auto png = image_decode::encode_png(
      image.width, image.height,
      image.channels == 3 ? image_decode::PngColor::Rgb : image_decode::PngColor::Gray,
      image.pixels);
  if (!png) return std::unexpected(PageImageError::page_failure(page_number, "encode_failed"));
  return std::move(*png);
}

// Picks the largest image among the page's XObjects and returns it either as its untouched JPEG
// bytes or as a PNG built from its inflated samples. `counter` is carried from page to page and
// bounds the total for the document.
std::expected<PageImage, PageImageError> extract_page_image(std::string_view page,
                                                            std::string_view resources,
                                                            const PdfObjectMap& map,
                                                            std::uint32_t page_number,
                                                            std::uint64_t& counter) {
  auto fail = [&](const char* code) {
    return std::unexpected(PageImageError::page_failure(page_number, code));
  };
  auto xobjects = page_dict_value(resources, "XObject", map);
  if (!xobjects) return fail("no_image");

  std::optional<std::string_view> chosen;
  std::uint32_t width = 0, height = 0;
  std::uint64_t best_area = 0;
  std::size_t pos = 0;
  while (auto ref = next_reference(*xobjects, pos)) {
    pos = ref->end;
    auto number = parse_u32(ref->digits);
    if (!number) continue;
    auto body = map.find(*number);
    if (!body) continue;
    // The type is matched as text, with one space or none between key and value.
    if (!contains(*body, "/Subtype /Image") && !contains(*body, "/Subtype/Image")) continue;
    auto w_digits = key_number(*body, "/Width");
    auto h_digits = w_digits ? key_number(*body, "/Height") : std::nullopt;
    auto w = w_digits ? parse_u32(*w_digits) : std::nullopt;
    auto h = h_digits ? parse_u32(*h_digits) : std::nullopt;
    // One image without usable dimensions fails the page even if others have them, since its size
    // cannot be ranked against theirs.
    if (!w || !h || *w == 0 || *h == 0) return fail("no_dimensions");
    // The product needs 64 bits: 70000 by 70000 is 4900000000, more than 32 bits hold.
    std::uint64_t area = static_cast<std::uint64_t>(*w) * *h;
    // Strictly greater, so among images of equal area the first one listed stays chosen.
    if (!chosen || area > best_area) {
      chosen = *body;
      width = *w;
      height = *h;
      best_area = area;
    }
  }
  if (!chosen) return fail("no_image");

  // The object's body also carries the stream's data, so /Filter, /BitsPerComponent and
  // /ColorSpace are looked for only in its first 4096 bytes.
  std::string_view prefix = chosen->substr(0, 4096);
  auto filter =
      first_after_key(prefix, "/Filter", [&](std::size_t after) -> std::optional<std::string_view> {
        std::size_t p = skip_ascii_space(prefix, after);
        // A single name is returned with its slash and an array with its brackets; the leading '['
        // is how the two are told apart below.
        if (p < prefix.size() && prefix[p] == '/') {
          std::size_t e = p + 1;
          while (e < prefix.size() && is_word(prefix[e])) ++e;
          if (e > p + 1) return prefix.substr(p, e - p);
          return std::nullopt;
        }
        if (p < prefix.size() && prefix[p] == '[') {
          std::size_t close = prefix.find(']', p + 1);
          if (close == std::string_view::npos) return std::nullopt;
          return prefix.substr(p, close - p + 1);
        }
        return std::nullopt;
      });
  if (!filter) return fail("unsupported_encoding");
  auto stream = first_pdf_stream(*chosen);
  if (!stream) return fail("no_stream");

  // Adds to the document's total, stopping at the largest value instead of wrapping round, since a
  // wrapped sum would look small and pass the limit.
  auto add = [&](std::uint64_t n) {
    counter = n > std::numeric_limits<std::uint64_t>::max() - counter
                  ? std::numeric_limits<std::uint64_t>::max()
                  : counter + n;
    return counter <= kMaxDocumentStreamBytes;
  };

  // A filter in array form is refused further down as unsupported_encoding, even when it lists a
  // single name.
  const bool array = filter->starts_with("[");
  if (contains(*filter, "DCTDecode") && !array) {
    if (!add(stream->data.size())) return std::unexpected(PageImageError::size_limit());
    PageImage image;
    image.mime = "image/jpeg";
    image.width = width;
    image.height = height;
    // The /Rotate of a JPEG page is left to extract_pdf_page_images, which decodes the image only
    // if it has to be turned.
    image.rotation_applied = false;
    image.bytes.assign(stream->data.begin(), stream->data.end());
    return image;
  }
  if (contains(*filter, "FlateDecode") && !array) {
    auto samples = inflate_page_image(stream->data, page_number);
    if (!samples) return std::unexpected(samples.error());
    // Counts the inflated size here, whereas a JPEG counts with its stored size.
    if (!add(samples->size())) return std::unexpected(PageImageError::size_limit());
    // A missing /BitsPerComponent is taken as 8. Other depths are refused because the code below
    // reckons one byte per sample.
    if (auto bpc = key_number(prefix, "/BitsPerComponent")) {
      auto v = parse_u32(*bpc);
      if (v && *v != 8) return fail("unsupported_depth");
    }
    auto space = first_after_key(prefix, "/ColorSpace",
                                 [&](std::size_t after) -> std::optional<std::string_view> {
                                   std::size_t p = skip_ascii_space(prefix, after);
                                   // Only a plain name fits. A color space given as an array or a
                                   // reference is passed over and normally ends as
                                   // unsupported_colorspace.
                                   if (p >= prefix.size() || prefix[p] != '/') return std::nullopt;
                                   std::size_t e = p + 1;
                                   while (e < prefix.size() && is_word(prefix[e])) ++e;
                                   if (e == p + 1) return std::nullopt;
                                   return prefix.substr(p + 1, e - p - 1);
                                 });
    std::uint8_t channels = 0;
    if (space && *space == "DeviceRGB") channels = 3;
    if (space && *space == "DeviceGray") channels = 1;
    if (channels == 0) return fail("unsupported_colorspace");
    std::uint64_t needed = static_cast<std::uint64_t>(width) * height;
    // Width times height always fits 64 bits, but three times that product may not, so the check
    // comes before the multiplication.
    if (needed > std::numeric_limits<std::uint64_t>::max() / channels)
      return fail("unsupported_colorspace");
    needed *= channels;
    // An RGB image of 100 by 50 needs 15000 bytes. Fewer are refused; extra bytes at the end are
    // dropped by the copy below.
    if (samples->size() < needed) return fail("unsupported_colorspace");
    RawImage raw;
    raw.width = width;
    raw.height = height;
    raw.channels = channels;
    raw.pixels.assign(samples->begin(), samples->begin() + static_cast<std::ptrdiff_t>(needed));
    RawImage turned = rotate_page_image(std::move(raw), pdf_page_rotation(page));
    auto png = encode_page_png(turned, page_number);
    if (!png) return std::unexpected(png.error());
    PageImage image;
    image.mime = "image/png";
    // The dimensions stay those of the dictionary. After a quarter turn the PNG's own width and
    // height are the other way round.
    image.width = width;
    image.height = height;
    image.rotation_applied = true;
    image.bytes = std::move(*png);
    return image;
  }
  return fail("unsupported_encoding");
}

namespace {

// `base` must stay the first member: libjpeg hands back a pointer to it, and jpeg_error_exit casts
// that pointer to the whole struct.
struct JpegErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
};

// libjpeg requires that this handler does not return, and its default one ends the process. The
// jump lands in the setjmp branch of decode_jpeg_into.
void jpeg_error_exit(j_common_ptr cinfo) {
  auto* mgr = reinterpret_cast<JpegErrorManager*>(cinfo->err);
  std::longjmp(mgr->jump, 1);
}

// Replaces the default handler, which can print warnings to stderr.
void jpeg_silence(j_common_ptr, int) {}

// Decodes into `out` (sized by the caller once the header is known). Returns false on any
// libjpeg error. Kept free of objects with destructors between setjmp and longjmp.
bool decode_jpeg_into(const std::uint8_t* data, std::size_t size, std::uint32_t expected_width,
                      std::uint32_t expected_height, RawImage* out) {
  jpeg_decompress_struct cinfo;
  JpegErrorManager err;
  // jpeg_std_error fills in all the default handlers, so the two replacements have to come after
  // it.
  cinfo.err = jpeg_std_error(&err.base);
  err.base.error_exit = jpeg_error_exit;
  err.base.emit_message = jpeg_silence;
  // Set before the first libjpeg call that can fail, because the error handler jumps to this
  // point.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  // libjpeg reads straight from this memory, so `data` must stay alive until decoding is done.
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  // A JPEG whose frame disagrees with the dictionary, or whose samples would pass the
  // per-image limit, is refused before anything is allocated for it.
  const std::uint64_t channels = cinfo.num_components == 1 ? 1 : 3;
  if (cinfo.image_width != expected_width || cinfo.image_height != expected_height ||
      static_cast<std::uint64_t>(cinfo.image_width) * cinfo.image_height * channels >
          kMaxStreamBytes) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  // Takes effect only between reading the header and starting the decompression. A CMYK image ends
  // in the error path, as libjpeg has no conversion from CMYK to RGB.
  cinfo.out_color_space = channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_start_decompress(&cinfo);
  // The output fields are final only once decompression has started.
  out->width = cinfo.output_width;
  out->height = cinfo.output_height;
  out->channels = static_cast<std::uint8_t>(cinfo.output_components);
  const std::size_t stride = static_cast<std::size_t>(out->width) * out->channels;
  out->pixels.resize(stride * out->height);
  // libjpeg advances output_scanline with each row read, which also moves the target row in the
  // buffer. An error midway leaves the loop through the jump, with `out` partly filled.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out->pixels.data() + cinfo.output_scanline * stride;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

}  // namespace

std::expected<RawImage, std::string> decode_page_jpeg(std::string_view jpeg,
                                                      std::uint32_t expected_width,
                                                      std::uint32_t expected_height) {
  // The pixel buffer belongs to this frame, which the jump does not unwind, so it is released
  // normally after a failure.
  RawImage image;
  if (jpeg.empty() || !decode_jpeg_into(reinterpret_cast<const std::uint8_t*>(jpeg.data()),
                                        jpeg.size(), expected_width, expected_height, &image)) {
    return std::unexpected(std::string("decode_failed"));
  }
  return image;
}

// All or nothing: the result is one image per page in page order, or a fallback with a reason as
// soon as one step or page fails. Images already made are then dropped.
std::expected<std::vector<PageImage>, PageImagesFallback> extract_pdf_page_images(
    std::string_view file, std::optional<std::size_t> max_pages) {
  // Both tests look at the raw bytes of the whole file before any object is scanned, so the words
  // count wherever they stand.
  if (contains(file, "/ObjStm")) return std::unexpected(PageImagesFallback{"object_streams", {}});
  if (contains(file, "/Encrypt")) return std::unexpected(PageImagesFallback{"encrypted", {}});
  PdfObjectMap map;
  PdfObjectScanner scanner(file);
  while (auto o = scanner.next()) map.insert(o->number, o->body);
  auto root = find_root_reference(file);
  auto catalog = root ? map.find(*root) : std::nullopt;
  if (!catalog) return std::unexpected(PageImagesFallback{"no_catalog", {}});
  auto pages_ref = find_pages_reference(*catalog);
  auto tree = pages_ref ? map.find(*pages_ref) : std::nullopt;
  if (!tree) return std::unexpected(PageImagesFallback{"page_tree", {}});
  std::vector<PdfPageEntry> entries;
  if (!walk_pdf_page_tree(*tree, std::nullopt, map, 0, entries))
    return std::unexpected(PageImagesFallback{"page_tree", {}});
  if (entries.empty()) return std::unexpected(PageImagesFallback{"page_tree", {}});
  // Checked after the tree walk but before any image is extracted; the page count goes along with
  // the refusal. A limit of 10 accepts 10 pages and refuses 11.
  if (max_pages && entries.size() > *max_pages) {
    return std::unexpected(PageImagesFallback{"too_many_pages", {}, entries.size()});
  }

  std::vector<PageImage> images;
  // One total for all pages, so many images that are each within the limit can still exceed the
  // document's.
  std::uint64_t counter = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto page_number = static_cast<std::uint32_t>(i + 1);
    // Neither the page nor a node above it has resources, so there is nothing to look for an image
    // in.
    if (!entries[i].resources) {
      return std::unexpected(
          PageImagesFallback{"no_image", PageImageError::page_failure(page_number, "no_image")});
    }
    auto image =
        extract_page_image(entries[i].body, *entries[i].resources, map, page_number, counter);
    if (!image) {
      std::string reason = image.error().kind == PageImageError::Kind::SizeLimit
                               ? std::string("size_limit")
                               : image.error().code;
      return std::unexpected(PageImagesFallback{reason, image.error()});
    }
    const unsigned rotation = pdf_page_rotation(entries[i].body);
    // Flate images come back already turned. A JPEG without rotation passes through undecoded; a
    // rotated one is decoded, turned and stored as PNG.
    if (image->mime == "image/jpeg" && rotation != 0) {
      // A view of the image's own bytes, valid until they are replaced below. By then the decoded
      // pixels are separate.
      std::string_view jpeg(reinterpret_cast<const char*>(image->bytes.data()),
                            image->bytes.size());
      auto raw = decode_page_jpeg(jpeg, image->width, image->height);
      if (!raw) {
        return std::unexpected(PageImagesFallback{
            "decode_failed", PageImageError::page_failure(page_number, "decode_failed")});
      }
      auto png = encode_page_png(rotate_page_image(std::move(*raw), rotation), page_number);
      if (!png) return std::unexpected(PageImagesFallback{"encode_failed", png.error()});
      image->mime = "image/png";
      image->bytes = std::move(*png);
      image->rotation_applied = true;
    }
    images.push_back(std::move(*image));
  }
  return images;
}

}  // namespace lorvex::parser::pdf
