// call_ice: the STUN servers the pages' calls use, handed to every page as
// shellBridge.callIceServers. ORVANTA_CALL_ICE overrides them: a list of "stun:"/"stuns:" URLs
// separated by blanks or commas; set but empty means none (tests run calls on loopback only).
//
//   std::string js = orvanta::call_ice_json();   // ["stun:...", ...]
#pragma once

#include <string>
#include <vector>

namespace orvanta {

// call_ice_servers parses a setting; null means "not set" and gives the default servers.
// Anything that is not a plain STUN URL is dropped.
std::vector<std::string> call_ice_servers(const char* setting);

// call_ice_json is the JSON array text of call_ice_servers(getenv("ORVANTA_CALL_ICE")).
std::string call_ice_json();

}  // namespace orvanta
