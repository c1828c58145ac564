/*
 * Runs one asio loop on a thread of its own beside a pool of compute threads; spawn starts
 * coroutines on the loop, and the destructor stops both.
 */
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
  // On the loop's own thread the posted handler could not run while wait blocks it, so waiting
  // there would never end.
  if (in_loop()) return;
  std::promise<void> done;
  auto reached = done.get_future();
  asio::post(loop_, [&done] { done.set_value(); });
  reached.wait();
}

Runtime& shared_runtime() {
  // Never deleted, so no destructor stops its threads at exit.
  static Runtime* runtime = new Runtime();
  return *runtime;
}

}  // namespace orvanta
