// bytes: the byte and secret types shared by the whole core.
//
// Inputs are `ByteView`; owned public bytes are `Bytes`; anything secret lives in
// `SecretBytes` or `SecretArray<N>`, which overwrite their memory with zeros when released.
// Fallible operations return `Result<T>`: the value, or the error text.
#pragma once

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta_core {

// Result is the value of an operation that can fail with a text.
template <class T>
using Result = std::expected<T, std::string>;

// Bytes holds owned bytes that are not secret.
using Bytes = std::vector<uint8_t>;

// ByteView is a read-only view of contiguous bytes.
using ByteView = std::span<const uint8_t>;

// Array32 is a 32-byte public value (public keys, digests).
using Array32 = std::array<uint8_t, 32>;

// ZeroingAllocator wipes every block before giving it back.
template <class T>
struct ZeroingAllocator {
  using value_type = T;
  ZeroingAllocator() noexcept = default;
  template <class U>
  ZeroingAllocator(const ZeroingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    sodium_memzero(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const ZeroingAllocator<U>&) const noexcept { return true; }
};

// SecretBytes holds secret bytes of any length and wipes them when released.
using SecretBytes = std::vector<uint8_t, ZeroingAllocator<uint8_t>>;

// SecretArray holds a fixed-size secret (keys, seeds, shared secrets) and wipes it when released.
template <std::size_t N>
class SecretArray {
 public:
  static constexpr std::size_t kSize = N;
  SecretArray() noexcept { bytes_.fill(0); }
  explicit SecretArray(const std::array<uint8_t, N>& a) noexcept : bytes_(a) {}
  SecretArray(const SecretArray&) = default;
  SecretArray& operator=(const SecretArray&) = default;
  ~SecretArray() { sodium_memzero(bytes_.data(), N); }

  // from_span copies exactly N bytes; the caller checks the length first.
  static SecretArray from_span(ByteView v) noexcept {
    SecretArray s;
    std::copy_n(v.begin(), std::min(v.size(), N), s.bytes_.begin());
    return s;
  }

  uint8_t* data() noexcept { return bytes_.data(); }
  const uint8_t* data() const noexcept { return bytes_.data(); }
  static constexpr std::size_t size() noexcept { return N; }
  ByteView view() const noexcept { return ByteView(bytes_.data(), N); }
  std::span<uint8_t, N> span() noexcept { return std::span<uint8_t, N>(bytes_); }
  operator ByteView() const noexcept { return view(); }
  uint8_t& operator[](std::size_t i) noexcept { return bytes_[i]; }
  uint8_t operator[](std::size_t i) const noexcept { return bytes_[i]; }
  auto begin() const noexcept { return bytes_.begin(); }
  auto end() const noexcept { return bytes_.end(); }

  // Equality runs in constant time.
  bool operator==(const SecretArray& o) const noexcept {
    return sodium_memcmp(bytes_.data(), o.bytes_.data(), N) == 0;
  }

 private:
  std::array<uint8_t, N> bytes_;
};

// Key32 is a 32-byte secret key.
using Key32 = SecretArray<32>;

// to_bytes copies a view into owned bytes.
inline Bytes to_bytes(ByteView v) { return Bytes(v.begin(), v.end()); }

// as_bytes views the bytes of a text without copying.
inline ByteView as_bytes(std::string_view s) noexcept {
  return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// as_text views bytes as a text without copying (no check that they are UTF-8).
inline std::string_view as_text(ByteView b) noexcept {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

// concat joins byte views into one owned buffer.
inline Bytes concat(std::initializer_list<ByteView> parts) {
  std::size_t n = 0;
  for (auto p : parts) n += p.size();
  Bytes out;
  out.reserve(n);
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// constant_time_equal compares two byte strings without an early exit on the contents.
inline bool constant_time_equal(ByteView a, ByteView b) noexcept {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace orvanta_core
