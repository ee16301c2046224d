#include "tray.h"

#include <regex>
#include <sstream>

namespace tessaran::journeys {

namespace {

const std::string kItemRoot = "/org/ayatana/NotificationItem";

std::vector<std::string> matches(const std::string& text, const std::regex& pattern) {
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1].str());
  }
  return out;
}

// The bus connection of the process: its unique name.
std::string connection_of(const Desktop& desktop, pid_t program) {
  const auto names =
      desktop.run({"/usr/bin/gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                   "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.ListNames"});
  for (const auto& name : matches(names.out, std::regex("'(:[0-9.]+)'"))) {
    const auto pid =
        desktop.run({"/usr/bin/gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                     "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID", name});
    if (pid.out.find("(uint32 " + std::to_string(program) + ",)") != std::string::npos) return name;
  }
  return {};
}

}  // namespace

std::vector<std::string> tray_menu_labels(const Desktop& desktop, pid_t program) {
  const std::string name = connection_of(desktop, program);
  if (name.empty()) return {};
  const auto nodes = desktop.run(
      {"/usr/bin/gdbus", "introspect", "--session", "--dest", name, "--object-path", kItemRoot, "--only-properties"});

  for (const auto& node : matches(nodes.out, std::regex("node ([A-Za-z0-9_]+) "))) {
    const auto layout = desktop.run({"/usr/bin/gdbus", "call", "--session", "--dest", name, "--object-path",
                                     kItemRoot + "/" + node + "/Menu", "--method", "com.canonical.dbusmenu.GetLayout",
                                     "0", "10", "@as []"});
    if (layout.status != 0) continue;
    // gdbus prints strings in single quotes, with \' and \\ escaped.
    std::vector<std::string> labels;
    for (auto label : matches(layout.out, std::regex(R"('label': <'((?:[^'\\]|\\.)*)'>)"))) {
      std::string plain;
      for (std::size_t i = 0; i < label.size(); ++i) {
        if (label[i] == '\\' && i + 1 < label.size()) ++i;
        plain += label[i];
      }
      labels.push_back(plain);
    }
    if (!labels.empty()) return labels;
  }
  return {};
}

}  // namespace tessaran::journeys
