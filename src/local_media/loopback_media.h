#pragma once

// Opened videos over http://127.0.0.1: WebKitGTK plays media only from http(s), blob and
// file URLs, never from a custom scheme, so product pages get their opened videos from
// this small server instead. It listens on 127.0.0.1 only, answers only paths under a
// per-run 128-bit token (compared in constant time) with the right Host, serves only
// registered, unexpired videos (re-checked like the scheme does), and streams bodies so
// memory does not grow with the file.
//
//   auto& server = app.state<LoopbackMediaServer>();
//   if (auto base = server.start(app.state<LocalImageOpenState>())) use(*base);  // ".../<token>/"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.h"
#include "framework/app.h"
#include "local_media/local_media_state.h"

namespace tessaran::local_media {

class LocalProtocolPool;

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
  LoopbackMediaServer();
  ~LoopbackMediaServer();
  LoopbackMediaServer(const LoopbackMediaServer&) = delete;
  LoopbackMediaServer& operator=(const LoopbackMediaServer&) = delete;

  // Starts once (later calls give the same base): "http://127.0.0.1:<port>/<token>/".
  // `images` must outlive the server.
  Result<std::string> start(LocalImageOpenState& images);
  void stop();
  std::optional<std::string> base_url() const;

 private:
  void accept_loop();

  mutable std::mutex mutex_;
  LocalImageOpenState* images_ = nullptr;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::string token_;
  std::thread acceptor_;
  std::shared_ptr<LocalProtocolPool> pool_;
  std::atomic<bool> stopping_{false};
};

// The product tabs' provider (tabs::ExtraTabScripts): starts the server on first use
// and gives its page script; nothing when it cannot start.
std::optional<std::string> loopback_media_tab_script(const framework::App& app);

// The page-side rewrite: a document-start script for product tabs that points media
// elements naming a tessaran-local video at `base` (the server's base URL).
std::string loopback_media_page_script(std::string_view base);

}  // namespace tessaran::local_media
