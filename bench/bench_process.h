#pragma once

// What the benchmarks that run a baseline tool beside the program share: a private
// temporary folder, and a command run to its end.
//
//   const auto dir = bench::make_temp_dir("tessaran-download-bench");
//   if (bench::run({"curl", "--silent", url}) != 0) std::abort();

#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace tessaran::bench {

// A new folder "<prefix>.XXXXXX" in the system's temporary folder; aborts when none can be made.
inline std::filesystem::path make_temp_dir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + ".XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

// Runs `args` (the program found on PATH) and waits: its exit status, -1 when it did not exit.
// With `usage`, the child's resource use (its CPU time and peak memory) is put there.
inline int run(const std::vector<std::string>& args, rusage* usage = nullptr) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  rusage ignored{};
  ::wait4(pid, &status, 0, usage != nullptr ? usage : &ignored);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tessaran::bench
