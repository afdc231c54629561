// Image signatures; see image_signature.h.
#include "core/helpers/image_signature.h"

namespace lorvex::helpers {
namespace {

// The size test comes first because substr throws when the offset is past the end: 4 bytes asked
// for a 4-byte signature at offset 8 fail 4 >= 12 and never reach it.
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
  // Bytes 4 to 7 hold the size and are skipped, so a match needs 12 bytes. "RIFF" alone is not
  // enough, since other formats such as WAVE start with it too.
  if (has_at(b, 0, "RIFF"sv) && has_at(b, 8, "WEBP"sv)) return ImageType::WebP;
  if (has_at(b, 0, "BM"sv)) return ImageType::Bmp;
  // The sv suffix keeps the zero byte; taken as plain C strings, "II*" would lose its last byte
  // and "MM" would match on two.
  if (has_at(b, 0, "II\x2A\x00"sv) || has_at(b, 0, "MM\x00\x2A"sv)) return ImageType::Tiff;
  return std::nullopt;
}

std::optional<ImageType> sniff_image_type(std::span<const std::uint8_t> bytes,
                                          SignatureMatch match) {
  // Passing a string_view selects the overload above, so this does not call itself.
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

std::optional<std::string_view> confirmed_image_media_type(std::string_view file_name,
                                                           std::span<const std::uint8_t> bytes) {
  const std::size_t slash = file_name.find_last_of("/\\");
  const std::string_view name =
      slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  if (name.empty() || name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  // A dot at index 0 means there is no stem, so ".png" is refused.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  // Only the text after the last dot counts: "a.png.gif" is a GIF by name, and "a." gives an empty
  // extension, refused below.
  std::string extension(name.substr(dot + 1));
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::optional<ImageType> wanted;
  if (extension == "jpg" || extension == "jpeg") {
    wanted = ImageType::Jpeg;
  } else if (extension == "png") {
    wanted = ImageType::Png;
  } else if (extension == "gif") {
    wanted = ImageType::Gif;
  } else if (extension == "webp") {
    wanted = ImageType::WebP;
  } else if (extension == "bmp") {
    wanted = ImageType::Bmp;
  } else {
    return std::nullopt;
  }
  // An empty optional differs from any set one, so unrecognised bytes are refused just as another
  // format's are.
  if (sniff_image_type(bytes, SignatureMatch::Full) != wanted) return std::nullopt;
  return image_type_mime(*wanted);
}

}  // namespace lorvex::helpers
