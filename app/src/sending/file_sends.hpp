// file_sends: the commands that send a file message — bytes sealed and uploaded in one piece, a
// file already uploaded in chunks, a forwarded file, a voice recording, and the one-step attach
// that picks a file in the shell's dialog.
//
//   register_file_send_handlers(dispatcher);
//
// Every send but attach ends in record_sent_message, so once the file is on the server the
// command no longer fails: a delivery that did not go through shows only as "__sent" false, and
// the queued entries are finished by the outbox flush. Every limit is tested on the decoded size
// before anything is encrypted or posted.
#pragma once

#include "orvanta/lib.hpp"

#include <cstddef>
#include <string_view>

namespace orvanta {

// kMaxWholeFileSend bounds a file or recording sent in one request (10 MiB, inclusive).
inline constexpr std::size_t kMaxWholeFileSend = 10'485'760;

inline constexpr std::string_view kEmptyFile = "пустой файл";
inline constexpr std::string_view kFileTooLarge = "Файл слишком большой (максимум 10 МБ)";
inline constexpr std::string_view kEmptyRecording = "пустая запись";
inline constexpr std::string_view kVoiceTooLarge = "Голосовое слишком большое";
inline constexpr std::string_view kNoFileId = "нет file_id";
inline constexpr std::string_view kNoForwardKey = "нет ключа файла для пересылки";
inline constexpr std::string_view kChooseContact = "Сначала выберите контакт";

// send_file_bytes (receiverLogin, name, ftype, dataB64, isImageOnly, text, albumId?, thumbB64?,
// albumTotal?, mgid?) seals and uploads one file with its preview and sends it.
Task send_file_bytes(Backend& backend, CommandCall& call);

// send_uploaded_file (receiverLogin, fileId, fileMetaJson, text, mgid?) sends a file the page
// uploaded in chunks, with the metadata it got back, unchanged.
Task send_uploaded_file(Backend& backend, CommandCall& call);

// forward_file (receiverLogin, fileId, forwardFrom?) sends a known file again, without its album
// keys and without text, under a fresh message group id.
Task forward_file(Backend& backend, CommandCall& call);

// send_voice (receiverLogin, audioB64, durationMs, waveformJson, mgid?) seals, uploads and sends
// one recording.
Task send_voice(Backend& backend, CommandCall& call);

// attach_file (paramsJson: {"text", "isImageOnly", "receiver"}) picks a file in the open
// dialog, uploads it and sends it at once through the outbox, keeping no pending or resend
// entry. The record has no "__sent": a failed send is an error.
Task attach_file(Backend& backend, CommandCall& call);

// register_file_send_handlers installs the five commands above.
void register_file_send_handlers(Dispatcher& dispatcher);

}  // namespace orvanta
