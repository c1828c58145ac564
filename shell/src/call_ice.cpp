/*
 * Splits a setting into STUN URLs and keeps those that pass a strict character check, in their
 * given order and with duplicates.
 */
#include "call_ice.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string_view>

namespace orvanta {

namespace {

bool plain_stun_url(std::string_view url) {
  if (!url.starts_with("stun:") && !url.starts_with("stuns:")) return false;
  // A character outside this set, such as "?" or "/", drops the whole URL and leaves its
  // neighbours alone.
  for (char c : url) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return url.size() < 256;
}

}  // namespace

std::vector<std::string> call_ice_servers(const char* setting) {
  if (setting == nullptr) return {"stun:stun.l.google.com:19302", "stun:stun1.l.google.com:19302"};
  std::vector<std::string> out;
  std::string_view rest(setting);
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(" ,\t\n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find_first_of(" ,\t\n");
    // For "stun:a:1, turn:b" this yields "stun:a:1", then "turn:b", which the scheme check drops.
    const std::string_view url = rest.substr(0, end);
    if (plain_stun_url(url)) out.emplace_back(url);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  return out;
}

std::string call_ice_json() {
  return nlohmann::json(call_ice_servers(std::getenv("ORVANTA_CALL_ICE"))).dump();
}

}  // namespace orvanta
