// orvanta-devserver [--port N]: runs the development server on 127.0.0.1 until interrupted.
#include "orvanta_devserver/server.hpp"

#include <malloc.h>

#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  uint16_t port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      // The whole text must be a number: "abc" or "80x" is refused, not read as 0 (any port).
      const std::string text = argv[++i];
      unsigned v = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v > 65535) {
        std::cerr << "orvanta-devserver: bad port: " << text << "\n";
        return 2;
      }
      port = static_cast<uint16_t>(v);
    } else {
      std::cerr << "usage: orvanta-devserver [--port N]\n";
      return 2;
    }
  }

  // Block the stop signals before any thread starts, then wait for one here.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // Large request bodies (file chunks) reuse the heap instead of fresh mappings every time.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);

  orvanta_devserver::Server server;
  // Nothing outside this process can read the request log; kept, it would hold every body.
  server.keep_request_log(false);
  try {
    server.start(port);
  } catch (const std::exception& e) {
    std::cerr << "orvanta-devserver: " << e.what() << "\n";
    return 1;
  }
  std::cout << "orvanta-devserver listening on " << server.base_url() << std::endl;

  int sig = 0;
  sigwait(&signals, &sig);
  server.stop();
  return 0;
}
