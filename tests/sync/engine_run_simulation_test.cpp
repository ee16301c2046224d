// Whole engine runs, seeded: the run task tick by tick against the stand-in (remote
// files added, the project and folder renamed, listings failing), local files written
// and handed to upload jobs, days passing for the maintenance, and crashes (the engine
// dropped without clean-up and built again over the same ledger, links file and
// folder): between steps, at a file operation, at a ledger write, or with upload jobs
// dispatched but not yet run. A crash freezes the disk and the ledger at that point:
// every later file call fails and changes nothing, and every later ledger commit is
// rolled back, until the engine is dropped at the end of the step.
//
// The harness stands in for the dispatcher thread: it runs each job's task to its end in
// arrival order, so that a seed replays the same run (the permits have tests of their own).
//
// Once the faults stop and the run is quiet (and every file was seen by the watcher once
// more, as a change whose job a crash lost is only seen again when the file is touched):
// nothing the harness wrote is lost or changed, each remote creation is in the folder once
// and on the remote once, each written file is on the remote once, no row is reserved and
// the links file holds the link.
//
// Whenever an engine goes (crashed or not), the per-folder counts its ledger kept as rows
// changed equal a full recount of the rows.
//
// Regression seeds, run whatever the range: 15 renames the folder on disk and crashes before
// the links file is written (the link must find its renamed folder again rather than start an
// empty one at the old path); 138 fails a ledger write while downloads run (the pass must
// wait for them before it ends, as they use its context); 1336 and 1845 crash after the
// project folder was renamed and before the link's own folder was (the link must take the
// half-renamed folder); 324 and 1711 crash after a rename on disk and rename again in the web
// app before the restart (the link must find the folder by the names the rename followed,
// not the current ones). 324 and 1845 show it under the address sanitizer's timing.
//
// The second test adds I/O errors that are not crashes, at random steps, through the fault
// layer: a full disk on writes and on renames, failing reads, a file and the folder the
// engine may not touch, a file rewritten between its hash and its upload or during it, and
// the folder replaced by a file of the user's for a pass (which the engine must leave as it
// is). The same checks hold, except that a rename of the folder such a fault failed is not
// tried again. Its seed 158 fails a links write after a rename on disk and then the first
// read of the pending renames after the restart (the link must wait, not start an empty
// folder at the old path).
//
// TESSARAN_SYNC_RUN_SEEDS="first-last" sets the seeds (default 0-29 under CI=true, else 0-9);
// TESSARAN_SYNC_RUN_TALLY=1 prints what each seed went through and runs on past a failure;
// TESSARAN_SYNC_RUN_TRACE=1 also prints each step and the engine's log lines.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "base/fs/faulty.h"
#include "base/log/log_capture.h"
#include "base/runtime.h"
#include "fake_clock.h"
#include "product_server.h"
#include "sync/sync.h"
#include "temp_home.h"

namespace tessaran::sync {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using tessaran::testing::ProductServer;
using tessaran::testing::Reply;

std::pair<std::uint32_t, std::uint32_t> run_seed_range() {
  const char* text = std::getenv("TESSARAN_SYNC_RUN_SEEDS");
  if (text == nullptr) {
    const char* ci = std::getenv("CI");
    return {0, ci != nullptr && std::string_view(ci) == "true" ? 29 : 9};
  }
  unsigned first = 0;
  unsigned last = 0;
  if (std::sscanf(text, "%u-%u", &first, &last) == 2 && first <= last) return {first, last};
  return {0, 0};
}

std::string read_bytes(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Change watchers the harness drives: every live one hears what the harness emits.
class HarnessWatchers {
 public:
  ChangeWatcherFactory factory() {
    return [this](ChangeHandler handler) -> Result<std::unique_ptr<ChangeWatcher>> {
      return std::unique_ptr<ChangeWatcher>(std::make_unique<Watcher>(*this, std::move(handler)));
    };
  }
  void emit(ChangeKind kind, const stdfs::path& path) {
    std::lock_guard lock(mutex_);
    for (auto& [id, handler] : live_) handler(ChangeNotification{std::nullopt, kind, {path}});
  }

 private:
  class Watcher final : public ChangeWatcher {
   public:
    Watcher(HarnessWatchers& owner, ChangeHandler handler) : owner_(owner), handler_(std::move(handler)) {}
    ~Watcher() override { stop(); }
    Result<void> watch(const stdfs::path&) override {
      std::lock_guard lock(owner_.mutex_);
      id_ = owner_.next_++;
      owner_.live_[*id_] = handler_;
      return {};
    }
    void stop() override {
      std::lock_guard lock(owner_.mutex_);
      if (id_) owner_.live_.erase(*id_);
      id_.reset();
    }

   private:
    HarnessWatchers& owner_;
    ChangeHandler handler_;
    std::optional<int> id_;
  };
  std::mutex mutex_;
  std::map<int, ChangeHandler> live_;
  int next_ = 0;
};

// Engine waits in virtual time: each moves the fake clock instead of a timer.
class VirtualSleeper final : public EngineSleeper {
 public:
  explicit VirtualSleeper(tessaran::testing::FakeClock& clock) : clock_(clock) {}
  asio::awaitable<void> sleep(std::chrono::nanoseconds duration) override {
    clock_.advance(duration);
    co_return;
  }

 private:
  tessaran::testing::FakeClock& clock_;
};

// The crash of one engine: armed at a file operation or the nth ledger commit; once it
// happened, the file system fails every call and the ledger rolls every commit back.
struct CrashPlan {
  fs::FaultyFileSystem files;
  std::atomic<int> commits_left{-1};  // negative: not armed

  bool crashed() const { return files.crashed(); }
  static int on_commit(void* data) {
    auto* plan = static_cast<CrashPlan*>(data);
    if (plan->files.crashed()) return 1;
    if (plan->commits_left.load() < 0) return 0;
    if (--plan->commits_left == 0) {
      plan->files.crash_now();
      return 1;
    }
    return 0;
  }
};

// The kept counts of every folder that has rows or counts, against a recount of the rows;
// so are the figures copied out for pages, of every folder counted whole.
void expect_counts_match_recount(Ledger& ledger) {
  const std::shared_ptr<const CountedFolders> copied = ledger.counted_folders();
  ASSERT_NE(copied, nullptr);
  std::map<std::string, LinkCounts> recounted;
  {
    auto conn = sync_ledger_connection(ledger);
    ASSERT_TRUE(conn);
    auto stmt = (*conn)->prepare(
        "SELECT folder_reference, "
        "MAX(COALESCE(SUM(CASE WHEN direction = 'down' AND state = 'done' THEN size END), 0), 0), "
        "COUNT(CASE WHEN direction = 'down' AND state = 'failed' THEN 1 END), "
        "COUNT(CASE WHEN direction = 'down' AND state = 'evicted' THEN 1 END), "
        "COUNT(CASE WHEN direction = 'up' AND state IN ('pending', 'in_progress') THEN 1 END) "
        "FROM entries GROUP BY folder_reference "
        "UNION SELECT folder_reference, 0, 0, 0, 0 FROM temp.link_counts "
        "WHERE folder_reference NOT IN (SELECT folder_reference FROM entries)");
    ASSERT_TRUE(stmt) << stmt.error();
    while (stmt->step().value_or(false)) {
      recounted[row_get_text(*stmt, 0).value()] = {row_get_int(*stmt, 1).value(), row_get_int(*stmt, 2).value(),
                                                   row_get_int(*stmt, 3).value(), row_get_int(*stmt, 4).value()};
    }
  }
  for (const auto& [folder, counts] : *copied) {
    auto found = recounted.find(folder);
    EXPECT_EQ(counts, found == recounted.end() ? LinkCounts{} : found->second) << "the copied counts of " << folder;
  }
  for (const auto& [folder, counts] : recounted) {
    auto kept = query_link_counts(ledger, folder);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(*kept, counts) << "the kept counts of " << folder;
  }
}

constexpr std::array<fs::Op, 8> kCrashOps = {fs::Op::Open,       fs::Op::Write,           fs::Op::Sync,
                                             fs::Op::Rename,     fs::Op::RenameNoReplace, fs::Op::Remove,
                                             fs::Op::MakeFolder, fs::Op::SetTimes};

class EngineRun {
 public:
  EngineRun(ProductServer& product, tessaran::testing::FakeClock& clock, std::uint32_t seed, bool io_faults = false)
      : product_(product), clock_(clock), sleeper_(clock), rng_(seed), io_faults_(io_faults), io_rng_(~seed) {
    project_ = fmt::format("RP{}", seed);
    folder_ = fmt::format("RF{}", seed);
    product_.add_project(project_, "Holiday");
    product_.add_folder(folder_, "Beach", project_);
    SyncLink link;
    link.folder_reference = folder_;
    link.folder_name = "Beach";
    link.project_reference = project_;
    link.project_name = "Holiday";
    link.project_type = "video";
    link.local_path = (dir_.path() / "Holiday" / "Beach").string();
    stdfs::create_directories(link.local_path);
    std::ofstream(dir_.path() / "outside.txt") << "untouched";
    EXPECT_TRUE(write_sync_links(links_file(), {link}));
    if (std::getenv("TESSARAN_SYNC_RUN_TRACE") != nullptr) capture_.emplace();
    build();
  }
  ~EngineRun() { drop(); }

  void run(int steps) {
    for (int step = 0; step < steps; ++step) {
      if (io_faults_ && io_pick(3) == 0) io_fault();
      const auto kind = pick(13);
      trace(fmt::format("step {} kind {}", step, kind));
      switch (kind) {
        case 0:
        case 1:
          local_write();
          break;
        case 2:
        case 3:
          remote_file();
          break;
        case 4:
          remote_rename();
          break;
        case 5:
          product_.script("GET", "/projects/folders/" + folder_ + "/files", Reply::text(503, "down"));
          break;
        case 6:
          ++tally_.between;
          build();  // a crash between steps
          break;
        case 7: {
          const auto op = kCrashOps[pick(kCrashOps.size())];
          const int nth = 1 + static_cast<int>(pick(12));
          trace(fmt::format("crash before {} #{}", fs::op_name(op), nth));
          plan_->files.crash_before(op, nth);
        } break;
        case 8:
          plan_->commits_left = 1 + static_cast<int>(pick(25));
          trace(fmt::format("crash at ledger commit #{}", plan_->commits_left.load()));
          break;
        case 9:
          // A file's job handed on, maybe run, then a crash before the rest.
          local_write();
          clock_.advance(3s);
          settle_watchers();
          run_jobs(pick(2));
          tally_.lost_jobs += pending_jobs();
          ++tally_.with_jobs;
          build();
          break;
        case 10:
          clock_.advance(25h);
          pass();
          break;
        default:
          clock_.advance(std::chrono::seconds(1 + pick(400)));
          pass();
          break;
      }
      if (plan_->crashed()) {
        trace("crashed");
        ++(plan_->commits_left.load() == 0 ? tally_.at_ledger : tally_.at_file);
        build();
      }
      emit_changed();
    }
    trace("quiet");
    for (const auto& [name, bytes] : written_) {
      for (const std::string& content : product_.folder_contents(folder_)) tally_.uploaded += content == bytes;
    }
    // Quiet: no more faults; enough time for the hold, a full check and a rename check.
    build();
    for (int i = 0; i < 4; ++i) {
      clock_.advance(700s);
      pass();
    }
    // Every file seen once more: nothing synced goes up again, and a lost change is redone.
    touch_every_file();
    clock_.advance(3s);
    settle_watchers();
    run_jobs(SIZE_MAX);
    for (int i = 0; i < 2; ++i) {
      clock_.advance(700s);
      pass();
    }
    EXPECT_FALSE(plan_->crashed());
    trace("end");
  }

  // What the run went through, for runs by hand.
  struct Tally {
    int between = 0;
    int at_file = 0;
    int at_ledger = 0;
    int with_jobs = 0;
    int io_faults = 0;
    int changed_under_upload = 0;
    int folder_replaced = 0;
    std::size_t lost_jobs = 0;
    std::size_t uploaded = 0;  // written files on the remote before the quiet part
  };
  const Tally& tally() const { return tally_; }
  std::size_t written_count() const { return written_.size(); }

  void check() {
    auto link = engine_->find_link(folder_);
    ASSERT_TRUE(link);
    const stdfs::path folder = link->local_path;
    const bool renamed_along =
        folder.parent_path().filename().string() == project_name_ && folder.filename().string() == folder_name_;
    // A rename the folder could not follow (its folder not writable or away, the disk
    // full) is not tried again: the folder keeps its name, and the user is told (unless a
    // crash took the row).
    if (!renamed_along && !renames_failed_) {
      EXPECT_EQ(folder.parent_path().filename().string(), project_name_);
      EXPECT_EQ(folder.filename().string(), folder_name_);
    }
    for (const auto& [name, bytes] : written_) {
      ASSERT_TRUE(stdfs::exists(folder / name)) << "lost " << name << " from " << folder << "; the files:\n" << tree();
      EXPECT_EQ(read_bytes(folder / name), bytes) << "changed " << name;
    }
    std::map<std::string, int> copies;
    for (const auto& entry : stdfs::recursive_directory_iterator(folder)) {
      if (entry.is_regular_file()) ++copies[read_bytes(entry.path())];
    }
    std::map<std::string, int> on_remote;
    for (const std::string& content : product_.folder_contents(folder_)) ++on_remote[content];
    for (const std::string& content : remote_) {
      EXPECT_EQ(copies[content], 1) << "remote " << content;
      EXPECT_EQ(on_remote[content], 1) << "remote " << content << " sent back";
    }
    for (const auto& [name, bytes] : written_) {
      EXPECT_EQ(copies[bytes], 1) << "written " << name << " in the folder: " << holding(folder, bytes);
      EXPECT_EQ(on_remote[bytes], 1) << "written " << name << " on the remote";
    }
    auto ledger = engine_->ledger();
    ASSERT_TRUE(ledger);
    auto conn = sync_ledger_connection(**ledger);
    ASSERT_TRUE(conn);
    auto reserved =
        sqlite::query_row<std::int64_t>(**conn, "SELECT COUNT(*) FROM entries WHERE state = 'in_progress'", {},
                                        [](const sqlite::Statement& row) { return row_get_int(row, 0); });
    ASSERT_TRUE(reserved);
    EXPECT_EQ(*reserved, 0);
    const LoadedSyncLinks stored = load_sync_links(links_file());
    ASSERT_EQ(stored.links.size(), 1u);
    EXPECT_EQ(stored.links[0].local_path, link->local_path);
    EXPECT_EQ(read_bytes(dir_.path() / "outside.txt"), "untouched");
  }

 private:
  void trace(const std::string& what) {
    if (!capture_) return;
    for (const std::string& line : capture_->messages()) fmt::print("    {}\n", line);
    capture_->clear();
    fmt::print("  {}\n", what);
  }
  stdfs::path links_file() const { return sync_links_path(dir_.path() / "app"); }
  std::uint32_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::uint32_t>(0, static_cast<std::uint32_t>(n - 1))(rng_);
  }

  // The engine goes without clean-up; what a dispatched job had not done is lost.
  void drop() {
    if (engine_ != nullptr) {
      if (Ledger* ledger = engine_->ledger_slot.get()) expect_counts_match_recount(*ledger);
    }
    jobs_.reset();
    engine_.reset();
    plan_.reset();
  }
  void build() {
    drop();
    plan_ = std::make_unique<CrashPlan>();
    SyncEngineServices services;
    services.app_data_dir = [this] { return Result<stdfs::path>(dir_.path() / "app"); };
    services.measure_volume = [](const stdfs::path&) -> Result<VolumeSpace> {
      return VolumeSpace{100'000'000'000, 900'000'000'000};
    };
    services.files = &plan_->files;
    services.watcher_options.files = &plan_->files;
    services.watcher_options.make_change_watcher = watchers_.factory();
    services.watcher_options.start_debounce_thread = false;
    engine_ = std::make_unique<SyncEngine>(std::move(services));
    engine_->tasks->sleeper = &sleeper_;
    use_engine_reconciliation(*engine_);
    {
      // The harness runs the jobs in the dispatcher's place.
      auto receiver = engine_->watch_receiver.lock().value();
      jobs_ = std::move((*receiver));
      (*receiver).reset();
    }
    const LoadedSyncLinks loaded = load_sync_links(links_file());
    {
      auto held_links = engine_->links.lock().value();
      (*held_links) = loaded.links;
    }
    run_engine_startup(*engine_, loaded);
    auto ledger = engine_->ledger();
    ASSERT_TRUE(ledger) << ledger.error();
    // As the program does after start-up: from here on every folder's counts are kept.
    ASSERT_TRUE(count_ledger_folders(**ledger));
    auto conn = sync_ledger_connection(**ledger);
    ASSERT_TRUE(conn);
    sqlite3_commit_hook((**conn).raw(), &CrashPlan::on_commit, plan_.get());
    state_ = RunTaskState{};
  }
  // A tick of the run task, then the watchers' debounce and the jobs it handed on.
  void pass() {
    tick_once(*engine_, state_);
    if (plan_->crashed()) return;
    settle_watchers();
    run_jobs(SIZE_MAX);
  }
  void settle_watchers() {
    auto watcher_table = engine_->watchers.lock().value();
    for (auto& [reference, watcher] : watcher_table->watchers) (void)watcher->debounce_pass();
  }
  void run_jobs(std::size_t most) {
    for (std::size_t n = 0; n < most && jobs_ && !plan_->crashed(); ++n) {
      auto job = jobs_->try_receive();
      if (!job) break;
      (void)runtime::global().block_on(run_upload_job(*engine_, std::move(*job)));
      emit_changed();
    }
  }
  // The files below `folder` that hold `bytes`.
  static std::string holding(const stdfs::path& folder, const std::string& bytes) {
    std::string out;
    for (const auto& entry : stdfs::recursive_directory_iterator(folder)) {
      if (entry.is_regular_file() && read_bytes(entry.path()) == bytes) out += " " + entry.path().filename().string();
    }
    return out;
  }
  std::string tree() const {
    std::string out;
    for (const auto& entry : stdfs::recursive_directory_iterator(dir_.path())) out += entry.path().string() + "\n";
    return out;
  }
  std::size_t pending_jobs() {
    std::size_t n = 0;
    while (jobs_ && jobs_->try_receive()) ++n;
    return n;
  }
  void touch_every_file() {
    auto link = engine_->find_link(folder_);
    if (!link) return;
    for (const auto& entry : stdfs::recursive_directory_iterator(link->local_path)) {
      if (entry.is_regular_file()) watchers_.emit(ChangeKind::Modified, stdfs::canonical(entry.path()));
    }
  }

  std::uint32_t io_pick(std::size_t n) {
    return std::uniform_int_distribution<std::uint32_t>(0, static_cast<std::uint32_t>(n - 1))(io_rng_);
  }
  // The watcher hears of a file the harness changed while the engine worked on it.
  void emit_changed() {
    std::vector<stdfs::path> changed;
    {
      std::lock_guard lock(changed_mutex_);
      changed.swap(changed_);
    }
    for (const stdfs::path& path : changed) watchers_.emit(ChangeKind::Modified, path);
  }

  // An I/O error that is not a crash, through the fault layer, for the engine as it is
  // now (a rebuilt engine starts without it): a full disk on writes or renames, a read
  // that fails, a file or the folder the engine may not touch, a file changed between
  // its hash and its upload, the folder replaced by a file for a pass.
  void io_fault() {
    ++tally_.io_faults;
    auto link = engine_->find_link(folder_);
    const stdfs::path folder = link ? stdfs::path(link->local_path) : stdfs::path();
    switch (io_pick(7)) {
      case 0:
        trace("fault: ENOSPC on writes");
        plan_->files.add({.op = fs::Op::Write, .error = ENOSPC, .skip = int(io_pick(3)), .times = 1 + int(io_pick(3))});
        break;
      case 1: {
        const fs::Op op = io_pick(2) == 0 ? fs::Op::Rename : fs::Op::RenameNoReplace;
        trace(fmt::format("fault: ENOSPC on {}", fs::op_name(op)));
        renames_failed_ = true;
        plan_->files.add({.op = op, .error = ENOSPC, .skip = int(io_pick(2)), .times = 1 + int(io_pick(2))});
      } break;
      case 2:
        trace("fault: EIO on reads");
        plan_->files.add({.op = fs::Op::Read, .error = EIO, .skip = int(io_pick(4)), .times = 1 + int(io_pick(3))});
        break;
      case 3: {
        if (written_.empty() || folder.empty()) break;
        auto it = written_.begin();
        std::advance(it, io_pick(written_.size()));
        trace(fmt::format("fault: EACCES on {}", it->first));
        plan_->files.add(
            {.op = fs::Op::Open, .error = EACCES, .path = folder / it->first, .times = 1 + int(io_pick(4))});
      } break;
      case 4:
        if (folder.empty()) break;
        trace("fault: EACCES on the folder");
        renames_failed_ = true;
        for (fs::Op op : {fs::Op::ListFolder, fs::Op::Open, fs::Op::MakeFolder, fs::Op::Rename, fs::Op::RenameNoReplace,
                          fs::Op::Remove, fs::Op::Lstat}) {
          plan_->files.add({.op = op, .error = EACCES, .path = folder, .times = 1 + int(io_pick(3))});
        }
        break;
      case 5:
        changed_under_upload();
        break;
      default:
        folder_replaced_by_a_file();
        break;
    }
  }
  // A new file, rewritten after the engine hashed it: before it reads the bytes to send,
  // or while they go up (before its check that the file stayed as it was).
  void changed_under_upload() {
    const std::size_t before = written_.size();
    local_write();
    if (written_.size() == before) return;
    ++tally_.changed_under_upload;
    const std::string name = fmt::format("mine{}.png", next_ - 1);
    auto link = engine_->find_link(folder_);
    const stdfs::path path = stdfs::canonical(stdfs::path(link->local_path) / name);
    const fs::Op op = io_pick(2) == 0 ? fs::Op::OpenBeneath : fs::Op::LstatBeneath;
    trace(fmt::format("fault: {} rewritten at its second {}", name, fs::op_name(op)));
    const std::string bytes = fmt::format("rewritten {} {} and longer", name, io_pick(1000));
    plan_->files.add({.op = op, .path = path, .skip = 1, .times = 1, .before = [this, name, path, bytes] {
                        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
                        written_[name] = bytes;
                        std::lock_guard lock(changed_mutex_);
                        changed_.push_back(path);
                      }});
  }
  // The user moves the folder aside and puts a file of theirs at its path for a pass,
  // then puts the folder back: the engine leaves that file as it is.
  void folder_replaced_by_a_file() {
    auto link = engine_->find_link(folder_);
    if (!link || !stdfs::is_directory(link->local_path)) return;
    ++tally_.folder_replaced;
    renames_failed_ = true;
    const stdfs::path place = link->local_path;
    const stdfs::path aside = place.parent_path() / (place.filename().string() + " aside");
    trace(fmt::format("fault: {} replaced by a file", place.string()));
    stdfs::rename(place, aside);
    const std::string bytes = fmt::format("a file of the user's {}", next_++);
    std::ofstream(place, std::ios::binary) << bytes;
    watchers_.emit(ChangeKind::Removed, place);
    clock_.advance(std::chrono::seconds(1 + io_pick(400)));
    pass();
    std::error_code error;
    EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(place, error))) << "the file at " << place << " went";
    EXPECT_EQ(read_bytes(place), bytes) << "the file at " << place << " changed";
    EXPECT_FALSE(stdfs::exists(place.string() + ".tmp", error));
    stdfs::remove(place, error);
    stdfs::rename(aside, place);
    watchers_.emit(ChangeKind::Created, place);
  }

  void local_write() {
    auto link = engine_->find_link(folder_);
    // Nobody writes into a folder that is not there.
    if (!link || !stdfs::is_directory(link->local_path)) return;
    const std::string name = fmt::format("mine{}.png", next_++);
    const std::string bytes = fmt::format("written {} {}", name, pick(1000));
    const stdfs::path path = stdfs::path(link->local_path) / name;
    std::ofstream(path, std::ios::binary) << bytes;
    written_[name] = bytes;
    trace(fmt::format("wrote {}", path.string()));
    watchers_.emit(ChangeKind::Created, stdfs::canonical(path));
  }
  void remote_file() {
    const std::string content = fmt::format("remote bytes {} {}", folder_, next_++);
    product_.add_file(folder_, {.name = fmt::format("shot {}", next_), .content = content});
    remote_.push_back(content);
  }
  void remote_rename() {
    if (pick(2) == 0) {
      project_name_ = fmt::format("Trip {}", next_++);
      product_.rename_project(project_, project_name_);
    } else {
      folder_name_ = fmt::format("Sea {}", next_++);
      product_.rename_folder(folder_, folder_name_);
    }
    trace(fmt::format("remote names {}/{}", project_name_, folder_name_));
  }

  ProductServer& product_;
  tessaran::testing::FakeClock& clock_;
  VirtualSleeper sleeper_;
  tessaran::testing::TempDir dir_;
  HarnessWatchers watchers_;
  std::mt19937 rng_;
  std::string project_;
  std::string folder_;
  std::string project_name_ = "Holiday";
  std::string folder_name_ = "Beach";
  std::unique_ptr<CrashPlan> plan_;
  std::unique_ptr<SyncEngine> engine_;
  std::optional<WatchReceiver> jobs_;
  RunTaskState state_;
  std::map<std::string, std::string> written_;
  std::vector<std::string> remote_;
  int next_ = 0;
  Tally tally_;
  std::optional<log::LogCapture> capture_;
  bool io_faults_ = false;
  bool renames_failed_ = false;  // a fault that may have failed a rename of the folder
  std::mt19937 io_rng_;
  std::mutex changed_mutex_;
  std::vector<stdfs::path> changed_;  // rewritten by a fault, for the watcher
};

// Runs the seeds of the range and, whatever the range, `always`.
void run_engine_seeds(bool io_faults, std::initializer_list<std::uint32_t> always) {
  const auto [first, last] = run_seed_range();
  ProductServer product;
  product_api::set_api_base_for_test(product.api_base());
  set_video_cdn_host_for_test(std::string(ProductServer::kMediaHost));
  set_volume_space_probe_for_test([](const stdfs::path&) -> Result<VolumeSpace> {
    return VolumeSpace{50'000'000'000, 100'000'000'000};
  });
  tessaran::testing::FakeClock clock(Clock::SystemTime(std::chrono::seconds(1'780'000'000)));
  std::vector<std::uint32_t> seeds;
  for (std::uint32_t seed = first; seed <= last; ++seed) seeds.push_back(seed);
  for (std::uint32_t seed : always) {
    if (seed < first || seed > last) seeds.push_back(seed);
  }
  for (std::uint32_t seed : seeds) {
    SCOPED_TRACE(fmt::format("seed {} (TESSARAN_SYNC_RUN_SEEDS={}-{})", seed, seed, seed));
    sync_cooldown_until().store(0);
    sync_start_hold_until().store(0);
    const bool tally = std::getenv("TESSARAN_SYNC_RUN_TALLY") != nullptr;
    const int parts_before = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    EngineRun run(product, clock, seed, io_faults);
    run.run(30);
    run.check();
    const bool failed =
        ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() != parts_before;
    if (tally) {
      const auto& t = run.tally();
      fmt::print(
          "seed {}: {}; crashes between {} file {} ledger {} with-jobs {} (jobs lost {}); io faults {} (changed under "
          "upload {}, folder replaced {}); uploaded {}/{} before quiet\n",
          seed, failed ? "FAILED" : "ok", t.between, t.at_file, t.at_ledger, t.with_jobs, t.lost_jobs, t.io_faults,
          t.changed_under_upload, t.folder_replaced, t.uploaded, run.written_count());
    }
    // By hand (with the tally) every seed runs; otherwise the first failure ends the run.
    if (failed && !tally) break;
  }
  sync_cooldown_until().store(0);
  sync_start_hold_until().store(0);
  set_volume_space_probe_for_test({});
  set_video_cdn_host_for_test(std::nullopt);
  product_api::set_api_base_for_test(std::nullopt);
}

TEST(SyncSimulation, EngineRunWithCrashes) {
  // Seeds that once found faults.
  run_engine_seeds(false, {15u, 138u, 324u, 1336u, 1711u, 1845u});
}

TEST(SyncSimulation, EngineRunWithCrashesAndIoErrors) { run_engine_seeds(true, {158u, 1287u, 3864u, 5742u, 7979u}); }

}  // namespace
}  // namespace tessaran::sync
