// Sealed envelopes addressed to bob's device. The first byte chooses what the rest is:
//   'E'  the envelope's JSON text, opened as it comes from the server;
//   else the payload inside: sealed here to bob's key first, so that the payload's checks
//        (sender fields, signing key, certificate) are reached behind the encryption.
#include "fuzz_support.hpp"

#include "orvanta_core/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fuzz;
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const account::Identity& bob = receiver_identity();

  Json envelope;
  if (data[0] == 'E') {
    auto parsed = orvanta_core::json::parse(rest);
    if (!parsed) return 0;
    envelope = std::move(*parsed);
  } else {
    envelope = seal(bob.ik_public, kReceiverUserId, kReceiverDevice, as_bytes(rest));
  }
  auto opened = sealed_sender::open(bob, kReceiverUserId, kReceiverDevice, envelope);
  if (!opened) return 0;
  // What opened is handed on as JSON and shown as text: it must write out.
  (void)opened->inner_wire.dump();
  FUZZ_CHECK(is_utf8(opened->sender_login) && is_utf8(opened->sender_device_id),
             "sender fields are not UTF-8");
  return 0;
}
