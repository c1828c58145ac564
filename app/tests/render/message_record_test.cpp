// The common message record the chat page draws.
#include "render/message_record.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvanta {
namespace {

using nlohmann::json;

TEST(UiMessage, TenKeysWithMarkupSanitisedAndRawTextKept) {
  // Pins the zone that display_time is computed in. Moscow is three hours ahead of UTC, so 22:30
  // on 31 December becomes 01:30 on 1 January.
  const test::InZone moscow("Europe/Moscow");
  const std::string text = "**hi** <img src=x onerror=alert(1)><script>alert(2)</script>";
  const UiMessage m = build_ui_message(json("local_g1"), "alice", text, "2025-12-31T22:30:00Z", json("g1"));
  EXPECT_EQ(m.size(), 10u);
  EXPECT_EQ(m["id"], "local_g1");
  EXPECT_EQ(m["sender_login"], "alice");
  // decrypted_text keeps the script tag as typed; only message_text is sanitised.
  EXPECT_EQ(m["decrypted_text"], text);
  const std::string html = m["message_text"].get<std::string>();
  EXPECT_NE(html.find("<strong>hi</strong>"), std::string::npos) << html;
  // Looking for "alert(2)" proves that the script's content goes along with its tags.
  for (const char* unsafe : {"<script", "onerror", "alert(2)"}) {
    EXPECT_EQ(html.find(unsafe), std::string::npos) << unsafe << " in " << html;
  }
  EXPECT_EQ(m["display_time"], "01.01 01:30");
  EXPECT_EQ(m["timestamp"], "2025-12-31T22:30:00Z");
  EXPECT_EQ(m["client_timestamp"], "2025-12-31T22:30:00Z");
  EXPECT_EQ(m["message_group_id"], "g1");
  // The page reads an integer flag and a boolean mark, in byte order of the keys.
  const std::string written = m.dump();
  EXPECT_NE(written.find("\"has_file\":0,\"id\":\"local_g1\",\"is_image_only\":false,"), std::string::npos)
      << written;
}

TEST(UiMessage, TimestampsThatCannotBeSplitKeepTheirText) {
  // A space in place of the T, an empty text and a plain word each give an empty display_time, not
  // an error. The id here is a number and the group null, and both keep their JSON type.
  for (const char* ts : {"2025-12-31 22:30:00", "", "yesterday"}) {
    const UiMessage m = build_ui_message(json(17), "bob", "", ts, json(nullptr));
    EXPECT_EQ(m["display_time"], "") << ts;
    EXPECT_EQ(m["timestamp"], ts);
    EXPECT_EQ(m["client_timestamp"], ts);
    EXPECT_EQ(m["id"], 17);
    EXPECT_EQ(m["message_group_id"], nullptr);
    EXPECT_EQ(m["message_text"], "");
  }
}

}  // namespace
}  // namespace orvanta
