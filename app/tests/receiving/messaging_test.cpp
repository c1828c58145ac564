// The pure pieces of receiving: record ordering, the merge map, cache keys, the checkpoint
// member, the reset throttle and chat previews.
#include "receiving/cached.hpp"
#include "receiving/history.hpp"
#include "receiving/receive.hpp"

#include <gtest/gtest.h>

namespace orvanta {
namespace {

// Reduces records to their "n" labels, so an expected order can be written as a plain list of
// strings. A record that is not an object yields "", because value() throws on anything else.
std::vector<std::string> stamps(const std::vector<Json>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.is_object() ? r.value("n", std::string()) : "");
  return out;
}

TEST(SortByClientTimestamp, ByteOrderStableAndUntimedFirst) {
  std::vector<Json> records = {
      {{"n", "may2"}, {"client_timestamp", "2024-05-02T08:00:00Z"}},
      {{"n", "none"}},
      {{"n", "may1"}, {"client_timestamp", "2024-05-01T09:00:00Z"}},
      {{"n", "num"}, {"client_timestamp", 5}},
      {{"n", "null"}, {"client_timestamp", nullptr}},
      {{"n", "whole"}, {"client_timestamp", "2024-05-01T10:00:00Z"}},
      {{"n", "half"}, {"client_timestamp", "2024-05-01T10:00:00.5Z"}},
      {{"n", "may1b"}, {"client_timestamp", "2024-05-01T09:00:00Z"}},
      Json::array(),
  };
  sort_by_client_timestamp(records);
  // The four records without a string time (missing, number, null, not an object) keep their input
  // order at the front, as do the equal times of may1 and may1b. "half" comes before "whole"
  // although it is half a second later: after the shared "10:00:00" the bytes compared are '.'
  // (0x2E) and 'Z' (0x5A).
  EXPECT_EQ(stamps(records), (std::vector<std::string>{"none", "num", "null", "", "may1", "may1b",
                                                       "half", "whole", "may2"}));
  // Bytes above 0x7f sort after ASCII (unsigned comparison).
  std::vector<Json> high = {{{"n", "hi"}, {"client_timestamp", "\xc3\xa9"}},
                            {{"n", "lo"}, {"client_timestamp", "z"}}};
  // As a signed char 0xC3 would be -61 and go before 'z' (0x7A), so this pair tells the two
  // comparisons apart.
  sort_by_client_timestamp(high);
  EXPECT_EQ(stamps(high), (std::vector<std::string>{"lo", "hi"}));
}

TEST(FileIdKey, Table) {
  struct Case {
    const char* key;
    std::optional<int64_t> id;
  } cases[] = {
      {"42", 42},          {"+42", 42},           {"007", 7},
      {"-3", -3},          {"4x", std::nullopt},  {"+", std::nullopt},
      {"", std::nullopt},  {"99999999999999999999", std::nullopt},
      {"9223372036854775807", INT64_MAX},         {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},      {" 1", std::nullopt},
      {"1.0", std::nullopt}, {"--1", std::nullopt},
  };
  // The whole key must be one decimal number with at most one sign. "4x" is refused rather than
  // read as 4, and one past INT64_MAX is refused rather than clamped. Leading zeros pass, so
  // different keys can name the same id.
  for (const auto& c : cases) EXPECT_EQ(parse_file_id_key(c.key), c.id) << c.key;
}

TEST(CacheFileMeta, EachEntryGoesUnderTheSideWhoseRecordShowsIt) {
  // File 1 is the contact's, 2 the user's own, 3 both sides' (the map holding the contact's last
  // entry), 4 named by a record of a third login, 5 by no record.
  auto file = [](const char* sender, int64_t id, Json meta) {
    // A null meta leaves the file_meta member out altogether; it does not store a null there.
    Json info = {{"id", id}};
    if (!meta.is_null()) info["file_meta"] = std::move(meta);
    return Json{{"sender_login", sender}, {"file_info", std::move(info)}};
  };
  const Json cache = {
      {"file_meta", {{"1", "c1"}, {"2", "o2"}, {"3", "c3"}, {"4", "x4"}, {"5", "n5"}}},
      {"msgs",
       {file("carol", 1, "c1"), file("me", 2, nullptr), file("me", 3, "o3"), file("carol", 3, "c3"),
        file("mallory", 4, "x4"), Json{{"sender_login", "carol"}}}}};
  // File 2's own record carries no copy, so "o2" comes from the map. File 3 gives two entries: the
  // map's "c3" goes to carol and the own record's "o3" to me. Files 4 and 5 give none, and the
  // last record, which has no file_info, is passed over.
  const FileMetaEntries want = {{FileMetaKey{1, FileOwner{"carol"}}, "c1"},
                                {FileMetaKey{2, FileOwner{"me"}}, "o2"},
                                {FileMetaKey{3, FileOwner{"carol"}}, "c3"},
                                {FileMetaKey{3, FileOwner{"me"}}, "o3"}};
  EXPECT_EQ(cached_file_metas(cache, "me", "carol"), want);
  // Both sides showing a file, the own record without a copy: only the contact's entry.
  const Json bare = {{"file_meta", {{"3", "c3"}}}, {"msgs", {file("me", 3, nullptr), file("carol", 3, nullptr)}}};
  // A map value goes to the user only when the contact has no record of that file, as with file 2
  // above. Here carol shows file 3 too, so "c3" is hers and nothing is made up for "me".
  EXPECT_EQ(cached_file_metas(bare, "me", "carol"), (FileMetaEntries{{FileMetaKey{3, FileOwner{"carol"}}, "c3"}}));
  EXPECT_TRUE(cached_file_metas(Json::object(), "me", "carol").empty());
}

TEST(Checkpoint, MemberReadsAsSignedInteger) {
  const Json cp = {{"neg", -5}, {"half", 1.5}, {"text", "7"}, {"big", 18446744073709551615ull},
                   {"ok", 12}};
  // Only an integer that fits int64_t is taken. 1.5 is not cut to 1, "7" is not parsed, and 2^64-1
  // gives 0 instead of wrapping to -1. Zero also stands for a missing member and for a checkpoint
  // that is not an object.
  EXPECT_EQ(checkpoint_of(cp, "neg"), -5);
  EXPECT_EQ(checkpoint_of(cp, "half"), 0);
  EXPECT_EQ(checkpoint_of(cp, "text"), 0);
  EXPECT_EQ(checkpoint_of(cp, "big"), 0);
  EXPECT_EQ(checkpoint_of(cp, "ok"), 12);
  EXPECT_EQ(checkpoint_of(cp, "missing"), 0);
  EXPECT_EQ(checkpoint_of(Json::array(), "ok"), 0);
}

TEST(ResetThrottle, ThirtySecondsBoundaryAndPerKey) {
  const int64_t t0 = 1'700'000'000'000;
  // The time is passed in, so no waiting is needed, but the throttle remembers each key between
  // calls: the expectations depend on running in this order.
  EXPECT_TRUE(throttle_key_at("throttle-a", t0));
  EXPECT_FALSE(throttle_key_at("throttle-a", t0 + 29'999));
  EXPECT_TRUE(throttle_key_at("throttle-b", t0 + 1));  // another key is not held back
  // Exactly 30,000 ms after the first pass is enough. It also shows that the refusal at 29,999
  // stored nothing, or only 1 ms would have gone by. This pass starts a new window, so the next
  // call, 1 ms later, is refused.
  EXPECT_TRUE(throttle_key_at("throttle-a", t0 + 30'000));
  EXPECT_FALSE(throttle_key_at("throttle-a", t0 + 30'001));
  // A stored time later than now does not pass.
  EXPECT_FALSE(throttle_key_at("throttle-a", t0));
}

TEST(MergeMap, FirstWinsAndTimeThenArrivalOrder) {
  MergeMap m;
  EXPECT_TRUE(m.insert("b", "2024-01-01T00:00:02Z", {{"n", "b"}}));
  // The refused insert changes neither the value nor the time. Had its earlier time been taken, b
  // would come out before c, whose time is 00:00:01.
  EXPECT_FALSE(m.insert("b", "2024-01-01T00:00:00Z", {{"n", "b-later"}}));
  EXPECT_TRUE(m.insert("a", "2024-01-01T00:00:02Z", {{"n", "a"}}));
  EXPECT_TRUE(m.insert("z", "", {{"n", "z"}}));
  EXPECT_TRUE(m.insert("c", "2024-01-01T00:00:01Z", {{"n", "c"}}));
  EXPECT_TRUE(m.contains("b"));
  // Equal times keep the order they were inserted in, whatever their keys; an empty time
  // comes first.
  EXPECT_EQ(stamps(m.take()), (std::vector<std::string>{"z", "c", "b", "a"}));
}

TEST(TimeText, ClientTimestampThenTimestamp) {
  EXPECT_EQ(time_text_of({{"client_timestamp", "x"}, {"timestamp", "y"}}), "x");
  // A client_timestamp that is not a string counts as absent, so the number 1 falls through to
  // timestamp. With no string in either member the result is "", which MergeMap puts first.
  EXPECT_EQ(time_text_of({{"client_timestamp", 1}, {"timestamp", "y"}}), "y");
  EXPECT_EQ(time_text_of({{"timestamp", nullptr}}), "");
}

TEST(ChatPreview, Table) {
  struct Case {
    const char* what;
    Json record;
    Json expected;
  } cases[] = {
      {"sent shows own login",
       {{"kind", "sent"}, {"sender_login", "eve"}, {"text", "hi"}, {"client_timestamp", "t"}},
       {{"sender_login", "me"}, {"text", "hi"}, {"client_timestamp", "t"}, {"file_info", nullptr}}},
      {"received without sender shows peer",
       {{"kind", "received"}, {"text", 5}},
       {{"sender_login", "bob"}, {"text", ""}, {"client_timestamp", ""}, {"file_info", nullptr}}},
      {"video",
       {{"kind", "received"}, {"sender_login", "bob"}, {"file_id", 7}, {"file_meta", {{"type", "video/mp4"}}}},
       {{"sender_login", "bob"}, {"text", ""}, {"client_timestamp", ""},
        {"file_info", {{"id", 7}, {"type", "video/mp4"}, {"is_voice", false}, {"is_circle", false},
                       {"is_image_only", false}, {"is_video", true}, {"album_id", nullptr}, {"name", nullptr}}}}},
      {"case-sensitive video prefix, flags passed through",
       {{"sender_login", "bob"}, {"file_id", 8}, {"file_meta", {{"type", "Video/mp4"}, {"is_voice", "yes"}, {"name", "a"}}}},
       {{"sender_login", "bob"}, {"text", ""}, {"client_timestamp", ""},
        {"file_info", {{"id", 8}, {"type", "Video/mp4"}, {"is_voice", "yes"}, {"is_circle", false},
                       {"is_image_only", false}, {"is_video", false}, {"album_id", nullptr}, {"name", "a"}}}}},
      {"fractional file id",
       {{"sender_login", "bob"}, {"file_id", 7.5}, {"file_meta", {{"type", "video/mp4"}}}},
       {{"sender_login", "bob"}, {"text", ""}, {"client_timestamp", ""}, {"file_info", nullptr}}},
      {"null meta",
       {{"sender_login", "bob"}, {"file_id", 7}, {"file_meta", nullptr}},
       {{"sender_login", "bob"}, {"text", ""}, {"client_timestamp", ""}, {"file_info", nullptr}}},
      {"not an object",
       Json::array({1}),
       {{"sender_login", "bob"}, {"text", ""}, {"client_timestamp", ""}, {"file_info", nullptr}}},
  };
  // Each expected preview has the same four members, whatever the record lacks. A "sent" record
  // shows the own login even though it names "eve". file_info needs both an integer file_id and an
  // object as file_meta, so 7.5 or a null meta gives null. is_video is worked out from the type,
  // while "yes" in is_voice is passed on unconverted.
  for (const auto& c : cases) EXPECT_EQ(preview_of(c.record, "me", "bob"), c.expected) << c.what;
}

}  // namespace
}  // namespace orvanta
