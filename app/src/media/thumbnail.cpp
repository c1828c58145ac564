#include "media/thumbnail.hpp"

#include <gif_lib.h>
#include <png.h>
#include <turbojpeg.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <array>
#include <bit>
#include <csetjmp>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace orvanta {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Input = std::span<const std::uint8_t>;

// PixelView is decoded pixels in some owner's buffer: 1 byte a pixel (grey), 3 (RGB) or 4 (RGB
// and a byte the encoder skips: alpha, or what is left of CMYK).
struct PixelView {
  const std::uint8_t* data = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;
  int channels = 0;
};

// fits_budget tells whether a picture of this size and pixel depth may be decoded at all, with
// `held` bytes that the decoder keeps besides the picture.
bool fits_budget(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel,
                 std::uint64_t held = 0) {
  if (width == 0 || height == 0 || held > kMaxDecodedBytes) return false;
  const std::uint64_t pixels = width * height;  // both sides are below 2^32
  return pixels <= (kMaxDecodedBytes - held) / bytes_per_pixel;
}

// ---- box filter -------------------------------------------------------------------------------

// BoxAxis says, along one axis, which source pixels each destination pixel averages and with
// what weights. Source pixel s covers [s*dst, (s+1)*dst) and destination pixel d covers
// [d*src, (d+1)*src) in the same units, so the weights are whole overlaps summing to src.
struct BoxAxis {
  struct Span {
    std::uint32_t first = 0;
    std::uint32_t count = 0;
    std::size_t weights = 0;  // index of the first weight
  };
  std::vector<Span> spans;
  std::vector<std::uint32_t> weights;
};

BoxAxis box_axis(std::uint32_t src, std::uint32_t dst) {
  BoxAxis axis;
  axis.spans.reserve(dst);
  axis.weights.reserve(std::size_t{src} + dst);
  for (std::uint64_t d = 0; d < dst; ++d) {
    const std::uint64_t lo = d * src, hi = (d + 1) * src;
    BoxAxis::Span span;
    span.first = static_cast<std::uint32_t>(lo / dst);
    const auto last = static_cast<std::uint32_t>((hi - 1) / dst);
    span.count = last - span.first + 1;
    span.weights = axis.weights.size();
    for (std::uint64_t s = span.first; s <= last; ++s) {
      const std::uint64_t from = std::max(lo, s * dst), to = std::min(hi, (s + 1) * dst);
      axis.weights.push_back(static_cast<std::uint32_t>(to - from));
    }
    axis.spans.push_back(span);
  }
  return axis;
}

// box_row sums one source row into out (one sum a destination pixel and channel).
template <int C>
void box_row(const std::uint8_t* row, const BoxAxis& xs, std::uint64_t* out) {
  for (const BoxAxis::Span& span : xs.spans) {
    const std::uint8_t* p = row + std::size_t{span.first} * C;
    const std::uint32_t* w = xs.weights.data() + span.weights;
    std::array<std::uint64_t, C> sum{};
    for (std::uint32_t k = 0; k < span.count; ++k, p += C) {
      for (int c = 0; c < C; ++c) sum[c] += std::uint64_t{p[c]} * w[k];
    }
    for (int c = 0; c < C; ++c) *out++ = sum[c];
  }
}

// box_filter averages, for every destination pixel, the block of source pixels it covers,
// counting the pixels on the block's edges by the part of them it covers.
template <int C>
Bytes box_filter(const PixelView& src, PictureSize dst) {
  const BoxAxis xs = box_axis(src.width, dst.width);
  const BoxAxis ys = box_axis(src.height, dst.height);
  const std::size_t row_values = std::size_t{dst.width} * C;
  std::vector<std::uint64_t> row(row_values), acc(row_values);
  Bytes out(row_values * dst.height);
  // Every destination pixel's weights add up to width x height of the source.
  const double scale = 1.0 / (double(src.width) * double(src.height));
  std::uint8_t* o = out.data();
  for (const BoxAxis::Span& span : ys.spans) {
    std::fill(acc.begin(), acc.end(), 0);
    for (std::uint32_t k = 0; k < span.count; ++k) {
      box_row<C>(src.data + (span.first + std::size_t{k}) * src.stride, xs, row.data());
      const std::uint64_t wy = ys.weights[span.weights + k];
      for (std::size_t i = 0; i < row_values; ++i) acc[i] += row[i] * wy;
    }
    for (std::size_t i = 0; i < row_values; ++i) {
      *o++ = static_cast<std::uint8_t>(std::min(255.0, double(acc[i]) * scale + 0.5));
    }
  }
  return out;
}

// ---- JPEG encoding ----------------------------------------------------------------------------

struct TjDestroy {
  void operator()(void* handle) const noexcept { tjDestroy(handle); }
};
using TjHandle = std::unique_ptr<void, TjDestroy>;

std::optional<Bytes> encode_jpeg(const PixelView& v) {
  TjHandle tj(tjInitCompress());
  if (!tj) return std::nullopt;
  const bool grey = v.channels == 1;
  const int format = grey ? TJPF_GRAY : v.channels == 3 ? TJPF_RGB : TJPF_RGBX;
  const int subsampling = grey ? TJSAMP_GRAY : TJSAMP_420;
  const auto w = static_cast<int>(v.width), h = static_cast<int>(v.height);
  // The worst-case size up front, so the encoder writes straight into the result.
  const unsigned long capacity = tjBufSize(w, h, subsampling);
  if (capacity == static_cast<unsigned long>(-1)) return std::nullopt;
  Bytes jpeg(capacity);
  unsigned char* buffer = jpeg.data();
  unsigned long size = 0;
  if (tjCompress2(tj.get(), v.data, w, static_cast<int>(v.stride), h, format, &buffer, &size,
                  subsampling, kThumbnailQuality, TJFLAG_NOREALLOC) != 0) {
    return std::nullopt;
  }
  jpeg.resize(size);
  return jpeg;
}

// shrink_and_encode is the common end of every decoder: fit, average down, encode.
std::optional<Bytes> shrink_and_encode(const PixelView& v, PictureSize target) {
  if (target == PictureSize{v.width, v.height}) return encode_jpeg(v);
  Bytes small;
  switch (v.channels) {
    case 1: small = box_filter<1>(v, target); break;
    case 3: small = box_filter<3>(v, target); break;
    default: small = box_filter<4>(v, target); break;
  }
  return encode_jpeg({small.data(), target.width, target.height,
                      std::size_t{target.width} * v.channels, v.channels});
}

std::optional<Bytes> shrink_and_encode(const PixelView& v, std::uint32_t limit) {
  return shrink_and_encode(v, thumbnail_size({v.width, v.height}, limit));
}

// ---- JPEG -------------------------------------------------------------------------------------

std::uint32_t be16(const std::uint8_t* p) { return (std::uint32_t{p[0]} << 8) | p[1]; }

// jpeg_coefficient_bytes is what libjpeg-turbo holds besides the output for a JPEG read in more
// than one scan (progressive, or sequential with its components in separate scans): every DCT
// coefficient of the picture, 64 two-byte values a block of every component, each side of a
// component's blocks rounded up to its sampling factor. A single scan of every component holds
// none. Nothing when the frame header or the first scan header cannot be read as libjpeg reads
// them.
std::optional<std::uint64_t> jpeg_coefficient_bytes(Input in) {
  struct Component {
    std::uint32_t h = 0, v = 0;
  };
  std::vector<Component> components;
  std::uint32_t width = 0, height = 0, max_h = 0, max_v = 0;
  bool progressive = false;
  std::size_t at = 2;  // after SOI
  while (at < in.size()) {
    // Like libjpeg, skip anything up to the next 0xFF and the fill bytes after it.
    if (in[at] != 0xFF) {
      ++at;
      continue;
    }
    while (at < in.size() && in[at] == 0xFF) ++at;
    if (at >= in.size()) break;
    const std::uint8_t marker = in[at++];
    if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    if (marker == 0xD8 || marker == 0xD9 || in.size() - at < 2) return std::nullopt;
    const std::size_t length = be16(in.data() + at);
    if (length < 2 || in.size() - at < length) return std::nullopt;
    const std::uint8_t* body = in.data() + at + 2;
    const std::size_t size = length - 2;
    const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
                     marker != 0xCC;
    if (sof) {
      if (!components.empty() || size < 6) return std::nullopt;
      height = be16(body + 1), width = be16(body + 3);
      const std::size_t count = body[5];
      if (count == 0 || size < 6 + 3 * count) return std::nullopt;
      for (std::size_t c = 0; c < count; ++c) {
        const std::uint32_t factors = body[7 + 3 * c];
        const Component comp{factors >> 4, factors & 0xFu};
        if (comp.h < 1 || comp.h > 4 || comp.v < 1 || comp.v > 4) return std::nullopt;
        max_h = std::max(max_h, comp.h), max_v = std::max(max_v, comp.v);
        components.push_back(comp);
      }
      progressive = (marker & 0x03) == 0x02;  // SOF2, SOF6, SOF10, SOF14
    } else if (marker == 0xDA) {
      if (components.empty() || size < 1) return std::nullopt;
      if (!progressive && std::size_t{body[0]} >= components.size()) return 0;
      std::uint64_t bytes = 0;
      for (const Component& c : components) {
        const auto blocks = [](std::uint64_t side, std::uint32_t factor, std::uint32_t max) {
          const std::uint64_t n = (side * factor + 8 * max - 1) / (8 * max);
          return (n + factor - 1) / factor * factor;
        };
        bytes += blocks(width, c.h, max_h) * blocks(height, c.v, max_v) * 64 * sizeof(std::int16_t);
      }
      return bytes;
    }
    at += length;
  }
  return std::nullopt;
}

std::optional<Bytes> jpeg_thumbnail(Input in, std::uint32_t limit) {
  TjHandle tj(tjInitDecompress());
  if (!tj) return std::nullopt;
  int width = 0, height = 0, subsampling = 0, colourspace = 0;
  if (tjDecompressHeader3(tj.get(), in.data(), in.size(), &width, &height, &subsampling,
                          &colourspace) != 0 ||
      width <= 0 || height <= 0) {
    return std::nullopt;
  }
  const bool grey = colourspace == TJCS_GRAY;
  const bool cmyk = colourspace == TJCS_CMYK || colourspace == TJCS_YCCK;
  const auto coefficients = jpeg_coefficient_bytes(in);
  if (!coefficients || !fits_budget(width, height, grey ? 1 : cmyk ? 4 : 3, *coefficients)) {
    return std::nullopt;
  }

  const PictureSize full{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  const PictureSize target = thumbnail_size(full, limit);
  const PictureSize decoded = jpeg_decode_size(full, target);
  const int format = grey ? TJPF_GRAY : cmyk ? TJPF_CMYK : TJPF_RGB;
  const int channels = tjPixelSize[format];
  const std::size_t stride = std::size_t{decoded.width} * channels;
  Bytes pixels(stride * decoded.height);
  // A warning still leaves a picture (many cameras write stray bytes between markers, and a
  // cut-off file shows its top as a browser would); only errors give nothing. LIMITSCANS stops
  // progressive files with thousands of scans, which cost time out of all proportion.
  if (tjDecompress2(tj.get(), in.data(), in.size(), pixels.data(),
                    static_cast<int>(decoded.width), static_cast<int>(stride),
                    static_cast<int>(decoded.height), format, TJFLAG_LIMITSCANS) != 0 &&
      tjGetErrorCode(tj.get()) != TJERR_WARNING) {
    return std::nullopt;
  }
  if (cmyk) {
    // Adobe writes CMYK inverted (0 is full ink), which is what such files hold.
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
      const unsigned k = pixels[i + 3];
      for (int c = 0; c < 3; ++c) pixels[i + c] = static_cast<std::uint8_t>((pixels[i + c] * k + 127) / 255);
    }
  }
  return shrink_and_encode({pixels.data(), decoded.width, decoded.height, stride, channels},
                           target);
}

// ---- PNG --------------------------------------------------------------------------------------
// libpng reports errors by longjmp. Every call that can fail runs inside png_guarded, and the
// frames it jumps over (libpng's and the trivial callbacks below) hold no C++ objects.

struct PngInput {
  Input bytes;
  std::size_t at = 0;
};

void png_read_memory(png_structp png, png_bytep out, std::size_t n) {
  auto* in = static_cast<PngInput*>(png_get_io_ptr(png));
  if (n > in->bytes.size() - in->at) png_error(png, "truncated");
  std::memcpy(out, in->bytes.data() + in->at, n);
  in->at += n;
}

[[noreturn]] void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_ignore_warning(png_structp, png_const_charp) {}

using PngStep = void (*)(png_structp, png_infop, void*);

bool png_guarded(png_structp png, png_infop info, PngStep step, void* arg) {
  if (setjmp(png_jmpbuf(png))) return false;
  step(png, info, arg);
  return true;
}

struct PngRows {
  std::uint8_t* data;
  std::size_t stride;
  std::uint32_t height;
  int passes;
};

void png_read_header(png_structp png, png_infop info, void*) { png_read_info(png, info); }

// png_configure asks libpng for 8-bit grey or RGB whatever the file holds.
void png_configure(png_structp png, png_infop info, void* passes) {
  const int type = png_get_color_type(png, info);
  if (png_get_bit_depth(png, info) == 16) png_set_scale_16(png);
  if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (type == PNG_COLOR_TYPE_GRAY) png_set_expand_gray_1_2_4_to_8(png);
  png_set_strip_alpha(png);
  *static_cast<int*>(passes) = png_set_interlace_handling(png);
  png_read_update_info(png, info);
}

void png_read_pixels(png_structp png, png_infop, void* arg) {
  const auto* rows = static_cast<const PngRows*>(arg);
  for (int pass = 0; pass < rows->passes; ++pass) {
    for (std::uint32_t y = 0; y < rows->height; ++y) {
      png_read_row(png, rows->data + y * rows->stride, nullptr);
    }
  }
  png_read_end(png, nullptr);
}

struct PngReader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  PngReader() {
    png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_ignore_warning);
    if (png) info = png_create_info_struct(png);
  }
  ~PngReader() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
  PngReader(const PngReader&) = delete;
  PngReader& operator=(const PngReader&) = delete;
};

std::optional<Bytes> png_thumbnail(Input in, std::uint32_t limit) {
  PngReader r;
  if (!r.info) return std::nullopt;
  PngInput input{in};
  png_set_read_fn(r.png, &input, png_read_memory);
  if (!png_guarded(r.png, r.info, png_read_header, nullptr)) return std::nullopt;

  const std::uint32_t width = png_get_image_width(r.png, r.info);
  const std::uint32_t height = png_get_image_height(r.png, r.info);
  const int type = png_get_color_type(r.png, r.info);
  const bool grey = (type & PNG_COLOR_MASK_COLOR) == 0;
  int channels = grey ? 1 : 3;
  if ((type & PNG_COLOR_MASK_ALPHA) != 0 ||
      (type == PNG_COLOR_TYPE_PALETTE && png_get_valid(r.png, r.info, PNG_INFO_tRNS) != 0)) {
    ++channels;
  }
  const int sample_bytes = png_get_bit_depth(r.png, r.info) == 16 ? 2 : 1;
  if (!fits_budget(width, height, std::uint64_t(channels) * sample_bytes)) return std::nullopt;

  int passes = 1;
  if (!png_guarded(r.png, r.info, png_configure, &passes)) return std::nullopt;
  const int out_channels = png_get_channels(r.png, r.info);
  const std::size_t stride = png_get_rowbytes(r.png, r.info);
  if (png_get_bit_depth(r.png, r.info) != 8 || (out_channels != 1 && out_channels != 3) ||
      stride != std::size_t{width} * out_channels) {
    return std::nullopt;
  }
  Bytes pixels(stride * height);
  PngRows rows{pixels.data(), stride, height, passes};
  if (!png_guarded(r.png, r.info, png_read_pixels, &rows)) return std::nullopt;
  return shrink_and_encode({pixels.data(), width, height, stride, out_channels}, limit);
}

// ---- GIF --------------------------------------------------------------------------------------

struct GifInput {
  Input bytes;
  std::size_t at = 0;
};

int gif_read_memory(GifFileType* gif, GifByteType* out, int n) {
  auto* in = static_cast<GifInput*>(gif->UserData);
  const std::size_t take = std::min<std::size_t>(n < 0 ? 0 : n, in->bytes.size() - in->at);
  std::memcpy(out, in->bytes.data() + in->at, take);
  in->at += take;
  return static_cast<int>(take);
}

struct GifClose {
  void operator()(GifFileType* gif) const noexcept {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};

// gif_thumbnail paints the first image record onto the logical screen (RGB, the background colour
// elsewhere). Later records, animation or not, are never read.
std::optional<Bytes> gif_thumbnail(Input in, std::uint32_t limit) {
  GifInput input{in};
  int error = 0;
  std::unique_ptr<GifFileType, GifClose> gif(DGifOpen(&input, gif_read_memory, &error));
  if (!gif) return std::nullopt;
  const int screen_w = gif->SWidth, screen_h = gif->SHeight;
  // A decoded GIF frame is RGBA.
  if (screen_w <= 0 || screen_h <= 0 || !fits_budget(screen_w, screen_h, 4)) return std::nullopt;

  for (;;) {
    GifRecordType record = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif.get(), &record) == GIF_ERROR) return std::nullopt;
    if (record == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) return std::nullopt;
      while (block != nullptr) {
        if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) return std::nullopt;
      }
      continue;
    }
    if (record != IMAGE_DESC_RECORD_TYPE) return std::nullopt;  // the trailer, or garbage
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return std::nullopt;
    break;
  }

  const GifImageDesc& frame = gif->Image;
  const ColorMapObject* map = frame.ColorMap ? frame.ColorMap : gif->SColorMap;
  // The frame is decoded line by line whatever part of it shows, so it gets the same bound.
  if (map == nullptr || frame.Width <= 0 || frame.Height <= 0 ||
      !fits_budget(frame.Width, frame.Height, 4)) {
    return std::nullopt;
  }
  const auto colour = [map](int index) -> const GifColorType* {
    return index >= 0 && index < map->ColorCount ? &map->Colors[index] : nullptr;
  };

  const std::size_t stride = std::size_t(screen_w) * 3;
  Bytes canvas(stride * screen_h);
  if (gif->SColorMap != nullptr && gif->SBackGroundColor < gif->SColorMap->ColorCount) {
    const GifColorType bg = gif->SColorMap->Colors[gif->SBackGroundColor];
    for (std::size_t i = 0; i < canvas.size(); i += 3) {
      canvas[i] = bg.Red, canvas[i + 1] = bg.Green, canvas[i + 2] = bg.Blue;
    }
  }

  // Interlaced frames store rows 0, 8, 16, ..., then 4, 12, ..., then 2, 6, ..., then 1, 3, ...
  struct Pass {
    int start, step;
  };
  static constexpr Pass kInterlaced[] = {{0, 8}, {4, 8}, {2, 4}, {1, 2}};
  static constexpr Pass kSequential[] = {{0, 1}};
  const std::span<const Pass> passes = frame.Interlace ? std::span<const Pass>(kInterlaced)
                                                       : std::span<const Pass>(kSequential);
  std::vector<GifPixelType> line(frame.Width);
  for (const Pass& pass : passes) {
    for (int row = pass.start; row < frame.Height; row += pass.step) {
      const int y = frame.Top + row;
      // Rows below the screen are never shown; a sequential frame can stop there.
      if (y >= screen_h && !frame.Interlace) break;
      if (DGifGetLine(gif.get(), line.data(), frame.Width) == GIF_ERROR) return std::nullopt;
      if (y >= screen_h) continue;
      std::uint8_t* out = canvas.data() + std::size_t(y) * stride;
      const int visible = std::min(frame.Width, screen_w - frame.Left);
      for (int x = 0; x < visible; ++x) {
        const GifColorType* c = colour(line[x]);
        std::uint8_t* px = out + std::size_t(frame.Left + x) * 3;
        px[0] = c ? c->Red : 0, px[1] = c ? c->Green : 0, px[2] = c ? c->Blue : 0;
      }
    }
  }
  return shrink_and_encode({canvas.data(), std::uint32_t(screen_w), std::uint32_t(screen_h),
                            stride, 3},
                           limit);
}

// ---- WebP -------------------------------------------------------------------------------------

struct AnimDecoderDelete {
  void operator()(WebPAnimDecoder* d) const noexcept { WebPAnimDecoderDelete(d); }
};

std::optional<Bytes> webp_thumbnail(Input in, std::uint32_t limit) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(in.data(), in.size(), &features) != VP8_STATUS_OK) return std::nullopt;
  if (features.width <= 0 || features.height <= 0 ||
      !fits_budget(features.width, features.height, features.has_alpha ? 4 : 3)) {
    return std::nullopt;
  }
  const auto width = static_cast<std::uint32_t>(features.width);
  const auto height = static_cast<std::uint32_t>(features.height);

  if (!features.has_animation) {
    const std::size_t stride = std::size_t{width} * 3;
    Bytes pixels(stride * height);
    if (WebPDecodeRGBInto(in.data(), in.size(), pixels.data(), pixels.size(),
                          static_cast<int>(stride)) == nullptr) {
      return std::nullopt;
    }
    return shrink_and_encode({pixels.data(), width, height, stride, 3}, limit);
  }

  // The still decoder refuses animations; the animation decoder gives the first frame on the
  // canvas, which the features above already measured.
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) return std::nullopt;
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  const WebPData data{in.data(), in.size()};
  std::unique_ptr<WebPAnimDecoder, AnimDecoderDelete> decoder(WebPAnimDecoderNew(&data, &options));
  if (!decoder) return std::nullopt;
  WebPAnimInfo info;
  if (!WebPAnimDecoderGetInfo(decoder.get(), &info) || info.canvas_width != width ||
      info.canvas_height != height) {
    return std::nullopt;
  }
  std::uint8_t* canvas = nullptr;
  int timestamp = 0;
  if (!WebPAnimDecoderGetNext(decoder.get(), &canvas, &timestamp) || canvas == nullptr) {
    return std::nullopt;
  }
  return shrink_and_encode({canvas, width, height, std::size_t{width} * 4, 4}, limit);
}

// ---- BMP --------------------------------------------------------------------------------------
// Uncompressed Windows and OS/2 bitmaps: 1, 4 and 8 bits with a palette, 16 and 32 bits with
// the default layout or bit masks, 24 bits. RLE, embedded JPEG/PNG and other variants give
// nothing.

std::uint32_t le16(const std::uint8_t* p) { return p[0] | (p[1] << 8); }
std::uint32_t le32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24);
}

// BitField reads one channel out of a 16- or 32-bit pixel and widens or narrows it to 8 bits.
struct BitField {
  std::uint32_t mask = 0;
  int shift = 0;
  int bits = 0;
  explicit BitField(std::uint32_t m) : mask(m) {
    if (m == 0) return;
    shift = std::countr_zero(m);
    bits = std::min(std::countr_one(m >> shift), 32);
  }
  std::uint8_t operator()(std::uint32_t pixel) const {
    if (bits == 0) return 0;
    const std::uint32_t v = (pixel & mask) >> shift;
    if (bits >= 8) return static_cast<std::uint8_t>(v >> (bits - 8));
    const std::uint32_t max = (1u << bits) - 1;
    return static_cast<std::uint8_t>(((v & max) * 255 + max / 2) / max);
  }
};

std::optional<Bytes> bmp_thumbnail(Input in, std::uint32_t limit) {
  constexpr std::size_t kFileHeader = 14;
  if (in.size() < kFileHeader + 12) return std::nullopt;
  const std::uint32_t pixel_offset = le32(in.data() + 10);
  const std::uint32_t header = le32(in.data() + 14);
  const bool core = header == 12;
  if (!core && header != 40 && header != 52 && header != 56 && header != 108 && header != 124) {
    return std::nullopt;
  }
  if (in.size() < kFileHeader + header) return std::nullopt;

  std::int64_t width = 0, height = 0;
  std::uint32_t bpp = 0, compression = 0, palette_size = 0;
  if (core) {
    width = le16(in.data() + 18), height = le16(in.data() + 20), bpp = le16(in.data() + 24);
  } else {
    width = static_cast<std::int32_t>(le32(in.data() + 18));
    height = static_cast<std::int32_t>(le32(in.data() + 22));
    bpp = le16(in.data() + 28), compression = le32(in.data() + 30), palette_size = le32(in.data() + 46);
  }
  const bool top_down = height < 0;
  height = top_down ? -height : height;
  if (width <= 0 || height <= 0 || !fits_budget(width, height, bpp == 32 ? 4 : 3)) {
    return std::nullopt;
  }

  constexpr std::uint32_t kRgb = 0, kBitFields = 3, kAlphaBitFields = 6;
  const bool masked = compression == kBitFields || compression == kAlphaBitFields;
  const bool palette = bpp == 1 || bpp == 4 || bpp == 8;
  if (!(compression == kRgb || (masked && (bpp == 16 || bpp == 32)))) return std::nullopt;
  if (!palette && bpp != 16 && bpp != 24 && bpp != 32) return std::nullopt;

  // Masks sit inside the larger headers, right after the 40-byte one otherwise.
  std::size_t after_header = kFileHeader + header;
  std::uint32_t red = 0x00FF0000, green = 0x0000FF00, blue = 0x000000FF;
  if (bpp == 16) red = 0x7C00, green = 0x03E0, blue = 0x001F;
  if (masked) {
    const std::size_t at = kFileHeader + 40;
    if (header == 40) after_header += compression == kAlphaBitFields ? 16 : 12;
    if (in.size() < at + 12) return std::nullopt;
    red = le32(in.data() + at), green = le32(in.data() + at + 4), blue = le32(in.data() + at + 8);
  }

  // The palette lies between the headers and the pixels; entries it lacks read as black.
  std::array<std::array<std::uint8_t, 3>, 256> colours{};
  if (palette) {
    const std::size_t entry = core ? 3 : 4;
    std::size_t count = palette_size == 0 ? (std::size_t{1} << bpp) : palette_size;
    count = std::min(count, std::size_t{1} << bpp);
    const std::size_t end = std::min<std::size_t>(pixel_offset, in.size());
    if (after_header < end) count = std::min(count, (end - after_header) / entry);
    else count = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t* e = in.data() + after_header + i * entry;
      colours[i] = {e[2], e[1], e[0]};
    }
  }

  const std::uint64_t row_bits = std::uint64_t(width) * bpp;
  const std::uint64_t stride = (row_bits + 31) / 32 * 4;
  // The last row may come without its padding.
  const std::uint64_t needed = stride * std::uint64_t(height - 1) + (row_bits + 7) / 8;
  if (pixel_offset > in.size() || in.size() - pixel_offset < needed) return std::nullopt;

  const auto w = static_cast<std::uint32_t>(width), h = static_cast<std::uint32_t>(height);
  const BitField r(red), g(green), b(blue);
  const std::size_t out_stride = std::size_t{w} * 3;
  Bytes pixels(out_stride * h);
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* src = in.data() + pixel_offset + (top_down ? y : h - 1 - y) * stride;
    std::uint8_t* out = pixels.data() + y * out_stride;
    for (std::uint32_t x = 0; x < w; ++x, out += 3) {
      if (palette) {
        const std::size_t bit = std::size_t{x} * bpp;
        const unsigned index = (src[bit / 8] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
        std::memcpy(out, colours[index].data(), 3);
      } else if (bpp == 24) {
        const std::uint8_t* p = src + std::size_t{x} * 3;
        out[0] = p[2], out[1] = p[1], out[2] = p[0];
      } else {
        const std::uint32_t px = bpp == 16 ? le16(src + std::size_t{x} * 2) : le32(src + std::size_t{x} * 4);
        out[0] = r(px), out[1] = g(px), out[2] = b(px);
      }
    }
  }
  return shrink_and_encode({pixels.data(), w, h, out_stride, 3}, limit);
}

// ---- format detection -------------------------------------------------------------------------

bool starts_with(Input in, std::string_view magic, std::size_t at = 0) {
  return in.size() >= at + magic.size() && std::memcmp(in.data() + at, magic.data(), magic.size()) == 0;
}

std::optional<Bytes> thumbnail_of(Input in, std::uint32_t limit) {
  if (starts_with(in, "\xFF\xD8\xFF")) return jpeg_thumbnail(in, limit);
  if (starts_with(in, "\x89PNG\r\n\x1A\n")) return png_thumbnail(in, limit);
  if (starts_with(in, "GIF87a") || starts_with(in, "GIF89a")) return gif_thumbnail(in, limit);
  if (starts_with(in, "RIFF") && starts_with(in, "WEBP", 8)) return webp_thumbnail(in, limit);
  if (starts_with(in, "BM")) return bmp_thumbnail(in, limit);
  return std::nullopt;
}

}  // namespace

PictureSize thumbnail_size(PictureSize picture, std::uint32_t limit) noexcept {
  const std::uint64_t w = picture.width, h = picture.height;
  if (std::max(w, h) <= limit) return picture;
  // The longer side becomes the limit; the other is rounded half up, and never 0.
  const auto shorter = [limit](std::uint64_t side, std::uint64_t longer) {
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(1, (2 * side * limit + longer) / (2 * longer)));
  };
  return w >= h ? PictureSize{limit == 0 ? 1 : limit, shorter(h, w)}
                : PictureSize{shorter(w, h), limit == 0 ? 1 : limit};
}

PictureSize jpeg_decode_size(PictureSize picture, PictureSize target) noexcept {
  PictureSize best = picture;
  int count = 0;
  const tjscalingfactor* factors = tjGetScalingFactors(&count);
  for (int i = 0; factors != nullptr && i < count; ++i) {
    const tjscalingfactor f = factors[i];
    if (f.num > f.denom) continue;
    const PictureSize scaled{static_cast<std::uint32_t>(TJSCALED(std::int64_t{picture.width}, f)),
                             static_cast<std::uint32_t>(TJSCALED(std::int64_t{picture.height}, f))};
    if (scaled.width >= target.width && scaled.height >= target.height &&
        scaled.width <= best.width && scaled.height <= best.height) {
      best = scaled;
    }
  }
  return best;
}

std::optional<std::vector<std::uint8_t>> make_thumbnail(std::span<const std::uint8_t> bytes,
                                                        std::uint32_t limit) noexcept {
  try {
    return thumbnail_of(bytes, limit);
  } catch (const std::exception&) {
    // Only allocation can throw here; a picture we cannot hold is no picture.
    return std::nullopt;
  }
}

}  // namespace orvanta
