#include "orvanta_core/session.hpp"

#include <bit>
#include <string>

namespace orvanta_core::session {

// ---- Prekey bundles and payload padding ------------------------------------------------------

namespace {

using nlohmann::json;

// text_member returns the member when it is a JSON text.
const json* text_member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return (it != object.end() && it->is_string()) ? &*it : nullptr;
}

json member_or_null(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? json(nullptr) : *it;
}

constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint64_t kMinPadded = 64;
constexpr std::size_t kLengthHeader = 4;

}  // namespace

Result<json> build_prekey_bundle(const json& identity, const json& device) {
  json bundle = json::object();
  if (const json* ik = text_member(device, "dev_ik")) {
    bundle["ik"] = *ik;
  } else if (const json* account_ik = text_member(identity, "ik")) {
    bundle["ik"] = *account_ik;
  } else {
    return std::unexpected(std::string("bundle missing ik"));
  }
  if (const json* sig = text_member(device, "dev_ik_signature")) {
    bundle["identity_signature"] = *sig;
  } else if (const json* account_sig = text_member(identity, "identity_signature")) {
    bundle["identity_signature"] = *account_sig;
  } else {
    return std::unexpected(std::string("bundle missing identity_signature"));
  }
  bundle["sik"] = member_or_null(identity, "sik");
  for (const char* key : {"spk_id", "spk", "spk_signature", "opk_id", "opk"}) {
    bundle[key] = member_or_null(device, key);
  }
  return bundle;
}

Result<std::uint64_t> padded_size(std::uint64_t length) {
  if (length >= kMaxPaddableSize) return std::unexpected(std::string("payload too large to pad"));
  const std::uint64_t need = length + kLengthHeader;
  if (need <= kMiB) return std::max(kMinPadded, std::bit_ceil(need));
  return (need + kMiB - 1) / kMiB * kMiB;
}

Result<SecretBytes> pad_payload(ByteView payload) {
  auto total = padded_size(payload.size());
  if (!total) return std::unexpected(total.error());
  const auto length = static_cast<std::uint32_t>(payload.size());
  SecretBytes out(static_cast<std::size_t>(*total), 0);
  out[0] = static_cast<uint8_t>(length >> 24);
  out[1] = static_cast<uint8_t>(length >> 16);
  out[2] = static_cast<uint8_t>(length >> 8);
  out[3] = static_cast<uint8_t>(length);
  std::copy(payload.begin(), payload.end(), out.begin() + kLengthHeader);
  return out;
}

Result<SecretBytes> unpad_payload(ByteView padded) {
  if (padded.size() < kLengthHeader) {
    return std::unexpected(std::string("padded blob too short for length header"));
  }
  const std::uint64_t length = (std::uint64_t{padded[0]} << 24) | (std::uint64_t{padded[1]} << 16) |
                               (std::uint64_t{padded[2]} << 8) | std::uint64_t{padded[3]};
  if (length + kLengthHeader > padded.size()) {
    return std::unexpected(std::string("declared length exceeds blob size"));
  }
  auto begin = padded.begin() + kLengthHeader;
  return SecretBytes(begin, begin + static_cast<std::ptrdiff_t>(length));
}

}  // namespace orvanta_core::session
