// The request operation against a bare libcurl POST on loopback, many concurrent calls
// against one, the event-stream parser on small chunks, and the cost of dispatching a quick
// command.
#include "orvanta/lib.hpp"
#include "base/fanout.hpp"
#include "net/net.hpp"
#include "orvanta_devserver/server.hpp"

#include "bench_home.hpp"
#include "ratio.hpp"

#include <curl/curl.h>

#include <chrono>
#include <cstdlib>
#include <numeric>

namespace {

using orvanta_bench::NullEmitter;

using orvanta::Json;

orvanta_devserver::Server& devserver() {
  static orvanta_devserver::Server* server = [] {
    auto* s = new orvanta_devserver::Server();
    s->start();
    s->keep_request_log(false);
    s->set_reply("bench", orvanta_devserver::Reply{200, "{}", "application/json"});
    s->set_reply("delayed", orvanta_devserver::Reply{200, "{}", "application/json"});
    s->set_fault("delayed", orvanta_devserver::Fault::delay_by(std::chrono::milliseconds(200)));
    ::setenv("ORVANTA_SERVER_URL", s->base_url().c_str(), 1);
    return s;
  }();
  return *server;
}

size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// BarePost is one easy handle set up to post "{}" with the session headers, as the floors use it.
struct BarePost {
  BarePost(const std::string& url, std::string& reply) {
    for (const char* line : {"X-Device-ID: dev-1", "Content-Type: application/json",
                             "X-Session-Token: token", "X-User-Id: 42", "Expect:"}) {
      headers = curl_slist_append(headers, line);
    }
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, "{}");
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  }
  ~BarePost() {
    curl_slist_free_all(headers);
    curl_easy_cleanup(handle);
  }
  BarePost(const BarePost&) = delete;
  BarePost& operator=(const BarePost&) = delete;

  CURL* handle = curl_easy_init();
  curl_slist* headers = nullptr;
};

// The floor: one reused easy handle posting the same body with the same headers.
void BM_BareCurlPost(benchmark::State& state) {
  const std::string url = devserver().base_url() + "api/bench";
  std::string reply;
  BarePost post(url, reply);
  CURL* h = post.handle;
  for (auto _ : state) {
    reply.clear();
    if (curl_easy_perform(h) != CURLE_OK) state.SkipWithError("curl failed");
    benchmark::DoNotOptimize(reply.data());
  }
}
BENCHMARK(BM_BareCurlPost)->UseRealTime()->Repetitions(5)->MinTime(0.3);

// The same POST through a bare multi handle on the calling thread, 100 per iteration: the floor
// of an exchange driven by libcurl's multi interface, as every request now is.
void BM_BareMultiPost(benchmark::State& state) {
  const std::string url = devserver().base_url() + "api/bench";
  CURLM* m = curl_multi_init();
  std::string reply;
  BarePost post(url, reply);
  CURL* h = post.handle;
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) {
      reply.clear();
      curl_multi_add_handle(m, h);
      int running = 1;
      while (running) {
        curl_multi_perform(m, &running);
        if (running) curl_multi_poll(m, nullptr, 0, 1000, nullptr);
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->data.result != CURLE_OK) {
          state.SkipWithError("curl failed");
        }
      }
      curl_multi_remove_handle(m, h);
      benchmark::DoNotOptimize(reply.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * 100);
  curl_multi_cleanup(m);
}
BENCHMARK(BM_BareMultiPost)->UseRealTime()->Repetitions(5)->MinTime(0.3);

// async_post_action on the loop, one call after another, as a command makes them; the time is
// per call (100 calls per iteration).
void BM_AsyncPostAction(benchmark::State& state) {
  devserver();
  auto client = orvanta::shared_http_client();
  auto& rt = orvanta::shared_runtime();
  for (auto _ : state) {
    const bool ok = rt.block_on([&]() -> asio::awaitable<bool> {
      bool all = true;
      for (int i = 0; i < 100; ++i) {
        auto r = co_await orvanta::async_post_action(client->async(), "bench", Json::object(),
                                                     "dev-1", "token", 42);
        all = all && r.has_value();
      }
      co_return all;
    }());
    if (!ok) state.SkipWithError("a call failed");
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_AsyncPostAction)->UseRealTime()->Repetitions(5)->MinTime(0.3);

// The blocking wrapper that today's handlers still call: one hand-over to the loop and back.
void BM_PostAction(benchmark::State& state) {
  devserver();
  auto client = orvanta::shared_http_client();
  for (auto _ : state) {
    auto r = orvanta::post_action(*client, "bench", Json::object(), "dev-1", "token", 42);
    if (!r) state.SkipWithError(r.error().text.c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_PostAction)->UseRealTime()->Repetitions(5)->MinTime(0.3);

// delayed_calls makes n concurrent calls to the action the devserver answers after 200 ms.
void delayed_calls(benchmark::State& state, std::size_t n) {
  devserver();
  auto client = orvanta::shared_http_client();
  auto& rt = orvanta::shared_runtime();
  std::vector<int> items(n);
  for (auto _ : state) {
    auto replies = rt.block_on(orvanta::for_each_bounded(items, n, [&](int) {
      return orvanta::async_post_action(client->async(), "delayed", Json::object(), "dev-1",
                                        "token", 42);
    }));
    for (const auto& r : replies)
      if (!r) state.SkipWithError(r.error().text.c_str());
    benchmark::DoNotOptimize(replies);
  }
}

void BM_DelayedCall(benchmark::State& state) { delayed_calls(state, 1); }
BENCHMARK(BM_DelayedCall)->UseRealTime()->Repetitions(3)->Iterations(5);

void BM_Delayed256(benchmark::State& state) { delayed_calls(state, 256); }
BENCHMARK(BM_Delayed256)->UseRealTime()->Repetitions(3)->Iterations(5);

// The event-stream parser over 1 MiB of "\nx" (no frame end): in 8-byte chunks, and whole.
const std::string& sse_mebibyte() {
  static const std::string text = [] {
    std::string t;
    for (std::size_t i = 0; i < orvanta::SseParser::kMaxBuffer / 2; ++i) t += "\nx";
    return t;
  }();
  return text;
}

void BM_SseSmallChunks(benchmark::State& state) {
  const std::string& text = sse_mebibyte();
  std::vector<orvanta::SseFrame> frames;
  for (auto _ : state) {
    orvanta::SseParser p;
    bool ok = true;
    for (std::size_t at = 0; at < text.size(); at += 8) {
      ok &= p.feed(std::string_view(text).substr(at, 8), frames);
    }
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_SseSmallChunks)->Repetitions(3);

void BM_SseOneChunk(benchmark::State& state) {
  const std::string& text = sse_mebibyte();
  std::vector<orvanta::SseFrame> frames;
  for (auto _ : state) {
    orvanta::SseParser p;
    benchmark::DoNotOptimize(p.feed(text, frames));
  }
}
BENCHMARK(BM_SseOneChunk)->Repetitions(3);

// Matching and running a quick command whose handler does nothing.
void BM_DispatchQuick(benchmark::State& state) {
  orvanta::AppData data;
  NullEmitter emitter;
  orvanta::Backend backend{data, orvanta::shared_runtime(), emitter, {}, {}};
  orvanta::Dispatcher dispatcher(backend);
  dispatcher.set_handler("get_account_settings",
                         [](orvanta::Backend&, orvanta::CommandCall&) -> orvanta::AppResult<Json> {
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

ORVANTA_RATIO("post_action_vs_bare_curl", "BM_AsyncPostAction", "BM_BareMultiPost", 1.2);
ORVANTA_RATIO("blocking_post_action_vs_bare_curl", "BM_PostAction", "BM_BareCurlPost", 0);
ORVANTA_RATIO("fanout_256_delayed", "BM_Delayed256", "BM_DelayedCall", 1.3);
ORVANTA_RATIO("sse_small_chunks_1m", "BM_SseSmallChunks", "BM_SseOneChunk", 2.0);
ORVANTA_RATIO("dispatch_quick_vs_5us", "BM_DispatchQuick", "BM_FiveMicroseconds", 1.0);

ORVANTA_BENCH_MAIN();
