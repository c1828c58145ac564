// server: a loopback stand-in for the Orvanta server, for tests and local runs.
//
// It speaks HTTP/1.1 on 127.0.0.1: POST /api/<action> with JSON bodies (action names may hold
// "/"), GET /api/events as a server-sent event stream, all state in memory. Tests start it
// in-process on a free port and drive it through the control methods:
//
//   orvanta_devserver::Server server;
//   server.start();                                  // port 0: the system picks one
//   setenv("ORVANTA_SERVER_URL", server.base_url().c_str(), 1);
//   auto alice = server.create_user_session("alice");
//   server.push_fault("presence_get", orvanta_devserver::Fault::status_reply(429));
//   ... run the client ...
//   auto log = server.requests("presence_get");
//
// The event stream counts as the action "events" for faults and the request log.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvanta_devserver {

using Json = nlohmann::json;

// Fault is a misbehaviour the server shows instead of (or before) answering a request.
struct Fault {
  enum class Kind {
    Delay,   // wait, then answer normally
    Status,  // answer with this status and body instead of running the action
    Drop,    // close the connection without a reply
    Hang,    // accept and never answer; the connection stays open until the client leaves
    CutBody, // send the head and half the body, then close the connection
    Hold,    // wait until release_held, then answer normally
  };
  Kind kind = Kind::Status;
  std::chrono::milliseconds delay{0};
  int status = 500;
  std::string body;
  std::string content_type = "application/json";
  // match, when an object, keeps the fault for requests whose JSON body holds every one of its
  // members with the same value; other requests of the action pass it by.
  Json match;

  static Fault delay_by(std::chrono::milliseconds d) { return {Kind::Delay, d, 0, {}, {}, {}}; }
  static Fault status_reply(int status, std::string body = {},
                            std::string content_type = "application/json") {
    return {Kind::Status, {}, status, std::move(body), std::move(content_type), {}};
  }
  static Fault drop() { return {Kind::Drop, {}, 0, {}, {}, {}}; }
  static Fault hang() { return {Kind::Hang, {}, 0, {}, {}, {}}; }
  static Fault hold() { return {Kind::Hold, {}, 0, {}, {}, {}}; }
  static Fault cut_body(int status, std::string body) {
    return {Kind::CutBody, {}, status, std::move(body), "application/json", {}};
  }
  // when limits the fault to requests whose body matches (see match):
  //   server.push_fault("file_chunk_get", Fault::hold().when({{"offset", 4194320}}));
  Fault when(Json members) && {
    match = std::move(members);
    return std::move(*this);
  }
};

// FaultMix is a seeded random mix of faults for every request of one action: each request
// meets a 429, a 500, a dropped connection or a hang with the given chances (the rest are
// answered normally). After max_in_a_row faults in a row the next request passes, so every
// request that keeps retrying gets through.
struct FaultMix {
  uint64_t seed = 1;
  double too_many = 0;  // 429 {"error": "slow down"}
  double server_error = 0;  // 500 without a JSON body
  double drop = 0;
  double hang = 0;
  int max_in_a_row = 3;
};

// LoggedRequest is one request as the server received it.
struct LoggedRequest {
  std::string method;
  std::string target;
  std::string action;  // the part after "/api/"
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;

  // header returns the value of the first header of this name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

// SessionUser is one account with one logged-in device.
struct SessionUser {
  std::string login;
  int64_t user_id = 0;
  std::string device_id;
  std::string token;
};

// Reply is the answer to one action.
struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";

  static Reply json(const Json& value, int status = 200) {
    return {status, value.dump(), "application/json"};
  }
};

// Server is one running devserver. All methods are safe to call from any thread.
class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // start listens on 127.0.0.1:port (0 = a free port) and returns the port. Throws on failure.
  uint16_t start(uint16_t port = 0);
  // stop closes every connection and ends the server; start may not be called again.
  void stop();

  uint16_t port() const;
  // base_url is "http://127.0.0.1:<port>/", the value for ORVANTA_SERVER_URL.
  std::string base_url() const;

  // create_user_session makes an account with one device and a valid session token; the
  // device gets a fresh id unless one is given.
  SessionUser create_user_session(const std::string& login, const std::string& device_id = "");
  // add_device_session logs the account of `user` in once more, from a new device (a fresh id
  // unless one is given).
  SessionUser add_device_session(const SessionUser& user, const std::string& device_id = "");
  // declare_contacts puts each of the two users into the other's contact list.
  void declare_contacts(int64_t a, int64_t b);
  // replace_identity_key makes the user's published identity carry this "x25519" text (as
  // get_public_key and get_prekey_bundle serve it), as a server that swaps an account's key would.
  void replace_identity_key(int64_t user_id, const std::string& x25519);
  // end_session makes the token invalid, as a logout on the server would.
  void end_session(const std::string& token);

  // push_fault queues a one-time fault for the next request of the action (in order).
  void push_fault(const std::string& action, Fault fault);
  // set_fault applies a fault to every request of the action until cleared with nullopt.
  void set_fault(const std::string& action, std::optional<Fault> fault);
  // set_fault_mix draws a fault for every request of the action from the mix (after any
  // queued or sticky fault), until cleared with nullopt; faults_injected counts the faults the
  // mix of that action dealt so far.
  void set_fault_mix(const std::string& action, std::optional<FaultMix> mix);
  std::size_t faults_injected(std::string_view action) const;
  // set_reply answers the action with this reply instead of running it.
  void set_reply(const std::string& action, Reply reply);
  // set_handler answers the action with whatever the function makes of each request (run on
  // the server's thread) instead of running it.
  void set_handler(const std::string& action, std::function<Reply(const LoggedRequest&)> handler);
  // clear_faults removes every fault, canned reply and handler.
  void clear_faults();

  // held_count is the number of requests of the action a Hold fault keeps waiting now.
  std::size_t held_count(std::string_view action) const;
  // release_held lets every held request of the action go on to its answer.
  void release_held(const std::string& action);

  // in_flight is the number of requests of the action received and not yet answered (held and
  // delayed ones included); peak_in_flight is the most there were at once since reset_peaks.
  std::size_t in_flight(std::string_view action) const;
  std::size_t peak_in_flight(std::string_view action) const;
  void reset_peaks();

  // requests returns the request log, all of it or one action's.
  std::vector<LoggedRequest> requests() const;
  std::vector<LoggedRequest> requests(std::string_view action) const;
  void clear_requests();
  // keep_request_log turns the log on or off (long benchmark runs switch it off).
  void keep_request_log(bool keep);

  // emit_event sends one event frame to every open stream of the user.
  void emit_event(int64_t user_id, std::string_view name, const Json& data);
  // emit_raw writes bytes as they are to every open stream of the user.
  void emit_raw(int64_t user_id, std::string bytes);
  // cut_event_streams closes every open event stream.
  void cut_event_streams();
  // connection_count is the number of connections accepted so far.
  std::size_t connection_count() const;
  // event_stream_count is the number of event streams open now.
  std::size_t event_stream_count() const;

  // truncate_file cuts a finished file's stored bytes to size; flip_file_byte flips the lowest
  // bit of one stored byte. Both return false when there is no such file or byte.
  bool truncate_file(int64_t file_id, std::size_t size);
  bool flip_file_byte(int64_t file_id, std::size_t offset);

  // stored_messages lists the message copies kept for one device of a user, oldest first, as
  // the device would fetch them ("id", "sender_login", "sender_device_id", "receiver_login",
  // "client_timestamp", "message_group_id", "wire", "file_id", "created_at").
  Json stored_messages(int64_t user_id, std::string_view device_id) const;
  // stored_archive lists an account's history entries under one peer handle ("archive_id",
  // "ciphertext", "nonce", "message_group_id", "created_at").
  Json stored_archive(int64_t user_id, std::string_view peer_handle) const;

  // set_login_reply_override replaces members of the "opaque/login/finish" reply for one login
  // (a null member removes it; an empty object or null clears the override). Tests use it to
  // play a server that swaps an account's keys.
  void set_login_reply_override(const std::string& login, Json fields);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvanta_devserver
