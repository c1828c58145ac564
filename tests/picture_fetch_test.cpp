// Message thumbnails and contact avatars against the devserver, through the sealed caches of
// the device directory: what is asked for and when, what is cached, and how many requests one
// batch keeps in flight.
#include "file_commands_fixture.hpp"
#include "media/fetch.hpp"
#include "media/image_fixtures.hpp"
#include "media/thumbnail.hpp"

#include "orvanta_core/storage.hpp"
#include "test_bytes.hpp"

#include <gtest/gtest.h>

namespace orvanta {
namespace {

using testing::pattern;

using namespace std::chrono_literals;
using orvanta_core::storage::kAvatarCacheLabel;
using orvanta_core::storage::kFileCacheLabel;
using orvanta_devserver::Fault;
using orvanta_devserver::Reply;
using testing::FileCommandsTest;
namespace fs = std::filesystem;

// jpeg_size reads the width and height of a baseline or progressive JPEG's frame header.
std::optional<std::pair<int, int>> jpeg_size(const Bytes& j) {
  if (j.size() < 4 || j[0] != 0xFF || j[1] != 0xD8) return std::nullopt;
  std::size_t at = 2;
  while (at + 9 < j.size()) {
    if (j[at] != 0xFF) return std::nullopt;
    const uint8_t marker = j[at + 1];
    const std::size_t length = std::size_t{j[at + 2]} << 8 | j[at + 3];
    if (marker == 0xC0 || marker == 0xC2) {
      return std::pair(int{j[at + 7]} << 8 | j[at + 8], int{j[at + 5]} << 8 | j[at + 6]);
    }
    at += 2 + length;
  }
  return std::nullopt;
}

class PictureFetch : public FileCommandsTest {
 protected:
  CacheSession cache() {
    auto c = cache_session(data);
    EXPECT_TRUE(c) << c.error();
    return c ? std::move(*c) : CacheSession{};
  }

  std::vector<ThumbnailResult> thumbnails(const std::vector<int64_t>& ids) {
    std::vector<ThumbnailRequest> requests;
    for (std::size_t i = 0; i < ids.size(); ++i) requests.push_back({i * 10, ids[i], meta_of(ids[i])});
    const CacheSession c = cache();
    return run(fetch_file(backend, c, std::move(requests)));
  }
  std::optional<std::string> thumbnail(int64_t id) { return thumbnails({id}).at(0).thumbnail; }

  std::optional<Json> cached_thumbnail(int64_t id) {
    return read_cache_value(device_dir, master_key, kFileCacheLabel, "files", "thumb_" + std::to_string(id));
  }
  std::optional<Json> cached_avatar(int64_t user_id) {
    return read_cache_value(device_dir, master_key, kAvatarCacheLabel, "avatars", std::to_string(user_id));
  }

  std::vector<Json> avatars(std::vector<std::optional<int64_t>> ids) {
    const CacheSession c = cache();
    return run(fetch_avatar(backend, c, std::move(ids)));
  }
};

TEST_F(PictureFetch, ServerThumbnailIsCachedAndServedFromTheCache) {
  const Bytes sent = pattern(5000, 1);  // used as delivered: not decoded, not resized
  const int64_t id = upload_whole(pattern(20'000, 2), "photo.jpg", sent);
  server.clear_requests();
  EXPECT_EQ(thumbnail(id), b64(sent));
  EXPECT_EQ(bodies("get_file"),
            (std::vector<Json>{{{"file_id", id}, {"include_data", false}, {"include_thumbnail", true}}}));
  EXPECT_EQ(cached_thumbnail(id), Json(b64(sent)));

  // A hit asks nothing and returns the stored text byte for byte, whatever it is.
  server.clear_requests();
  EXPECT_EQ(thumbnail(id), b64(sent));
  const std::string odd = "не base64 \xF0\x9F\x98\x80";
  write_cache_value(device_dir, master_key, kFileCacheLabel, "files", "thumb_" + std::to_string(id), Json(odd));
  EXPECT_EQ(thumbnail(id), odd);
  EXPECT_TRUE(server.requests().empty());

  // An entry that is not a text, or sealed under another key, is a miss and is replaced.
  write_cache_value(device_dir, master_key, kFileCacheLabel, "files", "thumb_" + std::to_string(id), Json(5));
  EXPECT_EQ(thumbnail(id), b64(sent));
  write_cache_value(device_dir, Bytes(64, 1), kFileCacheLabel, "files", "thumb_" + std::to_string(id), Json(odd));
  EXPECT_EQ(thumbnail(id), b64(sent));
  EXPECT_EQ(cached_thumbnail(id), Json(b64(sent)));
  EXPECT_EQ(server.requests("get_file").size(), 2u);
}

TEST_F(PictureFetch, WithoutAServerThumbnailTheWholeFileIsUsed) {
  // A picture: a JPEG thumbnail within 480 pixels is made of it.
  const Bytes picture = test::bmp(test::flat(960, 600, 3, {200, 30, 30, 255}), {});
  const int64_t image = upload_whole(picture, "big.bmp");
  server.clear_requests();
  auto made = thumbnail(image);
  ASSERT_TRUE(made);
  auto jpeg = orvanta_core::codec::base64_decode(*made);
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(jpeg_size(*jpeg), std::pair(480, 300));
  EXPECT_EQ(bodies("get_file"), (std::vector<Json>{{{"file_id", image}, {"include_data", true}}}));
  EXPECT_EQ(cached_thumbnail(image), Json(*made));

}

TEST_F(PictureFetch, AFileThatYieldsNoPictureCachesOnlyAMarker) {
  const Json marker = {{"none", true}};
  // Not a picture: no thumbnail, and the cache says so instead of keeping the file; the next
  // showing asks nothing.
  const Bytes text = pattern(777, 3);
  const int64_t other = upload_whole(text, "notes.txt");
  server.clear_requests();
  EXPECT_EQ(thumbnail(other), std::nullopt);
  EXPECT_EQ(cached_thumbnail(other), marker);
  EXPECT_EQ(bodies("get_file"), (std::vector<Json>{{{"file_id", other}, {"include_data", true}}}));
  server.clear_requests();
  EXPECT_EQ(thumbnails({other, other}).at(1).thumbnail, std::nullopt);
  EXPECT_TRUE(server.requests().empty());

  // A file above the preview bound by its metadata is not fetched. That is only the sender's
  // word, so it leaves the cache alone: another message naming the file may tell the truth.
  const int64_t big = upload_whole(pattern(100, 4), "big.bin");
  const Json big_meta = meta_of(big);
  meta_of(big)["size"] = kPreviewDownloadLimit + 1;
  server.clear_requests();
  EXPECT_EQ(thumbnail(big), std::nullopt);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(cached_thumbnail(big));
  meta_of(big) = big_meta;
  EXPECT_EQ(thumbnail(big), std::nullopt);
  EXPECT_EQ(cached_thumbnail(big), marker);

  // One whose reply turns out longer is not read past the bound, and not asked again.

  const int64_t lying = upload_whole(pattern(100, 5), "lying.bin");
  const std::string huge = R"({"success":true,"file_data":")" + std::string(kPreviewDownloadLimit / 3 * 4 + 8192, 'A') + R"("})";
  server.push_fault("get_file", Fault::status_reply(200, huge));
  EXPECT_EQ(thumbnail(lying), std::nullopt);
  EXPECT_EQ(cached_thumbnail(lying), marker);
  server.clear_requests();
  EXPECT_EQ(thumbnail(lying), std::nullopt);
  EXPECT_TRUE(server.requests().empty());

  // A whole file that fails to arrive or to open is no verdict: nothing is cached.
  const int64_t failing = upload_whole(pattern(100, 6), "failing.bin");
  server.push_fault("get_file", Fault::status_reply(500));
  EXPECT_EQ(thumbnail(failing), std::nullopt);
  EXPECT_FALSE(cached_thumbnail(failing));
  meta_of(failing)["file_key"] = b64(Bytes(32, 7));
  EXPECT_EQ(thumbnail(failing), std::nullopt);
  EXPECT_FALSE(cached_thumbnail(failing));
}

TEST_F(PictureFetch, ThumbnailsAboveTheirBoundAreNotKept) {
  const Bytes picture = test::bmp(test::flat(64, 48, 3, {10, 200, 30, 255}), {});
  const auto made = make_thumbnail(picture, kLocalThumbnailLimit);
  ASSERT_TRUE(made);
  // The sender's thumbnail above the bound is not used: one is made of the whole file.
  const int64_t id = upload_whole(picture, "p.bmp", pattern(kThumbnailLimit + 1, 8));
  EXPECT_EQ(thumbnail(id), b64(*made));
  EXPECT_EQ(cached_thumbnail(id), Json(b64(*made)));

  // A cached text above the bound (an older build cached whole files) is a miss and replaced.
  const std::string old(kThumbnailLimit / 3 * 4 + 8, 'A');
  write_cache_value(device_dir, master_key, kFileCacheLabel, "files", "thumb_" + std::to_string(id), Json(old));
  EXPECT_EQ(thumbnail(id), b64(*made));
  EXPECT_EQ(cached_thumbnail(id), Json(b64(*made)));
}

TEST_F(PictureFetch, WhenTheThumbnailStepFails) {
  const Bytes whole = test::bmp(test::flat(40, 30, 3, {90, 90, 200, 255}), {});
  const auto made = make_thumbnail(whole, kLocalThumbnailLimit);
  ASSERT_TRUE(made);
  const Bytes sent = pattern(100, 5);
  const int64_t id = upload_whole(whole, "a.bin", sent);
  const Json meta = meta_of(id);

  // A request that fails ends the fetch: no whole-file request, nothing cached.
  for (auto fault : {Fault::status_reply(500), Fault::status_reply(401)}) {
    server.clear_requests();
    server.push_fault("get_file", fault);
    EXPECT_EQ(thumbnail(id), std::nullopt);
    EXPECT_EQ(server.requests("get_file").size(), 1u);
    EXPECT_FALSE(cached_thumbnail(id));
  }

  // A reply without a usable thumbnail falls back to the whole file, unless it is chunked.
  struct Case {
    const char* what;
    std::optional<Reply> reply;
    std::function<void(Json&)> change;
  };
  const std::vector<Case> cases = {
      {"success false", Reply::json({{"success", false}}), nullptr},
      {"no thumbnail", Reply::json({{"success", true}}), nullptr},
      {"thumbnail not base64", Reply::json({{"success", true}, {"thumbnail", "@@"}}), nullptr},
      {"thumbnail does not open", std::nullopt, [](Json& m) { m["nonce_thumb"] = b64(Bytes(12, 9)); }},
      {"nonce_thumb not base64: no thumbnail request", std::nullopt, [](Json& m) { m["nonce_thumb"] = "A"; }},
      {"nonce_thumb null: no thumbnail request", std::nullopt, [](Json& m) { m["nonce_thumb"] = nullptr; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool chunked : {false, true}) {
      clear_cache_kind(device_dir, "files");
      meta_of(id) = meta;
      if (c.change) c.change(meta_of(id));
      if (chunked) meta_of(id)["chunked"] = true;
      if (c.reply) server.push_fault("get_file", Fault::status_reply(200, c.reply->body));
      server.clear_requests();
      const bool asks_thumbnail = std::string(c.what).find("no thumbnail request") == std::string::npos;
      if (chunked) {
        EXPECT_EQ(thumbnail(id), std::nullopt);
        EXPECT_EQ(server.requests("get_file").size(), asks_thumbnail ? 1u : 0u);
        EXPECT_FALSE(cached_thumbnail(id));
      } else {
        EXPECT_EQ(thumbnail(id), b64(*made));
        const auto asked = bodies("get_file");
        ASSERT_EQ(asked.size(), asks_thumbnail ? 2u : 1u);
        EXPECT_EQ(asked.back(), (Json{{"file_id", id}, {"include_data", true}}));
      }
    }
  }
  server.clear_faults();

  // Without a file key nothing is asked; a whole-file fetch that fails gives nothing.
  meta_of(id) = meta;
  meta_of(id).erase("file_key");
  server.clear_requests();
  EXPECT_EQ(thumbnail(id), std::nullopt);
  EXPECT_TRUE(server.requests().empty());
  meta_of(id) = meta;
  meta_of(id).erase("nonce_thumb");
  clear_cache_kind(device_dir, "files");
  server.push_fault("get_file", Fault::status_reply(500));
  EXPECT_EQ(thumbnail(id), std::nullopt);
  EXPECT_FALSE(cached_thumbnail(id));
}

TEST_F(PictureFetch, ABatchKeepsItsOrderAndAtMostEightRequestsInFlight) {
  std::vector<int64_t> ids;
  std::vector<Bytes> sent;
  for (int i = 0; i < 50; ++i) {
    sent.push_back(pattern(200 + i, static_cast<uint8_t>(i)));
    ids.push_back(upload_whole(pattern(300, static_cast<uint8_t>(i)), "p.jpg", sent.back()));
  }
  // The same file twice in one batch: both answered, each with its own request.
  ids.insert(ids.begin() + 1, ids[0]);
  sent.insert(sent.begin() + 1, sent[0]);
  server.clear_requests();
  server.reset_peaks();
  server.set_fault("get_file", Fault::delay_by(100ms));
  const auto results = thumbnails(ids);
  server.clear_faults();
  ASSERT_EQ(results.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(results[i].position, i * 10);
    EXPECT_EQ(results[i].thumbnail, b64(sent[i])) << i;
  }
  EXPECT_EQ(server.requests("get_file").size(), 51u);
  EXPECT_EQ(server.peak_in_flight("get_file"), 8u);  // never more, and they do run together

  // An empty batch asks nothing.
  server.clear_requests();
  EXPECT_TRUE(thumbnails({}).empty());
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(PictureFetch, AvatarsAreDataUrlsCachedPerUser) {
  const auto bob = server.create_user_session("bob");
  const auto carol = server.create_user_session("carol");
  SessionContext as_bob{bob.device_id, SecretString(bob.token), bob.user_id, "bob"};
  ASSERT_TRUE(run(post_session(backend.config, as_bob, "update_profile", {{"avatar", "AQID"}})));

  // Bob has one, Carol none, the middle contact has no user id.
  server.clear_requests();
  EXPECT_EQ(avatars({bob.user_id, std::nullopt, carol.user_id}),
            (std::vector<Json>{"data:image/jpeg;base64,AQID", nullptr, nullptr}));
  EXPECT_EQ(bodies("get_avatar"), (std::vector<Json>{{{"target_user_id", bob.user_id}},
                                                     {{"target_user_id", carol.user_id}}}));
  EXPECT_EQ(cached_avatar(bob.user_id), Json("data:image/jpeg;base64,AQID"));
  EXPECT_FALSE(cached_avatar(carol.user_id));

  // Bob's comes from the cache now, byte for byte; Carol is asked again.
  write_cache_value(device_dir, master_key, kAvatarCacheLabel, "avatars", std::to_string(bob.user_id),
                    Json("data:image/jpeg;base64,ZZZZ"));
  server.clear_requests();
  EXPECT_EQ(avatars({bob.user_id, carol.user_id}), (std::vector<Json>{"data:image/jpeg;base64,ZZZZ", nullptr}));
  EXPECT_EQ(bodies("get_avatar"), (std::vector<Json>{{{"target_user_id", carol.user_id}}}));

  // After the kind is cleared every avatar is asked for again.
  clear_cache_kind(device_dir, "avatars");
  server.clear_requests();
  EXPECT_EQ(avatars({bob.user_id}), (std::vector<Json>{"data:image/jpeg;base64,AQID"}));
  EXPECT_EQ(server.requests("get_avatar").size(), 1u);

  // An empty contact list asks nothing.
  server.clear_requests();
  EXPECT_TRUE(avatars({}).empty());
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(PictureFetch, OnlyBase64AvatarsAreAccepted) {
  const int64_t someone = 4242;
  // An empty text is valid base64: the bare prefix, cached.
  server.set_reply("get_avatar", Reply::json({{"success", true}, {"avatar", ""}}));
  EXPECT_EQ(avatars({someone}), (std::vector<Json>{"data:image/jpeg;base64,"}));
  EXPECT_EQ(cached_avatar(someone), Json("data:image/jpeg;base64,"));

  struct Case {
    const char* what;
    std::optional<Reply> reply;
    std::optional<Fault> fault;
  };
  const std::vector<Case> cases = {
      {"null", Reply::json({{"success", true}, {"avatar", nullptr}}), std::nullopt},
      {"missing", Reply::json({{"success", true}}), std::nullopt},
      {"a number", Reply::json({{"success", true}, {"avatar", 5}}), std::nullopt},
      {"not base64", Reply::json({{"success", true}, {"avatar", "\"><img src=x onerror=alert(1)>"}}), std::nullopt},
      {"bad padding", Reply::json({{"success", true}, {"avatar", "AQ"}}), std::nullopt},
      {"success false", Reply::json({{"success", false}, {"avatar", "AQID"}}), std::nullopt},
      {"failed request", std::nullopt, Fault::status_reply(500)},
      {"relogin", std::nullopt, Fault::status_reply(401)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.clear_faults();
    clear_cache_kind(device_dir, "avatars");
    if (c.reply) server.set_reply("get_avatar", *c.reply);
    if (c.fault) server.set_fault("get_avatar", *c.fault);
    EXPECT_EQ(avatars({someone}), (std::vector<Json>{nullptr}));
    EXPECT_FALSE(fs::exists(device_dir / "cache" / "avatars"));
  }
  server.clear_faults();

  // Avatars are bounded like thumbnails: eight at a time.
  std::vector<std::optional<int64_t>> many;
  for (int64_t i = 1; i <= 40; ++i) many.push_back(100000 + i);
  server.reset_peaks();
  server.set_fault("get_avatar", Fault::delay_by(100ms));
  EXPECT_EQ(avatars(many).size(), 40u);
  EXPECT_EQ(server.peak_in_flight("get_avatar"), 8u);
}

TEST_F(PictureFetch, LoggedOutThereIsNoCacheSession) {
  clear_session(data);
  auto c = cache_session(data);
  EXPECT_EQ(c ? "(success)" : c.error().text, "не выполнен вход");
}

}  // namespace
}  // namespace orvanta
