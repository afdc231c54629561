// Image decoding; see the header. libpng's simplified API, libjpeg, libwebp and giflib, each
// behind the limits checked from the header before any pixel is decoded.
#include "infra/image_decode/image_decode.h"

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>

namespace lorvex::image_decode {
namespace {

// `base` has to stay the first member: libjpeg hands back only a pointer to it, and
// jpeg_error_jump casts that pointer to the whole struct to reach `jump`.
struct JpegErrorExit {
  jpeg_error_mgr base;
  std::jmp_buf jump;
};

// Replaces libjpeg's default handler, which ends the process. An error_exit handler must not
// return to the library, so control goes back to the setjmp in decode_jpeg.
void jpeg_error_jump(j_common_ptr info) {
  std::longjmp(reinterpret_cast<JpegErrorExit*>(info->err)->jump, 1);
}

// Counts four bytes per pixel even for RGB, so the test works before the channel count is known.
// With max_side 4096 and max_bytes 67108864, an image of 4096 x 4096 just passes (4096 * 4096 *
// 4). Default limits of zero refuse every image.
bool within_decode_limits(std::uint64_t width, std::uint64_t height, const DecodeLimits& limits) {
  return width > 0 && height > 0 && width <= limits.max_side && height <= limits.max_side &&
         width * height * 4 <= limits.max_bytes;
}

std::optional<Pixels> decode_png(std::span<const std::uint8_t> bytes, const DecodeLimits& limits) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  if (!within_decode_limits(image.width, image.height, limits)) {
    png_image_free(&image);
    return std::nullopt;
  }
  Pixels p;
  p.width = image.width;
  p.height = image.height;
  // Transparency in the file decides between RGBA and RGB. Setting image.format then asks libpng
  // to convert palette, grey or 16-bit data to that layout. PNG_IMAGE_SIZE depends on the format,
  // so the buffer is sized only after this.
  p.channels = (image.format & PNG_FORMAT_FLAG_ALPHA) != 0 ? 4 : 3;
  image.format = p.channels == 4 ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  p.data.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means tightly packed rows. No background colour is needed, because alpha is
  // kept whenever the image has it.
  if (!png_image_finish_read(&image, nullptr, p.data.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return p;
}

std::optional<Pixels> decode_jpeg(std::span<const std::uint8_t> bytes, const DecodeLimits& limits) {
  Pixels p;
  jpeg_decompress_struct info{};
  JpegErrorExit error{};
  info.err = jpeg_std_error(&error.base);
  error.base.error_exit = jpeg_error_jump;
  // Set before jpeg_create_decompress, since that call can already report an error. Any later
  // libjpeg error lands here as well, which is why the calls below have no checks of their own.
  if (setjmp(error.jump) != 0) {
    jpeg_destroy_decompress(&info);
    return std::nullopt;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&info, TRUE);
  if (!within_decode_limits(info.image_width, info.image_height, limits)) {
    jpeg_destroy_decompress(&info);
    return std::nullopt;
  }
  // Must come after jpeg_read_header, which fills in the default colour space, and before
  // jpeg_start_decompress, which fixes the conversion and sets output_width and output_height.
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  p.width = info.output_width;
  p.height = info.output_height;
  p.channels = 3;
  p.data.resize(static_cast<std::size_t>(p.width) * p.height * 3);
  while (info.output_scanline < info.output_height) {
    // libjpeg advances output_scanline by the rows it has delivered, so the target address follows
    // from it: at width 100, scanline 2 starts at byte 600.
    JSAMPROW row = p.data.data() + static_cast<std::size_t>(info.output_scanline) * p.width * 3;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return p;
}

std::optional<Pixels> decode_webp(std::span<const std::uint8_t> bytes, const DecodeLimits& limits) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK) return std::nullopt;
  if (!within_decode_limits(static_cast<std::uint64_t>(features.width),
                            static_cast<std::uint64_t>(features.height), limits)) {
    return std::nullopt;
  }
  Pixels p;
  p.width = static_cast<std::uint32_t>(features.width);
  p.height = static_cast<std::uint32_t>(features.height);
  p.channels = features.has_alpha ? 4 : 3;
  p.data.resize(static_cast<std::size_t>(p.width) * p.height *
                static_cast<std::size_t>(p.channels));
  // The stride is the exact row length, so rows are packed as Pixels requires. The buffer size
  // goes along too, and libwebp fails instead of writing past it.
  const int stride = static_cast<int>(p.width) * p.channels;
  const std::uint8_t* out =
      p.channels == 4
          ? WebPDecodeRGBAInto(bytes.data(), bytes.size(), p.data.data(), p.data.size(), stride)
          : WebPDecodeRGBInto(bytes.data(), bytes.size(), p.data.data(), p.data.size(), stride);
  if (out == nullptr) return std::nullopt;
  return p;
}

// Read position for giflib, which pulls its input through a callback. `offset` never exceeds
// bytes.size(), so the subtraction in read_gif_bytes cannot wrap.
struct GifSource {
  std::span<const std::uint8_t> bytes;
  std::size_t offset = 0;
};

int read_gif_bytes(GifFileType* gif, GifByteType* out, int length) {
  auto* source = static_cast<GifSource*>(gif->UserData);
  // Near the end the count is cut short: with 10 bytes, offset 8 and a request for 5, it returns
  // 2. giflib takes a short count as a read error.
  const std::size_t n = std::min(static_cast<std::size_t>(std::max(length, 0)),
                                 source->bytes.size() - source->offset);
  std::memcpy(out, source->bytes.data() + source->offset, n);
  source->offset += n;
  return static_cast<int>(n);
}

// The first frame on the logical screen; transparent pixels (and the screen outside the frame)
// become alpha 0 when the frame declares a transparent colour.
std::optional<Pixels> decode_gif(std::span<const std::uint8_t> bytes, const DecodeLimits& limits) {
  GifSource source{bytes};
  int error = 0;
  GifFileType* gif = DGifOpen(&source, read_gif_bytes, &error);
  if (gif == nullptr) return std::nullopt;
  // Closes the file on every return below. It is declared after `source`, so it runs while the
  // source still exists.
  struct Closer {
    GifFileType* g;
    ~Closer() {
      int e = 0;
      DGifCloseFile(g, &e);
    }
  } closer{gif};
  // Checked before DGifSlurp, which reads and stores the frames. A negative size is turned into 0,
  // which the limits refuse, instead of becoming a huge unsigned number.
  if (!within_decode_limits(static_cast<std::uint64_t>(std::max(gif->SWidth, 0)),
                            static_cast<std::uint64_t>(std::max(gif->SHeight, 0)), limits)) {
    return std::nullopt;
  }
  if (DGifSlurp(gif) != GIF_OK || gif->ImageCount < 1) return std::nullopt;
  const SavedImage& frame = gif->SavedImages[0];
  // A frame's own colour table takes precedence over the global one; a file may have neither.
  const ColorMapObject* map =
      frame.ImageDesc.ColorMap != nullptr ? frame.ImageDesc.ColorMap : gif->SColorMap;
  if (map == nullptr || frame.RasterBits == nullptr) return std::nullopt;
  GraphicsControlBlock gcb{};
  // Preset because a frame may have no graphics control extension. The call below then leaves this
  // value alone and the image becomes RGB.
  gcb.TransparentColor = NO_TRANSPARENT_COLOR;
  (void)DGifSavedExtensionToGCB(gif, 0, &gcb);
  Pixels p;
  p.width = static_cast<std::uint32_t>(gif->SWidth);
  p.height = static_cast<std::uint32_t>(gif->SHeight);
  p.channels = gcb.TransparentColor != NO_TRANSPARENT_COLOR ? 4 : 3;
  // Zero fill settles the screen outside the frame: transparent with four channels, black with
  // three.
  p.data.assign(static_cast<std::size_t>(p.width) * p.height * static_cast<std::size_t>(p.channels),
                0);
  const int left = frame.ImageDesc.Left;
  const int top = frame.ImageDesc.Top;
  for (int y = 0; y < frame.ImageDesc.Height; ++y) {
    for (int x = 0; x < frame.ImageDesc.Width; ++x) {
      const int sx = left + x;
      const int sy = top + y;
      // A frame may reach beyond the logical screen; those pixels are dropped, since writing them
      // would leave the buffer.
      if (sx < 0 || sy < 0 || sx >= gif->SWidth || sy >= gif->SHeight) continue;
      // The source is indexed by the frame's width, the target by the screen's. With Left 10, Top
      // 5, x 2 and y 1 the target is (12, 6), which is pixel 612 on a screen 100 wide.
      const int index = frame.RasterBits[static_cast<std::size_t>(y) * frame.ImageDesc.Width + x];
      // Pixel data can name a colour past the end of the table; such a file counts as corrupt.
      if (index >= map->ColorCount) return std::nullopt;
      std::uint8_t* px =
          p.data.data() + (static_cast<std::size_t>(sy) * p.width + static_cast<std::size_t>(sx)) *
                              static_cast<std::size_t>(p.channels);
      const GifColorType& c = map->Colors[index];
      px[0] = c.Red;
      px[1] = c.Green;
      px[2] = c.Blue;
      if (p.channels == 4) px[3] = index == gcb.TransparentColor ? 0 : 255;
    }
  }
  return p;
}

}  // namespace

std::optional<Pixels> decode_pixels(helpers::ImageType type, std::span<const std::uint8_t> bytes,
                                    const DecodeLimits& limits) {
  // Every listed type returns inside the switch; the return after it covers a value outside the
  // enumeration.
  switch (type) {
    case helpers::ImageType::Png:
      return decode_png(bytes, limits);
    case helpers::ImageType::Jpeg:
      return decode_jpeg(bytes, limits);
    case helpers::ImageType::WebP:
      return decode_webp(bytes, limits);
    case helpers::ImageType::Gif:
      return decode_gif(bytes, limits);
    case helpers::ImageType::Bmp:
    case helpers::ImageType::Tiff:
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<Pixels> decode_pixels(std::span<const std::uint8_t> bytes,
                                    const DecodeLimits& limits) {
  const auto type = helpers::sniff_image_type(bytes);
  if (!type) return std::nullopt;
  return decode_pixels(*type, bytes, limits);
}

// Expects `data` to hold width * height * channels bytes, as the decoders above fill it.
std::vector<std::uint8_t> to_luma(const Pixels& pixels) {
  const std::size_t count = static_cast<std::size_t>(pixels.width) * pixels.height;
  const auto ch = static_cast<std::size_t>(pixels.channels);
  std::vector<std::uint8_t> luma(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* px = pixels.data.data() + i * ch;
    // The weights add up to 1000 and the 500 rounds to nearest: pure red gives (76245 + 500) /
    // 1000 = 76, and white stays 255.
    std::uint32_t y = (299U * px[0] + 587U * px[1] + 114U * px[2] + 500U) / 1000U;
    if (ch == 4) {
      const std::uint32_t a = px[3];
      // Blends with white by alpha, rounded. Alpha 0 gives 255 whatever the colour, and black at
      // alpha 128 gives (0 + 32385 + 127) / 255 = 127. The result stays within 255, so the
      // narrowing below loses nothing.
      y = (y * a + 255U * (255U - a) + 127U) / 255U;
    }
    luma[i] = static_cast<std::uint8_t>(y);
  }
  return luma;
}

}  // namespace lorvex::image_decode
