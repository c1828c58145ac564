// Which proxy a request takes from the environment.
#include "net/net.hpp"

#include <gtest/gtest.h>

#include <map>

namespace orvanta {
namespace {

// Runs proxy_for_url over a table of made-up environments, so the process's real variables never
// affect the result. Each row gives a URL, the variables that are set and the expected answer, and
// the loop passes the row's map in as a lookup function.
TEST(ProxyForUrl, EnvironmentTable) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    const char* url;
    Env env;
    // Two empty-looking answers differ: nullopt makes no choice for the URL, as for https and ftp,
    // while "" is a definite answer of no proxy, as when nothing is set.
    std::optional<std::string> proxy;
  };
  const std::vector<Case> cases{
      {"https is left to libcurl", "https://h/", {{"HTTP_PROXY", "http://p:1"}}, std::nullopt},
      {"upper case", "http://h/", {{"HTTP_PROXY", "http://p:1"}}, "http://p:1"},
      {"lower case", "http://h/", {{"http_proxy", "http://q:2"}}, "http://q:2"},
      {"upper case first", "HTTP://h/", {{"HTTP_PROXY", "http://p:1"}, {"http_proxy", "http://q:2"}},
       "http://p:1"},
      {"empty upper case falls through", "http://h/", {{"HTTP_PROXY", ""}, {"http_proxy", "http://q:2"}},
       "http://q:2"},
      {"CGI ignores both", "http://h/",
       {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "http://p:1"}, {"http_proxy", "http://q:2"}}, ""},
      {"CGI still takes all_proxy", "http://h/",
       {{"REQUEST_METHOD", "POST"}, {"HTTP_PROXY", "http://p:1"}, {"ALL_PROXY", "socks5://s:3"}},
       "socks5://s:3"},
      {"empty REQUEST_METHOD is no CGI", "http://h/",
       {{"REQUEST_METHOD", ""}, {"HTTP_PROXY", "http://p:1"}}, "http://p:1"},
      {"all_proxy before ALL_PROXY", "http://h/",
       {{"all_proxy", "http://a:4"}, {"ALL_PROXY", "http://b:5"}}, "http://a:4"},
      {"nothing set: no proxy", "http://h/", {}, ""},
      {"not http", "ftp://h/", {{"HTTP_PROXY", "http://p:1"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Returns null for an absent name but a pointer to "" for one set empty, as getenv does. The
    // pointer stays valid because the row's map outlives the call.
    const auto getenv = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(proxy_for_url(c.url, getenv), c.proxy);
  }
}

}  // namespace
}  // namespace orvanta
