// file_data: files stored in one piece, fetched whole (fetch_file_data, media/fetch.hpp) and
// opened in memory, for the voice player (get_voice_data) and the picture viewer
// (get_file_data). Nothing is cached or written.
#pragma once

#include "media/fetch.hpp"
#include "orvanta/lib.hpp"

namespace orvanta {

// get_voice_data answers {"data"}: the plaintext of a voice message, unchecked.
Task get_voice_data(Backend& backend, CommandCall& call);

// get_file_data answers {"data", "name", "type"} after checking the plaintext's SHA-256.
Task get_file_data(Backend& backend, CommandCall& call);

}  // namespace orvanta
