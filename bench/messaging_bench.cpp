// Receiving, on loopback against the in-process devserver, through the dispatcher as the chat
// page calls it (the reply used up on the loop thread, as the shell does), each beside the same mandatory work done bare in the same run:
//
// - load_messages_cached over a cache of 10,000 records: the bare reference reads the file and
//   opens it (open_value decrypts and parses it);
// - fetch_new_messages of 1,000 texts from Alice on established sessions, with an empty cache:
//   the bare reference posts the same two requests with one libcurl handle, opens every message
//   with the core, renders its text, seals its history copy, and seals and writes the cache.
//
// The 1,000 messages stay on the server; before every round (untimed) Bob's sessions, checkpoint
// and cache go back to what they were before the first fetch, so every round opens the same
// messages. Local files live in memory where the machine has it.
#include "orvanta/lib.hpp"
#include "accounts/auth.hpp"
#include "base/chatutil.hpp"
#include "render/message_record.hpp"
#include "render/render.hpp"
#include "store/storage.hpp"
#include "orvanta_devserver/server.hpp"

#include "orvanta_core/client.hpp"
#include "orvanta_core/json.hpp"
#include "orvanta_core/primitives.hpp"
#include "orvanta_core/storage.hpp"

#include "dispatch_call.hpp"
#include "bare_client.hpp"
#include "bench_home.hpp"
#include "ratio.hpp"

#include <curl/curl.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using orvanta_bench::NullEmitter;
using orvanta_bench::random_key;
using orvanta_bench::memory_dir;

using orvanta::Json;
using orvanta_bench::BareClient;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace core_client = orvanta_core::client;
namespace core_storage = orvanta_core::storage;

constexpr int kCachedRecords = 10'000;
constexpr int kFetched = 1'000;

std::string text_of(int i) {
  return "Сообщение " + std::to_string(i) + ": встречаемся **завтра в 7**, адрес в заметке: https://example.org/place?id=" +
         std::to_string(i);
}

// Installation is one enrolled, logged-in device with its own back end and dispatcher.
struct Installation {
  orvanta_devserver::SessionUser user;
  orvanta::SessionContext ctx;
  fs::path dir;
  std::shared_ptr<core_client::Client> client;
  orvanta::AppData data;
  NullEmitter emitter;
  std::unique_ptr<orvanta::Backend> backend;
  std::unique_ptr<orvanta::Dispatcher> dispatcher;

  orvanta::Result<Json> call(std::string_view name, Json args) {
    return orvanta_bench::call_command(*dispatcher, name, std::move(args), 60s);
  }
  // count is a timed call: the reply stays on the loop thread, only its "messages" count returns.
  orvanta::Result<std::size_t> count(std::string_view name, Json args) {
    return orvanta_bench::call_command_counting(*dispatcher, name, std::move(args), "messages", 60s);
  }
};

struct World {
  orvanta_devserver::Server server;
  fs::path home = memory_dir("messaging");
  Installation alice, bob;
  std::string failure;
  // What Bob's device holds before the 1,000 messages are fetched.
  std::vector<orvanta_core::session::ExportedSession> bob_sessions;
  Json bob_checkpoint;
  int64_t since_id = 0;

  World() {
    server.start();
    server.keep_request_log(false);
    enrol(alice, server.create_user_session("alice"), random_key());
    enrol(bob, server.create_user_session("bob"), random_key());
    if (!failure.empty()) return;
    server.declare_contacts(alice.user.user_id, bob.user.user_id);
    // A first message each way, so that the 1,000 are plain ratchet messages.
    if (!sent(alice, "bob", "привет") || !fetched(bob, "alice") || !sent(bob, "alice", "привет!") ||
        !fetched(alice, "bob")) {
      return;
    }
    for (int i = 0; i < kFetched && failure.empty(); ++i) sent(alice, "bob", text_of(i));
    bob_sessions = core_client::export_sessions(*bob.client);
    bob_checkpoint = orvanta::load_msg_checkpoint(bob.dir);
    since_id = bob_checkpoint.value("alice", int64_t{0});
    write_big_cache();
  }
  ~World() {
    std::error_code ec;
    fs::remove_all(home, ec);
  }

  void enrol(Installation& d, const orvanta_devserver::SessionUser& user, const orvanta_core::SecretBytes& key) {
    orvanta::Config config;
    config.server_url = server.base_url();
    config.data_dir = orvanta::DataDir{home / user.login / "com.orvanta.messenger"};
    d.backend = std::make_unique<orvanta::Backend>(
        orvanta::Backend{d.data, orvanta::shared_runtime(), d.emitter, {}, std::move(config)});
    d.dispatcher = std::make_unique<orvanta::Dispatcher>(*d.backend);
    d.user = user;
    d.ctx = {user.device_id, orvanta::SecretString(user.token), user.user_id, user.login};
    d.dir = *orvanta::device_store_dir(d.backend->config.data_dir, user.login, user.device_id);
    auto c = core_client::init_client(key, user.device_id, user.login, user.user_id, std::nullopt);
    if (!c) {
      failure = c.error();
      return;
    }
    d.client = std::make_shared<core_client::Client>(std::move(*c));
    auto enrolled = orvanta::shared_runtime().block_on(orvanta::enroll_device(*d.backend, *d.client, d.dir, d.ctx));
    if (!enrolled) failure = enrolled.error().text;
    orvanta::UserSession s;
    s.client = d.client;
    s.session_token = orvanta::SecretString(user.token);
    s.login = user.login;
    s.device_id = user.device_id;
    s.device_dir = d.dir;
    s.user_id = user.user_id;
    orvanta::replace_session(d.data, std::move(s));
  }

  bool sent(Installation& from, const std::string& to, const std::string& text) {
    auto r = from.call("chat_send_message", {{"receiverLogin", to}, {"text", text}});
    if (!r || (*r)["__sent"] != true) failure = "setup send failed";
    return failure.empty();
  }
  bool fetched(Installation& by, const std::string& contact) {
    auto r = by.call("fetch_new_messages", {{"contactLogin", contact}});
    if (!r || (*r)["messages"].empty()) failure = "setup fetch failed";
    return failure.empty();
  }

  // write_big_cache gives Bob a chat with "carol" of 10,000 text records as the receive step
  // stores them, a few of them out of order.
  void write_big_cache() {
    Json msgs = Json::array();
    for (int i = 0; i < kCachedRecords; ++i) {
      const int minute = i % 97 == 5 ? i - 3 : i;  // now and then one arrived late
      char ts[32];
      std::snprintf(ts, sizeof ts, "2026-%02d-%02dT%02d:%02d:00Z", 1 + minute / 44640 % 12, 1 + minute / 1440 % 28,
                    minute / 60 % 24, minute % 60);
      const std::string mgid = "mg-" + std::to_string(i);
      msgs.push_back(orvanta::build_ui_message(Json(1000 + i), i % 3 ? "carol" : "bob", text_of(i), ts, Json(mgid)));
    }
    const Json cache = {{"archive_id", 0}, {"file_meta", Json::object()}, {"msgs", std::move(msgs)}};
    orvanta::write_cache_value(bob.dir, bob.client->master_key, core_storage::kMessageCacheLabel, "messages",
                               "carol", cache);
  }

  // rewind puts Bob's device back as it was before the 1,000 messages were fetched.
  void rewind() {
    {
      auto s = bob.data.session.lock();
      for (const auto& e : bob_sessions) {
        (void)core_client::import_session(*(*s)->client, e.peer_login, e.peer_device_id, e.record);
      }
    }
    std::error_code ec;
    fs::remove(orvanta::cache_file_path(bob.dir, "messages", "alice"), ec);
    orvanta::save_msg_checkpoint(bob.dir, bob_checkpoint);
  }
};

World& world() {
  static World* w = new World();
  return *w;
}

// ---- The cached chat ------------------------------------------------------------------------

void BM_LoadMessagesCached(benchmark::State& state) {
  World& w = world();
  if (!w.failure.empty()) return state.SkipWithError(w.failure.c_str());
  for (auto _ : state) {
    auto n = w.bob.count("load_messages_cached", {{"contactLogin", "carol"}});
    if (!n || *n != kCachedRecords) return state.SkipWithError("not cached");
  }
}
BENCHMARK(BM_LoadMessagesCached)->UseRealTime()->Repetitions(10)->MinTime(0.3);

void BM_BareCacheRead(benchmark::State& state) {
  World& w = world();
  if (!w.failure.empty()) return state.SkipWithError(w.failure.c_str());
  const fs::path path = orvanta::cache_file_path(w.bob.dir, "messages", "carol");
  for (auto _ : state) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
    in.seekg(0);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    auto value = core_storage::open_value(w.bob.client->master_key, core_storage::kMessageCacheLabel,
                                          orvanta_core::as_bytes(bytes));
    if (!value || (*value)["msgs"].size() != kCachedRecords) return state.SkipWithError("not read");
    benchmark::DoNotOptimize(value->size());
  }
}
BENCHMARK(BM_BareCacheRead)->UseRealTime()->Repetitions(10)->MinTime(0.3);

// ---- The receive step -----------------------------------------------------------------------

void BM_FetchNewMessages(benchmark::State& state) {
  World& w = world();
  if (!w.failure.empty()) return state.SkipWithError(w.failure.c_str());
  for (auto _ : state) {
    state.PauseTiming();
    w.rewind();
    state.ResumeTiming();
    auto n = w.bob.count("fetch_new_messages", {{"contactLogin", "alice"}});
    if (!n || *n != kFetched) {
      return state.SkipWithError(("not fetched: " + (n ? std::to_string(*n) : n.error())).c_str());
    }
  }
}
BENCHMARK(BM_FetchNewMessages)->UseRealTime()->Repetitions(8)->MinTime(0.5);

void BM_BareFetch(benchmark::State& state) {
  World& w = world();
  if (!w.failure.empty()) return state.SkipWithError(w.failure.c_str());
  BareClient http(w.server.base_url(), w.bob.ctx);
  const auto& key = w.bob.client->master_key;
  const std::string request = Json{{"contact_login", "alice"}, {"since_id", w.since_id}}.dump();
  for (auto _ : state) {
    state.PauseTiming();
    w.rewind();
    state.ResumeTiming();
    auto reply = http.post("get_messages_since", request);
    if (!reply || (*reply)["success"] != true) return state.SkipWithError("fetch failed");
    core_client::Client& client = *w.bob.client;
    const std::string handle = core_storage::archive_peer_handle(key, "alice");
    Json entries = Json::array();
    Json msgs = Json::array();
    for (const Json& m : (*reply)["messages"]) {
      auto in = core_client::receive_message(client, m);
      if (!in) return state.SkipWithError(in.error().text.c_str());
      const std::string text = in->payload.value("text", std::string());
      const std::string ts = m.value("client_timestamp", std::string());
      const std::string mgid = m.value("message_group_id", std::string());
      msgs.push_back({{"id", m["id"]},
                      {"sender_login", in->sender_login},
                      {"message_text", orvanta::render_message_html(text)},
                      {"decrypted_text", text},
                      {"has_file", 0},
                      {"is_image_only", false},
                      {"display_time", ts},
                      {"timestamp", ts},
                      {"client_timestamp", ts},
                      {"message_group_id", mgid}});
      const Json archive = {{"kind", "received"},   {"sender_login", in->sender_login},
                            {"sender_device_id", in->sender_device_id}, {"receiver_login", "bob"},
                            {"text", text},         {"file_id", nullptr},
                            {"file_meta", nullptr}, {"client_timestamp", ts},
                            {"message_group_id", mgid}, {"reply_to", nullptr},
                            {"forward_from", nullptr}};
      auto sealed = core_storage::archive_encrypt(key, archive);
      if (!sealed) return state.SkipWithError("archive failed");
      entries.push_back({{"peer_handle", handle},
                         {"ciphertext", (*sealed)["ciphertext"]},
                         {"nonce", (*sealed)["nonce"]},
                         {"message_group_id", mgid}});
    }
    if (msgs.size() != kFetched) return state.SkipWithError("not all opened");
    const Json upload = {{"entries", std::move(entries)}};
    if (!http.post("archive_upload", upload.dump())) return state.SkipWithError("upload failed");
    const Json cache = {{"archive_id", 0}, {"file_meta", Json::object()}, {"msgs", std::move(msgs)}};
    const auto sealed = core_storage::seal_value(key, core_storage::kMessageCacheLabel, cache);
    if (!orvanta::atomic_write(orvanta::cache_file_path(w.bob.dir, "messages", "alice"), sealed)) {
      return state.SkipWithError("write failed");
    }
  }
}
BENCHMARK(BM_BareFetch)->UseRealTime()->Repetitions(8)->MinTime(0.5);

}  // namespace

ORVANTA_RATIO("load_messages_cached_10k", "BM_LoadMessagesCached", "BM_BareCacheRead", 2.00);
ORVANTA_RATIO("fetch_new_messages_1k", "BM_FetchNewMessages", "BM_BareFetch", 1.30);
ORVANTA_BENCH_MAIN();
