#pragma once

// The program's tray item as a StatusNotifier host reads it: the AppIndicator item the
// program exports on the session bus and its menu (com.canonical.dbusmenu), read with
// Debian's gdbus on the journey's private bus.

#include <sys/types.h>

#include <string>
#include <vector>

#include "desktop.h"

namespace tessaran::journeys {

// The labels of the tray menu's items, top level first and in order; empty when the
// program exports no tray item (yet).
std::vector<std::string> tray_menu_labels(const Desktop& desktop, pid_t program);

}  // namespace tessaran::journeys
