#pragma once

// What the benchmarks that start the whole program under Xvfb share with their WebKitGTK
// baseline: the environment of a fresh start, and the processes a start left running.

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "temp_home.h"

namespace tessaran::bench {

// A start with an empty home, nothing leaving the machine and no session bus.
inline std::vector<std::string> fresh_environment(const testing::TempHome& home, const std::string& display) {
  std::vector<std::string> env = {
      "HOME=" + home.root().string(), "XDG_CONFIG_HOME=" + home.config_home().string(),
      "XDG_STATE_HOME=" + home.state_home().string(), "XDG_DATA_HOME=" + home.data_home().string(),
      "XDG_CACHE_HOME=" + home.cache_home().string(), "XDG_RUNTIME_DIR=" + home.runtime_dir().string(),
      "DISPLAY=" + display, "GDK_BACKEND=x11", "NO_AT_BRIDGE=1", "PATH=/usr/bin:/bin",
      "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home.runtime_dir() / "no-bus").string(),
      // Nothing leaves the machine: the product tab and reports meet a closed port.
      "HTTP_PROXY=http://127.0.0.1:9", "HTTPS_PROXY=http://127.0.0.1:9"};
  if (geteuid() == 0) env.push_back("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1");
  return env;
}

// One process of a start: the program itself or one of its descendants (WebKit's web and
// network processes).
struct ProcessUse {
  pid_t pid = 0;
  std::string name;            // /proc/<pid>/comm
  long private_dirty_kib = 0;  // smaps_rollup's Private_Dirty
  double started_ms = 0;       // after the root process started
};

namespace detail {

// Fields of /proc/<pid>/stat after the command: state is field 3.
inline bool read_stat(pid_t pid, pid_t* parent, unsigned long long* start_ticks) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(in, text);
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> values;
  for (std::string value; fields >> value;) values.push_back(value);
  // values[0] is field 3 (state); ppid is field 4, starttime field 22.
  if (values.size() < 20) return false;
  *parent = static_cast<pid_t>(std::atol(values[1].c_str()));
  *start_ticks = std::strtoull(values[19].c_str(), nullptr, 10);
  return true;
}

inline long private_dirty_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Private_Dirty:", 0) == 0) return std::atol(line.c_str() + 14);
  }
  return -1;
}

inline std::string comm(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

}  // namespace detail

// `root` and every live descendant, root first, then in the order they started.
inline std::vector<ProcessUse> process_tree(pid_t root) {
  struct Entry {
    pid_t pid;
    pid_t parent;
    unsigned long long start;
  };
  std::vector<Entry> all;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(proc)) {
      const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
      if (pid <= 0) continue;
      Entry e{pid, 0, 0};
      if (detail::read_stat(pid, &e.parent, &e.start)) all.push_back(e);
    }
    ::closedir(proc);
  }
  std::vector<Entry> tree;
  for (const auto& e : all) {
    if (e.pid == root) tree.push_back(e);
  }
  if (tree.empty()) return {};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (const auto& e : all) {
      if (e.parent == tree[i].pid) tree.push_back(e);
    }
  }
  std::sort(tree.begin() + 1, tree.end(), [](const Entry& a, const Entry& b) { return a.start < b.start; });
  const double tick_ms = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::vector<ProcessUse> out;
  for (const auto& e : tree) {
    out.push_back({e.pid, detail::comm(e.pid), detail::private_dirty_kib(e.pid),
                   static_cast<double>(e.start - tree[0].start) * tick_ms});
  }
  return out;
}

}  // namespace tessaran::bench
