// ristretto255 helpers and the OPRF of RFC 9497 in base mode ("ristretto255-SHA512").
#include "orvanta_core/opaque.hpp"

#include <sodium.h>

#include <string>

namespace orvanta_core::opaque {
namespace {

// "OPRFV1-" || mode 0x00 || "-" || suite identifier.
constexpr std::string_view kContextString{"OPRFV1-\0-ristretto255-SHA512", 28};

// The group order L, little endian.
constexpr std::array<uint8_t, 32> kOrder = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

std::unexpected<std::string> internal_error() { return std::unexpected(std::string(kInternalError)); }

// The prefix keeps hashing to the group and deriving keys in separate domains, so equal inputs
// give unrelated outputs.
Bytes dst_with(std::string_view prefix) {
  return concat({as_bytes(prefix), as_bytes(kContextString)});
}

}  // namespace

bool is_valid_element(ByteView bytes) noexcept {
  // The size comes first because the checks below read a full element from the pointer.
  if (bytes.size() != kElementSize) return false;
  // libsodium accepts the identity (all zeros), which the OPRF must refuse.
  if (sodium_is_zero(bytes.data(), bytes.size())) return false;
  // A set top bit means a value of at least 2^255, never a canonical encoding; libsodium
  // 1.0.18 masks that bit away and would accept a second spelling of the same element.
  if (bytes[kElementSize - 1] & 0x80) return false;
  return crypto_core_ristretto255_is_valid_point(bytes.data()) == 1;
}

bool is_valid_scalar(ByteView bytes) noexcept {
  if (bytes.size() != kScalarSize) return false;
  if (sodium_is_zero(bytes.data(), bytes.size())) return false;
  // Canonical means strictly below L; compare from the most significant byte, without branches
  // on the secret bytes.
  unsigned lt = 0, eq = 1;
  // a - b wraps when a is below b, which sets bit 8; a ^ b minus 1 wraps only when the bytes are
  // equal. So the first differing byte from the top decides: 0x0f against 0x10 sets lt and clears
  // eq, and lower bytes no longer count. A value equal to L leaves lt at 0 and is refused.
  for (std::size_t i = kScalarSize; i-- > 0;) {
    const unsigned a = bytes[i], b = kOrder[i];
    lt |= eq & ((a - b) >> 8) & 1u;
    eq &= ((a ^ b) - 1u) >> 8 & 1u;
  }
  return lt == 1;
}

Result<SecretArray<kElementSize>> hash_to_group(ByteView input) {
  const Bytes dst = dst_with("HashToGroup-");
  auto uniform = expand_message_xmd(input, dst, crypto_core_ristretto255_HASHBYTES);
  if (!uniform) return std::unexpected(uniform.error());
  SecretArray<kElementSize> element;
  crypto_core_ristretto255_from_hash(element.data(), uniform->data());
  // Catches the identity, which the map can in principle produce and which would make every later
  // product the identity too.
  if (!is_valid_element(element)) return internal_error();
  return element;
}

// Reducing 64 uniform bytes modulo L, rather than 32, leaves a negligible bias in the scalar.
Key32 hash_to_scalar(ByteView input, ByteView dst) {
  Key32 scalar;
  auto uniform = expand_message_xmd(input, dst, crypto_core_ristretto255_NONREDUCEDSCALARBYTES);
  if (uniform) crypto_core_ristretto255_scalar_reduce(scalar.data(), uniform->data());
  return scalar;
}

// Deterministic: the same seed and info give the same pair. The hashed input is seed, two-byte
// length of info, info and a counter, so info must fit 65535 bytes.
Result<KeyPair> derive_key_pair(ByteView seed, ByteView info) {
  if (info.size() > 65535) return internal_error();
  const Bytes dst = dst_with("DeriveKeyPair");
  SecretBytes derive_input(seed.begin(), seed.end());
  derive_input.push_back(static_cast<uint8_t>(info.size() >> 8));
  derive_input.push_back(static_cast<uint8_t>(info.size() & 0xff));
  derive_input.insert(derive_input.end(), info.begin(), info.end());
  derive_input.push_back(0);  // the counter
  for (unsigned counter = 0; counter <= 255; ++counter) {
    // Only the last byte changes between tries; the rest of the buffer is reused.
    derive_input.back() = static_cast<uint8_t>(counter);
    KeyPair kp;
    kp.private_key = hash_to_scalar(derive_input, dst);
    // Zero is no usable private key, so the next counter value is tried; the call fails only after
    // 256 zeros.
    if (sodium_is_zero(kp.private_key.data(), kScalarSize)) continue;
    if (crypto_scalarmult_ristretto255_base(kp.public_key.data(), kp.private_key.data()) != 0) {
      return internal_error();
    }
    return kp;
  }
  return internal_error();
}

// Computes blind times the group element of input. The blind is returned as well because finalize
// needs the same scalar to undo it.
Result<BlindResult> blind(ByteView input, const Key32& blind_scalar) {
  if (!is_valid_scalar(blind_scalar)) return internal_error();
  auto input_element = hash_to_group(input);
  if (!input_element) return std::unexpected(input_element.error());
  BlindResult r;
  r.blind = blind_scalar;
  if (crypto_scalarmult_ristretto255(r.blinded_element.data(), blind_scalar.data(),
                                     input_element->data()) != 0) {
    return internal_error();
  }
  return r;
}

Result<Array32> blind_evaluate(const Key32& private_key, ByteView blinded_element) {
  // The element comes from the other side, so a bad one gets its own error, distinct from the
  // internal ones.
  if (!is_valid_element(blinded_element)) {
    return std::unexpected(std::string(kSerializationError));
  }
  Array32 evaluated{};
  if (crypto_scalarmult_ristretto255(evaluated.data(), private_key.data(), blinded_element.data()) != 0) {
    return internal_error();
  }
  return evaluated;
}

Result<Hash> finalize(ByteView input, const Key32& blind_scalar, ByteView evaluated_element) {
  // The input's length is written in two bytes.
  if (input.size() > 65535) return internal_error();
  if (!is_valid_element(evaluated_element)) return internal_error();
  Key32 inverse;
  // Multiplying by the inverse cancels the blind: with blind r, key k and input element P, (1/r) *
  // (k * r * P) is k * P. The output therefore does not depend on r. Inversion fails for a zero
  // scalar.
  if (crypto_core_ristretto255_scalar_invert(inverse.data(), blind_scalar.data()) != 0) {
    return internal_error();
  }
  SecretArray<kElementSize> unblinded;
  if (crypto_scalarmult_ristretto255(unblinded.data(), inverse.data(), evaluated_element.data()) != 0) {
    return internal_error();
  }
  // Big-endian lengths go before the input and the element to fix their boundaries in the hash; an
  // input of 300 bytes is written as 0x01 0x2c.
  const uint8_t input_len[2] = {static_cast<uint8_t>(input.size() >> 8),
                                static_cast<uint8_t>(input.size() & 0xff)};
  const uint8_t element_len[2] = {0, static_cast<uint8_t>(kElementSize)};
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, input_len, 2);
  if (!input.empty()) crypto_hash_sha512_update(&st, input.data(), input.size());
  crypto_hash_sha512_update(&st, element_len, 2);
  crypto_hash_sha512_update(&st, unblinded.data(), kElementSize);
  const ByteView label = as_bytes("Finalize");
  crypto_hash_sha512_update(&st, label.data(), label.size());
  Hash out;
  crypto_hash_sha512_final(&st, out.data());
  sodium_memzero(&st, sizeof st);
  return out;
}

// Draws again until the scalar passes the same test that blind applies to its argument.
Key32 random_scalar() {
  Key32 s;
  do {
    crypto_core_ristretto255_scalar_random(s.data());
  } while (!is_valid_scalar(s));
  return s;
}

}  // namespace orvanta_core::opaque
