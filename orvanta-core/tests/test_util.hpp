// Helpers shared by the core's tests: vector files, hex literals and nested texts.
#pragma once

#include "orvanta_core/bytes.hpp"
#include "orvanta_core/codec.hpp"

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace orvanta_core::test {

// load_vectors reads a JSON file from the public test-vector directory.
inline nlohmann::json load_vectors(const std::string& name) {
  const std::string path = std::string(ORVANTA_VECTORS_DIR) + "/" + name;
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  return nlohmann::json::parse(in);
}

// unhex decodes a hex literal that the test trusts.
inline Bytes unhex(std::string_view text) {
  auto r = codec::hex_decode(text);
  if (!r) throw std::runtime_error("bad hex in test: " + std::string(text));
  return *r;
}

inline Key32 key32(std::string_view hex) { return Key32::from_span(unhex(hex)); }

inline std::string hex(ByteView v) { return codec::hex_encode(v); }

// nested_arrays writes depth arrays, one inside the other, around inner.
inline std::string nested_arrays(std::size_t depth, std::string_view inner = "") {
  std::string out(depth, '[');
  out += inner;
  out.append(depth, ']');
  return out;
}

}  // namespace orvanta_core::test
