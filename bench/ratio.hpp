// ratio: a main() for benchmark programs that compares our code with a reference measured in
// the same run and prints one line per comparison: "ratio <name> <value> goal <goal>".
//
//   ORVANTA_RATIO("aead_64k", "BM_AeadOurs/65536", "BM_AeadBare/65536", 1.25);
//   ORVANTA_BENCH_MAIN();
// The value is our best (lowest) time over the reference's best time; goal "none" means the
// line is informative only. A measured quantity that is not a time is reported by the benchmark
// as a counter and printed as it is (its lowest value over the runs):
//
//   state.counters["per_core"] = threads / cores;
//   ORVANTA_VALUE("idle_threads", "BM_IdleThreads", "per_core", 1.0);
#pragma once

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdio>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace orvanta_bench {

struct Comparison {
  std::string name, ours, reference;
  double goal;          // <= 0: no goal
  std::string counter;  // set: the value is this counter of `ours`, not a ratio of times
};

inline std::vector<Comparison>& comparisons() {
  static std::vector<Comparison> list;
  return list;
}

struct RatioRegistrar {
  RatioRegistrar(std::string name, std::string ours, std::string reference, double goal,
                 std::string counter = {}) {
    comparisons().push_back(
        {std::move(name), std::move(ours), std::move(reference), goal, std::move(counter)});
  }
};

// BestTimes keeps the lowest real time of every benchmark run while the console shows them.
class BestTimes : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      // Keyed by function and arguments only, without the min_time/repeats decorations.
      std::string key = r.run_name.function_name;
      if (!r.run_name.args.empty()) key += "/" + r.run_name.args;
      auto& best = best_[key];
      const double t = r.GetAdjustedRealTime();
      if (best == 0 || t < best) best = t;
      for (const auto& [counter, c] : r.counters) {
        const auto [it, fresh] = counters_[key].try_emplace(counter, c.value);
        if (!fresh && c.value < it->second) it->second = c.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double best(const std::string& name) const {
    auto it = best_.find(name);
    return it == best_.end() ? std::numeric_limits<double>::quiet_NaN() : it->second;
  }
  double counter(const std::string& name, const std::string& counter) const {
    const auto it = counters_.find(name);
    if (it == counters_.end()) return std::numeric_limits<double>::quiet_NaN();
    const auto c = it->second.find(counter);
    return c == it->second.end() ? std::numeric_limits<double>::quiet_NaN() : c->second;
  }

 private:
  std::map<std::string, double> best_;
  std::map<std::string, std::map<std::string, double>> counters_;
};

inline int run_main(int argc, char** argv) {
  // The application keeps large buffers on the heap the same way (see the shell's start-up):
  // without this glibc maps and faults in fresh pages for every buffer above 128 KiB.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
  benchmark::Initialize(&argc, argv);
  BestTimes reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::fflush(stdout);
  std::printf("\n");  // the console reporter may leave a colour reset on the current line
  for (const auto& c : comparisons()) {
    const double value = c.counter.empty() ? reporter.best(c.ours) / reporter.best(c.reference)
                                           : reporter.counter(c.ours, c.counter);
    if (c.goal > 0) {
      std::printf("ratio %s %.3f goal %.2f\n", c.name.c_str(), value, c.goal);
    } else {
      std::printf("ratio %s %.3f goal none\n", c.name.c_str(), value);
    }
  }
  return 0;
}

}  // namespace orvanta_bench

#define ORVANTA_RATIO_CAT2(a, b) a##b
#define ORVANTA_RATIO_CAT(a, b) ORVANTA_RATIO_CAT2(a, b)
#define ORVANTA_RATIO(name, ours, reference, goal) \
  static ::orvanta_bench::RatioRegistrar ORVANTA_RATIO_CAT(orvanta_ratio_, __LINE__)(name, ours, reference, goal)
#define ORVANTA_VALUE(name, bench, counter, goal) \
  static ::orvanta_bench::RatioRegistrar ORVANTA_RATIO_CAT(orvanta_ratio_, __LINE__)(name, bench, "", goal, counter)
#define ORVANTA_BENCH_MAIN() \
  int main(int argc, char** argv) { return ::orvanta_bench::run_main(argc, argv); }
