// A user's copies between the account's own devices, made as the pages make them: the account
// registered on one installation and logged in there and on a second device with a data
// directory of its own, each through the real OPAQUE login, with a contact on a third.
#include "account_fixture.hpp"

#include "orvanta_core/storage.hpp"

#include <fstream>

namespace orvanta {
namespace {

using orvanta::testing::Party;
using orvanta::testing::RecordingEmitter;
namespace core_storage = orvanta_core::storage;

class OwnCopies : public testing::DevserverTest {
 protected:
  // Installation is one page host: a party with its own data directory and credential store.
  struct Installation {
    std::unique_ptr<test::ScopedDataHome> home;
    std::unique_ptr<Party> party;
  };

  Party& install() {
    Installation i;
    i.home = std::make_unique<test::ScopedDataHome>();
    Config config;
    config.server_url = server.base_url();
    config.data_dir = i.home->dir();
    config.credentials = std::make_shared<test::MemoryStore>();
    i.party = std::make_unique<Party>(runtime, std::move(config));
    installations.push_back(std::move(i));
    return *installations.back().party;
  }

  Json ok(Result<Json> r) {
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : Json();
  }

  void log_in(Party& p, const std::string& login) {
    ok(p.call("login", {{"login", login}, {"password", "pw-" + login}}));
  }

  // registered makes the account on a fresh installation, which then logs in.
  Party& registered(const std::string& login) {
    Party& p = install();
    ok(p.call("register", {{"login", login}, {"username", ""}, {"password", "pw-" + login}}));
    log_in(p, login);
    return p;
  }

  // second_device logs the account in on an installation that has a device id of its own
  // already, so that it enrols as another device. (One without any would continue as the
  // device the account's recovery record names: the same device, not a second one.)
  Party& second_device(const std::string& login) {
    Party& p = install();
    const auto app = installations.back().home->app();
    std::filesystem::create_directories(app);
    std::ofstream(app / "device_id") << std::string(32, 'b');
    log_in(p, login);
    return p;
  }

  static std::string device_of(Party& p) { return ok_of(p.call("current_user")).value("device_id", ""); }
  static Json ok_of(Result<Json> r) { return r ? *r : Json(); }

  static std::vector<std::string> texts(const Json& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.value("decrypted_text", std::string()));
    return out;
  }

  // sync_texts is the texts of the account's "sync" history records under a peer.
  std::vector<std::string> sync_texts(Party& p, const std::string& peer) {
    std::vector<std::string> out;
    auto s = p.data.session.lock();
    if (!s->has_value()) return out;
    const auto& key = (*s)->client->master_key;
    const Json archive = server.stored_archive((*s)->user_id, core_storage::archive_peer_handle(key, peer));
    for (const auto& e : archive) {
      auto r = core_storage::archive_decrypt(key, e["ciphertext"].get<std::string>(), e["nonce"].get<std::string>());
      if (r && (*r)["kind"] == "sync") out.push_back((*r)["text"]);
    }
    return out;
  }

  void say(Party& from, const std::string& to, const std::string& text) {
    Json sent = ok(from.call("chat_send_message", {{"receiverLogin", to}, {"text", text}}));
    EXPECT_EQ(sent["__sent"], true) << sent.dump();
  }

  Runtime runtime{2};
  // installations end before the runtime their back ends run on.
  std::vector<Installation> installations;
};

TEST_F(OwnCopies, EachDeviceGetsTheOthersMessagesAsItsOwn) {
  Party& old_device = registered("alice");
  Party& new_device = second_device("alice");
  Party& bob = registered("bob");
  ASSERT_NE(device_of(old_device), device_of(new_device));

  say(new_device, "bob", "с нового");
  Json got = ok(old_device.call("fetch_new_messages", {{"contactLogin", "bob"}}));
  EXPECT_EQ(texts(got["messages"]), (std::vector<std::string>{"с нового"})) << got.dump();
  if (!got["messages"].empty()) {
    EXPECT_EQ(got["messages"][0]["sender_login"], "alice");
  }

  say(old_device, "bob", "со старого");
  got = ok(new_device.call("fetch_new_messages", {{"contactLogin", "bob"}}));
  EXPECT_EQ(texts(got["messages"]), (std::vector<std::string>{"со старого"})) << got.dump();

  EXPECT_EQ(sync_texts(old_device, "bob"), (std::vector<std::string>{"с нового", "со старого"}));
  got = ok(bob.call("fetch_new_messages", {{"contactLogin", "alice"}}));
  EXPECT_EQ(texts(got["messages"]), (std::vector<std::string>{"с нового", "со старого"}));
}

}  // namespace
}  // namespace orvanta
