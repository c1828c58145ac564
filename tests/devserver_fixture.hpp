// devserver_fixture: starts a devserver on a free loopback port and points the app at it.
#pragma once

#include "orvanta/lib.hpp"
#include "net/net.hpp"
#include "test_support.hpp"
#include "orvanta_devserver/server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <unistd.h>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace orvanta::testing {

using test::thread_count;

// RecordingSleeper stands in for the retry pauses: it records them and returns at once.
class RecordingSleeper {
 public:
  Sleeper sleeper() {
    return [this](std::chrono::milliseconds d) {
      std::lock_guard lock(mutex_);
      pauses_.push_back(d.count());
    };
  }
  std::vector<long> pauses() const {
    std::lock_guard lock(mutex_);
    return pauses_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<long> pauses_;
};

class DevserverTest : public ::testing::Test {
 protected:
  void SetUp() override { server.start(); }
  void TearDown() override { server.stop(); }

  // options points a request at this devserver.
  PostOptions options() const {
    PostOptions o;
    o.base_url = server.base_url();
    return o;
  }

  orvanta_devserver::Server server;
};

// RecordingEmitter keeps every event the back end emits.
class RecordingEmitter : public EventEmitter {
 public:
  void emit(std::string_view event, const Json& payload) noexcept override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), payload);
    cv_.notify_all();
  }
  std::vector<std::pair<std::string, Json>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // wait_for waits until at least n events arrived; false after the limit.
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return events_.size() >= n; });
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Json>> events_;
};

// kAnswerWait bounds the wait for one command's answer. A command that is still running when
// its test gives up would outlive the test's state, so the bound is far above what a loaded
// machine takes to retry through the devserver's faults.
inline constexpr std::chrono::minutes kAnswerWait{2};

// call_command runs one command through a dispatcher and waits for its answer.
inline Result<Json> call_command(Dispatcher& dispatcher, std::string_view name, Json args) {
  auto promise = std::make_shared<std::promise<Result<Json>>>();
  auto future = promise->get_future();
  Responder r([promise](Result<Json> v) { promise->set_value(std::move(v)); });
  if (!dispatcher.dispatch_command(name, std::move(args), r)) {
    return std::unexpected(std::string("not handled"));
  }
  if (future.wait_for(kAnswerWait) != std::future_status::ready) {
    return std::unexpected(std::string("no answer"));
  }
  return future.get();
}

// AppTest adds the back end: state, runtime, emitter, dispatcher, and a private data directory.
class AppTest : public DevserverTest {
 protected:
  void SetUp() override {
    DevserverTest::SetUp();
    data_home = std::filesystem::temp_directory_path() /
                ("orvanta-test-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(data_home);
    std::filesystem::create_directories(data_home);
    // Fixed before the first command runs.
    backend.config.server_url = server.base_url();
    backend.config.data_dir = DataDir{data_home / "com.orvanta.messenger"};
  }
  void TearDown() override {
    backend.event_stream->stop();
    DevserverTest::TearDown();
    std::filesystem::remove_all(data_home);
  }

  // call runs one command through the dispatcher and waits for its answer.
  Result<Json> call(std::string_view name, Json args = Json::object()) {
    return call_command(dispatcher, name, std::move(args));
  }

  // run waits for a coroutine on the back end's loop.
  template <class T>
  T run(asio::awaitable<T> task) {
    return runtime.block_on(std::move(task));
  }

  // log_in installs a session of this devserver user, as the login command will.
  void log_in(const orvanta_devserver::SessionUser& u) {
    UserSession s;
    s.login = u.login;
    s.user_id = u.user_id;
    s.device_id = u.device_id;
    s.session_token = SecretString(u.token);
    replace_session(data, std::move(s));
  }

  std::filesystem::path data_home;
  AppData data;
  Runtime runtime{2};
  RecordingEmitter emitter;
  Backend backend{data, runtime, emitter, {}, {}};
  Dispatcher dispatcher{backend};
};

}  // namespace orvanta::testing
