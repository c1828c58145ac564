// publish_story: seal the items under a fresh story key, wrap the key for the author and the
// contacts, post "story_publish" and keep the key for a day.
#include "stories/stories.hpp"

#include "net/session_post.hpp"
#include "stories/story_account.hpp"
#include "media/story_keys.hpp"
#include "store/storage.hpp"

#include "orvanta_core/account.hpp"
#include "orvanta_core/codec.hpp"
#include "orvanta_core/json.hpp"
#include "orvanta_core/primitives.hpp"

#include <string>
#include <utility>
#include <vector>

namespace orvanta {
namespace {

namespace cj = orvanta_core::json;
namespace codec = orvanta_core::codec;

constexpr std::string_view kNoItems = "нет элементов";
constexpr std::string_view kNoFileId = "нет file_id";
constexpr std::string_view kNotAnArray = "parse error: itemsJson is not an array";

// PublishItem is one page item as it will be sent: the plain members and what gets sealed.
struct PublishItem {
  int64_t file_id = 0;
  std::string media_type;
  int64_t duration_ms = 0;
  int64_t width = 0;
  int64_t height = 0;
  StoryMeta meta;
};

Json copy_or_null(const Json& object, std::string_view key) {
  const Json* v = cj::member(object, key);
  return v ? *v : Json(nullptr);
}

// read_items reads every item, or fails with kNoFileId before anything is sent.
AppResult<std::vector<PublishItem>> read_items(const Json& list) {
  std::vector<PublishItem> items;
  items.reserve(list.size());
  for (const Json& item : list) {
    const auto file_id = int_member(item, "file_id");
    if (!file_id) return fail(ErrorCode::InvalidArgument, kNoFileId);
    const std::string* media_type = cj::text_of(item, "media_type");
    items.push_back(PublishItem{*file_id, media_type ? *media_type : std::string("image"),
                                int_member(item, "duration_ms").value_or(0),
                                int_member(item, "width").value_or(0),
                                int_member(item, "height").value_or(0),
                                StoryMeta{copy_or_null(item, "file_meta"), copy_or_null(item, "overlay")}});
  }
  return items;
}

// Sealed is the request's items and the author's key entry.
struct Sealed {
  Json items = Json::array();
  Result<std::string> author_key;
};

Sealed seal_items(const Key32& story_key, const std::vector<PublishItem>& items,
                  orvanta_core::ByteView master_key) {
  Sealed out;
  for (const PublishItem& item : items) {
    SealedStoryMeta sealed = seal_story_meta(story_key, item.meta);
    Json entry = Json::object();
    entry["duration_ms"] = item.duration_ms;
    entry["file_id"] = item.file_id;
    entry["height"] = item.height;
    entry["media_type"] = item.media_type;
    entry["meta_ct"] = std::move(sealed.meta_ct);
    entry["nonce_meta"] = std::move(sealed.nonce_meta);
    entry["width"] = item.width;
    out.items.push_back(std::move(entry));
  }
  const auto own_public = orvanta_core::account::identity_x25519_public(master_key);
  out.author_key = wrap_story_key(story_key, own_public);
  return out;
}

Json key_entry(int64_t user_id, std::string wrapped) {
  Json entry = Json::object();
  entry["recipient_user_id"] = user_id;
  entry["wrapped_key"] = std::move(wrapped);
  return entry;
}

// Recipient is a contact whose published key may receive the story key.
struct Recipient {
  int64_t user_id = 0;
  orvanta_core::Bytes public_key;
};

Json load_trust(const std::filesystem::path& device_dir) {
  // Without a device directory there is no store to consult, and so no entry to contradict.
  return device_dir.empty() ? Json::object() : load_trust_store(device_dir);
}

// find_recipients asks for each listed contact's published key, one request after another.
asio::awaitable<std::vector<Recipient>> find_recipients(const Config& config, const SessionContext& ctx,
                                                        const Json& contacts, const Json& trust) {
  std::vector<Recipient> out;
  for (const Json& contact : contacts) {
    const std::string* login = cj::text_of(contact, "login");
    const auto user_id = int_member(contact, "user_id");
    if (!login || !user_id || *user_id == ctx.user_id) continue;
    Json body = Json::object();
    body["contact_login"] = *login;
    auto reply = co_await post_session(config, ctx, "get_public_key", std::move(body));
    if (!reply) continue;
    const auto key_text = published_x25519(*reply);
    if (!key_text || !story_key_allowed(trust, *login, *key_text)) continue;
    auto key = codec::base64_decode(*key_text);
    if (!key) continue;
    out.push_back(Recipient{*user_id, std::move(*key)});
  }
  co_return out;
}

// wrap_for_contacts wraps the key for every recipient; a key that cannot take it is skipped.
std::vector<Json> wrap_for_contacts(const Key32& story_key, const std::vector<Recipient>& recipients) {
  std::vector<Json> out;
  for (const Recipient& r : recipients) {
    auto wrapped = wrap_story_key(story_key, r.public_key);
    if (wrapped) out.push_back(key_entry(r.user_id, std::move(*wrapped)));
  }
  return out;
}

}  // namespace

Task publish_story(Backend& backend, CommandCall& call) {
  auto items_text = call.text("itemsJson");
  if (!items_text) co_return fail(items_text.error());
  auto ctx = require_session(backend.data);
  if (!ctx) co_return fail(ctx.error());
  auto list = cj::parse(*items_text);
  if (!list) co_return fail(ErrorCode::InvalidArgument, list.error());
  if (!list->is_array()) co_return fail(ErrorCode::InvalidArgument, kNotAnArray);
  if (list->empty()) co_return fail(ErrorCode::InvalidArgument, kNoItems);
  auto account = story_account(backend.data, *ctx);
  if (!account) co_return fail(account.error());
  auto items = read_items(*list);
  if (!items) co_return fail(items.error());

  Key32 story_key;
  orvanta_core::primitives::random_fill(story_key.span());
  Sealed sealed = co_await backend.runtime.on_compute(
      [&] { return seal_items(story_key, *items, account->master_key); });
  if (!sealed.author_key) co_return local_error(sealed.author_key.error());
  Json keys = Json::array();
  keys.push_back(key_entry(ctx->user_id, std::move(*sealed.author_key)));

  Json no_body = Json::object();
  auto contacts_reply = co_await post_session(backend.config, *ctx, "get_contacts", std::move(no_body));
  if (!contacts_reply) co_return fail(contacts_reply.error());
  const Json* contacts = cj::member(*contacts_reply, "contacts");
  if (contacts && contacts->is_array()) {
    const Json trust = load_trust(account->device_dir);
    std::vector<Recipient> recipients = co_await find_recipients(backend.config, *ctx, *contacts, trust);
    std::vector<Json> wrapped = co_await backend.runtime.on_compute(
        [&] { return wrap_for_contacts(story_key, recipients); });
    for (Json& entry : wrapped) keys.push_back(std::move(entry));
  }

  Json body = Json::object();
  body["items"] = std::move(sealed.items);
  body["keys"] = std::move(keys);
  auto reply = require_success(
      co_await post_session(backend.config, *ctx, "story_publish", std::move(body)), "story_publish");
  if (!reply) co_return fail(reply.error());

  // The key is kept only for the account that published, and only while it is logged in here.
  if (const auto story_id = int_member(*reply, "story_id")) {
    if (auto still = story_account(backend.data, *ctx); still && !still->device_dir.empty()) {
      save_story_secret(backend.config.clock, still->device_dir, account->master_key, *story_id,
                        story_key.view());
    }
  }
  co_return std::move(*reply);
}

}  // namespace orvanta
