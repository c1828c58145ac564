// runtime: the shared task runtime and the way events leave the back end.
//
// Every command except the quick ones runs as a task on one multi-threaded pool. Tasks may
// block on the network, so the pool is larger than the core count. Code outside the pool (the
// shell's main thread) waits for a task with block_on; a task must never call block_on.
//
//   orvanta::shared_runtime().spawn([] { ... });
//   auto r = orvanta::block_on(orvanta::shared_runtime(), [] { return 42; });
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <string_view>
#include <type_traits>

namespace orvanta {

// TaskRuntime is a pool of worker threads running tasks in no fixed order.
class TaskRuntime {
 public:
  explicit TaskRuntime(std::size_t threads);
  // The destructor waits for the running tasks and drops the queued ones.
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // spawn queues a task and returns at once.
  void spawn(std::move_only_function<void()> task);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// shared_runtime is the process's runtime, built by the first call.
TaskRuntime& shared_runtime();

// block_on runs f as a task of rt and waits for its result on the calling thread, which must
// not be one of rt's workers.
template <class F>
auto block_on(TaskRuntime& rt, F&& f) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  std::packaged_task<R()> task(std::forward<F>(f));
  auto result = task.get_future();
  rt.spawn([t = std::move(task)]() mutable { t(); });
  return result.get();
}

// EventEmitter delivers "orvanta://" events to the pages. The shell implements it; tests record
// the events. Emitting never fails from the caller's point of view.
class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  // emit hands one event with its JSON payload to every listening page; callable from any
  // thread.
  virtual void emit(std::string_view event, const nlohmann::json& payload) noexcept = 0;
};

}  // namespace orvanta
