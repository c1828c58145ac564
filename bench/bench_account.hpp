// bench_account: a logged-in back end with real core keys against an in-process devserver,
// for benchmarks that run commands directly.
//
//   Account alice(server, home, "alice");
//   Json reply = alice.post("update_profile", {{"avatar", text}});
//   Json out = alice.run(orvanta::open_story, "open_story", {{"userId", 2}});
#pragma once

#include "orvanta/lib.hpp"
#include "net/session_post.hpp"
#include "store/storage.hpp"
#include "orvanta_devserver/server.hpp"

#include "bench_home.hpp"

#include "orvanta_core/client.hpp"
#include "orvanta_core/primitives.hpp"

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvanta_bench {

using orvanta::Json;

// Account is one logged-in back end with real core keys.
struct Account {
  // Builds the account in a fixed order: the server session first, then the keys and client, then
  // the local session, and last the post that publishes the identity. A client that cannot be made
  // throws.
  Account(orvanta_devserver::Server& server, const std::filesystem::path& home, const std::string& login)
      : user(server.create_user_session(login)),
        backend{data, orvanta::shared_runtime(), emitter, {}, {}} {
    backend.config.server_url = server.base_url();
    // Each login gets a directory of its own, so "alice" and "bob" can share one home.
    backend.config.data_dir = orvanta::DataDir{home / login};
    master_key.resize(64);
    orvanta_core::primitives::random_fill(std::span<uint8_t>(master_key.data(), master_key.size()));
    auto client = orvanta_core::client::init_client(master_key, user.device_id, user.login, user.user_id,
                                                    std::nullopt);
    if (!client) throw std::runtime_error(client.error());
    // Taken while client still holds its value, because the client is moved into the session two
    // lines further on.
    Json identity = orvanta_core::client::identity_publication(*client);
    orvanta::UserSession s;
    s.client = std::make_shared<orvanta_core::client::Client>(std::move(*client));
    s.session_token = orvanta::SecretString(user.token);
    s.login = user.login;
    s.device_id = user.device_id;
    s.device_dir = *orvanta::device_store_dir(backend.config.data_dir, login, user.device_id);
    s.user_id = user.user_id;
    orvanta::replace_session(data, std::move(s));
    // Has to follow replace_session, as post reads the session back from data.
    post("publish_public_key", std::move(identity));
  }

  // Blocks until the server has answered. A missing "success" field counts as false, so such a
  // reply throws just like a refusal.
  Json post(std::string_view action, Json body) {
    auto ctx = orvanta::require_session(data);
    auto reply = backend.runtime.block_on(orvanta::post_session(backend.config, *ctx, action, std::move(body)));
    if (!reply || !reply->value("success", false)) throw std::runtime_error(std::string(action) + " failed");
    return *reply;
  }

  // Calls the command function directly, without a dispatcher. The call object lives in this
  // frame, which block_on keeps alive until the task has its result; an error becomes an exception
  // carrying its text.
  Json run(orvanta::Task (*command)(orvanta::Backend&, orvanta::CommandCall&), std::string_view name, Json args) {
    orvanta::CommandCall call{name, std::move(args)};
    auto r = backend.runtime.block_on(command(backend, call));
    if (!r) throw std::runtime_error(r.error().text);
    return *r;
  }

  orvanta_devserver::SessionUser user;
  orvanta_core::SecretBytes master_key;
  orvanta::AppData data;
  NullEmitter emitter;
  // Declared after data and emitter because members are built in declaration order and its
  // initializer uses both.
  orvanta::Backend backend;
};

}  // namespace orvanta_bench
