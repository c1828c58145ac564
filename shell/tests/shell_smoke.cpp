// The real shell under a virtual X server: it shows the start page from the asset table, which
// leads to the login page when nobody can log in by itself, answers a bridge call, keeps the bridge out of link windows, refuses what it must refuse,
// serves media with Range, speaks Russian in Qt's own texts and the engine's, answers each call
// only in the page load that made it, and ends with exit code 0 through the tray's "quit" with
// link windows open.
#include "orvanta_devserver/server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

struct Outcome {
  int exit_code = -1;
  std::string out;
};

// run_shell starts the shell with the probe and collects its output (its error output, where
// the pages' console lines go, into `errors`); kills it after the limit.
Outcome run_shell(const fs::path& data_home, const fs::path& probe, const std::string& server,
                  const fs::path& errors) {
  int pipe_fd[2];
  if (::pipe(pipe_fd) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fd[1], 1);
    if (FILE* err = std::fopen(errors.c_str(), "w")) ::dup2(::fileno(err), 2);
    ::close(pipe_fd[0]);
    ::close(pipe_fd[1]);
    ::setpgid(0, 0);
    ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (data_home / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (data_home / "cache").c_str(), 1);
    ::setenv("ORVANTA_SERVER_URL", server.c_str(), 1);
    ::setenv("ORVANTA_SHELL_PROBE", probe.c_str(), 1);
    ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    // Without a session bus libdbus would start one by forking inside a threaded process.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 0);
    ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu", 1);
    // The engine's own allocations (leaks, sized deletes) are not ours to audit. Freed blocks
    // are scrubbed, so that a read of one from code the sanitizer does not see (the standard
    // library's tree walk) crashes too.
    ::setenv("ASAN_OPTIONS", "detect_leaks=0:new_delete_type_mismatch=0:max_free_fill_size=4096", 1);
    ::execl(ORVANTA_SHELL_PATH, ORVANTA_SHELL_PATH, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipe_fd[1]);
  Outcome o;
  std::thread killer([pid] {
    for (int i = 0; i < 1200; ++i) {
      if (::kill(pid, 0) != 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(-pid, SIGKILL);
  });
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipe_fd[0], buf, sizeof buf)) > 0) o.out.append(buf, std::size_t(n));
  ::close(pipe_fd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  killer.join();
  o.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return o;
}

TEST(ShellSmoke, StartsAnswersRefusesAndQuits) {
  orvanta_devserver::Server server;
  server.start();
  std::string tmpl = (fs::temp_directory_path() / "orvanta-smoke-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path home = tmpl;
  const fs::path media = home / "com.orvanta.messenger/crypto/alice/devices/d1/media";
  fs::create_directories(media);
  std::ofstream(media / "5_clip.bin") << "0123456789abcdef";
  std::ofstream(home / "secret.txt") << "secret";

  // A call of the login page is held at the server while the page moves on to the registration
  // page, whose own calls are held too; the first page's answer then comes back before theirs.
  server.create_user_session("taken");
  server.set_reply("opaque/register/start",
                   orvanta_devserver::Reply::json({{"error", "answer for the first page"}}, 409));
  server.set_reply("opaque/login/start",
                   orvanta_devserver::Reply::json({{"error", "answer for the second page"}}, 409));
  server.push_fault("opaque/register/start", orvanta_devserver::Fault::hold());
  server.set_fault("opaque/login/start", orvanta_devserver::Fault::hold());
  constexpr int kSecondPageCalls = 5;
  std::atomic<bool> done{false};
  std::thread releaser([&] {
    auto wait_until = [&](auto ready) {
      while (!done && !ready()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };
    wait_until([&] {
      return server.held_count("opaque/register/start") == 1 &&
             server.held_count("opaque/login/start") == std::size_t(kSecondPageCalls);
    });
    server.release_held("opaque/register/start");
    wait_until([&] { return server.in_flight("opaque/register/start") == 0; });
    server.set_fault("opaque/login/start", std::nullopt);
    server.release_held("opaque/login/start");
  });

  const std::string probe_js = R"JS(
if (sessionStorage.getItem('probe_stage') === 'second') {
  history.back();  // refused: the report below still comes from this page
  const calls = [];
  for (let i = 0; i < SECOND_PAGE_CALLS; ++i) {
    calls.push(shellBridge.invoke('login', { login: 'nobody-here', password: 'pw' })
      .then((v) => 'resolved ' + JSON.stringify(v), (e) => String(e)));
  }
  const first = JSON.parse(sessionStorage.getItem('probe_first'));
  first.second_url = location.href;
  first.second_calls = await Promise.all(calls);
  return first;
}
// Calls made as the page leaves: the channel answers them in the next page.
window.addEventListener('pagehide', function () {
  for (let i = 0; i < 20; ++i) shellBridge.invoke('current_user').catch(() => {});
});
// Held at the server until the next page's calls are waiting too.
shellBridge.invoke('register', { login: 'taken', username: '', password: 'pw' }).catch(() => {});
const out = {};
out.title = document.title;
out.url = location.href;
out.brand = document.querySelector('h1') ? document.querySelector('h1').textContent : null;
out.qt = typeof window.qt;
out.current_user = await shellBridge.invoke('current_user');
try { await shellBridge.invoke('no_such_command'); out.unknown = 'resolved'; }
catch (e) { out.unknown = String(e); }
try { await shellBridge.openExternal('javascript:alert(1)'); out.javascript = 'opened'; }
catch (e) { out.javascript = 'refused: ' + e; }
try { await shellBridge.openExternal('https://example.com/'); out.https = 'opened'; }
catch (e) { out.https = 'refused: ' + e; }
try { await shellBridge.openWindow('file:///etc/passwd'); out.file_window = 'opened'; }
catch (e) { out.file_window = 'refused'; }
function xhr(url, range) {
  return new Promise(function (resolve) {
    const r = new XMLHttpRequest();
    r.open('GET', url);
    if (range) r.setRequestHeader('Range', range);
    r.onload = function () { resolve({ status: r.status, body: r.responseText }); };
    r.onerror = function () { resolve({ status: 'error' }); };
    r.send();
  });
}
out.range = await xhr(shellBridge.assetUrl(MEDIA), 'bytes=2-5');
out.whole = await xhr(shellBridge.assetUrl(MEDIA));
out.outside = await xhr(shellBridge.assetUrl(SECRET));
out.dotdot = await xhr(shellBridge.assetUrl(MEDIA_DIR + '/../../../../../../secret.txt'));
out.window = await shellBridge.openWindow(SERVER + 'api/nothing', { label: 'browser_1' });
out.window2 = await shellBridge.openWindow(SERVER + 'api/nothing2', { label: 'browser_2' });
// Windows the page does not name, opened at once: each gets a label of its own.
out.unnamed = await Promise.all([shellBridge.openWindow(SERVER + 'api/nothing3'),
                                 shellBridge.openWindow(SERVER + 'api/nothing4')]);
window.open(SERVER + 'api/nothing5');
// A page whose scripts try to start the mail program; only the shell's real click may.
out.mail_window = await shellBridge.openWindow(SERVER + 'api/mail_page', { label: 'browser_mail' });
out.notify_permission = await shellBridge.notify.requestPermission();
shellBridge.notify('Orvanta', { body: 'Новое сообщение' });
out.clipboard = await navigator.clipboard.writeText('x').then(() => 'ok', (e) => String(e));
out.language = navigator.language;
out.date = new Date(2024, 0, 5).toLocaleDateString(undefined, { month: 'long', day: 'numeric' });
sessionStorage.setItem('probe_first', JSON.stringify(out));
sessionStorage.setItem('probe_stage', 'second');
location.href = 'reg_wind1.html';
await new Promise(() => {});  // the next page reports
)JS";
  server.set_fault("mail_page", orvanta_devserver::Fault::status_reply(200, R"HTML(<!DOCTYPE html>
<a id="probe-click" href="mailto:clicked@example.com" style="display:block;padding:40px">mail</a>
<a id="scripted" href="mailto:scripted-click@example.com">mail</a>
<script>
setTimeout(function () { location.href = 'mailto:timer@example.com'; }, 20);
setTimeout(function () { document.getElementById('scripted').click(); }, 40);
setTimeout(function () { window.open('tel:+100'); }, 60);
</script>)HTML", "text/html; charset=utf-8"));

  const fs::path probe = home / "probe.js";
  std::ofstream(probe) << "const MEDIA = " << Json((media / "5_clip.bin").string()).dump()
                       << ";\nconst MEDIA_DIR = " << Json(media.string()).dump()
                       << ";\nconst SECRET = " << Json((home / "secret.txt").string()).dump()
                       << ";\nconst SERVER = " << Json(server.base_url()).dump()
                       << ";\nconst SECOND_PAGE_CALLS = " << kSecondPageCalls << ";\n"
                       << probe_js;

  const fs::path errors = home / "stderr.txt";
  const auto o = run_shell(home, probe, server.base_url(), errors);
  std::string console;
  {
    std::ifstream in(errors);
    console.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  done = true;
  releaser.join();
  EXPECT_EQ(o.exit_code, 0) << o.out;
  EXPECT_NE(o.out.find("page-loaded 1"), std::string::npos) << o.out;
  const auto at = o.out.find("probe ");
  ASSERT_NE(at, std::string::npos) << o.out;
  const Json report = Json::parse(o.out.substr(at + 6, o.out.find('\n', at) - at - 6));
  const Json& m = report["main"];
  SCOPED_TRACE(report.dump(2));
  EXPECT_EQ(m["title"], "Orvanta - Вход");
  EXPECT_EQ(m["url"], "app://localhost/log_wind1.html");
  EXPECT_EQ(m["brand"], "Orvanta");
  EXPECT_EQ(m["qt"], "undefined");  // the channel's transport is not the page's
  EXPECT_TRUE(m["current_user"].is_null());
  EXPECT_EQ(m["unknown"], "command no_such_command not found");
  EXPECT_TRUE(m["javascript"].get<std::string>().starts_with("refused")) << m["javascript"];
  EXPECT_EQ(m["https"], "opened");
  EXPECT_EQ(m["file_window"], "refused");
  EXPECT_EQ(m["range"]["status"], 206);
  EXPECT_EQ(m["range"]["body"], "2345");
  EXPECT_EQ(m["whole"]["status"], 200);
  EXPECT_EQ(m["whole"]["body"], "0123456789abcdef");
  EXPECT_EQ(m["outside"]["status"], "error");
  EXPECT_EQ(m["dotdot"]["status"], "error");
  EXPECT_EQ(m["window"], "browser_1");
  EXPECT_EQ(m["window2"], "browser_2");
  EXPECT_EQ(m["notify_permission"], "granted");  // the app's own origin
  EXPECT_EQ(m["clipboard"], "ok");
  // The link windows loaded the outside pages and have no way to the back end; every window
  // has a label of its own, also those opened at the same moment.
  const Json unnamed = m.value("unnamed", Json::array());
  ASSERT_EQ(unnamed.size(), 2u);
  EXPECT_NE(unnamed[0], unnamed[1]);
  const Json windows = report.value("link_windows", Json::object());
  EXPECT_EQ(windows.size(), 6u) << windows.dump();
  for (const auto& [label, w] : windows.items()) {
    EXPECT_TRUE(label.starts_with("browser_")) << label;
    EXPECT_EQ(w.value("shellBridge", ""), "undefined") << label;
    EXPECT_EQ(w.value("qt", ""), "undefined") << label;
    EXPECT_TRUE(w.value("url", "").starts_with(server.base_url())) << w;
  }
  for (const Json& label : unnamed) EXPECT_TRUE(windows.contains(label.get<std::string>())) << label;
  // Only the user's click started the mail program: not the page's timer, its a.click(), or
  // its window.open of a phone link.
  EXPECT_EQ(m.value("mail_window", ""), "browser_mail");
  EXPECT_EQ(report.value("shell", Json::object()).value("handed_off", Json()),
            Json::array({"mailto:clicked@example.com"}));
  // Answers the channel gave to the calls of a page that had left reached no page's callbacks.
  EXPECT_EQ(console.find("execCallbacks"), std::string::npos) << console;
  // Qt's dialogs and the engine speak Russian.
  const Json shell = report.value("shell", Json::object());
  EXPECT_EQ(shell.value("save_as", ""), "Сохранить как");
  EXPECT_EQ(shell.value("cancel", ""), "Отмена");
  EXPECT_TRUE(m.value("language", "").starts_with("ru")) << m["language"];
  EXPECT_EQ(m.value("date", ""), "5 января");
  // A right click on the heading shows no menu of the engine's; one on a text field shows the
  // Russian edit menu.
  EXPECT_EQ(shell.value("menus", Json()),
            Json::parse(R"([[], ["Вырезать", "Копировать", "Вставить", "Выделить всё"]])"));
  // The history never moves the app's pages, and the first page's late answer resolved none of
  // the next page's calls.
  EXPECT_EQ(m["second_url"], "app://localhost/reg_wind1.html");
  const Json calls = m.value("second_calls", Json::array());
  ASSERT_EQ(calls.size(), std::size_t(kSecondPageCalls));
  for (const Json& c : calls) EXPECT_EQ(c, "сервер 409: answer for the second page");
  // Nobody was logged in: quitting sent nothing.
  EXPECT_TRUE(server.requests("logout_current").empty());
  server.stop();
  fs::remove_all(home);
}

}  // namespace
