// Shared by the fuzz targets and the seed maker: fixed keys and names, the sealing steps of a
// sending device, and a check that stops the run with a message.
#pragma once

#include "orvanta_core/account.hpp"
#include "orvanta_core/bytes.hpp"
#include "orvanta_core/codec.hpp"
#include "orvanta_core/labels.hpp"
#include "orvanta_core/primitives.hpp"
#include "orvanta_core/sealed_sender.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#ifndef ORVANTA_FUZZ_DIR
#error "ORVANTA_FUZZ_DIR names the fuzz folder (fixtures/)"
#endif

namespace fuzz {

using namespace orvanta_core;
using Json = nlohmann::json;

// FUZZ_CHECK fails the run (libFuzzer saves the input) when a property does not hold.
#define FUZZ_CHECK(cond, what)                                                         \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      std::fprintf(stderr, "FUZZ_CHECK failed: %s (%s:%d): %s\n", #cond, __FILE__,     \
                   __LINE__, what);                                                    \
      std::abort();                                                                    \
    }                                                                                  \
  } while (0)

// The two accounts of the fixtures: alice (sender) and bob (receiver, the fuzzed device).
inline constexpr std::string_view kSenderLogin = "alice";
inline constexpr std::string_view kSenderDevice = "a1";
inline constexpr int64_t kSenderUserId = 11;
inline constexpr std::string_view kReceiverLogin = "bob";
inline constexpr std::string_view kReceiverDevice = "b1";
inline constexpr int64_t kReceiverUserId = 22;

// fixed_master_key is a master key made from one tag byte, so every run derives the same keys.
inline SecretBytes fixed_master_key(uint8_t tag) {
  SecretBytes key(account::kMasterKeySize);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(tag * 31 + i);
  return key;
}

inline SecretBytes sender_master_key() { return fixed_master_key(0xA1); }
inline SecretBytes receiver_master_key() { return fixed_master_key(0xB1); }

// receiver_identity is bob's device identity, the one sealed envelopes are addressed to.
inline const account::Identity& receiver_identity() {
  static const account::Identity identity = [] {
    auto id = account::derive_identity(receiver_master_key(), std::string(kReceiverDevice));
    if (!id) std::abort();
    return std::move(*id);
  }();
  return identity;
}

// fixture_path names a file under fuzz/fixtures.
inline std::string fixture_path(std::string_view name) {
  return std::string(ORVANTA_FUZZ_DIR) + "/fixtures/" + std::string(name);
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::abort();
  }
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// seal encrypts a payload to a device's X25519 identity key as a sending device does, with a
// fixed ephemeral key and nonce so that one input always gives one envelope.
inline Json seal(const Array32& receiver_ik_pub, int64_t user_id, std::string_view device_id,
                 ByteView payload) {
  Key32 eph_private;
  for (std::size_t i = 0; i < eph_private.size(); ++i) eph_private[i] = static_cast<uint8_t>(0x5A + i);
  const Array32 eph_pub = primitives::x25519_public(eph_private);
  const Key32 shared = *primitives::x25519_dh(eph_private, receiver_ik_pub);
  const Array32 salt = primitives::sha256(concat({eph_pub, receiver_ik_pub}));
  const Key32 key =
      Key32::from_span(primitives::hkdf_sha256(shared.view(), salt, labels::kSealedSender, 32));
  const Bytes ad = sealed_sender::envelope_ad(user_id, device_id, eph_pub);
  std::array<uint8_t, primitives::kNonceSize> nonce{};
  nonce[0] = 1;
  const Bytes ct = primitives::aead_encrypt(key, nonce, payload, ad);
  return Json{{"eph_pub", codec::base64_encode(eph_pub)},
              {"nonce", codec::base64_encode(nonce)},
              {"ct", codec::base64_encode(ct)}};
}

// certificate signs the digest over the inner wire's canonical text for (user id, device id).
inline std::string certificate(const Key32& sik_seed, int64_t user_id, std::string_view device_id,
                               std::string_view canonical_inner_wire) {
  const Array32 wire_hash = primitives::sha256(as_bytes(canonical_inner_wire));
  const Array32 digest = sealed_sender::certificate_digest(user_id, device_id, wire_hash);
  return codec::base64_encode(primitives::ed25519_sign(sik_seed, digest));
}

// json_depth counts nested arrays and objects ([] is 1, a scalar 0); iterative, as values from
// outside may be deep.
inline std::size_t json_depth(const Json& root) {
  std::size_t deepest = 0;
  std::vector<std::pair<const Json*, std::size_t>> todo{{&root, 0}};
  while (!todo.empty()) {
    auto [v, d] = todo.back();
    todo.pop_back();
    if (!v->is_structured()) continue;
    deepest = std::max(deepest, d + 1);
    for (const Json& child : *v) todo.emplace_back(&child, d + 1);
  }
  return deepest;
}

// is_utf8 tells whether bytes are well-formed UTF-8 (no overlongs, surrogates or values above
// U+10FFFF).
inline bool is_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n;
    char32_t cp;
    if (b < 0x80) { ++i; continue; }
    if (b >= 0xC2 && b <= 0xDF) { n = 1; cp = b & 0x1F; }
    else if (b >= 0xE0 && b <= 0xEF) { n = 2; cp = b & 0x0F; }
    else if (b >= 0xF0 && b <= 0xF4) { n = 3; cp = b & 0x07; }
    else return false;
    if (s.size() - i < n + 1) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

}  // namespace fuzz
