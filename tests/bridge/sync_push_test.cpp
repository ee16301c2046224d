// The sync state pushed into pages, on the headless desktop with the whole program.

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs/file_system.h"
#include "bridge/bridge.h"
#include "bridge/sync_push.h"
#include "program_fixture.h"
#include "tabs/bridge_token.h"

namespace tessaran::bridge {
namespace {

using app::testing_support::HeadlessPlatform;
using app::testing_support::open_tab;
using app::testing_support::Program;
using json = nlohmann::json;

// Runs the whole program on a headless desktop and judges the sync push by the scripts evaluated
// in each webview. Part of a push runs off the main thread, so a test changes the engine's links,
// triggers a push or a page load, lets the desktop run until idle or until a condition holds, and
// then counts scripts containing a given text. The second test does this with a file system whose
// stat can be made to hang. The last calls the cache, fill and address rules directly, without a
// program.
constexpr const char* kExplore = "https://www.tessaran.com/app/explore";

void run_bridge_program(Program& program, const std::function<void(framework::App&, HeadlessPlatform&)>& body) {
  app::testing_support::run_program(program, body);
  reset_bridge_neighbours_for_test();
}

// Counts scripts, not occurrences: a script that holds the needle twice adds one.
std::size_t scripts_with(HeadlessPlatform& desktop, const std::string& label, std::string_view needle) {
  std::size_t count = 0;
  for (const auto& script : desktop.evaluated_scripts(label)) {
    if (script.find(needle) != std::string::npos) ++count;
  }
  return count;
}

TEST(SyncStatePush, CachesHoldBackUnchangedTextsAndOnlyPagesOfTheProductGetThem) {
  Program program;
  run_bridge_program(program, [&](framework::App& app, HeadlessPlatform& desktop) {
    auto* engine = app.try_state<sync::SyncEngine>();
    ASSERT_NE(engine, nullptr);
    open_tab(desktop, "tab-a");
    ASSERT_TRUE(desktop.call("main", "plugin:event|listen", {{"event", "tessaran://sync-state-changed"}}).ok);
    desktop.run_until_idle();
    auto watched = [&] { return scripts_with(desktop, "tab-a", "setWatchedFolders("); };
    auto state = [&] { return scripts_with(desktop, "tab-a", "setDesktopSyncState("); };

    push_sync_state_to_tabs(app, true);
    desktop.run_until_idle();
    // Opening the tab and the forced push may both have evaluated scripts, so the counts up to
    // here are a baseline and later checks look at the difference.
    const std::size_t watched_before = watched();
    const std::size_t state_before = state();
    ASSERT_GE(watched_before, 1u);
    push_sync_state_to_tabs(app, false);  // nothing changed: nothing evaluated
    desktop.run_until_idle();
    EXPECT_EQ(watched(), watched_before);
    EXPECT_EQ(state(), state_before);

    // A new link: each script once, with the link's reference in it.
    const std::filesystem::path folder = program.home.root() / "Linked";
    std::filesystem::create_directories(folder);
    sync::SyncLink link;
    link.folder_reference = "F1";
    link.folder_name = "Linked";
    link.project_reference = "P1";
    link.project_name = "Project";
    link.local_path = folder.string();
    {
      // The guard lives in its own block so that the links are unlocked before the change is
      // announced; code that takes the same lock during the announcement would otherwise wait on
      // this thread.
      auto held_links = engine->links.lock().value();
      (*held_links).push_back(link);
    }
    // Both announcements carry the same links, so the counts below must rise by one, not two.
    sync::emit_sync_state_changed(*engine);
    sync::emit_sync_state_changed(*engine);
    // The folder is found off the main thread; its check brings the watched folders again.
    ASSERT_TRUE(desktop.wait_until([&] { return watched() == watched_before + 1; }));
    desktop.run_until_idle();
    EXPECT_EQ(watched(), watched_before + 1);
    EXPECT_EQ(state(), state_before + 1);
    EXPECT_EQ(scripts_with(desktop, "tab-a", "const refs = [\"F1\"];"), 1u);
    EXPECT_EQ(scripts_with(desktop, "main", "setWatchedFolders("), 0u);
    EXPECT_FALSE(desktop.delivered_events("main", "tessaran://sync-state-changed").empty());
  });
}

// Passes every call on to the disk; a stat of `stalled` waits until released, as on a
// mount whose server went away, and each stat notes whether the main thread made it.
class StallingStat final : public fs::FileSystem {
 public:
  // Must be constructed on the main thread, because main_ takes the id of the constructing thread.
  // The path is compared as a whole, so a stat of something inside the stalled folder passes at
  // once.
  explicit StallingStat(std::filesystem::path stalled) : stalled_(std::move(stalled)) {}
  // Lets waiting stat calls go on, and for good: released_ is never set back, so later stats of
  // the path do not wait and a second call changes nothing.
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }
  int stats_on(bool main) const {
    std::lock_guard lock(mutex_);
    return main ? on_main_ : off_main_;
  }

  fs::Outcome<fs::FileInfo> stat(const std::filesystem::path& path) override {
    {
      std::unique_lock lock(mutex_);
      // Counted before the wait, so a call that is still stuck already shows in stats_on.
      ++(std::this_thread::get_id() == main_ ? on_main_ : off_main_);
      // The wait gives up the mutex, so release() and stats_on() can run meanwhile; the predicate
      // covers a release that came before the wait began. The real stat below runs with the mutex
      // free.
      if (path == stalled_) changed_.wait(lock, [&] { return released_; });
    }
    return inner().stat(path);
  }
  fs::Outcome<fs::File> open(const std::filesystem::path& p, const fs::OpenMode& m) override {
    return inner().open(p, m);
  }
  fs::Outcome<std::size_t> read(fs::File& f, char* b, std::size_t n) override { return inner().read(f, b, n); }
  fs::Outcome<std::size_t> write(fs::File& f, const char* d, std::size_t n) override { return inner().write(f, d, n); }
  fs::Outcome<void> sync(fs::File& f) override { return inner().sync(f); }
  fs::Outcome<void> close(fs::File& f) override { return inner().close(f); }
  fs::Outcome<void> set_times(fs::File& f, const timespec& a, const timespec& m) override {
    return inner().set_times(f, a, m);
  }
  fs::Outcome<void> set_mode(fs::File& f, mode_t m) override { return inner().set_mode(f, m); }
  fs::Outcome<void> rename_no_replace(const std::filesystem::path& a, const std::filesystem::path& b) override {
    return inner().rename_no_replace(a, b);
  }
  fs::Outcome<void> rename(const std::filesystem::path& a, const std::filesystem::path& b) override {
    return inner().rename(a, b);
  }
  fs::Outcome<void> remove(const std::filesystem::path& p) override { return inner().remove(p); }
  fs::Outcome<void> make_folder(const std::filesystem::path& p, mode_t m) override { return inner().make_folder(p, m); }
  fs::Outcome<fs::FileInfo> lstat(const std::filesystem::path& p) override { return inner().lstat(p); }
  fs::Outcome<std::vector<fs::FolderEntry>> list_folder(const std::filesystem::path& p) override {
    return inner().list_folder(p);
  }
  fs::Outcome<fs::VolumeStats> statvfs(const std::filesystem::path& p) override { return inner().statvfs(p); }
  fs::Outcome<std::string> get_xattr(const std::filesystem::path& p, const std::string& n) override {
    return inner().get_xattr(p, n);
  }
  fs::Outcome<void> set_xattr(const std::filesystem::path& p, const std::string& n, std::string_view v) override {
    return inner().set_xattr(p, n, v);
  }
  fs::Outcome<void> remove_xattr(const std::filesystem::path& p, const std::string& n) override {
    return inner().remove_xattr(p, n);
  }

 private:
  static fs::FileSystem& inner() { return fs::real_file_system(); }
  const std::filesystem::path stalled_;
  const std::thread::id main_ = std::this_thread::get_id();
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  int on_main_ = 0;
  int off_main_ = 0;
};

// A link's folder on a stalled mount never freezes the window: a page load pushes what
// the last check found, in order, and the check itself runs off the main thread.
TEST(SyncStatePush, APageLoadWaitsForNoFolderCheck) {
  Program program;
  const std::filesystem::path folder = program.home.root() / "Stalled";
  std::filesystem::create_directories(folder);
  StallingStat files(folder);
  run_bridge_program(program, [&](framework::App& app, HeadlessPlatform& desktop) {
    auto* engine = app.try_state<sync::SyncEngine>();
    ASSERT_NE(engine, nullptr);
    engine->services.files = &files;
    // Runs at the end of the body and also when an ASSERT returns early. Releasing first frees a
    // worker stuck in stat; then the engine goes back to the real file system, since files is
    // destroyed before program.
    struct Restore {
      sync::SyncEngine& engine;
      StallingStat& files;
      ~Restore() {
        files.release();
        engine.services.files = &fs::real_file_system();
      }
    } restore{*engine, files};
    sync::SyncLink link;
    link.folder_reference = "F1";
    link.folder_name = "Stalled";
    link.project_reference = "P1";
    link.project_name = "Project";
    link.local_path = folder.string();
    {
      auto held_links = engine->links.lock().value();
      (*held_links).push_back(link);
    }
    engine->sync_enabled.store(true);

    open_tab(desktop, "tab-a");  // the page load, while the folder's check hangs
    desktop.run_until_idle();
    // The check has not come back yet, so the tab gets the list as it stands, empty, and the
    // script with the theme still arrives.
    EXPECT_GE(scripts_with(desktop, "tab-a", "const refs = [];"), 1u);
    EXPECT_GE(scripts_with(desktop, "tab-a", "dv:theme"), 1u);
    files.release();
    ASSERT_TRUE(desktop.wait_until([&] { return scripts_with(desktop, "tab-a", "const refs = [\"F1\"];") >= 1; }));
    // Zero on the main thread would also hold if nothing had called stat, so the next line asks
    // for at least one call elsewhere. lstat is passed through uncounted.
    EXPECT_EQ(files.stats_on(true), 0);
    EXPECT_GT(files.stats_on(false), 0);
  });
}

// Walks one cache through its answers, where true means push. An empty cache takes "[1]"; the same
// text is then held back, unless the third argument forces it; "[2]" differs and passes. After
// poisoning, the repeated "[2]" passes again, so a poisoned cache costs a repeated push rather
// than a lost one.
TEST(SyncStatePush, RememberAndFillRules) {
  Guarded<std::optional<std::string>> cache;
  EXPECT_TRUE(remember_pushed_json(cache, "[1]", false));
  EXPECT_FALSE(remember_pushed_json(cache, "[1]", false));
  EXPECT_TRUE(remember_pushed_json(cache, "[1]", true));
  EXPECT_TRUE(remember_pushed_json(cache, "[2]", false));
  cache.poison_for_test();
  EXPECT_TRUE(remember_pushed_json(cache, "[2]", false));
  EXPECT_EQ(fill_sync_script("a X b X", "X", "[\"r\"]"), "a [\"r\"] b [\"r\"]");
  // Local paths go to pages of the product and of the shell only.
  EXPECT_TRUE(may_receive_sync_state(kExplore));
  EXPECT_TRUE(may_receive_sync_state("tessaran-shell://localhost/index.html"));
  EXPECT_FALSE(may_receive_sync_state("https://other.example/page"));
  EXPECT_FALSE(may_receive_sync_state("about:blank"));
  EXPECT_FALSE(may_receive_sync_state("not a url"));
}

}  // namespace
}  // namespace tessaran::bridge
