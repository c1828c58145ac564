// Chat text to the HTML the pages show. Beyond not crashing, the output is checked: valid UTF-8
// (for valid UTF-8 input, which is what the callers pass), no NUL, and bounded in size.
#include "fuzz_support.hpp"

#include "render/render.hpp"

namespace {

// kCheckOutput switches the output checks on; off, the target only looks for crashes.
constexpr bool kCheckOutput = true;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string html = orvanta::render_message_html(text);
  if constexpr (kCheckOutput) {
    FUZZ_CHECK(html.size() <= 8 * size + 64 * 1024, "output larger than 8 x input + 64 KiB");
    FUZZ_CHECK(html.find('\0') == std::string::npos, "output holds a NUL");
    if (fuzz::is_utf8(text)) FUZZ_CHECK(fuzz::is_utf8(html), "output is not UTF-8");
  }
  return 0;
}
