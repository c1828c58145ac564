// Pictures for the thumbnail tests and the fuzz seeds, written by the formats' own encoders
// (libjpeg-turbo, giflib, libwebp) or, where the test needs every byte in hand (PNG, BMP), by
// the small writers below. Everything is made in memory at run time.
#pragma once

#include <gif_lib.h>
#include <turbojpeg.h>
#include <webp/encode.h>
#include <webp/mux.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace orvanta::test {

using Bytes = std::vector<std::uint8_t>;
using Rgba = std::array<std::uint8_t, 4>;

// Image is 8-bit pixels: 1 (grey), 2 (grey, alpha), 3 (RGB) or 4 (RGBA) bytes a pixel.
struct Image {
  std::uint32_t width = 0, height = 0;
  int channels = 3;
  Bytes pixels;

  Image(std::uint32_t w, std::uint32_t h, int c)
      : width(w), height(h), channels(c), pixels(std::size_t{w} * h * c) {}
  std::uint8_t* at(std::uint32_t x, std::uint32_t y) {
    return pixels.data() + (std::size_t{y} * width + x) * channels;
  }
  const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const {
    return pixels.data() + (std::size_t{y} * width + x) * channels;
  }
};

// paint fills an image from a function of the position giving RGBA; grey images take red.
template <class F>
Image paint(std::uint32_t w, std::uint32_t h, int channels, F colour) {
  Image img(w, h, channels);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const Rgba c = colour(x, y);
      std::uint8_t* p = img.at(x, y);
      switch (channels) {
        case 1: p[0] = c[0]; break;
        case 2: p[0] = c[0], p[1] = c[3]; break;
        default: std::memcpy(p, c.data(), static_cast<std::size_t>(channels));
      }
    }
  }
  return img;
}

// quadrants paints four colours: top left, top right, bottom left, bottom right.
inline Image quadrants(std::uint32_t w, std::uint32_t h, int channels,
                       const std::array<Rgba, 4>& colours) {
  return paint(w, h, channels, [&](std::uint32_t x, std::uint32_t y) {
    return colours[(y >= h / 2 ? 2 : 0) + (x >= w / 2 ? 1 : 0)];
  });
}

inline Image flat(std::uint32_t w, std::uint32_t h, int channels, Rgba colour) {
  return paint(w, h, channels, [&](std::uint32_t, std::uint32_t) { return colour; });
}

inline void put_be32(Bytes& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
inline void put_le16(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put_le32(Bytes& out, std::uint32_t v) {
  put_le16(out, v & 0xFFFF);
  put_le16(out, v >> 16);
}

// ---- JPEG ------------------------------------------------------------------------------------

// jpeg encodes grey (1 channel), RGB (3) or CMYK (4, stored as given) pixels, in one scan or
// progressively.
inline Bytes jpeg(const Image& img, int quality = 95, bool progressive = false) {
  tjhandle tj = tjInitCompress();
  const int format = img.channels == 1 ? TJPF_GRAY : img.channels == 3 ? TJPF_RGB : TJPF_CMYK;
  const int subsampling = img.channels == 1 ? TJSAMP_GRAY : TJSAMP_444;
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(tj, img.pixels.data(), static_cast<int>(img.width), 0,
                             static_cast<int>(img.height), format, &out, &size, subsampling,
                             quality, progressive ? TJFLAG_PROGRESSIVE : 0);
  Bytes result(out, out + (rc == 0 ? size : 0));
  tjFree(out);
  tjDestroy(tj);
  if (rc != 0) throw std::runtime_error("tjCompress2 failed");
  return result;
}

// ---- PNG -------------------------------------------------------------------------------------

inline void png_chunk(Bytes& out, const char* type, const Bytes& data) {
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  put_be32(out, static_cast<std::uint32_t>(
                    crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

struct PngChunk {
  const char* type;
  Bytes data;
};

// png_file wraps raw scanlines (filter bytes included) with the signature, IHDR, the given
// chunks before IDAT, one IDAT and IEND.
inline Bytes png_file(std::uint32_t w, std::uint32_t h, int depth, int colour_type,
                      const Bytes& scanlines, const std::vector<PngChunk>& extra = {},
                      bool interlaced = false) {
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes ihdr;
  put_be32(ihdr, w);
  put_be32(ihdr, h);
  ihdr.insert(ihdr.end(), {static_cast<std::uint8_t>(depth), static_cast<std::uint8_t>(colour_type),
                           0, 0, static_cast<std::uint8_t>(interlaced ? 1 : 0)});
  png_chunk(out, "IHDR", ihdr);
  for (const PngChunk& c : extra) png_chunk(out, c.type, c.data);
  uLongf size = compressBound(static_cast<uLong>(scanlines.size()));
  Bytes z(size);
  compress2(z.data(), &size, scanlines.data(), static_cast<uLong>(scanlines.size()), 6);
  z.resize(size);
  png_chunk(out, "IDAT", z);
  png_chunk(out, "IEND", {});
  return out;
}

// png_scanlines lays the samples of each row out with filter byte 0, as one image or as the
// seven Adam7 passes. Samples are 8 bits, or 16 when wide (each byte written twice).
inline Bytes png_scanlines(const Image& img, bool wide, bool interlaced) {
  struct Pass {
    std::uint32_t x0, y0, dx, dy;
  };
  static constexpr Pass kWhole[] = {{0, 0, 1, 1}};
  static constexpr Pass kAdam7[] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                    {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  Bytes out;
  for (const Pass& p : interlaced ? std::vector<Pass>(std::begin(kAdam7), std::end(kAdam7))
                                  : std::vector<Pass>(std::begin(kWhole), std::end(kWhole))) {
    if (p.x0 >= img.width) continue;
    for (std::uint32_t y = p.y0; y < img.height; y += p.dy) {
      out.push_back(0);
      for (std::uint32_t x = p.x0; x < img.width; x += p.dx) {
        for (int c = 0; c < img.channels; ++c) {
          out.push_back(img.at(x, y)[c]);
          if (wide) out.push_back(img.at(x, y)[c]);
        }
      }
    }
  }
  return out;
}

// png encodes an image with the colour type of its channel count, 8 or 16 bits a sample.
inline Bytes png(const Image& img, int depth = 8, bool interlaced = false) {
  static constexpr int kColourType[] = {0, 0, 4, 2, 6};
  return png_file(img.width, img.height, depth, kColourType[img.channels],
                  png_scanlines(img, depth == 16, interlaced), {}, interlaced);
}

// palette_of gives an RGB image's colours (at most 256) and its pixels as indices.
inline std::pair<std::vector<Rgba>, Image> palette_of(const Image& rgb) {
  std::vector<Rgba> colours;
  Image indices(rgb.width, rgb.height, 1);
  for (std::uint32_t y = 0; y < rgb.height; ++y) {
    for (std::uint32_t x = 0; x < rgb.width; ++x) {
      const std::uint8_t* p = rgb.at(x, y);
      const Rgba c{p[0], p[1], p[2], 255};
      std::size_t i = 0;
      while (i < colours.size() && colours[i] != c) ++i;
      if (i == colours.size()) colours.push_back(c);
      if (i > 255) throw std::runtime_error("more than 256 colours");
      *indices.at(x, y) = static_cast<std::uint8_t>(i);
    }
  }
  return {colours, indices};
}

// png_palette writes an 8-bit palette PNG; with transparent, colour 0 is fully transparent.
inline Bytes png_palette(const Image& rgb, bool transparent) {
  const auto [colours, indices] = palette_of(rgb);
  Bytes plte;
  for (const Rgba& c : colours) plte.insert(plte.end(), c.begin(), c.begin() + 3);
  std::vector<PngChunk> extra{{"PLTE", plte}};
  if (transparent) extra.push_back({"tRNS", Bytes{0}});
  return png_file(rgb.width, rgb.height, 8, 3, png_scanlines(indices, false, false), extra);
}

// ---- GIF -------------------------------------------------------------------------------------

inline int gif_write(GifFileType* gif, const GifByteType* data, int n) {
  static_cast<Bytes*>(gif->UserData)->insert(static_cast<Bytes*>(gif->UserData)->end(), data,
                                             data + n);
  return n;
}

// gif writes RGB frames (at most 256 colours in all) at the top left of the screen, the first
// frame's size, as images of one file (an animation when there are several).
inline Bytes gif(const std::vector<Image>& frames, bool interlaced = false) {
  Image all(frames[0].width, 0, 3);
  for (const Image& f : frames) all.pixels.insert(all.pixels.end(), f.pixels.begin(), f.pixels.end());
  all.height = static_cast<std::uint32_t>(all.pixels.size() / 3 / all.width);
  const auto [colours, indices] = palette_of(all);
  GifColorType table[256] = {};
  for (std::size_t i = 0; i < colours.size(); ++i) table[i] = {colours[i][0], colours[i][1], colours[i][2]};
  ColorMapObject* map = GifMakeMapObject(256, table);

  Bytes out;
  int error = 0;
  GifFileType* g = EGifOpen(&out, gif_write, &error);
  EGifSetGifVersion(g, true);
  EGifPutScreenDesc(g, static_cast<int>(all.width), static_cast<int>(frames[0].height), 8, 0, map);
  GifFreeMapObject(map);
  std::size_t row0 = 0;
  for (const Image& f : frames) {
    EGifPutImageDesc(g, 0, 0, static_cast<int>(f.width), static_cast<int>(f.height), interlaced,
                     nullptr);
    std::vector<std::uint32_t> order;
    if (interlaced) {
      for (auto [start, step] : {std::pair{0u, 8u}, {4u, 8u}, {2u, 4u}, {1u, 2u}}) {
        for (std::uint32_t y = start; y < f.height; y += step) order.push_back(y);
      }
    } else {
      for (std::uint32_t y = 0; y < f.height; ++y) order.push_back(y);
    }
    for (std::uint32_t y : order) {
      Bytes line(indices.at(0, static_cast<std::uint32_t>(row0 + y)),
                 indices.at(0, static_cast<std::uint32_t>(row0 + y)) + f.width);
      if (EGifPutLine(g, line.data(), static_cast<int>(f.width)) == GIF_ERROR) {
        throw std::runtime_error("EGifPutLine failed");
      }
    }
    row0 += f.height;
  }
  EGifCloseFile(g, &error);
  return out;
}

// ---- WebP ------------------------------------------------------------------------------------

inline bool webp_import(WebPPicture& pic, const Image& img) {
  WebPPictureInit(&pic);
  pic.use_argb = 1;
  pic.width = static_cast<int>(img.width);
  pic.height = static_cast<int>(img.height);
  const int stride = static_cast<int>(img.width) * img.channels;
  return img.channels == 4 ? WebPPictureImportRGBA(&pic, img.pixels.data(), stride)
                           : WebPPictureImportRGB(&pic, img.pixels.data(), stride);
}

inline WebPConfig webp_lossless() {
  WebPConfig config;
  WebPConfigInit(&config);
  config.lossless = 1;
  config.exact = 1;  // keep the colour under transparent pixels
  return config;
}

// webp writes a still lossless WebP of RGB or RGBA pixels.
inline Bytes webp(const Image& img) {
  WebPConfig config = webp_lossless();
  WebPPicture pic;
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  if (!webp_import(pic, img)) throw std::runtime_error("WebPPictureImport failed");
  pic.writer = WebPMemoryWrite;
  pic.custom_ptr = &writer;
  const bool ok = WebPEncode(&config, &pic) != 0;
  Bytes out(writer.mem, writer.mem + (ok ? writer.size : 0));
  WebPMemoryWriterClear(&writer);
  WebPPictureFree(&pic);
  if (!ok) throw std::runtime_error("WebPEncode failed");
  return out;
}

// webp_animation writes the frames (same size) as an animated WebP, 100 ms each.
inline Bytes webp_animation(const std::vector<Image>& frames) {
  WebPAnimEncoderOptions options;
  WebPAnimEncoderOptionsInit(&options);
  WebPAnimEncoder* enc = WebPAnimEncoderNew(static_cast<int>(frames[0].width),
                                            static_cast<int>(frames[0].height), &options);
  WebPConfig config = webp_lossless();
  int ts = 0;
  for (const Image& f : frames) {
    WebPPicture pic;
    webp_import(pic, f);
    WebPAnimEncoderAdd(enc, &pic, ts, &config);
    WebPPictureFree(&pic);
    ts += 100;
  }
  WebPAnimEncoderAdd(enc, nullptr, ts, nullptr);
  WebPData data;
  WebPDataInit(&data);
  const bool ok = WebPAnimEncoderAssemble(enc, &data) != 0;
  Bytes out(data.bytes, data.bytes + (ok ? data.size : 0));
  WebPDataClear(&data);
  WebPAnimEncoderDelete(enc);
  if (!ok) throw std::runtime_error("WebPAnimEncoderAssemble failed");
  return out;
}

// ---- BMP -------------------------------------------------------------------------------------

struct BmpLayout {
  int bpp = 24;           // 4 and 8: palette; 16: 5-5-5; 32: bit masks
  bool top_down = false;  // negative height
  bool os2 = false;       // the 12-byte header (bottom-up only)
};

// bmp writes an RGB image; the 32-bit layout stores blue, red, green, unused through masks.
inline Bytes bmp(const Image& rgb, BmpLayout layout) {
  const bool palette = layout.bpp <= 8;
  const bool masks = layout.bpp == 32;
  std::vector<Rgba> colours;
  Image indices(0, 0, 1);
  if (palette) std::tie(colours, indices) = palette_of(rgb);
  const std::uint32_t header = layout.os2 ? 12 : 40;
  const std::size_t entry = layout.os2 ? 3 : 4;
  const std::size_t offset = 14 + header + (masks ? 12 : 0) + colours.size() * entry;
  const std::size_t stride = (std::size_t{rgb.width} * layout.bpp + 31) / 32 * 4;
  const std::size_t total = offset + stride * rgb.height;

  Bytes out = {'B', 'M'};
  put_le32(out, static_cast<std::uint32_t>(total));
  put_le32(out, 0);
  put_le32(out, static_cast<std::uint32_t>(offset));
  put_le32(out, header);
  if (layout.os2) {
    put_le16(out, rgb.width), put_le16(out, rgb.height), put_le16(out, 1), put_le16(out, layout.bpp);
  } else {
    put_le32(out, rgb.width);
    put_le32(out, layout.top_down ? static_cast<std::uint32_t>(-static_cast<std::int32_t>(rgb.height))
                                  : rgb.height);
    put_le16(out, 1), put_le16(out, static_cast<std::uint32_t>(layout.bpp));
    put_le32(out, masks ? 3 : 0);
    put_le32(out, static_cast<std::uint32_t>(stride * rgb.height));
    put_le32(out, 2835), put_le32(out, 2835);
    put_le32(out, static_cast<std::uint32_t>(colours.size())), put_le32(out, 0);
  }
  if (masks) put_le32(out, 0x0000FF00), put_le32(out, 0x00FF0000), put_le32(out, 0x000000FF);
  for (const Rgba& c : colours) {
    out.insert(out.end(), {c[2], c[1], c[0]});
    if (!layout.os2) out.push_back(0);
  }
  for (std::uint32_t row = 0; row < rgb.height; ++row) {
    const std::uint32_t y = layout.top_down ? row : rgb.height - 1 - row;
    Bytes line(stride);
    for (std::uint32_t x = 0; x < rgb.width; ++x) {
      const std::uint8_t* p = rgb.at(x, y);
      switch (layout.bpp) {
        case 4: line[x / 2] |= static_cast<std::uint8_t>(*indices.at(x, y) << (x % 2 ? 0 : 4)); break;
        case 8: line[x] = *indices.at(x, y); break;
        case 16: {
          const unsigned v = (p[0] >> 3) << 10 | (p[1] >> 3) << 5 | (p[2] >> 3);
          line[2 * x] = static_cast<std::uint8_t>(v), line[2 * x + 1] = static_cast<std::uint8_t>(v >> 8);
          break;
        }
        case 24: line[3 * x] = p[2], line[3 * x + 1] = p[1], line[3 * x + 2] = p[0]; break;
        case 32:  // masks: red 0x0000FF00, green 0x00FF0000, blue 0x000000FF
          line[4 * x] = p[2], line[4 * x + 1] = p[0], line[4 * x + 2] = p[1], line[4 * x + 3] = 0;
          break;
      }
    }
    out.insert(out.end(), line.begin(), line.end());
  }
  return out;
}

}  // namespace orvanta::test
