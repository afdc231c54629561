// Test support: pictures holding QR codes, drawn in the test with zxing-cpp's writer or with the
// qrencode program (libqrencode, an encoder independent of the reader) and encoded as PNG, JPEG or
// WebP, so QR reading is checked against codes whose text and place the test knows. A code can be
// drawn from Latin-1 bytes: decodable bytes that are no UTF-8 text, so it is found but has no
// text.
// Links: zxing, libpng, libjpeg, libwebp.
#pragma once

#include <ZXing/BitMatrix.h>
#include <ZXing/CharacterSet.h>
#include <ZXing/MultiFormatWriter.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/encode.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/real_pdfs.h"

namespace lorvex::testing {

struct QrPlacement {
  std::string text;
  std::uint32_t x = 0;  // left edge of the code's first module, in pixels
  std::uint32_t y = 0;
  std::uint32_t module_px = 4;
  bool latin1 = false;    // the text's bytes written as ISO-8859-1 characters
  bool qrencode = false;  // drawn by the qrencode program instead of zxing-cpp's writer
};

// Whether the qrencode program (Debian package qrencode) runs here.
inline bool qrencode_available() {
  auto r = run_capture({"qrencode", "-V"});
  return r && r->status == 0;
}

// The modules of the code qrencode draws for the text: its ASCII output without quiet zone, two
// characters per module, "#" for dark.
inline std::vector<bool> qrencode_modules(const std::string& text, int& side) {
  auto r = run_capture({"qrencode", "-t", "ASCII", "-m", "0", "-o", "-", text});
  if (!r || r->status != 0) throw std::runtime_error("qrencode failed");
  std::vector<std::string> rows;
  std::string row;
  for (char c : r->out) {
    if (c == '\n') {
      if (!row.empty()) rows.push_back(row);
      row.clear();
    } else {
      row.push_back(c);
    }
  }
  if (!row.empty()) rows.push_back(row);
  side = static_cast<int>(rows.size());
  std::vector<bool> dark(static_cast<std::size_t>(side) * side);
  for (int y = 0; y < side; ++y) {
    if (rows[y].size() != static_cast<std::size_t>(side) * 2) {
      throw std::runtime_error("qrencode row of unexpected width");
    }
    for (int x = 0; x < side; ++x)
      dark[static_cast<std::size_t>(y) * side + x] = rows[y][2 * x] == '#';
  }
  return dark;
}

struct GreyPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> luma;  // white ground
};

// The code's modules, one entry per module (true = dark), and its side in modules.
inline std::vector<bool> qr_modules(const QrPlacement& p, int& side) {
  if (p.qrencode) return qrencode_modules(p.text, side);
  ZXing::MultiFormatWriter writer(ZXing::BarcodeFormat::QRCode);
  writer.setMargin(0);
  ZXing::BitMatrix m;
  if (p.latin1) {
    writer.setEncoding(ZXing::CharacterSet::ISO8859_1);
    std::wstring wide;
    for (unsigned char c : p.text) wide.push_back(static_cast<wchar_t>(c));
    m = writer.encode(wide, 0, 0);
  } else {
    m = writer.encode(p.text, 0, 0);
  }
  side = m.width();
  std::vector<bool> dark(static_cast<std::size_t>(side) * side);
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) dark[static_cast<std::size_t>(y) * side + x] = m.get(x, y);
  }
  return dark;
}

inline GreyPicture qr_picture(std::uint32_t width, std::uint32_t height,
                              const std::vector<QrPlacement>& codes) {
  GreyPicture pic{width, height, std::vector<std::uint8_t>(std::size_t{width} * height, 255)};
  for (const auto& code : codes) {
    int side = 0;
    const auto dark = qr_modules(code, side);
    for (int my = 0; my < side; ++my) {
      for (int mx = 0; mx < side; ++mx) {
        if (!dark[static_cast<std::size_t>(my) * side + mx]) continue;
        for (std::uint32_t dy = 0; dy < code.module_px; ++dy) {
          for (std::uint32_t dx = 0; dx < code.module_px; ++dx) {
            const std::uint64_t px = code.x + std::uint64_t(mx) * code.module_px + dx;
            const std::uint64_t py = code.y + std::uint64_t(my) * code.module_px + dy;
            if (px < width && py < height) pic.luma[py * width + px] = 0;
          }
        }
      }
    }
  }
  return pic;
}

// The side in pixels of a code of this text drawn at this module size (without quiet zone).
inline std::uint32_t qr_side_px(const QrPlacement& p) {
  int side = 0;
  (void)qr_modules(p, side);
  return static_cast<std::uint32_t>(side) * p.module_px;
}

inline std::vector<std::uint8_t> encode_grey_png(const GreyPicture& pic) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = pic.width;
  image.height = pic.height;
  image.format = PNG_FORMAT_GRAY;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pic.luma.data(), 0, nullptr)) {
    throw std::runtime_error("png size");
  }
  std::vector<std::uint8_t> out(size);
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, pic.luma.data(), 0, nullptr)) {
    throw std::runtime_error("png write");
  }
  out.resize(size);
  return out;
}

inline std::vector<std::uint8_t> encode_grey_jpeg(const GreyPicture& pic, int quality = 95) {
  jpeg_compress_struct info{};
  jpeg_error_mgr err{};
  info.err = jpeg_std_error(&err);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = pic.width;
  info.image_height = pic.height;
  info.input_components = 1;
  info.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row =
        const_cast<std::uint8_t*>(pic.luma.data()) + std::size_t{info.next_scanline} * pic.width;
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::vector<std::uint8_t> out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

inline std::vector<std::uint8_t> encode_grey_webp(const GreyPicture& pic) {
  std::vector<std::uint8_t> rgb;
  rgb.reserve(pic.luma.size() * 3);
  for (std::uint8_t v : pic.luma) rgb.insert(rgb.end(), {v, v, v});
  std::uint8_t* out = nullptr;
  const std::size_t size =
      WebPEncodeLosslessRGB(rgb.data(), static_cast<int>(pic.width), static_cast<int>(pic.height),
                            static_cast<int>(pic.width) * 3, &out);
  if (size == 0) throw std::runtime_error("webp write");
  std::vector<std::uint8_t> bytes(out, out + size);
  WebPFree(out);
  return bytes;
}

}  // namespace lorvex::testing
