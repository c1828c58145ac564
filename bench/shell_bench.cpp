// The desktop shell against a bare QWebEngineView that loads the same page from the same asset
// table (shell_bare.cpp): time from starting the process to the first page loaded, and resident
// memory once idle (the process and the engine's helper processes together). Needs an X
// server: bench/run starts it under xvfb-run.
#include "ratio.hpp"

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

// Workspace is the data home the shell runs in, kept across runs as a real installation's is.
struct Workspace {
  Workspace() {
    std::string tmpl = (fs::temp_directory_path() / "orvanta-shell-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    home = tmpl;
    probe = home / "idle.js";
    std::ofstream(probe) << "await new Promise(function () {});\n";
  }
  ~Workspace() { fs::remove_all(home); }
  fs::path home, probe;
};

Workspace& workspace() {
  static Workspace w;
  return w;
}

struct Child {
  pid_t pid = -1;
  int out = -1;
};

Child spawn(const char* path) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    ::setpgid(0, 0);
    const auto& w = workspace();
    ::setenv("XDG_DATA_HOME", w.home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (w.home / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (w.home / "cache").c_str(), 1);
    ::setenv("ORVANTA_SHELL_PROBE", w.probe.c_str(), 1);
    ::setenv("ORVANTA_SERVER_URL", "http://127.0.0.1:1/", 1);
    ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    // Without a session bus libdbus would start one by forking inside a threaded process.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 0);
    ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu", 1);
    ::execl(path, path, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  return {pid, fds[0]};
}

// wait_loaded reads the child's output until its "page-loaded" line.
bool wait_loaded(const Child& c) {
  std::string seen;
  char buf[512];
  ssize_t n;
  while ((n = ::read(c.out, buf, sizeof buf)) > 0) {
    seen.append(buf, std::size_t(n));
    if (seen.find("page-loaded 1") != std::string::npos) return true;
  }
  return false;
}

void stop(const Child& c) {
  ::kill(-c.pid, SIGKILL);
  ::close(c.out);
  int status;
  ::waitpid(c.pid, &status, 0);
}

// group_rss_kib sums the resident memory of every process in the child's process group.
long group_rss_kib(pid_t group) {
  long total = 0;
  DIR* d = ::opendir("/proc");
  if (!d) return 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream stat("/proc/" + name + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state;
    int ppid, pgrp;
    if (std::sscanf(line.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp != group) continue;
    std::ifstream status("/proc/" + name + "/status");
    while (std::getline(status, line)) {
      if (line.starts_with("VmRSS:")) total += std::atol(line.c_str() + 6);
    }
  }
  ::closedir(d);
  return total;
}

double startup_seconds(const char* path) {
  const auto start = std::chrono::steady_clock::now();
  const Child c = spawn(path);
  const bool ok = wait_loaded(c);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  stop(c);
  return ok ? s : 1e9;
}

long idle_rss_kib(const char* path) {
  const Child c = spawn(path);
  long rss = 0;
  if (wait_loaded(c)) {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    rss = group_rss_kib(c.pid);
  }
  stop(c);
  return rss;
}

// The two programs start in turns, so a change in the machine's load meets both alike; each
// keeps its best time.
void BM_Startup(benchmark::State& state) {
  startup_seconds(ORVANTA_SHELL_PATH);  // first runs: the profile's folders are made, caches warm
  startup_seconds(ORVANTA_BARE_PATH);
  double shell = 1e9, bare = 1e9;
  for (auto _ : state) {
    shell = std::min(shell, startup_seconds(ORVANTA_SHELL_PATH));
    bare = std::min(bare, startup_seconds(ORVANTA_BARE_PATH));
  }
  state.counters["shell_ms"] = shell * 1000;
  state.counters["bare_ms"] = bare * 1000;
  state.counters["ratio"] = shell / bare;
}
BENCHMARK(BM_Startup)->Iterations(8)->Unit(benchmark::kMillisecond);

void BM_IdleRss(benchmark::State& state) {
  long shell = 0, bare = 0;
  for (auto _ : state) {
    shell = idle_rss_kib(ORVANTA_SHELL_PATH);
    bare = idle_rss_kib(ORVANTA_BARE_PATH);
  }
  state.counters["shell_mib"] = double(shell) / 1024;
  state.counters["bare_mib"] = double(bare) / 1024;
  state.counters["ratio"] = bare > 0 ? double(shell) / double(bare) : 1e9;
}
BENCHMARK(BM_IdleRss)->Iterations(1)->Repetitions(2)->Unit(benchmark::kMillisecond);

}  // namespace

ORVANTA_VALUE("shell_startup", "BM_Startup", "ratio", 1.20);
ORVANTA_VALUE("shell_idle_rss", "BM_IdleRss", "ratio", 1.30);
ORVANTA_BENCH_MAIN();
