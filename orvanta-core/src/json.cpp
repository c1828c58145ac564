#include "orvanta_core/json.hpp"

#include <string>

namespace orvanta_core::json {

namespace {

// depth_exceeded scans for nesting deeper than max_depth outside strings.
bool depth_exceeded(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace

Result<nlohmann::json> parse(std::string_view text, std::size_t max_depth) {
  if (depth_exceeded(text, max_depth)) return std::unexpected(std::string("nesting too deep"));
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace orvanta_core::json
