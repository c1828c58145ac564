// story_state: the stories users publish. The server keeps each item's plain description, its
// sealed metadata and each reader's wrapped story key; it never sees a story key.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace orvanta_devserver {

// kStoryLifetimeMs is how long a story stays in the feed and can be opened by readers.
inline constexpr int64_t kStoryLifetimeMs = 86'400'000;

struct StoryComment {
  int64_t user_id = 0;
  std::string text;
  int64_t at_ms = 0;
};

// StoryItemRecord is one medium of a story.
struct StoryItemRecord {
  int64_t item_id = 0;
  int64_t story_id = 0;
  int64_t file_id = 0;
  std::string media_type;
  int64_t duration_ms = 0;
  int64_t width = 0;
  int64_t height = 0;
  std::string meta_ct;
  std::string nonce_meta;
  std::set<int64_t> viewers;  // readers who saw it (the author is not counted)
  std::set<int64_t> likers;
  std::vector<StoryComment> comments;
};

// StoryRecord is one publication: its items in order and one wrapped key per reader.
struct StoryRecord {
  int64_t story_id = 0;
  int64_t author = 0;
  int64_t created_ms = 0;
  std::vector<int64_t> items;
  std::map<int64_t, std::string> keys;  // reader user id -> wrapped story key
};

struct StoryState {
  std::map<int64_t, StoryRecord> stories;
  std::map<int64_t, StoryItemRecord> items;
  int64_t next_story_id = 301;
  int64_t next_item_id = 7001;
};

}  // namespace orvanta_devserver
