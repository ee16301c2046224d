#pragma once

// The program's tray item as a StatusNotifier host reads it: the AppIndicator item the
// program exports on the session bus and its menu (com.canonical.dbusmenu), read with
// Debian's gdbus on the journey's private bus.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "desktop.h"

namespace tessaran::journeys {

// The labels of the tray menu's items, top level first and in order; empty when the
// program exports no tray item (yet).
std::vector<std::string> tray_menu_labels(const Desktop& desktop, pid_t program);

// Polls until the tray menu holds `line`; `labels` is what it held last.
bool wait_for_tray_line(const Desktop& desktop, pid_t program, const std::string& line,
                        std::vector<std::string>& labels, std::chrono::milliseconds limit = std::chrono::seconds(60));

// Opens the tray menu as a host does when the icon is clicked (AboutToShow, "opened"),
// clicks the top-level item labelled `label` and closes the menu. False when the menu has
// no such item or the program did not take the click.
bool click_tray_item(const Desktop& desktop, pid_t program, const std::string& label);

}  // namespace tessaran::journeys
