#pragma once

// Work over a stream's bytes (a digest) on a thread of its own, beside the transfer that
// makes them: the transfer hands each piece over (a copy) and goes on at once, so the work
// costs it no time while it keeps up. At most `depth` pieces wait; `push` waits for room.
//
//   auto feed = PieceFeed::start("upload-digest", [&](std::string_view piece) { update(piece); });
//   if (!feed) return fail(feed.error());
//   (*feed)->push(bytes);   // for each piece, from the transfer's thread
//   (*feed)->finish();      // every piece consumed; `update` is done with
//
// `consume` runs only on the feed's thread, between start and finish. A `consume` that
// throws is reported as that thread's panic; the pieces after it are dropped.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tessaran {

class PieceFeed {
 public:
  static Result<std::unique_ptr<PieceFeed>> start(std::string thread_name,
                                                  std::function<void(std::string_view)> consume,
                                                  std::size_t depth = 16);
  ~PieceFeed();  // finishes
  PieceFeed(const PieceFeed&) = delete;
  PieceFeed& operator=(const PieceFeed&) = delete;

  void push(std::string_view piece);
  // Waits until every piece pushed was consumed, then ends the thread. A second call does nothing.
  void finish();

  struct State;

 private:
  explicit PieceFeed(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace tessaran
