/*
 * Checks the in-memory state of a logged-in client: the current session, the file tables tied to
 * it, a running upload, and the lookup of file metadata by owner. The session tests install a
 * session in an AppData, take a snapshot of it with require_session, and then test that snapshot
 * against whichever session is current. The remaining tests drive UploadState and FileMetas
 * directly, without logging in.
 */
#include "orvanta/state.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <thread>
#include <vector>

namespace orvanta {
namespace {

// The token is derived from the login, so a reader can tell from a snapshot alone whether both
// values came from the same session.
UserSession session_of(const std::string& login, const std::string& device) {
  UserSession s;
  s.login = login;
  s.device_id = device;
  s.session_token = SecretString("token-" + login);
  s.user_id = 42;
  s.device_dir = "/nonexistent/" + login;
  return s;
}

TEST(SessionGuard, LoggedOutAndLoggedIn) {
  AppData app;
  auto none = require_session(app);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "не выполнен вход");

  replace_session(app, session_of("alice", "dev1"));
  auto ctx = require_session(app);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->login, "alice");
  EXPECT_EQ(ctx->device_id, "dev1");
  EXPECT_EQ(ctx->session_token, "token-alice");
  EXPECT_EQ(ctx->user_id, 42);
  EXPECT_TRUE(is_current_session(app, *ctx));

  // A snapshot keeps its values after logout; the guard then refuses.
  clear_session(app);
  EXPECT_EQ(ctx->session_token, "token-alice");
  EXPECT_FALSE(is_current_session(app, *ctx));
  EXPECT_EQ(require_session(app).error(), "не выполнен вход");
}

TEST(SessionGuard, FileStateBelongsToOneSession) {
  AppData app;
  replace_session(app, session_of("alice", "dev1"));
  (*app.file_metas.lock())[FileMetaKey{7, FileOwner{"alice"}}] = {{"name", "a.txt"}};
  app.uploads.lock()->emplace(9, UploadState::fresh());

  // Switching accounts without a logout in between must drop the tables too, or bob would see
  // alice's entries.
  replace_session(app, session_of("bob", "dev2"));
  EXPECT_TRUE(app.file_metas.lock()->empty());
  EXPECT_TRUE(app.uploads.lock()->empty());

  (*app.file_metas.lock())[FileMetaKey{7, FileOwner{"alice"}}] = {{"name", "b.txt"}};
  // The tables are filled again under bob, so that the logout has something to drop.
  app.uploads.lock()->emplace(9, UploadState::fresh());
  clear_session(app);
  EXPECT_TRUE(app.file_metas.lock()->empty());
  EXPECT_TRUE(app.uploads.lock()->empty());
}

TEST(SessionGuard, ClearOnlyTheSessionThatLoggedOut) {
  AppData app;
  replace_session(app, session_of("alice", "dev1"));
  auto old_ctx = require_session(app);
  replace_session(app, session_of("bob", "dev2"));
  // The snapshot is alice's while bob is current, so a late logout for alice reports false and
  // leaves bob logged in.
  EXPECT_FALSE(clear_session_if(app, *old_ctx));
  EXPECT_EQ(require_session(app)->login, "bob");
  EXPECT_TRUE(clear_session_if(app, *require_session(app)));
  EXPECT_FALSE(require_session(app));
}

TEST(SessionGuard, ConcurrentReadersAndWriters) {
  AppData app;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Even-numbered threads replace the session while odd ones read it and add file entries. The
    // loop counter is captured by value because it changes while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        if (t % 2 == 0) {
          replace_session(app, session_of("u" + std::to_string(t), "d" + std::to_string(i)));
        } else if (auto ctx = require_session(app)) {
          // A snapshot taken halfway through a replacement could pair one login with another's
          // token, such as u0 with token-u2.
          EXPECT_EQ(ctx->session_token, "token-" + ctx->login);
          (*app.file_metas.lock())[FileMetaKey{i, FileOwner{"alice"}}] = i;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
}

TEST(Upload, FreshStateAndChunks) {
  UploadState a = UploadState::fresh();
  UploadState b = UploadState::fresh();
  EXPECT_FALSE(a.file_key == b.file_key);
  EXPECT_NE(a.base_nonce, b.base_nonce);
  EXPECT_EQ(a.plain_bytes, 0u);
  EXPECT_EQ(a.cipher_bytes, 0u);
  EXPECT_EQ(a.next_index, 0u);

  const std::string part1 = "hello ", part2 = "world";
  // The second argument is the encrypted size, here 16 bytes above the plain one. The totals are 6
  // + 5 = 11 plain and 22 + 21 = 43 encrypted bytes.
  a.add_chunk(orvanta_core::as_bytes(part1), part1.size() + 16);
  a.add_chunk(orvanta_core::as_bytes(part2), part2.size() + 16);
  EXPECT_EQ(a.plain_bytes, 11u);
  EXPECT_EQ(a.cipher_bytes, 43u);
  EXPECT_EQ(a.next_index, 2u);

  orvanta_core::Array32 whole{};
  const std::string all = part1 + part2;
  // Hashing the joined text in one call shows that the chunk boundaries do not affect the running
  // hash.
  crypto_hash_sha256(whole.data(), reinterpret_cast<const unsigned char*>(all.data()), all.size());
  EXPECT_EQ(a.finish_hash(), whole);
  EXPECT_EQ(a.finish_hash(), whole);  // finishing does not consume the running state
}

TEST(Upload, SameFileIdReplacesTheEntry) {
  AppData app;
  auto first = UploadState::fresh();
  // One chunk moves the first upload's next_index to 1, so the 0 expected below can only come from
  // the second.
  first.add_chunk(orvanta_core::as_bytes("x"), 17);
  app.uploads.lock()->insert_or_assign(5, first);
  auto second = UploadState::fresh();
  app.uploads.lock()->insert_or_assign(5, second);
  // This handle is named and lives until the test ends, unlike the temporaries above, which end
  // with their statements.
  auto uploads = app.uploads.lock();
  ASSERT_EQ(uploads->size(), 1u);
  EXPECT_EQ(uploads->at(5).next_index, 0u);
  EXPECT_TRUE(uploads->at(5).file_key == second.file_key);
}

TEST(FileMetas, ALookupAnswersOnlyForTheNamedOwner) {
  // File 1: carol's and a hostile peer's under one id. File 2: only the user's own and carol's.
  // File 3: only carol's. File 4: a story of user 9.
  FileMetas metas;
  metas[FileMetaKey{1, FileOwner{"carol"}}] = "carol-1";
  metas[FileMetaKey{1, FileOwner{"mallory"}}] = "mallory-1";
  metas[FileMetaKey{2, FileOwner{"me"}}] = "me-2";
  metas[FileMetaKey{2, FileOwner{"carol"}}] = "carol-2";
  metas[FileMetaKey{3, FileOwner{"carol"}}] = "carol-3";
  metas[FileMetaKey{4, FileOwner{{}, 9}}] = "story-4";
  // A named owner must match exactly: sender "9" does not reach the story of author 9. An empty
  // owner prefers the user's own entry, so id 2 gives "me-2"; failing that, a sole entry answers,
  // as for ids 3 and 4, but id 1 has two foreign owners and gives none.
  const struct {
    FileOwner owner;
    int64_t id;
    const char* want;  // nullptr: none answers
  } cases[] = {
      {FileOwner{"carol"}, 1, "carol-1"},  {FileOwner{"mallory"}, 1, "mallory-1"},
      {FileOwner{"dave"}, 1, nullptr},     {FileOwner{}, 1, nullptr},
      {FileOwner{}, 2, "me-2"},            {FileOwner{"carol"}, 2, "carol-2"},
      {FileOwner{}, 3, "carol-3"},         {FileOwner{"mallory"}, 3, nullptr},
      {FileOwner{{}, 9}, 4, "story-4"},    {FileOwner{"9"}, 4, nullptr},
      {FileOwner{{}, 8}, 4, nullptr},      {FileOwner{}, 4, "story-4"},
      {FileOwner{"carol"}, 5, nullptr},    {FileOwner{}, 0, nullptr},
  };
  for (const auto& c : cases) {
    const nlohmann::json* got = find_file_meta(metas, c.owner, "me", c.id);
    SCOPED_TRACE(c.owner.sender + "/" + std::to_string(c.owner.story_author) + " #" + std::to_string(c.id));
    if (!c.want) {
      EXPECT_EQ(got, nullptr);
    } else {
      // This must stop the test on a null result, because the next line dereferences the pointer.
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace orvanta
