// The request operation against a bare libcurl POST on loopback, and the cost of dispatching
// a quick command.
#include "orvanta/lib.hpp"
#include "net/net.hpp"
#include "orvanta_devserver/server.hpp"

#include "ratio.hpp"

#include <curl/curl.h>

#include <chrono>
#include <cstdlib>

namespace {

using orvanta::Json;

orvanta_devserver::Server& devserver() {
  static orvanta_devserver::Server* server = [] {
    auto* s = new orvanta_devserver::Server();
    s->start();
    s->keep_request_log(false);
    s->set_reply("bench", orvanta_devserver::Reply{200, "{}", "application/json"});
    ::setenv("ORVANTA_SERVER_URL", s->base_url().c_str(), 1);
    return s;
  }();
  return *server;
}

size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// The floor: one reused easy handle posting the same body with the same headers.
void BM_BareCurlPost(benchmark::State& state) {
  const std::string url = devserver().base_url() + "api/bench";
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "X-Device-ID: dev-1");
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "X-Session-Token: token");
  headers = curl_slist_append(headers, "X-User-Id: 42");
  headers = curl_slist_append(headers, "Expect:");
  const std::string body = "{}";
  std::string reply;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  for (auto _ : state) {
    reply.clear();
    if (curl_easy_perform(h) != CURLE_OK) state.SkipWithError("curl failed");
    benchmark::DoNotOptimize(reply.data());
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
}
BENCHMARK(BM_BareCurlPost)->UseRealTime()->Repetitions(5)->MinTime(0.3);

void BM_PostAction(benchmark::State& state) {
  devserver();
  auto client = orvanta::shared_http_client();
  for (auto _ : state) {
    auto r = orvanta::post_action(*client, "bench", Json::object(), "dev-1", "token", 42);
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_PostAction)->UseRealTime()->Repetitions(5)->MinTime(0.3);

class NullEmitter : public orvanta::EventEmitter {
 public:
  void emit(std::string_view, const Json&) noexcept override {}
};

// Matching and running a quick command whose handler does nothing.
void BM_DispatchQuick(benchmark::State& state) {
  orvanta::AppData data;
  NullEmitter emitter;
  orvanta::Backend backend{data, orvanta::shared_runtime(), emitter, {}, {}};
  orvanta::Dispatcher dispatcher(backend);
  dispatcher.set_handler("get_account_settings",
                         [](orvanta::Backend&, const orvanta::CommandCall&) -> orvanta::Result<Json> {
                           return Json(nullptr);
                         });
  int answered = 0;
  for (auto _ : state) {
    orvanta::Responder r([&answered](orvanta::Result<Json>) { ++answered; });
    dispatcher.dispatch_command("get_account_settings", Json(), r);
  }
  benchmark::DoNotOptimize(answered);
}
BENCHMARK(BM_DispatchQuick);

// A reference of exactly the 5 us goal, so the ratio line reads as a fraction of the goal.
void BM_FiveMicroseconds(benchmark::State& state) {
  for (auto _ : state) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(5);
    while (std::chrono::steady_clock::now() < end) {
    }
  }
}
BENCHMARK(BM_FiveMicroseconds);

}  // namespace

ORVANTA_RATIO("post_action_vs_bare_curl", "BM_PostAction", "BM_BareCurlPost", 1.2);
ORVANTA_RATIO("dispatch_quick_vs_5us", "BM_DispatchQuick", "BM_FiveMicroseconds", 1.0);
ORVANTA_BENCH_MAIN();
