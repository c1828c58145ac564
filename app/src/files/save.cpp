/*
 * Saves pictures and attachments where the user picks, and prepares media files for the page.
 * Chunked attachments go through download_chunked_file and are copied from the media file it
 * returns; pictures and files stored in one piece are opened in memory and handed to write_file.
 * Content is made ready before pick_save_path opens the dialog, so a failed download or decode
 * never asks the user for a place. Decoding, hashing and disk writes run through on_compute, with
 * lambdas that borrow the awaiting coroutine's locals.
 */
#include "files/save.hpp"

#include "base/handles.hpp"
#include "files/download.hpp"
#include "files/files.hpp"
#include "media/files.hpp"
#include "net/session_post.hpp"

#include "orvanta_core/codec.hpp"
#include "orvanta_core/json.hpp"
#include "orvanta_core/primitives.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

namespace orvanta {
namespace {

namespace codec = orvanta_core::codec;
namespace cj = orvanta_core::json;
namespace fs = std::filesystem;

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Carries the outcome as a successful reply. Cancelling the dialog also ends this way in
// save_fullscreen_image, download_file and save_chunked, while save_media_file reports it as an
// error.
Json message(std::string_view text) {
  Json out = Json::object();
  out["message"] = std::string(text);
  return out;
}

// decode_base64 is the decoder's result as a command's: its own text on failure.
AppResult<SecretBytes> decode_base64(std::string_view text) {
  auto bytes = codec::base64_decode(text);
  // The text came with the call, so a decoding failure counts as a bad argument; download_file
  // uses Parse for the metadata's key and nonce instead.
  if (!bytes) return fail(ErrorCode::InvalidArgument, std::move(bytes.error()));
  return SecretBytes(bytes->begin(), bytes->end());
}

// Picked is the save dialog's answer as a command sees it.
using Picked = AppResult<std::optional<fs::path>>;

// pick_save_path opens the shell's save dialog and waits for the user.
asio::awaitable<Picked> pick_save_path(Backend& backend, std::string suggested) {
  // The local shared_ptr keeps the dialog object alive while this coroutine is suspended, whatever
  // happens to backend.dialog meanwhile.
  const std::shared_ptr<FileDialog> dialog = backend.dialog;
  if (!dialog) co_return fail(ErrorCode::Local, kNoFileDialog);
  // By reference: GCC 12 destroys a lambda's copied captures twice inside a co_await.
  auto picked = co_await await_callback<FileDialog::Picked>([&dialog, &suggested](auto done) {
    dialog->pick_save_file(std::move(suggested), std::move(done));
  });
  // Two outcomes must be told apart: an error means the dialog failed, while a success holding an
  // empty optional means the user cancelled. Callers therefore check `picked` first and `*picked`
  // second, and only then use `**picked`.
  if (!picked) co_return local_error(std::move(picked.error()));
  co_return std::move(*picked);
}

// write_file creates the file or replaces its content. Written in place: a temporary sibling
// could clobber a file of the user's beside it.
Result<void> write_file(const fs::path& path, ByteView bytes) {
  // O_TRUNC drops the old content at once, so a shorter new file keeps no tail of a longer old
  // one. The process's umask narrows the 0666 of a newly created file.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(errno_text(errno));
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    // A signal interrupted the call before any byte was written, so the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_text(errno));
    // write may take less than it was offered: if 4,096 of 10,000 bytes were taken, the next round
    // offers the remaining 5,904.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  // Some file systems report a delayed write error only at close, so the descriptor is closed
  // here, where the result can still be returned, and not left to the destructor.
  if (fd.close() != 0) return std::unexpected(errno_text(errno));
  return {};
}

// copy_media copies a media file over the chosen path; the media file stays for later use.
Result<void> copy_media(const fs::path& media, const fs::path& to) {
  std::error_code ec;
  // Without overwrite_existing, picking an existing file would fail. Picking the media file itself
  // is still an error, since copy_file refuses to copy a file onto itself.
  fs::copy_file(media, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

// take_meta copies the metadata of owner's file the back end has seen.
std::optional<Json> take_meta(AppData& app, const FileOwner& owner, std::string_view own, int64_t file_id) {
  auto metas = app.file_metas.lock();
  const Json* found = find_file_meta(*metas, owner, own, file_id);
  if (!found) return std::nullopt;
  // The copy is made while `metas` still holds the lock, so no pointer into the shared table
  // leaves this method.
  return *found;
}

// download_name is the name download_file suggests: the page's "name", else the metadata's,
// else "file"; then reduced to one component.
std::string download_name(const Json& info, const Json& meta) {
  // A text name from the page wins even if nothing is left of it: "photos/" becomes "file", and
  // the metadata's name is not tried.
  if (const std::string* name = cj::text_of(info, "name")) return save_dialog_name(*name);
  if (const std::string* name = cj::text_of(meta, "name")) return save_dialog_name(*name);
  return "file";
}

// text_or_empty is a metadata member when it is text, else the empty text.
std::string_view text_or_empty(const Json& meta, std::string_view key) {
  // The returned view points into `meta`, which must outlive it.
  const std::string* text = cj::text_of(meta, key);
  return text ? std::string_view(*text) : std::string_view();
}

// open_whole_file decodes the reply's data, opens it and checks its digest when the metadata
// has one.
AppResult<SecretBytes> open_whole_file(const Json& reply, const Json& meta, const Bytes& key,
                                       const Bytes& nonce) {
  auto sealed = codec::base64_decode(text_or_empty(reply, "file_data"));
  if (!sealed) return fail(ErrorCode::Parse, std::move(sealed.error()));
  auto plain = decrypt_file_bytes(*sealed, key, nonce);
  if (!plain) return local_error(std::move(plain.error()));
  // The digest covers the plaintext, so it can only be checked after decryption. Metadata without
  // a text `sha256` skips this step.
  if (const std::string* expected = cj::text_of(meta, "sha256")) {
    if (hex_lower(orvanta_core::primitives::sha256(*plain)) != *expected) {
      return fail(ErrorCode::Local, kIntegrityFailed);
    }
  }
  return std::move(*plain);
}

// save_chunked saves a chunked attachment through its media file: {"message"}.
Task save_chunked(Backend& backend, int64_t file_id, FileOwner owner, std::string name) {
  auto got = co_await download_chunked_file(backend, file_id, owner);
  if (!got) co_return fail(std::move(got.error()));
  auto picked = co_await pick_save_path(backend, std::move(name));
  if (!picked) co_return fail(std::move(picked.error()));
  // The finished media file stays in place after a cancel, so another attempt can reuse it.
  if (!*picked) co_return message(kSaveCancelled);
  auto copied = co_await backend.runtime.on_compute([&] { return copy_media(got->path, **picked); });
  if (!copied) co_return local_error(std::move(copied.error()));
  co_return message(kFileSaved);
}

}  // namespace

// Keeps what follows the last slash, so a name cannot lead the dialog into another directory:
// "a/b/c.txt" gives "c.txt". Only '/' separates; a backslash stays part of the name.
std::string save_dialog_name(std::string_view name) {
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  std::string out(name);
  // A path passed on as a C string would end at an embedded NUL, so each one becomes an
  // underscore.
  std::replace(out.begin(), out.end(), '\0', '_');
  if (out.empty() || out == "." || out == "..") return "file";
  return out;
}

// Drops everything up to the first underscore and keeps later ones: "12_my_pic.jpg" gives
// "my_pic.jpg". A name without one is returned whole, and "12_" gives an empty text, which
// save_dialog_name turns into "file".
std::string media_save_name(const fs::path& media) {
  const std::string last = media.filename().string();
  const auto cut = last.find('_');
  return cut == std::string::npos ? last : last.substr(cut + 1);
}

Task save_fullscreen_image(Backend& backend, CommandCall& call) {
  auto image = call.text("imageData");
  if (!image) co_return fail(image.error());
  auto file_name = call.text("fileName");
  if (!file_name) co_return fail(file_name.error());
  std::string_view b64 = *image;
  // Accepts bare base64 as well as a data URL: "data:image/png;base64,iVBO" is cut to "iVBO". Only
  // the view moves, so the image text is not copied; a prefix without a comma is left for the
  // decoder to judge.
  if (b64.size() >= 5 && b64.starts_with("data:")) {
    if (const auto comma = b64.find(','); comma != std::string_view::npos) b64.remove_prefix(comma + 1);
  }
  auto bytes = co_await backend.runtime.on_compute([&] { return decode_base64(b64); });
  if (!bytes) co_return fail(std::move(bytes.error()));
  auto picked = co_await pick_save_path(backend, save_dialog_name(*file_name));
  if (!picked) co_return fail(std::move(picked.error()));
  if (!*picked) co_return message(kSaveCancelled);
  auto written = co_await backend.runtime.on_compute([&] { return write_file(**picked, *bytes); });
  if (!written) co_return local_error(std::move(written.error()));
  co_return message(kImageSaved);
}

Task save_image_to_gallery(Backend&, CommandCall& call) {
  // Both arguments are checked although neither is used, so a malformed call gets its argument
  // error before the general refusal.
  if (auto data = call.text("dataB64"); !data) co_return fail(data.error());
  if (auto name = call.text("name"); !name) co_return fail(name.error());
  co_return fail(ErrorCode::Local, kGalleryAndroidOnly);
}

Task file_media_prepare(Backend& backend, CommandCall& call) {
  auto file_id = call.integer("fileId");
  if (!file_id) co_return fail(file_id.error());
  auto owner = call.file_owner();
  if (!owner) co_return fail(owner.error());
  auto got = co_await download_chunked_file(backend, *file_id, *owner);
  if (!got) co_return fail(std::move(got.error()));
  Json out = Json::object();
  out["path"] = got->path.string();
  // Size and type are taken from the metadata, not measured on the media file.
  out["size"] = file_meta_copy(got->meta, "size");
  out["type"] = file_meta_copy(got->meta, "type");
  co_return out;
}

Task file_download_decrypt(Backend& backend, CommandCall& call) {
  auto file_id = call.integer("fileId");
  if (!file_id) co_return fail(file_id.error());
  auto owner = call.file_owner();
  if (!owner) co_return fail(owner.error());
  auto got = co_await download_chunked_file(backend, *file_id, *owner);
  if (!got) co_return fail(std::move(got.error()));
  Json out = Json::object();
  out["path"] = got->path.string();
  // A constant: it does not tell whether the media file was already there.
  out["cached"] = false;
  co_return out;
}

Task save_media_file(Backend& backend, CommandCall& call) {
  auto file_id = call.integer("fileId");
  if (!file_id) co_return fail(file_id.error());
  auto owner = call.file_owner();
  if (!owner) co_return fail(owner.error());
  auto got = co_await download_chunked_file(backend, *file_id, *owner);
  if (!got) co_return fail(std::move(got.error()));
  // This is the suggested name and also the reply's "name". The user may type another one in the
  // dialog, so it can differ from the last part of "path".
  const std::string name = save_dialog_name(media_save_name(got->path));
  auto picked = co_await pick_save_path(backend, name);
  if (!picked) co_return fail(std::move(picked.error()));
  if (!*picked) co_return fail(ErrorCode::Cancelled, kSaveMediaCancelled);
  auto copied = co_await backend.runtime.on_compute([&] { return copy_media(got->path, **picked); });
  if (!copied) co_return local_error(std::move(copied.error()));
  Json out = Json::object();
  out["name"] = name;
  out["saved"] = true;
  out["path"] = picked->value().string();
  co_return out;
}

Task download_file(Backend& backend, CommandCall& call) {
  auto file_id = call.integer("fileId");
  if (!file_id) co_return fail(file_id.error());
  auto owner = call.file_owner();
  if (!owner) co_return fail(owner.error());
  auto info_text = call.text("fileInfoJson");
  if (!info_text) co_return fail(info_text.error());
  auto ctx = require_session(backend.data);
  if (!ctx) co_return fail(std::move(ctx.error()));
  auto info = cj::parse(*info_text);
  // Unparsable info is no error: an empty object takes its place, and download_name falls back to
  // the metadata. The info supplies nothing but the name.
  const Json info_value = info ? std::move(*info) : Json::object();
  // The key only ever comes from a message this session has opened, never from the page.
  const std::optional<Json> meta = take_meta(backend.data, *owner, ctx->login, *file_id);
  if (!meta) co_return fail(ErrorCode::Local, kNoFileKey);
  std::string name = download_name(info_value, *meta);

  // A file sent in chunks has a base nonce and no single one: its own download opens it.
  if (const Json* base = cj::member(*meta, "base_nonce"); base && !base->is_null()) {
    co_return co_await save_chunked(backend, *file_id, *owner, std::move(name));
  }

  // Key and nonce are decoded before the request, so malformed metadata fails without any network
  // traffic.
  auto key = codec::base64_decode(text_or_empty(*meta, "file_key"));
  if (!key) co_return fail(ErrorCode::Parse, std::move(key.error()));
  auto nonce = codec::base64_decode(text_or_empty(*meta, "nonce_file"));
  if (!nonce) co_return fail(ErrorCode::Parse, std::move(nonce.error()));

  Json body = Json::object();
  body["file_id"] = *file_id;
  body["include_data"] = true;
  body["include_thumbnail"] = true;
  auto reply = co_await post_session(backend.config, *ctx, "get_file", std::move(body));
  auto accepted = require_success(std::move(reply), "get_file");
  if (!accepted) co_return fail(std::move(accepted.error()));
  // Base64 decoding, decryption and hashing of the whole file happen in this one step, so `plain`
  // holds bytes only if all of them succeeded.
  auto plain = co_await backend.runtime.on_compute(
      [&] { return open_whole_file(*accepted, *meta, *key, *nonce); });
  if (!plain) co_return fail(std::move(plain.error()));
  *accepted = nullptr;

  // The user may take long to answer, so the reply with its encoded file was cleared first and
  // only the plaintext is kept for writing.
  auto picked = co_await pick_save_path(backend, std::move(name));
  if (!picked) co_return fail(std::move(picked.error()));
  if (!*picked) co_return message(kSaveCancelled);
  auto written = co_await backend.runtime.on_compute([&] { return write_file(**picked, *plain); });
  if (!written) co_return local_error(std::move(written.error()));
  co_return message(kFileSaved);
}

}  // namespace orvanta
