// Opening a ten-item story: the open_story command against the same mandatory work done bare in
// the same run — the same "story_open" POST with a reused libcurl easy handle, the reply read
// with simdjson, one unwrap_story_key and ten open_story_meta.
#include "orvanta/lib.hpp"
#include "net/session_post.hpp"
#include "stories/stories.hpp"
#include "media/story_keys.hpp"
#include "store/storage.hpp"
#include "orvanta_devserver/server.hpp"

#include "orvanta_core/client.hpp"
#include "orvanta_core/codec.hpp"
#include "orvanta_core/primitives.hpp"

#include "bench_account.hpp"
#include "ratio.hpp"

#include <curl/curl.h>
#include <simdjson.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>

namespace {

using orvanta::Json;
namespace codec = orvanta_core::codec;
namespace fs = std::filesystem;

// Both benchmarks count a call as failed unless exactly this many items open.
constexpr int kItems = 10;
// kCalls calls run per iteration, on either side.
constexpr int kCalls = 20;

using orvanta_bench::Account;

// World is the devserver with Alice's ten-item story, which her contact Bob opens.
struct World {
  // The order matters: the accounts are built against a running server, and the two users are
  // declared contacts before the story is published and opened.
  World() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/orvanta-stories-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    home = tmpl;
    server.start();
    server.keep_request_log(false);
    alice = std::make_unique<Account>(server, home, "alice");
    bob = std::make_unique<Account>(server, home, "bob");
    server.declare_contacts(alice->user.user_id, bob->user.user_id);

    Json items = Json::array();
    for (int i = 0; i < kItems; ++i) {
      const auto key = orvanta_core::primitives::random_bytes(32);
      const auto nonce = orvanta_core::primitives::random_bytes(12);
      // The upload comes first because its reply supplies the file_id that the story item refers
      // to. The 64 random bytes need not agree with the size in the metadata below: the bare run
      // opens only metadata and never fetches the file.
      Json upload = {{"file_name", "story.jpg"},
                     {"file_type", "image/jpeg"},
                     {"is_image_only", true},
                     {"file_data", codec::base64_encode(orvanta_core::primitives::random_bytes(64))},
                     {"nonce_file", codec::base64_encode(nonce)}};
      const int64_t file_id = alice->post("upload_file", std::move(upload))["file_id"].get<int64_t>();
      // The FileMeta a chunked upload makes, and an overlay with a caption.
      Json meta = {{"file_key", codec::base64_encode(key)},
                   {"base_nonce", codec::base64_encode(orvanta_core::primitives::random_bytes(8))},
                   {"chunked", true},
                   {"chunks", 1},
                   {"sha256", codec::hex_encode(orvanta_core::primitives::random_bytes(32))},
                   {"name", "story.jpg"},
                   {"type", "image/jpeg"},
                   {"size", 812345},
                   {"is_image_only", true},
                   {"is_voice", false},
                   {"is_circle", false},
                   {"duration_ms", nullptr},
                   {"width", 1080},
                   {"height", 1920},
                   {"album_id", nullptr},
                   {"album_total", nullptr}};
      items.push_back({{"file_id", file_id},
                       {"file_meta", std::move(meta)},
                       {"overlay", {{"caption", "Вечер у моря"}, {"filter", "saturate(1.2)"}}},
                       {"media_type", "image"},
                       {"width", 1080},
                       {"height", 1920}});
    }
    // The items travel as JSON text inside the arguments, hence the dump.
    alice->run(orvanta::publish_story, "publish_story", {{"itemsJson", items.dump()}});
    // One untimed opening proves the set-up before anything is measured; a story with fewer or
    // more than ten items stops the program here.
    const Json opened = bob->run(orvanta::open_story, "open_story", {{"authorUserId", alice->user.user_id}});
    if (opened["items"].size() != static_cast<std::size_t>(kItems)) throw std::runtime_error("story not opened");
  }
  ~World() {
    server.stop();
    std::error_code ec;
    fs::remove_all(home, ec);
  }

  fs::path home;
  orvanta_devserver::Server server;
  // Held by pointer because the accounts can only be built in the constructor body, after the
  // server has started.
  std::unique_ptr<Account> alice;
  std::unique_ptr<Account> bob;
};

// Built on the first call, which both benchmarks make before their timed loop, so the set-up is
// never timed and both sides open the same story.
World& world() {
  static World* w = new World();  // lives until the process ends
  return *w;
}

// open_story on the loop, kCalls calls after one another as the pages make them; the time is
// per call.
void BM_OpenStory10(benchmark::State& state) {
  World& w = world();
  orvanta::Backend& backend = w.bob->backend;
  const Json args = {{"authorUserId", w.alice->user.user_id}};
  for (auto _ : state) {
    // One block_on covers all kCalls calls, so the cost of handing work to the loop is spread over
    // 20 of them. The lambda captures by reference, which holds because block_on returns only once
    // the coroutine has its result.
    const bool ok = backend.runtime.block_on([&]() -> asio::awaitable<bool> {
      bool all = true;
      for (int i = 0; i < kCalls; ++i) {
        orvanta::CommandCall call{"open_story", args};
        auto opened = co_await orvanta::open_story(backend, call);
        // The && order keeps a failed result from being dereferenced, and once all is false it
        // stays false while the remaining calls are still made.
        all = all && opened && (*opened)["items"].size() == static_cast<std::size_t>(kItems);
      }
      co_return all;
    }());
    if (!ok) state.SkipWithError("a call failed");
  }
  // Items here are calls, not story items. The printed ratio uses time per iteration, and since
  // both sides make 20 calls in each, that factor cancels out: 20 ms against 18 ms gives 1.11, as
  // 1.0 against 0.9 per call does.
  state.SetItemsProcessed(state.iterations() * kCalls);
}
// Wall time is used because the CPU time of this thread would leave out the wait for the server's
// reply.
BENCHMARK(BM_OpenStory10)->UseRealTime()->Repetitions(5)->MinTime(0.3);

// libcurl may deliver one reply in several pieces, so each is appended. Returning anything other
// than size * n would make the transfer fail.
size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// The floor: the same request on a reused easy handle, the reply's texts taken with simdjson,
// one unwrap and ten opens.
void BM_OpenStory10Bare(benchmark::State& state) {
  World& w = world();
  const auto& bob = w.bob->user;
  const std::string url = w.server.base_url() + "api/story_open";
  const std::string body = Json{{"author_user_id", w.alice->user.user_id}}.dump();
  curl_slist* headers = nullptr;
  // The empty "Expect:" entry stops libcurl from sending that header and waiting for a
  // 100-continue. The append copies each line, so the temporary strings may go.
  for (const std::string& line : {std::string("Content-Type: application/json"), "X-Device-ID: " + bob.device_id,
                                 "X-Session-Token: " + bob.token, "X-User-Id: " + std::to_string(bob.user_id),
                                 std::string("Expect:")}) {
    headers = curl_slist_append(headers, line.c_str());
  }
  std::string reply;
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps only the pointer, so body must outlive every transfer on this handle.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  simdjson::ondemand::parser parser;
  const auto& master_key = w.bob->master_key;
  // one_call is the bare work of one opening: true when every item opened.
  const auto one_call = [&] {
    reply.clear();
    if (curl_easy_perform(h) != CURLE_OK) return false;
    // simdjson may read up to SIMDJSON_PADDING bytes past the text, so the string needs that much
    // spare capacity. Reserve before taking data(), since it can move the buffer; clear() normally
    // keeps the capacity for the next call.
    reply.reserve(reply.size() + simdjson::SIMDJSON_PADDING);
    auto doc = parser.iterate(simdjson::padded_string_view(reply.data(), reply.size(), reply.capacity()));
    std::optional<orvanta::Key32> key;
    int opened = 0;
    for (auto item : doc["items"].get_array()) {
      // The key is unwrapped from the first item only and used for all ten. An item under another
      // key would fail to open and leave the count below kItems.
      if (!key) {
        auto k = orvanta::unwrap_story_key(std::string_view(item["wrapped_key"].get_string()), master_key);
        if (!k) return false;
        key = std::move(*k);
      }
      // The views point into memory owned by the parser, so they must be used before the next
      // iterate. A missing field throws in the conversion.
      const std::string_view meta_ct = item["meta_ct"].get_string();
      const std::string_view nonce_meta = item["nonce_meta"].get_string();
      opened += orvanta::open_story_meta(*key, meta_ct, nonce_meta).has_value();
    }
    return opened == kItems;
  };
  for (auto _ : state) {
    bool all = true;
    // one_call() stands on the left so that it runs even after a failure; with all first, && would
    // skip the remaining calls and shorten the iteration.
    for (int i = 0; i < kCalls; ++i) all = one_call() && all;
    if (!all) state.SkipWithError("a call failed");
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
  // The handle goes first because it still refers to the header list.
  curl_easy_cleanup(h);
  curl_slist_free_all(headers);
}
BENCHMARK(BM_OpenStory10Bare)->UseRealTime()->Repetitions(5)->MinTime(0.3);

}  // namespace

// With a best bare time of 10 ms the goal is met up to 12 ms. A missed goal shows only in the
// printed line, as run_main returns 0 either way.
ORVANTA_RATIO("open_story_10", "BM_OpenStory10", "BM_OpenStory10Bare", 1.20);

ORVANTA_BENCH_MAIN();
