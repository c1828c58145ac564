#include "orvanta/runtime.hpp"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <algorithm>
#include <thread>

namespace orvanta {

struct TaskRuntime::Impl {
  explicit Impl(std::size_t threads) : pool(threads) {}
  asio::thread_pool pool;
};

TaskRuntime::TaskRuntime(std::size_t threads)
    : impl_(std::make_unique<Impl>(std::max<std::size_t>(threads, 1))) {}

TaskRuntime::~TaskRuntime() {
  impl_->pool.stop();
  impl_->pool.join();
}

void TaskRuntime::spawn(std::move_only_function<void()> task) {
  asio::post(impl_->pool, std::move(task));
}

TaskRuntime& shared_runtime() {
  // Handlers block on the network while they wait, and the event stream holds one worker for
  // as long as it runs, so the pool is sized for waiting, not for the cores.
  // It is never destroyed: a worker still blocked in a read at exit must not hold the process.
  static TaskRuntime* runtime =
      new TaskRuntime(std::max<std::size_t>(32, 4 * std::thread::hardware_concurrency()));
  return *runtime;
}

}  // namespace orvanta
