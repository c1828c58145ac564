// orvanta-devserver [--port N]: runs the development server on 127.0.0.1 until interrupted.
#include "orvanta_devserver/server.hpp"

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
      const long v = std::strtol(argv[++i], nullptr, 10);
      if (v < 0 || v > 65535) {
        std::cerr << "orvanta-devserver: bad port\n";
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

  orvanta_devserver::Server server;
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
