#include "orvanta/runtime.hpp"

#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>

#include <algorithm>
#include <thread>

namespace orvanta {
namespace {

std::size_t cores() { return std::max<std::size_t>(1, std::thread::hardware_concurrency()); }

}  // namespace

Runtime::Runtime(std::size_t compute_threads)
    : compute_threads_(compute_threads == 0 ? cores() : compute_threads),
      compute_(compute_threads_) {
  loop_thread_ = std::thread([this] {
    // The loop waits for work even while nothing is queued.
    auto guard = asio::make_work_guard(loop_);
    loop_.run();
  });
}

Runtime::~Runtime() {
  loop_.stop();
  if (loop_thread_.joinable()) {
    if (loop_thread_.get_id() == std::this_thread::get_id()) loop_thread_.detach();
    else loop_thread_.join();
  }
  compute_.stop();
  compute_.join();
}

void Runtime::spawn(asio::awaitable<void> task) {
  asio::co_spawn(loop_, std::move(task), asio::detached);
}

void Runtime::barrier() {
  if (in_loop()) return;
  std::promise<void> done;
  auto reached = done.get_future();
  asio::post(loop_, [&done] { done.set_value(); });
  reached.wait();
}

Runtime& shared_loop_runtime() {
  static Runtime* runtime = new Runtime();
  return *runtime;
}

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
