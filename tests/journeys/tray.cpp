/*
 * Reads and clicks another process's tray menu by running gdbus and picking its printed replies
 * apart with regular expressions. A process id is first resolved to a bus connection, then to the
 * menu objects under the item root, and each menu's printed layout supplies the labels. Nothing is
 * cached between calls, so every poll sees the current connection, menus and item ids. Reading
 * takes the first menu with labels, while clicking tries each in turn until one accepts.
 */
#include "tray.h"

#include <algorithm>
#include <optional>
#include <regex>
#include <sstream>

namespace tessaran::journeys {

namespace {

const std::string kItemRoot = "/org/ayatana/NotificationItem";

// Collects capture group 1 of each match, in text order, so a pattern passed here needs at least
// one capturing group. Text without a match gives an empty vector.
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
  // The leading colon selects unique names such as ':1.42' and passes over well-known names.
  for (const auto& name : matches(names.out, std::regex("'(:[0-9.]+)'"))) {
    const auto pid =
        desktop.run({"/usr/bin/gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                     "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID", name});
    // The parentheses and comma make the comparison exact: looking for process 123 does not match
    // "(uint32 1234,)". A name that gives no such answer is passed over.
    if (pid.out.find("(uint32 " + std::to_string(program) + ",)") != std::string::npos) return name;
  }
  return {};
}

// gdbus prints strings in single quotes, with \' and \\ escaped.
std::string unquoted(const std::string& label) {
  std::string plain;
  for (std::size_t i = 0; i < label.size(); ++i) {
    // Stepping past the backslash keeps only the character it escapes, so a\\b becomes a\b. A lone
    // backslash at the very end is kept.
    if (label[i] == '\\' && i + 1 < label.size()) ++i;
    plain += label[i];
  }
  return plain;
}

struct TrayMenu {
  std::string connection;
  std::string path;
  std::string layout;  // GetLayout's answer, as gdbus prints it
};

// The item's menus that hold labels (a tray made anew may briefly show its old one beside).
std::vector<TrayMenu> tray_menus(const Desktop& desktop, pid_t program) {
  std::vector<TrayMenu> out;
  const std::string name = connection_of(desktop, program);
  if (name.empty()) return out;
  const auto nodes = desktop.run(
      {"/usr/bin/gdbus", "introspect", "--session", "--dest", name, "--object-path", kItemRoot, "--only-properties"});
  for (const auto& node : matches(nodes.out, std::regex("node ([A-Za-z0-9_]+) "))) {
    const std::string path = kItemRoot + "/" + node + "/Menu";
    // Asks from the root, id 0, down to depth 10; the empty array requests all properties.
    const auto layout = desktop.run({"/usr/bin/gdbus", "call", "--session", "--dest", name, "--object-path", path,
                                     "--method", "com.canonical.dbusmenu.GetLayout", "0", "10", "@as []"});
    // A node without a readable menu is skipped, so the others still count.
    if (layout.status != 0) continue;
    if (layout.out.find("'label'") != std::string::npos) out.push_back(TrayMenu{name, path, layout.out});
  }
  return out;
}

}  // namespace

std::vector<std::string> tray_menu_labels(const Desktop& desktop, pid_t program) {
  const auto menus = tray_menus(desktop, program);
  if (menus.empty()) return {};
  std::vector<std::string> labels;
  // An escaped character is consumed as a pair, so an escaped quote does not end the label. The
  // capture is still escaped, hence the unquoting below.
  for (const auto& label : matches(menus.front().layout, std::regex(R"('label': <'((?:[^'\\]|\\.)*)'>)"))) {
    labels.push_back(unquoted(label));
  }
  return labels;
}

bool wait_for_tray_line(const Desktop& desktop, pid_t program, const std::string& line,
                        std::vector<std::string>& labels, std::chrono::milliseconds limit) {
  return poll_until(
      [&] {
        // Overwritten on every poll, so after a timeout the caller can report the last reading.
        // The line must equal a whole label.
        labels = tray_menu_labels(desktop, program);
        return std::find(labels.begin(), labels.end(), line) != labels.end();
      },
      limit);
}

bool click_tray_item(const Desktop& desktop, pid_t program, const std::string& label) {
  auto call = [&](const TrayMenu& menu, std::vector<std::string> method_and_args) {
    std::vector<std::string> argv = {"/usr/bin/gdbus", "call",          "--session", "--dest",
                                     menu.connection,  "--object-path", menu.path,   "--method"};
    argv.insert(argv.end(), method_and_args.begin(), method_and_args.end());
    return desktop.run(std::move(argv));
  };
  // The menu may be made anew between a reading and the click (its items then have new
  // ids): read and click again, as a host does on LayoutUpdated.
  return poll_until(
      [&] {
        for (const auto& menu : tray_menus(desktop, program)) {
          // A host asks for the menu's latest state before it shows it.
          call(menu, {"com.canonical.dbusmenu.AboutToShow", "0"});
          call(menu, {"com.canonical.dbusmenu.Event", "0", "opened", "<0>", "0"});
          // Read after AboutToShow, which may change the menu. Depth 1 leaves out submenu items,
          // so only top-level ones can match.
          const auto fresh = call(menu, {"com.canonical.dbusmenu.GetLayout", "0", "1", "@as []"});
          // The top level's items: <(id, {properties}, [children])>.
          std::optional<std::string> id;
          // The root is printed without the "<" that wraps each child, so it is not taken for an
          // item.
          const std::regex item(R"(<\((\d+), \{([^}]*)\})");
          for (auto it = std::sregex_iterator(fresh.out.begin(), fresh.out.end(), item); it != std::sregex_iterator();
               ++it) {
            const auto labels = matches((*it)[2].str(), std::regex(R"('label': <'((?:[^'\\]|\\.)*)'>)"));
            // If several items share the label, the last one's id is kept.
            if (!labels.empty() && unquoted(labels.front()) == label) id = (*it)[1].str();
          }
          bool clicked = false;
          if (id) clicked = call(menu, {"com.canonical.dbusmenu.Event", *id, "clicked", "<0>", "0"}).status == 0;
          // Sent whether or not the item was found, so each "opened" is paired with a "closed"
          // before another menu or poll.
          call(menu, {"com.canonical.dbusmenu.Event", "0", "closed", "<0>", "0"});
          if (clicked) return true;
        }
        return false;
      },
      std::chrono::seconds(10));
}

}  // namespace tessaran::journeys
