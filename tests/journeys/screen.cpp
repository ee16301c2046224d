/*
 * Finds windows, moves the pointer, presses keys and takes pictures on three kinds of desktop
 * session, and measures the pictures. The Screen constructor chooses a Backend by the session: X11
 * talks to the X server directly, while Sway and Mutter send text commands to a helper process and
 * wait for its answer to each. Screen asks ready() before it passes a call on, so a backend that
 * did not start yields empty answers. Clicks and drags are built in Screen from pointer moves,
 * button changes and pauses, which gives every session the same sequence. Image holds plain RGB
 * bytes, three to a pixel and row after row, which the colour measures and the PNG writer rely on.
 */
#include "screen.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xcursor/Xcursor.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <png.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "child_process.h"
#include "desktop.h"

namespace tessaran::journeys {

namespace {

// Gives an empty list when the property is missing, has another type or the window is gone. A
// window that may vanish needs QuietErrors around the call, since Xlib's default error handler
// ends the process.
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
      // For format 32 Xlib hands out an array of long, whatever the size of a long is: on a 64-bit
      // system each item takes eight bytes, so reading it as 32-bit integers would give wrong
      // values.
      const auto* longs = reinterpret_cast<const unsigned long*>(data);
      values.assign(longs, longs + count);
    }
    // Freed whatever the format is: Xlib allocates the block for a property of another format or
    // of no items too.
    XFree(data);
  }
  return values;
}

int ignore_errors(Display*, XErrorEvent*) { return 0; }

// The X error handler is process-wide; windows may go while they are read.
struct QuietErrors {
  // The earlier handler comes back at the end of the scope, so these objects can be nested. An
  // error reaches the handler when Xlib reads it, so a request without a reply needs an XSync
  // inside the scope to be covered.
  QuietErrors() : previous(XSetErrorHandler(ignore_errors)) {}
  ~QuietErrors() { XSetErrorHandler(previous); }
  int (*previous)(Display*, XErrorEvent*);
};

}  // namespace

// ---- The session's ways of doing each thing ----

class Screen::Backend {
 public:
  // Screen destroys its backend through a pointer to this base, so the destructor has to be
  // virtual for the display or the helper to be released.
  virtual ~Backend() = default;
  virtual bool ready() const = 0;
  virtual std::vector<Window> shown_windows_of(pid_t pid) const = 0;
  // This and the other calls with a body here are optional: a backend that cannot tell or do the
  // thing inherits the empty answer, and the caller sees "nothing found" instead of an error.
  virtual std::vector<Window> shown_windows_of_class(const std::string&) const { return {}; }
  virtual std::vector<unsigned long> icon(Window) const { return {}; }
  virtual std::string title(Window window) const = 0;
  virtual std::optional<Box> geometry(Window window) const = 0;
  virtual std::optional<Box> frame(Window window) const { return geometry(window); }
  // No shift: the boxes of the accessibility tree are taken as screen coordinates already.
  // Backends whose windows tell boxes relative to their own surface override this.
  virtual std::pair<int, int> origin_of(pid_t, const std::string&, const Box&) const { return {0, 0}; }
  virtual std::optional<Window> active_window() const = 0;
  virtual void ask_to_activate(Window window) = 0;
  virtual Window open_other_window(const std::string&) { return 0; }
  virtual void close_other_window(Window) {}
  // Modifiers ("ctrl", "shift", "alt", "super") held around one key (an X keysym name).
  virtual bool key(const std::vector<std::string>& modifiers, const std::string& keysym) = 0;
  virtual bool type(const std::string& text) = 0;
  virtual void move_pointer(int x, int y) = 0;
  virtual void button(int number, bool down) = 0;
  virtual Image capture(const Box& box) const = 0;
  // The name of the cursor shown now, where the desktop tells it (XFixes); else empty.
  virtual std::string cursor_name() const { return {}; }
  // A picture with the pointer drawn in, where the desktop makes one; else empty.
  virtual Image capture_with_cursor(const Box&) const { return {}; }
};

namespace {

using Window = Screen::Window;
using std::chrono::milliseconds;

// How long a finger holds a key or a button.
constexpr milliseconds kHold{100};
// Between a modifier and its key, and between two typed characters.
constexpr milliseconds kBetweenKeys{30};

void pause(milliseconds time) { std::this_thread::sleep_for(time); }

Image crop(const Image& whole, const Box& box) {
  Image image;
  const int x = std::clamp(box.x, 0, std::max(0, whole.width - 1));
  const int y = std::clamp(box.y, 0, std::max(0, whole.height - 1));
  // What lies past the right or the lower edge is cut off: from a picture 1000 wide, a box at x
  // 950 with width 100 gives 50 columns. An empty picture gives an empty one, and the copying loop
  // does not run.
  image.width = std::max(0, std::min(box.width, whole.width - x));
  image.height = std::max(0, std::min(box.height, whole.height - y));
  image.rgb.resize(static_cast<std::size_t>(image.width) * image.height * 3);
  for (int row = 0; row < image.height; ++row) {
    const auto* from = &whole.rgb[(static_cast<std::size_t>(y + row) * whole.width + x) * 3];
    std::copy(from, from + static_cast<std::ptrdiff_t>(image.width) * 3,
              &image.rgb[static_cast<std::size_t>(row) * image.width * 3]);
  }
  return image;
}

// A binary PPM (P6, maxval 255) or the seat helper's "WIDTH HEIGHT\n" and RGB bytes.
Image parse_picture(const std::string& data) {
  Image image;
  std::istringstream in(data);
  std::string magic;
  if (data.starts_with("P6")) {
    int maxval = 0;
    in >> magic >> image.width >> image.height >> maxval;
    // With a maxval of 255 a sample is one byte. A larger one would mean two bytes a sample, which
    // the size worked out below does not allow for.
    if (maxval != 255) return {};
  } else {
    in >> image.width >> image.height;
  }
  in.get();  // the one whitespace before the pixels
  // Three bytes a pixel. The max with 0 keeps a negative number from becoming a huge unsigned size
  // before the check rejects it.
  const std::size_t size = static_cast<std::size_t>(std::max(0, image.width)) * std::max(0, image.height) * 3;
  // tellg gives -1 once the stream has failed, which becomes npos here and is rejected below. For
  // a 2x2 picture with the header "P6\n2 2\n255\n", `at` is 11 and the size 12, so the data must
  // hold at least 23 bytes.
  const auto at = static_cast<std::size_t>(in.tellg());
  if (image.width <= 0 || image.height <= 0 || at == std::string::npos || data.size() < at + size) return {};
  image.rgb.assign(data.begin() + static_cast<std::ptrdiff_t>(at),
                   data.begin() + static_cast<std::ptrdiff_t>(at + size));
  return image;
}

// The kernel's code of a button (1 left, 2 middle, 3 right): BTN_LEFT, BTN_MIDDLE, BTN_RIGHT.
int evdev_button(int number) { return number == 3 ? 0x111 : number == 2 ? 0x112 : 0x110; }

// A zombie, ended but not yet reaped by its parent, still has its entry in /proc. Its state "Z"
// makes it count as not alive.
bool process_alive(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  // The line reads like "1234 (name) S 1 …", and the name may itself hold spaces and brackets. The
  // last closing bracket is therefore the one that ends it, and the state letter stands two places
  // on.
  const auto close = stat.rfind(')');
  return !stat.empty() && close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// A helper process of the session that reads commands from a named pipe and answers each
// with a line on its standard output ("ok" when done); its first line tells it is ready.
class CommandedHelper {
 public:
  CommandedHelper() = default;
  CommandedHelper(const Desktop& desktop, std::vector<std::string> argv, const std::filesystem::path& fifo) {
    // The pipe must exist before the helper starts, as its path is the helper's last argument.
    // mkfifo fails for a path that already exists, so every helper needs a path of its own.
    if (mkfifo(fifo.c_str(), 0600) != 0) {
      failure_ = "cannot make the pipe " + fifo.string();
      return;
    }
    argv.push_back(fifo.string());
    helper_ = testing::ChildProcess::spawn(
        {.argv = std::move(argv), .env = desktop.environment(), .cwd = std::nullopt, .capture_stdout = true});
    // Blocks until the helper has spoken. A first line other than "ready…" is kept as the
    // failure's text, and commands_ stays -1, which is what ready() looks at.
    auto first = helper_.read_stdout_line();
    if (!first || !first->starts_with("ready")) {
      failure_ = first.value_or("no answer");
      return;
    }
    // The helper holds the pipe open for reading: this does not block.
    commands_ = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (commands_ < 0) failure_ = "cannot open the pipe " + fifo.string();
  }
  ~CommandedHelper() {
    // The destructor's body runs before the members are destroyed, so the writing end is closed
    // while helper_ still exists.
    if (commands_ >= 0) close(commands_);
  }
  CommandedHelper(const CommandedHelper&) = delete;
  CommandedHelper& operator=(const CommandedHelper&) = delete;

  bool ready() const { return commands_ >= 0; }
  const std::string& failure() const { return failure_; }

  // Sends one line and waits for its one answer, so the helper has dealt with a command when this
  // returns. Leaving an answer unread would pair every later command with the answer to the one
  // before it.
  bool command(const std::string& line) const {
    if (commands_ < 0) return false;
    const std::string text = line + "\n";
    if (write(commands_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
    auto answer = helper_.read_stdout_line();
    return answer && *answer == "ok";
  }

 private:
  // Mutable because command() is const for its callers, although it reads from the helper's
  // output.
  mutable testing::ChildProcess helper_;
  int commands_ = -1;
  std::string failure_;
};

// Modifiers held around a key through a helper that takes "key KEYSYM 1|0".
bool press_keys(const CommandedHelper& seat, const std::vector<std::string>& modifiers, const std::string& keysym) {
  // at() throws for a name that is not in the map. Screen::key() lets just these four modifiers
  // through.
  static const std::map<std::string, std::string> kModifiers = {
      {"ctrl", "Control_L"}, {"shift", "Shift_L"}, {"alt", "Alt_L"}, {"super", "Super_L"}};
  std::vector<unsigned long> syms;
  for (const auto& name : modifiers) syms.push_back(XStringToKeysym(kModifiers.at(name).c_str()));
  syms.push_back(XStringToKeysym(keysym.c_str()));
  // Checked before the first press, so that an unknown name does not leave a modifier held down.
  if (std::find(syms.begin(), syms.end(), NoSymbol) != syms.end()) return false;
  bool ok = true;
  for (unsigned long sym : syms) {
    // The command stands left of "&& ok" so that it is sent even after an earlier one failed. The
    // releases below do the same, so one failure does not leave the other keys down.
    ok = seat.command("key " + std::to_string(sym) + " 1") && ok;
    // For ctrl+q: Control down, 30 ms, q down, 100 ms, then q up and Control up. The reverse order
    // of release keeps the modifier down for as long as the key is.
    pause(sym == syms.back() ? kHold : kBetweenKeys);
  }
  for (auto it = syms.rbegin(); it != syms.rend(); ++it) ok = seat.command("key " + std::to_string(*it) + " 0") && ok;
  return ok;
}

// ---- X11: XTest, window properties, XGetImage ----

class X11 final : public Screen::Backend {
 public:
  explicit X11(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}
  ~X11() override {
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  // XOpenDisplay gives null when it cannot connect. The other methods use display_ without a check
  // and rely on Screen having asked this first.
  bool ready() const override { return display_ != nullptr; }

  std::vector<Window> shown_windows_of(pid_t pid) const override {
    std::vector<Window> out;
    Display* d = display_;
    QuietErrors quiet;
    // Waits until the server has handled the requests sent so far, such as the mapping of a new
    // window, and leaves received events in the queue.
    XSync(d, False);
    // The window manager keeps this list on the root window. It holds the windows it manages, so
    // override-redirect ones such as toasts are not found here.
    for (unsigned long window : cardinal_property(d, DefaultRootWindow(d), "_NET_CLIENT_LIST", XA_WINDOW)) {
      auto owner = cardinal_property(d, window, "_NET_WM_PID", XA_CARDINAL);
      // Ownership rests on what the window itself declares: one without a process id belongs to
      // nobody here.
      if (owner.empty() || static_cast<pid_t>(owner[0]) != pid) continue;
      XWindowAttributes attributes;
      // The call gives 0 when the window went after the list was read. IsViewable leaves out
      // windows that are unmapped, such as minimized ones.
      if (XGetWindowAttributes(d, window, &attributes) == 0 || attributes.map_state != IsViewable) continue;
      out.push_back(window);
    }
    return out;
  }

  std::vector<Window> shown_windows_of_class(const std::string& name) const override {
    std::vector<Window> out;
    Display* d = display_;
    QuietErrors quiet;
    // Toasts are override-redirect windows the window manager does not list: walk the tree.
    ::Window root = 0;
    ::Window parent = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    // Reads the direct children of the root and goes no deeper. An override-redirect window is one
    // of them, while a managed window commonly sits inside a frame of the window manager.
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count) == 0) return out;
    for (unsigned int i = 0; i < count; ++i) {
      XClassHint hint{};
      if (XGetClassHint(d, children[i], &hint) != 0) {
        const bool match = hint.res_class != nullptr && name == hint.res_class;
        // XGetClassHint allocates both strings separately, so each is freed by itself, and the
        // comparison has to come before that.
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

  std::vector<unsigned long> icon(Window window) const override {
    QuietErrors quiet;
    // The list holds one or more icons in a row, each as width, height and then one ARGB value a
    // pixel. A 16x16 icon thus takes 2 + 256 = 258 values.
    return cardinal_property(display_, window, "_NET_WM_ICON", XA_CARDINAL);
  }

  std::string title(Window window) const override {
    Display* d = display_;
    QuietErrors quiet;
    Atom actual = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    std::string text;
    // The length counts units of four bytes, so up to 4096 bytes of the title are read.
    // UTF8_STRING data has format 8, which makes `count` the number of bytes. A window without the
    // property gives an empty title.
    if (XGetWindowProperty(d, window, XInternAtom(d, "_NET_WM_NAME", False), 0, 1024, False,
                           XInternAtom(d, "UTF8_STRING", False), &actual, &format, &count, &remaining,
                           &data) == Success &&
        data != nullptr) {
      text.assign(reinterpret_cast<const char*>(data), count);
      XFree(data);
    }
    return text;
  }

  std::optional<Box> geometry(Window window) const override {
    Display* d = display_;
    QuietErrors quiet;
    XWindowAttributes attributes;
    if (XGetWindowAttributes(d, window, &attributes) == 0) return std::nullopt;
    int x = 0;
    int y = 0;
    ::Window child = 0;
    // The attributes tell a position relative to the parent, which may be the window manager's
    // frame. Translating the window's own corner (0, 0) to the root gives its place on the screen.
    if (!XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &x, &y, &child)) return std::nullopt;
    return Box{x, y, attributes.width, attributes.height};
  }

  std::optional<Box> frame(Window window) const override {
    auto inside = geometry(window);
    if (!inside) return std::nullopt;
    QuietErrors quiet;
    // Left, right, top, bottom: what the window manager draws around the window.
    const auto extents = cardinal_property(display_, window, "_NET_FRAME_EXTENTS", XA_CARDINAL);
    if (extents.size() != 4) return inside;
    const auto side = [&](int i) { return static_cast<int>(extents[static_cast<std::size_t>(i)]); };
    // With the inside at 106,130 and 800x600, and extents of 6, 6, 30 and 6, the frame is at
    // 100,100 and 812x636.
    return Box{inside->x - side(0), inside->y - side(2), inside->width + side(0) + side(1),
               inside->height + side(2) + side(3)};
  }

  std::optional<Window> active_window() const override {
    Display* d = display_;
    QuietErrors quiet;
    auto active = cardinal_property(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    // The property can be present and hold 0, which means that no window is active.
    if (active.empty() || active[0] == 0) return std::nullopt;
    return active[0];
  }

  // A request to the window manager, sent to the root window with the event masks by which it
  // receives such messages. It has no reply, so XFlush is needed to get it out of Xlib's buffer,
  // and its effect has to be polled for, as Screen::activate() does.
  void ask_to_activate(Window window) override {
    Display* d = display_;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // from a pager: the window manager obeys
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(d);
  }

  Window open_other_window(const std::string& title) override {
    Display* d = display_;
    const int screen = DefaultScreen(d);
    const ::Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), 200, 150, 640, 420, 0, BlackPixel(d, screen),
                                                WhitePixel(d, screen));
    XStoreName(d, window, title.c_str());
    // The window declares the test's own process id, so that shown_windows_of() can find it like
    // any program's window. The variable is a long because Xlib expects that for a property of
    // format 32.
    const unsigned long pid = static_cast<unsigned long>(getpid());
    XChangeProperty(d, window, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XMapWindow(d, window);
    XSync(d, False);
    // Mapping is a request that the window manager carries out in its own time. The poll gives it
    // up to ten seconds; the window is returned in either case.
    poll_until([&] { return !shown_windows_of(static_cast<pid_t>(pid)).empty(); }, std::chrono::seconds(10));
    return window;
  }

  void close_other_window(Window window) override {
    if (window == 0) return;
    // Destroying a window that is already gone raises an X error. XSync makes the error arrive
    // while this handler is in place, before the earlier one returns.
    QuietErrors quiet;
    XDestroyWindow(display_, window);
    XSync(display_, False);
  }

  // XTest presses physical keys, and a keysym leads to the key that bears it. No Shift is added:
  // "A" presses the same key as "a", so a combination that needs Shift must name it.
  bool key(const std::vector<std::string>& modifiers, const std::string& keysym) override {
    static const std::map<std::string, std::string> kModifiers = {
        {"ctrl", "Control_L"}, {"shift", "Shift_L"}, {"alt", "Alt_L"}, {"super", "Super_L"}};
    std::vector<KeyCode> codes;
    for (const auto& name : modifiers) codes.push_back(code_of(kModifiers.at(name)));
    codes.push_back(code_of(keysym));
    // code_of() gives 0 for a name that is unknown or has no key in the layout. This comes before
    // the first press, so a refusal leaves nothing held.
    if (std::find(codes.begin(), codes.end(), 0) != codes.end()) return false;
    for (KeyCode code : codes) {
      XTestFakeKeyEvent(display_, code, True, CurrentTime);
      // The pause must start when the server has the event. Without the sync, events could wait in
      // the buffer and arrive together.
      XSync(display_, False);
      pause(code == codes.back() ? kHold : kBetweenKeys);
    }
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) {
      XTestFakeKeyEvent(display_, *it, False, CurrentTime);
      XSync(display_, False);
    }
    return true;
  }

  bool type(const std::string& text) override {
    Display* d = display_;
    const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
    for (char c : text) {
      const KeySym sym = static_cast<unsigned char>(c);  // Latin-1 keysyms equal their code points
      const KeyCode code = XKeysymToKeycode(d, sym);
      // A character without a key in the layout ends the typing; those before it have been typed
      // already.
      if (code == 0) return false;
      // The key's plain level is compared with the wanted character. For "a" they are equal, and
      // no Shift is pressed; for "A" the plain level gives "a", so Shift is held around the key.
      const bool shifted = XkbKeycodeToKeysym(d, code, 0, 0) != sym;
      if (shifted) XTestFakeKeyEvent(d, shift, True, CurrentTime);
      XTestFakeKeyEvent(d, code, True, CurrentTime);
      XSync(d, False);
      pause(kBetweenKeys);
      XTestFakeKeyEvent(d, code, False, CurrentTime);
      if (shifted) XTestFakeKeyEvent(d, shift, False, CurrentTime);
      XSync(d, False);
    }
    return true;
  }

  void move_pointer(int x, int y) override {
    XTestFakeMotionEvent(display_, DefaultScreen(display_), x, y, CurrentTime);
    XSync(display_, False);
  }

  void button(int number, bool down) override {
    XTestFakeButtonEvent(display_, static_cast<unsigned int>(number), down ? True : False, CurrentTime);
    XSync(display_, False);
  }

  std::string cursor_name() const override {
    QuietErrors quiet;
    XSync(display_, False);
    XFixesCursorImage* cursor = XFixesGetCursorImage(display_);
    if (cursor == nullptr) return {};
    std::string name = cursor->name != nullptr ? cursor->name : "";
    // The name lies in the block that is freed here, so it has been copied into a string first.
    XFree(cursor);
    return name;
  }

  Image capture(const Box& box) const override {
    Image image;
    Display* d = display_;
    QuietErrors quiet;
    const int screen_width = DisplayWidth(d, DefaultScreen(d));
    const int screen_height = DisplayHeight(d, DefaultScreen(d));
    // XGetImage fails for an area that reaches beyond the screen, so the box is fitted to it
    // first. On a screen 1000 wide, a box at x 980 with width 100 is read as 20 columns.
    const int x = std::clamp(box.x, 0, screen_width - 1);
    const int y = std::clamp(box.y, 0, screen_height - 1);
    const int width = std::min(box.width, screen_width - x);
    const int height = std::min(box.height, screen_height - y);
    if (width <= 0 || height <= 0) return image;
    XImage* shot = XGetImage(d, DefaultRootWindow(d), x, y, width, height, AllPlanes, ZPixmap);
    if (shot == nullptr) return image;
    image.width = width;
    image.height = height;
    image.rgb.resize(static_cast<std::size_t>(width) * height * 3);
    for (int row = 0; row < height; ++row) {
      for (int column = 0; column < width; ++column) {
        const unsigned long pixel = XGetPixel(shot, column, row);
        auto* out = &image.rgb[(static_cast<std::size_t>(row) * width + column) * 3];
        // The shifts match a visual that keeps red in bits 16 to 23, green in 8 to 15 and blue in
        // 0 to 7. A pixel of 0x336699 becomes the bytes 0x33, 0x66 and 0x99.
        out[0] = static_cast<std::uint8_t>((pixel & shot->red_mask) >> 16);
        out[1] = static_cast<std::uint8_t>((pixel & shot->green_mask) >> 8);
        out[2] = static_cast<std::uint8_t>(pixel & shot->blue_mask);
      }
    }
    // Frees the pixels together with the structure, so `shot` must not be read after this.
    XDestroyImage(shot);
    return image;
  }

 private:
  KeyCode code_of(const std::string& name) const {
    const KeySym sym = XStringToKeysym(name.c_str());
    return sym == NoSymbol ? 0 : XKeysymToKeycode(display_, sym);
  }

  Display* display_ = nullptr;
};

// A window of another program on a Wayland desktop: a plain GTK window of its own process.
class OtherWindows {
 public:
  explicit OtherWindows(const Desktop& desktop) : desktop_(desktop) {}

  // The map owns the process, keyed by its id: the child is kept until close() erases its entry.
  // The id is read before the child is moved into the map. A failed start stores nothing, and its
  // pid goes back to the caller.
  pid_t open(const std::string& title) {
    auto child = testing::ChildProcess::spawn(
        {.argv = {"/usr/bin/python3", std::string(TESSARAN_SOURCE_DIR) + "/tests/journeys/other_window.py", title},
         .env = desktop_.environment(),
         .cwd = std::nullopt});
    const pid_t pid = child.pid();
    if (pid > 0) windows_.emplace(pid, std::move(child));
    return pid;
  }
  void close(pid_t pid) { windows_.erase(pid); }

 private:
  const Desktop& desktop_;
  std::map<pid_t, testing::ChildProcess> windows_;
};

// ---- sway: swaymsg, a virtual pointer and keyboard (wayland/seat.c), grim ----

class Sway final : public Screen::Backend {
 public:
  // The pointer and the keyboard are one virtual device each for the whole session, as a
  // mouse and a keyboard are.
  explicit Sway(const Desktop& desktop)
      : desktop_(desktop),
        seat_(desktop, {TESSARAN_JOURNEY_WAYLAND_SEAT}, desktop.home().parent_path() / "seat-commands"),
        others_(desktop) {}

  // Both halves are needed: the helper for input, and sway's tree for anything about windows. The
  // tree is not asked for when the helper failed.
  bool ready() const override { return seat_.ready() && tree_readable(); }
  // Meant for when ready() is false: if the helper did start, the tree must have been the part
  // that failed.
  std::string failure() const {
    return seat_.ready() ? "swaymsg cannot read sway's windows" : "no virtual pointer and keyboard: " + seat_.failure();
  }

  std::vector<Window> shown_windows_of(pid_t pid) const override {
    std::vector<Window> out;
    for (const auto& view : views()) {
      // A window on a workspace that is not shown is in the tree too, but is not visible. The
      // defaults after the keys stand in for missing values, so a node without a pid matches no
      // process.
      if (view.value("pid", -1) == pid && view.value("visible", false)) out.push_back(view.value("id", 0UL));
    }
    return out;
  }

  std::string title(Window window) const override {
    auto view = view_of(window);
    // sway tells null for a window without a title, so the type is checked before the string is
    // taken.
    return view && (*view)["name"].is_string() ? (*view)["name"].get<std::string>() : std::string();
  }

  std::optional<Box> geometry(Window window) const override {
    auto view = view_of(window);
    if (!view) return std::nullopt;
    // The container less its title bar and borders (none for a client that draws its own).
    const Box outer = box_of((*view)["rect"]);
    // window_rect is relative to the container. With the container at 100,50 and 800x600, and a
    // window_rect of 2,0 and 796x598, the window is at 102,50 and 796x598.
    const Box inner = box_of((*view)["window_rect"]);
    // Without a usable inner box the whole container counts as the window.
    if (inner.width <= 0 || inner.height <= 0) return outer;
    return Box{outer.x + inner.x, outer.y + inner.y, inner.width, inner.height};
  }

  std::optional<Box> frame(Window window) const override {
    auto view = view_of(window);
    if (!view) return std::nullopt;
    // The tree tells the container without its title bar, which sits right above it.
    const Box outer = box_of((*view)["rect"]);
    // The height of the title bar is added on top: a container at y 50 and 600 high under a bar of
    // 24 gives a frame at y 26 and 624 high.
    const int title = std::max(0, box_of((*view)["deco_rect"]).height);
    return Box{outer.x, outer.y - title, outer.width, outer.height + title};
  }

  std::pair<int, int> origin_of(pid_t pid, const std::string& title, const Box&) const override {
    // The surface's origin: the window's place less where its visible part starts in the
    // surface (the shadow a client-side decoration draws around it).
    std::optional<nlohmann::json> best;
    long best_area = -1;
    for (const auto& view : views()) {
      if (view.value("pid", -1) != pid || !view.value("visible", false)) continue;
      const Box rect = box_of(view["rect"]);
      // A window with the wanted title gets the largest possible number and so beats every area.
      // Without such a title the largest visible window of the process wins. The comparison is
      // strict, so the first of several equals stays.
      const long area = view.value("name", std::string()) == title && !title.empty()
                            ? std::numeric_limits<long>::max()
                            : static_cast<long>(rect.width) * rect.height;
      if (area > best_area) {
        best_area = area;
        best = view;
      }
    }
    // Without a visible window of the process there is nothing to go by, and the boxes stay
    // unmoved.
    if (!best) return {0, 0};
    const Box rect = box_of((*best)["rect"]);
    const Box content = box_of((*best)["window_rect"]);
    const Box inside = box_of((*best)["geometry"]);
    // With the window at 100,50, no offset in window_rect and a shadow that puts its visible part
    // at 26,23 in the surface, the origin is 74,27. An element told at 26,23 then lands on 100,50,
    // the window's visible corner.
    return {rect.x + content.x - inside.x, rect.y + content.y - inside.y};
  }

  std::optional<Window> active_window() const override {
    for (const auto& view : views()) {
      if (view.value("focused", false)) return view.value("id", 0UL);
    }
    return std::nullopt;
  }

  // The result of the command is not looked at, because Screen::activate() polls active_window()
  // for the effect.
  void ask_to_activate(Window window) override { sway({"[con_id=" + std::to_string(window) + "]", "focus"}); }

  Window open_other_window(const std::string& title) override {
    const pid_t pid = others_.open(title);
    std::vector<Window> shown;
    // The handle is sway's own id, which exists once the window is in the tree, so it can be
    // learnt only by waiting. The condition fills `shown` as it polls; still empty after ten
    // seconds, it leads to 0, no window.
    poll_until([&] { return !(shown = shown_windows_of(pid)).empty(); }, std::chrono::seconds(10));
    if (shown.empty()) return 0;
    // Closing goes through the process, so the id of the window has to lead back to its pid.
    opened_[shown.front()] = pid;
    return shown.front();
  }

  void close_other_window(Window window) override {
    auto it = opened_.find(window);
    // A handle that was not opened here, 0 included, is left alone.
    if (it == opened_.end()) return;
    others_.close(it->second);
    opened_.erase(it);
  }

  bool key(const std::vector<std::string>& modifiers, const std::string& keysym) override {
    return press_keys(seat_, modifiers, keysym);
  }

  bool type(const std::string& text) override {
    for (char c : text) {
      // The cast keeps bytes above 127 positive: 0xE9 is sent as 233, where a signed char would
      // give -23.
      if (!seat_.command("type " + std::to_string(static_cast<unsigned char>(c)))) return false;
      pause(kBetweenKeys);
    }
    return true;
  }

  void move_pointer(int x, int y) override {
    seat_.command("move " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(kScreenWidth) + " " +
                  std::to_string(kScreenHeight));
  }

  void button(int number, bool down) override {
    seat_.command("button " + std::to_string(evdev_button(number)) + (down ? " 1" : " 0"));
  }

  Image capture(const Box& box) const override {
    // grim takes the area as "X,Y WIDTHxHEIGHT", such as "10,20 300x200", and writes to its
    // standard output for "-". The ppm format is uncompressed, so parse_picture() can read it
    // without a decoder.
    auto shot = desktop_.run({"/usr/bin/grim", "-t", "ppm", "-g",
                              std::to_string(box.x) + "," + std::to_string(box.y) + " " + std::to_string(box.width) +
                                  "x" + std::to_string(box.height),
                              "-"});
    return shot.status == 0 ? parse_picture(shot.out) : Image{};
  }

  Image capture_with_cursor(const Box& box) const override {
    auto shot = desktop_.run({"/usr/bin/grim", "-c", "-t", "ppm", "-g",
                              std::to_string(box.x) + "," + std::to_string(box.y) + " " + std::to_string(box.width) +
                                  "x" + std::to_string(box.height),
                              "-"});
    return shot.status == 0 ? parse_picture(shot.out) : Image{};
  }

 private:
  Desktop::Output sway(std::vector<std::string> command) const {
    std::vector<std::string> argv = {"/usr/bin/swaymsg", "-s", desktop_.sway_socket()};
    argv.insert(argv.end(), command.begin(), command.end());
    return desktop_.run(std::move(argv), std::chrono::seconds(10));
  }

  bool tree_readable() const { return sway({"-t", "get_tree", "-r"}).status == 0; }

  // Every window sway shows (tiled or floating), as its tree tells.
  std::vector<nlohmann::json> views() const {
    std::vector<nlohmann::json> out;
    auto answer = sway({"-t", "get_tree", "-r"});
    if (answer.status != 0) return out;
    // An answer that cannot be parsed becomes a discarded value, which `walk` passes over, so the
    // list stays empty.
    const auto tree = nlohmann::json::parse(answer.out, nullptr, false);
    std::function<void(const nlohmann::json&)> walk = [&](const nlohmann::json& node) {
      if (!node.is_object()) return;
      // Outputs, workspaces and plain containers lack these keys. Their presence is tested and not
      // their value, because app_id is null for an X11 window running under Xwayland.
      if (node.contains("pid") && node.contains("app_id")) out.push_back(node);
      // Floating windows hang in a list of their own beside the tiled ones; without it dialogs
      // that float would not be found.
      for (const char* children : {"nodes", "floating_nodes"}) {
        if (node.contains(children) && node[children].is_array()) {
          for (const auto& child : node[children]) walk(child);
        }
      }
    };
    walk(tree);
    return out;
  }

  std::optional<nlohmann::json> view_of(Window window) const {
    for (auto& view : views()) {
      if (view.value("id", 0UL) == window) return view;
    }
    return std::nullopt;
  }

  static Box box_of(const nlohmann::json& rect) {
    // A missing rectangle becomes an empty box, which geometry() answers with the whole container.
    if (!rect.is_object()) return {};
    return {rect.value("x", 0), rect.value("y", 0), rect.value("width", 0), rect.value("height", 0)};
  }

  const Desktop& desktop_;
  CommandedHelper seat_;
  OtherWindows others_;
  std::map<Window, pid_t> opened_;
};

// ---- mutter: RemoteDesktop and ScreenCast through mutter_seat.py ----

class Mutter final : public Screen::Backend {
 public:
  explicit Mutter(const Desktop& desktop)
      : seat_(desktop,
              {"/usr/bin/python3", std::string(TESSARAN_SOURCE_DIR) + "/tests/journeys/mutter_seat.py",
               std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight), std::to_string(desktop.scale())},
              desktop.home().parent_path() / "seat-commands"),
        picture_(desktop.home().parent_path() / "seat-picture"),
        others_(desktop) {
    // What the empty desktop shows: a window is where the screen differs from it.
    if (seat_.ready()) empty_ = whole();
    // The seat has a pointer and a keyboard once a first motion and key came: before that a
    // program has none, and the first click or key of a journey would make them and be lost.
    command("move 0 0");
    // Shift alone types nothing, so it can serve as the first key without leaving a trace. It is
    // released at once so that it does not change what is typed later.
    command("key " + std::to_string(XK_Shift_L) + " 1");
    command("key " + std::to_string(XK_Shift_L) + " 0");
  }

  // ready() also needs the picture of the empty desktop, as window_box() has nothing to compare
  // with without it. Here the helper's own failure comes first, and a missing picture is what
  // remains.
  std::string failure() const {
    return seat_.ready() ? "mutter's screen cast gave no picture"
                         : "mutter's RemoteDesktop and ScreenCast did not start: " + seat_.failure();
  }
  bool ready() const override { return seat_.ready() && empty_.width > 0; }

  // No window can be tied to a process here, so a living process and a screen that differs from
  // the empty desktop stand for one window. The process is checked first, which saves taking a
  // picture for one that has ended.
  std::vector<Window> shown_windows_of(pid_t pid) const override {
    if (!process_alive(pid) || !window_box()) return {};
    return {kTheWindow};
  }

  std::string title(Window) const override { return {}; }

  // The handle plays no part: every one gets the box of all that differs from the empty desktop,
  // an open menu included.
  std::optional<Box> geometry(Window) const override { return window_box(); }

  std::pair<int, int> origin_of(pid_t, const std::string&, const Box& own) const override {
    // The window whose size is what differs from the empty desktop is there; another (a
    // dialog) is centred over it, where mutter places a window of the program's.
    auto box = window_box();
    if (!box) return {0, 0};
    // A popup (a menu) tells its place in its parent's surface already.
    const bool popup = own.x != 0 || own.y != 0;
    // Sizes up to 2 pixels apart count as the same window. A popup is tested first, because its
    // size seldom equals the window's and it would be centred wrongly.
    if (popup || (std::abs(box->width - own.width) <= 2 && std::abs(box->height - own.height) <= 2)) {
      return {box->x, box->y};
    }
    // A dialog of 400x300 over a window at 100,50 and 1000x700 has its origin at 400,250: half of
    // the 600 and of the 400 pixels left over is added.
    return {box->x + (box->width - own.width) / 2, box->y + (box->height - own.height) / 2};
  }

  std::optional<Window> active_window() const override {
    // mutter tells no client which window is active; it activates a new one itself.
    if (!window_box()) return std::nullopt;
    return kTheWindow;
  }

  // Nothing is asked for, so Screen::activate() for kTheWindow succeeds as soon as something
  // differs from the empty desktop.
  void ask_to_activate(Window) override {}

  // Its handle is its process's id: mutter tells no client which window is whose.
  Window open_other_window(const std::string& title) override {
    const pid_t pid = others_.open(title);
    pause(milliseconds(1500));  // until it shows: a new window is not told of either
    return pid > 0 ? static_cast<Window>(pid) : 0;
  }
  void close_other_window(Window window) override { others_.close(static_cast<pid_t>(window)); }

  bool key(const std::vector<std::string>& modifiers, const std::string& keysym) override {
    return press_keys(seat_, modifiers, keysym);
  }

  bool type(const std::string& text) override {
    // mutter finds the key of each character and its level (Shift) itself.
    for (char c : text) {
      const auto sym = std::to_string(static_cast<unsigned char>(c));
      if (!command("key " + sym + " 1")) return false;
      pause(kBetweenKeys);
      if (!command("key " + sym + " 0")) return false;
    }
    return true;
  }

  void move_pointer(int x, int y) override { command("move " + std::to_string(x) + " " + std::to_string(y)); }

  void button(int number, bool down) override {
    command("button " + std::to_string(evdev_button(number)) + (down ? " 1" : " 0"));
  }

  // The helper's picture covers the whole screen, so the wanted part is cut out afterwards.
  Image capture(const Box& box) const override { return crop(whole(), box); }

  Image capture_with_cursor(const Box& box) const override {
    // Both kinds of picture go to the same file, so each must be read before the next capture is
    // asked for.
    if (!command("capture-cursor " + picture_.string())) return {};
    return crop(parse_picture(read_text(picture_)), box);
  }

 private:
  // Not 0, because 0 is the handle that stands for no window.
  static constexpr Window kTheWindow = 1;

  bool command(const std::string& line) const { return seat_.command(line); }

  Image whole() const {
    // The file is read after the helper has answered "ok"; before that it could still hold the
    // previous picture. A refused command gives an empty image.
    if (!command("capture " + picture_.string())) return {};
    return parse_picture(read_text(picture_));
  }

  // The box of what differs from the empty desktop: the program's window (and what it
  // shows above it, such as a menu).
  std::optional<Box> window_box() const {
    const Image now = whole();
    // A failed capture has width 0 and ends here as well. Equal sizes are also what lets one index
    // serve both pictures below.
    if (now.width != empty_.width || now.height != empty_.height) return std::nullopt;
    // The edges start beyond the opposite sides, so the first differing pixel sets all four. If
    // `right` is still -1 at the end, nothing differed.
    int left = now.width;
    int top = now.height;
    int right = -1;
    int bottom = -1;
    for (int row = 0; row < now.height; ++row) {
      for (int column = 0; column < now.width; ++column) {
        const std::size_t at = (static_cast<std::size_t>(row) * now.width + column) * 3;
        // A channel may be off by up to 4 and still count as the same: 204 against 200 does, 205
        // does not. One channel beyond that is enough for the pixel to count.
        const bool differs = std::abs(now.rgb[at] - empty_.rgb[at]) > 4 ||
                             std::abs(now.rgb[at + 1] - empty_.rgb[at + 1]) > 4 ||
                             std::abs(now.rgb[at + 2] - empty_.rgb[at + 2]) > 4;
        if (!differs) continue;
        left = std::min(left, column);
        right = std::max(right, column);
        top = std::min(top, row);
        bottom = std::max(bottom, row);
      }
    }
    if (right < 0) return std::nullopt;
    // Both edges are inside the box, hence the added 1: columns 100 to 899 are 800 wide.
    return Box{left, top, right - left + 1, bottom - top + 1};
  }

  CommandedHelper seat_;
  std::filesystem::path picture_;
  Image empty_;
  OtherWindows others_;
};

}  // namespace

// Tells three cases apart: empty when the display cannot be opened, false when the server runs
// without a window manager, and true when one has put its mark on the root window.
std::optional<bool> x11_window_manager_running(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return std::nullopt;
  bool running = false;
  {
    // The inner block puts the earlier error handler back before the display is closed.
    QuietErrors quiet;
    running = !cardinal_property(d, DefaultRootWindow(d), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW).empty();
  }
  XCloseDisplay(d);
  return running;
}

// ---- The screen: the same steps of a person's on every session ----

Screen::Screen(const Desktop& desktop) {
  switch (desktop.session()) {
    case Session::x11:
      backend_ = std::make_unique<X11>(desktop.display());
      // A backend that is not ready is kept all the same; ready() then stays false and the calls
      // below return their empty answers.
      if (!backend_->ready()) failure_ = "cannot connect to the X server " + desktop.display();
      break;
    case Session::sway: {
      auto sway = std::make_unique<Sway>(desktop);
      // failure() is not part of Backend, so it is read through the concrete type before the
      // pointer is handed over. The Mutter case does the same.
      if (!sway->ready()) failure_ = sway->failure();
      backend_ = std::move(sway);
      break;
    }
    case Session::mutter: {
      auto mutter = std::make_unique<Mutter>(desktop);
      if (!mutter->ready()) failure_ = mutter->failure();
      backend_ = std::move(mutter);
      break;
    }
  }
}

// Defined here because the unique_ptr needs the complete Backend to delete it, and that class is
// defined in this source file.
Screen::~Screen() = default;

// Asked anew at each call and not remembered. On sway this runs swaymsg to read the tree, so each
// call passed on through Screen costs one such run more.
bool Screen::ready() const { return backend_ && backend_->ready(); }

std::vector<Screen::Window> Screen::shown_windows_of(pid_t pid) const {
  return ready() ? backend_->shown_windows_of(pid) : std::vector<Window>{};
}

std::vector<Screen::Window> Screen::shown_windows_of_class(const std::string& name) const {
  return ready() ? backend_->shown_windows_of_class(name) : std::vector<Window>{};
}

std::vector<unsigned long> Screen::icon(Window window) const {
  return ready() ? backend_->icon(window) : std::vector<unsigned long>{};
}

// Takes the largest shown window as the main one, the first of equals. A window that closes
// between the list and its geometry is passed over.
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

std::string Screen::title(Window window) const { return ready() ? backend_->title(window) : std::string(); }

std::optional<Box> Screen::geometry(Window window) const { return ready() ? backend_->geometry(window) : std::nullopt; }

std::optional<Box> Screen::frame(Window window) const { return ready() ? backend_->frame(window) : std::nullopt; }

std::pair<int, int> Screen::origin_of(pid_t pid, const std::string& title, const Box& own) const {
  return ready() ? backend_->origin_of(pid, title, own) : std::pair{0, 0};
}

std::optional<Screen::Window> Screen::active_window() const {
  return ready() ? backend_->active_window() : std::nullopt;
}

bool Screen::activate(Window window, std::chrono::milliseconds limit) {
  if (!ready()) return false;
  backend_->ask_to_activate(window);
  // An empty answer of active_window() equals no window, so the poll goes on while nothing is
  // active.
  return poll_until([&] { return active_window() == window; }, limit);
}

Screen::Window Screen::open_other_window(const std::string& title) {
  return ready() ? backend_->open_other_window(title) : 0;
}

void Screen::close_other_window(Window window) {
  if (ready()) backend_->close_other_window(window);
}

// Splits at the plus signs: every part but the last must be a modifier and the last is the key, so
// "ctrl+q" works and "q+ctrl" is refused. Nothing is pressed unless the whole combination can be
// read.
bool Screen::key(const std::string& combination) {
  if (!ready()) return false;
  static const std::set<std::string> kModifiers = {"ctrl", "shift", "alt", "super"};
  std::vector<std::string> modifiers;
  std::string key;
  std::size_t at = 0;
  // "<=" lets a combination that ends in a plus have one more round: "ctrl+" then yields an empty
  // key, which is refused below.
  while (at <= combination.size()) {
    std::size_t plus = combination.find('+', at);
    // In "ctrl++" the second part starts at 5, on a plus sign. Searching on from 6 finds none, so
    // the part is "+", which becomes the keysym name "plus".
    if (plus == at) plus = combination.find('+', at + 1);  // "ctrl++" is ctrl and plus
    std::string part = combination.substr(at, plus == std::string::npos ? std::string::npos : plus - at);
    if (part == "+") part = "plus";
    if (plus == std::string::npos) {
      key = part;
      break;
    }
    if (!kModifiers.contains(part)) return false;
    modifiers.push_back(part);
    at = plus + 1;
  }
  // XStringToKeysym looks names up without a connection to a display, so this check works on the
  // Wayland sessions as well.
  if (key.empty() || XStringToKeysym(key.c_str()) == NoSymbol) return false;
  return backend_->key(modifiers, key);
}

bool Screen::type(const std::string& text) { return ready() && backend_->type(text); }

void Screen::move_pointer(int x, int y) {
  if (ready()) backend_->move_pointer(x, y);
}

void Screen::button(int number, bool down) {
  if (ready()) backend_->button(number, down);
}

void Screen::click(int x, int y, int number) { click_held(x, y, number, kHold); }

void Screen::click_held(int x, int y, int number, std::chrono::milliseconds held) {
  if (!ready()) return;
  move_pointer(x, y);
  // A pointer that jumps and clicks at once may be seen before the page knows it hovers.
  pause(milliseconds(50));
  button(number, true);
  pause(held);
  button(number, false);
}

void Screen::drag(int from_x, int from_y, int to_x, int to_y, int number) {
  if (!ready()) return;
  // The pauses after the move and after the press keep the hover, the press and the first motion
  // apart, so that the program can take them as separate steps.
  move_pointer(from_x, from_y);
  pause(milliseconds(50));
  button(number, true);
  pause(kHold);
  // About 60 motions a second, as a hand moving over some 300 ms.
  constexpr int kSteps = 20;
  // Starts at 1 and ends at kSteps, so the last motion lands exactly on the target. The product
  // comes before the division because these are integers: from 100 to 130, step 1 gives 100 + 30 /
  // 20 = 101, while 1 / 20 first would give 0 until the last step.
  for (int step = 1; step <= kSteps; ++step) {
    move_pointer(from_x + (to_x - from_x) * step / kSteps, from_y + (to_y - from_y) * step / kSteps);
    pause(milliseconds(16));
  }
  // The pointer rests on the target before the release, so the drop comes after the last motion
  // has had time to be handled.
  pause(kHold);
  button(number, false);
}

namespace {

// The cursor names a window of the program shows, by the images of the cursor theme GTK
// draws them from (Adwaita, 24 pixels).
constexpr const char* kCursorNames[] = {"default",   "text",      "pointer",   "n-resize",    "s-resize",
                                        "e-resize",  "w-resize",  "ne-resize", "nw-resize",   "se-resize",
                                        "sw-resize", "ns-resize", "ew-resize", "nesw-resize", "nwse-resize"};

// How far the theme's image of `name`, its hot spot on (x, y), is from the picture there:
// the mean difference over its opaque pixels; none when it has none inside the picture.
std::optional<double> cursor_distance(const Image& picture, int x, int y, const char* name) {
  XcursorImage* image = XcursorLibraryLoadImage(name, "Adwaita", 24);
  if (image == nullptr) return std::nullopt;
  double sum = 0;
  int count = 0;
  for (int row = 0; row < static_cast<int>(image->height); ++row) {
    for (int column = 0; column < static_cast<int>(image->width); ++column) {
      const XcursorPixel pixel = image->pixels[row * image->width + column];
      // The top byte is the opacity. Soft edges and shadows are mixed with whatever lies beneath,
      // so their colour on the screen says nothing about the cursor.
      if ((pixel >> 24) < 250) continue;
      // Lays the image so that its hot spot falls on (x, y): with the pointer at 40 and a hot spot
      // at 4, column 4 is compared with column 40 and column 0 with 36.
      const int px = x - static_cast<int>(image->xhot) + column;
      const int py = y - static_cast<int>(image->yhot) + row;
      if (px < 0 || py < 0 || px >= picture.width || py >= picture.height) continue;
      const auto* shown = &picture.rgb[(static_cast<std::size_t>(py) * picture.width + px) * 3];
      sum += std::abs(static_cast<int>((pixel >> 16) & 0xff) - shown[0]) +
             std::abs(static_cast<int>((pixel >> 8) & 0xff) - shown[1]) +
             std::abs(static_cast<int>(pixel & 0xff) - shown[2]);
      ++count;
    }
  }
  XcursorImageDestroy(image);
  // With fewer than 20 pixels compared, a chance likeness would weigh too much, so the image gives
  // no distance.
  if (count < 20) return std::nullopt;
  // The mean for one channel, from 0 to 255: a sum of 600 over 20 pixels is 30 a pixel and 10 a
  // channel.
  return sum / count / 3;
}

}  // namespace

std::string Screen::cursor_at(int x, int y) {
  if (!ready()) return {};
  move_pointer(x, y);
  // The program sets its cursor at the motion; the desktop draws it at its next frame.
  pause(milliseconds(300));
  // A desktop that tells the cursor's name, as X11 can, needs no picture. The comparison below is
  // for the others, or for a cursor without a name.
  if (auto named = backend_->cursor_name(); !named.empty()) return named;
  // A box round the pointer, inside the screen (grim takes nothing beyond it).
  constexpr int kReach = 40;
  const int left = std::max(0, x - kReach);
  const int top = std::max(0, y - kReach);
  const Box box{left, top, std::min(kScreenWidth, x + kReach) - left, std::min(kScreenHeight, y + kReach) - top};
  const Image picture = backend_->capture_with_cursor(box);
  if (picture.width <= 0) return {};
  // The box is cut at the screen's edges, so the pointer is not always in its middle. At x 10 the
  // box starts at 0 and is 50 wide on a large enough screen, and the pointer is at 10 in it, not
  // at 40.
  const int inside_x = x - box.x;
  const int inside_y = y - box.y;
  std::string best;
  double nearest = 24;  // farther than this from every image: no cursor the theme has
  for (const char* name : kCursorNames) {
    auto distance = cursor_distance(picture, inside_x, inside_y, name);
    // The limit shrinks to the best distance found so far. Being strict, the comparison keeps the
    // earlier name of kCursorNames when two images fit equally well; if none comes under the
    // limit, the name stays empty.
    if (distance && *distance < nearest) {
      nearest = *distance;
      best = name;
    }
  }
  return best;
}

Image Screen::capture(const Box& box) const {
  if (!ready() || box.width <= 0 || box.height <= 0) return {};
  return backend_->capture(box);
}

Image Screen::capture_screen() const { return capture({0, 0, kScreenWidth, kScreenHeight}); }

bool Image::save_png(const std::filesystem::path& path) const {
  if (width <= 0 || height <= 0) return false;
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  bool ok = false;
  // libpng reports an error by jumping back to this setjmp, which then gives a value other than 0
  // and skips the block. `ok` is set as the last step, so it is true only when everything was
  // written.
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
  // Reached after success and after failure alike, and accepts null pointers, so a structure that
  // could not be made needs no case of its own.
  png_destroy_write_struct(&png, &info);
  std::fclose(file);
  return ok;
}

// The share of the box's pixels whose three channels are each within `tolerance` of `colour`,
// given as 0xRRGGBB. For 0x336699 and a tolerance of 8, red may lie between 43 and 59. Pixels
// outside the picture are left out of both counts, so a box half outside is judged by its inner
// half.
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
  // A box without a pixel in the picture gives 0 instead of a division by zero.
  return inside == 0 ? 0.0 : static_cast<double>(near) / static_cast<double>(inside);
}

std::uint32_t Image::dominant_colour(const Box& box) const {
  // Counts exact colours, so two shades that differ by 1 are separate entries. The map is ordered
  // by colour value and the comparison below is strict, so of equally frequent colours the lowest
  // value wins.
  std::map<std::uint32_t, long> counts;
  for (int row = std::max(0, box.y); row < std::min(height, box.y + box.height); ++row) {
    for (int column = std::max(0, box.x); column < std::min(width, box.x + box.width); ++column) {
      const auto* p = &rgb[(static_cast<std::size_t>(row) * width + column) * 3];
      // Packs the bytes as 0xRRGGBB: 255, 128, 0 becomes 0xff8000, the same form that share_near()
      // takes.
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
  // A box without pixels in the picture gives 0, which is also the value of black.
  return best;
}

}  // namespace tessaran::journeys
