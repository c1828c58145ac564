/*
 * Seals files in memory, uploads the ciphertext and sends messages whose end-to-end payload
 * carries the metadata needed to open them. Commands with new data seal it on the compute pool,
 * post the body for a file id, remember the metadata under that id and the sender's login, and
 * only then send the message. Forwarding reads that same map, so a file already on the server
 * travels again without an upload. Page-driven sends finish in record_sent_message, while the file
 * picker's send seals and posts its own message through the outbox. The session is read once,
 * before the first wait, and that context is passed to every later step.
 */
#include "sending/file_sends.hpp"

#include "base/chatutil.hpp"
#include "media/files.hpp"
#include "net/session_post.hpp"
#include "sending/delivery.hpp"
#include "store/storage.hpp"

#include "orvanta/runtime.hpp"
#include "orvanta_core/codec.hpp"
#include "orvanta_core/json.hpp"

#include <limits>
#include <memory>
#include <optional>
#include <utility>

namespace orvanta {
namespace {

namespace cj = orvanta_core::json;
namespace codec = orvanta_core::codec;

// Serves both as the request's name and as the label handed to require_success for its reply.
constexpr std::string_view kUploadFile = "upload_file";
constexpr std::string_view kSendMessage = "send_message";
// Accompanies ErrorCode::Cancelled when the file dialog closes without a choice.
constexpr std::string_view kCancelledText = "__cancelled__";
// Every recording gets this same name and type, in the upload request as well as in the end-to-end
// metadata.
constexpr std::string_view kVoiceName = "voice.webm";
constexpr std::string_view kVoiceType = "audio/webm";

std::string b64(ByteView bytes) { return codec::base64_encode(bytes); }
template <class A>
std::string b64_of(const A& array) {
  return codec::base64_encode(ByteView(array.data(), array.size()));
}

// Upload is one file sealed whole, with its upload request already written and the metadata
// keys every form shares.
struct Upload {
  // Complete request text, ready to post. It can be moved out on its own, and meta stays usable
  // afterwards.
  JsonText body;
  // The file key appears here and never in the body, so the upload request carries ciphertext and
  // nonces but not the key.
  Json meta = Json::object();  // file_key, nonce_file, sha256, size
};

// UploadInput is what the request names besides the data.
struct UploadInput {
  std::string name;
  std::string type;
  bool image_only = false;
  // Already decoded bytes. When this is empty the request has no thumbnail keys at all.
  std::optional<Bytes> thumbnail;  // sealed under the file key when given
};

// seal_upload seals the plaintext under a fresh key and writes the "upload_file" body. The
// megabytes of base64 go straight into the text, never through a Json value; "file_data" sorts
// first among the keys, so the body keeps them in byte order.
Upload seal_upload(ByteView plain, const UploadInput& in) {
  // This must come first: the thumbnail below is sealed under the key made here.
  SealedFile sealed = encrypt_file_bytes(plain);
  Upload out;
  Json rest = Json::object();
  rest["file_name"] = in.name;
  rest["file_type"] = in.type;
  rest["is_image_only"] = in.image_only;
  rest["nonce_file"] = b64_of(sealed.nonce);
  Json nonce_thumb = nullptr;
  if (in.thumbnail) {
    // One key opens both the file and its preview, each with its own nonce, which is why the
    // metadata needs two nonces but a single key.
    SealedThumbnail thumb = encrypt_thumbnail(*in.thumbnail, sealed.file_key);
    rest["nonce_thumbnail"] = b64_of(thumb.nonce);
    rest["thumbnail"] = b64(thumb.sealed);
    nonce_thumb = rest["nonce_thumbnail"];
  }
  // Serialized separately so that it can be spliced behind the data. It always holds at least the
  // name, type, flag and file nonce, so the comma written before it is always followed by a key.
  const std::string tail = to_json_text(rest).text;
  constexpr std::string_view kHead = "{\"file_data\":\"";
  std::string& body = out.body.text;
  // Base64 turns each started group of 3 bytes into 4 characters: 10 bytes of ciphertext give (10
  // + 2) / 3 * 4 = 16. The final 2 covers the closing quote and comma, so the text fits without
  // growing.
  body.reserve((sealed.ciphertext.size() + 2) / 3 * 4 + kHead.size() + tail.size() + 2);
  codec::base64_encode_into(sealed.ciphertext, body);  // writes the buffer from its start
  // The head can only go in after the encoding, which would overwrite anything already at the
  // front of the buffer.
  body.insert(0, kHead);
  body += "\",";
  // Starts at index 1 to drop the tail's opening brace; its closing brace ends the whole object.
  // With the data "QUJD" the result reads {"file_data":"QUJD","file_name":... and so on.
  body.append(tail, 1);

  out.meta["file_key"] = b64_of(sealed.file_key);
  out.meta["nonce_file"] = rest["nonce_file"];
  out.meta["sha256"] = std::move(sealed.sha256);
  // The size of the plaintext, not of the ciphertext that was uploaded.
  out.meta["size"] = plain.size();
  // Without a preview the key is absent rather than null; a caller that wants an explicit null
  // adds it itself.
  if (in.thumbnail) out.meta["nonce_thumb"] = std::move(nonce_thumb);
  return out;
}

// post_upload posts the body and gives the new file id: the reply's refusal, or kNoFileId for
// an id that is not an integer of 64 signed bits (a negative one is taken).
asio::awaitable<AppResult<int64_t>> post_upload(Backend& backend, const SessionContext& ctx,
                                                JsonText body) {
  // Transport errors and refused replies both come back through this result, so the code below
  // sees only a successful reply.
  auto reply = require_success(
      co_await post_session_text(backend.config, ctx, kUploadFile, std::move(body)), kUploadFile);
  if (!reply) co_return fail(std::move(reply.error()));
  const Json* id = cj::member(*reply, "file_id");
  if (!id || !id->is_number_integer()) co_return fail(ErrorCode::Refused, kNoFileId);
  // Parsed non-negative integers are held as unsigned, so the range is checked before the
  // conversion. 9223372036854775807 passes, while 9223372036854775808 would turn negative in the
  // cast and is refused.
  if (id->is_number_unsigned() &&
      id->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    co_return fail(ErrorCode::Refused, kNoFileId);
  }
  co_return id->get<int64_t>();
}

// remember_meta keeps the metadata so the sender can open and forward the file. Only while the
// session is still the caller's: one account's file keys never land in another's map.
void remember_meta(AppData& app, const SessionContext& ctx, int64_t file_id, const Json& meta) {
  {
    // The upload was awaited before this call, so another login may have happened since. Both
    // login and device must match, otherwise nothing is stored. The inner block releases the
    // session lock before the map's lock is taken, so the two are never held together.
    auto session = app.session.lock();
    if (!session->has_value() || (*session)->login != ctx.login ||
        (*session)->device_id != ctx.device_id) {
      return;
    }
  }
  (*app.file_metas.lock())[FileMetaKey{file_id, FileOwner{ctx.login}}] = meta;
}

// take_text moves a text argument out of the call: the megabytes of a file's base64 are not
// copied.
AppResult<std::string> take_text(CommandCall& call, std::string_view key) {
  // Checked first because find on a value that is not an object would simply report the key as
  // missing, and the text is taken by reference from the object itself.
  if (!call.args.is_object()) {
    return fail(ErrorCode::InvalidArgument, invalid_argument_text(call.name, key, "текст"));
  }
  const auto it = call.args.find(key);
  if (it == call.args.end() || !it->is_string()) {
    return fail(ErrorCode::InvalidArgument, invalid_argument_text(call.name, key, "текст"));
  }
  // Leaves a moved-from string in the call's arguments, so each key can be taken only once.
  return std::move(it->get_ref<std::string&>());
}

// decode_limited is a page's base64 argument decoded and checked against the size limit.
AppResult<Bytes> decode_limited(std::string_view text, std::string_view empty_text,
                                std::string_view too_large_text) {
  auto bytes = codec::base64_decode(text);
  if (!bytes) return fail(ErrorCode::InvalidArgument, bytes.error());
  if (bytes->empty()) return fail(ErrorCode::InvalidArgument, empty_text);
  // The limit applies to the decoded bytes, not to the longer base64 text, and a file of exactly
  // kMaxWholeFileSend bytes is accepted.
  if (bytes->size() > kMaxWholeFileSend) return fail(ErrorCode::InvalidArgument, too_large_text);
  return std::move(*bytes);
}

}  // namespace

// ---- send_file_bytes ----------------------------------------------------------------------------

namespace {

struct FileBytesArgs {
  std::string receiver, name, ftype, data_b64, text;
  bool image_only = false;
  std::optional<std::string> album_id, thumb_b64, mgid;
  std::optional<int64_t> album_total;
};

// Checks the arguments in a fixed order and reports the first bad one. Nothing is decoded or sent
// here, so a malformed call ends before any work is done.
AppResult<FileBytesArgs> read_file_bytes_args(CommandCall& call) {
  FileBytesArgs a;
  auto receiver = call.text("receiverLogin");
  if (!receiver) return fail(receiver.error());
  auto name = call.text("name");
  if (!name) return fail(name.error());
  auto ftype = call.text("ftype");
  if (!ftype) return fail(ftype.error());
  auto data = take_text(call, "dataB64");
  if (!data) return fail(data.error());
  auto image_only = call.boolean("isImageOnly");
  if (!image_only) return fail(image_only.error());
  auto text = call.text("text");
  if (!text) return fail(text.error());
  auto album_id = call.optional_text("albumId");
  if (!album_id) return fail(album_id.error());
  auto thumb = call.optional_text("thumbB64");
  if (!thumb) return fail(thumb.error());
  auto album_total = call.optional_integer("albumTotal");
  if (!album_total) return fail(album_total.error());
  auto mgid = call.optional_text("mgid");
  if (!mgid) return fail(mgid.error());
  a.receiver = std::move(*receiver);
  a.name = std::move(*name);
  a.ftype = std::move(*ftype);
  a.data_b64 = std::move(*data);
  a.image_only = *image_only;
  a.text = std::move(*text);
  a.album_id = std::move(*album_id);
  a.thumb_b64 = std::move(*thumb);
  a.album_total = *album_total;
  a.mgid = std::move(*mgid);
  return a;
}

// upload_and_send_file is send_file_bytes' body.
asio::awaitable<AppResult<Json>> upload_and_send_file(Backend& backend, FileBytesArgs a) {
  // Taken before the first wait, so upload, metadata and message all belong to the account that
  // issued the command, even if the login changes meanwhile.
  auto ctx = require_session(backend.data);
  if (!ctx) co_return fail(ctx.error());

  // Decoding and encrypting a whole file is heavy work, so it runs on the compute pool. Capturing
  // by reference works because the arguments live in this coroutine's frame, which stays suspended
  // until the lambda has finished.
  auto prepared = co_await backend.runtime.on_compute([&]() -> AppResult<Upload> {
    auto plain = decode_limited(a.data_b64, kEmptyFile, kFileTooLarge);
    if (!plain) return fail(plain.error());
    UploadInput in;
    in.name = a.name;
    in.type = resolve_file_type(a.ftype, a.name);
    in.image_only = a.image_only;
    // A preview that does not decode is left out; the file still goes.
    if (a.thumb_b64 && !a.thumb_b64->empty()) {
      if (auto thumb = codec::base64_decode(*a.thumb_b64)) in.thumbnail = std::move(*thumb);
    }
    Upload up = seal_upload(*plain, in);
    // The resolved type is used here too, so the request and the metadata agree on name, type and
    // flag.
    up.meta["name"] = in.name;
    up.meta["type"] = in.type;
    up.meta["is_image_only"] = in.image_only;
    return up;
  });
  if (!prepared) co_return fail(prepared.error());
  a.data_b64 = std::string();

  auto file_id = co_await post_upload(backend, *ctx, std::move(prepared->body));
  if (!file_id) co_return fail(file_id.error());

  Json meta = std::move(prepared->meta);
  // An empty album id counts as no album. This form writes the album keys and nonce_thumb every
  // time, with null where there is no value.
  meta["album_id"] = a.album_id && !a.album_id->empty() ? Json(*a.album_id) : Json(nullptr);
  meta["album_total"] = a.album_total ? Json(*a.album_total) : Json(nullptr);
  if (!meta.contains("nonce_thumb")) meta["nonce_thumb"] = nullptr;
  // Has to precede the call below, which moves the metadata away.
  remember_meta(backend.data, *ctx, *file_id, meta);

  // This step never fails, so once the upload has succeeded the command returns a record, and its
  // "__sent" tells whether the server took the message.
  co_return co_await record_sent_message(backend, *ctx, std::move(a.receiver), std::move(a.text),
                                         *file_id, std::move(meta), std::nullopt, std::move(a.mgid));
}

}  // namespace

Task send_file_bytes(Backend& backend, CommandCall& call) {
  auto args = read_file_bytes_args(call);
  if (!args) co_return fail(args.error());
  // The arguments move into the inner coroutine, which owns them across its waits.
  co_return co_await upload_and_send_file(backend, std::move(*args));
}

// ---- send_uploaded_file, forward_file -----------------------------------------------------------

Task send_uploaded_file(Backend& backend, CommandCall& call) {
  auto receiver = call.text("receiverLogin");
  if (!receiver) co_return fail(receiver.error());
  auto file_id = call.integer("fileId");
  if (!file_id) co_return fail(file_id.error());
  auto meta_text = call.text("fileMetaJson");
  if (!meta_text) co_return fail(meta_text.error());
  auto text = call.text("text");
  if (!text) co_return fail(text.error());
  auto mgid = call.optional_text("mgid");
  if (!mgid) co_return fail(mgid.error());
  auto ctx = require_session(backend.data);
  if (!ctx) co_return fail(ctx.error());
  // The page supplies the metadata of a file that is already uploaded. It has to parse, because it
  // goes into the message as given; nothing is added to the metadata map here.
  auto meta = cj::parse(*meta_text);
  if (!meta) co_return fail(ErrorCode::InvalidArgument, meta.error());
  co_return co_await record_sent_message(backend, *ctx, std::move(*receiver), std::move(*text),
                                         *file_id, std::move(*meta), std::nullopt, std::move(*mgid));
}

// Sends an existing file to another receiver by putting its remembered metadata, file key
// included, into a new message. No data is read or uploaded, so without a map entry the command
// ends with kNoForwardKey.
Task forward_file(Backend& backend, CommandCall& call) {
  auto receiver = call.text("receiverLogin");
  if (!receiver) co_return fail(receiver.error());
  auto file_id = call.integer("fileId");
  if (!file_id) co_return fail(file_id.error());
  auto owner = call.file_owner();
  if (!owner) co_return fail(owner.error());
  std::optional<Json> forward_from;
  // A missing and a null "forwardFrom" both mean that there is no reference.
  if (const Json* v = cj::member(call.args, "forwardFrom"); v && !v->is_null()) forward_from = *v;
  auto ctx = require_session(backend.data);
  if (!ctx) co_return fail(ctx.error());
  std::optional<Json> meta;
  {
    // The entry is copied inside this block so that the lock is gone before the delivery is
    // awaited, and so that erasing the album keys below leaves the stored entry as it was.
    auto metas = backend.data.file_metas.lock();
    if (const Json* found = find_file_meta(*metas, *owner, ctx->login, *file_id)) meta = *found;
  }
  if (!meta) co_return fail(ErrorCode::Local, kNoForwardKey);
  // A forwarded picture travels alone, never as part of the original album.
  if (meta->is_object()) {
    meta->erase("album_id");
    meta->erase("album_total");
  }
  co_return co_await record_sent_message(backend, *ctx, std::move(*receiver), std::string(),
                                         *file_id, std::move(*meta), std::move(forward_from),
                                         std::nullopt);
}

// ---- send_voice ---------------------------------------------------------------------------------

Task send_voice(Backend& backend, CommandCall& call) {
  auto receiver = call.text("receiverLogin");
  if (!receiver) co_return fail(receiver.error());
  // Moves the recording out of the call, so later steps use only this local copy.
  auto audio = take_text(call, "audioB64");
  if (!audio) co_return fail(audio.error());
  auto duration = call.integer("durationMs");
  if (!duration) co_return fail(duration.error());
  auto waveform_text = call.text("waveformJson");
  if (!waveform_text) co_return fail(waveform_text.error());
  auto mgid = call.optional_text("mgid");
  if (!mgid) co_return fail(mgid.error());
  auto ctx = require_session(backend.data);
  if (!ctx) co_return fail(ctx.error());

  auto prepared = co_await backend.runtime.on_compute([&]() -> AppResult<Upload> {
    auto plain = decode_limited(*audio, kEmptyRecording, kVoiceTooLarge);
    if (!plain) return fail(plain.error());
    // The preview and the image flag keep their defaults, so the request has no thumbnail keys and
    // sends is_image_only as false.
    UploadInput in;
    in.name = kVoiceName;
    in.type = kVoiceType;
    return seal_upload(*plain, in);
  });
  if (!prepared) co_return fail(prepared.error());
  *audio = std::string();
  // A waveform that does not parse does not stop the send: the metadata then gets an empty array.
  auto waveform = cj::parse(*waveform_text);

  auto file_id = co_await post_upload(backend, *ctx, std::move(prepared->body));
  if (!file_id) co_return fail(file_id.error());

  Json meta = std::move(prepared->meta);
  meta["duration_ms"] = *duration;
  meta["is_image_only"] = false;
  meta["is_voice"] = true;
  meta["name"] = kVoiceName;
  meta["type"] = kVoiceType;
  meta["waveform"] = waveform ? std::move(*waveform) : Json::array();
  remember_meta(backend.data, *ctx, *file_id, meta);

  co_return co_await record_sent_message(backend, *ctx, std::move(*receiver), std::string(),
                                         *file_id, std::move(meta), std::nullopt, std::move(*mgid));
}

// ---- attach_file --------------------------------------------------------------------------------

namespace {

// picked_name is the file's own name when it is valid UTF-8, else "file".
std::string picked_name(const fs::path& path) {
  std::string name = path.filename().string();
  // The name goes into JSON, which needs valid UTF-8. The check passes only when the valid prefix
  // covers the whole name, so one bad byte replaces all of it, extension included.
  if (name.empty() || codec::utf8_valid_prefix(name) != name.size()) return "file";
  return name;
}

}  // namespace

// Lets the user pick a file, then uploads and sends it in a single shot. Unlike the other commands
// it seals and posts the message itself, so no pending entry is written, and a failed send is
// reported as an error instead of a record with "__sent".
Task attach_file(Backend& backend, CommandCall& call) {
  auto params_text = call.text("paramsJson");
  if (!params_text) co_return fail(params_text.error());
  auto ctx = require_session(backend.data);
  if (!ctx) co_return fail(ctx.error());
  auto parsed = cj::parse(*params_text);
  if (!parsed) co_return fail(ErrorCode::InvalidArgument, parsed.error());
  // Parameters that parse but are not an object are treated as an empty one, which gives an empty
  // caption and a false image flag.
  const Json params = parsed->is_object() ? std::move(*parsed) : Json::object();
  const std::string* caption_ptr = cj::text_of(params, "text");
  const std::string caption = caption_ptr ? *caption_ptr : std::string();
  const Json* image_only_value = cj::member(params, "isImageOnly");
  // Only a JSON true counts; numbers and texts read as false.
  const bool image_only = image_only_value && image_only_value->is_boolean() && image_only_value->get<bool>();

  // This shared copy keeps the dialog alive while the user is choosing.
  const std::shared_ptr<FileDialog> dialog = backend.dialog;
  if (!dialog) co_return fail(ErrorCode::Local, kNoFileDialog);
  // By reference: GCC 12 destroys a lambda's copied captures twice inside a co_await.
  auto picked = co_await await_callback<FileDialog::Picked>(
      [&dialog](auto done) { dialog->pick_open_file({}, std::move(done)); });
  // The result has two layers: an outer error means the dialog failed, and an empty inner value
  // means that nothing was chosen.
  if (!picked) co_return local_error(picked.error());
  if (!*picked) co_return fail(ErrorCode::Cancelled, kCancelledText);
  const fs::path path = **picked;

  // The size is known before the content is read: a larger file is never held.
  auto content = read_file_up_to(path, kMaxWholeFileSend);
  if (!content) co_return local_error(content.error());
  // An empty optional reports a file above the limit, which is different from a read error.
  if (!*content) co_return fail(ErrorCode::InvalidArgument, kFileTooLarge);

  const std::string name = picked_name(path);
  const std::string type = mime_type_for_name(name);
  auto upload = co_await backend.runtime.on_compute([&] {
    UploadInput in;
    in.name = name;
    in.type = type;
    in.image_only = image_only;
    return seal_upload(orvanta_core::as_bytes(**content), in);
  });
  // Drops the plaintext before the post, so it is not held next to the sealed body for the length
  // of the upload.
  content->reset();
  auto file_id = co_await post_upload(backend, *ctx, std::move(upload.body));
  if (!file_id) co_return fail(file_id.error());

  Json meta = std::move(upload.meta);
  meta["name"] = name;
  meta["type"] = type;
  meta["is_image_only"] = image_only;
  remember_meta(backend.data, *ctx, *file_id, meta);

  const std::string* receiver_ptr = cj::text_of(params, "receiver");
  if (!receiver_ptr) co_return fail(ErrorCode::InvalidArgument, kChooseContact);
  const std::string receiver = *receiver_ptr;

  // One timestamp serves the history record, the request and the page's record, so all three show
  // the same time.
  const std::string ts = now_iso8601(backend.config.clock);
  // Ties the attempt together: it goes into the sealing, names the outbox file, is the request's
  // group id and forms the page's "local_" id.
  const std::string mgid = random_uuid();
  Json payload = Json::object();
  payload["file_id"] = *file_id;
  // Copied, not moved, because the history record and the page's record need the same metadata.
  payload["file_meta"] = meta;
  payload["text"] = caption;
  Json archive = Json::object();
  archive["client_timestamp"] = ts;
  archive["file_id"] = *file_id;
  archive["file_meta"] = meta;
  archive["kind"] = "sent";
  archive["receiver_login"] = receiver;
  archive["sender_device_id"] = ctx->device_id;
  archive["sender_login"] = ctx->login;
  archive["text"] = caption;
  auto sealed = co_await seal_message(backend, *ctx, receiver, std::move(payload), std::move(archive), mgid);
  if (!sealed) co_return fail(std::move(sealed.error()));
  // Checked before the outbox is touched, so a message that nobody could read leaves no file
  // there.
  if (sealed->envelopes.empty()) co_return fail(ErrorCode::Local, kNoReceiverDevices);

  SendMessageRequest request;
  request.receiver_login = receiver;
  request.envelopes = std::move(sealed->envelopes);
  request.client_timestamp = ts;
  request.nonce = random_short_id();
  request.message_group_id = mgid;
  // Setting the optional is what puts the key into the request.
  request.file_id = Json(*file_id);
  request.archive_self = std::move(sealed->archive_self);
  Json body = request.to_json();
  // On an error the outbox file stays for a later flush, so the message may still go out although
  // this command reports failure. A duplicate answer arrives as a success.
  auto sent = co_await send_via_outbox(backend, *ctx, mgid, std::move(body));
  if (!sent) co_return fail(std::move(sent.error()));
  if (!says_success(*sent)) {
    const std::string* error = cj::text_of(*sent, "error");
    // Falls back to the request's name when the reply has no error text.
    co_return fail(ErrorCode::Refused, error ? *error : std::string(kSendMessage));
  }
  co_return build_file_message_json("local_" + mgid, ctx->login, caption, ts, mgid, *file_id, meta);
}

// The names are the commands as the page calls them.
void register_file_send_handlers(Dispatcher& dispatcher) {
  dispatcher.set_task("send_file_bytes", send_file_bytes);
  dispatcher.set_task("send_uploaded_file", send_uploaded_file);
  dispatcher.set_task("forward_file", forward_file);
  dispatcher.set_task("send_voice", send_voice);
  dispatcher.set_task("attach_file", attach_file);
}

}  // namespace orvanta
