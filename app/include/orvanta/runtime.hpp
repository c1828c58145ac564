// runtime: the event loop, the compute pool, and the way events leave the back end.
//
// Requests, retry pauses and the event stream are coroutines on one event loop run by one
// network thread; none of them holds a thread while it waits. CPU-heavy steps (key stretching,
// file encryption) hop to the compute pool, sized to the cores, and come back. Code outside the
// loop (the shell's main thread, tests, tools) waits for a coroutine with
// block_on; code on the loop never does.
//
//   orvanta::Runtime& rt = orvanta::shared_runtime();
//   Json reply = rt.block_on(fetch_something());              // from outside the loop
//   co_await rt.on_compute([&] { stretch(password); });        // inside a coroutine
#pragma once

// A standard header before asio's: asio chooses how it allocates from the standard library's
// configuration, and files that saw it and files that did not would free each other's memory
// the wrong way.
#include <cstddef>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

namespace orvanta {

// LoopExecutor is the executor of an event loop.
using LoopExecutor = asio::io_context::executor_type;

// Runtime is one event loop on its own thread plus a compute pool. The destructor stops both
// and joins their threads; whatever still waits on the loop is dropped.
class Runtime {
 public:
  // compute_threads 0 means one per core.
  explicit Runtime(std::size_t compute_threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // loop is the executor of the event loop; every request and timer of the back end runs on it.
  LoopExecutor loop() noexcept { return loop_.get_executor(); }
  // compute is the executor of the compute pool.
  asio::any_io_executor compute() noexcept { return compute_.get_executor(); }
  // compute_threads is the size of the compute pool.
  std::size_t compute_threads() const noexcept { return compute_threads_; }
  // in_loop tells whether the caller runs on the loop's thread.
  bool in_loop() const noexcept { return loop_.get_executor().running_in_this_thread(); }

  // spawn starts a coroutine on the loop and returns at once; its result and exceptions are
  // dropped.
  void spawn(asio::awaitable<void> task);

  // block_on runs a coroutine on the loop and waits for its result, rethrowing its exception.
  // Calling it on the loop's thread would wait forever, so that throws std::logic_error.
  template <class T>
  T block_on(asio::awaitable<T> task) {
    if (in_loop()) throw std::logic_error("block_on called on the event loop");
    // A plain promise, not asio::use_future: that one starts a pool of asio's own threads that
    // stays for the life of the process.
    // The completion owns the promise: a loop that drops the task breaks it instead of leaving
    // the caller waiting.
    std::promise<T> promise;
    auto result = promise.get_future();
    asio::co_spawn(loop_, std::move(task),
                   [p = std::move(promise)](std::exception_ptr e, auto... value) mutable {
                     if (e) p.set_exception(e);
                     else p.set_value(std::move(value)...);
                   });
    return result.get();
  }

  // on_compute runs f on the compute pool and resumes the caller on the loop with its result.
  template <class F>
  asio::awaitable<std::invoke_result_t<F&>> on_compute(F f) {
    using R = std::invoke_result_t<F&>;
    // A coroutine of its own on the pool; the caller resumes on its own executor.
    co_return co_await asio::co_spawn(
        compute_,
        [f = std::move(f)]() mutable -> asio::awaitable<R> { co_return f(); },
        asio::use_awaitable);
  }

  // barrier returns once every handler queued on the loop before it has run. From the loop's
  // own thread it returns at once.
  void barrier();

 private:
  std::size_t compute_threads_;
  mutable asio::io_context loop_{1};
  asio::thread_pool compute_;
  std::thread loop_thread_;
};

// shared_runtime is the process's loop and compute pool, built by the first call and never
// destroyed (a coroutine still waiting at exit must not hold the process).
Runtime& shared_runtime();

// await_callback runs an operation that reports once through a callback, from any thread (the
// shell's dialogs), and resumes the awaiting coroutine on its own executor with the report. An
// operation that drops its callback unreported ends the awaiting coroutine.
//
//   auto picked = co_await await_callback<Picked>([&](auto done) { dialog.open(std::move(done)); });
template <class T, class Start>
asio::awaitable<T> await_callback(Start start) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(T)>(
      [start = std::move(start)](auto handler) mutable {
        auto ex = asio::get_associated_executor(handler);
        start(std::move_only_function<void(T)>(
            [handler = std::move(handler), ex](T value) mutable {
              asio::post(ex, [handler = std::move(handler), value = std::move(value)]() mutable {
                std::move(handler)(std::move(value));
              });
            }));
      },
      asio::use_awaitable);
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
