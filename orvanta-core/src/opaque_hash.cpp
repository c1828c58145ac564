// HMAC-SHA-512, HKDF-SHA-512 and expand_message_xmd(SHA-512) for the OPAQUE code.
#include "orvanta_core/opaque.hpp"

#include <sodium.h>

#include <string_view>

namespace orvanta_core::opaque {
namespace {

// Block size of SHA-512 input in bytes, twice the digest size; expand_message_xmd begins b0 with
// exactly one block of zeros.
constexpr std::size_t kSha512Block = 128;

// Some libsodium calls copy from the pointer even for zero bytes; never hand them null.
const uint8_t* nonnull(ByteView v) noexcept {
  static const uint8_t kNothing = 0;
  return v.empty() ? &kNothing : v.data();
}

// Running SHA-512 whose state is wiped on scope exit, because it depends on what was hashed.
// Copying is deleted so that no second state exists.
struct Sha512 {
  crypto_hash_sha512_state st;
  Sha512() { crypto_hash_sha512_init(&st); }
  ~Sha512() { sodium_memzero(&st, sizeof st); }
  Sha512(const Sha512&) = delete;
  Sha512& operator=(const Sha512&) = delete;
  void update(ByteView v) { crypto_hash_sha512_update(&st, nonnull(v), v.size()); }
  void update_byte(uint8_t b) { crypto_hash_sha512_update(&st, &b, 1); }
  void final(uint8_t* out) { crypto_hash_sha512_final(&st, out); }
};

}  // namespace

// The parts are hashed back to back with no separators, so callers must keep the boundaries
// unambiguous themselves.
Hash hmac_sha512(ByteView key, std::initializer_list<ByteView> parts) {
  crypto_auth_hmacsha512_state st;
  // The one-shot call takes 32-byte keys only; the streaming one takes any length.
  crypto_auth_hmacsha512_init(&st, nonnull(key), key.size());
  for (auto p : parts) crypto_auth_hmacsha512_update(&st, nonnull(p), p.size());
  Hash out;
  crypto_auth_hmacsha512_final(&st, out.data());
  sodium_memzero(&st, sizeof st);
  return out;
}

Hash hkdf_extract(ByteView salt, ByteView ikm) { return hmac_sha512(salt, {ikm}); }

// Each round MACs the previous block, info and a one-byte counter starting at 1. For length 100
// the first round gives 64 bytes and the second 36. The limit of 255 blocks keeps the counter from
// wrapping into a repeat.
Result<SecretBytes> hkdf_expand(ByteView prk, ByteView info, std::size_t length) {
  if (length > 255 * kHashSize) return std::unexpected(std::string(kInternalError));
  SecretBytes out;
  out.reserve(length);
  Hash t;
  std::size_t t_len = 0;
  for (uint8_t i = 1; out.size() < length; ++i) {
    const uint8_t counter[1] = {i};
    t = hmac_sha512(prk, {ByteView(t.data(), t_len), info, ByteView(counter, 1)});
    t_len = kHashSize;
    const std::size_t take = std::min(kHashSize, length - out.size());
    out.insert(out.end(), t.begin(), t.begin() + static_cast<std::ptrdiff_t>(take));
  }
  return out;
}

Result<SecretBytes> expand_message_xmd(ByteView msg, ByteView dst, std::size_t length) {
  // Rounds up to whole digests: length 64 gives 1 block, 65 gives 2.
  const std::size_t ell = (length + kHashSize - 1) / kHashSize;
  if (ell > 255 || length > 65535 || length == 0) {
    return std::unexpected(std::string(kInternalError));
  }
  std::array<uint8_t, kHashSize> hashed_dst{};
  // The tag's length must fit the single byte dst_len, so a longer tag is replaced by its digest.
  // hashed_dst lives outside this block because dst then points into it.
  if (dst.size() > 255) {
    Sha512 h;
    h.update(as_bytes("H2C-OVERSIZE-DST-"));
    h.update(dst);
    h.final(hashed_dst.data());
    dst = ByteView(hashed_dst);
  }
  const auto dst_len = static_cast<uint8_t>(dst.size());

  Hash b0;
  {
    static const std::array<uint8_t, kSha512Block> z_pad{};
    Sha512 h;
    h.update(z_pad);
    h.update(msg);
    // The requested length goes in big endian, so asking for another length changes all of the
    // output, not just where it is cut.
    h.update_byte(static_cast<uint8_t>(length >> 8));
    h.update_byte(static_cast<uint8_t>(length & 0xff));
    h.update_byte(0);
    h.update(dst);
    h.update_byte(dst_len);
    h.final(b0.data());
  }

  SecretBytes out;
  out.reserve(ell * kHashSize);
  Hash bi;
  for (std::size_t i = 1; i <= ell; ++i) {
    Hash x;
    // The first round has no previous block and uses b0 alone; later rounds mix b0 with the block
    // before.
    for (std::size_t j = 0; j < kHashSize; ++j) x[j] = i == 1 ? b0[j] : static_cast<uint8_t>(b0[j] ^ bi[j]);
    Sha512 h;
    h.update(x);
    h.update_byte(static_cast<uint8_t>(i));
    h.update(dst);
    h.update_byte(dst_len);
    h.final(bi.data());
    out.insert(out.end(), bi.begin(), bi.end());
  }
  out.resize(length);
  return out;
}

}  // namespace orvanta_core::opaque
