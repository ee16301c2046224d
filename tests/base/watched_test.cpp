/*
 * Exercises a value guarded for sharing between threads: one side changes it, the other waits for
 * a condition and acts on the value once that holds. One test runs a worker draining a queue until
 * it closes; the other runs on a single thread and covers waits with a time limit.
 */
#include <chrono>
#include <deque>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "base/threads.h"
#include "base/watched.h"

namespace tessaran {
namespace {

using namespace std::chrono_literals;

struct Queue {
  std::deque<int> items;
  bool closed = false;
};

TEST(Watched, AWorkerTakesEveryItemInOrderAndEndsWhenTheQueueCloses) {
  Watched<Queue> queue;
  auto worker = threads::spawn_named_thread("watched-worker", [&queue] {
    std::vector<int> taken;
    while (true) {
      // Waking on closed or non-empty, then taking an item first, means items left at closing are
      // still handed out; nullopt therefore means closed and empty.
      auto next = queue.wait_then([](const Queue& q) { return q.closed || !q.items.empty(); },
                                  [](Queue& q) -> std::optional<int> {
                                    if (q.items.empty()) return std::nullopt;
                                    int item = q.items.front();
                                    q.items.pop_front();
                                    return item;
                                  });
      if (!next) return taken;
      taken.push_back(*next);
    }
  });
  ASSERT_TRUE(worker);
  for (int i = 0; i < 100; ++i) queue.change([i](Queue& q) { q.items.push_back(i); });
  // The worker emptied the queue (a change wakes this waiter too), then it is closed.
  EXPECT_TRUE(queue.wait_for(30s, [](const Queue& q) { return q.items.empty(); }));
  queue.change([](Queue& q) { q.closed = true; });
  auto taken = worker->join();
  ASSERT_TRUE(taken);
  ASSERT_EQ(taken->size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ((*taken)[i], i);
}

TEST(Watched, AWaitWithALimitEndsWhenNothingChanges) {
  Watched<int> count(1);
  EXPECT_FALSE(count.wait_for(10ms, [](int n) { return n == 0; }));
  EXPECT_FALSE(count.wait_for_then(
      10ms, [](int n) { return n == 0; }, [](int& n) { return ++n; }));
  // Still 1, because the timed-out wait did not run its increment.
  EXPECT_EQ(count.read([](int n) { return n; }), 1);
  count.change([](int& n) { --n; });
  // A limit of 0s succeeds when the condition already holds: the decrement left 0, and adding 5
  // returns 5.
  EXPECT_EQ(count.wait_for_then(
                0s, [](int n) { return n == 0; }, [](int& n) { return n += 5; }),
            5);
}

}  // namespace
}  // namespace tessaran
