// A person's pointer and keyboard on a wlroots compositor: one virtual pointer and one
// virtual keyboard (a US layout) for the whole session, as a mouse and a keyboard are. Reads
// commands from the named pipe its argument names, one a line, and answers each on standard
// output "ok" (or "error WHAT") once the compositor has taken it:
//   move X Y W H     the pointer to the point X,Y of a W×H output
//   button CODE 1|0  presses or releases a button (evdev code: 272 left, 273 right)
//   key KEYSYM 1|0   presses or releases the key of an X keysym (a number)
//   type KEYSYM      types the character of a keysym, with Shift where its key needs it
// The first line it writes is "ready", once both exist.

#define _GNU_SOURCE
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include "virtual-keyboard-client.h"
#include "virtual-pointer-client.h"

static struct zwlr_virtual_pointer_manager_v1* pointer_manager;
static struct zwp_virtual_keyboard_manager_v1* keyboard_manager;
static struct wl_seat* seat;

static void on_global(void* data, struct wl_registry* registry, uint32_t name, const char* interface,
                      uint32_t version) {
  (void)data;
  (void)version;
  if (strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) == 0) {
    pointer_manager = wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, 1);
  } else if (strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0) {
    keyboard_manager = wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1);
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

static struct xkb_keymap* keymap;
static struct xkb_state* state;
static struct zwp_virtual_keyboard_v1* keyboard;

// The key (an xkb keycode) and shift level that give the keysym; 0 when none does.
static xkb_keycode_t key_of(xkb_keysym_t keysym, xkb_level_index_t* level) {
  for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap); code <= xkb_keymap_max_keycode(keymap); ++code) {
    for (xkb_level_index_t l = 0; l < xkb_keymap_num_levels_for_key(keymap, code, 0) && l < 2; ++l) {
      const xkb_keysym_t* syms = NULL;
      const int count = xkb_keymap_key_get_syms_by_level(keymap, code, 0, l, &syms);
      for (int i = 0; i < count; ++i) {
        if (syms[i] == keysym) {
          *level = l;
          return code;
        }
      }
    }
  }
  return 0;
}

static void send_key(xkb_keycode_t code, int down) {
  // Wayland numbers keys as evdev does, 8 below xkb.
  zwp_virtual_keyboard_v1_key(keyboard, now_ms(), code - 8, down ? 1 : 0);
  xkb_state_update_key(state, code, down ? XKB_KEY_DOWN : XKB_KEY_UP);
  zwp_virtual_keyboard_v1_modifiers(keyboard, xkb_state_serialize_mods(state, XKB_STATE_MODS_DEPRESSED),
                                    xkb_state_serialize_mods(state, XKB_STATE_MODS_LATCHED),
                                    xkb_state_serialize_mods(state, XKB_STATE_MODS_LOCKED),
                                    xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_EFFECTIVE));
}

static int make_keyboard(void) {
  struct xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  const struct xkb_rule_names names = {.rules = "evdev", .model = "pc105", .layout = "us"};
  keymap = context ? xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS) : NULL;
  if (keymap == NULL) return 0;
  state = xkb_state_new(keymap);
  char* text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
  const size_t size = strlen(text) + 1;
  const int fd = memfd_create("journey-keymap", MFD_CLOEXEC);
  if (fd < 0 || write(fd, text, size) != (ssize_t)size) return 0;
  keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(keyboard_manager, seat);
  zwp_virtual_keyboard_v1_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, (uint32_t)size);
  close(fd);
  return 1;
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
  if (pointer_manager == NULL || keyboard_manager == NULL || seat == NULL) {
    printf("error the compositor offers no virtual pointer or keyboard\n");
    return 1;
  }
  struct zwlr_virtual_pointer_v1* pointer =
      zwlr_virtual_pointer_manager_v1_create_virtual_pointer(pointer_manager, seat);
  if (!make_keyboard()) {
    printf("error no US keymap\n");
    return 1;
  }
  wl_display_roundtrip(display);
  printf("ready\n");
  fflush(stdout);
  char line[256];
  while (fgets(line, sizeof line, commands) != NULL) {
    unsigned x = 0, y = 0, width = 0, height = 0, code = 0, down = 0, keysym = 0;
    xkb_level_index_t level = 0;
    const char* error = NULL;
    if (sscanf(line, "move %u %u %u %u", &x, &y, &width, &height) == 4) {
      zwlr_virtual_pointer_v1_motion_absolute(pointer, now_ms(), x, y, width, height);
      zwlr_virtual_pointer_v1_frame(pointer);
    } else if (sscanf(line, "button %u %u", &code, &down) == 2) {
      zwlr_virtual_pointer_v1_button(pointer, now_ms(), code, down ? 1 : 0);
      zwlr_virtual_pointer_v1_frame(pointer);
    } else if (sscanf(line, "key %u %u", &keysym, &down) == 2) {
      const xkb_keycode_t key = key_of(keysym, &level);
      if (key == 0) {
        error = "error no key gives that keysym";
      } else {
        send_key(key, down);
      }
    } else if (sscanf(line, "type %u", &keysym) == 1) {
      const xkb_keycode_t key = key_of(keysym, &level);
      const xkb_keycode_t shift = key_of(XKB_KEY_Shift_L, &(xkb_level_index_t){0});
      if (key == 0) {
        error = "error no key gives that keysym";
      } else {
        if (level == 1) send_key(shift, 1);
        send_key(key, 1);
        wl_display_roundtrip(display);
        usleep(30 * 1000);
        send_key(key, 0);
        if (level == 1) send_key(shift, 0);
      }
    } else {
      error = "error unknown command";
    }
    if (error == NULL && wl_display_roundtrip(display) < 0) error = "error the compositor went away";
    printf("%s\n", error ? error : "ok");
    fflush(stdout);
  }
  zwlr_virtual_pointer_v1_destroy(pointer);
  zwp_virtual_keyboard_v1_destroy(keyboard);
  wl_display_disconnect(display);
  return 0;
}
