/*
 * Fills one JSON object per message from the caller's values, storing both text and timestamp
 * twice over: as given, and as converted for display.
 */
#include "render/message_record.hpp"

#include "base/chatutil.hpp"
#include "render/render.hpp"

#include <string>
#include <utility>

namespace orvanta {

UiMessage build_ui_message(nlohmann::json id, std::string_view sender_login, std::string_view text,
                           std::string_view timestamp, nlohmann::json message_group_id) {
  UiMessage m = nlohmann::json::object();
  m["id"] = std::move(id);
  // The string copy lets the record outlive the buffer behind the caller's view.
  m["sender_login"] = std::string(sender_login);
  m["message_text"] = render_message_html(text);
  m["decrypted_text"] = std::string(text);
  // The page tests the flag as a number; a boolean would read differently there.
  m["has_file"] = 0;
  m["is_image_only"] = false;
  m["display_time"] = format_display_time(timestamp);
  // Stored unparsed, so only display_time depends on the timestamp's format.
  m["timestamp"] = std::string(timestamp);
  m["client_timestamp"] = std::string(timestamp);
  m["message_group_id"] = std::move(message_group_id);
  return m;
}

}  // namespace orvanta
