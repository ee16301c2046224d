/*
 * A queue shared by senders and one receiver through a single guarded state. Sends append at the
 * back, and the receiving calls take from the front with take_front, so messages come out in the
 * order they went in. The channel ends from either side: close_channel refuses new messages but
 * keeps the queued ones, while a receiver that goes away also drops the queue.
 */
#include "sync/engine/watch_channel.h"

namespace tessaran::sync {

namespace {

std::optional<WatchMessage> take_front(detail::WatchQueue& state) {
  if (state.queue.empty()) return std::nullopt;
  WatchMessage message = std::move(state.queue.front());
  state.queue.pop_front();
  return message;
}

}  // namespace

bool WatchSender::send(WatchMessage message) const {
  return state_->change([&](detail::WatchQueue& state) {
    // Tested in the same hold as the append, so no message slips in after the end.
    if (!state.receiver_alive || state.closed) return false;
    state.queue.push_back(std::move(message));
    return true;
  });
}

std::size_t WatchSender::queued_changes(std::string_view folder_reference) const {
  return state_->read([&](const detail::WatchQueue& state) {
    std::size_t count = 0;
    for (const WatchMessage& message : state.queue) {
      count += message.kind == WatchKind::Changed && message.folder_reference == folder_reference ? 1 : 0;
    }
    return count;
  });
}

void WatchSender::close_channel() const {
  // The queue stays: with two messages left, receive() gives both and only then nothing.
  state_->change([](detail::WatchQueue& state) { state.closed = true; });
}

std::optional<WatchMessage> WatchReceiver::receive() {
  return state_->wait_then([](const detail::WatchQueue& state) { return !state.queue.empty() || state.closed; },
                           take_front);
}

WatchReceiver& WatchReceiver::operator=(WatchReceiver&& other) noexcept {
  if (this != &other) {
    // The old channel is ended first, so its senders fail instead of filling a queue nobody reads.
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

WatchReceiver::~WatchReceiver() { close(); }

void WatchReceiver::close() {
  // A moved-from receiver has no state and must not end the channel it gave away.
  if (!state_) return;
  state_->change([](detail::WatchQueue& state) {
    state.receiver_alive = false;
    state.queue.clear();
  });
}

std::optional<WatchMessage> WatchReceiver::try_receive() { return state_->change(take_front); }

std::optional<WatchMessage> WatchReceiver::receive_for(std::chrono::milliseconds timeout) {
  // Only a message ends this wait early; closing the channel does not.
  auto taken = state_->wait_for_then(
      timeout, [](const detail::WatchQueue& state) { return !state.queue.empty(); }, take_front);
  if (!taken) return std::nullopt;
  return *taken;
}

WatchChannel WatchChannel::make() {
  auto state = std::make_shared<detail::WatchChannelState>();
  return WatchChannel{WatchSender(state), WatchReceiver(state)};
}

}  // namespace tessaran::sync
