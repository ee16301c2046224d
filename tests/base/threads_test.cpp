#include <pthread.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/piece_feed.h"
#include "base/threads.h"

namespace tessaran::threads {
namespace {

struct Panic {
  std::string thread;
  std::string what;
};

// Collects panics for the life of the test, then restores the default hook.
class PanicRecorder {
 public:
  PanicRecorder() {
    set_panic_hook([this](std::string_view thread, std::string_view what) {
      std::lock_guard<std::mutex> lock(mutex_);
      panics_.push_back(Panic{std::string(thread), std::string(what)});
    });
  }
  ~PanicRecorder() { set_panic_hook(nullptr); }
  std::vector<Panic> panics() {
    std::lock_guard<std::mutex> lock(mutex_);
    return panics_;
  }

 private:
  std::mutex mutex_;
  std::vector<Panic> panics_;
};

TEST(Threads, NameIsKeptWholeForLogsAndCutForTheOs) {
  const std::string name =
      "sync-engine-ab\xC3\xA9"
      "cd";  // é straddles byte 15
  auto thread = spawn_named_thread(name, [] {
    char os_name[32] = {};
    pthread_getname_np(pthread_self(), os_name, sizeof os_name);
    return current_thread_name() + "|" + os_name;
  });
  ASSERT_TRUE(thread) << thread.error();
  auto names = thread->join();
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, name + "|sync-engine-ab");
  EXPECT_EQ(os_thread_name("short"), "short");
  EXPECT_EQ(os_thread_name("exactly-15-byte"), "exactly-15-byte");
}

// Naming the main thread "main" must not rename the process for ps, top and pkill.
TEST(Threads, MainThreadNameIsForLogsOnly) {
  char before[32] = {};
  pthread_getname_np(pthread_self(), before, sizeof before);
  ASSERT_STRNE(before, "main");
  set_current_thread_name("main");
  char after[32] = {};
  pthread_getname_np(pthread_self(), after, sizeof after);
  EXPECT_STREQ(after, before);
  EXPECT_EQ(current_thread_name(), "main");
}

TEST(Threads, EscapingExceptionIsReportedAndEndsOnlyThatThread) {
  PanicRecorder recorder;
  auto bad = spawn_named_thread("context-builder", []() -> int { throw std::runtime_error("stack blown"); });
  auto good = spawn_named_thread("helper", [] { return 7; });
  ASSERT_TRUE(bad && good);
  auto bad_result = bad->join();
  ASSERT_FALSE(bad_result);
  EXPECT_EQ(bad_result.error(), "thread 'context-builder' panicked: stack blown");
  EXPECT_EQ(*good->join(), 7);
  auto panics = recorder.panics();
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0].thread, "context-builder");
  EXPECT_EQ(panics[0].what, "stack blown");
}

TEST(Threads, LargeStackIsHonoured) {
  // 4 MiB of locals would overflow a small default stack, not an 8 MiB one.
  auto thread = spawn_named_thread(
      "deep-stack",
      [] {
        volatile char buffer[4 * 1024 * 1024];
        buffer[0] = 1;
        buffer[sizeof buffer - 1] = 2;
        return buffer[0] + buffer[sizeof buffer - 1];
      },
      8 * 1024 * 1024);
  ASSERT_TRUE(thread);
  EXPECT_EQ(*thread->join(), 3);
}

TEST(Threads, ImpossibleStackIsAReturnedError) {
  auto thread = spawn_named_thread(
      "huge", [] {}, std::size_t{1} << 62);
  ASSERT_FALSE(thread);
  EXPECT_NE(thread.error().find("failed to spawn thread 'huge'"), std::string::npos) << thread.error();
}

TEST(Threads, JoinTwiceAndDetachedThreads) {
  std::atomic<bool> ran{false};
  {
    auto detached = spawn_named_thread("detached", [&] { ran = true; });
    ASSERT_TRUE(detached);
    auto again = spawn_named_thread("joined", [] {});
    ASSERT_TRUE(again->join());
    EXPECT_FALSE(again->join());
    ASSERT_TRUE(detached->join());  // so `ran` is set before the check
  }
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace tessaran::threads

namespace tessaran {
namespace {

// Pieces reach the feed's thread whole and in order, however short the queue, and finish
// returns only once the last was consumed; a piece's bytes are copied at push.
TEST(PieceFeed, ConsumesEveryPieceInOrderOnItsOwnThreadBeforeFinishReturns) {
  for (std::size_t depth : {std::size_t{1}, std::size_t{16}}) {
    SCOPED_TRACE(depth);
    std::string seen;
    std::string consumer;
    auto feed = PieceFeed::start(
        "feed-test",
        [&](std::string_view piece) {
          consumer = threads::current_thread_name();
          seen.append(piece);
        },
        depth);
    ASSERT_TRUE(feed) << feed.error();
    std::string expected;
    std::string piece;
    for (int i = 0; i < 2000; ++i) {
      piece.assign(static_cast<std::size_t>(1 + i % 97), static_cast<char>('a' + i % 26));
      expected += piece;
      (*feed)->push(piece);
      piece.assign(piece.size(), '!');  // the feed holds its own copy
    }
    (*feed)->finish();
    EXPECT_TRUE(seen == expected);
    EXPECT_EQ(consumer, "feed-test");
    (*feed)->finish();  // a second finish is harmless
  }
}

}  // namespace
}  // namespace tessaran
