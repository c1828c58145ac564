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

}  // namespace orvanta_bench
