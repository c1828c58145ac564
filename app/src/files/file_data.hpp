// file_data: files stored in one piece, fetched whole and opened in memory, for the voice
// player (get_voice_data) and the picture viewer (get_file_data). Nothing is cached or written.
//
//   auto plain = co_await fetch_file_data(backend, ctx, file_id, meta);  // none on any failure
#pragma once

#include "orvanta/lib.hpp"

#include <cstdint>
#include <optional>

namespace orvanta {

// fetch_file_data posts "get_file" for the file's data and opens it with the key and nonce of
// the metadata (never the reply's). Every failure gives none: the callers report their own texts.
asio::awaitable<std::optional<orvanta_core::SecretBytes>> fetch_file_data(Backend& backend, SessionContext ctx,
                                                            int64_t file_id, Json meta);

// get_voice_data answers {"data"}: the plaintext of a voice message, unchecked.
Task get_voice_data(Backend& backend, CommandCall& call);

// get_file_data answers {"data", "name", "type"} after checking the plaintext's SHA-256.
Task get_file_data(Backend& backend, CommandCall& call);

}  // namespace orvanta
