// One chat text to a contact with four devices, on loopback against the devserver. Ours: the
// page's chat_send_message through the dispatcher, from an installation enrolled like a login
// leaves it. The reference: the same mandatory work done bare in the same run by the account's
// other device — the text rendered, the pending and resend entries sealed and written, the two
// prekey bundles and the send posted with one bare libcurl handle, the message encrypted for
// the same five devices, the history copy sealed, sessions and prekeys sealed and written, the
// outbox file written and removed. Local files live in memory where the machine has it, so the
// disk's speed (the same for both) does not drown the comparison.
#include "orvanta/lib.hpp"
#include "accounts/auth.hpp"
#include "base/chatutil.hpp"
#include "media/files.hpp"
#include "render/render.hpp"
#include "sending/delivery.hpp"
#include "sending/outbox.hpp"
#include "store/storage.hpp"
#include "orvanta_devserver/server.hpp"

#include "orvanta_core/client.hpp"
#include "orvanta_core/codec.hpp"
#include "orvanta_core/json.hpp"
#include "orvanta_core/primitives.hpp"
#include "orvanta_core/storage.hpp"

#include "dispatch_call.hpp"
#include "bare_client.hpp"
#include "bench_home.hpp"
#include "ratio.hpp"

#include <curl/curl.h>
#include <stdlib.h>

#include <fstream>

#include <chrono>
#include <filesystem>
#include <future>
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

// Carries bold marks, a link and Cyrillic letters, each two bytes in UTF-8, so rendering has more
// to do than copy plain ASCII.
constexpr std::string_view kText =
    "Привет! Встречаемся **завтра в 7**, адрес в заметке: https://example.org/place?id=42";
// Together with the sender's other device this gives the five envelopes that the bare send checks
// for.
constexpr int kContactDevices = 4;
// The file send goes to a contact with two devices.
constexpr int kFileContactDevices = 2;
// 10 << 20 is 10,485,760 bytes, or about 14 million characters once in base64.
constexpr std::size_t kFileBytes = 10 << 20;

// Device is one enrolled installation: its session identifiers, directory and core client.
struct Device {
  orvanta_devserver::SessionUser user;
  orvanta::SessionContext ctx;
  fs::path dir;
  // Shared with the UserSession built from this device, so ratchet steps taken through either one
  // advance the same state.
  std::shared_ptr<core_client::Client> client;
};

// Both sides are devices of the same account on one server, each with its own AppData, directory
// and core client, so neither advances the other's sending state. Data and emitter are declared
// ahead of the backend built on them and therefore outlive it.
struct World {
  orvanta_devserver::Server server;
  fs::path home = memory_dir("delivery");
  orvanta::AppData data;
  NullEmitter emitter;
  std::unique_ptr<orvanta::Backend> backend;
  std::unique_ptr<orvanta::Dispatcher> dispatcher;
  orvanta_core::SecretBytes alice_key = random_key();
  // ours is driven through the dispatcher and bare by hand-written steps. Of Bob's four devices
  // only the first is kept, as the target of the outbox bodies.
  Device ours, bare, bob_device;
  // bare_data holds the bare device's session, for the deliver_message the file send shares.
  orvanta::AppData bare_data;
  std::unique_ptr<orvanta::Backend> bare_backend;
  // Holds the text of the last enrolment that failed. The constructor carries on regardless, so
  // each benchmark must test this for empty before it touches a device.
  std::string failure;

  World() {
    server.start();
    server.keep_request_log(false);
    orvanta::Config config;
    config.server_url = server.base_url();
    config.data_dir = orvanta::DataDir{home / "com.orvanta.messenger"};
    // The backend has to exist before the first enrol call, which takes both the data directory
    // and the enrolment itself from it.
    backend = std::make_unique<orvanta::Backend>(
        orvanta::Backend{data, orvanta::shared_runtime(), emitter, {}, std::move(config)});
    dispatcher = std::make_unique<orvanta::Dispatcher>(*backend);

    const auto bob = server.create_user_session("bob");
    const auto bob_key = random_key();
    bob_device = enrol(bob, bob_key);
    // Counting starts at 1 because the first device is already enrolled: four devices mean three
    // more sessions. They all use Bob's one master key, since they belong to one account.
    for (int i = 1; i < kContactDevices; ++i) enrol(server.add_device_session(bob), bob_key);
    const auto carol = server.create_user_session("carol");
    const auto carol_key = random_key();
    enrol(carol, carol_key);
    for (int i = 1; i < kFileContactDevices; ++i) enrol(server.add_device_session(carol), carol_key);
    const auto alice = server.create_user_session("alice");
    ours = enrol(alice, alice_key);
    bare = enrol(server.add_device_session(alice), alice_key);
    orvanta::UserSession s;
    s.client = ours.client;
    s.session_token = orvanta::SecretString(ours.user.token);
    s.login = "alice";
    s.device_id = ours.user.device_id;
    s.device_dir = ours.dir;
    s.user_id = ours.user.user_id;
    // A copy is stored here because s is used again below for the second device. Only the client,
    // token, device id and directory are replaced there; login and user id stay, as both devices
    // are Alice's.
    orvanta::replace_session(data, s);
    s.client = bare.client;
    s.session_token = orvanta::SecretString(bare.user.token);
    s.device_id = bare.user.device_id;
    s.device_dir = bare.dir;
    orvanta::replace_session(bare_data, std::move(s));
    // Differs from the first backend only in its session data; runtime, emitter and configuration
    // are the same, so deliver_message runs under equal conditions on both sides.
    bare_backend = std::make_unique<orvanta::Backend>(
        orvanta::Backend{bare_data, orvanta::shared_runtime(), emitter, {}, backend->config});
  }
  ~World() {
    std::error_code ec;
    fs::remove_all(home, ec);
  }

  // Creates the device's keys from the account key, then runs enroll_device to completion before
  // returning, so devices are enrolled strictly one after another. If init_client fails, the
  // returned device has a null client and failure says why.
  Device enrol(const orvanta_devserver::SessionUser& user, const orvanta_core::SecretBytes& key) {
    Device d;
    d.user = user;
    d.ctx = {user.device_id, orvanta::SecretString(user.token), user.user_id, user.login};
    d.dir = *orvanta::device_store_dir(backend->config.data_dir, user.login, user.device_id);
    auto c = core_client::init_client(key, user.device_id, user.login, user.user_id, std::nullopt);
    if (!c) {
      failure = c.error();
      return d;
    }
    // The client is moved to its final place before enrolment, so whatever enroll_device changes
    // in it is kept in the object the sessions will share.
    d.client = std::make_shared<core_client::Client>(std::move(*c));
    auto enrolled = orvanta::shared_runtime().block_on(
        orvanta::enroll_device(*backend, *d.client, d.dir, d.ctx));
    if (!enrolled) failure = enrolled.error().text;
    return d;
  }

  orvanta::Result<Json> call(std::string_view name, Json args) {
    return orvanta_bench::call_command(*dispatcher, name, std::move(args), 30s);
  }
};

// One world serves all six benchmarks, so ratchets, sessions and files left by one run are still
// there for the next.
World& world() {
  static World* w = new World();
  return *w;
}

void BM_ChatSendMessage(benchmark::State& state) {
  World& w = world();
  if (!w.failure.empty()) return state.SkipWithError(w.failure.c_str());
  const Json args = {{"receiverLogin", "bob"}, {"text", kText}};
  for (auto _ : state) {
    auto r = w.call("chat_send_message", args);
    // An answer without __sent set to true ends the run, so an iteration counts only when the
    // command itself reports the message as sent.
    if (!r || (*r)["__sent"] != true) return state.SkipWithError("not sent");
  }
}
BENCHMARK(BM_ChatSendMessage)->UseRealTime()->Repetitions(10)->MinTime(0.3);

// Reports a failed write through state, since a helper cannot end the benchmark function that
// called it.
void write_or_fail(const fs::path& path, const std::string& bytes, benchmark::State& state) {
  if (!orvanta::atomic_write(path, orvanta_core::as_bytes(bytes))) state.SkipWithError("write failed");
}
// Seals the value anew on each call and writes it in one atomic step. The pending, resend, session
// and prekey files all go through here, told apart by their label.
void seal_and_write(const fs::path& path, orvanta_core::ByteView key, std::string_view label,
                    const Json& value, benchmark::State& state) {
  const auto sealed = core_storage::seal_value(key, label, value);
  if (!orvanta::atomic_write(path, sealed)) state.SkipWithError("write failed");
}

void BM_BareSend(benchmark::State& state) {
  World& w = world();
  if (!w.failure.empty()) return state.SkipWithError(w.failure.c_str());
  Device& d = w.bare;
  // Built before the loop, so one handle serves every iteration.
  BareClient http(w.server.base_url(), d.ctx);
  const orvanta::Clock clock;
  const auto& key = d.client->master_key;
  // The two bundle requests are the same in every round, so their bodies are rendered once,
  // outside the timing.
  const std::string bob_bundle_body = Json{{"contact_login", "bob"}}.dump();
  const std::string own_bundle_body = Json{{"contact_login", "alice"}}.dump();
  for (auto _ : state) {
    // The page needs the HTML but the send does not; DoNotOptimize keeps the compiler from
    // dropping the unused result.
    const std::string html = orvanta::render_message_html(kText);
    benchmark::DoNotOptimize(html.data());
    const std::string ts = orvanta::now_iso8601(clock);
    // A fresh id for each message also gives the pending, resend and outbox files names of their
    // own, so no round overwrites another's.
    const std::string mgid = orvanta::random_uuid();
    const Json payload = {{"text", kText}};
    // The archive is the sender's own history copy, with the names of both sides and the time. The
    // payload above is what the recipients decrypt, and here it holds the text alone.
    const Json archive = {{"client_timestamp", ts},     {"file_id", nullptr},
                          {"file_meta", nullptr},       {"forward_from", nullptr},
                          {"kind", "sent"},             {"receiver_login", "bob"},
                          {"reply_to", nullptr},        {"sender_device_id", d.user.device_id},
                          {"sender_login", "alice"},    {"text", kText}};
    // Keeps both forms, payload and archive, with the id and time they were made under, so the
    // message can be built again from this entry.
    const Json entry = {{"archive", archive}, {"file_id", nullptr}, {"mgid", mgid},
                        {"payload", payload}, {"receiver_login", "bob"}, {"ts", ts}, {"v", 1}};
    const fs::path pending = orvanta::pending_path(d.dir, mgid);
    // The same entry is sealed twice, once for each file. The pending file goes away later in the
    // round, while the resend file stays.
    seal_and_write(pending, key, core_storage::kQueueLabel, entry, state);
    seal_and_write(orvanta::resend_dir(d.dir, "bob") / (mgid + ".json"), key,
                   core_storage::kQueueLabel, entry, state);

    auto bob_bundle = http.post("get_prekey_bundle", bob_bundle_body);
    auto own_bundle = http.post("get_prekey_bundle", own_bundle_body);
    if (!bob_bundle || !own_bundle) return state.SkipWithError("bundle failed");
    const std::string plaintext = payload.dump();
    auto envelopes = core_client::encrypt_for_user(*d.client, "bob", orvanta_core::as_bytes(plaintext),
                                                   *bob_bundle, &*own_bundle);
    // The expected five are Bob's four devices and Alice's other one; the sending device gets no
    // envelope. A smaller number would mean less encryption than the measured command has to do.
    if (!envelopes || envelopes->size() != kContactDevices + 1) return state.SkipWithError("encrypt failed");
    auto sealed_archive = core_storage::archive_encrypt(key, archive);
    if (!sealed_archive) return state.SkipWithError("archive failed");
    // Encrypting has moved the ratchets on, so the sessions are saved before anything is posted. A
    // process that stopped after the post with older sessions on disk would start again from
    // message keys already used. Each peer device has its own file, named from login and device id
    // joined by two underscores.
    for (const auto& s : core_client::export_sessions(*d.client)) {
      seal_and_write(orvanta::sessions_dir(d.dir) / (s.peer_login + "__" + s.peer_device_id + ".bin"),
                     key, core_storage::kSessionLabel, s.record, state);
    }
    seal_and_write(d.dir / "prekeys.bin", key, core_storage::kPreKeysLabel,
                   core_client::export_prekeys(*d.client), state);
    std::error_code ec;
    fs::remove(pending, ec);

    // The two nonces are unrelated: the one inside archive_self came out of sealing the history
    // copy and is needed to open it, while the outer one is a new random id for this request.
    Json body = {{"archive_self",
                  {{"ciphertext", (*sealed_archive)["ciphertext"]},
                   {"message_group_id", mgid},
                   {"nonce", (*sealed_archive)["nonce"]},
                   {"peer_handle", core_storage::archive_peer_handle(key, "bob")}}},
                 {"client_timestamp", ts},
                 {"envelopes", *envelopes},
                 {"file_id", nullptr},
                 {"message_group_id", mgid},
                 {"nonce", orvanta::random_short_id()},
                 {"receiver_login", "bob"}};
    // Rendered once, so the outbox file and the request hold exactly the same bytes.
    const std::string text = body.dump();
    const fs::path outbox = orvanta::outbox_path(d.dir, mgid);
    write_or_fail(outbox, text, state);
    auto reply = http.post("send_message", text);
    if (!reply || (*reply)["success"] != true) return state.SkipWithError("send failed");
    // Reached only after the server reported success; a failed send leaves the body in the outbox.
    fs::remove(outbox, ec);
  }
}
BENCHMARK(BM_BareSend)->UseRealTime()->Repetitions(10)->MinTime(0.3);

// The outbox flush over 200 stored bodies the server accepts, against the same mandatory work
// done bare: the 200 files read, posted with one bare libcurl handle and removed. Each round
// writes its 200 files untimed, each body a message of its own for one of Bob's devices.
constexpr int kOutboxFiles = 200;

// The id joins the device's directory name, the round and the index, as in
// flush-<directory>-0-199, so neither side nor any later round repeats one. Time, nonce and the
// 600-byte wire body are the same in all of them; the wire is filler and not real ciphertext.
void fill_outbox(World& w, const fs::path& dir, int round) {
  fs::create_directories(dir);
  for (int i = 0; i < kOutboxFiles; ++i) {
    const std::string mgid = "flush-" + dir.parent_path().filename().string() + "-" +
                             std::to_string(round) + "-" + std::to_string(i);
    const Json body = {{"client_timestamp", "2026-01-01T10:00:00Z"},
                       {"envelopes", Json::array({{{"target_device_id", w.bob_device.user.device_id},
                                                   {"target_user_id", w.bob_device.user.user_id},
                                                   {"wire", {{"body", std::string(600, 'x')}}}}})},
                       {"message_group_id", mgid},
                       {"nonce", "0011223344556677"},
                       {"receiver_login", "bob"}};
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before either flush reads it.
    std::ofstream(dir / (mgid + ".json"), std::ios::binary) << body.dump();
  }
}

void BM_FlushOutbox(benchmark::State& state) {
  World& w = world();
  if (!w.failure.empty()) return state.SkipWithError(w.failure.c_str());
  // The fifteen-minute resend pass is not part of this measure.
  orvanta::last_resend_pass_ms().store(
      static_cast<uint64_t>(orvanta::now_ms(w.backend->config.clock)));
  static int round = 0;  // fresh message ids across repetitions
  for (auto _ : state) {
    state.PauseTiming();
    fill_outbox(w, w.ours.dir / "outbox", round++);
    state.ResumeTiming();
    auto r = w.call("flush_outbox", Json::object());
    // The count must be exactly 200. Fewer means some bodies were not accepted, and more would
    // mean files left from an earlier round were counted in this one.
    if (!r || (*r)["sent"] != kOutboxFiles) {
      return state.SkipWithError(("not all sent: " + (r ? r->dump() : r.error())).c_str());
    }
  }
}
BENCHMARK(BM_FlushOutbox)->UseRealTime()->Repetitions(10)->MinTime(0.3);

void BM_BareFlush(benchmark::State& state) {
  World& w = world();
  if (!w.failure.empty()) return state.SkipWithError(w.failure.c_str());
  BareClient http(w.server.base_url(), w.bare.ctx);
  const fs::path dir = w.bare.dir / "outbox";
  static int round = 0;  // fresh message ids across repetitions
  for (auto _ : state) {
    state.PauseTiming();
    fill_outbox(w, dir, round++);
    state.ResumeTiming();
    // Files are handled strictly in turn: each post waits for its reply before the next file is
    // opened, and the order is whatever the directory yields.
    for (const auto& e : fs::directory_iterator(dir)) {
      std::ifstream in(e.path(), std::ios::binary);
      // The empty braces become a default istreambuf_iterator, which marks the end of the stream,
      // so the whole file is read.
      const std::string text((std::istreambuf_iterator<char>(in)), {});
      auto reply = http.post("send_message", text);
      if (!reply || (*reply)["success"] != true) return state.SkipWithError("send failed");
      std::error_code ec;
      fs::remove(e.path(), ec);
    }
  }
}
BENCHMARK(BM_BareFlush)->UseRealTime()->Repetitions(10)->MinTime(0.3);

// ---- A 10 MiB file in one request ----------------------------------------------------------

const std::string& file_b64() {
  // Made once from random bytes and then shared, so both file benchmarks send identical content.
  static const std::string text = [] {
    orvanta_core::Bytes data(kFileBytes);
    orvanta_core::primitives::random_fill(std::span<uint8_t>(data.data(), data.size()));
    return orvanta_core::codec::base64_encode(data);
  }();
  return text;
}

void BM_SendFileBytes(benchmark::State& state) {
  World& w = world();
  if (!w.failure.empty()) return state.SkipWithError(w.failure.c_str());
  // The type is left empty here, while the bare side writes application/pdf outright.
  const Json base = {{"receiverLogin", "carol"}, {"name", "report.pdf"}, {"ftype", ""},
                     {"isImageOnly", false},     {"text", "отчёт"}};
  for (auto _ : state) {
    // The call consumes its arguments, so each round starts from the small base object and copies
    // the file text in. The bare side makes the same copy of the text.
    Json args = base;
    args["dataB64"] = file_b64();
    auto r = w.call("send_file_bytes", std::move(args));
    if (!r || (*r)["__sent"] != true) return state.SkipWithError("not sent");
    // Drops the metadata kept for the sent file, so the map does not grow from round to round; the
    // bare side does the same.
    w.data.file_metas.lock()->clear();
  }
}
BENCHMARK(BM_SendFileBytes)->UseRealTime()->Repetitions(6)->MinTime(0.5);

// The same work bare: the text decoded, the file sealed and encoded into the same body, posted
// with one libcurl handle, the metadata kept, the pending entry sealed and the message handed to
// the same deliver_message.
void BM_BareSendFile(benchmark::State& state) {
  World& w = world();
  if (!w.failure.empty()) return state.SkipWithError(w.failure.c_str());
  Device& d = w.bare;
  BareClient http(w.server.base_url(), d.ctx);
  const orvanta::Clock clock;
  const auto& key = d.client->master_key;
  for (auto _ : state) {
    // This copy stands for the one the other benchmark makes when it fills dataB64.
    const std::string text = file_b64();
    auto plain = orvanta_core::codec::base64_decode(text);
    if (!plain) return state.SkipWithError("decode failed");
    orvanta::SealedFile sealed = orvanta::encrypt_file_bytes(*plain);
    const std::string nonce = orvanta_core::codec::base64_encode(sealed.nonce);
    // The object is put together by hand so that the large base64 text is appended directly and
    // never scanned for escapes; its alphabet contains no character that JSON would have to
    // escape.
    std::string body = "{\"file_data\":\"";
    body += orvanta_core::codec::base64_encode(sealed.ciphertext);
    body += "\",";
    // dump yields {"file_name":...} and substr(1) drops its opening brace, so the fields continue
    // the object begun with file_data and its closing brace ends the whole body.
    body += Json{{"file_name", "report.pdf"}, {"file_type", "application/pdf"},
                 {"is_image_only", false}, {"nonce_file", nonce}}.dump().substr(1);
    auto reply = http.post("upload_file", body);
    if (!reply || !(*reply)["file_id"].is_number_integer()) return state.SkipWithError("upload failed");
    const int64_t file_id = (*reply)["file_id"];
    // The file key goes into the metadata and not into the upload body, so the request that
    // carries the ciphertext does not carry the key to it.
    const Json meta = {{"album_id", nullptr}, {"album_total", nullptr},
                       {"file_key", orvanta_core::codec::base64_encode(sealed.file_key)},
                       {"is_image_only", false}, {"name", "report.pdf"}, {"nonce_file", nonce},
                       {"nonce_thumb", nullptr}, {"sha256", sealed.sha256},
                       {"size", plain->size()}, {"type", "application/pdf"}};
    (*w.bare_data.file_metas.lock())[orvanta::FileMetaKey{file_id, orvanta::FileOwner{"alice"}}] = meta;
    // Storing and clearing are two separate locks; the entry is made only so that its cost is
    // counted.
    w.bare_data.file_metas.lock()->clear();

    const std::string ts = orvanta::now_iso8601(clock);
    const std::string mgid = orvanta::random_uuid();
    const Json payload = {{"file_id", file_id}, {"file_meta", meta}, {"text", "отчёт"}};
    const Json archive = {{"client_timestamp", ts},  {"file_id", file_id},
                          {"file_meta", meta},       {"forward_from", nullptr},
                          {"kind", "sent"},          {"receiver_login", "carol"},
                          {"sender_device_id", d.user.device_id},
                          {"sender_login", "alice"}, {"text", "отчёт"}};
    const Json entry = {{"archive", archive}, {"file_id", file_id}, {"mgid", mgid},
                        {"payload", payload}, {"receiver_login", "carol"}, {"ts", ts}, {"v", 1}};
    // The pending file is written before delivery starts, from the same entry that deliver_message
    // is then given.
    seal_and_write(orvanta::pending_path(d.dir, mgid), key, core_storage::kQueueLabel, entry, state);
    // Encryption for Carol's devices and the send itself happen in here, in the code the measured
    // command also uses, so the two sides can differ only in the work before this point.
    const auto outcome = orvanta::shared_runtime().block_on(
        orvanta::deliver_message(*w.bare_backend, d.ctx, entry));
    if (outcome != orvanta::DeliveryOutcome::Accepted) return state.SkipWithError("not sent");
  }
}
BENCHMARK(BM_BareSendFile)->UseRealTime()->Repetitions(6)->MinTime(0.5);

}  // namespace

// A bare send of 10 ms allows 13 ms for the command through the dispatcher.
ORVANTA_RATIO("chat_send_4_devices", "BM_ChatSendMessage", "BM_BareSend", 1.30);
// Each time covers a whole round of 200 files, so a bare flush of 50 ms allows 60 ms.
ORVANTA_RATIO("flush_outbox_200", "BM_FlushOutbox", "BM_BareFlush", 1.20);

// Both times include the shared deliver_message, so extra cost in decoding, sealing and uploading
// is weighed against the whole send.
ORVANTA_RATIO("send_file_bytes_10m", "BM_SendFileBytes", "BM_BareSendFile", 1.20);
ORVANTA_BENCH_MAIN();
