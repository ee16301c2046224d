#include "sync/engine/watch_channel.h"

namespace tessaran::sync {

bool WatchSender::send(WatchMessage message) const {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive || state_->closed) return false;
    state_->queue.push_back(std::move(message));
  }
  state_->ready.notify_one();
  return true;
}

void WatchSender::close_channel() const {
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  state_->ready.notify_all();
}

std::optional<WatchMessage> WatchReceiver::receive() {
  std::unique_lock lock(state_->mutex);
  state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->closed; });
  if (state_->queue.empty()) return std::nullopt;
  WatchMessage message = std::move(state_->queue.front());
  state_->queue.pop_front();
  return message;
}

WatchReceiver& WatchReceiver::operator=(WatchReceiver&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

WatchReceiver::~WatchReceiver() { close(); }

void WatchReceiver::close() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->receiver_alive = false;
  state_->queue.clear();
}

std::optional<WatchMessage> WatchReceiver::try_receive() {
  std::lock_guard lock(state_->mutex);
  if (state_->queue.empty()) return std::nullopt;
  WatchMessage message = std::move(state_->queue.front());
  state_->queue.pop_front();
  return message;
}

std::optional<WatchMessage> WatchReceiver::receive_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  if (!state_->ready.wait_for(lock, timeout, [&] { return !state_->queue.empty(); })) return std::nullopt;
  WatchMessage message = std::move(state_->queue.front());
  state_->queue.pop_front();
  return message;
}

WatchChannel WatchChannel::make() {
  auto state = std::make_shared<detail::WatchChannelState>();
  return WatchChannel{WatchSender(state), WatchReceiver(state)};
}

}  // namespace tessaran::sync
