#pragma once

// The engine's watch channel: many senders (watchers, commands), one receiver (the
// upload dispatcher). Unbounded, so a send never waits; a send fails once the
// receiver is gone.

#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/watched.h"

namespace tessaran::sync {

enum class WatchKind { Changed, Removed };

struct WatchMessage {
  std::string folder_reference;
  std::filesystem::path relative_path;
  WatchKind kind = WatchKind::Changed;
  bool operator==(const WatchMessage&) const = default;
};

namespace detail {
struct WatchQueue {
  std::deque<WatchMessage> queue;
  bool receiver_alive = true;
  bool closed = false;  // no more messages: the engine went
};
using WatchChannelState = Watched<WatchQueue>;
}  // namespace detail

class WatchSender {
 public:
  // False when the receiving end is gone (the message is dropped).
  bool send(WatchMessage message) const;
  // Ends the channel: a waiting receive() gives nothing, later sends fail.
  void close_channel() const;
  // The changed files of the folder still queued.
  std::size_t queued_changes(std::string_view folder_reference) const;

 private:
  friend struct WatchChannel;
  explicit WatchSender(std::shared_ptr<detail::WatchChannelState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::WatchChannelState> state_;
};

class WatchReceiver {
 public:
  WatchReceiver(WatchReceiver&&) noexcept = default;
  WatchReceiver& operator=(WatchReceiver&&) noexcept;
  WatchReceiver(const WatchReceiver&) = delete;
  WatchReceiver& operator=(const WatchReceiver&) = delete;
  ~WatchReceiver();

  std::optional<WatchMessage> try_receive();
  // Waits up to `timeout` for a message.
  std::optional<WatchMessage> receive_for(std::chrono::milliseconds timeout);
  // Waits without a limit; nothing once the channel is closed. Only for the
  // dispatcher's own loop, which the engine's end closes.
  std::optional<WatchMessage> receive();

 private:
  friend struct WatchChannel;
  explicit WatchReceiver(std::shared_ptr<detail::WatchChannelState> state) : state_(std::move(state)) {}
  void close();
  std::shared_ptr<detail::WatchChannelState> state_;
};

struct WatchChannel {
  WatchSender sender;
  WatchReceiver receiver;
  static WatchChannel make();
};

}  // namespace tessaran::sync
