// The event stream: bytes cut into chunks at points the fuzzer chooses (the input's last eight
// bytes give the chunk lengths, the rest is the stream), each frame mapped for the pages. The
// frames must not depend on where the stream was cut.
#include "fuzz_support.hpp"

#include "net/net.hpp"
#include "orvanta_core/json.hpp"

namespace {

// kCheckDepth holds page payloads to the nesting limit of the reader of outside JSON: a deep
// payload would make whatever writes it out recurse once per level (see crashes-found/).
constexpr bool kCheckDepth = true;

bool same(const std::vector<orvanta::SseFrame>& a, const std::vector<orvanta::SseFrame>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].event != b[i].event || a[i].data != b[i].data) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr std::size_t kCuts = 8;
  if (size < kCuts) return 0;
  const std::string_view stream(reinterpret_cast<const char*>(data), size - kCuts);
  const uint8_t* cuts = data + size - kCuts;

  std::vector<orvanta::SseFrame> whole;
  orvanta::SseParser one;
  if (!one.feed(stream, whole)) return 0;

  std::vector<orvanta::SseFrame> pieces;
  orvanta::SseParser many;
  std::size_t pos = 0;
  for (std::size_t i = 0; pos < stream.size(); ++i) {
    const std::size_t len = i < kCuts ? cuts[i] : stream.size() - pos;
    const std::string_view chunk = stream.substr(pos, len);
    pos += chunk.size();
    FUZZ_CHECK(many.feed(chunk, pieces), "buffer overflow in pieces but not at once");
  }
  FUZZ_CHECK(same(whole, pieces), "frames depend on where the stream was cut");

  for (const auto& frame : whole) {
    auto event = orvanta::page_event(frame);
    if (!event) continue;
    if constexpr (kCheckDepth)
      FUZZ_CHECK(fuzz::json_depth(event->payload) <= orvanta_core::json::kMaxDepth, "payload nests too deep");
    (void)event->payload.dump();  // as the emitter hands it to the pages
  }
  return 0;
}
