/*
 * Gives the dispatcher a handler for each story command name; all are set as tasks, since every
 * handler returns a Task rather than a ready answer.
 */
#include "stories/stories.hpp"

namespace orvanta {

void register_stories_handlers(Dispatcher& dispatcher) {
  dispatcher.set_task("publish_story", publish_story);
  dispatcher.set_task("open_story", open_story);
  dispatcher.set_task("my_stories", my_stories);
  dispatcher.set_task("get_stories_feed", get_stories_feed);
  dispatcher.set_task("story_view", story_view);
  dispatcher.set_task("story_like", story_like);
  dispatcher.set_task("story_comment", story_comment);
  dispatcher.set_task("story_comments", story_comments);
}

}  // namespace orvanta
