// The file-transfer commands against the devserver: chunked upload and download with real
// files in a temporary data directory, damaged files, the upload's edge cases, and the
// whole-file data commands.
#include "devserver_fixture.hpp"
#include "files/download.hpp"
#include "media/files.hpp"
#include "net/session_post.hpp"
#include "store/storage.hpp"

#include "orvanta_core/codec.hpp"
#include "orvanta_core/primitives.hpp"
#include "test_bytes.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <set>
#include <thread>

namespace orvanta {
namespace {

using testing::pattern;
using testing::read_all;

using namespace std::chrono_literals;
using orvanta_devserver::Fault;
using orvanta_devserver::Reply;
namespace codec = orvanta_core::codec;
namespace fs = std::filesystem;

// Drives chunked upload, chunked download and the whole-file data commands against a devserver,
// and checks both sides: what the command returns, and what requests, stored bytes and progress
// events it caused. The fixture logs alice in, then its helpers run begin, chunk and finish in
// that order; finish leaves the file's metadata in the shared session data, which a later download
// reads for key, chunk count and digest. Tests steer timing by holding server replies, and provoke
// failures by editing that metadata or the stored bytes. Request and event records accumulate, so
// tests clear them before the step they measure.
constexpr std::size_t kSlice = 4'194'304;
// Sealing adds 16 bytes to a slice: 4,194,304 + 16 = 4,194,320. Full chunk i therefore starts at i
// * 4,194,320 in the stored file, although progress and sizes count plain bytes.
constexpr uint64_t kSealedChunk = 4'194'320;
// Expected both for bytes that do not decrypt and for a chunk count in the metadata that disagrees
// with the stored file.
constexpr std::string_view kChunkBroken = "chunk decrypt failed (файл повреждён или подменён)";

// The digest is lower-case hex, the form the metadata holds; the commands compare it
// case-sensitively, so an upper-case digest of the same bytes counts as a mismatch.
std::string sha256_hex(ByteView data) { return hex_lower(orvanta_core::primitives::sha256(data)); }

// eventually polls a condition of the server for up to ten seconds.
bool eventually(const std::function<bool()>& condition) {
  // 2,000 tries with a 5 ms pause make the ten seconds; the time spent in the condition itself
  // comes on top.
  for (int i = 0; i < 2000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Fixture with alice logged in on one device. The session is put straight into the app's data, so
// no login command runs, and the helpers below work through that session.
class FilesTest : public testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    alice = server.create_user_session("alice");
    // The directory is derived from login and device id; media_of builds its expected paths from
    // the same value, so both sides have to agree on it.
    auto dir = device_store_dir(backend.config.data_dir, alice.login, alice.device_id);
    ASSERT_TRUE(dir) << dir.error();
    device_dir = *dir;
    UserSession s;
    s.login = alice.login;
    s.user_id = alice.user_id;
    s.device_id = alice.device_id;
    s.session_token = SecretString(alice.token);
    s.device_dir = device_dir;
    // Without this session the file commands answer "не выполнен вход", as
    // LoggedOutEveryCommandRefuses shows after clearing it.
    replace_session(data, std::move(s));
  }

  // ok is a command's value; a failure fails the test.
  Json ok(std::string_view name, Json args) {
    auto r = call(name, std::move(args));
    // EXPECT, because gtest's ASSERT macros can only be used in functions returning void. After a
    // failure the caller goes on with a null Json.
    EXPECT_TRUE(r) << name << ": " << r.error();
    return r ? *r : Json();
  }
  // error is a command's error text ("(success)" when it did not fail).
  std::string error(std::string_view name, Json args) {
    auto r = call(name, std::move(args));
    return r ? std::string("(success)") : r.error();
  }

  // The returned id ties the later chunk and finish calls to this upload. The default total of 0
  // does not limit what is sent: UploadEdgeCases sends three bytes after it.
  int64_t begin(const std::string& name = "clip.mp4", const std::string& ftype = "video/mp4",
                int64_t total = 0) {
    const Json r = ok("file_upload_begin",
                      {{"name", name}, {"ftype", ftype}, {"isImageOnly", false}, {"totalSize", total}});
    return r.value("file_id", int64_t{0});
  }
  // The slice travels to the command as plain base64; the command seals it and works out its
  // offset, so calls must come in file order.
  Json chunk(int64_t id, ByteView slice, bool last) {
    return ok("file_upload_chunk",
              {{"fileId", id}, {"dataB64", codec::base64_encode(slice)}, {"isLast", last}});
  }
  Json finish(int64_t id, Json extra = Json::object(), const std::string& name = "clip.mp4",
              const std::string& ftype = "video/mp4") {
    Json args = {{"fileId", id}, {"name", name}, {"ftype", ftype}, {"isImageOnly", false}};
    // Keys in extra replace the defaults of the same name, and new ones are added.
    args.update(extra);
    return ok("file_upload_finish", args);
  }

  // upload sends the bytes as the chat page does, in slices of 4 MiB, and returns finish's
  // value.
  Json upload(const Bytes& bytes, const std::string& name = "clip.mp4") {
    const int64_t id = begin(name, "video/mp4", static_cast<int64_t>(bytes.size()));
    // An empty input skips the loop, so no chunk is sent at all. For 4,195,304 bytes the loop
    // sends 4,194,304 with isLast false, then 1,000 with isLast true.
    for (std::size_t at = 0; at < bytes.size(); at += kSlice) {
      const std::size_t n = std::min(kSlice, bytes.size() - at);
      chunk(id, ByteView(bytes).subspan(at, n), at + n == bytes.size());
    }
    return finish(id, Json::object(), name);
  }

  // The metadata lies under FileOwner{alice.login}, yet the tests leave owner at its default and
  // the file is still found.
  AppResult<ChunkedDownload> download(int64_t id, FileOwner owner = {}) {
    return run(download_chunked_file(backend, id, std::move(owner)));
  }
  // Runs on its own thread so that the test thread can release replies the download is waiting
  // for. The destructor of a std::async future waits for that thread, so held replies have to be
  // released before the future goes away.
  std::future<AppResult<ChunkedDownload>> start_download(int64_t id) {
    return std::async(std::launch::async, [this, id] { return download(id); });
  }

  fs::path media_of(int64_t id, const std::string& name = "clip.mp4") {
    return media_file_name(device_dir, id, name);
  }

  // Parses the recorded requests of one action into Json, in the order the server lists them.
  std::vector<Json> bodies(std::string_view action) const {
    std::vector<Json> out;
    for (const auto& r : server.requests(action)) out.push_back(Json::parse(r.body));
    return out;
  }

  // Indexing inserts an entry when the id has none, which lets tests plant metadata for files that
  // were not uploaded by command. To check that an entry is absent, use contains instead.
  Json& meta_of(int64_t id) { return (*data.file_metas.lock())[FileMetaKey{id, FileOwner{alice.login}}]; }

  orvanta_devserver::SessionUser alice;
  fs::path device_dir;
};

// Follows one file of three chunks through upload, an out-of-order download and a repeated
// download. The sizes are 4,194,304 twice and then 10,000,000 - 8,388,608 = 1,611,392.
TEST_F(FilesTest, TenMillionBytesUpAndBack) {
  const Bytes bytes = pattern(10'000'000);
  const int64_t id = begin("clip.mp4", "video/mp4", 10'000'000);
  // "written" is the running total of plain bytes, without the 16 bytes per chunk that sealing
  // adds.
  EXPECT_EQ(chunk(id, ByteView(bytes).first(kSlice), false), (Json{{"written", kSlice}}));
  EXPECT_EQ(chunk(id, ByteView(bytes).subspan(kSlice, kSlice), false), (Json{{"written", 2 * kSlice}}));
  EXPECT_EQ(chunk(id, ByteView(bytes).subspan(2 * kSlice), true), (Json{{"written", 10'000'000}}));
  const Json done = finish(id);
  ASSERT_EQ(done["file_id"], id);
  const Json meta = done["file_meta"];
  EXPECT_EQ(meta.size(), 16u);
  EXPECT_EQ(meta["chunked"], true);
  EXPECT_EQ(meta["chunks"], 3);
  EXPECT_EQ(meta["size"], 10'000'000);
  EXPECT_EQ(meta["sha256"], sha256_hex(bytes));
  EXPECT_EQ(meta["type"], "video/mp4");
  // What finish returns to the page is also what it stored for later downloads.
  EXPECT_EQ(meta_of(id), meta);

  // Sealed offsets on the 4,194,320-byte grid; the key, nonce and digest never reach the server.
  const auto chunks = bodies("file_chunk");
  ASSERT_EQ(chunks.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(chunks[i]["offset"], i * kSealedChunk);
  const Json begun = bodies("file_begin").at(0);
  // The base nonce does go to the server, as "nonce_file", and total_size is the plain size. The
  // search below covers the file key and the digest.
  EXPECT_EQ(begun, (Json{{"file_name", "clip.mp4"}, {"file_type", "video/mp4"}, {"is_image_only", false},
                         {"nonce_file", meta["base_nonce"]}, {"total_size", 10'000'000}}));
  EXPECT_EQ(bodies("file_finish").at(0), (Json{{"file_id", id}}));
  for (const auto& r : server.requests()) {
    EXPECT_EQ(r.body.find(meta["file_key"].get<std::string>()), std::string::npos) << r.action;
    EXPECT_EQ(r.body.find(meta["sha256"].get<std::string>()), std::string::npos) << r.action;
  }

  // Chunk 2's reply overtakes chunk 1's, which the server holds: nothing past chunk 0 is written
  // until chunk 1 has been.
  server.clear_requests();
  // Holds just the request for chunk 1, picked by its offset in the body; chunks 0 and 2 are
  // answered normally.
  server.push_fault("file_chunk_get", Fault::hold().when({{"offset", kSealedChunk}}));
  auto pending = start_download(id);
  // One held and one in flight means that chunk 1 is the only request still unanswered.
  ASSERT_TRUE(eventually([&] {
    return server.held_count("file_chunk_get") == 1 && server.in_flight("file_chunk_get") == 1;
  }));
  // The first progress event shows that chunk 0 has been dealt with, so the part file can be
  // measured after it.
  ASSERT_TRUE(emitter.wait_for(1));
  std::this_thread::sleep_for(200ms);  // room for a wrong write to show
  const fs::path media = media_of(id);
  // Exactly one plain slice. Had chunk 2 been written out of turn, the file would be larger or
  // there would be a second event.
  EXPECT_EQ(fs::file_size(media_part_path(media)), kSlice);
  EXPECT_EQ(emitter.events().size(), 1u);
  server.release_held("file_chunk_get");
  auto got = pending.get();
  ASSERT_TRUE(got) << got.error();
  // The dot of the name appears as ~002e, after its code point U+002E, and the file id in front
  // keeps files of the same name apart.
  EXPECT_EQ(got->path, device_dir / "media" / (std::to_string(id) + "_clip~002emp4"));
  EXPECT_EQ(got->meta, meta);
  EXPECT_TRUE(read_all(got->path) == bytes);
  EXPECT_FALSE(fs::exists(media_part_path(media)));

  std::vector<std::pair<std::string, Json>> expected_events;
  // Percentages are rounded down and stop at 99: 4,194,304 of 10,000,000 gives 41, 8,388,608 gives
  // 83, and the complete file gives 99 instead of 100.
  for (int pct : {41, 83, 99}) {
    expected_events.emplace_back("orvanta://media-progress", Json{{"file_id", id}, {"pct", pct}});
  }
  EXPECT_EQ(emitter.events(), expected_events);
  const auto asked = bodies("file_chunk_get");
  ASSERT_EQ(asked.size(), 3u);
  std::set<uint64_t> offsets;
  for (const auto& b : asked) {
    EXPECT_EQ(b["file_id"], id);
    // The full sealed length is asked for even for the last chunk, which holds only 1,611,392 + 16
    // = 1,611,408 bytes.
    EXPECT_EQ(b["length"], kSealedChunk);
    // Requests run in parallel and may arrive in any order, so the offsets are compared as a set.
    offsets.insert(b["offset"].get<uint64_t>());
  }
  EXPECT_EQ(offsets, (std::set<uint64_t>{0, kSealedChunk, 2 * kSealedChunk}));
  EXPECT_LE(server.peak_in_flight("file_chunk_get"), 6u);

  // The finished media file is handed out again: no request, no event.
  server.clear_requests();
  emitter.clear();
  auto again = download(id);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->path, got->path);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(emitter.events().empty());
}

TEST_F(FilesTest, SixChunkRequestsInFlightAtMost) {
  // Six full slices and 1,000 bytes make seven chunks, one more than may be in flight together.
  const Bytes bytes = pattern(6 * kSlice + 1000, 2);
  const int64_t id = upload(bytes)["file_id"];
  server.reset_peaks();
  server.set_fault("file_chunk_get", Fault::hold());
  auto pending = start_download(id);
  ASSERT_TRUE(eventually([&] { return server.held_count("file_chunk_get") == 6; }));
  std::this_thread::sleep_for(200ms);  // room for a seventh request to show
  EXPECT_EQ(server.in_flight("file_chunk_get"), 6u);
  // The hold has to be lifted before the release; otherwise the seventh request, sent once a place
  // is free, could be held as well.
  server.set_fault("file_chunk_get", std::nullopt);
  server.release_held("file_chunk_get");
  auto got = pending.get();
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(read_all(got->path) == bytes);
  EXPECT_EQ(server.requests("file_chunk_get").size(), 7u);
  EXPECT_EQ(server.peak_in_flight("file_chunk_get"), 6u);
}

// Each case uploads a two-chunk file, damages the stored bytes or the metadata, and expects the
// given error with neither a media file nor a part file left behind.
TEST_F(FilesTest, DamagedFilesFailAndLeaveNoMediaFile) {
  struct Case {
    const char* what;
    std::function<void(int64_t)> damage;
    std::string_view error;
  };
  // Sealed size of the file: 4,194,320 + 1,000 + 16 = 4,195,336. The first case cuts 100 bytes
  // off, inside the last chunk; the second cuts at the chunk border, so what remains is a whole
  // first chunk and the loss shows only against the expected two chunks.
  const uint64_t stored = kSealedChunk + 1000 + 16;
  const std::vector<Case> cases = {
      {"truncated", [this, stored](int64_t id) { ASSERT_TRUE(server.truncate_file(id, stored - 100)); },
       kChunkBroken},
      {"last chunk cut off",
       [this](int64_t id) { ASSERT_TRUE(server.truncate_file(id, kSealedChunk)); }, kChunkBroken},
      {"byte flipped", [this](int64_t id) { ASSERT_TRUE(server.flip_file_byte(id, 5000)); },
       kChunkBroken},
      {"upper-case sha256",
       [this](int64_t id) {
         std::string h = meta_of(id)["sha256"];
         // The cast to unsigned char is needed because std::toupper is undefined for negative char
         // values.
         for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         meta_of(id)["sha256"] = h;
       },
       "проверка целостности файла не прошла"},
      {"other sha256", [this](int64_t id) { meta_of(id)["sha256"] = sha256_hex(Bytes{1}); },
       "проверка целостности файла не прошла"},
      {"chunks too many", [this](int64_t id) { meta_of(id)["chunks"] = 3; }, kChunkBroken},
      {"chunks too few", [this](int64_t id) { meta_of(id)["chunks"] = 1; }, kChunkBroken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh upload per case keeps one damage from showing up in the next.
    const int64_t id = upload(pattern(kSlice + 1000, 3))["file_id"];
    c.damage(id);
    emitter.clear();
    auto got = download(id);
    EXPECT_EQ(got ? "(success)" : got.error().text, c.error);
    EXPECT_FALSE(fs::exists(media_of(id)));
    EXPECT_FALSE(fs::exists(media_part_path(media_of(id))));
    // Progress may have been announced before the failure. With a wrong digest even the last chunk
    // has arrived, so the cap at 99 keeps the page from taking the file as complete.
    for (const auto& [name, payload] : emitter.events()) EXPECT_LT(payload["pct"], 100);
  }
}

// With no count in the metadata the download cannot know how many chunks to request, so it asks
// for one at a time and stops at the reply marked as the end.
TEST_F(FilesTest, WithoutAChunkCountTheFileIsReadUntilItsEnd) {
  const Bytes bytes = pattern(kSlice + 77, 4);
  const int64_t id = upload(bytes)["file_id"];
  meta_of(id).erase("chunks");
  // Without a digest the final integrity check is skipped and the download succeeds.
  meta_of(id).erase("sha256");
  server.clear_requests();
  auto got = download(id);
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(read_all(got->path) == bytes);
  const auto asked = bodies("file_chunk_get");
  ASSERT_EQ(asked.size(), 2u);  // the second reply says "eof"
  EXPECT_EQ(asked[0]["offset"], 0);
  EXPECT_EQ(asked[1]["offset"], kSealedChunk);
  // A peak of one shows that the next request waits for the previous reply.
  EXPECT_EQ(server.peak_in_flight("file_chunk_get"), 1u);
}

TEST_F(FilesTest, DownloadNeedsTheKeyOfAChunkedFile) {
  EXPECT_EQ(download(424242).error().text, "нет ключа файла — откройте чат заново");
  // A file sealed in one piece has a key and "nonce_file" but no "chunked" flag, so it is refused
  // with a different text than a file without metadata.
  const SealedFile whole = encrypt_file_bytes(pattern(10));
  meta_of(7) = {{"file_key", codec::base64_encode(whole.file_key)},
                {"nonce_file", codec::base64_encode(whole.nonce)},
                {"name", "a.txt"}};
  EXPECT_EQ(download(7).error().text, "файл не чанковый");
  EXPECT_TRUE(server.requests().empty());
  // Both refusals come before the media directory is created.
  EXPECT_FALSE(fs::exists(device_dir / "media"));
}

// Downloads of the same file are serialised. The request counts tell the two outcomes apart: two
// requests when the second reuses the file, four when both fetch its two chunks.
TEST_F(FilesTest, TwoDownloadsOfOneFileTakeTurns) {
  const Bytes bytes = pattern(kSlice + 5, 5);
  const int64_t id = upload(bytes)["file_id"];
  // A copy, kept to restore the right digest after it has been replaced below.
  const Json meta = meta_of(id);

  // The second waits for the first and reuses its file.
  server.clear_requests();
  server.push_fault("file_chunk_get", Fault::hold().when({{"offset", 0}}));
  auto first = start_download(id);
  ASSERT_TRUE(eventually([&] { return server.held_count("file_chunk_get") == 1; }));
  auto second = start_download(id);
  // Time for the second download to start and queue behind the first; a second fetch would show up
  // in the request count.
  std::this_thread::sleep_for(100ms);
  server.release_held("file_chunk_get");
  ASSERT_TRUE(first.get());
  auto reused = second.get();
  ASSERT_TRUE(reused) << reused.error();
  EXPECT_TRUE(read_all(reused->path) == bytes);
  EXPECT_EQ(server.requests("file_chunk_get").size(), 2u);

  // When the first fails, the second runs its own download.
  fs::remove(media_of(id));
  server.clear_requests();
  meta_of(id)["sha256"] = sha256_hex(Bytes{9});  // what the first one copies
  server.push_fault("file_chunk_get", Fault::hold().when({{"offset", 0}}));
  first = start_download(id);
  ASSERT_TRUE(eventually([&] { return server.held_count("file_chunk_get") == 1; }));
  // The first download is already held at its first chunk and works on its own copy of the
  // metadata, wrong digest included. Restoring the digest now affects the second one only.
  meta_of(id) = meta;
  second = start_download(id);
  std::this_thread::sleep_for(100ms);
  server.release_held("file_chunk_get");
  EXPECT_EQ(first.get().error().text, "проверка целостности файла не прошла");
  auto own = second.get();
  ASSERT_TRUE(own) << own.error();
  EXPECT_TRUE(read_all(own->path) == bytes);
  EXPECT_EQ(server.requests("file_chunk_get").size(), 4u);
}

TEST_F(FilesTest, UploadEdgeCases) {
  // A zero-byte file: no chunk at all, and it downloads as an empty file.
  int64_t id = begin("empty.bin", "", 0);
  // A type of nothing but blanks is treated as missing and becomes application/octet-stream.
  Json meta = finish(id, Json::object(), "empty.bin", " \t")["file_meta"];
  EXPECT_EQ(meta["chunks"], 0);
  EXPECT_EQ(meta["size"], 0);
  // The SHA-256 of empty input.
  EXPECT_EQ(meta["sha256"], "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(meta["type"], "application/octet-stream");
  EXPECT_TRUE(server.requests("file_chunk").empty());
  auto empty = download(id);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(fs::exists(empty->path));
  EXPECT_EQ(fs::file_size(empty->path), 0u);

  // An empty slice is sealed into 16 bytes and uses up an index; "written" stays.
  server.clear_requests();
  id = begin();
  EXPECT_EQ(chunk(id, {}, false), (Json{{"written", 0}}));
  const Bytes three{1, 2, 3};
  EXPECT_EQ(chunk(id, three, true), (Json{{"written", 3}}));
  const auto sent = bodies("file_chunk");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["offset"], 0);
  EXPECT_EQ(codec::base64_decode(sent[0]["data"].get<std::string>())->size(), 16u);
  // Offsets follow the sealed lengths actually sent. The empty slice took 16 bytes, so the next
  // chunk starts at 16, not at 4,194,320.
  EXPECT_EQ(sent[1]["offset"], 16);
  // Optional arguments absent, or present as the page may send them.
  meta = finish(id, {{"albumId", ""}, {"thumbB64", "not base64"}})["file_meta"];
  EXPECT_EQ(meta["chunks"], 2);
  EXPECT_EQ(meta["size"], 3);
  for (const char* key : {"album_id", "album_total", "width", "height", "nonce_thumb"}) {
    EXPECT_EQ(meta[key], nullptr) << key;
  }
  EXPECT_EQ(meta["duration_ms"], 0);
  EXPECT_EQ(meta["is_circle"], false);
  // With no usable thumbnail the request carries the id alone.
  EXPECT_EQ(bodies("file_finish").back(), (Json{{"file_id", id}}));

  // After finish the upload is closed.
  const Json next_chunk = {{"fileId", id}, {"dataB64", "AAAA"}, {"isLast", true}};
  EXPECT_EQ(error("file_upload_chunk", next_chunk), "нет активной загрузки");
  const Json again = {{"fileId", id}, {"name", "x"}, {"ftype", ""}, {"isImageOnly", false}};
  EXPECT_EQ(error("file_upload_finish", again), "нет активной загрузки");

  // A thumbnail is sealed under the file's key; the page's other values are kept.
  id = begin();
  const Bytes picture = pattern(300, 6);
  // Name and type come from finish here and differ from those given to begin; the metadata takes
  // the type from finish.
  meta = finish(id,
                {{"thumbB64", codec::base64_encode(picture)}, {"albumId", "al-1"}, {"albumTotal", 3},
                 {"durationMs", 1500}, {"width", 640}, {"height", 480}, {"isCircle", true}},
                "round", "video/webm")["file_meta"];
  const Json finished = bodies("file_finish").back();
  EXPECT_EQ(finished["nonce_thumbnail"], meta["nonce_thumb"]);
  auto sealed = codec::base64_decode(finished["thumbnail"].get<std::string>());
  // The thumbnail shares the file key but has its own nonce, "nonce_thumb", and opens as a file
  // sealed in one piece.
  auto opened = decrypt_file_bytes(*sealed, *codec::base64_decode(meta["file_key"].get<std::string>()),
                                   *codec::base64_decode(meta["nonce_thumb"].get<std::string>()));
  ASSERT_TRUE(opened);
  EXPECT_TRUE(Bytes(opened->begin(), opened->end()) == picture);
  EXPECT_EQ(meta["type"], "video/webm");
  EXPECT_EQ(meta["album_id"], "al-1");
  EXPECT_EQ(meta["album_total"], 3);
  EXPECT_EQ(meta["duration_ms"], 1500);
  EXPECT_EQ(meta["width"], 640);
  EXPECT_EQ(meta["height"], 480);
  EXPECT_EQ(meta["is_circle"], true);

  // A failed finish stores no metadata, and the upload cannot be finished again.
  id = begin();
  server.push_fault("file_finish", Fault::status_reply(500, R"({"error":"диск полон"})"));
  const Json last = {{"fileId", id}, {"name", "x"}, {"ftype", ""}, {"isImageOnly", false}};
  EXPECT_EQ(error("file_upload_finish", last), "сервер 500: диск полон");
  // Uses contains because meta_of would insert the entry it is looking for.
  EXPECT_FALSE(data.file_metas.lock()->contains(FileMetaKey{id, FileOwner{alice.login}}));
  EXPECT_EQ(error("file_upload_finish", last), "нет активной загрузки");

  // A slice that is not base64 fails with the decoder's text and moves nothing on.
  id = begin();
  // Three characters without padding. The next chunk is still sent at offset 0, so the failed call
  // used up neither an index nor an offset.
  EXPECT_EQ(error("file_upload_chunk", {{"fileId", id}, {"dataB64", "AAA"}, {"isLast", false}}),
            "Invalid padding");
  EXPECT_EQ(chunk(id, three, true), (Json{{"written", 3}}));
  EXPECT_EQ(bodies("file_chunk").back()["offset"], 0);
}

// Success has to be the boolean true; the text "true" counts as a refusal. A refusal yields the
// server's "error" text, even an empty one, and the action's name when there is none. A file_id
// must be an integer, so 1.5 is treated like a missing one.
TEST_F(FilesTest, ServerRepliesToTheUpload) {
  struct Case {
    const char* action;
    Reply reply;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"file_begin", Reply::json({{"success", false}}), "file_begin"},
      {"file_begin", Reply::json({{"success", false}, {"error", ""}}), ""},
      {"file_begin", Reply::json({{"success", true}}), "нет file_id"},
      {"file_begin", Reply::json({{"success", true}, {"file_id", 1.5}}), "нет file_id"},
      {"file_chunk", Reply::json({{"success", "true"}}), "file_chunk"},
      {"file_chunk", Reply::json({{"success", false}, {"error", "места нет"}}), "места нет"},
      {"file_finish", Reply::json({{"success", false}}), "file_finish"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    // The previous case's reply has to go first, since begin needs a working file_begin to open
    // the upload used below.
    server.clear_faults();
    const int64_t id = begin();
    server.set_reply(c.action, c.reply);
    const std::string action = c.action;
    std::string got;
    if (action == "file_begin") {
      got = error("file_upload_begin", {{"name", "a"}, {"ftype", ""}, {"isImageOnly", true}, {"totalSize", 1}});
    } else if (action == "file_chunk") {
      got = error("file_upload_chunk", {{"fileId", id}, {"dataB64", "AAAA"}, {"isLast", true}});
    } else {
      got = error("file_upload_finish", {{"fileId", id}, {"name", "a"}, {"ftype", ""}, {"isImageOnly", true}});
    }
    EXPECT_EQ(got, c.error);
  }
  // A chunk size the server does not give as an integer is the page's own slice.
  server.set_reply("file_begin", Reply::json({{"success", true}, {"file_id", 77}, {"chunk_size", "big"}}));
  EXPECT_EQ(ok("file_upload_begin", {{"name", "a"}, {"ftype", ""}, {"isImageOnly", true}, {"totalSize", 1}}),
            (Json{{"file_id", 77}, {"chunk_size", 4'194'304}}));
}

TEST_F(FilesTest, LoggedOutEveryCommandRefuses) {
  // Opened while still logged in, so the id belongs to a real upload and the refusals can only
  // come from the missing session.
  const int64_t id = begin();
  clear_session(data);
  // begin has made a request of its own, which would spoil the check that nothing is sent after
  // logout.
  server.clear_requests();
  const std::vector<std::pair<std::string, Json>> calls = {
      {"file_upload_begin", {{"name", "a"}, {"ftype", ""}, {"isImageOnly", false}, {"totalSize", 1}}},
      {"file_upload_chunk", {{"fileId", id}, {"dataB64", "AAAA"}, {"isLast", true}}},
      {"file_upload_finish", {{"fileId", id}, {"name", "a"}, {"ftype", ""}, {"isImageOnly", false}}},
      {"get_voice_data", {{"fileId", id}}},
      {"get_file_data", {{"fileId", id}}},
  };
  for (const auto& [name, args] : calls) EXPECT_EQ(error(name, args), "не выполнен вход") << name;
  EXPECT_EQ(download(id).error().text, "не выполнен вход");
  EXPECT_TRUE(server.requests().empty());
}

// Bob's requests are posted directly with his own session, past the app's commands, so the
// server's access rules alone are tested. A foreign file and one still being uploaded get the same
// 404 text.
TEST_F(FilesTest, ServerFilesBelongToTheirOwner) {
  const int64_t id = upload(pattern(100, 8))["file_id"];
  const int64_t open_id = begin();
  const auto bob_user = server.create_user_session("bob");
  SessionContext bob{bob_user.device_id, SecretString(bob_user.token), bob_user.user_id, "bob"};
  const auto as_bob = [&](const char* action, Json body) {
    auto r = run(post_session(backend.config, bob, action, std::move(body)));
    return r ? std::string("(success)") : r.error().text;
  };
  const Json read = {{"file_id", id}, {"offset", 0}, {"length", 100}};
  EXPECT_EQ(as_bob("file_chunk_get", read), "сервер 404: файл не найден");
  EXPECT_EQ(as_bob("get_file", {{"file_id", id}, {"include_data", true}}), "сервер 404: файл не найден");
  EXPECT_EQ(as_bob("file_chunk", {{"file_id", open_id}, {"data", "AAAA"}, {"offset", 0}}),
            "сервер 404: файл не найден");
  EXPECT_EQ(as_bob("file_finish", {{"file_id", open_id}}), "сервер 404: файл не найден");
  // A contact may read a finished file, never one still being uploaded.
  server.declare_contacts(alice.user_id, bob_user.user_id);
  EXPECT_EQ(as_bob("file_chunk_get", read), "(success)");
  EXPECT_EQ(as_bob("file_chunk_get", {{"file_id", open_id}, {"offset", 0}, {"length", 1}}),
            "сервер 404: файл не найден");
  // Without a valid session nothing is answered.
  server.end_session(bob_user.token);
  EXPECT_EQ(as_bob("file_chunk_get", read), "__RELOGIN__");
}

// Covers files sealed in one piece: the test seals and posts one itself, then plants the metadata
// under the id the server gave.
TEST_F(FilesTest, WholeFileDataCommands) {
  const Bytes voice = pattern(50'000, 7);
  const SealedFile sealed = encrypt_file_bytes(voice);
  Json body = {{"file_name", "voice.webm"}, {"file_type", "audio/webm"}, {"is_image_only", false},
               {"file_data", codec::base64_encode(sealed.ciphertext)},
               {"nonce_file", codec::base64_encode(sealed.nonce)}};
  auto ctx = require_session(data);
  auto uploaded = run(post_session(backend.config, *ctx, "upload_file", body));
  ASSERT_TRUE(uploaded) << uploaded.error();
  const int64_t id = (*uploaded)["file_id"];
  // No "chunked" flag and a "nonce_file" mark this as a whole file; size and digest go with it as
  // finish would not be run here.
  const Json meta = {{"file_key", codec::base64_encode(sealed.file_key)},
                     {"nonce_file", codec::base64_encode(sealed.nonce)},
                     {"sha256", sealed.sha256},
                     {"name", "voice.webm"},
                     {"type", "audio/webm"},
                     {"size", voice.size()},
                     {"is_image_only", false}};
  meta_of(id) = meta;
  const std::string plain_b64 = codec::base64_encode(voice);
  // The voice command returns the data alone, the file command adds name and type from the
  // metadata.
  EXPECT_EQ(ok("get_voice_data", {{"fileId", id}}), (Json{{"data", plain_b64}}));
  EXPECT_EQ(ok("get_file_data", {{"fileId", id}}),
            (Json{{"data", plain_b64}, {"name", "voice.webm"}, {"type", "audio/webm"}}));
  EXPECT_EQ(bodies("get_file").back(), (Json{{"file_id", id}, {"include_data", true}}));

  // A digest that does not match: the viewer refuses, the voice player still plays.
  meta_of(id)["sha256"] = sha256_hex(Bytes{1});
  EXPECT_EQ(error("get_file_data", {{"fileId", id}}), "file integrity check failed");
  EXPECT_EQ(ok("get_voice_data", {{"fileId", id}}), (Json{{"data", plain_b64}}));
  meta_of(id)["sha256"] = sealed.sha256;
  std::string upper = sealed.sha256;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  meta_of(id)["sha256"] = upper;
  EXPECT_EQ(error("get_file_data", {{"fileId", id}}), "file integrity check failed");

  // No name and a type that is not text: the defaults; no digest: no check.
  meta_of(id).erase("name");
  meta_of(id)["type"] = 5;
  meta_of(id).erase("sha256");
  EXPECT_EQ(ok("get_file_data", {{"fileId", id}}),
            (Json{{"data", plain_b64}, {"name", "file"}, {"type", "application/octet-stream"}}));

  // The server's refusal is never passed on.
  server.set_reply("get_file", Reply::json({{"success", false}, {"error", "нет такого"}}));
  EXPECT_EQ(error("get_voice_data", {{"fileId", id}}), "не удалось получить голосовое");
  EXPECT_EQ(error("get_file_data", {{"fileId", id}}), "не удалось получить файл");
  server.clear_faults();

  // Unknown ids and chunked files make no request.
  server.clear_requests();
  EXPECT_EQ(error("get_voice_data", {{"fileId", id + 1000}}), "нет данных голосового");
  EXPECT_EQ(error("get_file_data", {{"fileId", id + 1000}}), "Нет ключа файла. Откройте чат заново.");
  // Turns the metadata into that of a chunked file. Both commands then fail with the same text as
  // for a server refusal, but before any request is made.
  meta_of(id).erase("nonce_file");
  meta_of(id)["base_nonce"] = "AAAAAAAAAAA=";
  meta_of(id)["chunked"] = true;
  EXPECT_EQ(error("get_voice_data", {{"fileId", id}}), "не удалось получить голосовое");
  EXPECT_EQ(error("get_file_data", {{"fileId", id}}), "не удалось получить файл");
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace orvanta
