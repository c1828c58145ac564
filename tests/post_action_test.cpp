// post_action against the devserver over real HTTP: retries, status rules, error texts,
// headers, and the ways a request can fail before or after the reply head.
#include "devserver_fixture.hpp"

#include "base/fanout.hpp"

#include <asio.hpp>


#include <future>
#include <numeric>
#include <thread>

namespace orvanta {
namespace {

using orvanta::testing::DevserverTest;
using orvanta::testing::RecordingSleeper;
using orvanta::testing::thread_count;
using orvanta_devserver::Fault;
using orvanta_devserver::Reply;
using namespace std::chrono_literals;

// Each call builds a separate client. The 10 s default outlasts an immediate reply, so a test that
// meets a hanging server passes a shorter limit to keep its attempts brief.
std::shared_ptr<HttpClient> fresh_client(std::optional<std::chrono::milliseconds> timeout = 10s) {
  HttpClientSettings s;
  s.total_timeout = timeout;
  return *HttpClient::build(s);
}

// The client, the recorder and the address override belong to one fixture object. GoogleTest makes
// a new one for each test, so recorded pauses and base_url start clean, while several post() calls
// inside one test add to the same list of pauses.
class PostActionTest : public DevserverTest {
 protected:
  // Runs one blocking call with the fixture's options, then swaps in the recording sleeper so the
  // test can read back which pauses the retries asked for. A token or user id left at nullopt
  // means the call is made without one, which is not the same as passing an empty token or 0.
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
  // One fault is used up per attempt. When the list runs out, the next attempt gets the reply set
  // for the action.
  std::vector<Fault> faults;
  std::string expected_error;  // empty: the call succeeds with {"success": true}
  // True for transport failures, where the text after the prefix comes from the network layer and
  // is not fixed.
  bool error_is_prefix;
  // Milliseconds, one entry per retry, so a call with n pauses made n + 1 attempts.
  std::vector<long> pauses;
};

// n must not be negative: the cast to size_t would turn it into a huge length.
std::vector<Fault> repeat(Fault f, int n) { return std::vector<Fault>(static_cast<std::size_t>(n), f); }
// The first list is taken by value and extended, so the caller's own list stays as it was.
std::vector<Fault> join(std::vector<Fault> a, const std::vector<Fault>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Pins two separate retry budgets. A 429 is retried six times with pauses growing by 300 ms, and a
// transport failure four times with pauses growing by 500 ms. The seventh 429 or the fifth
// transport failure ends the call with an error.
TEST_F(PostActionTest, RetryTable) {
  const Fault busy = Fault::status_reply(429, R"({"error":"слишком часто"})");
  // Without an error text in the body the message falls back to the generic wording with the
  // status number, which is why both kinds of 429 are needed.
  const Fault busy_bare = Fault::status_reply(429);
  const Fault drop = Fault::drop();
  const std::vector<long> rate_pauses{300, 600, 900, 1200, 1500, 1800};
  const std::vector<long> net_pauses{500, 1000, 1500, 2000};
  // In the last case the faults alternate and each kind keeps its own count: drop gives 500, 429
  // gives 300, the second drop 1000, the second 429 gives 600, the third drop 1500. A shared
  // counter would give a different list.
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
    // The devserver lives through the whole table, so faults and logged requests of one case must
    // be cleared before the next. Otherwise the body check at the end of the loop would also read
    // requests of earlier cases.
    server.clear_faults();
    server.clear_requests();
    server.set_reply("probe", kOk);
    // Pushed faults form a queue that is consumed in order, unlike set_fault, which applies to
    // each request for the action.
    for (const auto& f : c.faults) server.push_fault("probe", f);
    RecordingSleeper local;
    PostOptions o = options();
    o.sleeper = local.sleeper();
    // A new client per case keeps connections broken by dropped requests out of the next case.
    auto fresh = fresh_client();
    const auto r = post_action(*fresh, "probe", {{"n", 1}}, "dev-1", std::nullopt, std::nullopt, o);
    if (c.expected_error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, Json({{"success", true}}));
    } else {
      ASSERT_FALSE(r.has_value());
      if (c.error_is_prefix) {
        EXPECT_TRUE(r.error().text.starts_with(c.expected_error)) << r.error();
        // The prefix alone is not enough: some detail about the failure has to follow it.
        EXPECT_GT(r.error().text.size(), c.expected_error.size());
      } else {
        EXPECT_EQ(r.error(), c.expected_error);
      }
    }
    // Compares the whole list, so a missing, extra or reordered pause fails the case even when the
    // final result is right.
    EXPECT_EQ(local.pauses(), c.pauses);
    // Every attempt carries the same body.
    for (const auto& req : server.requests("probe")) EXPECT_EQ(req.body, R"({"n":1})");
  }
}

// A 401 means "log in again" when the call carried a token, whatever the body holds. Without a
// token there is no session to renew, so the same reply is reported as an ordinary status error,
// with the server's text if there is one.
TEST_F(PostActionTest, Unauthorized) {
  server.set_reply("who", Reply::json({{"error", "токен истёк"}}, 401));
  EXPECT_EQ(post("who", {}, "tok").error(), "__RELOGIN__");
  EXPECT_EQ(post("who").error(), "сервер 401: токен истёк");
  server.set_reply("who", Reply{401, "Unauthorized", "text/plain"});
  EXPECT_EQ(post("who", {}, "tok").error(), "__RELOGIN__");
  EXPECT_EQ(post("who").error(), "сервер вернул 401 (перезапусти app.py?)");
  // None of the four calls above was retried.
  EXPECT_TRUE(sleeper.pauses().empty());
}

// Fixes how a reply becomes a result. A 2xx status with a body that parses is a success, even when
// it says success false, and a 2xx body that does not parse is a parse error. Other statuses
// become an error that quotes the "error" field if it is a string, or else the generic text.
TEST_F(PostActionTest, StatusAndBodyTable) {
  struct Case {
    const char* name;
    Reply reply;
    // When set, the call must succeed with this value and the error field is not looked at.
    std::optional<Json> value;
    std::string error;  // exact, or a prefix when it ends in ": "
  };
  // In the invalid UTF-8 case the bytes FF and FE are each replaced by U+FFFD, which is EF BF BD
  // in UTF-8, so the reply still parses. The "error" value 5 and the array holding "error" show
  // that a string under that key of an object is required for the quoted form.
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
      // Parse errors end in the parser's own words, so they are matched by prefix plus some
      // further text. The status errors are fully determined by the reply and are compared whole.
      if (c.error.ends_with(": ") && c.error.starts_with("разбор")) {
        EXPECT_TRUE(r.error().text.starts_with(c.error)) << r.error();
        EXPECT_GT(r.error().text.size(), c.error.size());
      } else {
        EXPECT_EQ(r.error(), c.error);
      }
    }
  }
  // Neither a parse error nor a status in this table other than 2xx leads to a retry.
  EXPECT_TRUE(sleeper.pauses().empty());
}

TEST_F(PostActionTest, RedirectTargetIsNeverAsked) {
  server.set_reply("moved", Reply{307, "", ""});
  server.set_reply("elsewhere", kOk);
  // The Location header is not ours to send, so the devserver's reply carries none; what
  // matters is that exactly one request reaches the server.
  EXPECT_FALSE(post("moved", {}, "tok", 1).has_value());
  // requests() without a name covers all actions, so a followed redirect would show up here as a
  // second entry.
  EXPECT_EQ(server.requests().size(), 1u);
}

// Makes three calls that differ in token, user id and body, then reads them back from the log in
// the order they were sent.
TEST_F(PostActionTest, HeadersOfEachCall) {
  server.set_reply("plain", kOk);
  // The body is given with "b" first but goes out as {"a":"x","b":2}: the JSON object keeps its
  // keys sorted, so the text sent does not depend on how the caller wrote it.
  ASSERT_TRUE(post("plain", {{"b", 2}, {"a", "x"}}).has_value());
  ASSERT_TRUE(post("plain", Json::object(), "secret-token", -42).has_value());
  ASSERT_TRUE(post("plain", Json::object(), "", 0).has_value());
  const auto log = server.requests("plain");
  // Must hold before the log is indexed below.
  ASSERT_EQ(log.size(), 3u);

  const auto& bare = log[0];
  EXPECT_EQ(bare.header("X-Device-ID"), "dev-1");
  EXPECT_EQ(bare.header("Content-Type"), "application/json");
  // A missing token or user id leaves its header out altogether.
  EXPECT_FALSE(bare.header("X-Session-Token"));
  EXPECT_FALSE(bare.header("X-User-Id"));
  // The client adds no User-Agent of its own.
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
  // The HTTP layer adds headers too, so the list is narrowed to these four before the order is
  // compared. Names are matched with their exact letter case, so a change of case would also fail
  // the test.
  for (const auto& [k, v] : full.headers) {
    if (k == "X-Device-ID" || k == "Content-Type" || k == "X-Session-Token" || k == "X-User-Id") {
      ours.push_back(k);
    }
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"X-Device-ID", "Content-Type", "X-Session-Token",
                                            "X-User-Id"}));

  // An empty token is still sent, as an empty header.
  const auto& empty = log[2];
  EXPECT_EQ(empty.header("X-Session-Token"), "");
  // Zero is sent like any other id: what decides is whether the optional holds a value, not what
  // the value is.
  EXPECT_EQ(empty.header("X-User-Id"), "0");
}

TEST_F(PostActionTest, ActionNamesWithSlashesAndBaseUrlWithoutSlash) {
  server.set_reply("opaque/change_password/upload", kOk);
  std::string base = server.base_url();
  // Relies on the devserver's address ending in a slash. Removing it gives the form a user might
  // configure, and server_base_url has to put it back, or the path would run straight on from the
  // port.
  base.pop_back();
  base_url = base;
  EXPECT_EQ(server_base_url(base), server.base_url());
  ASSERT_TRUE(post("opaque/change_password/upload").has_value());
  // Slashes inside the action name stay path separators and are not percent-encoded.
  EXPECT_EQ(server.requests().at(0).target, "/api/opaque/change_password/upload");
}

// Uses the devserver's own logout action instead of a prepared reply, so the device id, token and
// user id have to match a real session for the first call to succeed.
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

// These requests fail while being built, yet they are reported and retried like a network failure:
// the same prefix and the same four pauses. A caller therefore sees one kind of error whether the
// address is bad or the server is down.
TEST_F(PostActionTest, UnbuildableRequestsAreTransportFailures) {
  struct Case {
    const char* name;
    std::string url;
    std::string device_id;
  };
  // The NUL case passes an explicit length of 5. Built from the plain literal, the string would
  // stop at "dev" and the case would test an ordinary header.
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
    // Starts from plain options because the address is the thing under test and comes from the
    // case.
    PostOptions o;
    o.base_url = c.url;
    o.sleeper = local.sleeper();
    const auto r = post_action(*client, "probe", {}, c.device_id, std::nullopt, std::nullopt, o);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().text.starts_with(kNetworkErrorPrefix)) << r.error();
    EXPECT_EQ(local.pauses(), (std::vector<long>{500, 1000, 1500, 2000}));
  }
  // Two cases use the real server address, so an empty log shows that bad header values are
  // refused before anything is sent.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(PostActionTest, ClosedPort) {
  // Take a port that is free now and will refuse connections.
  uint16_t closed = 0;
  {
    asio::io_context io;
    // Port 0 lets the system choose a free port. The acceptor closes at the end of this block, so
    // nothing is listening there when the call is made.
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed = a.local_endpoint().port();
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(closed) + "/";
  base_url = url;
  const auto r = post("probe");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text.starts_with(kNetworkErrorPrefix)) << r.error();
  // A refused connection uses up the full transport budget.
  EXPECT_EQ(sleeper.pauses(), (std::vector<long>{500, 1000, 1500, 2000}));
}

// The client's timeout covers one attempt, not the whole call: each attempt is cut off after 150
// ms, counts as a transport failure and is followed by the next one.
TEST_F(PostActionTest, ServerThatNeverAnswers) {
  server.set_fault("slow", Fault::hang());
  auto quick = fresh_client(150ms);
  PostOptions o = options();
  o.sleeper = sleeper.sleeper();
  const auto r = post_action(*quick, "slow", {}, "dev-1", std::nullopt, std::nullopt, o);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text.starts_with(kNetworkErrorPrefix)) << r.error();
  EXPECT_EQ(sleeper.pauses(), (std::vector<long>{500, 1000, 1500, 2000}));
  // Four pauses separate five attempts, and each attempt did reach the server.
  EXPECT_EQ(server.requests("slow").size(), 5u);
}

// Once the reply head has arrived, the server has taken the request and may have acted on it, so
// sending it again could do the action twice. The call reports a read error with its own prefix
// instead.
TEST_F(PostActionTest, BodyCutOffIsNotRetried) {
  server.push_fault("cut", Fault::cut_body(200, R"({"success":true,"pad":"0123456789"})"));
  // A retry would meet this good reply and succeed, so a wrong repeat shows up at the first
  // assertion.
  server.set_reply("cut", kOk);
  const auto r = post("cut");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text.starts_with(kReadErrorPrefix)) << r.error();
  EXPECT_EQ(server.requests("cut").size(), 1u);
  EXPECT_TRUE(sleeper.pauses().empty());
}

// The deadline is a point on the steady clock that covers attempts and pauses together, whereas
// the client's timeout starts anew with each attempt.
TEST_F(PostActionTest, DeadlineBoundsTheWholeCall) {
  server.set_fault("slow", Fault::hang());
  PostOptions o;  // real pauses
  const auto start = std::chrono::steady_clock::now();
  o.deadline = start + 400ms;
  const auto r = post_action(*client, "slow", {}, "dev-1", "tok", 1, o);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text.starts_with(kNetworkErrorPrefix)) << r.error();
  // The limit of 3 s leaves a slow machine plenty of room after the 400 ms deadline, and is still
  // less than one full attempt at the fixture's 10 s timeout.
  EXPECT_LT(took, 3s);  // far below the 30 s per attempt the client allows
}

// A stop request must end the attempt in flight and also prevent the retries that a transport
// failure would normally bring.
TEST_F(PostActionTest, StopCancelsAHangingCall) {
  server.set_fault("slow", Fault::hang());
  std::stop_source stop;
  PostOptions o = options();
  o.stop = stop.get_token();
  // Waits for the request to appear in the server's log before stopping, so the stop meets a call
  // that is already waiting for a reply and not one that has yet to start.
  std::thread canceller([&] {
    while (server.requests("slow").empty()) std::this_thread::sleep_for(5ms);
    stop.request_stop();
  });
  const auto r = post_action(*client, "slow", {}, "dev-1", "tok", 1, o);
  // The join comes before the assertions: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable terminates the program.
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text.starts_with(kNetworkErrorPrefix)) << r.error();
  // One request means the stopped call was not tried again.
  EXPECT_EQ(server.requests("slow").size(), 1u);
}

TEST_F(PostActionTest, ConnectionsAreReused) {
  server.set_reply("probe", kOk);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(post("probe").has_value());
  // Five calls one after another through the same client share one connection. A client that
  // opened one per call would give 5 here.
  EXPECT_EQ(server.connection_count(), 1u);
}

// Eight threads make ten calls each through one client. They only count successes, in an atomic,
// and the main thread checks the total of 80 after joining them.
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

// ---- The async operation on the loop ----------------------------------------------------------

class AsyncPostTest : public DevserverTest {
 protected:
  // spawn starts one call on the shared loop; the future holds its outcome.
  // base points a policy at this devserver.
  std::function<std::string()> base() const {
    // The address is copied into the function, so a policy can outlive this call without referring
    // back to the fixture.
    return [url = server.base_url()] { return url; };
  }

  // The call runs on the shared loop while the test thread goes on. An exception that leaves the
  // coroutine is rethrown by get() on the future, as the cancellation test needs; ordinary request
  // failures come back inside the AppResult.
  std::future<AppResult<Json>> spawn(std::string action, Json body, RequestPolicy policy) {
    return asio::co_spawn(rt.loop(),
                          async_post_action(client->async(), std::move(action), std::move(body),
                                            "dev-1", std::nullopt, std::nullopt, std::move(policy)),
                          asio::use_future);
  }

  // post is the blocking call on the same client, to base_url when set, else the devserver.
  AppResult<Json> post(std::string_view action) {
    PostOptions o = options();
    if (base_url) o.base_url = base_url;
    o.sleeper = sleeper.sleeper();
    return post_action(*client, action, Json::object(), "dev-1", std::nullopt, std::nullopt, o);
  }

  RecordingSleeper sleeper;
  std::optional<std::string> base_url;

  // A reference: the fixture uses the loop but neither owns nor stops it.
  Runtime& rt = shared_runtime();
  // Long enough for held requests to survive the waits in these tests. The stalled-server test may
  // poll for 10 s and then wait another 10 s for the quick call, which stays within 30 s.
  std::shared_ptr<HttpClient> client = fresh_client(30s);
};

// Parks 200 calls at the server and checks that waiting costs no thread and blocks nobody else.
// Once released, each call must receive the reply made for its own number.
TEST_F(AsyncPostTest, AStalledServerHoldsNoThread) {
  server.set_fault("stall", Fault::hold());
  // The handler's answer contains the n from the request, so a reply delivered to the wrong call
  // is noticed.
  server.set_handler("stall", [](const orvanta_devserver::LoggedRequest& r) {
    return Reply::json({{"error", "занято " + Json::parse(r.body).at("n").dump()}}, 503);
  });
  server.set_reply("quick", kOk);
  ASSERT_TRUE(post("quick").has_value());  // the loop and the pool are up before counting
  const std::size_t threads_before = thread_count();

  std::vector<std::future<AppResult<Json>>> calls;
  for (int n = 0; n < 200; ++n) calls.push_back(spawn("stall", {{"n", n}}, RequestPolicy{nullptr, std::nullopt, base()}));
  for (int i = 0; i < 1000 && server.held_count("stall") < 200; ++i) std::this_thread::sleep_for(10ms);
  // The thread count below means something only while all 200 are waiting at the same moment.
  ASSERT_EQ(server.held_count("stall"), 200u);

  // Another request gets through while all 200 wait, and nothing grew a thread for them.
  auto quick = spawn("quick", Json::object(), RequestPolicy{nullptr, std::nullopt, base()});
  ASSERT_EQ(quick.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(quick.get(), Json({{"success", true}}));
  // At most, not exactly: a thread that ends in the meantime is no failure.
  EXPECT_LE(thread_count(), threads_before);
  // A zero wait only asks for the state, and a timeout means the call is still open.
  for (auto& c : calls) EXPECT_EQ(c.wait_for(0s), std::future_status::timeout);

  server.release_held("stall");
  for (int n = 0; n < 200; ++n) {
    SCOPED_TRACE(n);
    ASSERT_EQ(calls[static_cast<std::size_t>(n)].wait_for(10s), std::future_status::ready);
    const auto r = calls[static_cast<std::size_t>(n)].get();
    ASSERT_FALSE(r.has_value());
    const std::string error = "занято " + std::to_string(n);
    // For n = 7 the server text is "занято 7" and the message is "сервер 503: занято 7". The error
    // keeps both, along with the code and the status, so callers need not take the message apart.
    EXPECT_EQ(r.error(), (AppError{ErrorCode::Refused, "сервер 503: " + error, 503, error}));
  }
}

// Steps through each pause on a clock the test moves by hand. That pins the exact length of the
// pauses and the moment of the next request without any real waiting.
TEST_F(AsyncPostTest, RetryPausesOnTheTestClock) {
  struct Case {
    const char* name;
    Fault fault;
    int failures;
    std::vector<long> pauses;
    ErrorCode code;
    std::string text;  // exact, or a prefix for the network error
  };
  const std::vector<Case> cases{
      {"seven 429", Fault::status_reply(429, R"({"error":"часто"})"), 7,
       {300, 600, 900, 1200, 1500, 1800}, ErrorCode::Refused, "сервер 429: часто"},
      {"five transport failures", Fault::drop(), 5, {500, 1000, 1500, 2000}, ErrorCode::Network,
       std::string(kNetworkErrorPrefix)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_faults();
    // The request counts below start from zero in each case.
    server.clear_requests();
    for (int i = 0; i < c.failures; ++i) server.push_fault("probe", c.fault);
    auto clock = std::make_shared<ManualPauseClock>();
    auto call = spawn("probe", Json::object(), RequestPolicy{clock, std::nullopt, base()});
    // In round k the call has made k + 1 requests and waits in pause k. For the first 429 the
    // clock moves 299 ms, the call must still be waiting, and one more millisecond lets it go on.
    for (std::size_t k = 0; k < c.pauses.size(); ++k) {
      // The call waits on the clock, with nothing sleeping, until the test moves it.
      ASSERT_TRUE(clock->wait_until_waiting(1));
      EXPECT_EQ(clock->pauses().back(), c.pauses[k]);
      EXPECT_EQ(server.requests("probe").size(), k + 1);
      EXPECT_EQ(call.wait_for(0s), std::future_status::timeout);
      clock->advance(std::chrono::milliseconds(c.pauses[k] - 1));
      EXPECT_EQ(clock->waiting(), 1u);  // not over a millisecond early
      clock->advance(1ms);
    }
    ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
    const auto r = call.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_TRUE(r.error().text.starts_with(c.text)) << r.error().text;
    EXPECT_EQ(clock->pauses(), c.pauses);
    // Gives 7 requests for the 429 case and 5 for the transport case.
    EXPECT_EQ(server.requests("probe").size(), c.pauses.size() + 1);
  }
}

TEST_F(AsyncPostTest, ErrorCodesOfEachOutcome) {
  server.set_reply("parse", Reply{200, "<html>", "text/html"});
  server.set_reply("who", Reply::json({{"error", "токен истёк"}}, 401));
  server.push_fault("cut", Fault::cut_body(200, R"({"success":true,"pad":"0123456789"})"));
  server.set_reply("fine", Reply{200, "[1]", "application/json"});
  // Each run gets a fresh clock built with true, which the test never has to advance. The token is
  // a parameter because it decides how a 401 is reported.
  const auto run = [&](std::string action, std::optional<std::string> token) {
    auto clock = std::make_shared<ManualPauseClock>(true);
    return rt.block_on(async_post_action(client->async(), std::move(action), Json::object(),
                                         "dev-1", std::move(token), 7,
                                         RequestPolicy{clock, std::nullopt, base()}));
  };
  EXPECT_EQ(run("fine", "tok"), Json::array({1}));
  EXPECT_EQ(run("parse", "tok").error().code, ErrorCode::Parse);
  EXPECT_TRUE(run("parse", "tok").error().text.starts_with(kParseErrorPrefix));
  // A relogin error carries neither the status nor the server's text, though the reply had both.
  // Without a token, the next check gets both from the same reply.
  EXPECT_EQ(run("who", "tok").error(), (AppError{ErrorCode::Relogin, "__RELOGIN__", 0, {}}));
  EXPECT_EQ(run("who", std::nullopt).error(),
            (AppError{ErrorCode::Refused, "сервер 401: токен истёк", 401, "токен истёк"}));
  // The result is kept because the cut was pushed once: a second run would get a different reply.
  const auto cut = run("cut", "tok");
  EXPECT_EQ(cut.error().code, ErrorCode::Read);
  EXPECT_TRUE(cut.error().text.starts_with(kReadErrorPrefix));
}

// The policy's address and timeout are used in place of the client's own. The timeout applies to
// each attempt, so the hanging action is still tried five times.
TEST_F(AsyncPostTest, PolicySetsTheBaseUrlAndTheTimeoutOfEveryRequest) {
  server.set_reply("probe", kOk);
  server.set_fault("slow", Fault::hang());
  auto clock = std::make_shared<ManualPauseClock>(true);
  const RequestPolicy policy{clock, 100ms, [url = server.base_url()] { return url; }};
  EXPECT_EQ(rt.block_on(async_post_action(client->async(), "probe", {}, "dev-1", std::nullopt,
                                          std::nullopt, policy)),
            Json({{"success", true}}));
  const auto start = std::chrono::steady_clock::now();
  const auto slow = rt.block_on(
      async_post_action(client->async(), "slow", {}, "dev-1", std::nullopt, std::nullopt, policy));
  EXPECT_EQ(slow.error().code, ErrorCode::Network);
  EXPECT_EQ(server.requests("slow").size(), 5u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // five attempts of 100 ms, not 30 s
}

TEST_F(AsyncPostTest, FanOutKeepsTheBoundAtTheServer) {
  // The delay makes calls overlap at the server. If replies were instant, the peak might never
  // reach the bound.
  server.set_fault("fan", Fault::delay_by(20ms));
  server.set_handler("fan", [](const orvanta_devserver::LoggedRequest& r) {
    return Reply::json({{"echo", Json::parse(r.body).at("n")}});
  });
  std::vector<int> items(50);
  std::iota(items.begin(), items.end(), 0);
  auto& async = client->async();
  // The lambda refers to locals of the test, which is fine because block_on returns only after the
  // whole fan-out has finished.
  const auto results = rt.block_on(for_each_bounded(
      items, 8, [&](int n) { return async_post_action(async, "fan", {{"n", n}}, "dev-1",
                                                      std::nullopt, std::nullopt,
                                                      RequestPolicy{nullptr, std::nullopt, base()}); }));
  ASSERT_EQ(results.size(), 50u);
  // Results stand in the order of the items, not in the order in which replies came in.
  for (int n = 0; n < 50; ++n) EXPECT_EQ(results[static_cast<std::size_t>(n)], Json({{"echo", n}}));
  // Exactly 8 shows both that the bound holds and that it is fully used.
  EXPECT_EQ(server.peak_in_flight("fan"), 8u);
  EXPECT_EQ(server.requests("fan").size(), 50u);
}

// An outer item keeps its place while its inner calls run, so the inner fan-out must have a bound
// of its own. If both drew on one limit, the outer items could take all the places and wait for
// ever.
TEST_F(AsyncPostTest, NestedFanOutsAgainstTheServerFinish) {
  server.set_fault("fan", Fault::delay_by(5ms));
  server.set_handler("fan", [](const orvanta_devserver::LoggedRequest& r) {
    return Reply::json(Json::parse(r.body).at("n"));
  });
  const std::vector<int> outer{1, 2, 3, 4, 5};
  const std::vector<int> inner{1, 2, 3, 4};
  auto& async = client->async();
  const auto sums = rt.block_on(for_each_bounded(outer, 3, [&](int o) -> asio::awaitable<int> {
    // The inner lambda takes o by value and the rest by reference. The references stay good
    // because the coroutine waits here for the inner calls.
    auto replies = co_await for_each_bounded(inner, 2, [&, o](int i) {
      return async_post_action(async, "fan", {{"n", o * i}}, "dev-1", std::nullopt, std::nullopt,
                               RequestPolicy{nullptr, std::nullopt, base()});
    });
    int sum = 0;
    // A failed call adds -1000, which no set of good replies can hide. With o = 1 and a failure at
    // i = 4 the sum is 6 - 1000 = -994 instead of 10.
    for (const auto& r : replies) sum += r ? r->get<int>() : -1000;
    co_return sum;
  }));
  // Each sum is o * (1 + 2 + 3 + 4), that is 10 * o.
  EXPECT_EQ(sums, (std::vector<int>{10, 20, 30, 40, 50}));
  // Three outer items with two inner calls each give at most 6 at once. Timing decides whether the
  // peak is reached, so this is an upper limit only.
  EXPECT_LE(server.peak_in_flight("fan"), 6u);
}

TEST_F(AsyncPostTest, CancellingAFanOutStopsTheRest) {
  server.set_fault("fan", Fault::hold());
  server.set_reply("fan", kOk);
  std::vector<int> items(50);
  auto& async = client->async();
  // Declared before the operation starts and alive until the end of the test, since the operation
  // holds a slot of this signal.
  asio::cancellation_signal cancel;
  auto done = asio::co_spawn(
      rt.loop(),
      for_each_bounded(items, 8,
                       [&](int) {
                         return async_post_action(async, "fan", {}, "dev-1", std::nullopt,
                                                  std::nullopt, RequestPolicy{nullptr, std::nullopt, base()});
                       }),
      asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  for (int i = 0; i < 1000 && server.held_count("fan") < 8; ++i) std::this_thread::sleep_for(5ms);
  // The bound is full now: 8 calls wait at the server and 42 items have not started.
  ASSERT_EQ(server.held_count("fan"), 8u);
  // The signal is emitted on the loop, not from the test thread, because a cancellation signal may
  // not be used at the same time as the operation it is tied to.
  asio::post(rt.loop(), [&] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  // Cancelling the fan-out as a whole surfaces as an exception and not as an error in the results.
  EXPECT_THROW(done.get(), asio::system_error);
  // The held calls were cut off by the client: releasing them starts nothing new.
  server.release_held("fan");
  // Gives a wrongly started item time to reach the server before the count is read.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server.requests("fan").size(), 8u);
}

// A caller on a loop of its own may end that loop as soon as it has the reply: the client's
// loop must hold nothing of the caller's by then (the sanitizer sees any touch after).
TEST_F(AsyncPostTest, ACallersLoopMayEndRightAfterTheReply) {
  server.set_reply("probe", kOk);
  // A touch after the end depends on timing, so the short sequence is repeated many times to give
  // it a chance to happen.
  for (int n = 0; n < 300; ++n) {
    SCOPED_TRACE(n);
    auto caller = std::make_unique<Runtime>(1);
    const auto r = caller->block_on(async_post_action(client->async(), "probe", {}, "dev-1", std::nullopt,
                                                      std::nullopt, RequestPolicy{nullptr, std::nullopt, base()}));
    // The loop goes before the result is checked, leaving as little time as possible between the
    // reply and its end.
    caller.reset();
    ASSERT_EQ(r, Json({{"success", true}}));
  }
}

// A client whose last holder is a handler the loop never ran goes when that loop shuts down;
// the sanitizer's leak check at exit fails the test otherwise.
TEST(AsyncHttpClientLife, TheLastHolderDroppedAsTheLoopShutsDownFreesTheClient) {
  auto loop = std::make_unique<Runtime>(1);
  auto client = AsyncHttpClient::build(loop->loop(), {});
  ASSERT_TRUE(client.has_value());
  auto& context = loop->loop().context();
  // The loop is kept busy until it is told to stop, so the holder after it never runs.
  asio::post(loop->loop(), [&context] {
    while (!context.stopped()) std::this_thread::yield();
  });
  // The client is moved into the handler, so the test's own variable no longer keeps it alive. The
  // handler is queued behind the busy one and becomes the sole holder.
  asio::post(loop->loop(), [held = std::move(*client)] {});
  // Shutting down stops the context, which lets the busy handler return. The queued handler is
  // then destroyed without running, and the client goes with it while the loop itself is being
  // torn down.
  loop.reset();
}

TEST_F(AsyncPostTest, UpperCaseHttpProxyIsRead) {
  // The devserver plays the proxy: it logs the absolute target a proxy receives.
  ::setenv("HTTP_PROXY", server.base_url().c_str(), 1);
  // Names under .invalid never resolve, so a reply can come only by way of the proxy and a direct
  // attempt has to fail.
  base_url = "http://proxied.invalid/";
  const auto via_proxy = post("probe");
  ::setenv("REQUEST_METHOD", "GET", 1);  // a CGI program: HTTP_PROXY is not ours to trust
  // The same client, built before either variable was set, now ignores the proxy: the environment
  // is consulted as calls are made and not once for good.
  const auto cgi = post("probe");
  ::unsetenv("REQUEST_METHOD");
  ::unsetenv("HTTP_PROXY");
  // The checks start after both variables are removed, so a failing ASSERT cannot leave them set
  // for later tests.
  ASSERT_FALSE(via_proxy.has_value());
  EXPECT_EQ(via_proxy.error(), "сервер 404: not found");
  const auto log = server.requests();
  // The 404 is not retried, and the second call left no entry, so it did not go through the proxy.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].target, "http://proxied.invalid/api/probe");
  ASSERT_FALSE(cgi.has_value());
  EXPECT_TRUE(cgi.error().text.starts_with(kNetworkErrorPrefix)) << cgi.error();
}

// A blocking wait on the loop's thread would hold up the very loop that has to carry the request.
// The call notices where it is and returns a network error at once, before anything is sent.
TEST_F(AsyncPostTest, BlockingCallsOnTheLoopFailInsteadOfWaiting) {
  server.set_reply("probe", kOk);
  // The lambda is a temporary, but it lives until the end of this full expression. block_on
  // finishes within it, so the captures stay valid for the coroutine.
  const auto r = rt.block_on([&]() -> asio::awaitable<AppResult<Json>> {
    co_return post_action(*client, "probe", {}, "dev-1", std::nullopt, std::nullopt, options());
  }());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text.starts_with(kNetworkErrorPrefix));
  EXPECT_TRUE(server.requests().empty());
}

// A reply nested deeper than the reader's bound is a reply that does not parse.
TEST_F(PostActionTest, DeepReplyIsAParseError) {
  // nested(2) gives [[1]], which is valid JSON at any depth, so depth is the one reason left to
  // refuse it.
  const auto nested = [](int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') + "1" +
           std::string(static_cast<std::size_t>(depth), ']');
  };
  server.set_reply("deep", Reply::json(Json::object()));
  // A fault with status 200 serves to send a raw body once. At 200000 levels a reader that
  // recursed without a limit could run out of stack.
  server.push_fault("deep", Fault::status_reply(200, nested(200000)));
  const auto deep = post("deep");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().code, ErrorCode::Parse);
  EXPECT_TRUE(deep.error().text.starts_with(kParseErrorPrefix)) << deep.error();
  // A depth of 100 must still be accepted, so the bound lies somewhere between the two.
  server.push_fault("deep", Fault::status_reply(200, nested(100)));
  const auto fine = post("deep");
  ASSERT_TRUE(fine) << fine.error();
  EXPECT_TRUE(fine->is_array());
}

// The "error" field is returned if the reply is an object and the field is a string. In the other
// cases, such as a missing field, a number, an array or null, the caller's fallback comes back,
// which here is often the action name.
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

// Covers the variable being absent, usable and unreadable. It is removed at the start, because the
// surrounding environment may have set it, and again at the end for the tests that follow.
TEST(ServerBaseUrl, EnvironmentRules) {
  ::unsetenv("ORVANTA_SERVER_URL");
  EXPECT_EQ(server_base_url(), std::string(kBuiltinServerUrl));
  EXPECT_TRUE(server_base_url().starts_with("https://"));
  ::setenv("ORVANTA_SERVER_URL", "", 1);
  EXPECT_EQ(server_base_url(), "/");
  ::setenv("ORVANTA_SERVER_URL", "http://h:1/x", 1);
  // The slash is added after whatever path the value has, so action paths can simply be appended.
  EXPECT_EQ(server_base_url(), "http://h:1/x/");
  ::setenv("ORVANTA_SERVER_URL", "http://h\xff/", 1);  // not valid Unicode
  // The byte FF cannot occur in UTF-8. Such a value is treated as if the variable were not set,
  // and is not repaired.
  EXPECT_EQ(server_base_url(), std::string(kBuiltinServerUrl));
  ::unsetenv("ORVANTA_SERVER_URL");
}

}  // namespace
}  // namespace orvanta
