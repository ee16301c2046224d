#pragma once

// Opened videos over http://127.0.0.1: WebKitGTK plays media only from http(s), blob and
// file URLs, never from a custom scheme, so product pages get their opened videos from
// this small server instead. It listens on 127.0.0.1 only, answers only paths under a
// per-run 128-bit token (compared in constant time, as soon as the request line is in)
// with the right Host, serves only registered, unexpired videos (re-checked like the
// scheme does), and streams bodies so memory does not grow with the file.
//
// Every connection is served on one thread with asynchronous I/O: a connection that
// idles or trickles costs a socket, never a worker, and its whole head has one deadline.
//
//   auto& server = app.state<LoopbackMediaServer>();
//   if (auto base = server.start(app.state<LocalImageOpenState>())) use(*base);  // ".../<token>/"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "framework/app.h"
#include "local_media/local_media_state.h"

namespace tessaran::local_media {

// A request head, from its first byte through its blank line, is at most this long.
inline constexpr std::size_t kMediaHeadLimitBytes = 16 * 1024;

// How long a connection may take and how many may be open.
struct LoopbackMediaLimits {
  // The whole request head of one connection, however its bytes trickle in.
  std::chrono::milliseconds head{5'000};
  // An answer that makes no progress this long is given up.
  std::chrono::milliseconds write_idle{5'000};
  // Connections whose request line has not shown the token yet; a new one closes the oldest.
  std::size_t unchecked_connections = 128;
  // Connections past the token check; more are answered 503.
  std::size_t served_connections = 64;
};

// One request head as the server reads it, up to (without) its blank line.
struct MediaRequestHead {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;

  // The field's value; a repeated field gives "\n", never a usable value.
  std::optional<std::string> header(std::string_view name) const;
};

// The request line "METHOD target HTTP/1.x" and its fields; none when malformed.
std::optional<MediaRequestHead> parse_media_request_head(std::string_view head);

class LoopbackMediaServer {
 public:
  explicit LoopbackMediaServer(LoopbackMediaLimits limits = {});
  ~LoopbackMediaServer();
  LoopbackMediaServer(const LoopbackMediaServer&) = delete;
  LoopbackMediaServer& operator=(const LoopbackMediaServer&) = delete;

  // Starts once (later calls give the same base): "http://127.0.0.1:<port>/<token>/".
  // `images` must outlive the server. Refused once stopped.
  Result<std::string> start(LocalImageOpenState& images);
  // Closes every connection and joins the server's thread; nothing of it runs afterwards,
  // and it does not start again (the run's end stops it).
  void stop();

 private:
  struct Running;

  const LoopbackMediaLimits limits_;
  mutable std::mutex mutex_;
  std::unique_ptr<Running> running_;  // guarded by mutex_
  bool stopped_ = false;              // guarded by mutex_
};

// The product tabs' provider (tabs::ExtraTabScripts): starts the server on first use
// and gives its page script; nothing when it cannot start.
std::optional<std::string> loopback_media_tab_script(const framework::App& app);

// The page-side rewrite: a document-start script for product tabs that points media
// elements naming a tessaran-local video at `base` (the server's base URL).
std::string loopback_media_page_script(std::string_view base);

}  // namespace tessaran::local_media
