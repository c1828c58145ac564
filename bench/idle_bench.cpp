// The threads of a logged-in back end that sits idle with its event stream open, per core: the
// process counted from /proc/self/task, less the in-process devserver's own, over the hardware
// cores plus four. Runs once; the account is registered and logged in through the dispatcher
// like the pages do it, with the login page's remember option ticked. Inside a D-Bus session
// (bench/run starts one with a keyring) that remembers the password in the Secret Service, so its
// library's worker threads count too.
#include "orvanta/credentials.hpp"
#include "orvanta/lib.hpp"
#include "net/net.hpp"  // EventStream
#include "orvanta_devserver/server.hpp"

#include "bench_home.hpp"
#include "ratio.hpp"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace {

using orvanta_bench::NullEmitter;

using orvanta::Json;
using namespace std::chrono_literals;

// The passwords stay in memory: a benchmark has no desktop keyring.
class MemoryStore final : public orvanta::CredentialStore {
 public:
  orvanta::Result<orvanta::SecretString> read(std::string_view service,
                                              std::string_view account) override {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(key(service, account));
    if (it == entries_.end()) return std::unexpected(std::string("not found"));
    return orvanta::SecretString(it->second);
  }
  orvanta::Result<void> write(std::string_view service, std::string_view account,
                              std::string_view secret) override {
    std::lock_guard lock(mutex_);
    entries_[key(service, account)] = std::string(secret);
    return {};
  }
  orvanta::Result<void> remove(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    if (entries_.erase(key(service, account)) == 0) return std::unexpected(std::string("none"));
    return {};
  }

 private:
  static std::string key(std::string_view service, std::string_view account) {
    return std::string(service) + "|" + std::string(account);
  }
  std::mutex mutex_;
  std::map<std::string, std::string> entries_;
};

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// call runs one command through the dispatcher and waits for its answer.
orvanta::Result<Json> call(orvanta::Dispatcher& dispatcher, std::string_view name, Json args) {
  auto promise = std::make_shared<std::promise<orvanta::Result<Json>>>();
  auto answer = promise->get_future();
  orvanta::Responder r([promise](orvanta::Result<Json> v) { promise->set_value(std::move(v)); });
  if (!dispatcher.dispatch_command(name, std::move(args), r)) {
    return std::unexpected("no such command: " + std::string(name));
  }
  if (answer.wait_for(60s) != std::future_status::ready) {
    return std::unexpected("no answer to " + std::string(name));
  }
  return answer.get();
}

void BM_IdleThreads(benchmark::State& state) {
  orvanta_devserver::Server server;
  const std::size_t before_server = thread_count();
  server.start();
  const std::size_t server_threads = thread_count() - before_server;
  server.keep_request_log(false);
  std::string home = (std::filesystem::temp_directory_path() / "orvanta-idle-XXXXXX").string();
  if (::mkdtemp(home.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }

  orvanta::Config config;
  config.server_url = server.base_url();
  config.data_dir = orvanta::DataDir{std::filesystem::path(home) / "com.orvanta.messenger"};
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    config.credentials = std::make_shared<MemoryStore>();
  }
  orvanta::AppData data;
  NullEmitter emitter;
  // The back end as the shell builds it, on the process's runtime.
  orvanta::Backend backend{data, orvanta::shared_runtime(), emitter, {}, std::move(config)};
  orvanta::Dispatcher dispatcher(backend);

  std::size_t threads = 0;
  const char* failed = nullptr;
  if (!call(dispatcher, "register", {{"login", "idle"}, {"username", ""}, {"password", "pw"}})) {
    failed = "register failed";
  } else if (!call(dispatcher, "login", {{"login", "idle"}, {"password", "pw"}})) {
    failed = "login failed";
  } else if (!call(dispatcher, "remember_user", {{"login", "idle"}, {"name", ""}, {"password", "pw"}})) {
    failed = "remember_user failed";
  } else if (!call(dispatcher, "start_events", Json::object())) {
    failed = "start_events failed";
  } else {
    for (int i = 0; i < 500 && server.event_stream_count() == 0; ++i) std::this_thread::sleep_for(10ms);
    if (server.event_stream_count() == 0) failed = "the event stream did not open";
  }
  for (auto _ : state) {
    if (failed) break;
    // Idle means settled: GLib ends a worker its thread pool no longer needs after 15 s.
    std::this_thread::sleep_for(16s);
    threads = thread_count() - server_threads;
  }
  if (failed) {
    state.SkipWithError(failed);
  } else {
    const double cores = std::max(1u, std::thread::hardware_concurrency());
    state.counters["threads"] = static_cast<double>(threads);
    state.counters["per_core_budget"] = static_cast<double>(threads) / (cores + 4);
  }

  backend.event_stream->stop();
  server.stop();
  std::filesystem::remove_all(home);
}
BENCHMARK(BM_IdleThreads)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

ORVANTA_VALUE("idle_threads", "BM_IdleThreads", "per_core_budget", 1.0);

ORVANTA_BENCH_MAIN();
