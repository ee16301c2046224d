#pragma once

// What the benchmarks that wait for the program's window under Xvfb share: whether a
// painted window shows, and an X error handler that lets a window gone meanwhile pass.

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tessaran::bench {

// A mapped top-level window of at least 400x300 whose pixels are not all one colour.
inline bool painted_window_shown(Display* display) {
  Window root = DefaultRootWindow(display);
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return false;
  bool painted = false;
  for (unsigned int i = 0; i < count && !painted; ++i) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, children[i], &attributes)) continue;
    if (attributes.map_state != IsViewable || attributes.width < 400 || attributes.height < 300) continue;
    XImage* image = XGetImage(display, root, attributes.x, attributes.y, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image == nullptr) continue;
    const unsigned long first = XGetPixel(image, 0, 0);
    for (int y = 0; y < image->height && !painted; y += 4) {
      for (int x = 0; x < image->width; x += 4) {
        if (XGetPixel(image, x, y) != first) {
          painted = true;
          break;
        }
      }
    }
    XDestroyImage(image);
  }
  if (children) XFree(children);
  return painted;
}

inline int ignore_x_error(Display*, XErrorEvent*) { return 0; }

}  // namespace tessaran::bench
