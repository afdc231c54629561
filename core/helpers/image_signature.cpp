// Image signatures; see image_signature.h.
#include "core/helpers/image_signature.h"

namespace lorvex::helpers {
namespace {

bool has_at(std::string_view bytes, std::size_t offset, std::string_view signature) {
  return bytes.size() >= offset + signature.size() &&
         bytes.substr(offset, signature.size()) == signature;
}

}  // namespace

std::optional<ImageType> sniff_image_type(std::string_view b, SignatureMatch match) {
  using namespace std::string_view_literals;
  const bool full = match == SignatureMatch::Full;
  if (has_at(b, 0, full ? "\x89PNG\r\n\x1A\n"sv : "\x89PNG"sv)) return ImageType::Png;
  if (has_at(b, 0, "\xFF\xD8\xFF"sv)) return ImageType::Jpeg;
  if (full ? has_at(b, 0, "GIF87a"sv) || has_at(b, 0, "GIF89a"sv) : has_at(b, 0, "GIF"sv)) {
    return ImageType::Gif;
  }
  if (has_at(b, 0, "RIFF"sv) && has_at(b, 8, "WEBP"sv)) return ImageType::WebP;
  if (has_at(b, 0, "BM"sv)) return ImageType::Bmp;
  if (has_at(b, 0, "II\x2A\x00"sv) || has_at(b, 0, "MM\x00\x2A"sv)) return ImageType::Tiff;
  return std::nullopt;
}

std::optional<ImageType> sniff_image_type(std::span<const std::uint8_t> bytes,
                                          SignatureMatch match) {
  return sniff_image_type(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), match);
}

std::string_view image_type_mime(ImageType type) {
  switch (type) {
    case ImageType::Png:
      return "image/png";
    case ImageType::Jpeg:
      return "image/jpeg";
    case ImageType::Gif:
      return "image/gif";
    case ImageType::WebP:
      return "image/webp";
    case ImageType::Bmp:
      return "image/bmp";
    case ImageType::Tiff:
      return "image/tiff";
  }
  return "application/octet-stream";
}

}  // namespace lorvex::helpers
