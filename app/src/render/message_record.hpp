// message_record: the record the chat page draws for one message, built alike for a message
// just sent and for one fetched from the server.
//
//   UiMessage m = orvanta::build_ui_message("local_" + mgid, login, text, now_iso8601(clock), mgid);
//   m["__sent"] = delivered;   // callers add their own keys afterwards
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

namespace orvanta {

// UiMessage is the JSON object of one message for the page (keys in byte order).
using UiMessage = nlohmann::json;

// build_ui_message sets the ten common keys: "id", "sender_login", "message_text" (the text as
// sanitised HTML), "decrypted_text" (the text itself), "has_file" (the integer 0),
// "is_image_only" (false), "display_time", "timestamp" and "client_timestamp" (the same text),
// "message_group_id". The two JSON values are moved in. Never fails.
UiMessage build_ui_message(nlohmann::json id, std::string_view sender_login, std::string_view text,
                           std::string_view timestamp, nlohmann::json message_group_id);

}  // namespace orvanta
