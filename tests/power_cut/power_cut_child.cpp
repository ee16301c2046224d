// The process a power cut ends (see power_cut_test.cpp): the sync engine over one app-data
// folder and links file, against the product stand-in the parent runs, in virtual time.
//
//   power_cut_child <root> <stand-in.json> <start time> sync|upload|state|fresh|hold|settle
//
// stand-in.json: {"api_base", "ca_pem", "routes": [{"host", "port", "loopback_port"}]}.
//
// sync: start-up and passes until the engine is quiet (a first sync, following renames and
// removals in the web app); upload: every file of the link's folder is reported as new and
// its upload job runs, then passes; state: the links file and a settings file are written
// again; fresh: a new profile adds its first link as the program does (the app-data folder
// made, the links file saved, the link's folder made below ~/Tessaran), then a first sync;
// hold: the file TESSARAN_POWER_CUT_REMOVED is reported gone and its job holds its
// re-download. "settle" is the restart after a cut: start-up, passes, every file seen once more.
// The end of the person's step (the link added, the hold written) is marked for the layer.
// With the durability layer loaded, the end of the operation is reported to it, where a
// cut set at "end" happens. Exit code 0 when the operation ended.

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "base/app_dirs.h"
#include "base/fs/file_system.h"
#include "base/http/client.h"
#include "base/json_file.h"
#include "base/runtime.h"
#include "fake_clock.h"
#include "product_server.h"
#include "sync/sync.h"

namespace {

namespace stdfs = std::filesystem;
using namespace tessaran;
using namespace tessaran::sync;
using namespace std::chrono_literals;

// Change watchers the child drives: every live one hears what it emits.
class Watchers {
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
    Watcher(Watchers& owner, ChangeHandler handler) : owner_(owner), handler_(std::move(handler)) {}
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
    Watchers& owner_;
    ChangeHandler handler_;
    std::optional<int> id_;
  };
  std::mutex mutex_;
  std::map<int, ChangeHandler> live_;
  int next_ = 0;
};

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

class Child {
 public:
  Child(stdfs::path root, std::int64_t start)
      : root_(std::move(root)), clock_(Clock::SystemTime(std::chrono::seconds(start))), sleeper_(clock_) {}

  int start() {
    SyncEngineServices services;
    services.app_data_dir = [this] { return Result<stdfs::path>(root_ / "app"); };
    services.measure_volume = [](const stdfs::path&) -> Result<VolumeSpace> {
      return VolumeSpace{100'000'000'000, 900'000'000'000};
    };
    services.watcher_options.make_change_watcher = watchers_.factory();
    services.watcher_options.start_debounce_thread = false;
    engine_ = std::make_unique<SyncEngine>(std::move(services));
    engine_->tasks->sleeper = &sleeper_;
    use_engine_reconciliation(*engine_);
    {
      auto receiver = engine_->watch_receiver.lock().value();
      jobs_ = std::move(*receiver);
      receiver->reset();
    }
    const LoadedSyncLinks loaded = load_sync_links(links_file());
    {
      auto held = engine_->links.lock().value();
      *held = loaded.links;
    }
    run_engine_startup(*engine_, loaded);
    auto ledger = engine_->ledger();
    if (!ledger) {
      fmt::print(stderr, "no ledger: {}\n", ledger.error());
      return 1;
    }
    (void)count_ledger_folders(**ledger);
    return 0;
  }

  void passes(int count) {
    for (int i = 0; i < count; ++i) {
      clock_.advance(700s);
      tick_once(*engine_, state_);
      settle();
    }
  }
  // Every regular file below the link folders, reported as `kind`.
  void report_files(ChangeKind kind) {
    std::vector<SyncLink> copy;
    {
      auto links = engine_->links.lock().value();
      copy = *links;
    }
    for (const SyncLink& link : copy) {
      std::error_code error;
      for (auto it = stdfs::recursive_directory_iterator(link.local_path, error);
           !error && it != stdfs::recursive_directory_iterator(); it.increment(error)) {
        if (it->path().filename() == kSyncTrashFolderName) {
          it.disable_recursion_pending();
          continue;
        }
        if (it->is_regular_file()) watchers_.emit(kind, stdfs::canonical(it->path()));
      }
    }
    clock_.advance(3s);
    settle();
  }
  // As the add-link command does in a profile with no folder yet.
  int add_first_link() {
    if (auto made = app_dirs::make_private_dir(root_ / "app"); !made) {
      fmt::print(stderr, "app folder: {}\n", made.error());
      return 1;
    }
    SyncLink link;
    link.folder_reference = "F1";
    link.folder_name = "Beach";
    link.project_reference = "P1";
    link.project_name = "Holiday";
    link.project_type = "video";
    link.local_path = (root_ / "Tessaran" / "Holiday" / "Beach").string();
    if (auto written = write_sync_links(links_file(), {link}); !written) {
      fmt::print(stderr, "links write: {}\n", written.error());
      return 1;
    }
    if (auto made = fs::make_folders(fs::real_file_system(), link.local_path); !made) {
      fmt::print(stderr, "link folder: {}\n", made.error().message());
      return 1;
    }
    return 0;
  }
  void report_removed(const stdfs::path& file) {
    // The watchers a running program has on its folders (a start alone begins none).
    for (const SyncLink& link : copy_sync_links(*engine_)) {
      auto watcher = FolderWatcher::start(link, engine_->watch_sender, engine_->services.watcher_options);
      if (!watcher) {
        fmt::print(stderr, "watcher: {}\n", watcher.error());
        continue;
      }
      keep_folder_watcher(*engine_, link.folder_reference, std::move(*watcher));
    }
    watchers_.emit(ChangeKind::Removed, file);
    // A removal waits out the debounce before its job goes.
    for (int tick = 0; tick < 12; ++tick) {
      clock_.advance(kDebounceTick);
      settle();
    }
  }
  void write_state() {
    auto loaded = load_sync_links(links_file());
    for (SyncLink& link : loaded.links) link.folder_name += " (renamed)";
    if (auto written = write_sync_links(links_file(), loaded.links); !written) {
      fmt::print(stderr, "links write: {}\n", written.error());
    }
    const nlohmann::ordered_json settings = {{"downloadFolder", (root_ / "Downloads").string()},
                                             {"askEachTime", false}};
    if (auto written = json_file::write_text_file(root_ / "app" / "settings.json", json_file::pretty_json(settings));
        !written) {
      fmt::print(stderr, "settings write: {}\n", written.error().message);
    }
  }

 private:
  stdfs::path links_file() const { return sync_links_path(root_ / "app"); }
  void settle() {
    {
      auto table = engine_->watchers.lock().value();
      for (auto& [reference, watcher] : table->watchers) (void)watcher->debounce_pass();
    }
    while (jobs_) {
      auto job = jobs_->try_receive();
      if (!job) break;
      (void)runtime::global().block_on(run_upload_job(*engine_, std::move(*job)));
    }
  }

  stdfs::path root_;
  tessaran::testing::FakeClock clock_;
  VirtualSleeper sleeper_;
  Watchers watchers_;
  std::unique_ptr<SyncEngine> engine_;
  std::optional<WatchReceiver> jobs_;
  RunTaskState state_;
};

void mark(const char* name) {
  using Mark = void (*)(const char*);
  if (auto found = reinterpret_cast<Mark>(dlsym(RTLD_DEFAULT, "tessaran_power_cut_mark"))) found(name);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr,
                 "usage: power_cut_child <root> <stand-in.json> <start time> sync|upload|state|fresh|hold|settle\n");
    return 2;
  }
  auto text = json_file::read_text_file(argv[2]);
  const auto stand_in = nlohmann::json::parse(text.text, nullptr, false);
  if (!text.read() || !stand_in.is_object()) {
    std::fprintf(stderr, "cannot read %s\n", argv[2]);
    return 2;
  }
  http::TestSettings settings;
  settings.extra_ca_pem = stand_in.value("ca_pem", "");
  for (const auto& route : stand_in.value("routes", nlohmann::json::array())) {
    settings.routes.push_back({.host = route.value("host", ""),
                               .port = route.value("port", std::uint16_t{443}),
                               .loopback_port = route.value("loopback_port", std::uint16_t{0})});
  }
  http::set_test_settings_for_test(std::move(settings));
  product_api::set_api_base_for_test(stand_in.value("api_base", ""));
  set_video_cdn_host_for_test(std::string(tessaran::testing::ProductServer::kMediaHost));
  set_volume_space_probe_for_test([](const stdfs::path&) -> Result<VolumeSpace> {
    return VolumeSpace{50'000'000'000, 100'000'000'000};
  });
  const std::string operation = argv[4];
  Child child(argv[1], std::strtoll(argv[3], nullptr, 10));
  if (operation == "state") {
    child.write_state();
  } else if (operation == "hold") {
    if (child.start() != 0) return 1;
    const char* removed = std::getenv("TESSARAN_POWER_CUT_REMOVED");
    child.report_removed(removed != nullptr ? removed : "");
    mark("held");
  } else {
    if (operation == "fresh") {
      if (child.add_first_link() != 0) return 1;
      mark("added");
    }
    if (child.start() != 0) return 1;
    if (operation == "upload") child.report_files(ChangeKind::Created);
    child.passes(3);
    if (operation == "settle") {
      child.report_files(ChangeKind::Modified);
      child.passes(2);
    }
  }
  using End = void (*)();
  if (auto end = reinterpret_cast<End>(dlsym(RTLD_DEFAULT, "tessaran_power_cut_end"))) end();
  std::fflush(nullptr);
  // The engine's threads are left as a kill would leave them: the parent reads the disk.
  std::_Exit(0);
}
