/*
 * These tests drive the folder watcher from raw change events to the messages on a channel, first
 * with scripted events and a fake clock, then with real inotify. An event for a file makes it
 * pending, and a debounce pass hands it on as Changed once its size has held still for about two
 * seconds; a Removed message skips that wait. The scripted fixture must advance the clock before
 * each pass, while the inotify tests block on the channel with a long timeout. The rest covers
 * name filtering, size formatting, start errors, the watcher table and recovery after the kernel
 * queue overflows.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "fake_change_watcher.h"
#include "fake_clock.h"
#include "sync/engine/folder_watcher.h"
#include "temp_home.h"

namespace tessaran::sync {
namespace {

namespace stdfs = std::filesystem;
using std::chrono::milliseconds;

// Replaces the whole file with `size` bytes, creating missing parent folders. The stream is a
// temporary, so the file is closed and its size is on disk before the call returns.
void write_bytes(const stdfs::path& path, std::size_t size) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

TEST(WatcherNames, IgnoreTable) {
  // Case does not matter ("THUMBS.DB", "a.TMP"), and one matching folder anywhere in the path is
  // enough, as in ".git/config". The empty path and paths with "." or ".." parts are ignored as
  // well.
  for (const char* name :
       {"THUMBS.DB", "Desktop.ini", ".DS_Store", "~$report.docx", "movie.crdownload", "photo.jpg.part", "a.TMP",
        "x.icloud", ".git/config", "sub/.tessaran-trash/a.jpg", "a/./b.jpg", "Icon\r", "sub/..", ""}) {
    EXPECT_TRUE(is_ignored_sync_name(name)) << name;
  }
  // Near misses that must still sync: "notes.tmp.txt" only has the suffix in the middle, "tmp" has
  // no dot, and "Icon" lacks the trailing carriage return.
  for (const char* name : {"notes.tmp.txt", "name.", "photo.jpg", "sub/Icon", "sub/my.dir/a", "tmp", "Icon"}) {
    EXPECT_FALSE(is_ignored_sync_name(name)) << name;
  }
}

TEST(WatcherNames, FormatByteSizeTable) {
  // Units step by 1000 and are picked before rounding, so 999'999 stays in KB and shows as "1000
  // KB" rather than "1 MB". KB values are whole (1.5 becomes 2), GB and TB keep one decimal unless
  // it is zero, and TB is the last unit however large the number.
  const std::vector<std::pair<std::uint64_t, std::string>> table = {
      {0, "0 B"},
      {999, "999 B"},
      {1'000, "1 KB"},
      {1'500, "2 KB"},
      {999'999, "1000 KB"},
      {1'000'000'000, "1 GB"},
      {1'234'567'890, "1.2 GB"},
      {999'950'000'000, "1000 GB"},
      {1'500'000'000'000, "1.5 TB"},
      {2'500'000'000'000'000, "2500 TB"},
      {18'446'744'073'709'551'615ULL, "18446744.1 TB"},
  };
  for (const auto& [bytes, text] : table) EXPECT_EQ(format_byte_size(bytes), text) << bytes;
}

// A watcher on a temp folder under a fake change watcher and a fake clock; the test
// runs the debounce passes itself, one per 250 ms tick.
class WatcherFake : public ::testing::Test {
 protected:
  void SetUp() override {
    link.folder_reference = "F1";
    link.local_path = dir.path().string();
    FolderWatcherOptions options;
    options.make_change_watcher = script.factory();
    // Without the thread, passes happen just when a test calls for them, so tick counts are exact.
    options.start_debounce_thread = false;
    auto started = FolderWatcher::start(link, channel.sender, options);
    ASSERT_TRUE(started) << started.error();
    watcher = std::move(*started);
    // Events are built from the watcher's own root, so their paths carry the same prefix the
    // watcher works with.
    root = watcher->root();
  }

  // Advances one tick and runs a pass; gives the messages it produced.
  std::vector<WatchMessage> tick() {
    clock.advance(kDebounceTick);
    EXPECT_TRUE(watcher->debounce_pass());
    return drain();
  }
  // Empties the channel without waiting. Called without a tick, it shows what an event sent by
  // itself, before any debounce pass.
  std::vector<WatchMessage> drain() {
    std::vector<WatchMessage> out;
    while (auto message = channel.receiver.try_receive()) out.push_back(*message);
    return out;
  }
  WatchMessage changed(const char* relative) { return {"F1", relative, WatchKind::Changed}; }
  WatchMessage removed(const char* relative) { return {"F1", relative, WatchKind::Removed}; }

  // Members are destroyed in reverse order, so the watcher goes before the channel, script, clock
  // and folder declared above it.
  tessaran::testing::TempDir dir;
  tessaran::testing::FakeClock clock;
  fakes::FakeChangeWatcherScript script;
  WatchChannel channel = WatchChannel::make();
  SyncLink link;
  std::unique_ptr<FolderWatcher> watcher;
  stdfs::path root;
};

TEST_F(WatcherFake, BurstsAreHandedOnOnceAfterTheSizeSettles) {
  const stdfs::path file = root / "clip.mov";
  int ticks_since_last_growth = 0;
  // Ten seconds of bursts: the size grows every second.
  for (int second = 1; second <= 10; ++second) {
    write_bytes(file, static_cast<std::size_t>(second) * 100);
    script.emit(ChangeKind::Modified, {file});
    ticks_since_last_growth = 0;
    // Four ticks of 250 ms make one second, well short of the quiet period, so nothing may come
    // out between bursts.
    for (int t = 0; t < 4; ++t) {
      EXPECT_TRUE(tick().empty());
      ++ticks_since_last_growth;
    }
  }
  // A rewrite that keeps the size does not restart the quiet period.
  script.emit(ChangeKind::Modified, {file});
  std::vector<WatchMessage> got;
  // The count enters this loop at 4, from the last burst. The cap of 20 turns a missing message
  // into a failed check instead of an endless loop.
  while (got.empty() && ticks_since_last_growth < 20) {
    got = tick();
    ++ticks_since_last_growth;
  }
  EXPECT_EQ(got, std::vector<WatchMessage>{changed("clip.mov")});
  // Two seconds after the last growth: the eighth tick (2.0 s) at the latest the ninth.
  EXPECT_GE(ticks_since_last_growth, 8);
  EXPECT_LE(ticks_since_last_growth, 9);
  EXPECT_EQ(watcher->pending_count(), 0u);
  // Three more seconds of silence show that the file was not queued a second time.
  for (int t = 0; t < 12; ++t) EXPECT_TRUE(tick().empty());
}

TEST_F(WatcherFake, RenameDeleteFoldersAndLinks) {
  write_bytes(root / "a.jpg", 10);
  script.emit(ChangeKind::Created, {root / "a.jpg"});
  stdfs::rename(root / "a.jpg", root / "b.jpg");
  script.emit(ChangeKind::Renamed, {root / "a.jpg", root / "b.jpg"});
  // The old name is reported at once, with no tick. The new name becomes pending and turns up
  // further down as the single Changed message.
  EXPECT_EQ(drain(), std::vector<WatchMessage>{removed("a.jpg")});

  // A pending file deleted before hand-on: only `removed`.
  write_bytes(root / "gone.jpg", 3);
  script.emit(ChangeKind::Created, {root / "gone.jpg"});
  stdfs::remove(root / "gone.jpg");
  script.emit(ChangeKind::Removed, {root / "gone.jpg"});
  EXPECT_EQ(drain(), std::vector<WatchMessage>{removed("gone.jpg")});

  // Folders and links are never handed on; ignored names and the root give nothing.
  stdfs::create_directories(root / "sub" / "deeper");
  stdfs::create_symlink(root / "b.jpg", root / "link.jpg");
  write_bytes(root / ".hidden" / "x.jpg", 1);
  write_bytes(root / "x.part", 1);
  // These paths exist, apart from the one outside the root, so the silence must come from
  // filtering and not from missing files.
  script.emit(ChangeKind::Created, {root / "sub", root / "sub" / "deeper", root / "link.jpg",
                                    root / ".hidden" / "x.jpg", root / "x.part", root, "/elsewhere/file.jpg"});
  script.emit(ChangeKind::Removed, {root, root / "Thumbs.db", "/elsewhere/file.jpg"});
  script.emit(ChangeKind::Accessed, {root / "sub" / "never.jpg"});
  script.emit_error("queue trouble");
  std::vector<WatchMessage> all;
  // Ten ticks are 2.5 s, enough for b.jpg to settle and for a wrongly pending gone.jpg to show
  // itself.
  for (int t = 0; t < 10; ++t) {
    for (auto& message : tick()) all.push_back(message);
  }
  EXPECT_EQ(all, std::vector<WatchMessage>{changed("b.jpg")});

  // A removed subfolder gives one `removed` for itself.
  stdfs::remove_all(root / "sub");
  script.emit(ChangeKind::Removed, {root / "sub"});
  EXPECT_EQ(drain(), std::vector<WatchMessage>{removed("sub")});
}

TEST_F(WatcherFake, GoneReceiverEndsTheDebounceAndDropsRemovals) {
  write_bytes(root / "a.jpg", 10);
  script.emit(ChangeKind::Created, {root / "a.jpg"});
  { WatchReceiver gone = std::move(channel.receiver); }
  script.emit(ChangeKind::Removed, {root / "other.jpg"});
  // Three seconds put a.jpg past its quiet period, so it is due when the pass runs. The false
  // result is how a pass reports that the receiver is gone.
  clock.advance(std::chrono::seconds(3));
  EXPECT_FALSE(watcher->debounce_pass());
}

TEST(WatcherStart, ErrorsNameTheStep) {
  tessaran::testing::TempDir dir;
  SyncLink link;
  link.folder_reference = "F1";
  link.local_path = (dir.path() / "missing").string();
  WatchChannel channel = WatchChannel::make();

  auto real = FolderWatcher::start(link, channel.sender);
  ASSERT_FALSE(real);
  // Just the prefix is compared, because the text after it depends on the system.
  EXPECT_TRUE(real.error().starts_with("Could not watch \"" + link.local_path + "\": ")) << real.error();

  fakes::FakeChangeWatcherScript script;
  // The link still points at the missing folder, so getting this error shows that the watcher is
  // created before the folder is watched.
  script.create_error = "no inotify";
  FolderWatcherOptions options;
  options.make_change_watcher = script.factory();
  auto created = FolderWatcher::start(link, channel.sender, options);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), "Could not create the filesystem watcher: no inotify");
}

TEST(WatcherTableTest, InsertReplacesAndStopAllJoins) {
  tessaran::testing::TempDir dir;
  SyncLink link;
  link.folder_reference = "F1";
  link.local_path = dir.path().string();
  WatchChannel channel = WatchChannel::make();
  WatcherTable table;
  auto first = FolderWatcher::start(link, channel.sender);
  auto second = FolderWatcher::start(link, channel.sender);
  ASSERT_TRUE(first && second);
  // Null means that no earlier watcher was stored under this key.
  EXPECT_EQ(insert_folder_watcher(table, "F1", std::move(*first)), nullptr);
  // The replaced watcher comes back to the caller, who owns it and stops it here;
  // stop_folder_watchers then deals with the one left in the table.
  auto old = insert_folder_watcher(table, "F1", std::move(*second));
  ASSERT_NE(old, nullptr);
  old->stop();
  stop_folder_watchers(table);
  EXPECT_TRUE((**table.lock()).watchers.empty());
}

// Real inotify and the real debounce thread; waits are generous and nothing is timed.
class WatcherInotify : public ::testing::Test {
 protected:
  void SetUp() override {
    link.folder_reference = "F1";
    link.local_path = dir.path().string();
    auto started = FolderWatcher::start(link, channel.sender);
    ASSERT_TRUE(started) << started.error();
    watcher = std::move(*started);
    root = watcher->root();
  }
  void TearDown() override {
    // TearDown also runs when SetUp failed, in which case there is no watcher to stop.
    if (watcher) watcher->stop();
  }
  // Gives an empty optional after 20 seconds, so a lost message fails the comparison instead of
  // hanging the test.
  std::optional<WatchMessage> next() { return channel.receiver.receive_for(milliseconds(20'000)); }

  tessaran::testing::TempDir dir;
  WatchChannel channel = WatchChannel::make();
  SyncLink link;
  std::unique_ptr<FolderWatcher> watcher;
  stdfs::path root;
};

TEST_F(WatcherInotify, WriteRenameDelete) {
  write_bytes(root / "a.jpg", 100);
  // Waiting here lets a.jpg leave the pending state before it is renamed, which keeps the message
  // order below fixed.
  EXPECT_EQ(next(), (WatchMessage{"F1", "a.jpg", WatchKind::Changed}));
  stdfs::rename(root / "a.jpg", root / "b.jpg");
  EXPECT_EQ(next(), (WatchMessage{"F1", "a.jpg", WatchKind::Removed}));
  EXPECT_EQ(next(), (WatchMessage{"F1", "b.jpg", WatchKind::Changed}));
  stdfs::remove(root / "b.jpg");
  EXPECT_EQ(next(), (WatchMessage{"F1", "b.jpg", WatchKind::Removed}));
}

TEST_F(WatcherInotify, NewFoldersAreWatchedAndFolderMovesFollowed) {
  // Written straight after the folder is made: the one scan of a new folder finds it.
  stdfs::create_directories(root / "new" / "deep");
  write_bytes(root / "new" / "deep" / "c.jpg", 5);
  EXPECT_EQ(next(), (WatchMessage{"F1", "new/deep/c.jpg", WatchKind::Changed}));
  stdfs::rename(root / "new", root / "renamed");
  EXPECT_EQ(next(), (WatchMessage{"F1", "new", WatchKind::Removed}));
  write_bytes(root / "renamed" / "deep" / "d.jpg", 5);
  // The moved folder is followed under its new name, and c.jpg, which moved along with it, must
  // not be announced ahead of d.jpg.
  EXPECT_EQ(next(), (WatchMessage{"F1", "renamed/deep/d.jpg", WatchKind::Changed}));
}

TEST_F(WatcherInotify, AFileWrittenLaterIntoANewEmptyFolderIsSeen) {
  stdfs::create_directory(root / "later");
  // Events come in order: once the marker is told, the new folder has been taken in.
  write_bytes(root / "marker.jpg", 5);
  EXPECT_EQ(next(), (WatchMessage{"F1", "marker.jpg", WatchKind::Changed}));
  // Writing only now makes the result depend on the watch on the new folder, not on the scan made
  // when it appeared.
  write_bytes(root / "later" / "e.jpg", 5);
  EXPECT_EQ(next(), (WatchMessage{"F1", "later/e.jpg", WatchKind::Changed}));
}

TEST(WatcherInotifyOverflow, LostEventsRescanTheTree) {
  std::size_t limit = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  // The limit stays 0 where the file cannot be read. A large limit is skipped too, since the
  // number of files to write grows with it.
  if (limit == 0 || limit > 100'000) GTEST_SKIP() << "inotify queue limit " << limit;
  tessaran::testing::TempDir dir;
  // The callback captures these by reference, so they are declared before the watcher and outlive
  // it.
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  bool held = false;
  bool lost = false;
  std::set<stdfs::path> rescanned;
  auto watcher = make_inotify_change_watcher([&](const ChangeNotification& notification) {
    std::unique_lock lock(mutex);
    if (!held) {
      held = true;
      changed.notify_all();
      // Waiting releases the mutex, so the test can see `held`, but the callback does not return
      // and further events pile up unread.
      changed.wait(lock, [&] { return release; });  // the kernel queue fills meanwhile
    }
    if (notification.error) lost = true;
    // Paths count only after the error was reported, so ordinary events from before the loss
    // cannot pass for a rescan.
    if (lost && notification.kind == ChangeKind::Any) {
      rescanned.insert(notification.paths.begin(), notification.paths.end());
    }
    changed.notify_all();
  });
  ASSERT_TRUE(watcher);
  ASSERT_TRUE((*watcher)->watch(dir.path()));
  write_bytes(dir.path() / "first.jpg", 1);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return held; }));
  }
  // With a limit of 16'384 this gives 8'292 files and at least 16'584 events, more than the queue
  // can hold.
  const std::size_t files = limit / 2 + 100;  // each file gives at least two events
  for (std::size_t i = 0; i < files; ++i) write_bytes(dir.path() / fmt::format("f{}.bin", i), 1);
  {
    std::unique_lock lock(mutex);
    release = true;
    changed.notify_all();
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return rescanned.size() >= files + 1; }));
  }
  (*watcher)->stop();
  // The event for first.jpg came before the overflow, so its path can be in the set only through
  // the rescan. The last numbered file was written when the queue was already full.
  EXPECT_TRUE(rescanned.contains(dir.path() / "first.jpg"));
  EXPECT_TRUE(rescanned.contains(dir.path() / fmt::format("f{}.bin", files - 1)));
}

}  // namespace
}  // namespace tessaran::sync
