// crash_point: where a test may stop the process, right after a durable write (a file renamed
// into place or removed) or a request that reached the network. Tests set the hook to end the
// process at the N-th such point and check that nothing was lost; it is null in the program,
// where a point costs one relaxed load.
//
//   orvanta::crash_point_hook.store(+[] { if (++count == n) _exit(3); });
#pragma once

#include <atomic>

namespace orvanta {

inline std::atomic<void (*)()> crash_point_hook{nullptr};

// crash_point calls the hook when one is set.
inline void crash_point() {
  if (auto hook = crash_point_hook.load(std::memory_order_relaxed)) hook();
}

}  // namespace orvanta
