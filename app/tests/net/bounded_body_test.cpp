// A reply read within bounds: texts above their bound are read as "", and a body past its total
// stops the read, whatever the pieces it arrives in.
#include "net/net.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvanta {
namespace {

TEST(BoundedBody, LongTextsAreEmptiedAndTheTotalStopsTheRead) {
  struct Case {
    const char* name;
    std::string body;
    ReplyBounds bounds;
    std::string kept;  // when not over
    bool over = false;
  };
  const std::vector<Case> cases{
      {"within", R"({"a":"hello","n":[1,2]})", {5, 100}, R"({"a":"hello","n":[1,2]})"},
      {"a long value", R"({"a":"hello","b":"toolongtext","c":"ok"})", {5, 100},
       R"({"a":"hello","b":"","c":"ok"})"},
      {"a long key", R"({"longkey":1})", {3, 100}, R"({"":1})"},
      {"an escaped quote stays inside", R"({"a":"x\"yz","b":1})", {5, 100}, R"({"a":"x\"yz","b":1})"},
      {"escapes count as sent", R"({"a":"x\"yz","b":1})", {4, 100}, R"({"a":"","b":1})"},
      {"an escaped backslash ends before the quote", R"(["a\\","b"])", {3, 100}, R"(["a\\","b"])"},
      {"UTF-8 is bytes", "[\"\xD0\xB4\xD0\xB0\"]", {3, 100}, R"([""])"},
      {"a dropped text does not count", R"(["xxxxxxxxxx",1])", {2, 8}, R"(["",1])"},
      {"past the total", R"([1,2,3,4])", {100, 5}, "", true},
      {"a kept text counts", R"(["abcdef"])", {100, 6}, "", true},
      {"the total passed before the text's own bound", R"(["xxxxxxxxxxxxxxxxxxxx"])", {10, 10}, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole, and one byte at a time: an escape or a text may end anywhere in a piece.
    for (const std::size_t piece : {c.body.size(), std::size_t{1}}) {
      BoundedBody body(c.bounds);
      bool more = true;
      for (std::size_t at = 0; at < c.body.size() && more; at += piece) {
        more = body.add(std::string_view(c.body).substr(at, piece));
      }
      EXPECT_EQ(body.over(), c.over);
      EXPECT_EQ(more, !c.over);
      if (!c.over) {
        EXPECT_EQ(body.take(), c.kept);
      }
    }
  }
}

}  // namespace
}  // namespace orvanta
