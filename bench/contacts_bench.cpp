// The contact list of a returning page: chat_init with 40 contacts whose avatars are cached,
// against the same mandatory work done bare in the same run — the same two POSTs on a reused
// libcurl easy handle, the list read with simdjson, and 40 read_cache_value.
#include "orvanta/lib.hpp"
#include "contacts/contacts.hpp"
#include "media/fetch.hpp"
#include "net/session_post.hpp"
#include "store/storage.hpp"
#include "orvanta_devserver/server.hpp"

#include "orvanta_core/client.hpp"
#include "orvanta_core/codec.hpp"
#include "orvanta_core/primitives.hpp"
#include "orvanta_core/storage.hpp"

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

// Both sides check against this count, the list length on one and the cache hits on the other, so
// a short result fails the run instead of looking fast.
constexpr int kContacts = 40;
// kCalls calls run per iteration, on either side.
constexpr int kCalls = 10;

using orvanta_bench::Account;

// World is the devserver with Alice and her forty contacts, each with an avatar she has cached.
struct World {
  World() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/orvanta-contacts-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    home = tmpl;
    server.start();
    server.keep_request_log(false);
    alice = std::make_unique<Account>(server, home, "alice");
    for (int i = 0; i < kContacts; ++i) {
      auto friend_account = std::make_unique<Account>(server, home, "friend" + std::to_string(i));
      // 6000 random bytes divide evenly into groups of three, so each avatar travels as 8000
      // base64 characters.
      Json avatar = {{"avatar", codec::base64_encode(orvanta_core::primitives::random_bytes(6000))}};
      friend_account->post("update_profile", std::move(avatar));
      server.declare_contacts(alice->user.user_id, friend_account->user.user_id);
      friends.push_back(std::move(friend_account));
    }
    // This untimed call is what fills the avatar cache that both benchmarks later read. A contact
    // whose avatar is not a string here would leave a gap in that cache, so set-up stops at once.
    const Json listed = alice->run(orvanta::chat_init, "chat_init", Json::object());
    for (const Json& c : listed["contacts"]) {
      if (!c["avatar"].is_string()) throw std::runtime_error("avatar not fetched");
    }
  }
  ~World() {
    server.stop();
    std::error_code ec;
    fs::remove_all(home, ec);
  }

  fs::path home;
  orvanta_devserver::Server server;
  std::unique_ptr<Account> alice;
  std::vector<std::unique_ptr<Account>> friends;
};

// The benchmark library calls a benchmark function several times; the static builds the server and
// its 41 accounts on the first call, before that caller's timed loop, and every later call shares
// them.
World& world() {
  static World* w = new World();  // lives until the process ends
  return *w;
}

void BM_ChatInit40Cached(benchmark::State& state) {
  World& w = world();
  orvanta::Backend& backend = w.alice->backend;
  for (auto _ : state) {
    // The lambda is a coroutine that captures by reference. Its closure is a temporary that lives
    // until the end of this full expression, so the captures stay valid while block_on waits;
    // storing only the awaitable and running it later would leave them dangling.
    const bool ok = backend.runtime.block_on([&]() -> asio::awaitable<bool> {
      bool all = true;
      for (int i = 0; i < kCalls; ++i) {
        orvanta::CommandCall call{"chat_init", Json::object()};
        auto listed = co_await orvanta::chat_init(backend, call);
        // A failed call turns the flag false for good, and testing listed before reading it keeps
        // an error result from being dereferenced. The remaining calls still run.
        all = all && listed && (*listed)["contacts"].size() == static_cast<std::size_t>(kContacts);
      }
      co_return all;
    }());
    if (!ok) state.SkipWithError("a call failed");
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
}
// Wall time is used because much of a call is spent waiting for the server's replies, which the
// calling thread's CPU time would leave out.
BENCHMARK(BM_ChatInit40Cached)->UseRealTime()->Repetitions(5)->MinTime(0.3);

// libcurl may hand over one reply in several pieces, so each is appended. Returning any count
// other than size * n would make libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// The floor: both requests on one reused easy handle, the ids taken with simdjson, and every
// avatar read from the sealed cache.
void BM_ChatInit40CachedBare(benchmark::State& state) {
  World& w = world();
  const auto& alice = w.alice->user;
  const fs::path device_dir = *orvanta::device_store_dir(w.alice->backend.config.data_dir, alice.login,
                                                         alice.device_id);
  curl_slist* headers = nullptr;
  // The explicit std::string on the plain literals gives all elements one type, which the braced
  // list needs. The empty Expect: line stops libcurl from adding that header itself.
  // curl_slist_append copies each line, so the temporaries may go.
  for (const std::string& line : {std::string("Content-Type: application/json"), "X-Device-ID: " + alice.device_id,
                                 "X-Session-Token: " + alice.token, "X-User-Id: " + std::to_string(alice.user_id),
                                 std::string("Expect:")}) {
    headers = curl_slist_append(headers, line.c_str());
  }
  const std::string contacts_url = w.server.base_url() + "api/get_contacts";
  const std::string settings_url = w.server.base_url() + "api/get_contact_settings";
  std::string reply;
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // Setting the body also makes the request a POST. libcurl keeps the pointer without copying,
  // which is fine for a literal.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, "{}");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  simdjson::ondemand::parser parser;
  const auto& master_key = w.alice->master_key;
  const auto one_call = [&] {
    reply.clear();
    curl_easy_setopt(h, CURLOPT_URL, contacts_url.c_str());
    if (curl_easy_perform(h) != CURLE_OK) return false;
    std::vector<int64_t> ids;
    {
      // simdjson may read past the end of the text, so the buffer needs spare capacity. The
      // reserve must come before the view is taken, because it can move the buffer.
      reply.reserve(reply.size() + simdjson::SIMDJSON_PADDING);
      auto doc = parser.iterate(simdjson::padded_string_view(reply.data(), reply.size(), reply.capacity()));
      for (auto c : doc["contacts"].get_array()) ids.push_back(int64_t(c["user_id"].get_int64()));
    }
    reply.clear();
    curl_easy_setopt(h, CURLOPT_URL, settings_url.c_str());
    if (curl_easy_perform(h) != CURLE_OK) return false;
    int found = 0;
    for (const int64_t id : ids) {
      found += orvanta::read_cache_value(device_dir, master_key, orvanta_core::storage::kAvatarCacheLabel,
                                         orvanta::kAvatarCacheKind, orvanta::avatar_cache_name(id))
                   .has_value();
    }
    return found == kContacts;
  };
  for (auto _ : state) {
    bool all = true;
    // one_call stands on the left so that it runs even after a failure; with the operands swapped,
    // the short circuit would skip the remaining calls.
    for (int i = 0; i < kCalls; ++i) all = one_call() && all;
    if (!all) state.SkipWithError("a call failed");
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
  // The handle still refers to the header list, so it is released first.
  curl_easy_cleanup(h);
  curl_slist_free_all(headers);
}
BENCHMARK(BM_ChatInit40CachedBare)->UseRealTime()->Repetitions(5)->MinTime(0.3);

}  // namespace

// The last argument is the bound on the quotient: if ten bare calls take 10 ms, ten chat_init
// calls may take 12 ms.
ORVANTA_RATIO("chat_init_40_cached", "BM_ChatInit40Cached", "BM_ChatInit40CachedBare", 1.20);

ORVANTA_BENCH_MAIN();
