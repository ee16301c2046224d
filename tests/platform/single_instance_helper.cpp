// One start of the app as far as the single-instance hand-over goes. Usage:
//   app_single_instance_helper <identifier> [args...]
// As the first start it prints "primary", then one JSON line {"cwd","args"} per
// hand-over, and ends after a hand-over that carries "--quit-for-test". As a later
// start it hands over and exits 0 (3 when the hand-over failed).

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/single_instance.h"

using namespace tessaran::platform;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  auto paths = single_instance_paths(argv[1]);
  if (!paths) {
    std::cerr << paths.error() << "\n";
    return 4;
  }
  auto acquired = acquire_single_instance(*paths);
  if (!acquired) {
    std::cerr << acquired.error() << "\n";
    return 4;
  }
  if (auto* second = std::get_if<SecondaryInstance>(&*acquired)) {
    Handover handover{std::filesystem::current_path().string(), {argv[0]}};
    for (int i = 2; i < argc; ++i) handover.args.emplace_back(argv[i]);
    auto handed = second->hand_over(handover);
    if (!handed) std::cerr << handed.error() << "\n";
    return handed ? 0 : 3;
  }
  auto& primary = std::get<std::unique_ptr<PrimaryInstance>>(*acquired);
  std::mutex mutex;
  std::condition_variable quit_cv;
  bool quit = false;
  auto started = primary->start_listening([&](Handover handover, PrimaryInstance::Handled handled) {
    nlohmann::json line{{"cwd", handover.cwd}, {"args", handover.args}};
    std::cout << line.dump() << std::endl;
    for (const auto& arg : handover.args) {
      if (arg == "--quit-for-test") {
        std::lock_guard lock(mutex);
        quit = true;
        quit_cv.notify_all();
      }
    }
    handled();
  });
  if (!started) return 4;
  std::cout << "primary" << std::endl;
  std::unique_lock lock(mutex);
  quit_cv.wait(lock, [&] { return quit; });
  lock.unlock();
  primary.reset();  // joins the listener before the values its callback uses go
  return 0;
}
