// Byte helpers shared by the file tests: reproducible contents that no compressor or picture
// reader mistakes for anything, and a whole file read back.
#pragma once

#include "orvanta_core/bytes.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace orvanta::testing {

// pattern is n bytes of a xorshift sequence; another seed gives other bytes.
inline orvanta_core::Bytes pattern(std::size_t n, uint32_t seed = 1) {
  orvanta_core::Bytes out(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return out;
}

// read_all is a file's bytes; empty when it cannot be read.
inline orvanta_core::Bytes read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return orvanta_core::Bytes(std::istreambuf_iterator<char>(in), {});
}

}  // namespace orvanta::testing
