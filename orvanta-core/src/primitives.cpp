/*
 * Wraps OpenSSL and libsodium into hashing, HMAC, HKDF, AES-256-GCM, X25519 and Ed25519. For
 * messages, chain_step turns a chain key into a message key, message_key_material expands that
 * into a cipher key and nonce, and the AEAD functions do the rest. Library calls that are not
 * expected to fail go through check and throw, while bad lengths and failed tags mostly come back
 * as a Result or false. Algorithm objects are fetched once and shared; cipher contexts and one
 * prepared HMAC state are kept per thread.
 */
#include "orvanta_core/primitives.hpp"

#include "orvanta_core/labels.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace orvanta_core::primitives {
namespace {

// These deleters let unique_ptr free OpenSSL objects on each way out, including when check throws
// halfway through a function.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const noexcept { EVP_PKEY_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

[[noreturn]] void crypto_failure(const char* what) {
  throw std::runtime_error(std::string("crypto library failure: ") + what);
}

// OpenSSL reports failure as 0 or a negative number, so anything but 1 counts as one.
void check(int ok, const char* what) {
  if (ok != 1) crypto_failure(what);
}

// Fetched once: an implicit fetch on every call costs more than hashing a few blocks.
const EVP_MD* sha256_md() {
  // Set on first use and kept for the life of the process. A failed fetch is remembered as null,
  // so later calls throw as well.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) crypto_failure("SHA256 unavailable");
  return md;
}
const EVP_MD* sha512_md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  if (md == nullptr) crypto_failure("SHA512 unavailable");
  return md;
}
const EVP_CIPHER* aes256gcm() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (c == nullptr) crypto_failure("AES-256-GCM unavailable");
  return c;
}

MdCtx new_md_ctx() {
  MdCtx c(EVP_MD_CTX_new());
  if (!c) crypto_failure("EVP_MD_CTX_new");
  return c;
}

// Hmac256 is HMAC-SHA-256 with the keyed inner and outer states prepared once, so that
// many MACs under one key cost two compressions each plus the message.
class Hmac256 {
 public:
  explicit Hmac256(ByteView key) : inner_(new_md_ctx()), outer_(new_md_ctx()), work_(new_md_ctx()) {
    uint8_t block[64] = {};
    // HMAC wants a key of exactly one 64-byte block: longer keys are hashed first, shorter ones
    // keep the zeros that follow them.
    if (key.size() > sizeof block) {
      auto h = sha256(key);
      std::memcpy(block, h.data(), h.size());
    } else if (!key.empty()) {
      std::memcpy(block, key.data(), key.size());
    }
    uint8_t pad[64];
    // Each pad fills one whole block, so its compression is done here and not repeated per MAC. A
    // key byte 0x01 becomes 0x37 in the inner pad and 0x5d in the outer.
    for (int i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x36;
    check(EVP_DigestInit_ex(inner_.get(), sha256_md(), nullptr), "digest init");
    check(EVP_DigestUpdate(inner_.get(), pad, sizeof pad), "digest update");
    for (int i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x5c;
    check(EVP_DigestInit_ex(outer_.get(), sha256_md(), nullptr), "digest init");
    check(EVP_DigestUpdate(outer_.get(), pad, sizeof pad), "digest update");
    sodium_memzero(block, sizeof block);
    sodium_memzero(pad, sizeof pad);
  }

  // mac writes HMAC(key, a || b || c) into out.
  void mac(uint8_t out[32], ByteView a, ByteView b = {}, ByteView c = {}) {
    uint8_t inner[32];
    unsigned len = 0;
    // Working on a copy leaves inner_ and outer_ as the constructor made them, ready for the next
    // MAC. work_ is overwritten by each call, so one object must not serve two threads at once.
    check(EVP_MD_CTX_copy_ex(work_.get(), inner_.get()), "digest copy");
    for (ByteView part : {a, b, c}) {
      if (!part.empty()) check(EVP_DigestUpdate(work_.get(), part.data(), part.size()), "digest update");
    }
    check(EVP_DigestFinal_ex(work_.get(), inner, &len), "digest final");
    check(EVP_MD_CTX_copy_ex(work_.get(), outer_.get()), "digest copy");
    check(EVP_DigestUpdate(work_.get(), inner, sizeof inner), "digest update");
    // out is written only here, after a, b and c have been read, so out may overlap an input.
    // hkdf_expand_into depends on that.
    check(EVP_DigestFinal_ex(work_.get(), out, &len), "digest final");
    sodium_memzero(inner, sizeof inner);
  }

 private:
  MdCtx inner_, outer_, work_;
};

// hkdf_expand_into fills out with HKDF-Expand(prk, info).
void hkdf_expand_into(ByteView prk, std::string_view info, std::span<uint8_t> out) {
  Hmac256 h(prk);
  uint8_t t[32];
  std::size_t done = 0;
  // An output of 44 bytes takes 32 from the first round and 12 from the second. The callers keep
  // out within 8160 bytes, so the one-byte counter never repeats a value within an output.
  for (uint8_t i = 1; done < out.size(); ++i) {
    const uint8_t counter[1] = {i};
    ByteView prev = i == 1 ? ByteView() : ByteView(t, sizeof t);
    // prev points at t, which is also the destination; mac reads it before overwriting it.
    h.mac(t, prev, as_bytes(info), ByteView(counter, 1));
    std::size_t n = std::min<std::size_t>(32, out.size() - done);
    std::memcpy(out.data() + done, t, n);
    done += n;
  }
  sodium_memzero(t, sizeof t);
}

// Extract is an HMAC keyed with the salt over ikm, and its result keys the expand step. Mind the
// argument order: ikm comes before salt here, but the HMAC takes the salt first.
void hkdf_into(ByteView ikm, ByteView salt, std::string_view info, std::span<uint8_t> out) {
  if (out.size() > 255 * 32) throw std::invalid_argument("hkdf_sha256: length above 8160");
  uint8_t prk[32];
  Hmac256(salt).mac(prk, ikm);
  hkdf_expand_into(ByteView(prk, sizeof prk), info, out);
  sodium_memzero(prk, sizeof prk);
}

// One cipher context per thread and direction, re-keyed on every call: saves an allocation
// and the context set-up that dominate short messages.
EVP_CIPHER_CTX* thread_cipher_ctx(bool encrypt) {
  // Both contexts are created at a thread's first call, whichever direction it asks for. They
  // belong to the thread, so callers must not free the returned pointer.
  thread_local CipherCtx enc(EVP_CIPHER_CTX_new()), dec(EVP_CIPHER_CTX_new());
  EVP_CIPHER_CTX* c = encrypt ? enc.get() : dec.get();
  if (c == nullptr) crypto_failure("EVP_CIPHER_CTX_new");
  return c;
}

// gcm_update feeds in to the cipher in pieces: EVP counts lengths in int, and a length past it
// would be cut short or refused. out null feeds associated data.
void gcm_update(EVP_CIPHER_CTX* ctx, bool encrypt, uint8_t* out, const uint8_t* in, std::size_t n) {
  // 1 GiB fits in an int, so 2.5 GiB goes through in three calls. GCM puts out as many bytes as it
  // takes in, which is why out can advance by piece.
  constexpr std::size_t kPiece = std::size_t{1} << 30;
  while (n > 0) {
    const int piece = static_cast<int>(std::min(n, kPiece));
    int len = 0;
    check(encrypt ? EVP_EncryptUpdate(ctx, out, &len, in, piece)
                  : EVP_DecryptUpdate(ctx, out, &len, in, piece),
          "gcm update");
    in += piece;
    if (out != nullptr) out += piece;
    n -= static_cast<std::size_t>(piece);
  }
}

// AES-256-GCM with a 12-byte nonce; ct receives ciphertext || tag (ct may equal pt.data()).
void gcm_encrypt(const uint8_t key[32], const uint8_t nonce[12], ByteView pt, ByteView ad, uint8_t* ct) {
  EVP_CIPHER_CTX* ctx = thread_cipher_ctx(true);
  int len = 0;
  // Setting key and nonce starts the reused context over, so nothing carries over from the
  // previous message. A key and nonce pair must not be used for two different messages, or GCM
  // loses its protection.
  check(EVP_EncryptInit_ex2(ctx, aes256gcm(), key, nonce, nullptr), "gcm init");
  // Associated data has to go in before any plaintext; GCM authenticates it but puts out nothing
  // for it.
  gcm_update(ctx, true, nullptr, ad.data(), ad.size());
  gcm_update(ctx, true, ct, pt.data(), pt.size());
  check(EVP_EncryptFinal_ex(ctx, ct + pt.size(), &len), "gcm final");
  // The tag exists only after the final call. It goes right behind the ciphertext, so ct needs
  // room for pt.size() + kTagSize bytes.
  check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, ct + pt.size()), "gcm tag");
}

// Returns false when authentication fails; pt receives ct.size() - 16 bytes (pt may equal ct.data()).
bool gcm_decrypt(const uint8_t key[32], const uint8_t nonce[12], ByteView ct, ByteView ad, uint8_t* pt) {
  if (ct.size() < kTagSize) return false;
  const std::size_t n = ct.size() - kTagSize;
  EVP_CIPHER_CTX* ctx = thread_cipher_ctx(false);
  int len = 0;
  uint8_t tag[kTagSize];
  // The control call below takes a non-const pointer, so the tag is copied out of the const input.
  std::memcpy(tag, ct.data() + n, kTagSize);
  check(EVP_DecryptInit_ex2(ctx, aes256gcm(), key, nonce, nullptr), "gcm init");
  gcm_update(ctx, false, nullptr, ad.data(), ad.size());
  // Plaintext is written before the tag has been checked, so callers must not use pt when this
  // function returns false.
  gcm_update(ctx, false, pt, ct.data(), n);
  check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag), "gcm tag");
  // The final call compares the tags. A mismatch is an expected outcome and is returned as false,
  // not passed to check, which would throw.
  return EVP_DecryptFinal_ex(ctx, pt + n, &len) == 1;
}

Pkey raw_private(int type, ByteView key) {
  Pkey k(EVP_PKEY_new_raw_private_key(type, nullptr, key.data(), key.size()));
  if (!k) crypto_failure("raw private key");
  return k;
}

Array32 raw_public_of(EVP_PKEY* k) {
  Array32 pub{};
  std::size_t len = pub.size();
  check(EVP_PKEY_get_raw_public_key(k, pub.data(), &len), "raw public key");
  return pub;
}

void ensure_sodium() {
  // sodium_init gives 0 the first time and 1 if the library was already initialized, so both count
  // as ready. The static makes it run once.
  static const bool ready = sodium_init() >= 0;
  if (!ready) crypto_failure("sodium_init");
}

}  // namespace

void random_fill(std::span<uint8_t> out) {
  ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  random_fill(out);
  return out;
}

Array32 sha256(ByteView data) {
  Array32 out{};
  unsigned len = 0;
  check(EVP_Digest(data.data(), data.size(), out.data(), &len, sha256_md(), nullptr), "sha256");
  return out;
}

void Sha256::CtxFree::operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }

// The member has its own deleter type, so ownership is handed over through release.
Sha256::Sha256() : ctx_(new_md_ctx().release()) {
  check(EVP_DigestInit_ex(ctx_.get(), sha256_md(), nullptr), "digest init");
}

// Clones the running state, so a common prefix can be hashed once and continued in different ways.
Sha256::Sha256(const Sha256& other) : ctx_(new_md_ctx().release()) {
  check(EVP_MD_CTX_copy_ex(ctx_.get(), other.ctx_.get()), "digest copy");
}

Sha256& Sha256::operator=(const Sha256& other) {
  // The copy is made first, so if it throws this object is unchanged. The line needs a move
  // assignment in the class; without one it would call itself without end.
  if (this != &other) *this = Sha256(other);
  return *this;
}

Sha256::~Sha256() = default;

void Sha256::update(ByteView data) {
  if (!data.empty()) check(EVP_DigestUpdate(ctx_.get(), data.data(), data.size()), "digest update");
}

// Finalizes a copy, because a finalized context takes no more data. Updates may continue
// afterwards, and repeated calls without an update give the same digest.
Array32 Sha256::digest() const {
  MdCtx work = new_md_ctx();
  check(EVP_MD_CTX_copy_ex(work.get(), ctx_.get()), "digest copy");
  Array32 out{};
  unsigned len = 0;
  check(EVP_DigestFinal_ex(work.get(), out.data(), &len), "digest final");
  return out;
}

std::array<uint8_t, 64> sha512(ByteView data) {
  std::array<uint8_t, 64> out{};
  unsigned len = 0;
  check(EVP_Digest(data.data(), data.size(), out.data(), &len, sha512_md(), nullptr), "sha512");
  return out;
}

Array32 hmac_sha256(ByteView key, ByteView data) {
  Array32 out{};
  Hmac256(key).mac(out.data(), data);
  return out;
}

// A length above 8160 throws std::invalid_argument from hkdf_into.
SecretBytes hkdf_sha256(ByteView ikm, ByteView salt, std::string_view info, std::size_t length) {
  SecretBytes out(length);
  hkdf_into(ikm, salt, info, out);
  return out;
}

// The root key serves as the salt and the DH output as the input key material, so both results
// depend on both. The first 32 bytes of the 64 form the first key of the pair, the rest the
// second.
std::pair<Key32, Key32> root_kdf(const Key32& root_key, ByteView dh_output) {
  SecretArray<64> okm;
  hkdf_into(dh_output, root_key.view(), labels::kRootKdf, okm.span());
  return {Key32::from_span(okm.view().first(32)), Key32::from_span(okm.view().subspan(32))};
}

// Returns the next chain key, then the message key. The two differ only in the byte that is MACed,
// 0x02 or 0x01, so neither reveals the other. HMAC cannot be run backwards, so once the caller
// discards the old chain key, earlier message keys cannot be recomputed from the new one.
std::pair<Key32, Key32> chain_step(const Key32& chain_key) {
  Hmac256 h(chain_key.view());
  Key32 next, message;
  const uint8_t two[1] = {0x02}, one[1] = {0x01};
  h.mac(next.data(), ByteView(two, 1));
  h.mac(message.data(), ByteView(one, 1));
  return {next, message};
}

MessageKeyMaterial message_key_material(const Key32& message_key) {
  // The salt is always 32 zero bytes, so the extract step's HMAC state is prepared once.
  static const uint8_t zero_salt[32] = {};
  // Per thread, not shared, because mac changes the object's work context.
  thread_local Hmac256 extract(ByteView(zero_salt, sizeof zero_salt));
  SecretArray<32> prk;
  extract.mac(prk.data(), message_key.view());
  // 44 bytes are the 32-byte AES key followed by the 12-byte nonce.
  SecretArray<44> okm;
  hkdf_expand_into(prk.view(), labels::kMessageKey, okm.span());
  MessageKeyMaterial m;
  std::memcpy(m.aes_key.data(), okm.data(), 32);
  std::memcpy(m.nonce.data(), okm.data() + 32, 12);
  return m;
}

// The nonce comes from the message key and is not part of the output, so each message key must
// encrypt one message only.
Bytes message_encrypt(const Key32& message_key, ByteView plaintext, ByteView ad) {
  const auto m = message_key_material(message_key);
  return aead_encrypt(m.aes_key, std::span<const uint8_t, kNonceSize>(m.nonce.data(), kNonceSize), plaintext, ad);
}

Result<SecretBytes> message_decrypt(const Key32& message_key, ByteView ciphertext, ByteView ad) {
  const auto m = message_key_material(message_key);
  return aead_decrypt(m.aes_key, std::span<const uint8_t, kNonceSize>(m.nonce.data(), kNonceSize), ciphertext, ad);
}

// Lays out nonce, ciphertext and tag in one buffer: 100 bytes of plaintext give 12 + 100 + 16 =
// 128. The random nonce must be filled in before encrypting, which reads it from the buffer.
Bytes aead_seal(const Key32& key, ByteView plaintext, std::optional<ByteView> ad) {
  Bytes out(kNonceSize + plaintext.size() + kTagSize);
  random_fill(std::span<uint8_t>(out.data(), kNonceSize));
  gcm_encrypt(key.data(), out.data(), plaintext, ad.value_or(ByteView()), out.data() + kNonceSize);
  return out;
}

Result<SecretBytes> aead_open(const Key32& key, ByteView sealed, std::optional<ByteView> ad) {
  // Needed before first and subspan, which require that many bytes. A missing tag is left to
  // aead_decrypt, so 11 bytes give this error and 20 bytes give "aead decrypt failed".
  if (sealed.size() < kNonceSize) return std::unexpected("blob too short");
  return aead_decrypt(key, sealed.first<kNonceSize>(), sealed.subspan(kNonceSize), ad.value_or(ByteView()));
}

Bytes aead_encrypt(const Key32& key, std::span<const uint8_t, kNonceSize> nonce, ByteView plaintext, ByteView ad) {
  Bytes out(plaintext.size() + kTagSize);
  gcm_encrypt(key.data(), nonce.data(), plaintext, ad, out.data());
  return out;
}

Result<SecretBytes> aead_decrypt(const Key32& key, std::span<const uint8_t, kNonceSize> nonce, ByteView ciphertext,
                                 ByteView ad) {
  if (ciphertext.size() < kTagSize) return std::unexpected("aead decrypt failed");
  SecretBytes out(ciphertext.size() - kTagSize);
  // On failure out is dropped here, so unauthenticated plaintext never reaches the caller.
  if (!gcm_decrypt(key.data(), nonce.data(), ciphertext, ad, out.data())) return std::unexpected("aead decrypt failed");
  return out;
}

// The last kTagSize bytes of buffer are room for the tag and are not encrypted: a 48-byte buffer
// holds 32 bytes of plaintext.
void aead_encrypt_in_place(const Key32& key, std::span<const uint8_t, kNonceSize> nonce, std::span<uint8_t> buffer,
                           ByteView ad) {
  if (buffer.size() < kTagSize) throw std::invalid_argument("aead_encrypt_in_place: no room for the tag");
  gcm_encrypt(key.data(), nonce.data(), ByteView(buffer.data(), buffer.size() - kTagSize), ad, buffer.data());
}

// On success the plaintext is all but the last kTagSize bytes, which still hold the tag. On false
// the buffer may already be overwritten, so its contents must be discarded.
bool aead_decrypt_in_place(const Key32& key, std::span<const uint8_t, kNonceSize> nonce, std::span<uint8_t> buffer,
                           ByteView ad) {
  return gcm_decrypt(key.data(), nonce.data(), buffer, ad, buffer.data());
}

Array32 x25519_public(const Key32& private_key) {
  auto k = raw_private(EVP_PKEY_X25519, private_key.view());  // clamps on use
  return raw_public_of(k.get());
}

// The private key is stored as drawn, without clamping; X25519 clamps it at each use, so the
// public key still matches.
X25519KeyPair x25519_generate() {
  X25519KeyPair kp;
  random_fill(kp.private_key.span());
  kp.public_key = x25519_public(kp.private_key);
  return kp;
}

std::string expected_32_error(std::size_t n) { return "expected 32 bytes, got " + std::to_string(n); }

// A wrong peer length is the one case returned as an error. Failures to load a key or set up the
// context throw.
Result<Key32> x25519_dh(const Key32& private_key, ByteView peer_public) {
  if (peer_public.size() != kX25519Size) return std::unexpected(expected_32_error(peer_public.size()));
  auto own = raw_private(EVP_PKEY_X25519, private_key.view());
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
  if (!peer) crypto_failure("x25519 peer key");
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
  if (!ctx) crypto_failure("x25519 ctx");
  check(EVP_PKEY_derive_init(ctx.get()), "x25519 derive init");
  // The last argument turns off OpenSSL's separate check of the peer key, leaving the outcome to
  // the derive call.
  check(EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0), "x25519 set peer");
  Key32 out;
  std::size_t len = out.size();
  // The library refuses an all-zero result; that result is ours to return unchanged.
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1) return Key32();
  return out;
}

Ed25519KeyPair ed25519_keypair_from_seed(const Key32& seed) {
  auto k = raw_private(EVP_PKEY_ED25519, seed.view());
  return Ed25519KeyPair{seed, raw_public_of(k.get())};
}

std::array<uint8_t, 64> ed25519_sign(const Key32& seed, ByteView message) {
  auto k = raw_private(EVP_PKEY_ED25519, seed.view());
  MdCtx ctx = new_md_ctx();
  // No digest is named because Ed25519 does its own hashing. It also needs the whole message at
  // once, hence the one-shot sign call below.
  check(EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, k.get(), nullptr), "ed25519 sign init");
  std::array<uint8_t, 64> sig{};
  std::size_t len = sig.size();
  check(EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()), "ed25519 sign");
  return sig;
}

namespace {

// canonical_ed25519_key checks what RFC 8032 (5.1.3) asks of a key's encoding and OpenSSL does
// not: y below p = 2^255 - 19, and no sign bit on a point whose x is 0 (y = 1 or y = p - 1).
bool canonical_ed25519_key(ByteView key) {
  // The key is y in little endian with the sign of x in the top bit of byte 31, so that bit is
  // split off first. The caller must already have checked the length of 32.
  const bool sign = (key[31] & 0x80) != 0;
  const uint8_t top = key[31] & 0x7F;
  bool middle_ones = true;  // bytes 1..30 all 0xFF
  bool middle_zeros = true;
  for (std::size_t i = 1; i < 31; ++i) {
    middle_ones = middle_ones && key[i] == 0xFF;
    middle_zeros = middle_zeros && key[i] == 0;
  }
  // In little endian p is 0xED, thirty bytes of 0xFF, then 0x7F. Once the upper 31 bytes match,
  // byte 0 decides: 0xEC is p - 1 and allowed, 0xED is p itself and refused.
  const bool near_p = middle_ones && top == 0x7F;
  if (near_p && key[0] >= 0xED) return false;  // y >= p
  const bool y_is_one = middle_zeros && top == 0 && key[0] == 1;
  const bool y_is_p_minus_one = near_p && key[0] == 0xEC;
  return !(sign && (y_is_one || y_is_p_minus_one));
}

}  // namespace

// A malformed key, a wrong length and a bad signature all give the same false, so callers cannot
// tell them apart. An exception comes only from failing to allocate the digest context.
bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature) {
  if (public_key.size() != kEd25519PublicSize || signature.size() != kEd25519SignatureSize) return false;
  if (!canonical_ed25519_key(public_key)) return false;
  // The library's check is the cofactorless equation with s < L and a decodable key.
  Pkey k(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!k) return false;
  MdCtx ctx = new_md_ctx();
  if (EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, k.get(), nullptr) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

Result<Array32> to_array32(ByteView bytes) {
  if (bytes.size() != 32) return std::unexpected(expected_32_error(bytes.size()));
  Array32 out{};
  std::memcpy(out.data(), bytes.data(), 32);
  return out;
}

}  // namespace orvanta_core::primitives
