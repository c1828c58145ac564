// Chunk sealing of one 4 MiB slice (seal, then open) against bare AES-256-GCM on the same bytes
// with the same nonce and associated data, into buffers allocated once.
//
// The thumbnails of a chat's 50 pictures fetched with an empty cache (fetch_file: the sender's
// thumbnails from the in-process devserver, opened and sealed into the cache) against the same
// mandatory work done bare in the same run: the same 50 loopback POSTs with bare libcurl, eight
// at a time, the replies read with simdjson, 50 decrypt_file_bytes, the base64 text, 50
// seal_value and atomic writes.
#include "media/fetch.hpp"
#include "media/files.hpp"
#include "net/session_post.hpp"
#include "store/storage.hpp"
#include "orvanta_devserver/server.hpp"

#include "orvanta_core/client.hpp"
#include "orvanta_core/codec.hpp"
#include "orvanta_core/primitives.hpp"
#include "orvanta_core/storage.hpp"

#include "bench_home.hpp"
#include "ratio.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <simdjson.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using orvanta_bench::NullEmitter;
using orvanta_bench::memory_dir;

using orvanta::Bytes;

// Both chunk benchmarks work on this many plaintext bytes, so their times can be divided by each
// other.
constexpr std::size_t kSlice = orvanta::kChunkPlainSize;

// Byte i is seed + 13 * i modulo 256, so filled(8, 2) gives 2, 15, 28, 41, 54, 67, 80, 93. The
// pattern depends on nothing else, which lets the two chunk benchmarks rebuild the same key, nonce
// base and plaintext from the same seeds.
Bytes filled(std::size_t n, uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13);
  return b;
}

// The slice is sealed and opened in one buffer reserved once, as the upload and the download
// hand theirs over.
void BM_FileChunk(benchmark::State& state) {
  const Bytes key = filled(32, 1), base = filled(8, 2), plain = filled(kSlice, 3);
  Bytes buffer;
  // Reserving before the assign leaves room for the tag behind the slice; the assign alone would
  // guarantee only room for the plaintext.
  buffer.reserve(kSlice + orvanta::kFileTagSize);
  buffer.assign(plain.begin(), plain.end());
  for (auto _ : state) {
    // The buffer moves into the seal, its result into the open, and the opened bytes become the
    // input of the next iteration. The index 7 and the flag must be the same in both calls, since
    // they are authenticated with the data.
    auto sealed = orvanta::seal_file_chunk(key, base, 7, false, std::move(buffer));
    if (!sealed) state.SkipWithError("seal failed");
    auto back = orvanta::open_file_chunk(key, base, 7, false, std::move(*sealed));
    if (!back) state.SkipWithError("open failed");
    buffer = std::move(*back);
    benchmark::DoNotOptimize(buffer.data());
  }
  // Compared once after the loop, so that reading 4 MiB again is not timed. As each round feeds
  // the next, this looks at the product of all of them.
  if (buffer != plain) state.SkipWithError("round trip changed the slice");
  // An iteration counts the slice once although it is both sealed and opened, so the reported
  // throughput is that of the pair.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSlice));
}
BENCHMARK(BM_FileChunk)->UseRealTime()->Repetitions(5)->MinTime(0.3);

void BM_BareGcmChunk(benchmark::State& state) {
  const Bytes key = filled(32, 1), plain = filled(kSlice, 3);
  Bytes nonce = filled(8, 2);
  // The 8-byte base followed by chunk number 7 as four big-endian bytes makes 12 bytes. That is
  // the default GCM nonce length, so the contexts need no call to set another.
  nonce.insert(nonce.end(), {0, 0, 0, 7});
  const auto aad = orvanta::file_chunk_aad(7, false);
  // The 16 extra bytes hold the tag, directly behind the ciphertext.
  Bytes sealed(kSlice + 16), back(kSlice);
  // The cipher is fetched and the contexts are created before the loop, which keeps lookup and
  // allocation out of the measured time.
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  EVP_CIPHER_CTX* e = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* d = EVP_CIPHER_CTX_new();
  const int n = static_cast<int>(kSlice);
  for (auto _ : state) {
    int len = 0;
    // Each init sets key and nonce again and starts a new message, which is what lets one context
    // serve every iteration.
    EVP_EncryptInit_ex2(e, cipher, key.data(), nonce.data(), nullptr);
    // A null output pointer marks the input as associated data. It has to go in before the first
    // byte of plaintext, and the decrypting side follows the same order.
    EVP_EncryptUpdate(e, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
    EVP_EncryptUpdate(e, sealed.data(), &len, plain.data(), n);
    // GCM has no padding, so the final call writes no bytes here; it completes the tag, which can
    // be read only afterwards.
    EVP_EncryptFinal_ex(e, sealed.data() + kSlice, &len);
    EVP_CIPHER_CTX_ctrl(e, EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + kSlice);
    EVP_DecryptInit_ex2(d, cipher, key.data(), nonce.data(), nullptr);
    EVP_DecryptUpdate(d, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
    EVP_DecryptUpdate(d, back.data(), &len, sealed.data(), n);
    // The expected tag must be in the context before the final call, because that call does the
    // comparison and returns 1 only on a match.
    EVP_CIPHER_CTX_ctrl(d, EVP_CTRL_GCM_SET_TAG, 16, sealed.data() + kSlice);
    if (EVP_DecryptFinal_ex(d, back.data() + kSlice, &len) != 1) state.SkipWithError("tag mismatch");
    benchmark::DoNotOptimize(back.data());
  }
  EVP_CIPHER_CTX_free(e);
  EVP_CIPHER_CTX_free(d);
  EVP_CIPHER_free(cipher);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSlice));
}
BENCHMARK(BM_BareGcmChunk)->UseRealTime()->Repetitions(5)->MinTime(0.3);

// ---- 50 thumbnails with an empty cache ---------------------------------------------------------

namespace fs = std::filesystem;
namespace codec = orvanta_core::codec;
using orvanta::Json;

constexpr int kPictures = 50;
constexpr std::size_t kThumbnailBytes = 40'000;  // a 480-pixel JPEG
// Sets how many easy handles BareThumbs owns, and with them how many transfers it keeps in flight.
constexpr std::size_t kRequestsAtOnce = 8;

// Chat is a logged-in back end whose chat holds 50 pictures with their senders' thumbnails.
struct Chat {
  orvanta_devserver::Server server;
  fs::path home = memory_dir("thumbs");
  orvanta::AppData data;
  NullEmitter emitter;
  // Declared after data and emitter, from which it is built, so it is destroyed before them.
  std::unique_ptr<orvanta::Backend> backend;
  orvanta::CacheSession cache;
  std::vector<orvanta::ThumbnailRequest> requests;
  // Empty after a complete setup. The constructor stores the first error here and returns early,
  // so both benchmarks check it before they use the other members.
  std::string failure;

  Chat() {
    server.start();
    server.keep_request_log(false);
    const auto user = server.create_user_session("bench");
    orvanta::Config config;
    config.server_url = server.base_url();
    config.data_dir = orvanta::DataDir{home / "com.orvanta.messenger"};
    backend = std::make_unique<orvanta::Backend>(
        orvanta::Backend{data, orvanta::shared_runtime(), emitter, {}, std::move(config)});
    orvanta_core::SecretBytes key(64);
    orvanta_core::primitives::random_fill(std::span<uint8_t>(key.data(), key.size()));
    auto client = orvanta_core::client::init_client(key, user.device_id, user.login, user.user_id, std::nullopt);
    if (!client) {
      failure = client.error();
      return;
    }
    orvanta::UserSession s;
    s.client = std::make_shared<orvanta_core::client::Client>(std::move(*client));
    s.login = user.login;
    s.user_id = user.user_id;
    s.device_id = user.device_id;
    s.session_token = orvanta::SecretString(user.token);
    s.device_dir = home / "device";
    // The session has to be in data before cache_session is called, as data is all that call gets
    // to work from.
    orvanta::replace_session(data, std::move(s));
    auto c = orvanta::cache_session(data);
    if (!c) {
      failure = c.error().text;
      return;
    }
    cache = std::move(*c);
    for (int i = 0; i < kPictures; ++i) {
      const orvanta::SealedFile file = orvanta::encrypt_file_bytes(orvanta_core::primitives::random_bytes(60'000));
      // The thumbnail is encrypted under the key of its picture but with a nonce of its own, so
      // one file_key in the metadata serves both.
      const auto thumb = orvanta::encrypt_thumbnail(orvanta_core::primitives::random_bytes(kThumbnailBytes), file.file_key);
      Json body = {{"file_name", "photo.jpg"}, {"file_type", "image/jpeg"}, {"is_image_only", true},
                   {"file_data", codec::base64_encode(file.ciphertext)},
                   {"nonce_file", codec::base64_encode(file.nonce)},
                   {"thumbnail", codec::base64_encode(thumb.sealed)},
                   {"nonce_thumbnail", codec::base64_encode(thumb.nonce)}};
      // Each upload is waited for before the next, as the reply carries the file_id that the
      // request needs. None of this setup is timed.
      auto reply = orvanta::shared_runtime().block_on(
          orvanta::post_session(backend->config, cache.ctx, "upload_file", std::move(body)));
      if (!reply) {
        failure = reply.error().text;
        return;
      }
      // The file key goes into this local metadata only; the uploaded body carries ciphertexts and
      // nonces.
      Json meta = {{"file_key", codec::base64_encode(file.file_key)},
                   {"nonce_file", codec::base64_encode(file.nonce)},
                   {"nonce_thumb", codec::base64_encode(thumb.nonce)},
                   {"sha256", file.sha256}, {"name", "photo.jpg"}, {"type", "image/jpeg"}};
      requests.push_back({static_cast<std::size_t>(i), (*reply)["file_id"].get<int64_t>(), std::move(meta)});
    }
  }
  // The server stops before the directory is removed. The error_code overload reports a failed
  // removal without throwing out of the destructor.
  ~Chat() {
    server.stop();
    std::error_code ec;
    fs::remove_all(home, ec);
  }
};

// Built on the first call and kept until the process exits, so both thumbnail benchmarks use the
// same server, session and uploaded files.
Chat& chat() {
  static Chat c;
  return c;
}

void BM_FetchFileThumbs(benchmark::State& state) {
  Chat& c = chat();
  if (!c.failure.empty()) return state.SkipWithError(c.failure.c_str());
  for (auto _ : state) {
    // Every iteration starts without cached thumbnails, or the later ones would not measure the
    // fetch. The clearing and the checks below lie outside the manually set time.
    orvanta::clear_cache_kind(c.cache.device_dir, orvanta::kThumbnailCacheKind);
    const auto start = std::chrono::steady_clock::now();
    auto results = orvanta::shared_runtime().block_on(orvanta::fetch_file(*c.backend, c.cache, c.requests));
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    for (const auto& r : results) {
      // The thumbnail comes back as base64 text. Integer division rounds up to whole 3-byte
      // groups: (40000 + 2) / 3 = 13334, times 4 is 53336 characters.
      if (!r.thumbnail || r.thumbnail->size() != (kThumbnailBytes + 2) / 3 * 4) {
        return state.SkipWithError("a thumbnail is missing");
      }
    }
  }
}
BENCHMARK(BM_FetchFileThumbs)->Iterations(5)->Repetitions(12)->UseManualTime()->Unit(benchmark::kMillisecond);

// libcurl may call this several times for one reply, hence the append. It must return the full
// byte count, since any other number makes libcurl abort the transfer.
std::size_t append_reply(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// BareThumbs is the reference: libcurl's multi interface, simdjson, the file cipher and the
// store's sealing and atomic write, with nothing of ours in between.
class BareThumbs {
 public:
  // Prepares what stays the same between runs, outside the timed part. bodies_, keys_ and nonces_
  // are filled in the order of c.requests, so one index i selects the matching entry in all of
  // them.
  explicit BareThumbs(const Chat& c) : chat_(c), url_(c.server.base_url() + "api/get_file") {
    // "Expect:" without a value stops libcurl from sending that header, and so from waiting for a
    // 100 Continue before a larger body.
    const std::string lines[] = {"Content-Type: application/json", "X-Device-ID: " + c.cache.ctx.device_id,
                                 "X-Session-Token: " + std::string(c.cache.ctx.session_token.view()),
                                 "X-User-Id: " + std::to_string(c.cache.ctx.user_id), "Expect:"};
    for (const auto& line : lines) headers_ = curl_slist_append(headers_, line.c_str());
    for (auto& h : handles_) h = curl_easy_init();
    multi_ = curl_multi_init();
    for (const auto& r : c.requests) {
      bodies_.push_back(R"({"file_id":)" + std::to_string(r.file_id) +
                        R"(,"include_data":false,"include_thumbnail":true})");
      keys_.push_back(*codec::base64_decode(r.meta["file_key"].get<std::string>()));
      nonces_.push_back(*codec::base64_decode(r.meta["nonce_thumb"].get<std::string>()));
    }
    dir_ = c.home / "bare";
  }
  ~BareThumbs() {
    curl_multi_cleanup(multi_);
    for (auto* h : handles_) curl_easy_cleanup(h);
    // The list is freed last because libcurl does not copy it: the easy handles hold a pointer to
    // it.
    curl_slist_free_all(headers_);
  }

  // run fetches, opens and caches all 50; an error text, or none.
  std::optional<std::string> run() {
    // Sized once and never resized, since each running transfer holds the address of its string.
    std::vector<std::string> replies(bodies_.size());
    std::size_t next = 0, finished = 0;
    std::optional<std::string> failed;
    // Points handle h at request i and adds it to the multi handle. libcurl does not copy the POST
    // body, so bodies_ must stay unchanged while transfers run.
    const auto start = [&](std::size_t i, CURL* h) {
      replies[i].clear();
      curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
      curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, bodies_[i].data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bodies_[i].size()));
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &append_reply);
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &replies[i]);
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
      // The index itself is stored as the pointer value, not an address; it tells on completion
      // which request the handle carried.
      curl_easy_setopt(h, CURLOPT_PRIVATE, reinterpret_cast<char*>(i));
      curl_multi_add_handle(multi_, h);
    };
    // With 50 bodies and 8 handles this starts requests 0 to 7 and leaves next at 8; the other 42
    // start one by one as handles come free.
    for (std::size_t k = 0; k < kRequestsAtOnce && next < bodies_.size(); ++k) start(next++, handles_[k]);
    while (finished < bodies_.size() && !failed) {
      int running = 0;
      curl_multi_perform(multi_, &running);
      int queued = 0;
      while (CURLMsg* m = curl_multi_info_read(multi_, &queued)) {
        if (m->msg != CURLMSG_DONE) continue;
        CURL* h = m->easy_handle;
        char* priv = nullptr;
        curl_easy_getinfo(h, CURLINFO_PRIVATE, &priv);
        const auto i = reinterpret_cast<std::size_t>(priv);
        // The result is read before the handle is removed, because removal invalidates the message
        // m points to.
        const bool ok = m->data.result == CURLE_OK;
        curl_multi_remove_handle(multi_, h);
        if (!ok) {
          failed = "get_file failed";
          break;
        }
        // Opening and storing happen on this same thread between calls to curl_multi_perform, so
        // their cost is part of the measured run.
        if (auto e = cache_one(i, replies[i])) {
          failed = e;
          break;
        }
        ++finished;
        // The finished handle takes the next request at once, which keeps the number in flight
        // constant until none are left to start.
        if (next < bodies_.size()) start(next++, h);
      }
      // Sleeps until a socket is ready, for at most a second. It is skipped after the last reply,
      // which would otherwise add a pointless wait to the time.
      if (!failed && finished < bodies_.size()) curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    return failed;
  }

  void clear() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

 private:
  // Takes one reply from JSON text to a sealed file, and returns an error text or nullopt on
  // success. The reserve is needed because simdjson may read up to SIMDJSON_PADDING bytes past the
  // end of the text.
  std::optional<std::string> cache_one(std::size_t i, std::string& reply) {
    reply.reserve(reply.size() + simdjson::SIMDJSON_PADDING);
    auto doc = parser_.iterate(simdjson::padded_string_view(reply.data(), reply.size(), reply.capacity()));
    std::string_view thumbnail;
    bool success = false;
    // get returns an error code that is true on failure, so a missing field and a false one both
    // end here.
    if (doc["success"].get(success) || !success) return "refused";
    if (doc["thumbnail"].get(thumbnail)) return "no thumbnail";
    // The view points into memory of the parser, so it is decoded before the parser takes the next
    // reply.
    auto sealed = codec::base64_decode(thumbnail);
    if (!sealed) return "bad base64";
    auto plain = orvanta::decrypt_file_bytes(*sealed, keys_[i], nonces_[i]);
    if (!plain) return "decrypt failed";
    // What gets sealed is the base64 text as a JSON string, not the raw picture bytes.
    const orvanta::Bytes stored = orvanta_core::storage::seal_value(
        chat_.cache.master_key, orvanta_core::storage::kFileCacheLabel, Json(codec::base64_encode(*plain)));
    const fs::path path = dir_ / ("thumb_" + std::to_string(chat_.requests[i].file_id) + ".bin");
    if (!orvanta::atomic_write(path, stored)) return "write failed";
    return std::nullopt;
  }

  // Only borrowed, so the Chat must outlive this object; the static one from chat() does.
  const Chat& chat_;
  std::string url_;
  curl_slist* headers_ = nullptr;
  CURL* handles_[kRequestsAtOnce] = {};
  CURLM* multi_ = nullptr;
  std::vector<std::string> bodies_;
  std::vector<orvanta::Bytes> keys_, nonces_;
  fs::path dir_;
  simdjson::ondemand::parser parser_;
};

void BM_BareThumbs(benchmark::State& state) {
  Chat& c = chat();
  if (!c.failure.empty()) return state.SkipWithError(c.failure.c_str());
  // Built once for all iterations, so handles and open connections carry over from one run to the
  // next.
  BareThumbs bare(c);
  for (auto _ : state) {
    bare.clear();
    const auto start = std::chrono::steady_clock::now();
    if (auto failed = bare.run()) return state.SkipWithError(failed->c_str());
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
BENCHMARK(BM_BareThumbs)->Iterations(5)->Repetitions(12)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

// The strings repeat the names of the registered benchmark functions, so renaming a function means
// changing them here too.
ORVANTA_RATIO("file_chunk_4m", "BM_FileChunk", "BM_BareGcmChunk", 1.10);
ORVANTA_RATIO("fetch_file_50_thumbs", "BM_FetchFileThumbs", "BM_BareThumbs", 1.30);
ORVANTA_BENCH_MAIN();
