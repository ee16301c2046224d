#pragma once

// This process's threads by the name the OS knows them by (the first 15 bytes of a named
// thread's name).

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace tessaran::testing {

inline int threads_named(const std::string& name) {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

// Every thread of this process, counted by name.
inline std::map<std::string, int> thread_names() {
  std::map<std::string, int> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line)) ++names[line];
  }
  return names;
}

}  // namespace tessaran::testing
