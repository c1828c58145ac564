// Thumbnails: the size rule, every format and its variants decoded the right way up and in the
// right colours, grey kept grey, averaging instead of sampling, and hostile or damaged input
// refused without allocating the picture it claims.
#include "media/thumbnail.hpp"

#include "media/image_fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <string_view>

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime's allocator interface (GCC ships the runtime, not this header).
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void*, std::size_t), void (*free_hook)(const volatile void*));
#endif

namespace orvanta {
namespace {

using test::Bytes;
using test::Image;
using test::Rgba;

constexpr std::uint32_t kLimit = 480;

// Decoded is a thumbnail read back: its header and its pixels as RGB.
struct Decoded {
  int width = 0, height = 0, subsampling = -1, colourspace = -1;
  Bytes rgb;
  std::array<int, 3> at(int x, int y) const {
    const std::uint8_t* p = rgb.data() + (std::size_t(y) * width + x) * 3;
    return {p[0], p[1], p[2]};
  }
};

Decoded decode(const Bytes& jpeg) {
  Decoded d;
  tjhandle tj = tjInitDecompress();
  if (tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &d.width, &d.height, &d.subsampling,
                          &d.colourspace) == 0) {
    d.rgb.resize(std::size_t(d.width) * d.height * 3);
    if (tjDecompress2(tj, jpeg.data(), jpeg.size(), d.rgb.data(), d.width, 0, d.height, TJPF_RGB,
                      0) != 0) {
      ADD_FAILURE() << "thumbnail does not decode: " << tjGetErrorStr2(tj);
    }
  } else {
    ADD_FAILURE() << "thumbnail is not a JPEG";
  }
  tjDestroy(tj);
  return d;
}

// ---- sizes ------------------------------------------------------------------------------------

TEST(Thumbnail, FitsInsideTheLimitKeepingAspect) {
  struct Case {
    std::uint32_t w, h, want_w, want_h;
  } cases[] = {
      {1000, 500, 480, 240}, {500, 1000, 240, 480}, {480, 300, 480, 300}, {10000, 1, 480, 1},
      {1, 10000, 1, 480},    {480, 480, 480, 480},  {20, 10, 20, 10},     {961, 2, 480, 1},
  };
  // The PNG path scales after a full decode, the JPEG path decodes at a reduced scale first.
  const std::pair<const char*, std::function<Bytes(const Image&)>> formats[] = {
      {"png", [](const Image& i) { return test::png(i); }},
      {"jpeg", [](const Image& i) { return test::jpeg(i); }},
  };
  for (const auto& [format, encode] : formats) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(format) + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
      const auto thumb = make_thumbnail(encode(test::flat(c.w, c.h, 1, {90, 0, 0, 255})), kLimit);
      ASSERT_TRUE(thumb.has_value());
      const Decoded d = decode(*thumb);
      EXPECT_EQ(d.width, int(c.want_w));
      EXPECT_EQ(d.height, int(c.want_h));
      EXPECT_NEAR(d.at(d.width / 2, d.height / 2)[0], 90, 2);
    }
  }
}

TEST(Thumbnail, JpegDecodeScaleIsTheSmallestCoveringTheTarget) {
  struct Case {
    PictureSize picture, target, want;
  } cases[] = {
      {{4000, 3000}, {480, 360}, {500, 375}},  // 1/8
      {{1000, 500}, {480, 240}, {500, 250}},   // 1/2
      {{600, 400}, {480, 320}, {525, 350}},    // 7/8
      {{481, 100}, {480, 100}, {481, 100}},    // nothing smaller covers it
      {{300, 200}, {300, 200}, {300, 200}},    // no scaling at all
  };
  for (const Case& c : cases) {
    EXPECT_EQ(jpeg_decode_size(c.picture, c.target), c.want) << c.picture.width << "x" << c.picture.height;
  }
}

// ---- formats ----------------------------------------------------------------------------------

constexpr std::array<Rgba, 4> kColours = {
    Rgba{255, 0, 0, 255}, Rgba{0, 255, 0, 255}, Rgba{0, 0, 255, 255}, Rgba{255, 255, 255, 255}};
constexpr std::array<Rgba, 4> kGreys = {
    Rgba{0, 0, 0, 255}, Rgba{85, 85, 85, 255}, Rgba{170, 170, 170, 255}, Rgba{255, 255, 255, 255}};
// Half the quadrants fully transparent: the colour stored under them must come through.
constexpr std::array<Rgba, 4> kSeeThrough = {
    Rgba{255, 0, 0, 0}, Rgba{0, 255, 0, 255}, Rgba{0, 0, 255, 128}, Rgba{255, 255, 255, 0}};

// 960 x 720 halves to 480 x 360, so every format goes through the box filter.
constexpr std::uint32_t kW = 960, kH = 720;

Image colours(int channels = 3) { return test::quadrants(kW, kH, channels, kColours); }
Image greys(int channels = 1) { return test::quadrants(kW, kH, channels, kGreys); }
Image black() { return test::flat(kW, kH, 3, {0, 0, 0, 255}); }

// cmyk stores each grey level as no colour ink and black ink, inverted as Adobe files are.
Image cmyk_greys() {
  Image img(kW, kH, 4);
  const Image g = greys();
  for (std::size_t i = 0; i < g.pixels.size(); ++i) {
    std::uint8_t* p = img.pixels.data() + i * 4;
    p[0] = p[1] = p[2] = 255, p[3] = g.pixels[i];
  }
  return img;
}

struct FormatCase {
  const char* name;
  std::function<Bytes()> make;
  const std::array<Rgba, 4>& expected;
  bool grey;
};

const std::vector<FormatCase>& format_cases() {
  using namespace test;
  static const std::vector<FormatCase> cases = {
      {"jpeg rgb", [] { return jpeg(colours()); }, kColours, false},
      {"jpeg grey", [] { return jpeg(greys()); }, kGreys, true},
      {"jpeg cmyk", [] { return jpeg(cmyk_greys()); }, kGreys, false},
      {"jpeg progressive", [] { return jpeg(colours(), 95, true); }, kColours, false},
      {"png rgb", [] { return png(colours()); }, kColours, false},
      {"png rgba", [] { return png(quadrants(kW, kH, 4, kSeeThrough)); }, kColours, false},
      {"png rgb 16-bit", [] { return png(colours(), 16); }, kColours, false},
      {"png interlaced", [] { return png(colours(), 8, true); }, kColours, false},
      {"png palette", [] { return png_palette(colours(), false); }, kColours, false},
      {"png palette transparent", [] { return png_palette(colours(), true); }, kColours, false},
      {"png grey", [] { return png(greys()); }, kGreys, true},
      {"png grey alpha", [] { return png(quadrants(kW, kH, 2, kGreys)); }, kGreys, true},
      {"png grey 16-bit", [] { return png(greys(), 16); }, kGreys, true},
      {"gif, second frame unseen", [] { return gif({colours(), black()}); }, kColours, false},
      {"gif interlaced", [] { return gif({colours()}, true); }, kColours, false},
      {"webp", [] { return webp(colours()); }, kColours, false},
      {"webp alpha", [] { return webp(quadrants(kW, kH, 4, kSeeThrough)); }, kColours, false},
      {"webp animated, second frame unseen", [] { return webp_animation({colours(), black()}); },
       kColours, false},
      {"bmp 24-bit", [] { return bmp(colours(), {24}); }, kColours, false},
      {"bmp 24-bit top-down", [] { return bmp(colours(), {24, true}); }, kColours, false},
      {"bmp 32-bit masks", [] { return bmp(colours(), {32, true}); }, kColours, false},
      {"bmp 16-bit", [] { return bmp(colours(), {16}); }, kColours, false},
      {"bmp 8-bit palette", [] { return bmp(colours(), {8}); }, kColours, false},
      {"bmp 4-bit palette", [] { return bmp(colours(), {4, true}); }, kColours, false},
      {"bmp os/2", [] { return bmp(colours(), {24, false, true}); }, kColours, false},
  };
  return cases;
}

TEST(Thumbnail, EveryFormatDecodesUprightInItsColours) {
  for (const FormatCase& c : format_cases()) {
    SCOPED_TRACE(c.name);
    const auto thumb = make_thumbnail(c.make(), kLimit);
    ASSERT_TRUE(thumb.has_value());
    const Decoded d = decode(*thumb);
    ASSERT_EQ(d.width, 480);
    ASSERT_EQ(d.height, 360);
    EXPECT_EQ(d.colourspace, c.grey ? TJCS_GRAY : TJCS_YCbCr);
    EXPECT_EQ(d.subsampling == TJSAMP_GRAY, c.grey);
    const int xs[] = {120, 360}, ys[] = {90, 270};
    for (int q = 0; q < 4; ++q) {
      const auto got = d.at(xs[q % 2], ys[q / 2]);
      for (int ch = 0; ch < 3; ++ch) {
        EXPECT_NEAR(got[ch], c.expected[q][ch], 8) << "quadrant " << q << " channel " << ch;
      }
    }
  }
}

TEST(Thumbnail, DamagedFilesGiveNothing) {
  for (const FormatCase& c : format_cases()) {
    SCOPED_TRACE(c.name);
    const Bytes whole = c.make();
    const Bytes half(whole.begin(), whole.begin() + whole.size() / 2);
    // A cut-off JPEG still shows its top, as in a browser; the other formats give nothing.
    EXPECT_EQ(make_thumbnail(half, kLimit).has_value(), std::string_view(c.name).starts_with("jpeg"))
        << "half of it";
    Bytes flipped = whole;
    for (std::size_t i = 8; i < 40 && i < flipped.size(); ++i) flipped[i] ^= 0x5A;
    EXPECT_FALSE(make_thumbnail(flipped, kLimit).has_value()) << "header bytes changed";
  }
}

// ---- averaging --------------------------------------------------------------------------------

// Stripes one pixel wide shrink to even grey; a filter that picks pixels gives black or white.
TEST(Thumbnail, DownscalingAveragesEveryPixel) {
  struct Case {
    std::uint32_t w, h;
    bool vertical;
  } cases[] = {{960, 100, true}, {1000, 300, true}, {1920, 40, true},
               {100, 960, false}, {300, 1000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const Image stripes = test::paint(c.w, c.h, 1, [&](std::uint32_t x, std::uint32_t y) {
      const std::uint8_t v = ((c.vertical ? x : y) % 2) ? 255 : 0;
      return Rgba{v, v, v, 255};
    });
    const auto thumb = make_thumbnail(test::png(stripes), kLimit);
    ASSERT_TRUE(thumb.has_value());
    const Decoded d = decode(*thumb);
    int low = 255, high = 0;
    for (std::size_t i = 0; i < d.rgb.size(); i += 3) {
      low = std::min<int>(low, d.rgb[i]), high = std::max<int>(high, d.rgb[i]);
    }
    EXPECT_GE(low, 118);
    EXPECT_LE(high, 138);
  }
}

// ---- hostile input ----------------------------------------------------------------------------

// The largest single allocation while recording (AddressSanitizer's hooks; 0 without ASan).
std::atomic<bool> g_recording{false};
std::atomic<std::size_t> g_largest{0};

#if defined(__SANITIZE_ADDRESS__)
void on_malloc(const volatile void*, std::size_t size) {
  if (!g_recording.load(std::memory_order_relaxed)) return;
  std::size_t seen = g_largest.load(std::memory_order_relaxed);
  while (size > seen && !g_largest.compare_exchange_weak(seen, size)) {
  }
}
void on_free(const volatile void*) {}
const int g_hooks = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
#endif

std::size_t largest_allocation(const std::function<void()>& run) {
  g_largest = 0;
  g_recording = true;
  run();
  g_recording = false;
  return g_largest;
}

void put_be16(Bytes& b, std::size_t at, std::uint32_t v) {
  b[at] = std::uint8_t(v >> 8), b[at + 1] = std::uint8_t(v);
}

// A small real JPEG whose frame header claims 65500 x 65500, the most libjpeg accepts (65535 it
// refuses itself).
Bytes huge_jpeg() {
  Bytes b = test::jpeg(test::flat(16, 16, 3, {1, 2, 3, 255}));
  for (std::size_t i = 2; i + 9 < b.size(); ++i) {
    if (b[i] == 0xFF && b[i + 1] == 0xC0) {
      put_be16(b, i + 5, 65500), put_be16(b, i + 7, 65500);
      return b;
    }
  }
  throw std::runtime_error("no SOF0");
}

// A small progressive JPEG whose frame header claims 13000 x 13000: its output alone would fit
// the budget, but the decoder also holds every DCT coefficient of the picture, about twice that.
Bytes huge_progressive_jpeg() {
  Bytes b = test::jpeg(test::flat(16, 16, 3, {1, 2, 3, 255}), 95, true);
  for (std::size_t i = 2; i + 9 < b.size(); ++i) {
    if (b[i] == 0xFF && b[i + 1] == 0xC2) {
      put_be16(b, i + 5, 13000), put_be16(b, i + 7, 13000);
      return b;
    }
  }
  throw std::runtime_error("no SOF2");
}

// A GIF whose logical screen is 65535 x 65535, with one 1x1 image.
Bytes huge_gif() {
  return {'G', 'I', 'F', '8', '9', 'a', 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0, 0,
          0, 0, 0, 0xFF, 0xFF, 0xFF,                                     // two colours
          ',', 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x4C, 0x01, 0, ';'};
}

// A 1x1 lossless WebP whose header claims 16383 x 16383.
Bytes huge_webp() {
  Bytes b = test::webp(test::flat(1, 1, 3, {1, 2, 3, 255}));
  const std::uint32_t bits = 16382u | (16382u << 14);  // width-1, height-1, no alpha, version 0
  for (int i = 0; i < 4; ++i) b[21 + i] = std::uint8_t(bits >> (8 * i));
  return b;
}

// An animated WebP whose canvas claims 16383 x 16383 (the animation decoder allocates it).
Bytes huge_animated_webp() {
  Bytes b = test::webp_animation({test::flat(4, 4, 3, {0, 0, 0, 255}), test::flat(4, 4, 3, {9, 9, 9, 255})});
  if (std::string(b.begin() + 12, b.begin() + 16) != "VP8X") throw std::runtime_error("no VP8X");
  for (int at : {24, 27}) b[at] = 0xFE, b[at + 1] = 0x3F, b[at + 2] = 0;  // 16382
  return b;
}

// A PNG whose header claims 100000 x 100000 RGB, with a few bytes of pixel data.
Bytes huge_png() { return test::png_file(100000, 100000, 8, 2, Bytes(64, 0)); }

// A BMP header claiming 100000 x 100000 at 24 bits, and no pixels.
Bytes huge_bmp() {
  Bytes b = test::bmp(test::flat(1, 1, 3, {1, 2, 3, 255}), {24});
  for (int at : {18, 22}) b[at] = 0xA0, b[at + 1] = 0x86, b[at + 2] = 0x01, b[at + 3] = 0;
  return b;
}

TEST(Thumbnail, HostileAndForeignInputGivesNothingWithoutAllocatingThePicture) {
  std::mt19937 rng(7);
  Bytes noise(4096);
  for (auto& b : noise) b = std::uint8_t(rng());
  const auto text = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
  const std::pair<const char*, Bytes> cases[] = {
      {"empty", {}},
      {"text", text("just some text, not a picture")},
      {"noise", noise},
      {"jpeg magic only", {0xFF, 0xD8, 0xFF}},
      {"png signature only", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}},
      {"gif magic only", text("GIF89a")},
      {"webp magic only", text(std::string("RIFF\0\0\0\0WEBP", 12))},
      {"bmp magic only", text("BM")},
      {"jpeg 65500x65500", huge_jpeg()},
      {"progressive jpeg 13000x13000", huge_progressive_jpeg()},
      {"gif screen 65535x65535", huge_gif()},
      {"webp 16383x16383", huge_webp()},
      {"animated webp 16383x16383", huge_animated_webp()},
      {"png 100000x100000", huge_png()},
      {"bmp 100000x100000", huge_bmp()},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    std::optional<Bytes> thumb;
    const std::size_t largest = largest_allocation([&] { thumb = make_thumbnail(bytes, kLimit); });
    EXPECT_FALSE(thumb.has_value());
    EXPECT_LT(largest, std::size_t{1} << 20);
  }
}

}  // namespace
}  // namespace orvanta
