// Runs the world on 127.0.0.1 until SIGINT or SIGTERM: every host of a world build,
// its state kept in the folder given by --dir.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "world.h"

namespace {

std::uint16_t port_argument(const char* text) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  // strtol stops at the first character it cannot use: "abc" leaves end at text, "80x" leaves it
  // on the x, and 65536 fails the range. A number too big for long is clamped to its limit and
  // fails the range too.
  if (end == text || *end != '\0' || value < 0 || value > 65535) {
    std::fprintf(stderr, "not a port: %s\n", text);
    std::exit(2);
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

int main(int argc, char** argv) {
  tessaran::world::WorldOptions options;
  for (int i = 1; i < argc; ++i) {
    // An option that needs a value but comes last falls through to the usage message.
    const bool has_value = i + 1 < argc;
    if (std::strcmp(argv[i], "--dir") == 0 && has_value) {
      options.dir = argv[++i];
    } else if (std::strcmp(argv[i], "--port") == 0 && has_value) {
      options.port = port_argument(argv[++i]);
    } else if (std::strcmp(argv[i], "--proxy-port") == 0 && has_value) {
      options.proxy_port = port_argument(argv[++i]);
    } else if (std::strcmp(argv[i], "--empty") == 0) {
      options.seed = false;
    } else {
      std::fprintf(stderr, "usage: %s --dir DIR [--port N] [--proxy-port N] [--empty]\n", argv[0]);
      return 2;
    }
  }
  if (options.dir.empty()) {
    std::fprintf(stderr, "usage: %s --dir DIR [--port N] [--proxy-port N] [--empty]\n", argv[0]);
    return 2;
  }

  // Block the stop signals before any server thread starts, then wait for one.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // The mask is inherited by each thread started later, so it has to be set before the World is
  // built.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  // The constructor ends the process when it cannot set the world up, so the lines below describe
  // one that is ready.
  tessaran::world::World world(options);
  const auto& info = world.info();
  std::printf("world ready on 127.0.0.1:%u (proxy %u)\n", info.port, info.proxy_port);
  std::printf("  folder:     %s\n", info.dir.c_str());
  std::printf("  world.json: %s\n", info.world_json.c_str());
  std::printf("  try:        curl --cacert %s https://127.0.0.1:%u/__world/state\n", info.ca_file.c_str(), info.port);
  std::printf("  program:    TESSARAN_WORLD=%s build/world/bin/tessaran-desktop\n", info.world_json.c_str());
  std::fflush(stdout);

  int signal = 0;
  // A signal that came during start-up is still pending and is taken here. Returning from main
  // then runs World's destructor, which does the last save; a plain kill would skip it.
  sigwait(&stop, &signal);
  std::printf("world stopping (%s)\n", signal == SIGINT ? "SIGINT" : "SIGTERM");
  std::fflush(stdout);
  return 0;
}
