/*
 * Feeds byte counts to emit_media_progress and checks, through an emitter that records each
 * percent, that a report goes out only when the whole percent changes, with the caller's optional
 * carrying the last percent between calls.
 */
#include "files/download.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace orvanta {
namespace {

class Recorder final : public EventEmitter {
 public:
  void emit(std::string_view event, const Json& payload) noexcept override {
    EXPECT_EQ(event, "orvanta://media-progress");
    EXPECT_EQ(payload["file_id"], 42);
    pcts.push_back(payload["pct"].get<uint64_t>());
  }
  std::vector<uint64_t> pcts;
};

TEST(MediaProgress, SentOnlyWhenTheWholePercentMovesAndNeverAtAHundred) {
  struct Case {
    uint64_t size;
    std::vector<uint64_t> written;
    std::vector<uint64_t> sent;
  };
  // 4'194'304 of 10'000'000 is 41.9 percent, cut down to 41, and a full count is held at 99. At
  // size 1000, 1, 2 and 9 bytes all give 0, so one report.
  const std::vector<Case> cases = {
      {10'000'000, {4'194'304, 8'388'608, 10'000'000}, {41, 83, 99}},
      {1, {4'194'304, 5'000'000}, {99}},  // no usable size counts as 1
      {0, {7}, {99}},
      {1000, {1, 2, 9, 10, 1000}, {0, 1, 99}},
      {100, {50, 50, 100, 150}, {50, 99}},
  };
  for (const auto& c : cases) {
    Recorder events;
    std::optional<uint64_t> last;
    for (uint64_t w : c.written) emit_media_progress(c.size, 42, &events, w, last);
    EXPECT_EQ(events.pcts, c.sent) << c.size;
  }
}

TEST(MediaProgress, NothingWithoutAnEmitter) {
  std::optional<uint64_t> last;
  emit_media_progress(100, 42, nullptr, 50, last);
  EXPECT_FALSE(last.has_value());
}

}  // namespace
}  // namespace orvanta
