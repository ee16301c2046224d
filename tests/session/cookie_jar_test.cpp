/*
 * Checks how the webview's cookie jar is read, written and deleted from, against a fake jar whose
 * loop can be stalled, pumped by hand or made to fail. A read blocks its caller on a request
 * queued to that loop and ends with the loop's answer, a timeout or the end of the run. Readers
 * may share a pending request, but not across a write. Reads that must block run on their own
 * threads, and the test first waits for the request to reach the jar before it acts on it.
 */
#include "session/cookie_jar.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "session_fixture.h"

namespace tessaran::session {
namespace {

using namespace testing_support;
using ::testing::Contains;

// Adds nothing of its own: the installed fake jar and the recorded reports come from the shared
// session fixture.
class JarTest : public SessionTest {};

TEST_F(JarTest, ReadsTheWholeStoreAndSelectsTheSession) {
  auto empty = read_webview_cookie_jar("sync", true);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());

  // The raw read filters nothing, so the cookie from the unrelated domain counts towards the 3.
  // The session selection then drops QX_TOKEN and "other" and leaves QX_REFRESH alone.
  jar->add(jar_cookie("QX_TOKEN", "t"));
  jar->add(jar_cookie("QX_REFRESH", "r"));
  jar->add(jar_cookie("other", "o", ".example.org"));
  auto all = read_webview_cookie_jar("sync", false);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);
  auto selection = read_jar_session_cookies("vault_snapshot");
  ASSERT_TRUE(selection);
  ASSERT_EQ(selection->size(), 1u);
  EXPECT_EQ((*selection)[0].name, "QX_REFRESH");

  // The jar's own failure text is kept behind a fixed prefix, and the read returns an error rather
  // than an empty list.
  jar->fail_reads = "cookie manager failed";
  EXPECT_EQ(read_webview_cookie_jar("sync", false).error(), "Could not inspect WebKit cookies: cookie manager failed");
}

TEST_F(JarTest, WithoutMainWebviewTheReadFailsAtOnce) {
  jar->has_main = false;
  jar->stall(true);  // nobody would answer anyway
  EXPECT_EQ(read_webview_cookie_jar("sync", false).error(), "Main webview is not available");
  // The missing webview is noticed before a request is queued, so the stalled loop cannot delay
  // the answer.
  EXPECT_EQ(jar->reads.load(), 0);
  // A refused restore still leaves a breadcrumb. It gives the count and the cookie names, not the
  // values "r" and "w".
  EXPECT_FALSE(write_webview_cookie_jar({stored("QX_REFRESH", "r"), stored("QX_REFRESH_WRAPPED", "w")}));
  EXPECT_THAT(breadcrumbs(), Contains("vault restore: 2 cookie(s) [QX_REFRESH, QX_REFRESH_WRAPPED], accepted=false"));
}

TEST_F(JarTest, StalledLoopTimesOutAndIsReportedOnce) {
  set_jar_wait_limit_for_test(std::chrono::milliseconds(200));
  jar->stall(true);
  EXPECT_EQ(read_webview_cookie_jar("verify_session", false).error(), "Timed out waiting for webview cookies");
  EXPECT_TRUE(reports->reported_operation("cookie-read-timeout"));
  // The report names the waiting caller and the main thread's state, which is what tells a stuck
  // loop from a slow one.
  const auto first = reports->events().back();
  EXPECT_EQ(first.extras.at("caller").get<std::string>(), "verify_session");
  EXPECT_EQ(first.extras.at("main_thread.heartbeat").get<std::string>(), "none yet");
  EXPECT_TRUE(first.extras.contains("main_thread.phase"));

  // A second timeout under another caller name is still a repeat: it becomes a "deduped"
  // breadcrumb and the event count stays at 1.
  EXPECT_FALSE(read_webview_cookie_jar("sync", false));
  EXPECT_EQ(reports->events().size(), 1u);
  EXPECT_TRUE(has_breadcrumb_starting("deduped cookie-read-timeout at error:"));
  EXPECT_FALSE(read_webview_cookie_jar("audit_mirror", true));
  // This breadcrumb is where the later callers can be told apart. Its wording keeps "3s" although
  // the limit set above is 200 ms.
  EXPECT_THAT(breadcrumbs(),
              Contains("webview cookie read timed out after 3s (webview runtime unresponsive; caller=audit_mirror)"));
  EXPECT_EQ(reports->events().size(), 1u);
  jar->stall(false);  // the late answer is dropped quietly
}

TEST_F(JarTest, ConcurrentReadsShareOneRequestWhileTheLoopIsStuck) {
  set_jar_wait_limit_for_test(std::chrono::milliseconds(300));
  jar->stall(true);
  std::vector<std::future<Result<std::vector<SessionCookie>>>> readers;
  // Each reader needs a real thread, because the call blocks until the 300 ms limit runs out.
  for (int i = 0; i < 32; ++i) {
    readers.push_back(std::async(std::launch::async, [] { return read_webview_cookie_jar("sync", true); }));
  }
  for (auto& reader : readers) EXPECT_EQ(reader.get().error(), "Timed out waiting for webview cookies");
  // One request for 32 readers: a stuck loop must not collect a backlog that it would have to work
  // through once it wakes.
  EXPECT_EQ(jar->reads.load(), 1);
  EXPECT_EQ(jar->queued(), 1u);
  jar->stall(false);
  ASSERT_TRUE(read_webview_cookie_jar("sync", true));
  // Once answered, the next read asks afresh.
  jar->add(jar_cookie("QX_REFRESH", "r"));
  // The cookie added after the last answer is seen, so an answer is shared among waiting readers
  // but not kept as a cache.
  auto fresh = read_webview_cookie_jar("sync", true);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->size(), 1u);
}

TEST_F(JarTest, DroppedRequestEndsTheWaitAtOnce) {
  // A request destroyed without a reply gives the same error text and report as a stall, so
  // callers handle both alike. No shorter limit is set here, as the wait should not run to its
  // end.
  jar->drop_replies = true;
  EXPECT_EQ(read_webview_cookie_jar("sync", false).error(), "Timed out waiting for webview cookies");
  EXPECT_TRUE(reports->reported_operation("cookie-read-timeout"));
}

// The end of the run answers the read the ended loop never will, and every later one, at
// once: no 3 s wait, no report, no vault served; a store installed later answers again.
TEST_F(JarTest, TheEndOfTheRunAnswersPendingAndLaterReadsAtOnce) {
  // With a five-minute limit, a quick answer can come from the end of the run but not from the
  // timeout.
  set_jar_wait_limit_for_test(std::chrono::minutes(5));
  jar->stall(true);
  // The loop after this line holds the test until the request has reached the jar; ending the run
  // sooner would test a read that never got queued.
  auto waiting = std::async(std::launch::async, [] { return read_webview_cookie_jar("sync", false); });
  while (jar->reads.load() == 0) std::this_thread::yield();
  end_cookie_jar_reads();
  EXPECT_EQ(waiting.get().error(), kJarEnding);
  EXPECT_EQ(read_webview_cookie_jar("sync", false).error(), kJarEnding);
  EXPECT_EQ(read_session_cookies("sync").error(), kJarEnding);
  // Still the first read alone: those made after the end are answered without touching the jar.
  EXPECT_EQ(jar->reads.load(), 1);
  EXPECT_TRUE(reports->events().empty());

  jar->stall(false);  // the ended loop's late answer changes nothing
  install_cookie_jar(jar);
  EXPECT_TRUE(read_webview_cookie_jar("sync", false));
}

TEST_F(JarTest, ManualLoopAnswersOnlyWhenPumped) {
  // This jar answers when pump() is called, so the test decides the moment of the reply.
  auto manual = std::make_shared<FakeJar>(true);
  install_cookie_jar(manual);
  manual->add(jar_cookie("QX_REFRESH", "r"));
  auto reader = std::async(std::launch::async, [] { return read_webview_cookie_jar("sync", false); });
  while (manual->queued() == 0) std::this_thread::yield();
  // A zero wait just asks whether the reader has finished. The request is queued by now, so
  // "timeout" means that it is waiting for the pump.
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  manual->pump();
  auto answer = reader.get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->size(), 1u);
}

// A read asked for after a deletion or a restore must see it: it never joins a read
// queued before the write (the purge's verifying read, the vault's re-read).
TEST_F(JarTest, AReadAfterAWriteNeverJoinsAnEarlierRead) {
  // Deletion goes from one cookie to none, restore from none to one, so in both passes a stale
  // answer differs in size from a fresh one.
  for (const bool deletion : {true, false}) {
    SCOPED_TRACE(deletion ? "deletion" : "restore");
    auto manual = std::make_shared<FakeJar>(true);
    install_cookie_jar(manual);
    if (deletion) manual->add(jar_cookie("QX_REFRESH", "r"));
    auto earlier = std::async(std::launch::async, [] { return read_webview_cookie_jar("sync", true); });
    while (manual->reads.load() == 0) std::this_thread::yield();
    // Both calls return before the loop has run them, since nothing is pumped until the second
    // read is queued. The queue then holds read, write, read.
    if (deletion) {
      ASSERT_TRUE(delete_webview_cookie(jar_cookie("QX_REFRESH", "r")));
    } else {
      ASSERT_TRUE(write_webview_cookie_jar({stored("QX_REFRESH", "r")}));
    }
    auto later = std::async(std::launch::async, [] { return read_webview_cookie_jar("logout_purge_check", true); });
    // Bounded to about two seconds: had the later read joined the earlier one, the count would
    // stay at 1 and an open-ended wait would hang.
    for (int i = 0; i < 2000 && manual->reads.load() < 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(manual->reads.load(), 2);
    while (manual->queued() > 0) manual->pump();
    auto before = earlier.get();
    auto after = later.get();
    ASSERT_TRUE(before);
    ASSERT_TRUE(after);
    // The earlier read was queued ahead of the write, so it rightly shows the old contents: 1
    // cookie before the deletion, 0 before the restore.
    EXPECT_EQ(before->size(), deletion ? 1u : 0u);
    EXPECT_EQ(after->size(), deletion ? 0u : 1u);
  }
}

TEST_F(JarTest, WritesDomainCookiesAndReportsFailures) {
  // Leading dots are reduced to exactly one: "tessaran.test" and "..tessaran.test" both become
  // ".tessaran.test", and ".." becomes ".". A cookie without a domain keeps none.
  auto plain = stored("QX_REFRESH", "a");
  plain.domain = "tessaran.test";
  auto dotted = stored("QX_REFRESH_WRAPPED", "b");
  dotted.domain = "..tessaran.test";
  auto dots_only = stored("X", "c");
  dots_only.domain = "..";
  auto none = stored("Y", "d");
  none.domain.reset();
  EXPECT_TRUE(write_webview_cookie_jar({plain, dotted, dots_only, none}));
  EXPECT_THAT(breadcrumbs(),
              Contains("vault restore: 4 cookie(s) [QX_REFRESH, QX_REFRESH_WRAPPED, X, Y], accepted=true"));
  // The write does not wait for the loop. This read queues behind the sets, so once it is answered
  // they have been applied and the jar can be inspected.
  ASSERT_TRUE(read_webview_cookie_jar("sync", true));  // after the sets, in loop order
  const auto cookies = jar->cookies();
  ASSERT_EQ(cookies.size(), 4u);
  EXPECT_EQ(cookies[0].domain, ".tessaran.test");
  EXPECT_EQ(cookies[1].domain, ".tessaran.test");
  EXPECT_EQ(cookies[2].domain, ".");
  EXPECT_FALSE(cookies[3].domain);

  // Nothing to restore counts as success, with an empty name list in the breadcrumb.
  EXPECT_TRUE(write_webview_cookie_jar({}));
  EXPECT_THAT(breadcrumbs(), Contains("vault restore: 0 cookie(s) [], accepted=true"));
  // A refused set makes the whole write return false, and the breadcrumb names the cookie
  // concerned.
  jar->refuse_sets = true;
  EXPECT_FALSE(write_webview_cookie_jar({plain}));
  EXPECT_THAT(breadcrumbs(), Contains("vault restore failed for QX_REFRESH"));
}

}  // namespace
}  // namespace tessaran::session
