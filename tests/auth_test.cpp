// Accounts end to end: the auth commands through the dispatcher against the devserver over
// real HTTP, with the real OPAQUE on both sides and the real Secret Service (scripts/test starts
// one) behind the remembered passwords.
#include "devserver_fixture.hpp"

#include "accounts/auth.hpp"
#include "orvanta/credentials.hpp"
#include "accounts/recovery.hpp"
#include "accounts/settings.hpp"
#include "store/storage.hpp"
#include "orvanta_core/account.hpp"
#include "orvanta_core/client.hpp"
#include "orvanta_core/codec.hpp"
#include "orvanta_core/opaque.hpp"
#include "orvanta_core/storage.hpp"

#include "../app/tests/test_support.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

namespace orvanta {
namespace {

using orvanta_devserver::Fault;
using orvanta_devserver::Reply;
namespace account = orvanta_core::account;
namespace codec = orvanta_core::codec;
namespace fs = std::filesystem;
using test::IsolatedStore;


// A success is rendered with its JSON behind a marker, so it cannot be mistaken for an expected
// error text and a failed comparison prints what came back. The overload below does the same for
// AppResult, whose error is a structure with the text inside.
std::string error_of(const Result<Json>& r) { return r ? "(success) " + r->dump() : r.error(); }
std::string error_of(const AppResult<Json>& r) {
  return r ? "(success) " + r->dump() : r.error().text;
}

// Gives each test a credential store of its own on top of AppTest's devserver, data folder and
// dispatcher. The helpers come in two kinds: register_account and login go through the dispatcher
// as the pages do, while post, context and session_key reach past the commands into the session
// they left behind.
class AuthTest : public testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The test name and process id form the store's prefix, for example
    // OrvantaAuthTest/LogoutCases/4242, so passwords saved by one test are not found by another or
    // by a run in parallel.
    store = std::make_shared<IsolatedStore>(std::string("OrvantaAuthTest/") + info->name() + "/" +
                                            std::to_string(::getpid()));
    // The store must be in the configuration before the first command runs, so that remembered
    // passwords go to it.
    backend.config.credentials = store;
  }
  void TearDown() override {
    store->wipe();
    AppTest::TearDown();
  }

  // need_keyring skips (or, under scripts/test, fails) a test that needs the Secret Service.
  bool need_keyring() {
    if (store->available()) return true;
    if (std::getenv("ORVANTA_REQUIRE_KEYRING")) {
      // ADD_FAILURE records the failure without leaving the function. The caller then skips its
      // body, but the test still counts as failed, so a run that requires the service cannot pass
      // by skipping.
      ADD_FAILURE() << "no Secret Service";
    }
    return false;
  }

  fs::path app_dir() const { return data_home / "com.orvanta.messenger"; }

  // A file that does not exist reads as an empty string, so a test that depends on the file being
  // there has to check for that itself.
  std::string read_file(const fs::path& p) const {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Parsing throws when the file is missing, because the text is then empty; call this only after
  // something has written the settings.
  Json settings_file() const { return Json::parse(read_file(app_dir() / "account_settings.json")); }

  Result<Json> register_account(const std::string& login, const std::string& password,
                                const std::string& username = "") {
    return call("register", {{"login", login}, {"username", username}, {"password", password}});
  }
  Result<Json> login(const std::string& login, const std::string& password) {
    return call("login", {{"login", login}, {"password", password}});
  }

  // registered makes an account and checks that it worked.
  void registered(const std::string& login, const std::string& password) {
    // ASSERT_TRUE leaves only this helper. After a failed registration the calling test goes on,
    // and its next login then fails too.
    auto r = register_account(login, password);
    ASSERT_TRUE(r) << r.error();
  }

  // session_key is the logged-in client's master key.
  orvanta_core::SecretBytes session_key() {
    // The session is read under its lock and the key is returned as a copy, usable after the lock
    // is gone. With nobody logged in, or a session without a client, the result is an empty key.
    auto s = data.session.lock();
    if (!s->has_value() || !(*s)->client) return {};
    return (*s)->client->master_key;
  }

  SessionContext context() {
    auto ctx = require_session(data);
    EXPECT_TRUE(ctx);
    // The failed expectation above is not fatal, so an empty context is returned to let the test
    // run on instead of dereferencing an error.
    return ctx ? *ctx : SessionContext{};
  }

  // Sends a request under the current session directly, for server actions that a test needs
  // without the command around them.
  AppResult<Json> post(std::string_view action, Json body) {
    return run(post_session(backend.config, context(), action, std::move(body)));
  }

  // Actions are listed in the order the server logged them since the last clear_requests, so
  // comparing the whole vector checks the order of the steps and that no other request was made.
  std::vector<std::string> actions() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.action);
    return out;
  }

  std::vector<Json> bodies(std::string_view action) const {
    // Callers read the result with at(0), which throws when the action was never requested, so a
    // missing request fails the test.
    std::vector<Json> out;
    for (const auto& r : server.requests(action)) out.push_back(Json::parse(r.body));
    return out;
  }

  std::shared_ptr<IsolatedStore> store;
};

// ---- End to end -------------------------------------------------------------------------------

TEST_F(AuthTest, RegisterLoginLogoutRememberedAndPasswordChange) {
  if (!need_keyring()) GTEST_SKIP() << "no Secret Service";

  // The display name differs from the login here, so a mix-up of the two would show in the reply.
  auto reg = register_account("alice", "pw-one", "Алиса");
  ASSERT_TRUE(reg) << reg.error();
  EXPECT_EQ((*reg)["login"], "alice");
  EXPECT_EQ((*reg)["success"], true);
  const int64_t uid = (*reg)["user_id"].get<int64_t>();
  EXPECT_GT(uid, 0);
  // Registration leaves nobody logged in and ends its server session.
  EXPECT_EQ(*call("current_user"), nullptr);
  ASSERT_EQ(server.requests("logout_current").size(), 1u);

  // The uploaded wrapped key is the signed one, and it opens to the key behind the identity.
  const Json upload = bodies("opaque/register/upload").at(0);
  auto mk = account::unwrap_master_key(upload["encrypted_master_key"].get<std::string>(), "pw-one");
  ASSERT_TRUE(mk);
  EXPECT_EQ(mk->size(), 64u);
  // The signature ties together the master key, the login and the exact wrapped text, so all of
  // them go into the check. ServerThatSwapsTheAccountKeyIsRefused replaces these parts one by one.
  EXPECT_TRUE(account::verify_master_key_binding(
      *mk, "alice", upload["encrypted_master_key"].get<std::string>(),
      upload["master_key_binding_sig"].get<std::string>(),
      upload["master_key_binding_sik_pub"].get<std::string>()));
  // The public key is itself JSON text inside the JSON body, hence the second parse.
  const Json published = Json::parse(bodies("publish_public_key").at(0)["public_key"].get<std::string>());
  EXPECT_EQ(published["x25519"], codec::base64_encode(account::identity_x25519_public(*mk)));

  auto in = login("alice", "pw-one");
  ASSERT_TRUE(in) << in.error();
  // Comparing the whole object also shows that nothing else, such as the session token, is handed
  // to the caller.
  EXPECT_EQ(*in, (Json{{"login", "alice"}, {"success", true}, {"user_id", uid}}));
  const Json me = *call("current_user");
  EXPECT_EQ(me["login"], "alice");
  EXPECT_EQ(me["user_id"], uid);
  // The id the session reports must be the one on disk, because a later start reads the file.
  EXPECT_EQ(me["device_id"], read_file(app_dir() / "device_id"));
  EXPECT_EQ(settings_file()["last_account"], "alice");
  EXPECT_EQ(session_key(), *mk);
  // The login page remembers the password when its option is ticked.
  ASSERT_TRUE(call("remember_user", {{"login", "alice"}, {"name", ""}, {"password", "pw-one"}}));
  EXPECT_EQ(*store->read(kCredentialService, "alice"), "pw-one");

  EXPECT_EQ(*call("logout"), nullptr);
  EXPECT_EQ(*call("current_user"), nullptr);
  // Checked before the value is read: operator[] on a non-const Json inserts null for a missing
  // key, so the next comparison alone would also pass if the key had been removed.
  EXPECT_TRUE(settings_file().contains("last_account"));
  EXPECT_EQ(settings_file()["last_account"], nullptr);
  // The password is still in the store. What keeps autologin out is the last account, which logout
  // set to null; login_remembered below names the account itself and gets in.
  EXPECT_EQ(*call("try_autologin"), (Json{{"entered", false}}));

  auto remembered = call("login_remembered", {{"account", "alice"}});
  ASSERT_TRUE(remembered) << remembered.error();
  EXPECT_EQ((*remembered)["user_id"], uid);

  server.clear_requests();
  ASSERT_EQ(*call("change_password", {{"newPassword", "pw-two"}}), nullptr);
  // A password change keeps the running session: the login, user id and device id are the same as
  // before.
  EXPECT_EQ(*call("current_user"), me);
  // The same master key under the new password, bound by the unchanged signing key.
  const Json change = bodies("opaque/change_password/upload").at(0);
  auto rewrapped =
      account::unwrap_master_key(change["encrypted_master_key"].get<std::string>(), "pw-two");
  ASSERT_TRUE(rewrapped);
  EXPECT_EQ(*rewrapped, *mk);
  EXPECT_EQ(change["master_key_binding_sik_pub"], upload["master_key_binding_sik_pub"]);
  // The body names no login, unlike the registration's. The request runs under the session, which
  // already identifies the account.
  EXPECT_FALSE(change.contains("login"));

  EXPECT_EQ(error_of(login("alice", "pw-one")), kWrongCredentials);
  auto fresh = login("alice", "pw-two");
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(session_key(), *mk);
  // The server still publishes the identity from registration. A changed identity would look like
  // a different person to the contacts, so a password change must not touch it.
  auto bundle = post("get_prekey_bundle", {{"contact_login", "alice"}});
  ASSERT_TRUE(bundle);
  EXPECT_EQ((*bundle)["identity"]["ik"], published["x25519"]);
  EXPECT_EQ((*bundle)["identity"]["sik"], published["ed25519"]);
}

TEST_F(AuthTest, LoginAndLogoutStopThePreviousEventStream) {
  registered("erin", "pw");
  ASSERT_TRUE(login("erin", "pw"));
  ASSERT_TRUE(call("start_events"));
  EXPECT_TRUE(backend.event_stream->running());
  // No logout comes in between: this login replaces a live session and has to stop the stream that
  // belonged to it. It does not start a new one, so start_events is called again below.
  ASSERT_TRUE(login("erin", "pw"));
  EXPECT_FALSE(backend.event_stream->running());
  ASSERT_TRUE(call("start_events"));
  EXPECT_EQ(*call("logout"), nullptr);
  EXPECT_FALSE(backend.event_stream->running());
}

// ---- Login failures ---------------------------------------------------------------------------

TEST_F(AuthTest, WrongPasswordPostsStartAndFailedOnlyAndKeepsTheSession) {
  registered("bob", "right");
  registered("carol", "right");
  // Carol's session is the one that must survive bob's failed login.
  ASSERT_TRUE(login("carol", "right"));
  const Json before = *call("current_user");
  server.clear_requests();

  EXPECT_EQ(error_of(login("bob", "wrong")), kWrongCredentials);
  // There is no finish request. With a wrong password the OPAQUE client cannot complete the
  // exchange from the server's first reply, so the failure is found on this side and then reported
  // through login/failed.
  EXPECT_EQ(actions(), (std::vector<std::string>{"opaque/login/start", "opaque/login/failed"}));
  EXPECT_EQ(bodies("opaque/login/failed").at(0), (Json{{"login", "bob"}}));
  for (const auto& r : server.requests()) {
    // Carol is logged in at this moment, yet the requests for bob's login must not carry her token
    // or user id.
    EXPECT_FALSE(r.header("X-Session-Token")) << r.action;
    EXPECT_FALSE(r.header("X-User-Id")) << r.action;
  }
  EXPECT_EQ(*call("current_user"), before);

  // An unknown login fails in the same place and the same way.
  server.clear_requests();
  EXPECT_EQ(error_of(login("nobody", "x")), kWrongCredentials);
  EXPECT_EQ(actions(), (std::vector<std::string>{"opaque/login/start", "opaque/login/failed"}));
}

TEST_F(AuthTest, ServerThatSwapsTheAccountKeyIsRefused) {
  registered("dave", "pw");
  const Json upload = bodies("opaque/register/upload").at(0);
  const std::string wrapped = upload["encrypted_master_key"].get<std::string>();
  const std::string sig = upload["master_key_binding_sig"].get<std::string>();
  const std::string sik = upload["master_key_binding_sik_pub"].get<std::string>();

  // Another key, wrapped under the same password and validly bound by its own signing key.
  const auto other_key = account::generate_master_key();
  const std::string other_wrapped = account::wrap_master_key(other_key, "pw");
  // Signed for the same login, so this binding is valid in itself. It is refused only because it
  // does not belong with the other fields the server sends.
  const auto other_binding = *account::sign_master_key_binding(other_key, "dave", other_wrapped);
  std::string flipped_sig = sig;
  // One base64 character is exchanged for a different one: an A becomes B and everything else
  // becomes A. The text always changes, while its length and alphabet stay correct, so the
  // signature check has to find it.
  flipped_sig[3] = flipped_sig[3] == 'A' ? 'B' : 'A';

  const std::string prefix(kKeySubstitutionPrefix);
  struct Case {
    const char* name;
    Json fields;
    std::string error;  // exact, or a prefix when it ends with the substitution prefix
  };
  // The signing key that arrives is compared with the one derived from the unwrapped master key.
  // Replacing either of the two gives kSikMismatch, while a bad or absent signature gives just the
  // common prefix and a reason. The case with the wrong password also carries a signature that
  // does not match its wrapped key, yet its error is the failed unwrap, so unwrapping comes first.
  const std::vector<Case> cases = {
      {"other signing key", {{"master_key_binding_sik_pub", other_binding.sik_public}},
       prefix + std::string(account::kSikMismatch) + ")"},
      {"damaged signature", {{"master_key_binding_sig", flipped_sig}}, prefix},
      {"signature of another key", {{"master_key_binding_sig", other_binding.signature}}, prefix},
      {"binding fields missing",
       {{"master_key_binding_sig", nullptr}, {"master_key_binding_sik_pub", nullptr}}, prefix},
      {"another master key, same password", {{"encrypted_master_key", other_wrapped}},
       prefix + std::string(account::kSikMismatch) + ")"},
      {"whole other binding and key",
       {{"encrypted_master_key", other_wrapped}, {"master_key_binding_sig", other_binding.signature}},
       prefix + std::string(account::kSikMismatch) + ")"},
      {"key wrapped under another password",
       {{"encrypted_master_key", account::wrap_master_key(other_key, "not-pw")}},
       std::string(kMasterKeyUnwrapFailed)},
      {"no wrapped key", {{"encrypted_master_key", nullptr}}, std::string(kNoEncryptedMasterKey)},
  };
  // Registration left keys on disk. With the folder removed, a folder found after a refused login
  // could only have been made by that login.
  fs::remove_all(app_dir() / "crypto");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.set_login_reply_override("dave", c.fields);
    server.clear_requests();
    const std::string err = error_of(login("dave", "pw"));
    // Where the table gives just the prefix, the tail is the verifier's own wording and is not
    // fixed here; the test requires only the start and the closing bracket.
    if (c.error == prefix) {
      EXPECT_EQ(err.rfind(prefix, 0), 0u) << err;
      EXPECT_EQ(err.back(), ')');
    } else {
      EXPECT_EQ(err, c.error);
    }
    // Nothing after the finish: no recovery lookup, no enrolment, no session, no local keys.
    EXPECT_EQ(actions(), (std::vector<std::string>{"opaque/login/start", "opaque/login/finish"}));
    EXPECT_EQ(*call("current_user"), nullptr);
    EXPECT_FALSE(fs::exists(app_dir() / "crypto"));
  }
  // The control case: with the override gone the same account logs in, so the refusals came from
  // the replaced fields and not from a damaged account.
  server.set_login_reply_override("dave", nullptr);
  EXPECT_TRUE(login("dave", "pw"));
}

TEST_F(AuthTest, RefusedStartAndFinishRepliesGiveTheirTexts) {
  registered("fay", "pw");
  struct Case {
    const char* action;
    Json reply;
    std::string error;
  };
  // A refusal without an error text is named after its step, without the "opaque/" part. For the
  // response "***" the empty error is not compared; the loop asks the decoder for its text
  // instead.
  const std::vector<Case> cases = {
      {"opaque/login/start", {{"success", false}}, "login/start"},
      {"opaque/login/start", {{"success", false}, {"error", ""}}, ""},
      {"opaque/login/start", {{"success", "true"}, {"error", "нет"}}, "нет"},
      {"opaque/login/start", {{"success", true}}, std::string(kNoCredentialResponse)},
      {"opaque/login/start", {{"success", true}, {"credential_response", "***"}}, ""},
      {"opaque/login/finish", {{"success", false}}, "login/finish"},
      {"opaque/login/finish", {{"success", false}, {"error", "занято"}}, "занято"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.dump());
    server.clear_requests();
    // The fault answers with status 200, so the refusal sits in the body and passes the
    // transport's status check first.
    server.push_fault(c.action, Fault::status_reply(200, c.reply.dump()));
    const auto r = login("fay", "pw");
    ASSERT_FALSE(r);
    if (c.reply.contains("credential_response")) {
      // The decoder's own description of the fault.
      EXPECT_EQ(r.error(), codec::base64_decode("***").error());
    } else {
      EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_TRUE(server.requests("publish_public_key").empty());
  }
  EXPECT_EQ(*call("current_user"), nullptr);
}

// A login remembers nothing by itself, whatever "autologin" says: on a shared computer it
// would leave an automatic login behind for a user who never asked for one. Only the pages'
// remember_user (the login page's option, "Запомнить" after registering) remembers.
TEST_F(AuthTest, OnlyTheUsersChoiceRemembersAPassword) {
  if (!need_keyring()) GTEST_SKIP() << "no Secret Service";
  registered("gus", "pw");
  // A restart keeps the settings file and loses the session.
  const auto restart = [&] { clear_session(data); };
  // The null value stands for no settings file at all, the state of a new installation. The other
  // two write the option explicitly.
  for (const Json& autologin : {Json(), Json(true), Json(false)}) {
    SCOPED_TRACE(autologin.dump());
    if (autologin.is_null()) {
      fs::remove(app_dir() / "account_settings.json");
    } else {
      ASSERT_TRUE(call("set_autologin", {{"enabled", autologin}}));
    }
    ASSERT_TRUE(login("gus", "pw"));
    // The login does record the account name. It is the missing password that keeps autologin out
    // after the restart.
    EXPECT_EQ(settings_file()["last_account"], "gus");
    EXPECT_FALSE(store->read(kCredentialService, "gus"));
    EXPECT_EQ(*call("list_remembered"), Json::array());
    restart();
    EXPECT_EQ(*call("try_autologin"), (Json{{"entered", false}}));
    EXPECT_EQ(*call("current_user"), nullptr);
  }

  // With the option ticked, the page remembers it after the login, and autologin enters.
  ASSERT_TRUE(call("set_autologin", {{"enabled", true}}));
  ASSERT_TRUE(login("gus", "pw"));
  ASSERT_TRUE(call("remember_user", {{"login", "gus"}, {"name", ""}, {"password", "pw"}}));
  EXPECT_EQ(*store->read(kCredentialService, "gus"), "pw");
  restart();
  EXPECT_EQ(*call("try_autologin"), (Json{{"entered", true}}));
  EXPECT_EQ((*call("current_user"))["login"], "gus");

  // A later login leaves what was remembered as it was.
  ASSERT_TRUE(call("remember_user", {{"login", "gus"}, {"name", "Гус"}, {"password", "old"}}));
  ASSERT_TRUE(login("gus", "pw"));
  EXPECT_EQ(*store->read(kCredentialService, "gus"), "old");
  EXPECT_EQ(*call("list_remembered"), (Json::array({{{"login", "gus"}, {"name", "Гус"}}})));
}

TEST_F(AuthTest, AutologinTable) {
  if (!need_keyring()) GTEST_SKIP() << "no Secret Service";
  registered("hal", "pw");
  // Written straight to the store, so hal could always be entered; a case that does not enter is
  // stopped by its settings.
  ASSERT_TRUE(store->write(kCredentialService, "hal", "pw"));
  struct Case {
    const char* name;
    Json settings;
    bool entered;
    bool reads_store;
  };
  // Only the boolean false switches autologin off; a missing option or one of another type leaves
  // it on. The last column separates two ways of not entering: bad settings end the attempt before
  // the store is read, whereas "ghost" is looked up and has no password.
  const std::vector<Case> cases = {
      {"autologin off", {{"autologin", false}, {"last_account", "hal"}}, false, false},
      {"no last account", {{"autologin", true}}, false, false},
      {"null last account", {{"last_account", nullptr}}, false, false},
      {"empty last account", {{"last_account", ""}}, false, false},
      {"numeric last account", {{"last_account", 5}}, false, false},
      {"no stored password", {{"last_account", "ghost"}}, false, true},
      {"autologin as text", {{"autologin", "no"}, {"last_account", "hal"}}, true, true},
      {"autologin absent", {{"last_account", "hal"}}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_session(data);
    // The whole settings object is replaced, so no field of the previous case is left over.
    save_account_settings(backend.config.data_dir, c.settings);
    server.clear_requests();
    store->reads = 0;
    EXPECT_EQ(*call("try_autologin"), (Json{{"entered", c.entered}}));
    EXPECT_EQ(store->reads > 0, c.reads_store);
    if (!c.entered) {
      // Without a usable account and password nothing may be sent, not even the first step of a
      // login.
      EXPECT_TRUE(server.requests().empty());
      EXPECT_EQ(*call("current_user"), nullptr);
    }
  }
  // No settings file at all.
  fs::remove(app_dir() / "account_settings.json");
  EXPECT_EQ(*call("try_autologin"), (Json{{"entered", false}}));

  EXPECT_EQ(error_of(call("login_remembered", {{"account", "ghost"}})), kNoSavedPassword);
  server.clear_requests();
  // The command's argument is called "account", so a call with "login" counts as a missing
  // argument. It is refused by name before anything is sent, although hal has a stored password.
  const auto wrong_key = call("login_remembered", {{"login", "hal"}});
  ASSERT_FALSE(wrong_key);
  EXPECT_EQ(wrong_key.error(), invalid_argument_text("login_remembered", "account", "текст"));
  EXPECT_TRUE(server.requests().empty());
}

// ---- The devserver's side of the handshake ----------------------------------------------------

TEST_F(AuthTest, DevserverLoginStatesServeOneFinishAndPublicationsMustVerify) {
  registered("quinn", "pw");
  auto http = shared_http_client();
  // Plays the client's first step by hand, as a device without token or user id. It returns the
  // client's secret state together with the reply, because login_finish needs both from the same
  // attempt.
  auto start_for = [&](const std::string& who, std::string_view password) {
    auto start = orvanta_core::login_start(orvanta_core::as_bytes(password));
    auto reply = post_action(*http, "opaque/login/start",
                             {{"login", who}, {"credential_request", codec::base64_encode(start.request)}},
                             "dev-x", std::nullopt, std::nullopt, options());
    EXPECT_TRUE(reply);
    return std::make_pair(std::move(start), reply ? *reply : Json());
  };

  auto [start, reply] = start_for("quinn", "pw");
  // An unknown login is answered in the same shape.
  auto [ghost_start, ghost] = start_for("ghost", "pw");
  // A response of another length, or one without a state id, would tell the client that the
  // account does not exist before any password was checked.
  EXPECT_EQ(ghost["credential_response"].get<std::string>().size(),
            reply["credential_response"].get<std::string>().size());
  EXPECT_TRUE(ghost["state_id"].is_string());

  // The finish is computed once and its body kept, so the same valid bytes can be sent twice. The
  // first must open a session, the second must be refused because the state was used up.
  auto fin = orvanta_core::login_finish(orvanta_core::as_bytes("pw"), start.state.view(),
                                        *codec::base64_decode(reply["credential_response"].get<std::string>()));
  ASSERT_TRUE(fin);
  const Json body = {{"state_id", reply["state_id"]},
                     {"credential_finalization", codec::base64_encode(fin->finalization)}};
  auto first = post_action(*http, "opaque/login/finish", body, "dev-x", std::nullopt, std::nullopt, options());
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["success"], true);
  EXPECT_TRUE((*first)["session_token"].is_string());
  auto replay = post_action(*http, "opaque/login/finish", body, "dev-x", std::nullopt, std::nullopt, options());
  ASSERT_TRUE(replay);
  EXPECT_EQ((*replay)["success"], false);

  // A wrong finalization burns its state as well.
  auto [start2, reply2] = start_for("quinn", "pw");
  // The state id is real and only the finalization is made up, so the first answer is about the
  // password. The second answer to the same body is about an unknown state, which shows that the
  // failed attempt consumed it.
  Json bad = {{"state_id", reply2["state_id"]},
              {"credential_finalization", codec::base64_encode(orvanta_core::Bytes(64, 7))}};
  EXPECT_EQ(server_error_text(*post_action(*http, "opaque/login/finish", bad, "dev-x", std::nullopt,
                                           std::nullopt, options()), ""),
            "Неверный логин или пароль");
  EXPECT_EQ(server_error_text(*post_action(*http, "opaque/login/finish", bad, "dev-x", std::nullopt,
                                           std::nullopt, options()), ""),
            "Вход не начат или устарел");

  // Publications whose signatures do not verify are refused.
  ASSERT_TRUE(login("quinn", "pw"));
  Json identity = bodies("publish_public_key").back();
  Json device = bodies("register_device").back();
  // The sixth character is changed within the base64 alphabet, so the server receives well-formed
  // text that simply does not verify.
  auto flip = [](Json& j, const char* key) {
    std::string v = j[key].get<std::string>();
    v[5] = v[5] == 'A' ? 'B' : 'A';
    j[key] = v;
  };
  flip(identity, "signature");
  flip(device, "dev_ik_signature");
  // Both bodies are copies of publications the server accepted during the login, with one
  // character altered, so the signature is the only possible ground for refusing them.
  EXPECT_FALSE(post("publish_public_key", identity));
  EXPECT_FALSE(post("register_device", device));
}

// ---- Logout -----------------------------------------------------------------------------------

TEST_F(AuthTest, LogoutCases) {
  // Nobody logged in: no request, and the last account is forgotten all the same.
  save_account_settings(backend.config.data_dir, {{"autologin", false}, {"last_account", "x"}});
  EXPECT_EQ(*call("logout"), nullptr);
  EXPECT_TRUE(server.requests().empty());
  // The other settings are kept: logout clears the last account and leaves the autologin option as
  // the user set it.
  EXPECT_EQ(settings_file(), (Json{{"autologin", false}, {"last_account", nullptr}}));

  registered("ida", "pw");
  // The server may refuse in the body, answer 401 or answer 500. In each case the user must still
  // end up logged out on this device.
  for (const Fault& f : {Fault::status_reply(200, R"({"success":false})"), Fault::status_reply(401),
                         Fault::status_reply(500)}) {
    ASSERT_TRUE(login("ida", "pw"));
    server.push_fault("logout_current", f);
    EXPECT_EQ(*call("logout"), nullptr);
    EXPECT_EQ(*call("current_user"), nullptr);
  }
  // The token is ended on the server.
  ASSERT_TRUE(login("ida", "pw"));
  // The context is taken before the logout, which clears the session. Its token is then used once
  // more to show that the server no longer accepts it.
  const auto ctx = context();
  EXPECT_EQ(*call("logout"), nullptr);
  auto after = run(post_session(backend.config, ctx, "info", Json::object()));
  EXPECT_EQ(error_of(after), kRelogin);
}

TEST_F(AuthTest, LoginRemovesQueueWritesThatNeverFinished) {
  registered("tia", "pw");
  ASSERT_TRUE(login("tia", "pw"));
  // The folder name needs the device id, which current_user reports only while logged in, so the
  // path is worked out before the logout.
  auto dir = device_store_dir(backend.config.data_dir, "tia", (*call("current_user"))["device_id"].get<std::string>());
  ASSERT_TRUE(dir);
  EXPECT_EQ(*call("logout"), nullptr);
  // Temporary files of killed writes, an hour old; a write of a minute ago and the entries stay.
  const std::vector<fs::path> stale = {*dir / "pending" / "m1.tmp", *dir / "archive_pending" / "000001-a.tmp"};
  const std::vector<fs::path> kept = {*dir / "archive_pending" / "000002-b.tmp", *dir / "pending" / "m2.json",
                                      *dir / "archive_pending" / "000003-c.json"};
  for (const auto& p : stale) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "half";
    // The stream is a temporary and has closed by the end of its statement. Setting the time has
    // to come after that, as a later write would make the file new again.
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  for (const auto& p : kept) {
    std::ofstream(p) << "x";
    // The queue entries are made an hour old too, while the .tmp file keeps its fresh time. This
    // shows that a file is removed only when it is both temporary and old.
    if (p.extension() == ".json") fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  ASSERT_TRUE(login("tia", "pw"));
  for (const auto& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
}

TEST_F(AuthTest, LogoutKeepsASessionThatReplacedItsOwnMeanwhile) {
  registered("uma", "pw");
  registered("vic", "pw");
  ASSERT_TRUE(login("uma", "pw"));
  // The logout request is held at the server while another account logs in.
  server.push_fault("logout_current", Fault::hold());
  // The promise is shared with the responder, so an answer that arrives after an early return from
  // the test still has a valid place to go.
  auto done = std::make_shared<std::promise<Result<Json>>>();
  auto logged_out = done->get_future();
  Responder r([done](Result<Json> v) { done->set_value(std::move(v)); });
  // Each registration ended its own server session, so the log already holds logout_current
  // requests. The loop waits for one more than this count.
  const std::size_t before = server.requests("logout_current").size();
  ASSERT_TRUE(dispatcher.dispatch_command("logout", Json::object(), r));
  // At most 6000 waits of 10 ms, about a minute. Going on before the request has arrived would let
  // vic log in first, and then the logout would not be the older operation.
  for (int i = 0; i < 6000 && server.requests("logout_current").size() == before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(server.requests("logout_current").size(), before + 1);
  ASSERT_TRUE(login("vic", "pw"));
  // The logout must still be waiting here; otherwise the test would not cover a session replaced
  // in the middle of it.
  EXPECT_EQ(logged_out.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  server.release_held("logout_current");
  ASSERT_EQ(logged_out.wait_for(testing::kAnswerWait), std::future_status::ready);
  EXPECT_EQ(*logged_out.get(), nullptr);
  // After its reply the logout may clear only the session it started with. Clearing whatever is
  // current would log vic out.
  EXPECT_EQ((*call("current_user"))["login"], "vic");
}

// ---- Device recovery and enrolment ------------------------------------------------------------

TEST_F(AuthTest, FreshInstallationRestoresTheDeviceAndASecondOneEnrolsItsOwn) {
  registered("jo", "pw");
  const std::string first_id = read_file(app_dir() / "device_id");
  const fs::path first_dir = *device_store_dir(backend.config.data_dir, "jo", first_id);
  // The sealed bytes are kept in memory because the folder is deleted below; they are opened later
  // to compare the keys before and after.
  const std::string first_prekeys = read_file(first_dir / "prekeys.bin");
  ASSERT_FALSE(first_prekeys.empty());

  // The recovery record as registration stored it.
  const Json put = bodies("user_blob_put").at(0);
  EXPECT_EQ(put["kind"], "device_recovery");
  EXPECT_EQ(put["nonce"], "v1");
  // Version 0 means that no record is expected to exist yet. The login below finds version 1 and
  // sends that instead.
  EXPECT_EQ(put["expected_version"], 0);
  const auto sealed = codec::base64_decode(put["ciphertext"].get<std::string>());
  ASSERT_TRUE(sealed);
  EXPECT_GE(sealed->size(), 12u + 16u);

  // A fresh installation: an empty application-data directory.
  fs::remove_all(app_dir());
  server.clear_requests();
  ASSERT_TRUE(login("jo", "pw"));
  // The id on disk is the old one again, so the server sees the same device and not a second one.
  EXPECT_EQ(read_file(app_dir() / "device_id"), first_id);
  EXPECT_EQ((*call("current_user"))["device_id"], first_id);

  // The handshake and the recovery lookup carry the newly made id, everything after it the
  // restored one.
  const auto lookup = server.requests("user_blob_get");
  ASSERT_FALSE(lookup.empty());
  // The first lookup shows the id made for the empty folder. It has to differ from the old id, or
  // the check of the headers below would prove nothing.
  const std::string made_id = *lookup.front().header("X-Device-ID");
  EXPECT_NE(made_id, first_id);
  for (const auto& r : server.requests()) {
    const std::string device = *r.header("X-Device-ID");
    if (r.action.starts_with("opaque/")) {
      EXPECT_EQ(device, made_id) << r.action;
    } else if (r.action != "user_blob_get") {
      EXPECT_EQ(device, first_id) << r.action;
    }
  }
  EXPECT_EQ(server.requests("user_blob_get").size(), 2u);  // the lookup, then the save's read
  EXPECT_EQ(bodies("user_blob_put").at(0)["expected_version"], 1);

  // The one-time prekeys are the restored ones: the server still holds them, so no top-up.
  EXPECT_TRUE(server.requests("upload_one_time_prekeys").empty());
  const auto key = session_key();
  auto old_store = orvanta_core::storage::open_value(
      key, orvanta_core::storage::kPreKeysLabel,
      orvanta_core::as_bytes(first_prekeys));
  ASSERT_TRUE(old_store);
  Json restored;
  {
    // The block ends the lock as soon as the export is taken, so the commands further down can
    // lock the session themselves.
    auto s = data.session.lock();
    restored = orvanta_core::client::export_prekeys(*(*s)->client);
  }
  EXPECT_EQ(restored["opks"], (*old_store)["opks"]);
  // The record registration wrote opens to exactly the device id and the prekey store.
  auto record = orvanta_core::storage::open_value(key, orvanta_core::storage::kDeviceRecoveryLabel,
                                                  *sealed);
  ASSERT_TRUE(record);
  EXPECT_EQ(*record, (Json{{"device_id", first_id}, {"prekeys", *old_store}}));

  // A second installation whose device id file exists already enrols as its own device.
  EXPECT_EQ(*call("logout"), nullptr);
  const fs::path second_home = data_home / "second";
  fs::create_directories(second_home / "com.orvanta.messenger");
  const std::string second_id(32, 'b');
  std::ofstream(second_home / "com.orvanta.messenger" / "device_id") << second_id;
  // Moving the data folder turns the same back end into a second installation. The first one's
  // files are left alone.
  backend.config.data_dir = DataDir{second_home / "com.orvanta.messenger"};
  server.clear_requests();
  ASSERT_TRUE(login("jo", "pw"));
  EXPECT_EQ((*call("current_user"))["device_id"], second_id);
  // An existing device id means this is not a new installation, so the recovery lookup is left out
  // and the account's other device is not taken over.
  EXPECT_EQ(server.requests("user_blob_get").size(), 1u);  // only the save's read
  // A device new to the server has no one-time prekeys there, so a full batch goes up, in contrast
  // to the restored device above.
  EXPECT_EQ(bodies("upload_one_time_prekeys").at(0)["prekeys"].size(), kPrekeyTopUpSize);

  auto bundle = post("get_prekey_bundle", {{"contact_login", "jo"}});
  ASSERT_TRUE(bundle) << bundle.error();
  std::set<std::string> ids;
  std::set<int64_t> opks;
  for (const auto& d : (*bundle)["devices"]) {
    ids.insert(d["device_id"].get<std::string>());
    opks.insert(d["opk_id"].get<int64_t>());
  }
  // Both devices are in the bundle: the second enrolment added one and did not replace the first.
  EXPECT_EQ(ids, (std::set<std::string>{first_id, second_id}));
  // Each one-time prekey is handed out once.
  auto again = post("get_prekey_bundle", {{"contact_login", "jo"}});
  ASSERT_TRUE(again);
  for (const auto& d : (*again)["devices"]) EXPECT_FALSE(opks.contains(d["opk_id"].get<int64_t>()));
}

TEST_F(AuthTest, UnreadableRecoveryRecordMeansANewDevice) {
  registered("kim", "pw");
  const std::string first_id = read_file(app_dir() / "device_id");
  // This login saves the recovery record a second time. Registration made version 1 and this makes
  // version 2, which is why the write below expects 2.
  ASSERT_TRUE(login("kim", "pw"));
  // Replace the record by one sealed under another key.
  const Json junk = orvanta_core::codec::base64_encode(orvanta_core::storage::seal_value(
      account::generate_master_key(), orvanta_core::storage::kDeviceRecoveryLabel,
      Json{{"device_id", "evil"}}));
  ASSERT_TRUE(post("user_blob_put", {{"kind", "device_recovery"}, {"ciphertext", junk},
                                     {"nonce", "v1"}, {"expected_version", 2}}));
  ASSERT_EQ(*call("logout"), nullptr);
  fs::remove_all(app_dir());
  ASSERT_TRUE(login("kim", "pw"));
  const std::string id = read_file(app_dir() / "device_id");
  // The new id is neither the old one nor the one inside the planted record: a record that does
  // not open is ignored as a whole and the login still succeeds.
  EXPECT_NE(id, first_id);
  EXPECT_NE(id, "evil");
  EXPECT_EQ((*call("current_user"))["device_id"], id);
}

// enroll runs the enrolment of a new client of the logged-in account directly.
class EnrolTest : public AuthTest {
 protected:
  void SetUp() override {
    AuthTest::SetUp();
    registered("lee", "pw");
    auto in = login("lee", "pw");
    // A fatal failure in SetUp keeps the test body from running, so the tests can rely on a live
    // session for context() and session_key().
    ASSERT_TRUE(in) << in.error();
  }
  AppResult<void> enroll() {
    const auto ctx = context();
    // The client is new but uses the session's master key and device id, so the server sees the
    // same device enrolling again. It works on the same device folder as the login did.
    auto c = orvanta_core::client::init_client(session_key(), ctx.device_id, ctx.login,
                                               ctx.user_id, std::nullopt);
    EXPECT_TRUE(c);
    return run(enroll_device(backend, *c, *device_store_dir(backend.config.data_dir, ctx.login, ctx.device_id), ctx));
  }
};

TEST_F(EnrolTest, OneTimePrekeyCountTable) {
  struct Case {
    Json reply;
    bool uploads;
  };
  // The border is 30: 30 keys are enough and 29 bring an upload. The count is used even when
  // success is false, as with 50. Anything but an integer counts as no keys, including the text
  // "30" and 30.0, which JSON holds as floating point.
  const std::vector<Case> cases = {
      {{{"success", true}, {"count", 30}}, false},
      {{{"success", true}, {"count", 31}}, false},
      {{{"success", false}, {"count", 50}}, false},
      {{{"success", true}, {"count", 29}}, true},
      {{{"success", true}}, true},
      {{{"success", true}, {"count", "30"}}, true},
      {{{"success", true}, {"count", -1}}, true},
      {{{"success", true}, {"count", 30.5}}, true},
      {{{"success", true}, {"count", 30.0}}, true},
      {{{"success", true}, {"count", nullptr}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.dump());
    server.set_reply("get_one_time_prekey_count", Reply::json(c.reply));
    server.clear_requests();
    ASSERT_TRUE(enroll());
    // Four requests are made in every case: identity, device, signed prekey and count. The upload
    // is the fifth.
    EXPECT_EQ(actions().size(), c.uploads ? 5u : 4u);
    const auto uploads = bodies("upload_one_time_prekeys");
    ASSERT_EQ(uploads.size(), c.uploads ? 1u : 0u);
    if (c.uploads) {
      EXPECT_EQ(uploads[0]["prekeys"].size(), 100u);
    }
  }
}

TEST_F(EnrolTest, StepsRunInOrderAndTheFirstFailureStops) {
  server.clear_requests();
  ASSERT_TRUE(enroll());
  // There is no upload at the end, because the login in SetUp already left enough one-time prekeys
  // on the server.
  EXPECT_EQ(actions(), (std::vector<std::string>{"publish_public_key", "register_device",
                                                 "upload_signed_prekey", "get_one_time_prekey_count"}));
  EXPECT_EQ(bodies("register_device").at(0)["device_label"], "Orvanta Desktop");

  struct Case {
    const char* action;
    std::string reply;
    std::string error;
  };
  // An error text from the server is passed on, even an empty one; without it the error is the
  // name of the action. The text "true" is not accepted as success.
  const std::vector<Case> cases = {
      {"publish_public_key", R"({"success":false})", "publish_public_key"},
      {"register_device", R"({"success":false})", "register_device"},
      {"register_device", R"({"success":false,"error":""})", ""},
      {"register_device", R"({"success":"true"})", "register_device"},
      {"upload_signed_prekey", R"({"success":false,"error":"нет"})", "нет"},
  };
  const std::vector<std::string> order = {"publish_public_key", "register_device",
                                          "upload_signed_prekey", "get_one_time_prekey_count"};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.reply);
    server.clear_requests();
    server.push_fault(c.action, Fault::status_reply(200, c.reply));
    auto r = enroll();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    const auto seen = actions();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), c.action);  // nothing after the failed step
    // What was sent must be the beginning of the full sequence. When register_device fails, seen
    // holds publish_public_key and register_device, and it is compared with the first two entries
    // of order.
    EXPECT_EQ(seen, std::vector<std::string>(order.begin(), order.begin() + static_cast<long>(seen.size())));
  }

  // A count reply refused with a status ends the enrolment with the request's text.
  server.clear_requests();
  // Unlike an odd count in a good reply, which is read as no keys, a failed request stops the
  // enrolment and brings no upload.
  server.push_fault("get_one_time_prekey_count", Fault::status_reply(500));
  auto r = enroll();
  ASSERT_FALSE(r);
  EXPECT_TRUE(server.requests("upload_one_time_prekeys").empty());

  // At login, a failed enrolment fails the login and installs nothing.
  EXPECT_EQ(*call("logout"), nullptr);
  server.clear_requests();
  server.push_fault("register_device", Fault::status_reply(200, R"({"success":false})"));
  EXPECT_EQ(error_of(login("lee", "pw")), "register_device");
  EXPECT_EQ(*call("current_user"), nullptr);
  // The steps after the refused one are missing here as well, and no recovery record is saved for
  // a device that was not enrolled.
  EXPECT_TRUE(server.requests("upload_signed_prekey").empty());
  EXPECT_TRUE(server.requests("user_blob_put").empty());
}

// ---- White space ------------------------------------------------------------------------------

TEST_F(AuthTest, WhiteSpaceTable) {
  // The table goes beyond ASCII with the no-break space U+00A0 and the ideographic space U+3000.
  // The last entry shows that white space at the end counts too.
  const std::vector<std::string> spaced = {"a b", "a\tb", "a\u00A0b", "a\u3000b", "a\n"};
  for (const auto& bad : spaced) {
    SCOPED_TRACE(bad);
    // The folder is removed for each text, so the device_id file found below was made by these
    // refused registrations.
    fs::remove_all(app_dir());
    server.clear_requests();
    // Each call has one bad field among good ones, so each of the three fields has to be checked
    // on its own.
    const Json cases[] = {
        {{"login", bad}, {"username", "n"}, {"password", "p"}},
        {{"login", "l"}, {"username", bad}, {"password", "p"}},
        {{"login", "l"}, {"username", "n"}, {"password", bad}},
    };
    for (const auto& args : cases) {
      EXPECT_EQ(error_of(call("register", args)), kRegisterWhiteSpace);
    }
    EXPECT_TRUE(server.requests().empty());
    // The device id comes first, whatever the checks say.
    EXPECT_TRUE(fs::exists(app_dir() / "device_id"));

    // Name and password: refused before the session is looked at.
    EXPECT_EQ(error_of(call("change_name", {{"name", bad}})), kNameWhiteSpace);
    // Nobody is logged in here. Receiving the white space error and not kNotLoggedIn is what shows
    // the order of the two checks.
    EXPECT_EQ(error_of(call("change_password", {{"newPassword", bad}})), kPasswordWhiteSpace);
  }
  // change_name also refuses an empty name. Registration accepts one and puts the login in its
  // place, as checked further down.
  for (const std::string name : {"", " ", "\t", "\u00A0"}) {
    EXPECT_EQ(error_of(call("change_name", {{"name", name}})), kNameWhiteSpace);
  }
  // Texts that pass the checks reach the session guard.
  EXPECT_EQ(error_of(call("change_name", {{"name", "x"}})), kNotLoggedIn);
  // An empty new password passes the white space check and stops only at the missing session; with
  // a session it is accepted, as the end of this test shows.
  EXPECT_EQ(error_of(call("change_password", {{"newPassword", ""}})), kNotLoggedIn);
  EXPECT_EQ(error_of(call("settings_init")), kNotLoggedIn);

  // An empty user name registers under the login in all three OPAQUE requests; an empty
  // password is the server's business, not the back end's.
  server.clear_requests();
  auto r = register_account("mo", "", "");
  ASSERT_TRUE(r) << r.error();
  // The three requests have to agree on the name, so the replacement by the login must happen
  // before the first of them.
  for (const char* action : {"opaque/register/start", "opaque/register/finish", "opaque/register/upload"}) {
    EXPECT_EQ(bodies(action).at(0)["username"], "mo") << action;
  }
  ASSERT_TRUE(login("mo", ""));
  EXPECT_EQ(*call("change_password", {{"newPassword", ""}}), nullptr);
  EXPECT_EQ(*call("change_name", {{"name", "M"}}), nullptr);
}

// ---- Registration failures ----------------------------------------------------------------------

TEST_F(AuthTest, RegistrationRepliesTable) {
  struct Case {
    const char* action;
    std::string reply;
    std::string error;
  };
  // A server_response of the wrong type is treated like a missing one. As at login, the fallback
  // text is the step without "opaque/".
  const std::vector<Case> cases = {
      {"opaque/register/start", R"({"success":false})", "register/start"},
      {"opaque/register/start", R"({"success":false,"error":"Логин уже занят"})", "Логин уже занят"},
      {"opaque/register/finish", R"({"success":false})", "register/finish"},
      {"opaque/register/finish", R"({"success":true,"server_response":5})", std::string(kNoServerResponse)},
      {"opaque/register/finish", R"({"success":true})", std::string(kNoServerResponse)},
      {"opaque/register/upload", R"({"success":false})", "register/upload"},
      {"opaque/register/upload", R"({"success":false,"error":""})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.reply);
    server.clear_requests();
    // The fault takes the place of the server's own handling of that one request. No case gets as
    // far as creating the account, so the login "ned" is still free after the loop.
    server.push_fault(c.action, Fault::status_reply(200, c.reply));
    EXPECT_EQ(error_of(register_account("ned", "pw")), c.error);
    EXPECT_TRUE(server.requests("publish_public_key").empty());
  }
  // The real server refuses a taken login, and a session from before survives a failed
  // registration, while a successful one ends it.
  registered("ned", "pw");
  ASSERT_TRUE(login("ned", "pw"));
  EXPECT_EQ(error_of(register_account("ned", "pw")), "Логин уже занят");
  // The refused registration was made with a live session, which must be left alone. Only the
  // successful one on the next line logs the user out.
  EXPECT_EQ((*call("current_user"))["login"], "ned");
  registered("ned2", "pw");
  EXPECT_EQ(*call("current_user"), nullptr);
}

// ---- Profile ----------------------------------------------------------------------------------

TEST_F(AuthTest, SettingsInitAndChangeName) {
  registered("ola", "pw");
  ASSERT_TRUE(login("ola", "pw"));
  EXPECT_EQ(*call("settings_init"), (Json{{"avatar", nullptr}, {"username", "ola"}}));
  EXPECT_EQ(*call("change_name", {{"name", "Оля"}}), nullptr);
  EXPECT_EQ((*call("settings_init"))["username"], "Оля");

  const std::string avatar = codec::base64_encode(orvanta_core::as_bytes("jpeg"));
  struct Case {
    std::string info;
    std::string avatar_reply;
    Json expected;
  };
  // The two replies are judged differently. The user name is taken from info whatever its success
  // field says, and becomes empty when it is missing or no text. The avatar needs success to be
  // the boolean true and a value that is valid base64; otherwise it is null.
  const std::vector<Case> cases = {
      {R"({})", R"({"success":false})", {{"avatar", nullptr}, {"username", ""}}},
      {R"({"success":false,"username":"u"})", R"({"success":true})", {{"avatar", nullptr}, {"username", "u"}}},
      {R"({"username":5})", R"({"success":true,"avatar":")" + avatar + R"("})",
       {{"avatar", avatar}, {"username", ""}}},
      {R"({"username":"u"})", R"({"success":true,"avatar":"<svg onload=x>"})",
       {{"avatar", nullptr}, {"username", "u"}}},
      {R"({"username":"u"})", R"({"success":"true","avatar":")" + avatar + R"("})",
       {{"avatar", nullptr}, {"username", "u"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.info + " " + c.avatar_reply);
    // One fault is queued for each of the two requests that settings_init makes, so each case
    // controls both replies.
    server.push_fault("info", Fault::status_reply(200, c.info));
    server.push_fault("get_avatar", Fault::status_reply(200, c.avatar_reply));
    EXPECT_EQ(*call("settings_init"), c.expected);
  }
  // A failed avatar request costs only the picture, while a failed info request, as below, fails
  // the whole command.
  server.push_fault("get_avatar", Fault::status_reply(500));
  EXPECT_EQ((*call("settings_init"))["avatar"], nullptr);
  server.push_fault("info", Fault::status_reply(500, R"({"error":"сломано"})"));
  EXPECT_EQ(error_of(call("settings_init")), "сервер 500: сломано");

  server.clear_requests();
  server.push_fault("update_profile", Fault::status_reply(200, R"({"success":false})"));
  EXPECT_EQ(error_of(call("change_name", {{"name", "Z"}})), "update_profile");
  // The body holds only the user name, so changing the name cannot touch the avatar, which goes
  // through the same action.
  EXPECT_EQ(bodies("update_profile").at(0), (Json{{"username", "Z"}}));
  server.push_fault("update_profile", Fault::status_reply(200, R"({"success":false,"error":""})"));
  EXPECT_EQ(error_of(call("change_name", {{"name", "Z"}})), "");
  const std::string long_name(200, 'n');
  EXPECT_EQ(*call("change_name", {{"name", long_name}}), nullptr);
}

TEST_F(AuthTest, PasswordChangeReplies) {
  registered("pat", "pw");
  ASSERT_TRUE(login("pat", "pw"));
  struct Case {
    const char* action;
    std::string reply;
    std::string error;
  };
  // As in the login and registration tables, a refusal without text is named after its step, and a
  // first reply that lacks the server's response has its own error.
  const std::vector<Case> cases = {
      {"opaque/change_password/get_server_response", R"({"success":false})",
       "change_password/get_server_response"},
      {"opaque/change_password/get_server_response", R"({"success":true})",
       std::string(kNoServerResponse)},
      {"opaque/change_password/upload", R"({"success":false})", "change_password/upload"},
      {"opaque/change_password/upload", R"({"success":false,"error":"нет"})", "нет"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.reply);
    server.push_fault(c.action, Fault::status_reply(200, c.reply));
    EXPECT_EQ(error_of(call("change_password", {{"newPassword", "new"}})), c.error);
  }
  // Nothing changed: the old password still works.
  ASSERT_EQ(*call("logout"), nullptr);
  ASSERT_TRUE(login("pat", "pw"));

  // Two changes to the same password wrap the key afresh each time.
  server.clear_requests();
  ASSERT_EQ(*call("change_password", {{"newPassword", "same"}}), nullptr);
  ASSERT_EQ(*call("change_password", {{"newPassword", "same"}}), nullptr);
  const auto uploads = bodies("opaque/change_password/upload");
  ASSERT_EQ(uploads.size(), 2u);
  // Each wrap uses fresh randomness, so the same key under the same password gives different text.
  // Equal texts would let the server see that the password had not changed.
  EXPECT_NE(uploads[0]["encrypted_master_key"], uploads[1]["encrypted_master_key"]);
  for (const auto& r : server.requests()) EXPECT_TRUE(r.header("X-Session-Token")) << r.action;
}

// Keys are on disk before anything that names them reaches the server.
TEST_F(EnrolTest, KeysThatCannotBeSavedAreNeverPublished) {
  const auto ctx = context();
  const fs::path dir = *device_store_dir(backend.config.data_dir, ctx.login, ctx.device_id);
  // The file is replaced by a folder that is not empty, so neither writing to that path nor
  // renaming a finished file onto it can succeed.
  fs::remove_all(dir / "prekeys.bin");
  fs::create_directories(dir / "prekeys.bin" / "x");  // the store's file cannot be written
  server.clear_requests();
  auto r = enroll();
  ASSERT_FALSE(r);
  // Only the beginning is compared, since the rest of the text depends on the cause. The code
  // Local marks the fault as one of this device and not of the server.
  EXPECT_TRUE(r.error().text.starts_with(kKeysNotSaved)) << r.error();
  EXPECT_EQ(r.error().code, ErrorCode::Local);
  // These three requests would announce this device's keys. The identity is not in the list, as it
  // comes from the master key and not from the prekey file.
  EXPECT_TRUE(server.requests("register_device").empty());
  EXPECT_TRUE(server.requests("upload_signed_prekey").empty());
  EXPECT_TRUE(server.requests("upload_one_time_prekeys").empty());

  // A login fails the same way and keeps nobody logged in.
  ASSERT_EQ(*call("logout"), nullptr);
  server.clear_requests();
  // The damaged path is still in place, so the login meets the same fault inside its enrolment and
  // must not install a session.
  EXPECT_TRUE(error_of(login("lee", "pw")).starts_with(kKeysNotSaved));
  EXPECT_TRUE(server.requests("register_device").empty());
  EXPECT_EQ(*call("current_user"), nullptr);
}

TEST_F(EnrolTest, ARestartReadsBackThePublishedKeys) {
  const auto ctx = context();
  // Both values come from the live session, so they are taken before the logout. The master key is
  // needed later to open the store.
  const auto key = session_key();
  ASSERT_EQ(*call("logout"), nullptr);
  // A count of 0 forces an upload during the login; with the real count the server would have
  // enough keys and there would be nothing to compare.
  server.set_reply("get_one_time_prekey_count", Reply::json({{"success", true}, {"count", 0}}));
  server.clear_requests();
  ASSERT_TRUE(login("lee", "pw"));
  const auto published = bodies("upload_one_time_prekeys");
  ASSERT_EQ(published.size(), 1u);
  const auto spk = bodies("upload_signed_prekey");
  ASSERT_EQ(spk.size(), 1u);

  // What a restart finds on disk holds the private half of every published key.
  const auto stored = load_prekeys(*device_store_dir(backend.config.data_dir, ctx.login, ctx.device_id), key);
  ASSERT_TRUE(stored);
  // Keyed by id, so each published key is matched with its own stored entry whatever the order.
  // The store may hold more keys than this upload; only the published ones have to be found.
  std::map<int64_t, std::string> on_disk;
  for (const auto& k : (*stored)["opks"]) on_disk[k["key_id"].get<int64_t>()] = k["pub"].get<std::string>();
  for (const auto& p : published[0]["prekeys"]) {
    const auto it = on_disk.find(p["opk_id"].get<int64_t>());
    ASSERT_NE(it, on_disk.end()) << p.dump();
    EXPECT_EQ(it->second, p["public_key"].get<std::string>());
  }
  // The signed prekey is a single entry and is compared directly. If disk and server differed
  // here, messages started with the published key could not be opened after a restart.
  EXPECT_EQ((*stored)["spk"]["pub"], spk[0]["public_key"]) << spk[0].dump();
}

}  // namespace
}  // namespace orvanta
