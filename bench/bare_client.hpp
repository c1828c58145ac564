// bare_client: the reference side of the benchmarks that post several actions: one reused
// libcurl easy handle with the session headers, as a bare program would post them.
#pragma once

#include "orvanta/lib.hpp"

#include "orvanta_core/json.hpp"

#include <curl/curl.h>

#include <optional>
#include <string>

namespace orvanta_bench {

using orvanta::Json;

inline size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// BareClient posts JSON bodies with the session headers through one easy handle.
class BareClient {
 public:
  BareClient(const std::string& base, const orvanta::SessionContext& ctx) : base_(base) {
    for (const std::string& line :
         {"X-Device-ID: " + ctx.device_id, std::string("Content-Type: application/json"),
          "X-Session-Token: " + std::string(ctx.session_token.view()),
          "X-User-Id: " + std::to_string(ctx.user_id), std::string("Expect:")}) {
      headers_ = curl_slist_append(headers_, line.c_str());
    }
    curl_easy_setopt(handle_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &reply_);
    curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
  }
  ~BareClient() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(handle_);
  }
  BareClient(const BareClient&) = delete;
  BareClient& operator=(const BareClient&) = delete;

  // post returns the parsed reply of a 2xx answer.
  std::optional<Json> post(const std::string& action, const std::string& body) {
    reply_.clear();
    const std::string url = base_ + "api/" + action;
    curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    if (curl_easy_perform(handle_) != CURLE_OK) return std::nullopt;
    long status = 0;
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) return std::nullopt;
    auto v = orvanta_core::json::parse(reply_);
    if (!v) return std::nullopt;
    return std::move(*v);
  }

 private:
  std::string base_;
  CURL* handle_ = curl_easy_init();
  curl_slist* headers_ = nullptr;
  std::string reply_;
};

}  // namespace orvanta_bench
