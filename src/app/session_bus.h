#pragma once

// A D-Bus session bus for a run that has none. Left alone, GIO would autolaunch one
// through dbus-launch, and that bus with what it activates (the accessibility bus and
// its registry, a notification daemon) outlives the program. Instead the program
// starts a private bus of its own before the toolkit, in a process group of its own,
// and ends that group when the process ends (the bus also dies with the process).
//
//   start_private_session_bus_if_missing();  // main thread, before any toolkit starts
//   ...
//   end_private_session_bus();               // every process end; idempotent

#include <string>

namespace tessaran::app {

// Does nothing when DBUS_SESSION_BUS_ADDRESS is set or $XDG_RUNTIME_DIR/bus exists;
// otherwise starts `dbus-daemon --session` and points DBUS_SESSION_BUS_ADDRESS at it.
// Gives the address it set, or an empty text.
std::string start_private_session_bus_if_missing();

// Ends the private bus and everything it started; async-signal-safe.
void end_private_session_bus();

}  // namespace tessaran::app
