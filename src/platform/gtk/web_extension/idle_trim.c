// Loaded by every web process of the program. What a process frees in its start-up (the
// page's module graph and first render, the compositor's shader builds) stays in the C
// allocator's per-thread arenas for the process's life; once the start is over it goes
// back to the system.

#include <malloc.h>
#include <webkit2/webkit-web-extension.h>

// As the program's own trim: a shell page and its prewarmed Preferences have built by then.
#define IDLE_TRIM_DELAY_SECONDS 15

static gboolean trim_freed_heap(gpointer data) {
  (void)data;
  malloc_trim(0);
  return G_SOURCE_REMOVE;
}

G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension);

G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  (void)extension;
  g_timeout_add_seconds(IDLE_TRIM_DELAY_SECONDS, trim_freed_heap, NULL);
}
