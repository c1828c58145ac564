// canonical: the one byte form of a JSON value that the core signs, hashes or binds.
//
// Compact JSON, object members ordered by the UTF-8 bytes of their keys, minimal string
// escaping, integers in plain decimal and doubles in the shortest round-trip form
// (plain notation for exponents -5..15, else d.ddde±x; zero is 0.0).
#pragma once

#include "orvanta_core/bytes.hpp"

#include <nlohmann/json.hpp>
#include <string>

namespace orvanta_core::canonical {

// canonical_json appends the canonical text of value to out.
void canonical_json(const nlohmann::json& value, Bytes& out);

// to_canonical_bytes returns the canonical text of value.
Bytes to_canonical_bytes(const nlohmann::json& value);

// to_canonical_string returns the canonical text of value as a string.
std::string to_canonical_string(const nlohmann::json& value);

}  // namespace orvanta_core::canonical
