/*
 * Runs a bounded queue between a producer and one worker thread. push copies a piece into a
 * recycled buffer and queues it; run takes pieces in order and consumes them without the lock.
 * finish closes the queue and joins the thread, which empties the queue first. One condition
 * variable serves both sides, so each change notifies all.
 */
#include "base/piece_feed.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "base/threads.h"

namespace tessaran {

struct PieceFeed::State {
  std::function<void(std::string_view)> consume;
  std::size_t depth = 16;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> waiting;  // guarded by mutex
  std::vector<std::string> spare;   // emptied buffers for the next pieces; guarded by mutex
  bool closed = false;              // no more pieces; guarded by mutex
  bool stopped = false;             // the thread ended; guarded by mutex
  std::optional<threads::NamedThread<void>> thread;

  void run() {
    // However the loop ends, a producer waiting for room is let go.
    struct Stop {
      State& state;
      ~Stop() {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.stopped = true;
        state.waiting.clear();
        state.changed.notify_all();
      }
    } stop{*this};
    std::string piece;
    bool holding = false;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex);
        // The buffer from the last round goes back under the lock that also takes the next piece,
        // so a round locks once.
        if (holding) {
          piece.clear();
          if (spare.size() < depth) spare.push_back(std::move(piece));
          holding = false;
        }
        // Closing alone does not end the loop: waiting pieces are taken first, and an empty queue
        // after this wait means closed.
        changed.wait(lock, [&] { return closed || !waiting.empty(); });
        if (waiting.empty()) return;
        piece = std::move(waiting.front());
        waiting.pop_front();
        holding = true;
        changed.notify_all();
      }
      consume(piece);
    }
  }
};

Result<std::unique_ptr<PieceFeed>> PieceFeed::start(std::string thread_name,
                                                    std::function<void(std::string_view)> consume, std::size_t depth) {
  auto state = std::make_shared<State>();
  state->consume = std::move(consume);
  // With a depth of 0 push would wait for a size below 0, which never comes.
  state->depth = depth == 0 ? 1 : depth;
  auto thread = threads::spawn_named_thread(std::move(thread_name), [state] { state->run(); });
  if (!thread) return fail(std::move(thread.error()));
  state->thread.emplace(std::move(*thread));
  return std::unique_ptr<PieceFeed>(new PieceFeed(std::move(state)));
}

PieceFeed::~PieceFeed() { finish(); }

void PieceFeed::push(std::string_view piece) {
  if (piece.empty()) return;
  std::unique_lock<std::mutex> lock(state_->mutex);
  // stopped is part of the condition because a consume that threw takes no more pieces, and a full
  // queue would block the producer for good.
  state_->changed.wait(lock, [&] { return state_->stopped || state_->waiting.size() < state_->depth; });
  if (state_->stopped || state_->closed) return;
  std::string copy;
  if (!state_->spare.empty()) {
    copy = std::move(state_->spare.back());
    state_->spare.pop_back();
  }
  copy.assign(piece);
  state_->waiting.push_back(std::move(copy));
  state_->changed.notify_all();
}

void PieceFeed::finish() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->closed) return;
    state_->closed = true;
    state_->changed.notify_all();
  }
  if (state_->thread && state_->thread->joinable()) (void)state_->thread->join();
}

}  // namespace tessaran
