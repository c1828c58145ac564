// open_story and my_stories: unwrap each story's key once per call, open every item's sealed
// metadata, register its FileMeta for the file commands and build the page's records.
#include "stories/stories.hpp"

#include "net/session_post.hpp"
#include "stories/story_account.hpp"
#include "media/story_keys.hpp"

#include "orvanta_core/account.hpp"
#include "orvanta_core/json.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

namespace orvanta {
namespace {

namespace cj = orvanta_core::json;

// Opened is what a call's crypto work gives: the records, the FileMeta to register in item
// order, and for open_story the first failure (the items before it keep their FileMeta).
struct Opened {
  Json records = Json::array();
  std::vector<std::pair<int64_t, Json>> metas;
  std::optional<std::string> error;
};

Json copy_or_null(const Json& object, std::string_view key) {
  const Json* v = cj::member(object, key);
  return v ? *v : Json(nullptr);
}

std::string_view text_or_empty(const Json& object, std::string_view key) {
  const std::string* text = cj::text_of(object, key);
  return text ? std::string_view(*text) : std::string_view();
}

// KeyCache holds each story's key for one call: unwrapping costs a key agreement.
using KeyCache = std::map<int64_t, Key32>;

// Reader is what unwrapping needs: the account identity, derived while the request was on its
// way, or the derivation's failure (then the master key gives the same texts in the same order).
struct Reader {
  Result<orvanta_core::account::Identity> identity;
  orvanta_core::ByteView master_key;
};

Result<Key32> unwrap_for(const Reader& reader, std::string_view wrapped) {
  if (reader.identity) return unwrap_story_key(wrapped, *reader.identity);
  return unwrap_story_key(wrapped, reader.master_key);
}

// Contents is the opened metadata's two members, each null when absent.
struct Contents {
  Json file_meta;
  Json overlay;
};

Contents contents_of(const Json& meta) {
  return Contents{copy_or_null(meta, "file_meta"), copy_or_null(meta, "overlay")};
}

void note_file_meta(Opened& out, int64_t file_id, Json file_meta) {
  if (!file_meta.is_null()) out.metas.emplace_back(file_id, std::move(file_meta));
}

Opened open_author_items(const Json& items, const Reader& reader) {
  Opened out;
  KeyCache keys;
  for (const Json& item : items) {
    const int64_t story_id = int_member(item, "story_id").value_or(0);
    auto cached = keys.find(story_id);
    if (cached == keys.end()) {
      auto key = unwrap_for(reader, text_or_empty(item, "wrapped_key"));
      if (!key) {
        out.error = std::move(key.error());
        return out;
      }
      cached = keys.emplace(story_id, std::move(*key)).first;
    }
    auto meta = open_story_meta(cached->second, text_or_empty(item, "meta_ct"),
                                text_or_empty(item, "nonce_meta"));
    if (!meta) {
      out.error = std::move(meta.error());
      return out;
    }
    Contents contents = contents_of(*meta);
    const int64_t file_id = int_member(item, "file_id").value_or(0);
    note_file_meta(out, file_id, std::move(contents.file_meta));
    Json record = Json::object();
    for (const char* key : {"comments", "duration_ms", "height", "is_author", "item_id", "liked",
                            "likes", "media_type", "seen", "views", "width"}) {
      record[key] = copy_or_null(item, key);
    }
    record["file_id"] = file_id;
    record["overlay"] = std::move(contents.overlay);
    out.records.push_back(std::move(record));
  }
  return out;
}

// own_item_contents opens one own item; none when its key or metadata does not open.
std::optional<Contents> own_item_contents(const Json& item, int64_t story_id, KeyCache& keys,
                                          const Reader& reader) {
  const std::string* wrapped = cj::text_of(item, "wrapped_key");
  if (!wrapped) return std::nullopt;
  auto cached = keys.find(story_id);
  if (cached == keys.end()) {
    auto key = unwrap_for(reader, *wrapped);
    if (!key) return std::nullopt;
    cached = keys.emplace(story_id, std::move(*key)).first;
  }
  const std::string* meta_ct = cj::text_of(item, "meta_ct");
  const std::string* nonce_meta = cj::text_of(item, "nonce_meta");
  if (!meta_ct || !nonce_meta) return std::nullopt;
  auto meta = open_story_meta(cached->second, *meta_ct, *nonce_meta);
  if (!meta) return std::nullopt;
  return contents_of(*meta);
}

Opened open_own_items(const Json& items, const Reader& reader) {
  Opened out;
  KeyCache keys;
  for (const Json& item : items) {
    const int64_t story_id = int_member(item, "story_id").value_or(0);
    const int64_t file_id = int_member(item, "file_id").value_or(0);
    Json overlay = nullptr;
    if (auto contents = own_item_contents(item, story_id, keys, reader)) {
      note_file_meta(out, file_id, std::move(contents->file_meta));
      overlay = std::move(contents->overlay);
    }
    Json record = Json::object();
    for (const char* key : {"active", "comments", "created_at", "duration_ms", "height", "item_id",
                            "likes", "media_type", "views", "width"}) {
      record[key] = copy_or_null(item, key);
    }
    record["file_id"] = file_id;
    record["overlay"] = std::move(overlay);
    record["story_id"] = story_id;
    out.records.push_back(std::move(record));
  }
  return out;
}

// kLoopUnwraps is how many story keys a call unwraps on the loop itself: a key agreement costs
// less than the hand-over to the compute pool and back, a reply with many stories does not.
constexpr std::size_t kLoopUnwraps = 2;

bool needs_the_pool(const Json& items) {
  std::set<int64_t> stories;
  for (const Json& item : items) {
    stories.insert(int_member(item, "story_id").value_or(0));
    if (stories.size() > kLoopUnwraps) return true;
  }
  return false;
}

// open_items runs the call's crypto work on the loop or, for many stories, on the pool.
asio::awaitable<Opened> open_items(Backend& backend, Opened (*work)(const Json&, const Reader&),
                                   const Json& items, const Reader& reader) {
  if (!needs_the_pool(items)) co_return work(items, reader);
  co_return co_await backend.runtime.on_compute([&] { return work(items, reader); });
}

// derive_here derives the account identity on the loop; as the second operand of the request
// it runs while the request is on its way, and costs less than a trip to the pool and back.
asio::awaitable<Result<orvanta_core::account::Identity>> derive_here(orvanta_core::ByteView master_key) {
  co_return orvanta_core::account::derive_identity(master_key, std::nullopt);
}

// fetch_items posts the action and, while the server answers, derives the account identity:
// the reply and the identity the unwrapping needs.
asio::awaitable<std::tuple<AppResult<Json>, Result<orvanta_core::account::Identity>>> fetch_items(
    Backend& backend, const SessionContext& ctx, std::string_view action, Json body,
    orvanta_core::ByteView master_key) {
  using namespace asio::experimental::awaitable_operators;
  co_return co_await (post_session(backend.config, ctx, action, std::move(body)) && derive_here(master_key));
}

const Json& items_of(const Json& reply) {
  static const Json kNone = Json::array();
  const Json* items = cj::member(reply, "items");
  return items && items->is_array() ? *items : kNone;
}

// finish registers the FileMeta of the opened items under the author's name and answers
// {"items"}, or the failure. The user's own story files are theirs like their uploads; another
// user's are known by the author's user id, the name the story was opened by.
AppResult<Json> finish(AppData& app, const SessionContext& ctx, int64_t author, Opened opened) {
  const FileOwner owner = author == ctx.user_id ? FileOwner{ctx.login} : FileOwner{{}, author};
  for (auto& [file_id, meta] : opened.metas) {
    if (!register_file_meta(app, ctx, FileMetaKey{file_id, owner}, std::move(meta))) {
      return fail(ErrorCode::NotLoggedIn, kNotLoggedIn);
    }
  }
  if (opened.error) return local_error(std::move(*opened.error));
  Json out = Json::object();
  out["items"] = std::move(opened.records);
  return out;
}

}  // namespace

Task open_story(Backend& backend, CommandCall& call) {
  auto author = call.integer("authorUserId");
  if (!author) co_return fail(author.error());
  auto ctx = require_session(backend.data);
  if (!ctx) co_return fail(ctx.error());
  auto account = story_account(backend.data, *ctx);
  if (!account) co_return fail(account.error());
  Json body = Json::object();
  body["author_user_id"] = *author;
  auto fetched = co_await fetch_items(backend, *ctx, "story_open", std::move(body), account->master_key);
  auto reply = require_success(std::move(std::get<0>(fetched)), "story_open");
  if (!reply) co_return fail(reply.error());
  const Json& items = items_of(*reply);
  const Reader reader{std::move(std::get<1>(fetched)), account->master_key};
  Opened opened = co_await open_items(backend, open_author_items, items, reader);
  co_return finish(backend.data, *ctx, *author, std::move(opened));
}

Task my_stories(Backend& backend, CommandCall& call) {
  (void)call;
  auto ctx = require_session(backend.data);
  if (!ctx) co_return fail(ctx.error());
  auto account = story_account(backend.data, *ctx);
  if (!account) co_return fail(account.error());
  Json body = Json::object();
  auto fetched = co_await fetch_items(backend, *ctx, "my_stories", std::move(body), account->master_key);
  auto reply = require_success(std::move(std::get<0>(fetched)), "my_stories");
  if (!reply) co_return fail(reply.error());
  const Json& items = items_of(*reply);
  const Reader reader{std::move(std::get<1>(fetched)), account->master_key};
  Opened opened = co_await open_items(backend, open_own_items, items, reader);
  co_return finish(backend.data, *ctx, ctx->user_id, std::move(opened));
}

}  // namespace orvanta
