/*
 * Runs real export jobs inside a test and lets the test look at what they did. SetUp builds the
 * services and hands them to the engine; a test then installs a component, serves a source and
 * passes a request to run(), which queues it, waits and returns a copy of the job. Jobs run on
 * detached threads that use the fixture's members, so a counter of running tasks tells when the
 * fixture may be read or torn down. What the services are asked to do is collected under one
 * mutex, since the calls come from those threads.
 */
#pragma once

// Shared pieces of the export tests: an engine whose component is Debian's ffmpeg
// (probed once), services that record what a job announces, and lavfi sources served
// over loopback TLS by the stand-in product server.

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs/faulty.h"
#include "missing_tool.h"
#include "product_api/api_client.h"
#include "product_server.h"
#include "temp_home.h"
#include "video/export_engine.h"
#include "video/export_queue.h"
#include "video/export_services.h"
#include "video/export_state.h"
#include "video/tool.h"
#include "video_fixture.h"

namespace tessaran::video::testing {

// Probed on first use and kept for the life of the process, a failure included. Empty means that a
// program is missing or that the probe failed.
inline const std::optional<ToolCapabilities>& debian_capabilities() {
  static const std::optional<ToolCapabilities> probed = []() -> std::optional<ToolCapabilities> {
    if (!std::filesystem::exists("/usr/bin/ffmpeg") || !std::filesystem::exists("/usr/bin/ffprobe")) return {};
    auto capabilities = probe_ffmpeg_tool("/usr/bin/ffmpeg");
    if (!capabilities) return {};
    return *capabilities;
  }();
  return probed;
}

inline InstalledToolComponent debian_component() {
  // Without a probe result the component still names both programs but offers no encoders or
  // filters.
  const auto& capabilities = debian_capabilities();
  return {std::string(kComponentVersion), "/usr/bin/ffmpeg", "/usr/bin/ffprobe",
          capabilities ? capabilities->encoders : NameSet{}, capabilities ? capabilities->filters : NameSet{}};
}

// What the services were asked to do, for assertions.
struct ServiceRecord {
  // Guards the lists below while jobs run; after wait_idle() the spawned tasks have ended.
  std::mutex mutex;
  std::vector<std::string> scripts;                         // "label|script"
  std::vector<std::pair<std::string, std::string>> events;  // label, payload
  std::vector<nlohmann::ordered_json> finished;
  std::vector<std::pair<std::string, std::filesystem::path>> notices;
  std::vector<std::filesystem::path> recent;
  std::vector<std::string> save_dialogs;
};

class ExportFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!debian_capabilities()) TESSARAN_SKIP_MISSING_TOOL("Debian's ffmpeg and ffprobe are not installed");
    product_api::set_api_base_for_test(product.api_base());
    downloads = home.root() / "Downloads";
    std::filesystem::create_directories(downloads);
    fixtures = home.root() / "fixtures";
    std::filesystem::create_directories(fixtures);
    configure();
  }
  void TearDown() override {
    // The wait comes first: a detached thread still running would use members about to be
    // destroyed, and would lose the test API base in the middle of its job.
    wait_idle();
    product_api::set_api_base_for_test(std::nullopt);
  }

  // Services recording into `record`; jobs run on threads of their own.
  void configure() {
    auto services = std::make_shared<ExportServices>();
    services->pages.labels = [] { return std::vector<std::string>{"main", "preferences", "tab-1", "about"}; };
    services->pages.eval = [this](const std::string& label, const std::string& script) -> Result<void> {
      std::lock_guard lock(record.mutex);
      record.scripts.push_back(label + "|" + script);
      return {};
    };
    services->pages.emit = [this](const std::string& label, const std::string&,
                                  const nlohmann::ordered_json& payload) -> Result<void> {
      std::lock_guard lock(record.mutex);
      record.events.emplace_back(label, payload.dump());
      return {};
    };
    services->spawn = [this](std::function<void()> task) {
      // Counted before the thread starts, so a wait_idle() that follows cannot find zero while the
      // task has yet to begin.
      ++running;
      std::thread([this, task = std::move(task)] {
        task();
        // The count drops under the mutex that the waiter holds while checking it, so the wake-up
        // cannot fall between its check and its sleep.
        std::lock_guard lock(idle_mutex);
        --running;
        idle.notify_all();
      }).detach();
    };
    services->work_root = [this]() -> std::optional<std::filesystem::path> { return home.cache_home() / "export"; };
    services->user_agent = [] { return std::string("TessaranDesktop/test TessaranDesktopShell"); };
    services->ask_each_time = [this] { return ask_each_time.load(); };
    services->download_directory = [this]() -> Result<std::filesystem::path> { return downloads; };
    services->ask_save_path = [this](const std::string& name) -> std::optional<std::filesystem::path> {
      std::lock_guard lock(record.mutex);
      record.save_dialogs.push_back(name);
      return save_answer;
    };
    services->add_recent_document = [this](const std::filesystem::path& path) {
      std::lock_guard lock(record.mutex);
      record.recent.push_back(path);
    };
    services->build_notice = [this](const std::string& name, const std::filesystem::path& path) {
      std::lock_guard lock(record.mutex);
      record.notices.emplace_back(name, path);
    };
    services->emit_download_finished = [this](const nlohmann::ordered_json& payload) {
      std::lock_guard lock(record.mutex);
      record.finished.push_back(payload);
    };
    services->api_context = [] { return product_api::ApiContext{}; };
    services->free_space = [this](const std::filesystem::path&) { return free_space; };
    // As the program's setup gives it: only the media hosts of the settings (here the
    // stand-in API host, which serves the sources).
    services->source_redirect_allowed = [](const Url& url) {
      return url.scheme() == "https" && url.host() == "api.tessaran.test" && !url.port();
    };
    services->files = &files;
    // Runs last, so it can replace any service set above. SetUp calls configure(), so a test that
    // sets adjust afterwards must call configure() again.
    if (adjust) adjust(*services);
    **engine.services.lock() = services;
  }

  // SetUp does not call this; a test picks the component, or runs without installing one.
  void install_component(InstalledToolComponent component = debian_component()) {
    **engine.component.lock() = std::move(component);
  }

  // There is no time limit, so a job that hangs also hangs the test.
  void wait_idle() {
    std::unique_lock lock(idle_mutex);
    idle.wait(lock, [this] { return running.load() == 0; });
  }

  // A source served at "https://api.tessaran.test/avatars/<name>".
  std::string serve(const std::string& name, const std::filesystem::path& file, std::string type = "video/mp4") {
    // The file is read now; later changes to it do not reach the server.
    product.add_avatar(name, std::move(type), read_file(file));
    return "https://api.tessaran.test/avatars/" + name;
  }

  std::size_t requests_for(const std::string& path) {
    std::size_t count = 0;
    for (const auto& seen : product.requests()) count += seen.path == path ? 1 : 0;
    return count;
  }

  // The URL must parse, because the result is dereferenced unchecked.
  ExportRequest request(const std::string& id, const std::string& url) {
    ExportRequest r;
    r.id = id;
    r.url = *Url::parse(url);
    return r;
  }

  // Returns a copy taken under the lock. An unknown id marks the test as failed but lets it go on
  // with an empty job.
  ExportJob job(const std::string& id) {
    auto jobs = engine.jobs.lock();
    for (const auto& entry : **jobs) {
      if (entry.job.id == id) return entry.job;
    }
    ADD_FAILURE() << "no job " << id;
    return {};
  }

  // Runs one job to its end.
  ExportJob run(ExportRequest r) {
    // Saved first, because the request is moved into the queue.
    const std::string id = r.id;
    enqueue_export_job(engine, std::move(r));
    wait_idle();
    return job(id);
  }

  tessaran::testing::TempHome home;
  tessaran::testing::ProductServer product;
  std::filesystem::path downloads;
  std::filesystem::path fixtures;
  fs::FaultyFileSystem files;
  ExportEngine engine;
  ServiceRecord record;
  std::function<void(ExportServices&)> adjust;
  std::atomic<bool> ask_each_time{false};
  // Read from job threads without a lock, so set it before the job is queued.
  std::optional<std::filesystem::path> save_answer;
  std::optional<std::uint64_t> free_space;
  std::atomic<int> running{0};
  std::mutex idle_mutex;
  std::condition_variable idle;
};

}  // namespace tessaran::video::testing
