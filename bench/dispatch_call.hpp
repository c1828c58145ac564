// dispatch_call: one command through the dispatcher, as a page calls it, waited for from the
// benchmark's thread.
#pragma once

#include "orvanta/lib.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>

namespace orvanta_bench {

using orvanta::Json;

// call_command runs one command through the dispatcher, as a page calls it, and waits for the
// answer at most `limit`.
inline orvanta::Result<Json> call_command(orvanta::Dispatcher& dispatcher, std::string_view name,
                                          orvanta::Json args, std::chrono::seconds limit) {
  auto promise = std::make_shared<std::promise<orvanta::Result<Json>>>();
  auto answer = promise->get_future();
  orvanta::Responder r([promise](orvanta::Result<Json> v) { promise->set_value(std::move(v)); });
  if (!dispatcher.dispatch_command(name, std::move(args), r)) {
    return std::unexpected("no such command: " + std::string(name));
  }
  if (answer.wait_for(limit) != std::future_status::ready) return std::unexpected(std::string("no answer"));
  return answer.get();
}

// GCC 12 takes the Json inside a std::expected that was just checked for uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// call_command_counting runs one command whose reply is used up where it was made, on the
// loop thread, as the shell's responder uses it (it writes the page's text there and drops the
// value): only the length of the reply's array `key` comes back.
inline orvanta::Result<std::size_t> call_command_counting(orvanta::Dispatcher& dispatcher, std::string_view name,
                                                          orvanta::Json args, std::string key,
                                                          std::chrono::seconds limit) {
  auto promise = std::make_shared<std::promise<orvanta::Result<std::size_t>>>();
  auto answer = promise->get_future();
  orvanta::Responder r([promise, key = std::move(key)](orvanta::Result<Json> v) {
    if (!v) return promise->set_value(std::unexpected(std::move(v.error())));
    std::size_t n = 0;
    {
      const Json reply = std::move(*v);
      if (reply.is_object() && reply.contains(key) && reply[key].is_array()) n = reply[key].size();
    }
    promise->set_value(n);
  });
  if (!dispatcher.dispatch_command(name, std::move(args), r)) {
    return std::unexpected("no such command: " + std::string(name));
  }
  if (answer.wait_for(limit) != std::future_status::ready) return std::unexpected(std::string("no answer"));
  return answer.get();
}
#pragma GCC diagnostic pop

}  // namespace orvanta_bench
