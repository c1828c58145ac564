// Stories: publishing, the per-reader view of an author's stories, the feed, views, likes,
// comments, the author's own list and keys added for contacts made later.
//
// A reader sees a story while it is active (a day) and the author gave the reader a wrapped key;
// the author always sees it. Keys are kept only for the author and the author's contacts. Each
// item's media file must be the author's own upload.
#include "actions.hpp"

#include "orvanta_core/codec.hpp"

#include <algorithm>
#include <ctime>

namespace orvanta_devserver {
namespace {

namespace codec = orvanta_core::codec;

// kMaxItems bounds one publication; kMaxCommentBytes one comment.
constexpr std::size_t kMaxItems = 100;
constexpr std::size_t kMaxCommentBytes = 4096;

// Gives no value when the body is not an object, the member is missing or as_i64 does not accept
// it, so callers need a single test.
std::optional<int64_t> int_member(const Json& body, const char* key) {
  if (!body.is_object()) return std::nullopt;
  const auto it = body.find(key);
  return it == body.end() ? std::nullopt : as_i64(*it);
}

// One direction is enough: if a lists b, they count as contacts even when b does not list a.
bool are_contacts(const State& state, int64_t a, int64_t b) {
  const auto listed = [&](int64_t x, int64_t y) {
    const auto it = state.contacts.find(x);
    return it != state.contacts.end() && it->second.contains(y);
  };
  return listed(a, b) || listed(b, a);
}

// An unknown id gives an empty login and not an error, so a list can still be built.
std::string login_of(const State& state, int64_t user_id) {
  const auto it = state.logins.find(user_id);
  return it == state.logins.end() ? std::string() : it->second;
}

// The limit itself is outside: a story whose age equals kStoryLifetimeMs is no longer active.
bool is_active(const StoryRecord& story, int64_t now) {
  return now - story.created_ms < kStoryLifetimeMs;
}

// may_open: the author always; a reader while the story is active and holds a key.
bool may_open(const StoryRecord& story, int64_t reader, int64_t now) {
  return story.author == reader || (is_active(story, now) && story.keys.contains(reader));
}

// date_text is the time as the own-stories list shows it: "YYYY-MM-DD HH:MM" (UTC).
std::string date_text(int64_t ms) {
  // The division drops the milliseconds and the format drops the seconds, so 59999 becomes second
  // 59 and is shown as "1970-01-01 00:00".
  const std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  // The variant that fills the caller's own struct, without the static buffer that std::gmtime
  // shares between calls.
  gmtime_r(&t, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%d %H:%M", &tm);
  return out;
}

// add_keys stores the wrapped keys of readers the author may give one; others are dropped.
bool add_keys(Call& call, StoryRecord& story, const Json& keys) {
  // An empty array is accepted and adds nothing.
  if (!keys.is_array()) return false;
  for (const Json& entry : keys) {
    const auto reader = int_member(entry, "recipient_user_id");
    const std::string* wrapped = text_member(entry, "wrapped_key");
    // The form is checked before the relation, so a malformed entry fails the call even if its
    // reader would have been dropped anyway.
    if (!reader || !wrapped || !codec::base64_decode(*wrapped)) return false;
    if (*reader == story.author || are_contacts(call.state, story.author, *reader)) {
      // A later entry for the same reader replaces the earlier key. The text is stored as
      // received; decoding served only as a check.
      story.keys[*reader] = *wrapped;
    }
  }
  return true;
}

// read_item checks one published item: the caller's own file and well-formed sealed metadata.
std::optional<StoryItemRecord> read_item(Call& call, const Json& item, Reply& refusal) {
  const auto file_id = int_member(item, "file_id");
  const std::string* media_type = text_member(item, "media_type");
  const std::string* meta_ct = text_member(item, "meta_ct");
  const std::string* nonce_meta = text_member(item, "nonce_meta");
  const auto duration = int_member(item, "duration_ms");
  const auto width = int_member(item, "width");
  const auto height = int_member(item, "height");
  // Combines "missing" and "not base64" into one empty result, so both are refused by the same
  // test.
  const auto decoded_size = [](const std::string* text) -> std::optional<std::size_t> {
    if (!text) return std::nullopt;
    auto bytes = codec::base64_decode(*text);
    if (!bytes) return std::nullopt;
    return bytes->size();
  };
  // The metadata only has to decode, whatever its size. The nonce must decode to exactly 12 bytes,
  // which is 16 base64 characters; an empty result never equals 12, so a missing nonce fails here
  // too.
  if (!file_id || !media_type || !decoded_size(meta_ct) || decoded_size(nonce_meta) != 12u ||
      !duration || !width || !height) {
    refusal = refuse("неверный элемент истории");
    return std::nullopt;
  }
  const auto file = call.state.files.files.find(*file_id);
  // A file of another user gets the same reply as one that does not exist, so the caller cannot
  // tell the two apart.
  if (file == call.state.files.files.end() || file->second.owner != call.user->user_id) {
    refusal = refuse("файл не найден", 404);
    return std::nullopt;
  }
  StoryItemRecord r;
  r.file_id = *file_id;
  r.media_type = *media_type;
  r.duration_ms = *duration;
  r.width = *width;
  r.height = *height;
  r.meta_ct = *meta_ct;
  r.nonce_meta = *nonce_meta;
  return r;
}

// Checks the whole publication first and changes the state only afterwards, so a refused one
// leaves no items behind and uses up no ids.
Reply story_publish(Call& call) {
  // For a body that is not an object, end stands for "missing", and the test below refuses it.
  const auto items = call.body.is_object() ? call.body.find("items") : call.body.end();
  const auto keys = call.body.is_object() ? call.body.find("keys") : call.body.end();
  if (items == call.body.end() || !items->is_array() || items->empty() || items->size() > kMaxItems ||
      keys == call.body.end()) {
    return refuse("неверная история");
  }
  std::vector<StoryItemRecord> read;
  for (const Json& item : *items) {
    Reply refusal;
    auto r = read_item(call, item, refusal);
    if (!r) return refusal;
    read.push_back(std::move(*r));
  }
  StoryState& s = call.state.stories;
  StoryRecord story;
  // The id is only borrowed here. The counter moves on after the keys are accepted, so a refusal
  // leaves no gap.
  story.story_id = s.next_story_id;
  story.author = call.user->user_id;
  story.created_ms = now_ms();
  // story is still a local record, so keys stored before a malformed entry disappear with it.
  if (!add_keys(call, story, *keys)) return refuse("неверные ключи истории");
  ++s.next_story_id;
  for (StoryItemRecord& r : read) {
    // Items are numbered in the order they were sent: with next_item_id at 7, two items get 7 and
    // 8. The story lists the ids in that order, and readers see them so.
    r.item_id = s.next_item_id++;
    r.story_id = story.story_id;
    story.items.push_back(r.item_id);
    s.items[r.item_id] = std::move(r);
  }
  // Saved before the record is moved into the table, because the reply still needs it.
  const int64_t id = story.story_id;
  s.stories[id] = std::move(story);
  return ok({{"story_id", id}});
}

Reply story_add_keys(Call& call) {
  const auto id = int_member(call.body, "story_id");
  const auto keys = call.body.is_object() ? call.body.find("keys") : call.body.end();
  if (!id || keys == call.body.end()) return refuse("неверные ключи истории");
  const auto story = call.state.stories.stories.find(*id);
  // Someone else's story is answered like a missing one. Age is not checked, so keys can still be
  // added to a story that is no longer active, though they do not open it for a reader.
  if (story == call.state.stories.stories.end() || story->second.author != call.user->user_id) {
    return refuse("история не найдена", 404);
  }
  if (!add_keys(call, story->second, *keys)) return refuse("неверные ключи истории");
  return ok();
}

// counts are the item's public numbers.
void put_counts(Json& out, const StoryItemRecord& item) {
  // Viewers and likers hold each user once, so these numbers count people, while comments counts
  // each comment.
  out["views"] = item.viewers.size();
  out["likes"] = item.likers.size();
  out["comments"] = item.comments.size();
}

// sealed_item is an item with what a reader needs to open it.
Json sealed_item(const StoryRecord& story, const StoryItemRecord& item, int64_t reader) {
  Json out = {{"item_id", item.item_id},         {"story_id", item.story_id},
              {"file_id", item.file_id},         {"media_type", item.media_type},
              {"duration_ms", item.duration_ms}, {"width", item.width},
              {"height", item.height},           {"meta_ct", item.meta_ct},
              {"nonce_meta", item.nonce_meta}};
  // An author may open a story without holding a key for it; the member is then left out.
  if (const auto key = story.keys.find(reader); key != story.keys.end()) out["wrapped_key"] = key->second;
  put_counts(out, item);
  return out;
}

// stories_of lists an author's stories the reader may open now, oldest first.
std::vector<const StoryRecord*> stories_of(const State& state, int64_t author, int64_t reader,
                                           bool active_only) {
  // Holds pointers into the story table, so the result must be used before that table changes. The
  // actions here run under the server's lock and use it at once.
  std::vector<const StoryRecord*> out;
  const int64_t now = now_ms();
  for (const auto& [id, story] : state.stories.stories) {
    if (story.author != author || !may_open(story, reader, now)) continue;
    // Only matters when the author is the reader, since may_open already requires an active story
    // from anyone else.
    if (active_only && !is_active(story, now)) continue;
    out.push_back(&story);
  }
  return out;
}

// An unknown author, or one with nothing open to this reader, gives an empty list and not an
// error. Authors also see just their active stories here; my_stories shows the older ones.
Reply story_open(Call& call) {
  const auto author = int_member(call.body, "author_user_id");
  if (!author) return refuse("нужен author_user_id");
  const int64_t reader = call.user->user_id;
  Json items = Json::array();
  for (const StoryRecord* story : stories_of(call.state, *author, reader, true)) {
    for (const int64_t item_id : story->items) {
      // at should find the item, because story_publish stores the items together with the story
      // that lists them.
      const StoryItemRecord& item = call.state.stories.items.at(item_id);
      Json out = sealed_item(*story, item, reader);
      out["seen"] = item.viewers.contains(reader);
      out["liked"] = item.likers.contains(reader);
      out["is_author"] = story->author == reader;
      items.push_back(std::move(out));
    }
  }
  return ok({{"items", std::move(items)}});
}

Reply my_stories(Call& call) {
  const int64_t me = call.user->user_id;
  const int64_t now = now_ms();
  auto own = stories_of(call.state, me, me, false);
  // Reverses the stories but not the items within a story, which keep their published order.
  std::reverse(own.begin(), own.end());  // newest first
  Json items = Json::array();
  for (const StoryRecord* story : own) {
    for (const int64_t item_id : story->items) {
      Json out = sealed_item(*story, call.state.stories.items.at(item_id), me);
      out["created_at"] = date_text(story->created_ms);
      out["active"] = is_active(*story, now);
      items.push_back(std::move(out));
    }
  }
  return ok({{"items", std::move(items)}});
}

// Works in two passes: the first finds the authors to show and their newest story time, the second
// lists the items of each author in sorted order.
Reply stories_feed(Call& call) {
  const int64_t me = call.user->user_id;
  // Authors whose active stories the reader may open, the newest publication first; own first.
  std::map<int64_t, int64_t> newest;  // author -> newest story time
  const int64_t now = now_ms();
  for (const auto& [id, story] : call.state.stories.stories) {
    if (!is_active(story, now) || !may_open(story, me, now)) continue;
    // A new entry starts at 0, so the first story seen sets the time.
    newest[story.author] = std::max(newest[story.author], story.created_ms);
  }
  std::vector<std::pair<int64_t, int64_t>> order(newest.begin(), newest.end());
  // With reader 5 and newest times of 100 for author 3, 50 for 5 and 200 for 9, the order is 5, 9,
  // 3. The pairs come from a map sorted by id, so the stable sort leaves authors with equal times
  // in id order.
  std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    if ((a.first == me) != (b.first == me)) return a.first == me;
    return a.second > b.second;
  });
  Json feed = Json::array();
  for (const auto& [author, _] : order) {
    Json items = Json::array();
    int64_t unseen = 0;
    for (const StoryRecord* story : stories_of(call.state, author, me, true)) {
      for (const int64_t item_id : story->items) {
        const bool seen = call.state.stories.items.at(item_id).viewers.contains(me);
        // Counts items and not stories. For the author's own entry the number is replaced by 0
        // below, because story_view does not record authors as viewers and their items would stay
        // unseen forever.
        unseen += seen ? 0 : 1;
        items.push_back({{"item_id", item_id}, {"seen", seen}});
      }
    }
    feed.push_back({{"author_user_id", author},
                    {"author_login", login_of(call.state, author)},
                    {"is_me", author == me},
                    {"unseen", author == me ? 0 : unseen},
                    {"items", std::move(items)}});
  }
  return ok({{"feed", std::move(feed)}, {"me", me}});
}

// reachable_item is an item the caller may react to: the author's, or an active one the caller
// holds a key for.
StoryItemRecord* reachable_item(Call& call, Reply& refusal) {
  // On failure the result is null and refusal holds the reply to return. On success the pointer
  // leads into the stored item, so callers change the state directly through it.
  const auto id = int_member(call.body, "item_id");
  if (!id) {
    refusal = refuse("нужен item_id");
    return nullptr;
  }
  auto& s = call.state.stories;
  const auto item = s.items.find(*id);
  // A missing item and one the caller may not open get the same reply, which does not reveal that
  // the item exists.
  if (item == s.items.end() ||
      !may_open(s.stories.at(item->second.story_id), call.user->user_id, now_ms())) {
    refusal = refuse("история не найдена", 404);
    return nullptr;
  }
  return &item->second;
}

bool is_author_of(Call& call, const StoryItemRecord& item) {
  return call.state.stories.stories.at(item.story_id).author == call.user->user_id;
}

Reply story_view(Call& call) {
  Reply refusal;
  StoryItemRecord* item = reachable_item(call, refusal);
  if (!item) return refusal;
  // Viewing again changes nothing, as each viewer is kept once. The author gets the same reply,
  // but is not counted.
  if (!is_author_of(call, *item)) item->viewers.insert(call.user->user_id);
  return ok();
}

Reply story_like(Call& call) {
  Reply refusal;
  StoryItemRecord* item = reachable_item(call, refusal);
  if (!item) return refusal;
  // The body is known to be an object here, since reachable_item found item_id in it.
  const auto like = call.body.find("like");
  if (like == call.body.end() || !like->is_boolean()) return refuse("нужен like");
  // Sets the state and does not toggle it: repeating the same request leaves the count as it was,
  // and taking back a like that was not given has no effect.
  if (like->get<bool>()) item->likers.insert(call.user->user_id);
  else item->likers.erase(call.user->user_id);
  return ok({{"likes", item->likers.size()}});
}

Reply story_comment(Call& call) {
  Reply refusal;
  StoryItemRecord* item = reachable_item(call, refusal);
  if (!item) return refusal;
  const std::string* text = text_member(call.body, "text");
  if (!text) return refuse("нужен text");
  // The limit is in bytes, not letters: with Cyrillic text at two bytes a letter in UTF-8, 2048
  // letters just fit.
  if (text->size() > kMaxCommentBytes) return refuse("слишком длинный комментарий");
  item->comments.push_back({call.user->user_id, *text, now_ms()});
  return ok();
}

Reply story_comments_get(Call& call) {
  Reply refusal;
  StoryItemRecord* item = reachable_item(call, refusal);
  if (!item) return refusal;
  Json comments = Json::array();
  // Comments come in the order they were added. The login is looked up at reading time, since a
  // comment stores just the user id.
  for (const StoryComment& c : item->comments) {
    comments.push_back({{"login", login_of(call.state, c.user_id)},
                        {"text", c.text},
                        {"created_at", date_text(c.at_ms)}});
  }
  return ok({{"comments", std::move(comments)}});
}

}  // namespace

// The true in each entry asks for a session, so run_action refuses the request before the function
// is called without one. The functions above depend on it, as they use call.user without a null
// test.
void register_story_actions(ActionTable& table) {
  table["story_publish"] = {true, story_publish};
  table["story_add_keys"] = {true, story_add_keys};
  table["story_open"] = {true, story_open};
  table["my_stories"] = {true, my_stories};
  table["stories_feed"] = {true, stories_feed};
  table["story_view"] = {true, story_view};
  table["story_like"] = {true, story_like};
  table["story_comment"] = {true, story_comment};
  table["story_comments_get"] = {true, story_comments_get};
}

}  // namespace orvanta_devserver
