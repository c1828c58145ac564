/*
 * Pure decisions on link navigation, window labels and notification text, which keep no state
 * between calls.
 */
#include "page_rules.hpp"

#include "lifecycle.hpp"

namespace orvanta {

LinkNavigation link_window_navigation(std::string_view url) {
  if (is_link_window_url(url)) return LinkNavigation::Load;
  // Web links pass this test too, so it must come second.
  if (is_external_url_allowed(url)) return LinkNavigation::HandOff;
  return LinkNavigation::Refuse;
}

std::string link_window_label(int64_t now_ms, const std::function<bool(const std::string&)>& taken) {
  // With browser_1000 taken, 1000 yields browser_1001.
  for (int64_t ms = now_ms;; ++ms) {
    std::string label = "browser_" + std::to_string(ms);
    if (!taken(label)) return label;
  }
}

std::string notification_body(std::string_view text, bool server_reads_markup) {
  if (!server_reads_markup) return std::string(text);
  std::string out;
  out.reserve(text.size());
  // One pass never escapes its own output: "<" gives "&lt;", not "&amp;lt;".
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace orvanta
