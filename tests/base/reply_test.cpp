#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/reply.h"
#include "base/runtime.h"
#include "base/threads.h"

namespace tessaran::reply {
namespace {

using namespace std::chrono_literals;

// A generous limit for a wait that ends by an event.
constexpr auto kEventLimit = 30s;

TEST(Reply, TheFirstSendWinsAndEveryWaiterGetsIt) {
  auto [sender, receiver] = channel<std::string>();
  auto copy = receiver;
  auto thread = threads::spawn_named_thread("reply-sender", [sender = sender] {
    EXPECT_TRUE(sender.send("first"));
    EXPECT_FALSE(sender.send("second"));
  });
  ASSERT_TRUE(thread);
  EXPECT_EQ(receiver.wait_for(kEventLimit).value_or(""), "first");
  EXPECT_EQ(copy.wait_for(0s).value_or(""), "first");
  EXPECT_TRUE(thread->join());
  EXPECT_FALSE(sender.send("late"));
}

TEST(Reply, TheWaiterLearnsWhetherTheLimitPassedOrTheSendersWentAway) {
  auto [sender, receiver] = channel<int>();
  auto outcome = receiver.wait_for(10ms);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), NoReply::TimedOut);
  EXPECT_FALSE(receiver.settled());

  {
    auto copy = sender;
    { auto gone = std::move(sender); }
    EXPECT_FALSE(receiver.settled());  // a copy still holds the channel
  }
  EXPECT_TRUE(receiver.settled());
  outcome = receiver.wait_for(kEventLimit);  // at once
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), NoReply::SenderGone);
  EXPECT_EQ(describe(NoReply::SenderGone), "no answer will come");
}

// A wait for a person has no limit: it ends by the value or by the senders going, never
// by an overflowing deadline.
TEST(Reply, AWaitWithoutLimitEndsByTheValueOrTheSendersGoing) {
  auto [sender, receiver] = channel<int>();
  auto thread = threads::spawn_named_thread("reply-late", [sender = sender] {
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(sender.send(7));
  });
  ASSERT_TRUE(thread);
  EXPECT_EQ(receiver.wait_for(kNoLimit).value_or(0), 7);
  EXPECT_TRUE(thread->join());

  auto [dropped, waiting] = channel<int>();
  auto dropper = threads::spawn_named_thread("reply-drop", [gone = std::move(dropped)]() mutable {
    std::this_thread::sleep_for(50ms);
    { auto last = std::move(gone); }
  });
  ASSERT_TRUE(dropper);
  auto outcome = waiting.wait_for(kNoLimit);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), NoReply::SenderGone);
  EXPECT_TRUE(dropper->join());

  auto posted = run_posted_within([](std::function<void()> task) { task(); }, kNoLimit, [] { return 3; });
  EXPECT_EQ(posted.value_or(0), 3);
}

TEST(Reply, OnReplyWithinCallsBackOnceForEachWayAWaitEnds) {
  runtime::Runtime& rt = runtime::global();
  struct Case {
    const char* name;
    std::function<void(Sender<int>)> sending;  // what becomes of the sender
    std::chrono::milliseconds limit;
    Expected<int, NoReply> expected;
  };
  const std::vector<Case> cases = {
      {"sent later", [&rt](Sender<int> s) { rt.after(5ms, [s] { s.send(7); }); }, 1h, 7},
      {"sent before", [](Sender<int> s) { s.send(7); }, 1h, 7},
      {"dropped", [](Sender<int>) {}, 1h, tl::unexpected(NoReply::SenderGone)},
      {"held past the limit", nullptr, 20ms, tl::unexpected(NoReply::TimedOut)},
  };
  for (const auto& c : cases) {
    auto [sender, receiver] = channel<int>();
    auto [told, heard] = channel<int>();
    std::atomic<int> calls{0};
    std::optional<Sender<int>> held;
    if (!c.sending) held = sender;
    receiver.on_reply_within(rt, c.limit, [&calls, to = told](Expected<int, NoReply> outcome) {
      ++calls;
      to.send(outcome ? *outcome : -static_cast<int>(outcome.error()) - 1);
    });
    if (c.sending) c.sending(std::move(sender));
    { auto unused = std::move(sender); }
    const int want = c.expected ? *c.expected : -static_cast<int>(c.expected.error()) - 1;
    EXPECT_EQ(heard.wait_for(kEventLimit).value_or(-100), want) << c.name;
    held.reset();  // a sender dropped after a time-out calls back no second time
    EXPECT_EQ(calls.load(), 1) << c.name;
  }
}

TEST(Reply, RunPostedWithinGivesTheValueOrSaysTheTaskWasDropped) {
  auto run_elsewhere = [](std::function<void()> task) {
    auto thread = threads::spawn_named_thread("reply-poster", std::move(task));
    ASSERT_TRUE(thread);
    thread->detach();
  };
  EXPECT_EQ(run_posted_within(run_elsewhere, kEventLimit, [] { return 42; }).value_or(0), 42);
  bool ran = false;
  EXPECT_TRUE(run_posted_within([](std::function<void()> task) { task(); }, kEventLimit, [&] { ran = true; }));
  EXPECT_TRUE(ran);

  // A dropped task ends the wait at once, whatever the limit.
  auto dropped = run_posted_within([](std::function<void()>) {}, std::chrono::hours(1), [] { return 1; });
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error(), NoReply::SenderGone);

  std::function<void()> kept;
  auto late = run_posted_within([&](std::function<void()> task) { kept = std::move(task); }, 10ms, [] { return 1; });
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), NoReply::TimedOut);
  kept();  // runs after its waiter left: harmless
}

}  // namespace
}  // namespace tessaran::reply
