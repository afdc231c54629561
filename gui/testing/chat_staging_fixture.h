// Files for the chat staging tests, made here with real encoders: PNG images (through the PDF
// module's PNG writer), text PDFs with a given text per page, and scanned PDFs whose pages are
// Flate-coded gray pictures (the kind the fast page extraction reads without rendering).
#pragma once

#include <zlib.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "infra/image_decode/png_encode.h"

namespace lorvex::gui::staging_test {

// An RGB (or RGBA) PNG of the given size with varied pixels.
inline std::vector<std::uint8_t> png_image(std::uint32_t width, std::uint32_t height,
                                           bool alpha = false) {
  const std::size_t channels = alpha ? 4 : 3;
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * channels);
  for (std::size_t i = 0; i < pixels.size(); ++i)
    pixels[i] = static_cast<std::uint8_t>(i * 13 + i / 7);
  if (alpha) {
    for (std::size_t i = 3; i < pixels.size(); i += 4) pixels[i] = 200;
  }
  auto png = image_decode::encode_png(
      width, height, alpha ? image_decode::PngColor::Rgba : image_decode::PngColor::Rgb, pixels);
  return png ? *png : std::vector<std::uint8_t>{};
}

// The bytes as the page sends them: a JSON array of numbers.
inline nlohmann::json byte_json(const std::vector<std::uint8_t>& bytes) {
  nlohmann::json out = nlohmann::json::array();
  for (std::uint8_t b : bytes) out.push_back(b);
  return out;
}

inline std::string as_string(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}
inline std::vector<std::uint8_t> as_bytes(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// A PDF of the given objects (object i + 1 = objects[i]) with a correct cross-reference table.
inline std::string pdf_of(const std::vector<std::string>& objects) {
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t o : offsets) {
    std::string n = std::to_string(o);
    out += std::string(10 - n.size(), '0') + n + " 00000 n \n";
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

inline std::string stream_object(const std::string& dict, const std::string& data) {
  return "<< " + dict + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data +
         "\nendstream";
}

// One page per text, each shown in Helvetica on `lines` lines (the text must not hold
// parentheses or backslashes).
inline std::string text_pdf(const std::vector<std::string>& pages, int lines = 1) {
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string kids;
  for (const std::string& text : pages) {
    const std::size_t content = objects.size() + 1;
    std::string shown = "BT /F1 6 Tf 8 TL 20 760 Td";
    for (int line = 0; line < lines; ++line) shown += " (" + text + ") Tj T*";
    objects.push_back(stream_object("", shown + " ET"));
    kids += std::to_string(objects.size() + 1) + " 0 R ";
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " +
                      std::to_string(content) + " 0 R /Resources << /Font << /F1 3 0 R >> >> >>");
  }
  objects[1] =
      "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>";
  return pdf_of(objects);
}

inline std::string deflate(const std::string& data) {
  uLongf size = compressBound(data.size());
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size,
            reinterpret_cast<const Bytef*>(data.data()), data.size(), 6);
  out.resize(size);
  return out;
}

// `pages` pages, each with one 24 x 16 gray picture (different per page) and no text.
inline std::string scanned_pdf(int pages) {
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
  std::string kids;
  for (int p = 0; p < pages; ++p) {
    std::string samples(24 * 16, '\0');
    for (std::size_t i = 0; i < samples.size(); ++i)
      samples[i] = static_cast<char>((i * 5 + p * 40) & 0xFF);
    const std::size_t image = objects.size() + 1;
    objects.push_back(
        stream_object("/Type /XObject /Subtype /Image /Width 24 /Height 16 /ColorSpace /DeviceGray "
                      "/BitsPerComponent 8 /Filter /FlateDecode",
                      deflate(samples)));
    const std::size_t content = objects.size() + 1;
    objects.push_back(stream_object("", "q 240 0 0 160 0 0 cm /Im0 Do Q"));
    kids += std::to_string(objects.size() + 1) + " 0 R ";
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 240 160] /Contents " +
                      std::to_string(content) + " 0 R /Resources << /XObject << /Im0 " +
                      std::to_string(image) + " 0 R >> >> >>");
  }
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
  return pdf_of(objects);
}

}  // namespace lorvex::gui::staging_test
