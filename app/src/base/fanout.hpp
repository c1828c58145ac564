// fanout: one coroutine step run over many items, with a bound on how many run at once.
//
// Commands that fetch many things (chunks of a file, thumbnails, avatars, one bundle per login)
// go through for_each_bounded, so none of them floods the server and all of them can be
// cancelled together. Results come back in the order of the items.
//
//   std::vector<AppResult<Json>> replies = co_await for_each_bounded(
//       ids, 8, [&](const std::string& id) -> asio::awaitable<AppResult<Json>> {
//         co_return co_await async_post_action(client, "user_get", {{"id", id}}, ...);
//       });
//
// Run it on a single-threaded executor (the loop): the items' coroutines share its state
// without locks.
#pragma once

#include <cstddef>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <ranges>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvanta {
namespace fanout_detail {

template <class A>
struct awaited;
template <class T, class E>
struct awaited<asio::awaitable<T, E>> {
  using type = T;
};

template <class Item, class R, class Fn>
struct State {
  using Result = R;
  explicit State(Fn f) : fn(std::move(f)) {}

  std::vector<Item> items;
  Fn fn;
  std::vector<std::optional<R>> results;
  std::size_t next = 0;
  std::size_t running = 0;
  bool stopping = false;   // no item starts any more
  bool cancelled = false;  // the caller was cancelled
  std::exception_ptr error;
  std::unique_ptr<asio::cancellation_signal[]> signals;
  std::vector<bool> worker_running;
  std::move_only_function<void()> wake;  // resumes the caller

  void stop_all() {
    stopping = true;
    for (std::size_t k = 0; k < worker_running.size(); ++k) {
      if (worker_running[k]) signals[k].emit(asio::cancellation_type::terminal);
    }
  }
};

// worker takes the next item until none is left or the fan-out stops.
template <class S>
asio::awaitable<void> worker(std::shared_ptr<S> st) {
  while (!st->stopping && st->next < st->items.size()) {
    const std::size_t i = st->next++;
    st->results[i].emplace(co_await std::invoke(st->fn, std::as_const(st->items[i])));
  }
}

// run starts the workers when awaited and completes once every one has ended. Plain functions
// rather than coroutines: GCC 12 mishandles the temporaries of this set-up inside a coroutine.
template <class S>
asio::awaitable<void> run(std::shared_ptr<S> st, std::size_t limit) {
  return asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [st, limit](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([st](asio::cancellation_type) {
            if (st->stopping) return;
            st->cancelled = true;
            st->stop_all();
          });
        }
        auto ex = asio::get_associated_executor(handler);
        st->wake = [handler = std::move(handler), ex]() mutable {
          asio::post(ex, std::move(handler));
        };
        const std::size_t workers = std::min(std::max<std::size_t>(limit, 1), st->items.size());
        if (workers == 0) {
          std::exchange(st->wake, nullptr)();
          return;
        }
        st->signals = std::make_unique<asio::cancellation_signal[]>(workers);
        st->worker_running.assign(workers, true);
        st->running = workers;
        for (std::size_t k = 0; k < workers; ++k) {
          auto done = [st, k](std::exception_ptr e) {
            st->worker_running[k] = false;
            if (e && !st->stopping) {
              st->error = e;
              st->stop_all();
            }
            if (--st->running == 0) std::exchange(st->wake, nullptr)();
          };
          asio::co_spawn(ex, worker(st), asio::bind_cancellation_slot(st->signals[k].slot(), done));
        }
      },
      asio::use_awaitable);
}

// collect hands over the results, or the failure that ended the fan-out.
template <class S>
auto collect(S& st) {
  if (st.cancelled) throw asio::system_error(asio::error::operation_aborted);
  if (st.error) std::rethrow_exception(st.error);
  std::vector<typename S::Result> out;
  out.reserve(st.results.size());
  for (auto& r : st.results) out.push_back(std::move(*r));
  return out;
}

template <class Item, class R, class Fn, class Items>
std::shared_ptr<State<Item, R, Fn>> make_state(Items&& items, Fn fn) {
  auto st = std::make_shared<State<Item, R, Fn>>(std::move(fn));
  for (auto&& item : items) st->items.push_back(item);
  st->results.resize(st->items.size());
  return st;
}

}  // namespace fanout_detail

// for_each_bounded runs fn(item) for every item, at most limit (at least 1) at a time, and
// returns the results in the order of the items. When an item throws, the items still running
// are cancelled, none starts any more, and the exception is rethrown once they have ended.
// Cancelling the caller cancels the running items the same way and ends it with
// asio::error::operation_aborted; nested fan-outs inside fn are cancelled with their item.
template <std::ranges::input_range Items, class Fn>
auto for_each_bounded(Items&& items, std::size_t limit, Fn fn) -> asio::awaitable<
    std::vector<typename fanout_detail::awaited<std::invoke_result_t<
        Fn&, const std::ranges::range_value_t<Items>&>>::type>> {
  using Item = std::ranges::range_value_t<Items>;
  using R = typename fanout_detail::awaited<std::invoke_result_t<Fn&, const Item&>>::type;
  auto st = fanout_detail::make_state<Item, R>(std::forward<Items>(items), std::move(fn));
  co_await fanout_detail::run(st, limit);
  co_return fanout_detail::collect(*st);
}

}  // namespace orvanta
