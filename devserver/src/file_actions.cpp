// Files: single-shot uploads, chunked uploads stored by offset, chunk reads and whole-file reads.
// A file belongs to the user who uploaded it; only the owner may add to it, and the owner and
// the owner's contacts may read it once it is finished.
#include "actions.hpp"

#include "orvanta_core/codec.hpp"

#include <algorithm>

namespace orvanta_devserver {
namespace {

namespace codec = orvanta_core::codec;

// file_begin reports this size, 4 MiB, to the client. file_chunk does not compare against it;
// there only the running total is bounded.
constexpr int64_t kChunkSize = 4'194'304;
// kMaxRead bounds one "file_chunk_get" (the client asks for one sealed chunk at a time).
constexpr int64_t kMaxRead = 16 << 20;
// kMaxWholeFile bounds the data "get_file" and "upload_file" carry in one reply or request.
constexpr std::size_t kMaxWholeFile = 64 << 20;

// The pointer separates an absent or non-boolean member (null) from an explicit false. It points
// into body, so it must not outlive it.
const bool* bool_member(const Json& body, const char* key) {
  if (!body.is_object()) return nullptr;
  const auto it = body.find(key);
  return it != body.end() && it->is_boolean() ? it->get_ptr<const bool*>() : nullptr;
}

std::optional<int64_t> int_member(const Json& body, const char* key) {
  if (!body.is_object()) return std::nullopt;
  const auto it = body.find(key);
  return it == body.end() ? std::nullopt : as_i64(*it);
}

// The decoded bytes are returned as a std::string because chunks and file data are stored in that
// form.
std::optional<std::string> decode(const std::string& text) {
  auto bytes = codec::base64_decode(text);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// Decodes the text only to validate it; nonces and thumbnails are stored and served as the base64
// text that was sent.
bool is_base64(const std::string& text) { return codec::base64_decode(text).has_value(); }

bool may_read(const State& state, const StoredFile& f, int64_t user_id) {
  if (f.owner == user_id) return true;
  const auto listed = [&](int64_t a, int64_t b) {
    const auto it = state.contacts.find(a);
    // A user without a contact list counts as listing nobody, and find keeps the lookup from
    // creating a list.
    return it != state.contacts.end() && it->second.contains(b);
  };
  return listed(f.owner, user_id) || listed(user_id, f.owner);
}

// own_open_file is the caller's chunked file that is still being uploaded.
StoredFile* own_open_file(Call& call, Reply& refusal) {
  const auto id = int_member(call.body, "file_id");
  if (!id) {
    refusal = refuse("нет file_id");
    return nullptr;
  }
  const auto it = call.state.files.files.find(*id);
  // A missing file and somebody else's file get the same 404; only the owner gets as far as the
  // 409 below.
  if (it == call.state.files.files.end() || it->second.owner != call.user->user_id) {
    refusal = refuse("файл не найден", 404);
    return nullptr;
  }
  if (!it->second.chunked || it->second.finished) {
    refusal = refuse("загрузка файла уже завершена", 409);
    return nullptr;
  }
  return &it->second;
}

// readable_file is a finished file the caller may read.
const StoredFile* readable_file(Call& call, Reply& refusal) {
  const auto id = int_member(call.body, "file_id");
  if (!id) {
    refusal = refuse("нет file_id");
    return nullptr;
  }
  const auto it = call.state.files.files.find(*id);
  // Until file_finish has run, even the owner gets 404 here. Unknown, unfinished and unreadable
  // files share that answer.
  if (it == call.state.files.files.end() || !it->second.finished ||
      !may_read(call.state, it->second, call.user->user_id)) {
    refusal = refuse("файл не найден", 404);
    return nullptr;
  }
  return &it->second;
}

// take_thumbnail reads the optional thumbnail pair: both or neither, both base64.
bool take_thumbnail(const Json& body, StoredFile& f) {
  const std::string* thumb = text_member(body, "thumbnail");
  const std::string* nonce = text_member(body, "nonce_thumbnail");
  if (!thumb && !nonce) return true;
  // Both texts are checked before either is assigned, so a false result leaves f untouched.
  // file_finish needs this, as it passes the stored file itself.
  if (!thumb || !nonce || !is_base64(*thumb) || !is_base64(*nonce)) return false;
  f.thumbnail = *thumb;
  f.nonce_thumbnail = *nonce;
  return true;
}

Reply file_begin(Call& call) {
  const std::string* name = text_member(call.body, "file_name");
  const std::string* type = text_member(call.body, "file_type");
  const bool* image_only = bool_member(call.body, "is_image_only");
  const std::string* nonce = text_member(call.body, "nonce_file");
  const auto total = int_member(call.body, "total_size");
  // Each pointer is tested before it is dereferenced. A total_size of 0 is accepted.
  if (!name || !type || !image_only || !nonce || !is_base64(*nonce) || !total || *total < 0) {
    return refuse("неверный запрос");
  }
  StoredFile f;
  f.owner = call.user->user_id;
  f.name = *name;
  f.type = *type;
  f.image_only = *image_only;
  f.nonce_file = *nonce;
  f.total_size = *total;
  f.chunked = true;
  // The id is taken only after the request has passed its checks, so a refused one uses up no id.
  const int64_t id = call.state.files.next_file_id++;
  call.state.files.files.emplace(id, std::move(f));
  return ok({{"file_id", id}, {"chunk_size", kChunkSize}});
}

// file_chunk stores a sealed chunk at its offset; a chunk sent again at the same offset
// replaces the earlier one.
Reply file_chunk(Call& call) {
  Reply refusal;
  StoredFile* f = own_open_file(call, refusal);
  if (!f) return refusal;
  const std::string* data = text_member(call.body, "data");
  const auto offset = int_member(call.body, "offset");
  if (!data || !offset || *offset < 0) return refuse("неверный запрос");
  auto bytes = decode(*data);
  if (!bytes) return refuse("неверные данные");
  const auto key = static_cast<uint64_t>(*offset);
  const auto old = f->chunks.find(key);
  const uint64_t replaced = old == f->chunks.end() ? 0 : old->second.size();
  // A resend counts only by its difference: with 10 bytes held, replacing a 4-byte chunk by 6
  // bytes gives 10 - 4 + 6 = 12. Subtracting first cannot wrap, since the old chunk is part of
  // chunk_bytes. A refusal here keeps the old chunk.
  if (f->chunk_bytes - replaced + bytes->size() > kMaxStoredFile) {
    return refuse("файл слишком большой", 413);
  }
  // This must come before the move below, after which the size of bytes can no longer be relied
  // on.
  f->chunk_bytes = f->chunk_bytes - replaced + bytes->size();
  f->chunks[key] = std::move(*bytes);
  // "written" is the total held for the file, not the size of this chunk.
  return ok({{"written", f->chunk_bytes}});
}

// file_finish joins the chunks; they must cover the file from 0 without gaps or overlaps.
Reply file_finish(Call& call) {
  Reply refusal;
  StoredFile* f = own_open_file(call, refusal);
  if (!f) return refusal;
  uint64_t end = 0;
  for (const auto& [offset, bytes] : f->chunks) {
    // The walk relies on chunks being ordered by offset. Chunks of 4 bytes at 0 and 3 bytes at 4
    // move end to 4, then 7; a second chunk at 5 would be a gap and at 3 an overlap. A refusal
    // leaves the upload open, so the client can send what is lacking. With no chunks the result is
    // an empty file.
    if (offset != end) return refuse("файл неполный", 409);
    end += bytes.size();
  }
  // Checked before the join, so a bad thumbnail leaves the chunks in place and file_finish can be
  // called again.
  if (!take_thumbnail(call.body, *f)) return refuse("неверная миниатюра");
  std::string data;
  data.reserve(end);
  for (auto& [offset, bytes] : f->chunks) {
    data += bytes;
    // Swapping with an empty string releases the chunk's buffer as soon as it is copied, so the
    // chunks do not stay in memory until the loop ends.
    std::string().swap(bytes);
  }
  f->chunks.clear();
  f->chunk_bytes = 0;
  f->data = std::move(data);
  // From here own_open_file refuses the file and readable_file accepts it, so data has to be in
  // place first.
  f->finished = true;
  return ok();
}

// file_chunk_get reads `length` stored bytes from `offset`; "eof" tells that they reach the end.
Reply file_chunk_get(Call& call) {
  Reply refusal;
  const StoredFile* f = readable_file(call, refusal);
  if (!f) return refusal;
  const auto offset = int_member(call.body, "offset");
  const auto length = int_member(call.body, "length");
  if (!offset || *offset < 0 || !length || *length <= 0 || *length > kMaxRead) {
    return refuse("неверный запрос");
  }
  // Both ends are clamped to the file. For 10 stored bytes, offset 8 and length 5 give from 8 and
  // to 10: two bytes with "eof" true. An offset past the end gives an empty slice, also with "eof"
  // true. The sum below cannot overflow, because from is at most the file size and length at most
  // kMaxRead.
  const auto from = std::min<uint64_t>(static_cast<uint64_t>(*offset), f->data.size());
  const auto to = std::min<uint64_t>(from + static_cast<uint64_t>(*length), f->data.size());
  const std::string_view slice = std::string_view(f->data).substr(from, to - from);
  // Written by hand: this reply carries megabytes of base64, no character of which needs escaping.
  std::string body = R"({"data":")";
  body += codec::base64_encode(orvanta_core::as_bytes(slice));
  body += R"(","eof":)";
  body += to == f->data.size() ? "true" : "false";
  body += R"(,"success":true})";
  return {200, std::move(body), "application/json"};
}

Reply upload_file(Call& call) {
  const std::string* name = text_member(call.body, "file_name");
  const std::string* type = text_member(call.body, "file_type");
  const bool* image_only = bool_member(call.body, "is_image_only");
  const std::string* data = text_member(call.body, "file_data");
  const std::string* nonce = text_member(call.body, "nonce_file");
  if (!name || !type || !image_only || !data || !nonce || !is_base64(*nonce)) {
    return refuse("неверный запрос");
  }
  auto bytes = decode(*data);
  if (!bytes) return refuse("неверные данные");
  // The limit applies to the decoded bytes, not to the longer base64 text.
  if (bytes->size() > kMaxWholeFile) return refuse("файл слишком большой", 413);
  StoredFile f;
  f.owner = call.user->user_id;
  f.name = *name;
  f.type = *type;
  f.image_only = *image_only;
  f.nonce_file = *nonce;
  f.data = std::move(*bytes);
  // f is still a local here, so a refusal stores nothing.
  if (!take_thumbnail(call.body, f)) return refuse("неверная миниатюра");
  f.finished = true;
  const int64_t id = call.state.files.next_file_id++;
  call.state.files.files.emplace(id, std::move(f));
  return ok({{"file_id", id}});
}

Reply get_file(Call& call) {
  Reply refusal;
  const StoredFile* f = readable_file(call, refusal);
  if (!f) return refusal;
  const bool* with_data = bool_member(call.body, "include_data");
  const bool* with_thumbnail = bool_member(call.body, "include_thumbnail");
  // file_id can be dereferenced unchecked because readable_file has already found the file by it.
  Json out = {{"file_id", *int_member(call.body, "file_id")},
              {"file_name", f->name},
              {"file_type", f->type},
              {"is_image_only", f->image_only},
              {"nonce_file", f->nonce_file},
              {"chunked", f->chunked},
              {"size", f->data.size()}};
  if (with_data && *with_data) {
    // Chunked files are bounded by kMaxStoredFile instead, so the size is checked again here.
    // Without include_data the description of a larger file is still served, and file_chunk_get
    // reads its content.
    if (f->data.size() > kMaxWholeFile) return refuse("файл слишком большой", 413);
    out["file_data"] = codec::base64_encode(orvanta_core::as_bytes(f->data));
  }
  if (with_thumbnail && *with_thumbnail && !f->thumbnail.empty()) {
    out["thumbnail"] = f->thumbnail;
    out["nonce_thumbnail"] = f->nonce_thumbnail;
  }
  return ok(std::move(out));
}

}  // namespace

void register_file_actions(ActionTable& table) {
  table["file_begin"] = {true, file_begin};
  table["file_chunk"] = {true, file_chunk};
  table["file_finish"] = {true, file_finish};
  table["file_chunk_get"] = {true, file_chunk_get};
  table["upload_file"] = {true, upload_file};
  table["get_file"] = {true, get_file};
}

bool truncate_file(State& state, int64_t file_id, std::size_t size) {
  const auto it = state.files.files.find(file_id);
  // Only shrinking is allowed, since resize would pad a longer size with zero bytes. A size equal
  // to the current one succeeds and changes nothing.
  if (it == state.files.files.end() || !it->second.finished || size > it->second.data.size()) {
    return false;
  }
  it->second.data.resize(size);
  return true;
}

bool flip_file_byte(State& state, int64_t file_id, std::size_t offset) {
  const auto it = state.files.files.find(file_id);
  if (it == state.files.files.end() || !it->second.finished || offset >= it->second.data.size()) {
    return false;
  }
  // Inverts the lowest bit, so the byte is sure to change (0x41 becomes 0x40) and a second call
  // restores it. The length stays the same.
  it->second.data[offset] = static_cast<char>(it->second.data[offset] ^ 0x01);
  return true;
}

}  // namespace orvanta_devserver
