#pragma once

// Owners of GLib references and signal handlers: a toolkit object's reference is let go,
// and a handler disconnected, where its owner goes, instead of by a call to remember on
// every way out. On the thread the object itself allows (the toolkit's: the main thread).
//
//   auto loader = GObjectPtr<GdkPixbufLoader>::adopt(gdk_pixbuf_loader_new());   // a new one
//   auto view = GObjectPtr<WebKitWebView>::ref(webview);                          // one more
//   SignalConnection done(dialog, g_signal_connect(dialog, "response", ...));     // until scope end

#include <glib-object.h>

#include <memory>
#include <utility>

namespace tessaran::platform::gtk {

// One reference to a GObject.
template <class T>
class GObjectPtr {
 public:
  GObjectPtr() = default;
  // Takes over a reference the caller holds (a constructor's, or one given "transfer full").
  [[nodiscard]] static GObjectPtr adopt(T* object) {
    GObjectPtr owner;
    owner.object_ = object;
    return owner;
  }
  // Takes a reference of its own.
  [[nodiscard]] static GObjectPtr ref(T* object) {
    if (object) g_object_ref(object);
    return adopt(object);
  }
  GObjectPtr(GObjectPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GObjectPtr& operator=(GObjectPtr&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  GObjectPtr(const GObjectPtr&) = delete;
  GObjectPtr& operator=(const GObjectPtr&) = delete;
  ~GObjectPtr() { reset(); }

  void reset() {
    if (T* object = std::exchange(object_, nullptr)) g_object_unref(object);
  }
  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  T* object_ = nullptr;
};

// A reference-counted GLib value that is not a GObject (GBytes, GVariant, GMainLoop, ...),
// let go with its own unref function.
template <auto Unref>
struct UnrefWith {
  template <class T>
  void operator()(T* value) const {
    Unref(value);
  }
};
using BytesPtr = std::unique_ptr<GBytes, UnrefWith<g_bytes_unref>>;
using VariantPtr = std::unique_ptr<GVariant, UnrefWith<g_variant_unref>>;
using MainLoopPtr = std::unique_ptr<GMainLoop, UnrefWith<g_main_loop_unref>>;

// One handler on one instance, disconnected when the owner goes. Should the instance be
// finalized first (a weak pointer says so), or disposed (a destroyed widget drops its
// handlers), there is nothing left to disconnect.
class SignalConnection {
 public:
  SignalConnection() = default;
  SignalConnection(gpointer instance, gulong handler) : instance_(instance), handler_(handler) { watch(); }
  SignalConnection(SignalConnection&& other) noexcept { take(other); }
  SignalConnection& operator=(SignalConnection&& other) noexcept {
    if (this != &other) {
      disconnect();
      take(other);
    }
    return *this;
  }
  SignalConnection(const SignalConnection&) = delete;
  SignalConnection& operator=(const SignalConnection&) = delete;
  ~SignalConnection() { disconnect(); }

  void disconnect() {
    if (instance_ == nullptr) return;
    unwatch();
    gpointer instance = std::exchange(instance_, nullptr);
    if (g_signal_handler_is_connected(instance, handler_)) g_signal_handler_disconnect(instance, handler_);
  }
  explicit operator bool() const { return instance_ != nullptr; }

 private:
  void watch() {
    if (instance_) g_object_add_weak_pointer(G_OBJECT(instance_), &instance_);
  }
  void unwatch() {
    if (instance_) g_object_remove_weak_pointer(G_OBJECT(instance_), &instance_);
  }
  // The weak pointer names this object's address, so a move moves it.
  void take(SignalConnection& other) {
    other.unwatch();
    instance_ = std::exchange(other.instance_, nullptr);
    handler_ = other.handler_;
    watch();
  }

  gpointer instance_ = nullptr;
  gulong handler_ = 0;
};

}  // namespace tessaran::platform::gtk
