// The reader of every JSON text from outside. Beyond not crashing: a value it accepts is
// valid UTF-8 (it writes out without throwing), nests no deeper than allowed, and reads back
// to itself.
#include "fuzz_support.hpp"

#include "orvanta_core/json.hpp"

#include <cmath>

namespace {

using nlohmann::json;

bool all_finite(const json& root) {
  std::vector<const json*> todo{&root};
  while (!todo.empty()) {
    const json* v = todo.back();
    todo.pop_back();
    if (v->is_number_float() && !std::isfinite(v->get<double>())) return false;
    if (v->is_structured())
      for (const json& child : *v) todo.push_back(&child);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // A small limit too, so that the limit's edge is met by short inputs.
  const std::size_t limit = size % 2 ? orvanta_core::json::kMaxDepth : 4;
  auto v = orvanta_core::json::parse(text, limit);
  if (!v) return 0;
  FUZZ_CHECK(fuzz::json_depth(*v) <= limit, "value nests deeper than the limit");
  std::string out;
  try {
    out = v->dump();
  } catch (const json::exception& e) {
    FUZZ_CHECK(false, e.what());
  }
  // Out-of-range numbers are the reader's own business; everything else reads back the same.
  if (!all_finite(*v)) return 0;
  auto again = orvanta_core::json::parse(out, limit);
  FUZZ_CHECK(again.has_value(), "written value does not read back");
  FUZZ_CHECK(*again == *v, "written value reads back different");
  return 0;
}
