// Framing of the server's event stream and the event table, fed chunk by chunk.
#include "net/net.hpp"

#include <gtest/gtest.h>

namespace orvanta {
namespace {

// Checks three stages of reading an event stream: SseParser cuts chunks into frames, parse_frame
// reads the lines of one frame, and page_event turns a frame into a named page event with a JSON
// payload. A parser keeps the unfinished tail between feeds, so one instance must take a stream's
// chunks in order, and finished frames are appended to the caller's vector. feed returns false
// once too much unfinished text has gathered.
std::vector<SseFrame> feed_all(const std::vector<std::string>& chunks) {
  SseParser p;
  std::vector<SseFrame> out;
  for (const auto& c : chunks) EXPECT_TRUE(p.feed(c, out));
  return out;
}

TEST(SseParser, FramesAreCutAtEveryChunkBoundary) {
  const std::string stream =
      "event: presence\ndata: {\"status\":\"online\"}\n\n"
      "event: new_message\r\ndata: {\"sender_login\":\"\xD0\xB1\xD0\xBE\xD0\xB1\"}\r\n\r\n";
  // The range includes both ends, so one chunk is empty at cut 0 and at the full size. In between,
  // cuts fall inside CRLF pairs and inside the two-byte UTF-8 letters.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    const auto frames = feed_all({stream.substr(0, cut), stream.substr(cut)});
    ASSERT_EQ(frames.size(), 2u) << "cut at " << cut;
    EXPECT_EQ(frames[0].event, "presence");
    EXPECT_EQ(frames[0].data, R"({"status":"online"})");
    EXPECT_EQ(frames[1].event, "new_message");
    EXPECT_EQ(frames[1].data, "{\"sender_login\":\"\xD0\xB1\xD0\xBE\xD0\xB1\"}") << "cut at " << cut;
  }
}

TEST(SseParser, AFrameIsEmittedOnlyWhenItEnds) {
  SseParser p;
  std::vector<SseFrame> out;
  ASSERT_TRUE(p.feed("event: presence\ndata: 1\n", out));
  EXPECT_TRUE(out.empty());
  // The leading newline completes the blank line that ends the first frame, and "event: x" is
  // ended within this chunk. "event: y" has no end yet, so the count is two, not three.
  ASSERT_TRUE(p.feed("\nevent: x\n\nevent: y", out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].event, "x");
}

TEST(SseParser, AnEndlessFrameOverflows) {
  SseParser p;
  std::vector<SseFrame> out;
  const std::string block(64 * 1024, 'a');
  bool ok = true;
  // Seventeen blocks of 64 KiB make 1088 KiB, one block over a mebibyte. The loop stops at the
  // first refusal, so ok keeps that result.
  for (int i = 0; i < 17 && ok; ++i) ok = p.feed(block, out);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(out.empty());
}

TEST(SseParser, ChunkSizesDoNotChangeTheFrames) {
  // Frame ends straddle the chunk boundaries in every way, CRLF halves included.
  std::string stream;
  for (int i = 0; i < 40; ++i) {
    // The line ending depends on i % 3 and the frame end on i % 2, so all four pairings occur: i =
    // 2 has a CRLF line but an LF frame end, i = 3 the reverse. Data is empty whenever i is a
    // multiple of 7.
    stream += "event: e" + std::to_string(i) + (i % 3 ? "\r\n" : "\n") + "data: " +
              std::string(static_cast<std::size_t>(i % 7), 'd') + (i % 2 ? "\r\n\r\n" : "\n\n");
  }
  SseParser whole;
  std::vector<SseFrame> expected;
  ASSERT_TRUE(whole.feed(stream, expected));
  ASSERT_EQ(expected.size(), 40u);
  for (std::size_t size = 1; size <= 9; ++size) {
    SseParser p;
    std::vector<SseFrame> out;
    for (std::size_t at = 0; at < stream.size(); at += size) {
      ASSERT_TRUE(p.feed(std::string_view(stream).substr(at, size), out));
    }
    ASSERT_EQ(out.size(), expected.size()) << "chunks of " << size;
    for (std::size_t k = 0; k < out.size(); ++k) {
      EXPECT_EQ(out[k].event, expected[k].event);
      EXPECT_EQ(out[k].data, expected[k].data);
    }
  }
}

TEST(SseParser, OneMebibyteWithoutAFrameEndInSmallChunks) {
  std::string lines;
  // Newlines are everywhere but never adjacent, so no blank line ends the frame, and the text is
  // exactly kMaxBuffer bytes long.
  for (std::size_t i = 0; i < SseParser::kMaxBuffer / 2; ++i) lines += "\nx";
  SseParser p;
  std::vector<SseFrame> out;
  for (std::size_t at = 0; at < lines.size(); at += 8) {
    ASSERT_TRUE(p.feed(std::string_view(lines).substr(at, 8), out)) << at;
  }
  EXPECT_TRUE(out.empty());
  // The frame end that finally comes closes the whole mebibyte as one frame.
  ASSERT_TRUE(p.feed("\n\nevent: presence\ndata: 1\n\n", out));
  // The last feed succeeds although the held text plus this chunk exceeds kMaxBuffer: frames that
  // end within a chunk do not count as overflow.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].event, "presence");
  // One byte more than the buffer holds, in the same small chunks, overflows.
  SseParser q;
  bool ok = true;
  lines += "y";
  for (std::size_t at = 0; at < lines.size() && ok; at += 8) {
    ok = q.feed(std::string_view(lines).substr(at, 8), out);
  }
  EXPECT_FALSE(ok);
}

TEST(SseFrameParse, LineRules) {
  struct Case {
    const char* frame;
    const char* event;
    const char* data;
  };
  // Field names match by exact prefix, case and single space included. Only that one space is
  // removed from data, so "data:  padded " leaves " padded ", whereas event names are trimmed at
  // both ends.
  const std::vector<Case> cases{
      {"event: presence\ndata: {}", "presence", "{}"},
      {"event:presence\ndata: {}", "", "{}"},                    // no space: not the field
      {"event: presence\ndata:{}", "presence", ""},
      {"event:   presence \t\ndata: x", "presence", "x"},        // the name is trimmed
      {"event: \xE3\x80\x80presence\xC2\xA0", "presence", ""},   // Unicode white space too
      {"data: a\ndata: b\nevent: presence", "presence", "b"},   // the last data line wins
      {"data:  padded ", "", " padded "},                        // data is taken as is
      {": comment\nid: 7\nretry: 10\nevent: presence", "presence", ""},
      {"Event: presence", "", ""},
  };
  for (const auto& c : cases) {
    const auto f = parse_frame(c.frame);
    EXPECT_EQ(f.event, c.event) << c.frame;
    EXPECT_EQ(f.data, c.data) << c.frame;
  }
}

TEST(PageEvent, Table) {
  struct Case {
    SseFrame frame;
    const char* page;  // null: nothing is emitted
    // A JSON null is expected both when the data does not parse and for avatar_updated, whose
    // valid data is not passed on.
    Json payload;
  };
  const std::vector<Case> cases{
      {{"presence", R"({"user_id":5,"status":"online","last_seen_ms":1})"}, "orvanta://presence",
       Json{{"user_id", 5}, {"status", "online"}, {"last_seen_ms", 1}}},
      {{"new_message", R"({"sender_login":"bob"})"}, "orvanta://new-message",
       Json{{"sender_login", "bob"}}},
      {{"msg_deleted", R"( {"message_group_id":"g"} )"}, "orvanta://msg-deleted",
       Json{{"message_group_id", "g"}}},
      {{"chat_cleared", R"({"peer_login":"bob"})"}, "orvanta://chat-cleared",
       Json{{"peer_login", "bob"}}},
      {{"avatar_updated", R"({"user_id":5})"}, "orvanta://avatar-updated", nullptr},
      {{"presence", "plain words"}, "orvanta://presence", nullptr},
      {{"presence", "{} trailing"}, "orvanta://presence", nullptr},
      {{"presence", ""}, "orvanta://presence", nullptr},
      {{"new_message", "[1,2]"}, "orvanta://new-message", Json::array({1, 2})},
      {{"Presence", "{}"}, nullptr, nullptr},
      {{"typing", "{}"}, nullptr, nullptr},
      {{"", "{}"}, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const auto ev = page_event(c.frame);
    // Unknown names, compared with case, must yield no event at all; skipping on keeps the empty
    // optional from being dereferenced below.
    if (!c.page) {
      EXPECT_FALSE(ev.has_value()) << c.frame.event;
      continue;
    }
    ASSERT_TRUE(ev.has_value()) << c.frame.event;
    EXPECT_EQ(ev->name, c.page);
    EXPECT_EQ(ev->payload, c.payload) << c.frame.data;
  }
}

// Event data nested deeper than the reader's bound is data that does not parse: the event still
// reaches the page, with a null payload, and nothing recurses over its depth.
TEST(PageEvent, DeepDataIsAParseFailure) {
  // nested(2) gives "[[1]]", valid JSON at any depth, so only the depth can make it fail.
  const auto nested = [](int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') + "1" +
           std::string(static_cast<std::size_t>(depth), ']');
  };
  const auto deep = page_event(SseFrame{"new_message", nested(200000)});
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->name, "orvanta://new-message");
  EXPECT_TRUE(deep->payload.is_null());
  // A depth of 100 must still parse, which keeps the bound from being set too low for ordinary
  // data.
  const auto fine = page_event(SseFrame{"new_message", nested(100)});
  ASSERT_TRUE(fine);
  EXPECT_TRUE(fine->payload.is_array());
}

}  // namespace
}  // namespace orvanta
