#pragma once

// World builds only: connects the program to a running world (tools/world) from its
// description, the world.json that TESSARAN_WORLD names. The HTTP client then reaches
// the world's hosts on loopback and trusts its CA; the webviews get the proxy and the
// certificate through the GTK options.

#include "base/result.h"
#include "platform/gtk/gtk_platform.h"

namespace tessaran::world_link {

// Reads the description, installs the HTTP client's settings and gives the webviews'.
Result<platform::gtk::GtkPlatformOptions::World> connect();

// SIGUSR2 crashes the program as a fault in it would (a write through a null pointer
// on the thread the signal reaches, the main thread), so that a test sees a crash
// reported at the next start. Only world builds have it.
void install_crash_trigger();

}  // namespace tessaran::world_link
