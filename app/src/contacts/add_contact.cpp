// add_contact: the server adds the contact; then the keys of the stories of the last day are
// wrapped for the new contact's published identity key, one "story_add_keys" per story, so it
// can open what was published before it was added. The sharing is best effort.
#include "contacts/contact_account.hpp"
#include "contacts/contacts.hpp"

#include "base/chatutil.hpp"
#include "media/story_keys.hpp"
#include "net/session_post.hpp"
#include "store/storage.hpp"

#include "orvanta_core/codec.hpp"
#include "orvanta_core/json.hpp"

#include <charconv>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvanta {
namespace {

namespace cj = orvanta_core::json;
namespace codec = orvanta_core::codec;

// story_id_of reads a member name as a signed decimal with an optional sign; anything else is 0.
int64_t story_id_of(std::string_view name) {
  if (!name.empty() && name.front() == '+') {
    name.remove_prefix(1);
    if (!name.empty() && name.front() == '-') return 0;
  }
  int64_t id = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), id);
  return ec == std::errc() && end == name.data() + name.size() ? id : 0;
}

// StoryShare is one "story_add_keys" request, ready to post.
struct StoryShare {
  int64_t story_id = 0;
  std::string wrapped_key;
};

// stories_to_share wraps every fresh, well-formed story key for the contact, in the byte order
// of the story ids (the object's own order).
std::vector<StoryShare> stories_to_share(const Json& secrets, int64_t now, orvanta_core::ByteView contact_key) {
  std::vector<StoryShare> out;
  for (const auto& [name, secret] : secrets.items()) {
    const auto ts = cj::as_i64(cj::member(secret, "ts"));
    // now - ts <= window; a time ahead counts as fresh. With ts below now the difference fits
    // an unsigned 64-bit value, while the signed one overflows for a stored time far in the past.
    if (!ts || (*ts < now && static_cast<uint64_t>(now) - static_cast<uint64_t>(*ts) >
                                 static_cast<uint64_t>(kStoryShareWindowMs))) {
      continue;
    }
    const std::string* k = cj::text_of(secret, "k");
    if (!k) continue;
    auto key = codec::base64_decode(*k);
    if (!key || key->size() != kStoryKeySize) continue;
    auto wrapped = wrap_story_key(Key32::from_span(*key), contact_key);
    if (!wrapped) continue;
    out.push_back(StoryShare{story_id_of(name), std::move(*wrapped)});
  }
  return out;
}

std::optional<int64_t> user_id_in(const Json& list, const std::string& login) {
  for (const Json& entry : list) {
    const std::string* l = cj::text_of(entry, "login");
    if (l && *l == login) return cj::as_i64(cj::member(entry, "user_id"));
  }
  return std::nullopt;
}

Json share_body(int64_t story_id, int64_t user_id, std::string wrapped) {
  Json key = Json::object();
  key["recipient_user_id"] = user_id;
  key["wrapped_key"] = std::move(wrapped);
  Json body = Json::object();
  body["keys"] = Json::array({std::move(key)});
  body["story_id"] = story_id;
  return body;
}

// share_story_keys hands the new contact the keys of the last day's stories.
asio::awaitable<void> share_story_keys(Backend& backend, const CacheSession& account, const std::string& login,
                                       int64_t user_id) {
  const Json secrets = load_story_secrets(account.device_dir, account.master_key);
  if (!secrets.is_object() || secrets.empty()) co_return;

  Json body = Json::object();
  body["contact_login"] = login;
  auto reply = co_await post_session(backend.config, account.ctx, "get_public_key", std::move(body));
  if (!reply) co_return;
  const auto key_text = published_x25519(*reply);
  if (!key_text) co_return;
  // A contact whose key differs from the one this account saw or verified gets nothing.
  bool allowed = false;
  const bool own = with_own_session(backend.data, account.ctx, [&](const std::filesystem::path& dir) {
    allowed = story_key_allowed(load_trust_store(dir), login, *key_text);
  });
  if (!own || !allowed) co_return;
  auto contact_key = codec::base64_decode(*key_text);
  if (!contact_key) co_return;

  const int64_t now = now_ms(backend.config.clock);
  std::vector<StoryShare> shares = co_await backend.runtime.on_compute(
      [&] { return stories_to_share(secrets, now, *contact_key); });
  for (StoryShare& share : shares) {
    Json add = share_body(share.story_id, user_id, std::move(share.wrapped_key));
    (void)co_await post_session(backend.config, account.ctx, "story_add_keys", std::move(add));
  }
}

}  // namespace

Task add_contact(Backend& backend, CommandCall& call) {
  auto login = call.text("login");
  if (!login) co_return fail(login.error());
  auto ctx = require_session(backend.data);
  if (!ctx) co_return fail(ctx.error());
  if (*login == ctx->login) co_return fail(ErrorCode::InvalidArgument, kSelfAddRefused);

  Json body = Json::object();
  body["contact_login"] = *login;
  auto added = require_success(co_await post_session(backend.config, *ctx, "add_contact", std::move(body)),
                               kUserNotFound);
  if (!added) co_return fail(added.error());

  auto account = own_account(backend.data, *ctx);
  if (!account) co_return fail(account.error());
  auto loaded = co_await load_contacts(backend, *account);
  Json list = loaded ? std::move(*loaded) : Json::array();
  if (const auto user_id = user_id_in(list, *login)) {
    co_await share_story_keys(backend, *account, *login, *user_id);
  }
  co_return contacts_result(std::move(list), loaded.has_value());
}

}  // namespace orvanta
