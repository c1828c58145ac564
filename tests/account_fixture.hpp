// account_fixture: a devserver plus a logged-in account in AppData, with a real core Client.
// Login itself is not used: the session is made through the devserver's control interface.
//
// Tests that exchange messages make parties: one installation each (its own AppData, back end,
// dispatcher and emitter) with a core client enrolled on the devserver and a device directory,
// all under one shared application-data directory.
//
//   Party& bob = new_account("bob");
//   Party& bob_phone = new_device(bob);
//   auto sent = alice_party.call("chat_send_message", {{"receiverLogin", "bob"}, {"text", "hi"}});
#pragma once

#include "accounts/auth.hpp"
#include "devserver_fixture.hpp"
#include "orvanta/state.hpp"
#include "orvanta_core/client.hpp"
#include "orvanta_core/primitives.hpp"
#include "store/storage.hpp"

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

// Party is one installation of an account: its own state, back end and dispatcher, logged in
// with an enrolled core client as the login command leaves it.
struct Party {
  Party(Runtime& runtime, Config config) : backend{data, runtime, emitter, {}, std::move(config)} {}
  ~Party() { backend.event_stream->stop(); }
  Party(const Party&) = delete;
  Party& operator=(const Party&) = delete;

  Result<Json> call(std::string_view name, Json args = Json::object()) {
    return call_command(dispatcher, name, std::move(args));
  }
  // ctx is the session's identifiers, as a command takes them.
  SessionContext ctx() const {
    return SessionContext{user.device_id, SecretString(user.token), user.user_id, user.login};
  }
  // client is the session's core client (use it only while no command of this party runs).
  orvanta_core::client::Client& client() { return *session.client; }

  orvanta_devserver::SessionUser user;
  orvanta_core::SecretBytes master_key;
  std::filesystem::path device_dir;
  UserSession session;  // a copy of what was installed (the client is shared)
  AppData data;
  RecordingEmitter emitter;
  Backend backend;
  Dispatcher dispatcher{backend};
};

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

  // party enrols a new installation of the devserver user, with the account's master key, and
  // logs it in. Parties share one application-data directory.
  Party& party(const orvanta_devserver::SessionUser& user, const orvanta_core::SecretBytes& key) {
    Config config;
    config.server_url = server.base_url();
    config.data_dir = parties_home.dir();
    auto p = std::make_unique<Party>(runtime, std::move(config));
    p->user = user;
    p->master_key = key;
    auto dir = device_store_dir(p->backend.config.data_dir, user.login, user.device_id);
    EXPECT_TRUE(dir) << dir.error();
    p->device_dir = *dir;
    auto client = orvanta_core::client::init_client(key, user.device_id, user.login, user.user_id,
                                                    std::nullopt);
    EXPECT_TRUE(client) << client.error();
    auto shared = std::make_shared<orvanta_core::client::Client>(std::move(*client));
    auto enrolled = runtime.block_on(enroll_device(p->backend, *shared, p->device_dir, p->ctx()));
    EXPECT_TRUE(enrolled) << enrolled.error();
    p->session.client = std::move(shared);
    p->session.session_token = SecretString(user.token);
    p->session.login = user.login;
    p->session.device_id = user.device_id;
    p->session.device_dir = p->device_dir;
    p->session.user_id = user.user_id;
    replace_session(p->data, p->session);
    parties.push_back(std::move(p));
    return *parties.back();
  }
  // new_account makes an account with a fresh master key and its first installation.
  Party& new_account(const std::string& login) {
    return party(server.create_user_session(login), random_master_key());
  }
  // new_device adds another installation of a party's account.
  Party& new_device(const Party& of) { return party(server.add_device_session(of.user), of.master_key); }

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
  test::ScopedDataHome parties_home;
  // parties end before the runtime their back ends run on.
  std::vector<std::unique_ptr<Party>> parties;
};

}  // namespace orvanta::testing
