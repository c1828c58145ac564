// A 256 MiB file uploaded in chunks and downloaded back on loopback, against the devserver
// running in its own process. Ours: the page's commands through the dispatcher (the account
// registered and logged in the same way) and the chunked download into a media file. The
// reference: the same mandatory work done bare in the same run — AES-256-GCM of every chunk,
// base64 both ways, the same JSON bodies, the same server actions driven with bare libcurl
// (six chunk reads in flight, as ours), the plaintext written to a file in the same directory.
// Also measured: the peak resident memory ours adds to the process while it runs, against
// 96 MiB.
#include "orvanta/credentials.hpp"
#include "orvanta/lib.hpp"
#include "files/download.hpp"
#include "media/files.hpp"

#include "orvanta_core/codec.hpp"
#include "orvanta_core/primitives.hpp"

#include "dispatch_call.hpp"
#include "bench_home.hpp"
#include "ratio.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <simdjson.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// POSIX leaves this declaration to the program; it hands the parent's environment to the spawned
// server.
extern char** environ;

namespace {

using orvanta_bench::memory_dir;

using orvanta::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace codec = orvanta_core::codec;

// 4 MiB of plaintext in each chunk. Sealing adds the 16-byte GCM tag, which makes 4,194,320 bytes,
// and 64 slices give 268,435,456 bytes of file.
constexpr std::size_t kSlice = 4'194'304;
constexpr std::size_t kSealed = kSlice + 16;
constexpr std::size_t kChunks = 64;
constexpr std::size_t kFileSize = kSlice * kChunks;  // 256 MiB
// Also the number of easy handles in Bare, one for each read.
constexpr std::size_t kReadsInFlight = 6;

// ---- The devserver in its own process ----------------------------------------------------------

class DevserverProcess {
 public:
  // Starts the server with its standard output on a pipe and waits for the one line that names its
  // address. Any failure leaves url_ empty, which is how Client learns of it.
  DevserverProcess() {
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // The child has no use for the read end; its write end lives on as standard output.
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // A writable array, because the argument vector takes char* and not const char*.
    char path[] = ORVANTA_DEVSERVER_PATH;
    char* argv[] = {path, nullptr};
    // The pid is put back to -1 on failure so that the destructor does not signal or wait for a
    // process that was never started.
    if (posix_spawn(&pid_, path, &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // "orvanta-devserver listening on http://127.0.0.1:PORT/"
    std::string line;
    // Reading byte by byte stops exactly at the newline. The parent has closed its own write end
    // by now, so a child that exits without a line ends the loop with end of file instead of
    // blocking it.
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    const auto at = line.find("http://");
    if (pid_ > 0 && at != std::string::npos) url_ = line.substr(at);
  }
  // Waiting after the signal reaps the child, so no zombie stays behind and the server is gone
  // when this returns.
  ~DevserverProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  const std::string& url() const { return url_; }

 private:
  pid_t pid_ = -1;
  std::string url_;
};

// ---- The back end, as the shell builds it ------------------------------------------------------

// The passwords stay in memory: a benchmark has no desktop keyring.
class MemoryStore final : public orvanta::CredentialStore {
 public:
  // An absent entry is an error, not an empty secret.
  orvanta::Result<orvanta::SecretString> read(std::string_view service,
                                              std::string_view account) override {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(std::string(service) + "|" + std::string(account));
    if (it == entries_.end()) return std::unexpected(std::string("not found"));
    return orvanta::SecretString(it->second);
  }
  orvanta::Result<void> write(std::string_view service, std::string_view account,
                              std::string_view secret) override {
    std::lock_guard lock(mutex_);
    entries_[std::string(service) + "|" + std::string(account)] = std::string(secret);
    return {};
  }
  // Removing an entry that does not exist succeeds here.
  orvanta::Result<void> remove(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    entries_.erase(std::string(service) + "|" + std::string(account));
    return {};
  }

 private:
  // Guards entries_; each method holds it for its whole body, so calls may come from several
  // threads.
  std::mutex mutex_;
  std::map<std::string, std::string> entries_;
};

class CountingEmitter : public orvanta::EventEmitter {
 public:
  void emit(std::string_view, const Json&) noexcept override { ++events; }
  // Atomic, so that events emitted on different threads are counted without a lock.
  std::atomic<int> events{0};
};

// Member order matters: the server is started before anything that needs its address, and data and
// emitter exist before the back end built on them. Destruction runs in reverse, so the server
// process is stopped last.
struct Client {
  DevserverProcess server;
  fs::path home = memory_dir("chunked");
  orvanta::AppData data;
  CountingEmitter emitter;
  std::unique_ptr<orvanta::Backend> backend;
  std::unique_ptr<orvanta::Dispatcher> dispatcher;
  // Empty means the client is ready. Each benchmark checks it before touching the back end, which
  // stays null when the server did not start.
  std::string failure;
  // Filled only after a successful login; Bare copies its headers from here, so both sides post as
  // the same user and device.
  orvanta::SessionContext session;

  Client() {
    if (server.url().empty()) {
      failure = "the devserver did not start";
      return;
    }
    orvanta::Config config;
    config.server_url = server.url();
    config.data_dir = orvanta::DataDir{home / "com.orvanta.messenger"};
    config.credentials = std::make_shared<MemoryStore>();
    backend = std::make_unique<orvanta::Backend>(orvanta::Backend{
        data, orvanta::shared_runtime(), emitter, {}, std::move(config)});
    // The dispatcher is built on the heap object, whose address stays the same for the life of the
    // client.
    dispatcher = std::make_unique<orvanta::Dispatcher>(*backend);
    // The account has to be registered before it can log in, and the first failing step decides
    // the text in failure.
    if (!call("register", {{"login", "bench"}, {"username", ""}, {"password", "pw"}})) {
      failure = "register failed";
    } else if (!call("login", {{"login", "bench"}, {"password", "pw"}})) {
      failure = "login failed";
    } else {
      session = *orvanta::require_session(data);
    }
  }
  ~Client() {
    // The error-code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(home, ec);
  }

  orvanta::Result<Json> call(std::string_view name, Json args) {
    return orvanta_bench::call_command(*dispatcher, name, std::move(args), 120s);
  }
};

Client& client() {
  // Built on first use and shared by all three benchmarks, so the server start, registration and
  // login happen once and outside the timed parts.
  static Client c;
  return c;
}

// The slice the page hands over, 64 times: random bytes (the cipher's cost does not depend on
// them) and their base64 text, made once.
const orvanta::Bytes& slice() {
  // One slice stands for all 64 chunks, so the input takes 4 MiB of memory instead of 256.
  static const orvanta::Bytes s = orvanta_core::primitives::random_bytes(kSlice);
  return s;
}
const std::string& slice_b64() {
  static const std::string s = codec::base64_encode(slice());
  return s;
}

// run_ours uploads through the three commands as the chat page does and downloads the file
// back; an error text, or none.
std::optional<std::string> run_ours(Client& c) {
  auto begun = c.call("file_upload_begin", {{"name", "bench.bin"}, {"ftype", ""}, {"isImageOnly", false},
                                            {"totalSize", kFileSize}});
  if (!begun) return begun.error();
  // The server's id ties the chunk, finish and download steps to this upload.
  const int64_t id = (*begun)["file_id"];
  for (std::size_t i = 0; i < kChunks; ++i) {
    Json args = Json::object();
    args["fileId"] = id;
    args["dataB64"] = slice_b64();
    // True only for i = 63, the 64th and final chunk.
    args["isLast"] = i + 1 == kChunks;
    auto put = c.call("file_upload_chunk", std::move(args));
    if (!put) return put.error();
  }
  auto done = c.call("file_upload_finish", {{"fileId", id}, {"name", "bench.bin"}, {"ftype", ""},
                                            {"isImageOnly", false}});
  if (!done) return done.error();
  // The download runs as a task on the shared runtime and blocks here; it does not pass through
  // the dispatcher as the upload commands do.
  auto got = orvanta::shared_runtime().block_on(orvanta::download_chunked_file(*c.backend, id, orvanta::FileOwner{}));
  if (!got) return got.error().text;
  std::error_code ec;
  // On an error file_size returns the largest possible value, so a missing file fails this
  // comparison as well.
  if (fs::file_size(got->path, ec) != kFileSize) return std::string("the media file has the wrong size");
  // Without this each repetition would leave another 256 MiB in the data directory.
  fs::remove(got->path, ec);
  return std::nullopt;
}

// ---- The reference: the same work done bare --------------------------------------------------

std::size_t append_body(char* data, std::size_t size, std::size_t n, void* user) {
  // libcurl may deliver one reply in many pieces, hence the append. Returning any other count than
  // the one received would make it abort the transfer.
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Bare is libcurl easy handles with the session's headers, OpenSSL's AES-256-GCM and simdjson.
class Bare {
 public:
  explicit Bare(const Client& c) : base_(c.server.url() + "api/") {
    // The bare "Expect:" line removes the header libcurl would otherwise add to large posts, and
    // with it the wait for a 100 Continue answer.
    const std::string lines[] = {"X-Device-ID: " + c.session.device_id, "Content-Type: application/json",
                                 "X-Session-Token: " + std::string(c.session.session_token.view()),
                                 "X-User-Id: " + std::to_string(c.session.user_id), "Expect:"};
    for (const auto& line : lines) headers_ = curl_slist_append(headers_, line.c_str());
    for (auto& h : handles_) h = curl_easy_init();
  }
  ~Bare() {
    // The handles go before the header list, because they hold a pointer to it and not a copy.
    for (auto* h : handles_) curl_easy_cleanup(h);
    curl_slist_free_all(headers_);
    EVP_CIPHER_CTX_free(cipher_);
  }

  // Uploads and downloads one file of kChunks slices, leaving the decrypted copy in dir only until
  // the end. Returns an error text, or none on success.
  std::optional<std::string> run(const fs::path& dir) {
    // Fresh for each run. Only the base nonce is sent to the server; the key stays in this
    // function and is used again for the download.
    uint8_t key[32], base_nonce[8];
    orvanta_core::primitives::random_fill(key);
    orvanta_core::primitives::random_fill(base_nonce);

    // Upload.
    std::string reply;
    std::string body = R"({"file_name":"bare.bin","file_type":"application/octet-stream","is_image_only":false,"nonce_file":")" +
                       codec::base64_encode(base_nonce) + R"(","total_size":)" + std::to_string(kFileSize) + "}";
    if (!post(handles_[0], "file_begin", body, reply)) return std::string("file_begin failed");
    const auto id = read_file_id(reply);
    if (!id) return std::string("no file id");
    // One buffer serves all chunks: the slice fills the front and the last 16 bytes are room for
    // the tag.
    orvanta::Bytes buffer(kSealed);
    for (std::size_t i = 0; i < kChunks; ++i) {
      // Copied again for each chunk because crypt replaces the plaintext with ciphertext in place.
      std::copy(slice().begin(), slice().end(), buffer.begin());
      if (!crypt(true, key, base_nonce, i, i + 1 == kChunks, buffer)) return std::string("seal failed");
      body = R"({"data":")";
      body += codec::base64_encode(buffer);
      // Offsets count sealed bytes, unlike total_size, which counts plaintext: chunk 1 starts at
      // 4,194,320 and chunk 63 at 264,242,160.
      body += R"(","file_id":)" + std::to_string(*id) + R"(,"offset":)" + std::to_string(i * kSealed) + "}";
      if (!post(handles_[0], "file_chunk", body, reply) || !succeeded(reply)) return std::string("file_chunk failed");
    }
    body = R"({"file_id":)" + std::to_string(*id) + "}";
    if (!post(handles_[0], "file_finish", body, reply) || !succeeded(reply)) return std::string("file_finish failed");

    // Download: six reads in flight on one multi handle, replies opened and written in order.
    const fs::path out_path = dir / "bare.bin";
    const int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::string("open failed");
    CURLM* multi = curl_multi_init();
    // Both vectors get their full size now, because libcurl keeps pointers to the bodies and reply
    // strings of running transfers and growing a vector would move them.
    std::vector<std::string> bodies(kChunks);
    std::vector<std::string> replies(kChunks);
    std::vector<CURL*> slot_of(kChunks, nullptr);
    std::vector<bool> done(kChunks, false);
    // next is the first chunk not yet requested and written the first not yet in the file, so
    // written never passes next. running_slots counts the transfers still in the multi handle.
    std::size_t next = 0, written = 0, running_slots = 0;
    std::optional<std::string> failed;
    const auto start = [&](std::size_t i, CURL* h) {
      bodies[i] = R"({"file_id":)" + std::to_string(*id) + R"(,"length":)" + std::to_string(kSealed) +
                  R"(,"offset":)" + std::to_string(i * kSealed) + "}";
      replies[i].clear();
      // Room for the whole reply, to avoid regrowing it: 4,194,320 / 3 * 4 gives 5,592,424
      // characters, and the extra 4096 cover the last base64 group and the JSON around it.
      replies[i].reserve(kSealed / 3 * 4 + 4096);
      prepare(h, "file_chunk_get", bodies[i], replies[i]);
      // The chunk index travels in the handle's private pointer, so that a finished transfer can
      // be matched to its chunk whatever order the replies arrive in.
      curl_easy_setopt(h, CURLOPT_PRIVATE, reinterpret_cast<char*>(i));
      curl_multi_add_handle(multi, h);
      slot_of[i] = h;
      ++running_slots;
    };
    for (std::size_t k = 0; k < kReadsInFlight && next < kChunks; ++k) start(next++, handles_[k]);
    orvanta::Bytes sealed;
    // Each round moves the transfers on, collects the finished ones, writes what is next in order
    // and then waits for more traffic.
    while (written < kChunks && !failed) {
      int still = 0;
      curl_multi_perform(multi, &still);
      int queued = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
        if (m->msg != CURLMSG_DONE) continue;
        char* priv = nullptr;
        curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &priv);
        const auto i = reinterpret_cast<std::size_t>(priv);
        // The result is read before the handle is removed, since the message is no longer valid
        // after curl_multi_remove_handle.
        if (m->data.result != CURLE_OK) failed = "file_chunk_get failed";
        curl_multi_remove_handle(multi, m->easy_handle);
        // Marks the reply as complete, not as written: chunk 2 may arrive first and then waits
        // here for 0 and 1.
        done[i] = true;
        --running_slots;
      }
      // In index order: decode, open, write; each written chunk frees its handle for the next.
      while (!failed && written < kChunks && done[written]) {
        const std::size_t i = written;
        if (!chunk_data(replies[i], sealed)) {
          failed = "bad reply";
          break;
        }
        // Swapping with an empty string gives the memory back at once, over 5 MiB a chunk; clear()
        // would keep the capacity.
        std::string().swap(replies[i]);
        // Index and last flag must be the ones used for sealing, otherwise the tag check fails.
        if (!crypt(false, key, base_nonce, i, i + 1 == kChunks, sealed)) {
          failed = "open failed";
          break;
        }
        // Writes the plaintext only and leaves out the 16 tag bytes. Plain write is enough because
        // chunks get here in file order.
        if (::write(fd, sealed.data(), kSlice) != static_cast<ssize_t>(kSlice)) failed = "write failed";
        ++written;
        // The new read takes the handle of the chunk just written, not of one that merely arrived.
        // If chunks 1 to 5 are in but 0 is slow, chunk 6 waits until 0 is written, so at most six
        // replies are held at a time.
        if (next < kChunks) start(next++, slot_of[i]);
      }
      // Sleeps until a socket is ready or one second has passed, so the loop does not spin; it is
      // skipped when no transfer is left to wait for.
      if (!failed && written < kChunks && running_slots > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    curl_multi_cleanup(multi);
    ::fdatasync(fd);
    ::close(fd);
    // Removed after failures too, so the next repetition starts with a new file.
    fs::remove(out_path);
    return failed;
  }

 private:
  // Sets up a handle for one POST. body and reply must outlive the transfer, as libcurl keeps only
  // their addresses; the URL is copied, so a local string will do.
  void prepare(CURL* h, const char* action, const std::string& body, std::string& reply) {
    const std::string url = base_ + action;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    // An explicit length spares libcurl a strlen over several megabytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &append_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  }

  // True means that the transfer completed, whatever the HTTP status; the callers judge the reply
  // by its JSON fields. The reply is emptied first because append_body only adds to it.
  bool post(CURL* h, const char* action, const std::string& body, std::string& reply) {
    reply.clear();
    prepare(h, action, body, reply);
    return curl_easy_perform(h) == CURLE_OK;
  }

  simdjson::ondemand::document parse(std::string& text) {
    // simdjson reads a little past the end of its input, so the string needs spare capacity behind
    // the text; its size does not change. The returned document points into both text and parser_,
    // so only one can be in use at a time.
    text.reserve(text.size() + simdjson::SIMDJSON_PADDING);
    return parser_.iterate(simdjson::padded_string_view(text.data(), text.size(), text.capacity()));
  }

  bool succeeded(std::string& reply) {
    auto doc = parse(reply);
    bool ok = false;
    // get returns an error code that is zero on success, so a missing field or one that is not a
    // boolean gives false.
    return !doc["success"].get(ok) && ok;
  }

  std::optional<int64_t> read_file_id(std::string& reply) {
    auto doc = parse(reply);
    int64_t id = 0;
    if (doc["file_id"].get(id)) return std::nullopt;
    return id;
  }

  bool chunk_data(std::string& reply, orvanta::Bytes& out) {
    auto doc = parse(reply);
    std::string_view data;
    // The view refers to memory of the parser, so it is decoded before the next parse. out is
    // assigned only when decoding succeeds.
    if (doc["data"].get(data)) return false;
    auto bytes = codec::base64_decode(data);
    if (!bytes) return false;
    out = std::move(*bytes);
    return true;
  }

  // crypt seals (or opens) one chunk in its buffer, which holds room for the tag.
  bool crypt(bool seal, const uint8_t* key, const uint8_t* base_nonce, std::size_t index, bool last,
             orvanta::Bytes& buffer) {
    uint8_t nonce[12];
    std::copy(base_nonce, base_nonce + 8, nonce);
    // The chunk index fills the last four nonce bytes, highest byte first: index 63 gives 0, 0, 0,
    // 63 and index 258 would give 0, 0, 1, 2. Each chunk thus gets its own nonce under the one
    // key, which GCM requires.
    for (int k = 0; k < 4; ++k) nonce[8 + k] = static_cast<uint8_t>(index >> (24 - 8 * k));
    const auto aad = orvanta::file_chunk_aad(static_cast<uint32_t>(index), last);
    // The length without the tag: 4,194,320 - 16 = 4,194,304 for a full chunk.
    const int n = static_cast<int>(buffer.size() - 16);
    int len = 0;
    if (seal) {
      // The update with a null output feeds in the additional data and has to come before the
      // ciphertext is made. The tag can be fetched only after the final call and goes right behind
      // the data.
      return EVP_EncryptInit_ex(cipher_, EVP_aes_256_gcm(), nullptr, key, nonce) == 1 &&
             EVP_EncryptUpdate(cipher_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
             EVP_EncryptUpdate(cipher_, buffer.data(), &len, buffer.data(), n) == 1 &&
             EVP_EncryptFinal_ex(cipher_, buffer.data() + n, &len) == 1 &&
             EVP_CIPHER_CTX_ctrl(cipher_, EVP_CTRL_GCM_GET_TAG, 16, buffer.data() + n) == 1;
    }
    // The expected tag is set before the final call, which compares it. The buffer already holds
    // decrypted bytes by then, so a caller must discard them when this returns false.
    return EVP_DecryptInit_ex(cipher_, EVP_aes_256_gcm(), nullptr, key, nonce) == 1 &&
           EVP_DecryptUpdate(cipher_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
           EVP_DecryptUpdate(cipher_, buffer.data(), &len, buffer.data(), n) == 1 &&
           EVP_CIPHER_CTX_ctrl(cipher_, EVP_CTRL_GCM_SET_TAG, 16, buffer.data() + n) == 1 &&
           EVP_DecryptFinal_ex(cipher_, buffer.data() + n, &len) == 1;
  }

  std::string base_;
  curl_slist* headers_ = nullptr;
  CURL* handles_[kReadsInFlight] = {};
  // One context serves every chunk, since each init call sets key and nonce anew; crypt therefore
  // must not run on two threads at once.
  EVP_CIPHER_CTX* cipher_ = EVP_CIPHER_CTX_new();
  simdjson::ondemand::parser parser_;
};

// ---- Benchmarks ---------------------------------------------------------------------------------

std::size_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The field must open the line. For "VmRSS:   2048 kB" stoul skips the blanks, stops before
    // the unit and returns 2048; a field that is not found gives 0.
    if (line.rfind(field, 0) == 0) return std::stoul(line.substr(std::strlen(field)));
  }
  return 0;
}

// Runs first, on a fresh process: the most memory one upload and download of ours adds.
void BM_ChunkedPeakMemory(benchmark::State& state) {
  Client& c = client();
  if (!c.failure.empty()) return state.SkipWithError(c.failure.c_str());
  (void)slice_b64();
  std::optional<std::string> failed;
  double peak_mib = 0;
  for (auto _ : state) {
    // The temporary stream closes at the end of this statement, which flushes the write before the
    // baseline is read.
    std::ofstream("/proc/self/clear_refs") << "5";  // the high-water mark starts again from now
    // The slice and its base64 text exist already, so they belong to the baseline and not to the
    // growth.
    const std::size_t baseline = status_kib("VmRSS:");
    failed = run_ours(c);
    // A baseline of 51,200 KiB and a peak of 100,352 KiB give 48 MiB, which the counter below
    // reports as 0.5 of the limit.
    peak_mib = static_cast<double>(status_kib("VmHWM:") - baseline) / 1024.0;
  }
  if (failed) return state.SkipWithError(failed->c_str());
  state.counters["peak_mib"] = peak_mib;
  state.counters["of_96_mib"] = peak_mib / 96.0;
}
BENCHMARK(BM_ChunkedPeakMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ChunkedOurs(benchmark::State& state) {
  Client& c = client();
  if (!c.failure.empty()) return state.SkipWithError(c.failure.c_str());
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (auto failed = run_ours(c)) return state.SkipWithError(failed->c_str());
    // Gives the benchmark the wall time of the whole round trip, including the work done on other
    // threads and the waits for the server.
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  // Counted twice because the file goes up and comes down again: 536,870,912 bytes per iteration.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * kFileSize));
}
BENCHMARK(BM_ChunkedOurs)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ChunkedBare(benchmark::State& state) {
  Client& c = client();
  if (!c.failure.empty()) return state.SkipWithError(c.failure.c_str());
  // Made before the clock starts, so creating handles and headers is not timed. Each repetition
  // gets a new Bare and so opens its own connections.
  Bare bare(c);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // Writes below the same home as the back end, so both sides meet the same file system.
    if (auto failed = bare.run(c.home)) return state.SkipWithError(failed->c_str());
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * kFileSize));
}
BENCHMARK(BM_ChunkedBare)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

ORVANTA_RATIO("chunked_up_down_256m", "BM_ChunkedOurs", "BM_ChunkedBare", 1.30);
// Reads the counter set in BM_ChunkedPeakMemory, so the name must match it; 1.00 stands for the
// full 96 MiB.
ORVANTA_VALUE("chunked_peak_rss_96m", "BM_ChunkedPeakMemory", "of_96_mib", 1.00);

ORVANTA_BENCH_MAIN();
