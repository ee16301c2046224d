#include "screen.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <png.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <thread>

#include <unistd.h>

#include "desktop.h"

namespace tessaran::journeys {

namespace {

Display* as_display(void* display) { return static_cast<Display*>(display); }

std::vector<unsigned long> cardinal_property(Display* display, Window window, const char* name, Atom type) {
  std::vector<unsigned long> values;
  Atom actual = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  const Atom property = XInternAtom(display, name, False);
  if (XGetWindowProperty(display, window, property, 0, 1 << 20, False, type, &actual, &format, &count, &remaining,
                         &data) == Success &&
      data != nullptr) {
    if (format == 32) {
      const auto* longs = reinterpret_cast<const unsigned long*>(data);
      values.assign(longs, longs + count);
    }
    XFree(data);
  }
  return values;
}

int ignore_errors(Display*, XErrorEvent*) { return 0; }

// The X error handler is process-wide; windows may go while they are read.
struct QuietErrors {
  QuietErrors() : previous(XSetErrorHandler(ignore_errors)) {}
  ~QuietErrors() { XSetErrorHandler(previous); }
  int (*previous)(Display*, XErrorEvent*);
};

}  // namespace

Screen::Screen(const std::string& display) { display_ = XOpenDisplay(display.c_str()); }

Screen::~Screen() {
  if (display_ != nullptr) XCloseDisplay(as_display(display_));
}

bool Screen::window_manager_running() const {
  if (!ready()) return false;
  Display* d = as_display(display_);
  QuietErrors quiet;
  return !cardinal_property(d, DefaultRootWindow(d), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW).empty();
}

std::vector<Screen::Window> Screen::shown_windows_of(pid_t pid) const {
  std::vector<Window> out;
  if (!ready()) return out;
  Display* d = as_display(display_);
  QuietErrors quiet;
  XSync(d, False);
  for (unsigned long window : cardinal_property(d, DefaultRootWindow(d), "_NET_CLIENT_LIST", XA_WINDOW)) {
    auto owner = cardinal_property(d, window, "_NET_WM_PID", XA_CARDINAL);
    if (owner.empty() || static_cast<pid_t>(owner[0]) != pid) continue;
    XWindowAttributes attributes;
    if (XGetWindowAttributes(d, window, &attributes) == 0 || attributes.map_state != IsViewable) continue;
    out.push_back(window);
  }
  return out;
}

std::vector<Screen::Window> Screen::shown_windows_of_class(const std::string& name) const {
  std::vector<Window> out;
  if (!ready()) return out;
  Display* d = as_display(display_);
  QuietErrors quiet;
  // Toasts are override-redirect windows the window manager does not list: walk the tree.
  ::Window root = 0;
  ::Window parent = 0;
  ::Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count) == 0) return out;
  for (unsigned int i = 0; i < count; ++i) {
    XClassHint hint{};
    if (XGetClassHint(d, children[i], &hint) != 0) {
      const bool match = hint.res_class != nullptr && name == hint.res_class;
      if (hint.res_name != nullptr) XFree(hint.res_name);
      if (hint.res_class != nullptr) XFree(hint.res_class);
      XWindowAttributes attributes;
      if (match && XGetWindowAttributes(d, children[i], &attributes) != 0 && attributes.map_state == IsViewable) {
        out.push_back(children[i]);
      }
    }
  }
  if (children != nullptr) XFree(children);
  return out;
}

std::vector<unsigned long> Screen::icon(Window window) const {
  if (!ready()) return {};
  Display* d = as_display(display_);
  QuietErrors quiet;
  return cardinal_property(d, window, "_NET_WM_ICON", XA_CARDINAL);
}

std::optional<Screen::Window> Screen::main_window_of(pid_t pid) const {
  std::optional<Window> best;
  long best_area = -1;
  for (Window window : shown_windows_of(pid)) {
    auto box = geometry(window);
    if (!box) continue;
    const long area = static_cast<long>(box->width) * box->height;
    if (area > best_area) {
      best_area = area;
      best = window;
    }
  }
  return best;
}

std::string Screen::title(Window window) const {
  if (!ready()) return {};
  Display* d = as_display(display_);
  QuietErrors quiet;
  Atom actual = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  std::string text;
  if (XGetWindowProperty(d, window, XInternAtom(d, "_NET_WM_NAME", False), 0, 1024, False,
                         XInternAtom(d, "UTF8_STRING", False), &actual, &format, &count, &remaining,
                         &data) == Success &&
      data != nullptr) {
    text.assign(reinterpret_cast<const char*>(data), count);
    XFree(data);
  }
  return text;
}

std::optional<Box> Screen::geometry(Window window) const {
  if (!ready()) return std::nullopt;
  Display* d = as_display(display_);
  QuietErrors quiet;
  XWindowAttributes attributes;
  if (XGetWindowAttributes(d, window, &attributes) == 0) return std::nullopt;
  int x = 0;
  int y = 0;
  ::Window child = 0;
  if (!XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &x, &y, &child)) return std::nullopt;
  return Box{x, y, attributes.width, attributes.height};
}

std::optional<Screen::Window> Screen::active_window() const {
  if (!ready()) return std::nullopt;
  Display* d = as_display(display_);
  QuietErrors quiet;
  auto active = cardinal_property(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW", XA_WINDOW);
  if (active.empty() || active[0] == 0) return std::nullopt;
  return active[0];
}

bool Screen::activate(Window window, std::chrono::milliseconds limit) {
  if (!ready()) return false;
  Display* d = as_display(display_);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = 2;  // from a pager: the window manager obeys
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XFlush(d);
  return poll_until([&] { return active_window() == window; }, limit);
}

Screen::Window Screen::open_other_window(const std::string& title) {
  if (!ready()) return 0;
  Display* d = as_display(display_);
  const int screen = DefaultScreen(d);
  const ::Window window =
      XCreateSimpleWindow(d, DefaultRootWindow(d), 200, 150, 640, 420, 0, BlackPixel(d, screen), WhitePixel(d, screen));
  XStoreName(d, window, title.c_str());
  const unsigned long pid = static_cast<unsigned long>(getpid());
  XChangeProperty(d, window, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  XMapWindow(d, window);
  XSync(d, False);
  poll_until([&] { return !shown_windows_of(static_cast<pid_t>(pid)).empty(); }, std::chrono::seconds(10));
  return window;
}

void Screen::close_other_window(Window window) {
  if (!ready() || window == 0) return;
  Display* d = as_display(display_);
  QuietErrors quiet;
  XDestroyWindow(d, window);
  XSync(d, False);
}

bool Screen::key(const std::string& combination) {
  if (!ready()) return false;
  Display* d = as_display(display_);
  static const std::map<std::string, std::string> kModifiers = {
      {"ctrl", "Control_L"}, {"shift", "Shift_L"}, {"alt", "Alt_L"}, {"super", "Super_L"}};
  std::vector<KeyCode> codes;
  std::size_t at = 0;
  while (at <= combination.size()) {
    std::size_t plus = combination.find('+', at);
    if (plus == at) plus = combination.find('+', at + 1);  // "ctrl++" is ctrl and plus
    std::string part = combination.substr(at, plus == std::string::npos ? std::string::npos : plus - at);
    if (part == "+") part = "plus";
    auto modifier = kModifiers.find(part);
    const KeySym sym = XStringToKeysym(modifier != kModifiers.end() ? modifier->second.c_str() : part.c_str());
    if (sym == NoSymbol) return false;
    const KeyCode code = XKeysymToKeycode(d, sym);
    if (code == 0) return false;
    codes.push_back(code);
    if (plus == std::string::npos) break;
    at = plus + 1;
  }
  for (KeyCode code : codes) XTestFakeKeyEvent(d, code, True, CurrentTime);
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) XTestFakeKeyEvent(d, *it, False, CurrentTime);
  XSync(d, False);
  return true;
}

bool Screen::type(const std::string& text) {
  if (!ready()) return false;
  Display* d = as_display(display_);
  const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
  for (char c : text) {
    const KeySym sym = static_cast<unsigned char>(c);  // Latin-1 keysyms equal their code points
    const KeyCode code = XKeysymToKeycode(d, sym);
    if (code == 0) return false;
    const bool shifted = XkbKeycodeToKeysym(d, code, 0, 0) != sym;
    if (shifted) XTestFakeKeyEvent(d, shift, True, CurrentTime);
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    if (shifted) XTestFakeKeyEvent(d, shift, False, CurrentTime);
    XSync(d, False);
  }
  return true;
}

void Screen::move_pointer(int x, int y) {
  if (!ready()) return;
  Display* d = as_display(display_);
  XTestFakeMotionEvent(d, DefaultScreen(d), x, y, CurrentTime);
  XSync(d, False);
}

void Screen::click(int x, int y) {
  if (!ready()) return;
  Display* d = as_display(display_);
  move_pointer(x, y);
  // A pointer that jumps and clicks at once may be seen before the page knows it hovers.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
}

void Screen::button(int number, bool down) {
  if (!ready()) return;
  Display* d = as_display(display_);
  XTestFakeButtonEvent(d, static_cast<unsigned>(number), down ? True : False, CurrentTime);
  XSync(d, False);
}

void Screen::click_held(int x, int y, int number, std::chrono::milliseconds held) {
  move_pointer(x, y);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  button(number, true);
  std::this_thread::sleep_for(held);
  button(number, false);
}

void Screen::drag(int from_x, int from_y, int to_x, int to_y, int number) {
  move_pointer(from_x, from_y);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  button(number, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // About 60 motions a second, as a hand moving over some 300 ms.
  constexpr int kSteps = 20;
  for (int step = 1; step <= kSteps; ++step) {
    move_pointer(from_x + (to_x - from_x) * step / kSteps, from_y + (to_y - from_y) * step / kSteps);
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  button(number, false);
}

Image Screen::capture(const Box& box) const {
  Image image;
  if (!ready() || box.width <= 0 || box.height <= 0) return image;
  Display* d = as_display(display_);
  QuietErrors quiet;
  const int screen_width = DisplayWidth(d, DefaultScreen(d));
  const int screen_height = DisplayHeight(d, DefaultScreen(d));
  const int x = std::clamp(box.x, 0, screen_width - 1);
  const int y = std::clamp(box.y, 0, screen_height - 1);
  const int width = std::min(box.width, screen_width - x);
  const int height = std::min(box.height, screen_height - y);
  XImage* shot = XGetImage(d, DefaultRootWindow(d), x, y, width, height, AllPlanes, ZPixmap);
  if (shot == nullptr) return image;
  image.width = width;
  image.height = height;
  image.rgb.resize(static_cast<std::size_t>(width) * height * 3);
  for (int row = 0; row < height; ++row) {
    for (int column = 0; column < width; ++column) {
      const unsigned long pixel = XGetPixel(shot, column, row);
      auto* out = &image.rgb[(static_cast<std::size_t>(row) * width + column) * 3];
      out[0] = static_cast<std::uint8_t>((pixel & shot->red_mask) >> 16);
      out[1] = static_cast<std::uint8_t>((pixel & shot->green_mask) >> 8);
      out[2] = static_cast<std::uint8_t>(pixel & shot->blue_mask);
    }
  }
  XDestroyImage(shot);
  return image;
}

Image Screen::capture_screen() const {
  if (!ready()) return {};
  Display* d = as_display(display_);
  return capture({0, 0, DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d))});
}

bool Image::save_png(const std::filesystem::path& path) const {
  if (width <= 0 || height <= 0) return false;
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  bool ok = false;
  if (info != nullptr && setjmp(png_jmpbuf(png)) == 0) {
    png_init_io(png, file);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int row = 0; row < height; ++row) {
      png_write_row(png, &rgb[static_cast<std::size_t>(row) * width * 3]);
    }
    png_write_end(png, nullptr);
    ok = true;
  }
  png_destroy_write_struct(&png, &info);
  std::fclose(file);
  return ok;
}

double Image::share_near(const Box& box, std::uint32_t colour, int tolerance) const {
  const int r = static_cast<int>((colour >> 16) & 0xff);
  const int g = static_cast<int>((colour >> 8) & 0xff);
  const int b = static_cast<int>(colour & 0xff);
  long inside = 0;
  long near = 0;
  for (int row = std::max(0, box.y); row < std::min(height, box.y + box.height); ++row) {
    for (int column = std::max(0, box.x); column < std::min(width, box.x + box.width); ++column) {
      const auto* p = &rgb[(static_cast<std::size_t>(row) * width + column) * 3];
      ++inside;
      if (std::abs(p[0] - r) <= tolerance && std::abs(p[1] - g) <= tolerance && std::abs(p[2] - b) <= tolerance) ++near;
    }
  }
  return inside == 0 ? 0.0 : static_cast<double>(near) / static_cast<double>(inside);
}

std::uint32_t Image::dominant_colour(const Box& box) const {
  std::map<std::uint32_t, long> counts;
  for (int row = std::max(0, box.y); row < std::min(height, box.y + box.height); ++row) {
    for (int column = std::max(0, box.x); column < std::min(width, box.x + box.width); ++column) {
      const auto* p = &rgb[(static_cast<std::size_t>(row) * width + column) * 3];
      ++counts[(static_cast<std::uint32_t>(p[0]) << 16) | (static_cast<std::uint32_t>(p[1]) << 8) | p[2]];
    }
  }
  std::uint32_t best = 0;
  long best_count = -1;
  for (const auto& [colour, count] : counts) {
    if (count > best_count) {
      best = colour;
      best_count = count;
    }
  }
  return best;
}

}  // namespace tessaran::journeys
