// A person's pointer on a wlroots compositor: one virtual pointer for the whole session,
// moved and pressed by lines read from the named pipe its argument names, each answered on
// standard output "ok" (or "error WHAT") once the compositor has taken it:
//   move X Y W H     to the point X,Y of a W×H output
//   button CODE 1|0  presses or releases a button (evdev code: 272 left, 273 right)
// The first line it writes is "ready", once the pointer exists.

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <wayland-client.h>

#include "virtual-pointer-client.h"

static struct zwlr_virtual_pointer_manager_v1* manager;
static struct wl_seat* seat;

static void on_global(void* data, struct wl_registry* registry, uint32_t name, const char* interface,
                      uint32_t version) {
  (void)data;
  (void)version;
  if (strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) == 0) {
    manager = wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, 1);
  } else if (strcmp(interface, wl_seat_interface.name) == 0 && seat == NULL) {
    seat = wl_registry_bind(registry, name, &wl_seat_interface, 1);
  }
}

static void on_global_remove(void* data, struct wl_registry* registry, uint32_t name) {
  (void)data;
  (void)registry;
  (void)name;
}

static const struct wl_registry_listener registry_listener = {on_global, on_global_remove};

static uint32_t now_ms(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (uint32_t)(now.tv_sec * 1000 + now.tv_nsec / 1000000);
}

int main(int argc, char** argv) {
  // Opened for writing too, so that it never reads an end while the journey runs.
  FILE* commands = argc == 2 ? fopen(argv[1], "r+") : NULL;
  if (commands == NULL) {
    printf("error no pipe of commands\n");
    return 1;
  }
  struct wl_display* display = wl_display_connect(NULL);
  if (display == NULL) {
    printf("error cannot connect to the compositor\n");
    return 1;
  }
  struct wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &registry_listener, NULL);
  wl_display_roundtrip(display);
  if (manager == NULL) {
    printf("error the compositor offers no virtual pointer\n");
    return 1;
  }
  struct zwlr_virtual_pointer_v1* pointer = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(manager, seat);
  wl_display_roundtrip(display);
  printf("ready\n");
  fflush(stdout);
  char line[256];
  while (fgets(line, sizeof line, commands) != NULL) {
    unsigned x = 0, y = 0, width = 0, height = 0, code = 0, down = 0;
    if (sscanf(line, "move %u %u %u %u", &x, &y, &width, &height) == 4) {
      zwlr_virtual_pointer_v1_motion_absolute(pointer, now_ms(), x, y, width, height);
    } else if (sscanf(line, "button %u %u", &code, &down) == 2) {
      zwlr_virtual_pointer_v1_button(pointer, now_ms(), code, down ? 1 : 0);
    } else {
      printf("error unknown command\n");
      fflush(stdout);
      continue;
    }
    zwlr_virtual_pointer_v1_frame(pointer);
    printf(wl_display_roundtrip(display) < 0 ? "error the compositor went away\n" : "ok\n");
    fflush(stdout);
  }
  zwlr_virtual_pointer_v1_destroy(pointer);
  wl_display_disconnect(display);
  return 0;
}
