// post_action against the devserver over real HTTP: retries, status rules, error texts,
// headers, and the ways a request can fail before or after the reply head.
#include "devserver_fixture.hpp"

#include <asio.hpp>

#include <thread>

namespace orvanta {
namespace {

using orvanta::testing::DevserverTest;
using orvanta::testing::RecordingSleeper;
using orvanta_devserver::Fault;
using orvanta_devserver::Reply;
using namespace std::chrono_literals;

std::shared_ptr<HttpClient> fresh_client(std::optional<std::chrono::milliseconds> timeout = 10s) {
  HttpClientSettings s;
  s.total_timeout = timeout;
  return *HttpClient::build(s);
}

class PostActionTest : public DevserverTest {
 protected:
  AppResult<Json> post(std::string_view action, Json body = Json::object(),
                       std::optional<std::string_view> token = std::nullopt,
                       std::optional<int64_t> user_id = std::nullopt) {
    PostOptions o = options();
    o.sleeper = sleeper.sleeper();
    if (base_url) o.base_url = base_url;
    return post_action(*client, action, std::move(body), "dev-1", token, user_id, o);
  }

  std::shared_ptr<HttpClient> client = fresh_client();
  RecordingSleeper sleeper;
  // base_url, when set, replaces the devserver's address for post().
  std::optional<std::string> base_url;
};

const Reply kOk = Reply::json({{"success", true}});

// One case of the retry table: the faults met in order, then the outcome.
struct RetryCase {
  const char* name;
  std::vector<Fault> faults;
  std::string expected_error;  // empty: the call succeeds with {"success": true}
  bool error_is_prefix;
  std::vector<long> pauses;
};

std::vector<Fault> repeat(Fault f, int n) { return std::vector<Fault>(static_cast<std::size_t>(n), f); }
std::vector<Fault> join(std::vector<Fault> a, const std::vector<Fault>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(PostActionTest, RetryTable) {
  const Fault busy = Fault::status_reply(429, R"({"error":"слишком часто"})");
  const Fault busy_bare = Fault::status_reply(429);
  const Fault drop = Fault::drop();
  const std::vector<long> rate_pauses{300, 600, 900, 1200, 1500, 1800};
  const std::vector<long> net_pauses{500, 1000, 1500, 2000};
  const std::vector<RetryCase> cases{
      {"six 429 then success", repeat(busy, 6), "", false, rate_pauses},
      {"seven 429 with error text", repeat(busy, 7), "сервер 429: слишком часто", false,
       rate_pauses},
      {"seven 429 without body", repeat(busy_bare, 7), "сервер вернул 429 (перезапусти app.py?)",
       false, rate_pauses},
      {"four transport failures then success", repeat(drop, 4), "", false, net_pauses},
      {"five transport failures", repeat(drop, 5), "сеть (сервер недоступен): ", true,
       net_pauses},
      {"budgets are separate", join(repeat(busy, 3), repeat(drop, 4)), "", false,
       {300, 600, 900, 500, 1000, 1500, 2000}},
      {"fifth transport failure after 429s", join(repeat(busy, 3), repeat(drop, 5)),
       "сеть (сервер недоступен): ", true, {300, 600, 900, 500, 1000, 1500, 2000}},
      {"429 between failures", {drop, busy, drop, busy, drop}, "", false,
       {500, 300, 1000, 600, 1500}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_faults();
    server.clear_requests();
    server.set_reply("probe", kOk);
    for (const auto& f : c.faults) server.push_fault("probe", f);
    RecordingSleeper local;
    PostOptions o = options();
    o.sleeper = local.sleeper();
    auto fresh = fresh_client();
    const auto r = post_action(*fresh, "probe", {{"n", 1}}, "dev-1", std::nullopt, std::nullopt, o);
    if (c.expected_error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, Json({{"success", true}}));
    } else {
      ASSERT_FALSE(r.has_value());
      if (c.error_is_prefix) {
        EXPECT_TRUE(r.error().text.starts_with(c.expected_error)) << r.error();
        EXPECT_GT(r.error().text.size(), c.expected_error.size());
      } else {
        EXPECT_EQ(r.error(), c.expected_error);
      }
    }
    EXPECT_EQ(local.pauses(), c.pauses);
    // Every attempt carries the same body.
    for (const auto& req : server.requests("probe")) EXPECT_EQ(req.body, R"({"n":1})");
  }
}

TEST_F(PostActionTest, Unauthorized) {
  server.set_reply("who", Reply::json({{"error", "токен истёк"}}, 401));
  EXPECT_EQ(post("who", {}, "tok").error(), "__RELOGIN__");
  EXPECT_EQ(post("who").error(), "сервер 401: токен истёк");
  server.set_reply("who", Reply{401, "Unauthorized", "text/plain"});
  EXPECT_EQ(post("who", {}, "tok").error(), "__RELOGIN__");
  EXPECT_EQ(post("who").error(), "сервер вернул 401 (перезапусти app.py?)");
  EXPECT_TRUE(sleeper.pauses().empty());
}

TEST_F(PostActionTest, StatusAndBodyTable) {
  struct Case {
    const char* name;
    Reply reply;
    std::optional<Json> value;
    std::string error;  // exact, or a prefix when it ends in ": "
  };
  const std::vector<Case> cases{
      {"2xx array", Reply{200, "[1,\"a\"]", "application/json"}, Json::array({1, "a"}), ""},
      {"2xx number", Reply{201, " 7 ", "application/json"}, Json(7), ""},
      {"2xx success false is a reply", Reply::json({{"success", false}, {"error", "нет"}}),
       Json({{"success", false}, {"error", "нет"}}), ""},
      {"2xx empty body", Reply{200, "", "application/json"}, std::nullopt, "разбор ответа: "},
      {"204", Reply{204, "", ""}, std::nullopt, "разбор ответа: "},
      {"2xx not JSON", Reply{200, "<html>", "text/html"}, std::nullopt, "разбор ответа: "},
      {"2xx JSON then junk", Reply{200, "{} x", "application/json"}, std::nullopt,
       "разбор ответа: "},
      {"2xx invalid UTF-8 inside a string", Reply{200, "{\"a\":\"x\xff\xfey\"}", "application/json"},
       Json({{"a", "x\xEF\xBF\xBD\xEF\xBF\xBDy"}}), ""},
      {"500 with error text", Reply::json({{"error", "упал"}}, 500), std::nullopt,
       "сервер 500: упал"},
      {"500 with numeric error", Reply::json({{"error", 5}}, 500), std::nullopt,
       "сервер вернул 500 (перезапусти app.py?)"},
      {"500 with HTML", Reply{500, "<html>oops</html>", "text/html"}, std::nullopt,
       "сервер вернул 500 (перезапусти app.py?)"},
      {"500 empty", Reply{500, "", ""}, std::nullopt, "сервер вернул 500 (перезапусти app.py?)"},
      {"500 array", Reply{500, "[\"error\"]", "application/json"}, std::nullopt,
       "сервер вернул 500 (перезапусти app.py?)"},
      {"404 with error", Reply::json({{"success", false}, {"error", "нет такого"}}, 404),
       std::nullopt, "сервер 404: нет такого"},
      {"redirect is not followed", Reply{302, "", ""}, std::nullopt,
       "сервер вернул 302 (перезапусти app.py?)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.set_reply("case", c.reply);
    const auto r = post("case", {}, "tok", 1);
    if (c.value) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r.has_value());
      if (c.error.ends_with(": ") && c.error.starts_with("разбор")) {
        EXPECT_TRUE(r.error().text.starts_with(c.error)) << r.error();
        EXPECT_GT(r.error().text.size(), c.error.size());
      } else {
        EXPECT_EQ(r.error(), c.error);
      }
    }
  }
  EXPECT_TRUE(sleeper.pauses().empty());
}

TEST_F(PostActionTest, RedirectTargetIsNeverAsked) {
  server.set_reply("moved", Reply{307, "", ""});
  server.set_reply("elsewhere", kOk);
  // The Location header is not ours to send, so the devserver's reply carries none; what
  // matters is that exactly one request reaches the server.
  EXPECT_FALSE(post("moved", {}, "tok", 1).has_value());
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(PostActionTest, HeadersOfEachCall) {
  server.set_reply("plain", kOk);
  ASSERT_TRUE(post("plain", {{"b", 2}, {"a", "x"}}).has_value());
  ASSERT_TRUE(post("plain", Json::object(), "secret-token", -42).has_value());
  const auto log = server.requests("plain");
  ASSERT_EQ(log.size(), 2u);

  const auto& bare = log[0];
  EXPECT_EQ(bare.header("X-Device-ID"), "dev-1");
  EXPECT_EQ(bare.header("Content-Type"), "application/json");
  EXPECT_FALSE(bare.header("X-Session-Token"));
  EXPECT_FALSE(bare.header("X-User-Id"));
  EXPECT_FALSE(bare.header("User-Agent"));
  EXPECT_EQ(bare.body, R"({"a":"x","b":2})");
  EXPECT_EQ(bare.method, "POST");
  EXPECT_EQ(bare.target, "/api/plain");

  const auto& full = log[1];
  EXPECT_EQ(full.header("X-Session-Token"), "secret-token");
  EXPECT_EQ(full.header("X-User-Id"), "-42");
  EXPECT_EQ(full.body, "{}");
  // Our own headers go out in a fixed order.
  std::vector<std::string> ours;
  for (const auto& [k, v] : full.headers) {
    if (k == "X-Device-ID" || k == "Content-Type" || k == "X-Session-Token" || k == "X-User-Id") {
      ours.push_back(k);
    }
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"X-Device-ID", "Content-Type", "X-Session-Token",
                                            "X-User-Id"}));
}

TEST_F(PostActionTest, ActionNamesWithSlashesAndBaseUrlWithoutSlash) {
  server.set_reply("opaque/change_password/upload", kOk);
  std::string base = server.base_url();
  base.pop_back();
  base_url = base;
  EXPECT_EQ(server_base_url(base), server.base_url());
  ASSERT_TRUE(post("opaque/change_password/upload").has_value());
  EXPECT_EQ(server.requests().at(0).target, "/api/opaque/change_password/upload");
}

TEST_F(PostActionTest, SessionHeadersAreCheckedByTheServer) {
  const auto alice = server.create_user_session("alice");
  PostOptions o = options();
  o.sleeper = sleeper.sleeper();
  EXPECT_TRUE(post_action(*client, "logout_current", {}, alice.device_id, alice.token,
                          alice.user_id, o)
                  .has_value());
  // The session is gone now: the same token is refused.
  EXPECT_EQ(post_action(*client, "logout_current", {}, alice.device_id, alice.token,
                        alice.user_id, o)
                .error(),
            "__RELOGIN__");
}

TEST_F(PostActionTest, UnbuildableRequestsAreTransportFailures) {
  struct Case {
    const char* name;
    std::string url;
    std::string device_id;
  };
  const std::vector<Case> cases{
      {"empty base URL", "", "dev-1"},
      {"not http", "file:///etc/", "dev-1"},
      {"CR LF in a header value", server.base_url(), "dev\r\nX-Evil: 1"},
      {"NUL in a header value", server.base_url(), std::string("dev\0x", 5)},
  };
  server.set_reply("probe", kOk);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSleeper local;
    PostOptions o;
    o.base_url = c.url;
    o.sleeper = local.sleeper();
    const auto r = post_action(*client, "probe", {}, c.device_id, std::nullopt, std::nullopt, o);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().text.starts_with(kNetworkErrorPrefix)) << r.error();
    EXPECT_EQ(local.pauses(), (std::vector<long>{500, 1000, 1500, 2000}));
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(PostActionTest, ClosedPort) {
  // Take a port that is free now and will refuse connections.
  uint16_t closed = 0;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed = a.local_endpoint().port();
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(closed) + "/";
  base_url = url;
  const auto r = post("probe");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text.starts_with(kNetworkErrorPrefix)) << r.error();
  EXPECT_EQ(sleeper.pauses(), (std::vector<long>{500, 1000, 1500, 2000}));
}

TEST_F(PostActionTest, ServerThatNeverAnswers) {
  server.set_fault("slow", Fault::hang());
  auto quick = fresh_client(150ms);
  PostOptions o = options();
  o.sleeper = sleeper.sleeper();
  const auto r = post_action(*quick, "slow", {}, "dev-1", std::nullopt, std::nullopt, o);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text.starts_with(kNetworkErrorPrefix)) << r.error();
  EXPECT_EQ(sleeper.pauses(), (std::vector<long>{500, 1000, 1500, 2000}));
  EXPECT_EQ(server.requests("slow").size(), 5u);
}

TEST_F(PostActionTest, BodyCutOffIsNotRetried) {
  server.push_fault("cut", Fault::cut_body(200, R"({"success":true,"pad":"0123456789"})"));
  server.set_reply("cut", kOk);
  const auto r = post("cut");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text.starts_with(kReadErrorPrefix)) << r.error();
  EXPECT_EQ(server.requests("cut").size(), 1u);
  EXPECT_TRUE(sleeper.pauses().empty());
}

TEST_F(PostActionTest, DeadlineBoundsTheWholeCall) {
  server.set_fault("slow", Fault::hang());
  PostOptions o;  // real pauses
  const auto start = std::chrono::steady_clock::now();
  o.deadline = start + 400ms;
  const auto r = post_action(*client, "slow", {}, "dev-1", "tok", 1, o);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text.starts_with(kNetworkErrorPrefix)) << r.error();
  EXPECT_LT(took, 3s);  // far below the 30 s per attempt the client allows
}

TEST_F(PostActionTest, StopCancelsAHangingCall) {
  server.set_fault("slow", Fault::hang());
  std::stop_source stop;
  PostOptions o = options();
  o.stop = stop.get_token();
  std::thread canceller([&] {
    while (server.requests("slow").empty()) std::this_thread::sleep_for(5ms);
    stop.request_stop();
  });
  const auto r = post_action(*client, "slow", {}, "dev-1", "tok", 1, o);
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text.starts_with(kNetworkErrorPrefix)) << r.error();
  EXPECT_EQ(server.requests("slow").size(), 1u);
}

TEST_F(PostActionTest, ConnectionsAreReused) {
  server.set_reply("probe", kOk);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(post("probe").has_value());
  EXPECT_EQ(server.connection_count(), 1u);
}

TEST_F(PostActionTest, ConcurrentCallsShareOneClient) {
  server.set_reply("probe", kOk);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 10; ++k)
        if (post("probe").has_value()) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 80);
}

TEST(ServerErrorText, Table) {
  EXPECT_EQ(server_error_text(Json::parse(R"({"success":false,"error":"нет"})"), "send_message"),
            "нет");
  EXPECT_EQ(server_error_text(Json::parse(R"({"success":false,"error":""})"), "x"), "");
  EXPECT_EQ(server_error_text(Json::parse(R"({"success":false})"), "send_message"),
            "send_message");
  EXPECT_EQ(server_error_text(Json::parse(R"({"error":3})"), "f"), "f");
  EXPECT_EQ(server_error_text(Json::parse(R"(["error"])"), "f"), "f");
  EXPECT_EQ(server_error_text(Json(), "f"), "f");
}

TEST(ServerBaseUrl, EnvironmentRules) {
  ::unsetenv("ORVANTA_SERVER_URL");
  EXPECT_EQ(server_base_url(), std::string(kBuiltinServerUrl));
  EXPECT_TRUE(server_base_url().starts_with("https://"));
  ::setenv("ORVANTA_SERVER_URL", "", 1);
  EXPECT_EQ(server_base_url(), "/");
  ::setenv("ORVANTA_SERVER_URL", "http://h:1/x", 1);
  EXPECT_EQ(server_base_url(), "http://h:1/x/");
  ::setenv("ORVANTA_SERVER_URL", "http://h\xff/", 1);  // not valid Unicode
  EXPECT_EQ(server_base_url(), std::string(kBuiltinServerUrl));
  ::unsetenv("ORVANTA_SERVER_URL");
}

}  // namespace
}  // namespace orvanta
