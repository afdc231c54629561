// Page images of scanned PDFs: page-tree walk, image choice, failure codes, limits, rotation and
// the PNG and JPEG paths.
#include "infra/parser/pdf/pdf_pages.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <string>

#include "infra/image_decode/png_encode.h"
#include "infra/parser/pdf/pdf_objects.h"
#include "testing/temp_dir.h"

namespace lorvex::parser::pdf {
namespace {

// The buffer starts at compressBound's worst-case size, so compress2 has room for input of
// whatever length; `size` goes in as the capacity and comes back as the bytes written.
std::string deflate_level6(const std::string& data) {
  uLongf size = compressBound(data.size());
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size,
            reinterpret_cast<const Bytef*>(data.data()), data.size(), 6);
  // Cuts the unused tail; otherwise NUL bytes would follow the zlib stream and become part of the
  // test PDF.
  out.resize(size);
  return out;
}

// Zero sizes and a color type of -1 mean that the PNG header could not be read.
struct DecodedPng {
  std::uint32_t width = 0, height = 0;
  int color_type = -1;
  std::vector<std::uint8_t> pixels;
};

// Reads a PNG back with libpng, so the writer is checked by an independent decoder.
DecodedPng read_png(const std::vector<std::uint8_t>& bytes) {
  DecodedPng out;
  png_image image{};
  // libpng's simplified API refuses a png_image whose version is not set before the first call.
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return out;
  out.width = image.width;
  out.height = image.height;
  // The color type is taken from the file itself: 8 signature bytes, 8 of chunk length and type, 8
  // of width and height and 1 of bit depth put it at offset 25. The gray conversion below would
  // hide it.
  out.color_type = bytes.size() > 25 ? bytes[25] : -1;
  // Set after the header is read, since that call fills in the file's own format, and before
  // PNG_IMAGE_SIZE, which depends on it. Gray output gives one byte per pixel.
  image.format = PNG_FORMAT_GRAY;
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) out.pixels.clear();
  return out;
}

// Keeps the file text beside what is parsed from it. The constructor scans the member, not the
// moved-from parameter, and builds the map last because it needs the objects. Page entries hold
// string views, so a Doc must stay alive while they are checked.
struct Doc {
  std::string file;
  std::vector<PdfObject> objects;
  PdfObjectMap map;
  explicit Doc(std::string f) : file(std::move(f)) {
    objects = collect_pdf_objects(file);
    map = build_pdf_object_map(objects);
  }
};

// Callers give only the dictionary entries that vary. There is no /Length, so the data ends at the
// endstream keyword and must not contain that word itself.
std::string image_obj(int n, const std::string& dict, const std::string& data) {
  return std::to_string(n) + " 0 obj << /Type /XObject /Subtype /Image " + dict + " >>\nstream\n" +
         data + "\nendstream\nendobj\n";
}

// Tree order differs from file order here: object 4 hangs under object 2, so it comes before
// object 3. It inherits resources from object 1 across two levels, while object 3's own resources
// replace the inherited ones instead of being merged with them.
TEST(PdfPageTree, WalkInTreeOrderWithInheritedResources) {
  Doc d(
      "1 0 obj << /Type /Pages /Kids [2 0 R 3 0 R] /Resources << /XObject << >> >> >> endobj\n"
      "2 0 obj << /Type /Pages /Kids [4 0 R] >> endobj\n"
      "3 0 obj << /Type /Page /Resources << /Own 1 >> >> endobj\n"
      "4 0 obj << /Type /Page >> endobj\n");
  std::vector<PdfPageEntry> pages;
  ASSERT_TRUE(walk_pdf_page_tree(*d.map.find(1), std::nullopt, d.map, 0, pages));
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].body, "<< /Type /Page >>");
  EXPECT_EQ(pages[0].resources, " /XObject << >> ");
  EXPECT_EQ(pages[1].resources, " /Own 1 ");
}

TEST(PdfPageTree, FailuresOfTheWalk) {
  // 70 nested page-tree nodes.
  std::string deep;
  // Each node names the next as its only kid, so the page, object 71, would sit at depth 70. The
  // tree is otherwise well formed, and only the depth bound makes the walk fail.
  for (int i = 1; i <= 70; ++i)
    deep += std::to_string(i) + " 0 obj << /Type /Pages /Kids [" + std::to_string(i + 1) +
            " 0 R] >> endobj\n";
  deep += "71 0 obj << /Type /Page >> endobj\n";
  const std::string cases[] = {
      deep,
      "1 0 obj << /Type /Pages /Kids [9 0 R] >> endobj\n",  // missing kid
      "1 0 obj << /Type /Pages /Kids [] >> endobj\n",       // no usable kid
      "1 0 obj << /Type /Pages /Count 0 >> endobj\n",       // no kids
      "1 0 obj << /Type /Catalog >> endobj\n",              // neither
      "1 0 obj << /Type /Pages /Kids [1 0 R] >> endobj\n",  // a cycle ends by depth
  };
  for (const std::string& file : cases) {
    Doc d(file);
    std::vector<PdfPageEntry> pages;
    EXPECT_FALSE(walk_pdf_page_tree(*d.map.find(1), std::nullopt, d.map, 0, pages)) << file;
  }
}

TEST(PdfPageTree, CatalogAndRotation) {
  EXPECT_EQ(find_pages_reference("<< /Type /Catalog /Pages 12 0 R >>"), 12u);
  EXPECT_FALSE(find_pages_reference("<< /Type /Catalog >>"));
  EXPECT_EQ(find_root_reference("... trailer << /Size 9 /Root 7 0 R >> %%EOF"), 7u);
  struct Case {
    const char* page;
    unsigned angle;
  };
  // Angles outside 0 to 359 wrap around, then drop to a multiple of 90: 450 gives 90, 100 gives
  // 90, and -1 becomes 359 and so 270. A number too large for 32 bits counts as no rotation.
  for (const Case& c : {Case{"/Rotate 90", 90}, Case{"/Rotate -90", 270}, Case{"/Rotate 450", 90},
                        Case{"/Rotate 100", 90}, Case{"/Rotate -1", 270}, Case{"", 0},
                        Case{"/Rotate 99999999999", 0}}) {
    EXPECT_EQ(pdf_page_rotation(c.page), c.angle) << c.page;
  }
}

TEST(PdfPageImages, LargestImageFirstOnTies) {
  // Both images cover 10000 pixels, so the one listed first must win. The literal is split because
  // the "f" of "first" is a hex digit and would otherwise extend the \xFF escape.
  Doc d(image_obj(5, "/Width 100 /Height 100 /Filter /DCTDecode",
                  "\xFF\xD8\xFF"
                  "first") +
        image_obj(6, "/Width 200 /Height 50 /Filter /DCTDecode", "second"));
  std::uint64_t counter = 0;
  auto img = extract_page_image("<< /Type /Page >>", "/XObject << /Im0 5 0 R /Im1 6 0 R >>", d.map,
                                1, counter);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->mime, "image/jpeg");
  EXPECT_EQ(img->width, 100u);
  EXPECT_FALSE(img->rotation_applied);
  EXPECT_EQ(std::string(img->bytes.begin(), img->bytes.end()),
            "\xFF\xD8\xFF"
            "first");
  // Three marker bytes and the five of "first"; the image that was not chosen adds nothing to the
  // shared counter.
  EXPECT_EQ(counter, 8u);
}

TEST(PdfPageImages, FailureCodes) {
  // One sample short of the 10 by 10 gray image that uses it. Such a mismatch is reported as
  // unsupported_colorspace, not as a failed decompression.
  const std::string gray99 = deflate_level6(std::string(99, '\x80'));
  struct Case {
    std::string image;  // object 5
    std::string code;
  };
  // Each case breaks one thing. The 1-bit, CMYK and ICCBased streams hold 100, 400 and 300 bytes,
  // full sample counts for 1, 4 and 3 channels, so a short stream cannot be the cause. A filter in
  // an array is refused even when its single name is a supported one.
  const Case cases[] = {
      {image_obj(5, "/Width 10 /Filter /DCTDecode", "x"), "no_dimensions"},
      {image_obj(5, "/Width 10 /Height 0 /Filter /DCTDecode", "x"), "no_dimensions"},
      {image_obj(5, "/Width 10 /Height 10 /Filter [/DCTDecode]", "x"), "unsupported_encoding"},
      {image_obj(5, "/Width 10 /Height 10 /Filter [/FlateDecode]", "x"), "unsupported_encoding"},
      {image_obj(5, "/Width 10 /Height 10", "x"), "unsupported_encoding"},
      {image_obj(5, "/Width 10 /Height 10 /Filter /JPXDecode", "x"), "unsupported_encoding"},
      {"5 0 obj << /Subtype /Image /Width 10 /Height 10 /Filter /DCTDecode >> endobj\n",
       "no_stream"},
      {image_obj(5, "/Width 10 /Height 10 /Filter /FlateDecode", "garbage"), "decompress_failed"},
      {image_obj(
           5,
           "/Width 10 /Height 10 /BitsPerComponent 1 /ColorSpace /DeviceGray /Filter /FlateDecode",
           deflate_level6(std::string(100, 'a'))),
       "unsupported_depth"},
      {image_obj(5, "/Width 10 /Height 10 /ColorSpace /DeviceGray /Filter /FlateDecode", gray99),
       "unsupported_colorspace"},
      {image_obj(5, "/Width 10 /Height 10 /ColorSpace /DeviceCMYK /Filter /FlateDecode",
                 deflate_level6(std::string(400, 'a'))),
       "unsupported_colorspace"},
      {image_obj(5, "/Width 10 /Height 10 /ColorSpace [/ICCBased 7 0 R] /Filter /FlateDecode",
                 deflate_level6(std::string(300, 'a'))),
       "unsupported_colorspace"},
      {"5 0 obj << /Subtype /Form >> endobj\n", "no_image"},
  };
  for (const Case& c : cases) {
    // A complete image beside the broken one does not save a page without dimensions.
    Doc d(c.image + image_obj(6, "/Width 1 /Height 1 /Filter /DCTDecode", "ok"));
    std::uint64_t counter = 0;
    // Object 6 is in every file, but only the no_dimensions cases name it in the resources; for
    // the other codes object 5 is the page's sole candidate.
    std::string resources =
        c.code == "no_dimensions" ? "/XObject << /A 5 0 R /B 6 0 R >>" : "/XObject << /A 5 0 R >>";
    auto img = extract_page_image("<<>>", resources, d.map, 3, counter);
    ASSERT_FALSE(img) << c.image;
    EXPECT_EQ(img.error(), PageImageError::page_failure(3, c.code)) << c.image;
  }
  Doc none("");
  std::uint64_t counter = 0;
  EXPECT_EQ(extract_page_image("<<>>", "/Font << >>", none.map, 1, counter).error().code,
            "no_image");
}

TEST(PdfPageImages, GrayFlateImageBecomesPngTurnedByThePage) {
  std::string samples;
  // The rows are 0 to 30, 40 to 70 and 80 to 110 in steps of 10, so the right column reads 30, 70,
  // 110 from the top. The "extra" bytes after the 12 samples must be ignored.
  for (int i = 0; i < 12; ++i) samples.push_back(static_cast<char>(i * 10));
  Doc d(image_obj(5, "/Width 4 /Height 3 /ColorSpace /DeviceGray /Filter /FlateDecode",
                  deflate_level6(samples + "extra")));
  std::uint64_t counter = 0;
  auto img = extract_page_image("<< /Type /Page /Rotate -90 >>", "/XObject << /I 5 0 R >>", d.map,
                                1, counter);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->mime, "image/png");
  // The reported width stays 4 although the turned PNG is 3 wide, so callers must not take it for
  // the size of the written picture.
  EXPECT_EQ(img->width, 4u);  // as the dictionary states
  EXPECT_TRUE(img->rotation_applied);
  DecodedPng png = read_png(img->bytes);
  EXPECT_EQ(png.width, 3u);
  EXPECT_EQ(png.height, 4u);
  EXPECT_EQ(png.color_type, 0);
  // Turned clockwise by 270: the top row of the result is the original right column, bottom up.
  EXPECT_EQ(std::vector<std::uint8_t>(png.pixels.begin(), png.pixels.begin() + 3),
            (std::vector<std::uint8_t>{30, 70, 110}));
}

TEST(PdfPageImages, SizeLimits) {
  std::uint64_t counter = 0;
  // The dictionary asks for a single sample, yet the stream inflates to one byte over the limit:
  // the bound applies to the inflated data, not to the stated dimensions.
  Doc big(image_obj(5, "/Width 1 /Height 1 /ColorSpace /DeviceGray /Filter /FlateDecode",
                    deflate_level6(std::string(kMaxStreamBytes + 1, 'a'))));
  EXPECT_EQ(extract_page_image("", "/XObject << /I 5 0 R >>", big.map, 1, counter).error(),
            PageImageError::size_limit());

  counter = 0;
  // These bytes are no real JPEG, which shows that pass-through data is not decoded here. At
  // 20,000,000 bytes it also passes the 8 MiB bound on inflated images, which does not apply to
  // it.
  Doc jpeg(image_obj(5, "/Width 1 /Height 1 /Filter /DCTDecode", std::string(20'000'000, 'j')));
  EXPECT_TRUE(extract_page_image("", "/XObject << /I 5 0 R >>", jpeg.map, 1, counter));
  // The same counter carries on from page 1, so the total would be 40,000,000 against a limit of
  // 33,554,432.
  EXPECT_EQ(extract_page_image("", "/XObject << /I 5 0 R >>", jpeg.map, 2, counter).error(),
            PageImageError::size_limit());
  // The refused page's bytes are counted too.
  EXPECT_EQ(counter, 40'000'000u);
}

TEST(PdfPageImages, WholeFilePaths) {
  auto scanned = extract_pdf_page_images(
      testing::read_file(testing::source_dir() / "testdata/pdf/scanned_jpeg.pdf"));
  ASSERT_TRUE(scanned);
  ASSERT_EQ(scanned->size(), 2u);
  EXPECT_EQ((*scanned)[0].mime, "image/jpeg");
  EXPECT_EQ((*scanned)[1].width, 255u);

  auto gray = extract_pdf_page_images(
      testing::read_file(testing::source_dir() / "testdata/pdf/scanned_gray_rotated.pdf"));
  ASSERT_TRUE(gray);
  DecodedPng png = read_png((*gray)[0].bytes);
  EXPECT_EQ(png.width, 3u);
  EXPECT_EQ(png.height, 4u);

  // One page without an image is enough to send the whole file to rendering.
  auto text = extract_pdf_page_images(
      testing::read_file(testing::source_dir() / "testdata/pdf/text_two_pages.pdf"));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().reason, "no_image");
  auto locked = extract_pdf_page_images(
      testing::read_file(testing::source_dir() / "testdata/pdf/encrypted_password.pdf"));
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().reason, "encrypted");
  // A page budget stops before any picture is read; a file without pages has nothing to give.
  const std::string two =
      testing::read_file(testing::source_dir() / "testdata/pdf/scanned_jpeg.pdf");
  auto over = extract_pdf_page_images(two, 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().reason, "too_many_pages");
  EXPECT_EQ(over.error().page_count, 2u);
  // A budget equal to the page count is still allowed; only more pages than that stop the call.
  EXPECT_TRUE(extract_pdf_page_images(two, 2));
  auto none = extract_pdf_page_images(
      testing::read_file(testing::source_dir() / "testdata/pdf/no_pages.pdf"));
  ASSERT_FALSE(none);
}

TEST(PdfPageImages, JpegThatLiesAboutItsSizeIsRefused) {
  // The first page of the fixture is a 170x220 JPEG; decoding it under other dimensions fails.
  auto images = extract_pdf_page_images(
      testing::read_file(testing::source_dir() / "testdata/pdf/scanned_jpeg.pdf"));
  ASSERT_TRUE(images);
  // A view into the first image's bytes, so `images` must outlive it.
  std::string_view jpeg(reinterpret_cast<const char*>((*images)[0].bytes.data()),
                        (*images)[0].bytes.size());
  auto ok = decode_page_jpeg(jpeg, 170, 220);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->pixels.size(), 170u * 220u * 3u);
  // At three channels these dimensions would need 10.8 GB, so the call has to fail on the size
  // comparison, before allocating samples.
  EXPECT_FALSE(decode_page_jpeg(jpeg, 60000, 60000));
  EXPECT_FALSE(decode_page_jpeg(jpeg.substr(0, 40), 170, 220));
  EXPECT_FALSE(decode_page_jpeg("not a jpeg", 1, 1));
}

TEST(PngWriter, RoundTripsThroughLibpng) {
  std::vector<std::uint8_t> pixels;
  // The values change along both axes, so swapped or shifted rows would show. The mask matters
  // just for the last pixel, where 84 + 176 = 260 becomes 4.
  for (int y = 0; y < 17; ++y)
    for (int x = 0; x < 13; ++x)
      pixels.push_back(static_cast<std::uint8_t>((x * 7 + y * 11) & 0xFF));
  auto png = image_decode::encode_png(13, 17, image_decode::PngColor::Gray, pixels);
  ASSERT_TRUE(png);
  DecodedPng back = read_png(*png);
  EXPECT_EQ(back.width, 13u);
  EXPECT_EQ(back.pixels, pixels);
  // Ten bytes cannot fill the 221 samples of a 13 by 17 gray image, so the writer must refuse
  // instead of reading past the span.
  EXPECT_FALSE(
      image_decode::encode_png(13, 17, image_decode::PngColor::Gray, std::span(pixels).first(10)));
  EXPECT_FALSE(image_decode::encode_png(0, 1, image_decode::PngColor::Rgb, pixels));
}

}  // namespace
}  // namespace lorvex::parser::pdf
