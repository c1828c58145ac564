// The thumbnail of a 12-megapixel camera-sized JPEG beside a bare libjpeg-turbo decode of the
// same file at the reduced scale the thumbnail maker picks: the decode is the floor, and the box
// filter and the small JPEG encode ride on it.
#include "media/thumbnail.hpp"

#include "ratio.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

constexpr std::uint32_t kWidth = 4000, kHeight = 3000, kLimit = 480;

// photo_jpeg is a photo-like 4000 x 3000 picture: soft gradients, a few smooth shapes, fine
// texture and sensor noise, so the entropy decoder has as much to do as with a real photograph.
const std::vector<std::uint8_t>& photo_jpeg() {
  static const std::vector<std::uint8_t> jpeg = [] {
    std::vector<std::uint8_t> rgb(std::size_t{kWidth} * kHeight * 3);
    std::mt19937 rng(12);
    std::normal_distribution<float> noise(0.0f, 4.0f);
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        const float fx = float(x) / kWidth, fy = float(y) / kHeight;
        const float sky = 1.0f - fy;
        const float hill = 0.5f + 0.5f * std::sin(fx * 9.0f + std::cos(fy * 5.0f) * 2.0f);
        const float texture = 0.5f + 0.5f * std::sin(float(x) * 0.37f) * std::cos(float(y) * 0.29f);
        const float n = noise(rng);
        const float base[3] = {90 + 120 * sky * hill + 30 * texture, 80 + 100 * hill + 20 * texture,
                               60 + 160 * sky + 25 * texture * hill};
        std::uint8_t* p = rgb.data() + (std::size_t{y} * kWidth + x) * 3;
        for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>(std::clamp(base[c] + n, 0.0f, 255.0f));
      }
    }
    tjhandle tj = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    if (tjCompress2(tj, rgb.data(), kWidth, 0, kHeight, TJPF_RGB, &out, &size, TJSAMP_420, 92, 0) != 0) {
      std::fprintf(stderr, "tjCompress2: %s\n", tjGetErrorStr2(tj));
      std::exit(1);
    }
    std::vector<std::uint8_t> bytes(out, out + size);
    tjFree(out);
    tjDestroy(tj);
    return bytes;
  }();
  return jpeg;
}

void BM_Thumbnail12mpJpeg(benchmark::State& state) {
  const auto& jpeg = photo_jpeg();
  for (auto _ : state) {
    auto thumb = orvanta::make_thumbnail(jpeg, kLimit);
    if (!thumb) state.SkipWithError("no thumbnail");
    benchmark::DoNotOptimize(thumb);
  }
  state.counters["jpeg_mb"] = double(jpeg.size()) / 1e6;
}
BENCHMARK(BM_Thumbnail12mpJpeg)->UseRealTime()->Repetitions(5)->Unit(benchmark::kMillisecond);

// The floor: one reused handle and buffer, decoding at the scale make_thumbnail decodes at.
void BM_BareScaledDecode12mp(benchmark::State& state) {
  const auto& jpeg = photo_jpeg();
  const orvanta::PictureSize size = orvanta::jpeg_decode_size(
      {kWidth, kHeight}, orvanta::thumbnail_size({kWidth, kHeight}, kLimit));
  std::vector<std::uint8_t> rgb(std::size_t{size.width} * size.height * 3);
  tjhandle tj = tjInitDecompress();
  for (auto _ : state) {
    if (tjDecompress2(tj, jpeg.data(), jpeg.size(), rgb.data(), int(size.width), 0,
                      int(size.height), TJPF_RGB, 0) != 0) {
      state.SkipWithError("tjDecompress2 failed");
    }
    benchmark::DoNotOptimize(rgb.data());
  }
  tjDestroy(tj);
  state.counters["width"] = size.width;
  state.counters["height"] = size.height;
}
BENCHMARK(BM_BareScaledDecode12mp)->UseRealTime()->Repetitions(5)->Unit(benchmark::kMillisecond);

}  // namespace

ORVANTA_RATIO("thumbnail_12mp_jpeg", "BM_Thumbnail12mpJpeg", "BM_BareScaledDecode12mp", 1.50);
ORVANTA_BENCH_MAIN();
