// make_image_seeds writes the seed corpus of fuzz_thumbnail: a small picture of every format and
// variant the thumbnail maker reads, made with the same writers as its unit tests.
//   make_image_seeds <fuzz folder>
#include "media/image_fixtures.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <utility>

namespace {

using namespace orvanta::test;

// The alphas 255, 0 and 128 give the seeds that keep alpha opaque, fully transparent and partly
// transparent areas.
constexpr std::array<Rgba, 4> kColours = {
    Rgba{255, 0, 0, 255}, Rgba{0, 255, 0, 0}, Rgba{0, 0, 255, 128}, Rgba{255, 255, 255, 255}};

// The channel count selects the variant: 1 is grey, 2 grey with alpha, 3 RGB, and 4 either RGBA
// or, when passed to jpeg, CMYK.
Image colours(int channels = 3) { return quadrants(24, 16, channels, kColours); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_image_seeds <fuzz folder>\n");
    return 2;
  }
  const std::filesystem::path dir = std::filesystem::path(argv[1]) / "corpus" / "fuzz_thumbnail";
  // An output stream does not create folders, so this comes before the first write; an existing
  // folder is fine. make_seeds deletes the whole corpus folder, so run it before this program, not
  // after.
  std::filesystem::create_directories(dir);
  // Has the same 24x16 size as colours(), as the second frame of both animations. The lambdas
  // capture it by reference, so it must outlive the loop below.
  const Image second = flat(24, 16, 3, {0, 0, 0, 255});
  const std::pair<const char*, std::function<Bytes()>> seeds[] = {
      {"jpeg_rgb", [] { return jpeg(colours(), 75); }},
      {"jpeg_grey", [] { return jpeg(colours(1), 75); }},
      {"jpeg_cmyk", [] { return jpeg(colours(4), 75); }},
      {"png_rgb", [] { return png(colours()); }},
      {"png_rgba", [] { return png(colours(4)); }},
      {"png_grey_alpha_16", [] { return png(colours(2), 16); }},
      {"png_interlaced", [] { return png(colours(), 8, true); }},
      {"png_palette", [] { return png_palette(colours(), true); }},
      {"gif_two_frames", [&] { return gif({colours(), second}); }},
      {"gif_interlaced", [] { return gif({colours()}, true); }},
      {"webp_alpha", [] { return webp(colours(4)); }},
      {"webp_animated", [&] { return webp_animation({colours(), second}); }},
      {"bmp_24", [] { return bmp(colours(), {24}); }},
      {"bmp_32_masks", [] { return bmp(colours(), {32, true}); }},
      {"bmp_16", [] { return bmp(colours(), {16}); }},
      {"bmp_4_palette", [] { return bmp(colours(), {4}); }},
      {"bmp_os2", [] { return bmp(colours(), {8, false, true}); }},
  };
  for (const auto& [name, make] : seeds) {
    const Bytes bytes = make();
    // Binary mode stops newline translation from altering picture bytes. The temporary stream
    // closes at the end of the statement, and a rerun replaces files of the same name.
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  return 0;
}
