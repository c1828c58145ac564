// Picture bytes from a peer to a thumbnail. Beyond not crashing: whatever comes out is a JPEG
// that decodes and fits the limit.
#include "fuzz_support.hpp"

#include "media/thumbnail.hpp"

#include <turbojpeg.h>

namespace {

constexpr std::uint32_t kLimit = 480;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto thumb = orvanta::make_thumbnail({data, size}, kLimit);
  if (!thumb) return 0;
  tjhandle tj = tjInitDecompress();
  int width = 0, height = 0, subsampling = 0, colourspace = 0;
  const int rc = tjDecompressHeader3(tj, thumb->data(), thumb->size(), &width, &height,
                                     &subsampling, &colourspace);
  tjDestroy(tj);
  FUZZ_CHECK(rc == 0, "thumbnail is not a JPEG");
  FUZZ_CHECK(width >= 1 && height >= 1, "thumbnail is empty");
  FUZZ_CHECK(width <= int(kLimit) && height <= int(kLimit), "thumbnail exceeds the limit");
  return 0;
}
