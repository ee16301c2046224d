// Runs the stand-in product server on 127.0.0.1 until interrupted, with a small
// demo account (one project, nested folders, a few files), and writes the test
// CA it made so a client can trust it.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "product_server.h"

namespace {

// Every folder is added after the project or folder it names as its parent. The nesting runs
// P-demo, F-photos, F-trips, F-empty, and F-empty gets no file, so a client also meets a folder
// with nothing in it.
void seed_demo(tessaran::testing::ProductServer& product) {
  product.add_project("P-demo", "Demo project");
  product.add_folder("F-photos", "Photos", "P-demo");
  product.add_folder("F-trips", "Trips", "F-photos");
  product.add_folder("F-empty", "Empty", "F-trips");
  product.add_folder("F-videos", "Videos", "P-demo");
  // The day is a fixed 0 and one digit, so i = 3 gives 2026-01-03; the pattern holds for i up to
  // 9.
  for (int i = 1; i <= 3; ++i) {
    product.add_file("F-photos", {.name = fmt::format("Photo {}", i),
                                  .created_at = fmt::format("2026-01-0{}T09:00:00.000000Z", i),
                                  .content = fmt::format("photo {} bytes", i)});
  }
  product.add_file("F-trips", {.name = "Harbour", .created_at = "2026-01-05T12:30:00.000000Z"});
  product.add_file(
      "F-videos",
      {.name = "Clip", .created_at = "2026-01-06T08:00:00.000000Z", .tool_file_type = "video", .extension = "mp4"});
}

}  // namespace

int main(int argc, char** argv) {
  std::string ca_path = "product-server-ca.pem";
  bool seed = true;
  for (int i = 1; i < argc; ++i) {
    // When --ca-out is the last argument it has no value, fails this test and ends in the usage
    // message with exit code 2.
    if (std::strcmp(argv[i], "--ca-out") == 0 && i + 1 < argc) {
      ca_path = argv[++i];
    } else if (std::strcmp(argv[i], "--empty") == 0) {
      seed = false;
    } else {
      std::fprintf(stderr, "usage: %s [--ca-out FILE] [--empty]\n", argv[0]);
      return 2;
    }
  }

  // Block the stop signals before any server thread starts, then wait for one.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Threads inherit the mask of the thread that starts them. Unblocked, a signal would end the
  // process by its default action instead of staying pending for sigwait.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  tessaran::testing::ProductServer product;
  if (seed) seed_demo(product);
  {
    // The block closes the stream before the path is printed, so a reader of the output can open
    // the file.
    std::ofstream out(ca_path, std::ios::trunc);
    out << product.http().ca().ca_pem();
    if (!out) {
      std::fprintf(stderr, "could not write the CA to %s\n", ca_path.c_str());
      return 1;
    }
  }
  const std::string base = fmt::format("https://127.0.0.1:{}/app/api", product.port());
  std::printf("stand-in product server listening on 127.0.0.1:%u\n", product.port());
  std::printf("  API base:  %s\n", base.c_str());
  std::printf("  test CA:   %s\n", ca_path.c_str());
  std::printf("  try:       curl --cacert %s '%s/projects/folders/projects?per_page=50&page=1'\n", ca_path.c_str(),
              base.c_str());
  std::printf("  program:   TESSARAN_API_BASE=%s\n", base.c_str());
  // Output to a pipe is held in a buffer, so without this a waiting script would see nothing until
  // exit.
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stop, &signal);
  std::printf("stopping (%s)\n", signal == SIGINT ? "SIGINT" : "SIGTERM");
  return 0;
}
