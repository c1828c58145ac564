// account_fixture: a devserver plus a logged-in account in AppData, with a real core Client.
// Login itself is not used: the session is made through the devserver's control interface.
#pragma once

#include "devserver_fixture.hpp"
#include "orvanta/state.hpp"
#include "orvanta_core/client.hpp"
#include "orvanta_core/primitives.hpp"

#include <memory>

namespace orvanta::testing {

// error_of is the error text of a result, or "(success)".
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("(success)") : r.error();
}
template <class T>
std::string error_of(const AppResult<T>& r) {
  return r ? std::string("(success)") : r.error().text;
}

class AccountTest : public DevserverTest {
 protected:
  void SetUp() override {
    DevserverTest::SetUp();
    backend.config.server_url = server.base_url();
    alice = server.create_user_session("alice");
    alice_key = random_master_key();
    log_in(alice, alice_key);
  }

  static orvanta_core::SecretBytes random_master_key() {
    orvanta_core::SecretBytes key(64);
    orvanta_core::primitives::random_fill(std::span<uint8_t>(key.data(), key.size()));
    return key;
  }

  // log_in puts a session of the user, with a client over this master key, into AppData.
  void log_in(const orvanta_devserver::SessionUser& user, const orvanta_core::SecretBytes& key) {
    auto client = orvanta_core::client::init_client(key, user.device_id, user.login, user.user_id,
                                                    std::nullopt);
    ASSERT_TRUE(client) << client.error();
    UserSession s;
    s.client = std::make_shared<orvanta_core::client::Client>(std::move(*client));
    s.session_token = SecretString(user.token);
    s.login = user.login;
    s.device_id = user.device_id;
    s.user_id = user.user_id;
    replace_session(app, std::move(s));
  }

  // run waits for a command's coroutine on the back end's loop.
  template <class T>
  T run(asio::awaitable<T> task) {
    return runtime.block_on(std::move(task));
  }

  // bodies returns the parsed request bodies the server received for one action.
  std::vector<Json> bodies(std::string_view action) const {
    std::vector<Json> out;
    for (const auto& r : server.requests(action)) out.push_back(Json::parse(r.body));
    return out;
  }

  AppData app;
  Runtime runtime{2};
  RecordingEmitter emitter;
  Backend backend{app, runtime, emitter, {}, {}};
  orvanta_devserver::SessionUser alice;
  orvanta_core::SecretBytes alice_key;
};

}  // namespace orvanta::testing
