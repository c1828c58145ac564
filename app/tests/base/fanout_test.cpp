// The bounded fan-out and the loop runtime it runs on: order of results, the bound, nesting,
// failures and cancellation, with timers standing in for requests.
#include "base/fanout.hpp"
#include "orvanta/runtime.hpp"

#include <asio/use_future.hpp>
#include <asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <stdexcept>
#include <thread>

namespace orvanta {
namespace {

using namespace std::chrono_literals;

// When the coroutine is cancelled, the wait ends early and throws operation_aborted, so code after
// a sleep_for does not run. The tests rely on this to tell finished items from stopped ones.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Gauge counts the items running now and the most there were at once (loop thread only).
struct Gauge {
  int now = 0;
  int peak = 0;
  int started = 0;
  // Only leave() raises this, so an item that is cancelled or throws while running counts as
  // started but not finished.
  int finished = 0;
  void enter() {
    ++started;
    peak = std::max(peak, ++now);
  }
  void leave() {
    --now;
    ++finished;
  }
};

TEST(ForEachBounded, ResultsInOrderAndNeverMoreThanTheLimit) {
  Runtime rt(2);
  struct Case {
    int items;
    std::size_t limit;
    int expected_peak;
  };
  // The expected peak is the smaller of items and limit. A limit of 0 works as 1, so seven items
  // run one at a time instead of hanging.
  const std::vector<Case> cases{{0, 3, 0}, {1, 8, 1}, {5, 1, 1}, {50, 8, 8}, {3, 10, 3}, {7, 0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.items << " items, limit " << c.limit);
    std::vector<int> items(static_cast<std::size_t>(c.items));
    std::iota(items.begin(), items.end(), 0);
    Gauge gauge;
    // The lambda's captures live in the closure, not in the coroutine frame. The closure lasts
    // until the end of this statement, and block_on returns only when the coroutine is done.
    auto results = rt.block_on([&]() -> asio::awaitable<std::vector<int>> {
      co_return co_await for_each_bounded(items, c.limit, [&](int i) -> asio::awaitable<int> {
        // With 3 items and limit 10 the waits are 4, 3 and 2 ms, yet the results must still read
        // 0, 10, 20.
        gauge.enter();
        // Later items finish first, so arrival order differs from item order.
        co_await sleep_for(std::chrono::milliseconds(1 + (c.items - i) % 4));
        gauge.leave();
        co_return i * 10;
      });
    }());
    ASSERT_EQ(results.size(), items.size());
    for (std::size_t k = 0; k < results.size(); ++k) EXPECT_EQ(results[k], items[k] * 10);
    EXPECT_EQ(gauge.peak, c.expected_peak);
    EXPECT_EQ(gauge.finished, c.items);
  }
}

// An outer item keeps its slot while it waits for its inner items. Each call therefore needs a
// limit of its own: with a shared one, outer items could hold all the slots and wait forever.
TEST(ForEachBounded, NestedFanOutsFinish) {
  Runtime rt(2);
  Gauge inner_gauge;
  // Braced lists stay out of the coroutines (GCC 12 cannot copy their arrays into a frame).
  const std::vector<int> outer_items{1, 2, 3, 4, 5, 6};
  const std::vector<int> inner_items{1, 2, 3, 4, 5};
  auto sums = rt.block_on([&]() -> asio::awaitable<std::vector<int>> {
    co_return co_await for_each_bounded(
        outer_items, 2, [&](int outer) -> asio::awaitable<int> {
          auto parts = co_await for_each_bounded(
              inner_items, 3, [&](int inner) -> asio::awaitable<int> {
                inner_gauge.enter();
                co_await sleep_for(1ms);
                inner_gauge.leave();
                co_return outer * inner;
              });
          co_return std::accumulate(parts.begin(), parts.end(), 0);
        });
  }());
  // The inner items add up to 15, so outer item 2 gives 30 and outer item 6 gives 90.
  EXPECT_EQ(sums, (std::vector<int>{15, 30, 45, 60, 75, 90}));
  EXPECT_LE(inner_gauge.peak, 6);  // two outer items, three inner each
  EXPECT_EQ(inner_gauge.finished, 30);
}

TEST(ForEachBounded, CancellingTheCallerStopsTheRest) {
  Runtime rt(2);
  Gauge gauge;
  Gauge nested;
  asio::cancellation_signal cancel;
  auto done = asio::co_spawn(
      rt.loop(),
      [&]() -> asio::awaitable<std::vector<int>> {
        co_return co_await for_each_bounded(
            std::vector<int>(50, 0), 8, [&](int) -> asio::awaitable<int> {
              gauge.enter();
              // Each item is itself a fan-out: it must be cancelled with its item.
              auto inner = co_await for_each_bounded(
                  std::vector<int>(4, 0), 2, [&](int) -> asio::awaitable<int> {
                    nested.enter();
                    co_await sleep_for(60s);
                    nested.leave();
                    co_return 1;
                  });
              gauge.leave();
              co_return static_cast<int>(inner.size());
            });
      },
      asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  // Waits until the fan-out is full: 8 outer items with 2 inner ones each make 16. The count is
  // read on the loop thread because Gauge has no locking, and the barrier lets that read finish
  // before started is looked at. The loop gives up after about a second, and the counts below then
  // fail.
  for (int i = 0; i < 500; ++i) {
    int started = 0;
    asio::post(rt.loop(), [&] { started = nested.started; });
    rt.barrier();
    if (started == 16) break;
    std::this_thread::sleep_for(2ms);
  }
  const auto start = std::chrono::steady_clock::now();
  // Emitted on the loop thread, since a cancellation signal must not be used while the loop works
  // with its slot.
  asio::post(rt.loop(), [&] { cancel.emit(asio::cancellation_type::terminal); });
  // The inner sleeps last 60 s, so an answer within 5 s means that the timers were cut short.
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  try {
    done.get();
    ADD_FAILURE() << "a cancelled fan-out returned results";
  } catch (const asio::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  // Lets work already queued on the loop run before this thread reads the gauges.
  rt.barrier();
  // The slots freed by the cancelled items must not be given to the 42 items still waiting.
  EXPECT_EQ(gauge.started, 8);  // nothing started after the cancel
  EXPECT_EQ(gauge.finished, 0);
  EXPECT_EQ(nested.started, 16);
  EXPECT_EQ(nested.finished, 0);
}

TEST(ForEachBounded, AFailingItemStopsTheRestAndIsRethrown) {
  Runtime rt(2);
  Gauge gauge;
  const std::vector<int> items{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_THROW(rt.block_on([&]() -> asio::awaitable<std::vector<int>> {
                 co_return co_await for_each_bounded(
                     items, 3,
                     [&](int i) -> asio::awaitable<int> {
                       gauge.enter();
                       // Thrown before any wait, while items 0 and 2 would sleep for 60 s; the
                       // call can only return soon if the failure cancels them.
                       if (i == 1) throw std::runtime_error("item 1");
                       co_await sleep_for(60s);
                       gauge.leave();
                       co_return i;
                     });
               }()),
               std::runtime_error);
  rt.barrier();
  // The first three items fill the limit of 3; items 3 to 9 must not start once item 1 has failed.
  EXPECT_EQ(gauge.started, 3);
  EXPECT_EQ(gauge.finished, 0);
}

TEST(Runtime, ComputeRunsOffTheLoopAndResumesOnIt) {
  Runtime rt(2);
  EXPECT_EQ(rt.compute_threads(), 2u);
  const auto loop_thread = rt.block_on([]() -> asio::awaitable<std::thread::id> {
    co_return std::this_thread::get_id();
  }());
  std::thread::id compute_thread;
  std::thread::id after;
  const int value = rt.block_on([&]() -> asio::awaitable<int> {
    // The function runs on a compute thread while the coroutine is suspended. The code after
    // co_await must be back on the loop thread, or state used without locks there would be shared
    // between threads.
    const int v = co_await rt.on_compute([&] {
      compute_thread = std::this_thread::get_id();
      return 42;
    });
    after = std::this_thread::get_id();
    co_return v;
  }());
  EXPECT_EQ(value, 42);
  EXPECT_NE(compute_thread, loop_thread);
  EXPECT_EQ(after, loop_thread);
  EXPECT_TRUE(Runtime().compute_threads() >= 1);
}

// Blocking the loop thread would stop the very thread that has to run the inner coroutine, so the
// call would never return. It throws std::logic_error instead.
TEST(Runtime, BlockOnFromTheLoopIsRefused) {
  Runtime rt(1);
  const bool refused = rt.block_on([&]() -> asio::awaitable<bool> {
    try {
      (void)rt.block_on([]() -> asio::awaitable<int> { co_return 1; }());
    } catch (const std::logic_error&) {
      co_return true;
    }
    co_return false;
  }());
  EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace orvanta
