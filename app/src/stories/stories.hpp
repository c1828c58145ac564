// stories: the story commands — publishing, opening an author's stories, the own list, the feed
// and the reactions (views, likes, comments).
//
//   register_stories_handlers(dispatcher);
//
// Publishing makes a fresh story key, seals each item's FileMeta and overlay under it, wraps it
// for the author and for every contact whose published key the trust store does not contradict,
// posts "story_publish" and keeps the key for a day (so contacts added later can get it).
// Opening unwraps each story's key once per call, opens every item and registers the items'
// FileMeta in AppData.file_metas, so the file commands can fetch and decrypt the media by id.
// The feed and the reactions only relay the server's replies.
#pragma once

#include "orvanta/lib.hpp"

namespace orvanta {

// register_stories_handlers installs the eight story commands.
void register_stories_handlers(Dispatcher& dispatcher);

// publish_story (itemsJson) answers the "story_publish" reply.
Task publish_story(Backend& backend, CommandCall& call);

// open_story (authorUserId) answers {"items": [StoryItem, ...]}; any item that does not open
// fails the whole call, after the items before it have registered their FileMeta.
Task open_story(Backend& backend, CommandCall& call);

// my_stories answers {"items": [...]} with every own item; one that does not open is still
// listed, with "overlay" null.
Task my_stories(Backend& backend, CommandCall& call);

// The relays: the reply as it came (story_comment only when its "success" is true).
Task get_stories_feed(Backend& backend, CommandCall& call);
Task story_view(Backend& backend, CommandCall& call);
Task story_like(Backend& backend, CommandCall& call);
Task story_comment(Backend& backend, CommandCall& call);
Task story_comments(Backend& backend, CommandCall& call);

}  // namespace orvanta
