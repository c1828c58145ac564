// An incoming message as the server hands it over ({"sender_login", "sender_device_id",
// "wire"}), opened by a device that already talks to alice: its prekeys and session come from
// fixtures/client_state.json, so ratchet wires reach the decryption and not only the checks.
#include "fuzz_support.hpp"

#include "orvanta_core/client.hpp"
#include "orvanta_core/json.hpp"

namespace {

using namespace fuzz;

const client::Client* g_base = nullptr;

client::Client load_base() {
  const Json state = Json::parse(read_text(fixture_path("client_state.json")));
  auto c = client::init_client(receiver_master_key(), std::string(kReceiverDevice),
                               std::string(kReceiverLogin), kReceiverUserId, state.at("prekeys"));
  FUZZ_CHECK(c.has_value(), "fixture prekeys do not load");
  for (const Json& s : state.at("sessions")) {
    auto done = client::import_session(*c, s.at("peer_login").get<std::string>(),
                                       s.at("peer_device_id").get<std::string>(), s.at("record"));
    FUZZ_CHECK(done.has_value(), "fixture session does not load");
  }
  return std::move(*c);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static const client::Client base = load_base();
  g_base = &base;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto message = orvanta_core::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!message) return 0;
  client::Client c = *g_base;
  auto got = client::receive_message(c, *message);
  if (!got) return 0;
  // Whatever a message made of the sessions must survive the way to disk and back.
  (void)got->payload.dump();
  client::Client reloaded = *g_base;
  for (const auto& s : client::export_sessions(c)) {
    auto record = orvanta_core::json::parse(s.record.dump());
    FUZZ_CHECK(record.has_value(), "exported session is not JSON");
    FUZZ_CHECK(client::import_session(reloaded, s.peer_login, s.peer_device_id, *record).has_value(),
               "exported session does not import");
  }
  auto prekeys = orvanta_core::json::parse(client::export_prekeys(c).dump());
  FUZZ_CHECK(prekeys.has_value(), "exported prekeys are not JSON");
  FUZZ_CHECK(client::init_client(c.master_key, c.device_id, c.login, c.user_id, *prekeys).has_value(),
             "exported prekeys do not load");
  return 0;
}
