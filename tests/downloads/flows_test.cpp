// Page downloads, the folder commands, reveal and copying a video, in the whole
// program on the headless desktop with real HTTPS from the stand-in server.

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../app/program_fixture.h"
#include "app/run.h"
#include "base/log/log_capture.h"
#include "base/runtime.h"
#include "downloads/copy_video.h"
#include "downloads/downloads.h"
#include "https_server.h"
#include "tabs/secondary_windows.h"
#include "video/copy_video_request.h"

namespace tessaran::downloads {
namespace {

namespace stdfs = std::filesystem;
using app::testing_support::HeadlessPlatform;
using app::testing_support::Op;
using app::testing_support::Program;
using app::testing_support::read_file;
using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;
using testing::Reply;

// Both download events, as JSON text, in the order they came.
class EventLog {
 public:
  explicit EventLog(const framework::App& app) {
    for (auto name : {kDownloadStartedEvent, kDownloadFinishedEvent}) {
      app.listen(name, [this](const framework::Event& event) {
        std::lock_guard lock(mutex_);
        events_.push_back(event.name.substr(11) + " " + event.payload.dump());
      });
    }
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::size_t finished() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(
        events_.begin(), events_.end(), [](const std::string& e) { return e.rfind("download-finished", 0) == 0; }));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

void set_settings(const framework::App& app, bool ask, std::optional<stdfs::path> folder = std::nullopt) {
  DownloadSettings settings;
  settings.ask_each_time = ask;
  settings.directory = std::move(folder);
  ASSERT_TRUE(save_download_settings(app, settings));
}

std::vector<std::string> files_in(const stdfs::path& folder) {
  std::vector<std::string> out;
  std::error_code error;
  for (const auto& entry : stdfs::directory_iterator(folder, error)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The flow on the pool while the main loop runs, until it ended.
void download_url_to_file_on_pool(const framework::App& app, HeadlessPlatform& desktop, const std::string& url) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  (void)runtime::global().spawn_blocking(
      [app, url, done] { download_url_to_file(app, *Url::parse(url), [done] { done->store(true); }); });
  ASSERT_TRUE(desktop.wait_until([&] { return done->load(); }));
}

class Flows : public ::testing::Test {
 protected:
  void SetUp() override {
    server.install_client_settings();
    stdfs::create_directories(program.home.root() / "Downloads");
  }
  void TearDown() override {
    server.release_hung();
    reset_download_neighbours_for_test();
    set_copy_video_limit_for_test(std::nullopt);
  }
  stdfs::path downloads() const { return program.home.root() / "Downloads"; }
  // Runs `body` on the main thread of a started program and ends the run.
  void run(const std::function<void(framework::App&, HeadlessPlatform&)>& body) {
    app::run_app(program.options({}, [&](framework::App& app, HeadlessPlatform& desktop) {
      body(app, desktop);
      app.exit(0);
    }));
  }
  Program program;
  testing::StandInServer server;
};

TEST_F(Flows, APageDownloadTakesTheServersNameAndANumberedPath) {
  server.route(
      "GET", "/f/clip.mp4",
      Reply::text(200, "video").with_header("Content-Disposition", R"(attachment; filename="Server Name.mp4")"));
  std::ofstream(downloads() / "Server Name.mp4") << "older";
  run([&](framework::App& app, HeadlessPlatform& desktop) {
    set_settings(app, false);
    EventLog log(app);
    const auto url = *Url::parse("https://png.tessaran.com/f/clip.mp4?token=1");
    spawn_native_download(app, url);
    spawn_native_download(app, url);
    ASSERT_TRUE(desktop.wait_until([&] { return log.finished() == 2; }));
    EXPECT_THAT(
        log.events(),
        ::testing::Contains(
            R"(download-started {"url":"https://png.tessaran.com/f/clip.mp4?token=1","fileName":"Server Name.mp4"})"));
    const auto finished = log.events();
    EXPECT_THAT(finished,
                ::testing::Contains(HasSubstr(R"("path":")" + (downloads() / "Server Name (1).mp4").string() +
                                              R"(","fileName":"Server Name.mp4","success":true,"origin":"webview"})")));
    EXPECT_EQ(files_in(downloads()),
              (std::vector<std::string>{"Server Name (1).mp4", "Server Name (2).mp4", "Server Name.mp4"}));
    EXPECT_EQ(read_file(downloads() / "Server Name.mp4"), "older");
    EXPECT_EQ(desktop.recent_documents().size(), 2u);
  });
}

// A server's name longer than a file name may be, whose cut form is taken: the next
// free name keeps its number (cutting the number away made every try the taken name).
TEST_F(Flows, ALongServerNameWhoseCutFormIsTakenGetsANumberedName) {
  const std::string announced(300, 'L');
  server.route(
      "GET", "/f/long.bin",
      Reply::text(200, "bytes").with_header("Content-Disposition", "attachment; filename=\"" + announced + "\""));
  const std::string cut(255, 'L');
  std::ofstream(downloads() / cut) << "older";
  run([&](framework::App& app, HeadlessPlatform& desktop) {
    set_settings(app, false);
    EventLog log(app);
    spawn_native_download(app, *Url::parse("https://png.tessaran.com/f/long.bin"));
    ASSERT_TRUE(desktop.wait_until([&] { return log.finished() == 1; }));
    EXPECT_EQ(files_in(downloads()), (std::vector<std::string>{std::string(251, 'L') + " (1)", cut}));
    EXPECT_EQ(read_file(downloads() / (std::string(251, 'L') + " (1)")), "bytes");
    EXPECT_EQ(read_file(downloads() / cut), "older");
  });
}

TEST_F(Flows, A404GivesOnlyTheFinishedEventAndACancelledDialogNothing) {
  server.route("GET", "/gone.png", Reply::text(404, "no"));
  server.route("GET", "/ok.png", Reply::text(200, "png"));
  run([&](framework::App& app, HeadlessPlatform& desktop) {
    set_settings(app, false);
    EventLog log(app);
    spawn_native_download(app, *Url::parse("https://png.tessaran.com/gone.png"));
    ASSERT_TRUE(desktop.wait_until([&] { return log.finished() == 1; }));
    EXPECT_EQ(
        log.events(),
        std::vector<std::string>{
            R"(download-finished {"url":"https://png.tessaran.com/gone.png","path":"","fileName":"gone.png","success":false,"origin":"webview"})"});

    // Ask each time: the dialog is cancelled (the headless desktop answers none).
    set_settings(app, true);
    server.clear_requests();
    download_url_to_file_on_pool(app, desktop, "https://png.tessaran.com/ok.png");
    EXPECT_EQ(log.events().size(), 1u);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(files_in(downloads()).empty());
    ASSERT_EQ(desktop.save_picks().size(), 1u);
    EXPECT_EQ(desktop.save_picks()[0].default_name, "ok.png");
    ASSERT_EQ(desktop.save_picks()[0].filters.size(), 1u);
    EXPECT_EQ(desktop.save_picks()[0].filters[0].name, "PNG");

    // A picked name without the extension gets it, at a free name; the folder is remembered.
    std::ofstream(downloads() / "holiday.png") << "taken";
    desktop.push_save_pick(downloads() / "holiday");
    download_url_to_file_on_pool(app, desktop, "https://png.tessaran.com/ok.png");
    EXPECT_EQ(read_file(downloads() / "holiday (1).png"), "png");
    EXPECT_EQ(load_download_settings(app).last_ask_directory, downloads());
  });
}

TEST_F(Flows, FolderCommandsCheckProbeAndRemember) {
  run([&](framework::App& app, HeadlessPlatform& desktop) {
    ASSERT_TRUE(tabs::show_settings_pane(app, tabs::SettingsPane::General, std::nullopt));
    auto call = [&](const std::string& command, Json payload = Json::object()) {
      return desktop.call("preferences", command, payload);
    };
    // First run: no file, so each download asks.
    auto first = call("get_download_directory");
    ASSERT_TRUE(first.ok) << first.json_text;
    EXPECT_EQ(first.json_text, Json({{"path", downloads().string()},
                                     {"defaultPath", downloads().string()},
                                     {"chosenPath", nullptr},
                                     {"warning", nullptr},
                                     {"askEachTime", true}})
                                   .dump());
    EXPECT_FALSE(stdfs::exists(program.app_data() / "download-settings.json"));

    const auto media = program.home.root() / "Media";
    const auto other = program.home.root() / "Other";
    stdfs::create_directories(media);
    stdfs::create_directories(other);
    std::ofstream(program.home.root() / "file.txt") << "x";
    struct Refusal {
      std::string path;
      std::string answer;
    };
    for (const auto& refusal :
         std::vector<Refusal>{{"Media", "The download folder must be an absolute path."},
                              {(program.home.root() / "gone").string(),
                               "\"" + (program.home.root() / "gone").string() + "\" is not available."},
                              {(program.home.root() / "file.txt").string(),
                               "\"" + (program.home.root() / "file.txt").string() + "\" is not a folder."}}) {
      auto refused = call("set_download_directory", {{"path", refusal.path}});
      EXPECT_FALSE(refused.ok);
      EXPECT_EQ(refused.json_text, Json(refusal.answer).dump());
    }
    if (::geteuid() != 0) {
      const auto locked = program.home.root() / "Locked";
      stdfs::create_directories(locked);
      stdfs::permissions(locked, stdfs::perms::owner_read | stdfs::perms::owner_exec);
      auto refused = call("set_download_directory", {{"path", locked.string()}});
      EXPECT_THAT(refused.json_text, HasSubstr("cannot save files in"));
      EXPECT_FALSE(stdfs::exists(program.app_data() / "download-settings.json"));
    }

    auto chosen = call("set_download_directory", {{"path", "  " + media.string() + " "}});
    ASSERT_TRUE(chosen.ok) << chosen.json_text;
    EXPECT_THAT(chosen.json_text, HasSubstr(R"("chosenPath":")" + media.string() + "\""));
    EXPECT_TRUE(files_in(media).empty());  // no probe left behind
    ASSERT_TRUE(call("set_download_directory", {{"path", other.string()}}).ok);
    auto back = call("set_download_directory", {{"path", nullptr}});
    ASSERT_TRUE(back.ok);
    EXPECT_EQ(load_download_settings(app).previous_directories, (std::vector<stdfs::path>{other, media}));
    EXPECT_EQ(read_file(program.app_data() / "download-settings.json"),
              "{\n  \"version\": 1,\n  \"directory\": null,\n  \"previousDirectories\": [\n    \"" + other.string() +
                  "\",\n    \"" + media.string() +
                  "\"\n  ],\n  \"askEachTime\": true,\n  \"lastAskDirectory\": null\n}");

    // A chosen folder that went away: the default folder with a warning.
    ASSERT_TRUE(call("set_download_directory", {{"path", other.string()}}).ok);
    stdfs::remove(other);
    auto warned = call("set_download_ask_each_time", {{"askEachTime", false}});
    EXPECT_THAT(warned.json_text, HasSubstr(R"("path":")" + downloads().string() + "\""));
    EXPECT_THAT(warned.json_text, HasSubstr("is not available., Downloads go to the default folder for now."));

    // The desktop names no Downloads folder and the home has none (a new account): the
    // home's is made and shown.
    stdfs::remove_all(downloads());
    desktop.fail_operation(Op::SystemDownloadDir, "none named", 1);
    auto made = call("get_download_directory");
    ASSERT_TRUE(made.ok) << made.json_text;
    EXPECT_THAT(made.json_text, HasSubstr(R"("defaultPath":")" + downloads().string() + "\""));
    EXPECT_TRUE(stdfs::is_directory(downloads()));

    // No system Downloads folder, nor can one be made (a file has its name): every command
    // says so, after a save too (the folder is kept).
    stdfs::remove(downloads());
    std::ofstream(downloads()) << "not a folder";
    desktop.fail_operation(Op::SystemDownloadDir, "none named");
    for (auto [command, args] : {std::pair{"set_download_directory", Json{{"path", media.string()}}},
                                 std::pair{"set_download_ask_each_time", Json{{"askEachTime", true}}},
                                 std::pair{"get_download_directory", Json::object()}}) {
      SCOPED_TRACE(command);
      auto without = call(command, args);
      EXPECT_FALSE(without.ok);
      EXPECT_EQ(without.json_text, R"("Could not resolve the Downloads folder.")");
    }
    EXPECT_EQ(load_download_settings(app).directory, media);

    // The picker starts in the folder in effect; cancel is null.
    auto cancelled = call("pick_download_directory");
    EXPECT_EQ(cancelled.json_text, "null");
    ASSERT_FALSE(desktop.folder_picks().empty());
    EXPECT_EQ(desktop.folder_picks().back().start_folder, media);
    desktop.push_folder_pick(program.home.root() / "caf\xC3\xA9 \"x\"");
    EXPECT_EQ(call("pick_download_directory").json_text,
              Json((program.home.root() / "caf\xC3\xA9 \"x\"").string()).dump());
  });
}

// The home's Downloads folder is made only for a person whose downloads go there, and tried
// once a run: a deleted one stays deleted while a chosen folder is in use, and a home where
// it cannot be had (a file has its name) is told once, not at every lookup.
TEST_F(Flows, TheHomesDownloadsFolderIsMadeOnceAndOnlyWhenDownloadsGoThere) {
  // A person who chose a folder in an earlier run.
  const auto media = program.home.root() / "Media";
  stdfs::create_directories(media);
  stdfs::create_directories(program.app_data());
  std::ofstream(program.app_data() / "download-settings.json")
      << Json({{"version", 1}, {"directory", media.string()}, {"askEachTime", false}}).dump();
  run([&](framework::App& app, HeadlessPlatform& desktop) {
    ASSERT_EQ(load_download_settings(app).directory, media);
    stdfs::remove_all(downloads());
    desktop.fail_operation(Op::SystemDownloadDir, "none named");
    EXPECT_EQ(resolve_download_directory(app), media);
    ASSERT_TRUE(tabs::show_settings_pane(app, tabs::SettingsPane::General, std::nullopt));
    EXPECT_EQ(desktop.call("preferences", "get_download_directory", Json::object()).json_text,
              R"("Could not resolve the Downloads folder.")");
    EXPECT_FALSE(stdfs::exists(downloads()));

    set_settings(app, false);
    std::ofstream(downloads()) << "not a folder";
    tessaran::log::LogCapture capture;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(resolve_download_directory(app), std::nullopt);
    EXPECT_FALSE(desktop.call("preferences", "get_download_directory", Json::object()).ok);
    // The view's own answer is logged by the command; the folder's trouble is told once.
    std::vector<std::string> warnings;
    for (const auto& record : capture.records()) {
      if (record.level >= tessaran::log::Level::Warn &&
          !record.message.starts_with("downloads: no download folder to show"))
        warnings.push_back(record.message);
    }
    ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(warnings);
    EXPECT_EQ(warnings[0], "downloads: no Downloads folder: \"" + downloads().string() + "\" is not a folder.");
  });
}

TEST_F(Flows, RecentDownloadsAreCheckedAndRevealStaysInsideTheFolders) {
  run([&](framework::App& app, HeadlessPlatform& desktop) {
    int refreshed = 0;
    install_download_neighbours(
        DownloadNeighbours{.build_notice = {},
                           .notify_download_started = {},
                           .refresh_recent_downloads_menus = [&](const framework::App&) -> Result<void> {
                             ++refreshed;
                             return {};
                           }});
    const std::vector<RecentDownloadMenuItem> items = {{"recent-download-1", "a.png"}, {"recent-download-", "b"}};
    ASSERT_TRUE(set_recent_downloads_menu(app, items));
    EXPECT_EQ(recent_download_items(app), items);
    EXPECT_EQ(refreshed, 1);
    auto refused = set_recent_downloads_menu(app, {{"recent-downloads-2", "x"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Recent download menu ids must use the reserved prefix");
    EXPECT_EQ(recent_download_items(app), items);

    set_settings(app, false);
    std::ofstream(downloads() / "a.png") << "a";
    const auto sibling = program.home.root() / "Downloads2";
    stdfs::create_directories(sibling);
    std::ofstream(sibling / "b.png") << "b";
    stdfs::create_directory_symlink(downloads(), program.home.root() / "via-link");
    EXPECT_EQ(reveal_download(app, (sibling / "b.png").string()).error(), "The file is outside the downloads folder");
    EXPECT_EQ(reveal_download(app, (downloads() / "gone.png").string()).error(),
              "The downloaded file no longer exists");
    ASSERT_TRUE(reveal_download(app, (program.home.root() / "via-link" / ".." / "Downloads" / "a.png").string()));
    ASSERT_TRUE(reveal_download(app, (program.home.root() / "via-link" / "a.png").string()));
    // Revealed by the program's one opener, on a thread of its own.
    EXPECT_TRUE(desktop.wait_until([&] { return desktop.revealed_paths().size() == 2; }));
    EXPECT_EQ(desktop.revealed_paths(), (std::vector<stdfs::path>{downloads() / "a.png", downloads() / "a.png"}));
  });
}

TEST_F(Flows, CopyVideoPutsTheFileOnTheClipboardAndAnswersThePage) {
  server.route("GET", "/v/clip.mp4", Reply::text(200, "moving pictures"));
  run([&](framework::App& app, HeadlessPlatform& desktop) {
    auto copy = [&](const std::string& id, const std::string& url, const std::string& name = "My Clip.mp4") {
      video::copy_video_busy().store(true);
      const auto before = desktop.evaluated_scripts("main").size();
      spawn_copy_video(app, "main", video::CopyVideoRequest{id, *Url::parse(url), name});
      EXPECT_TRUE(desktop.wait_until([&] { return desktop.evaluated_scripts("main").size() > before; }));
      EXPECT_FALSE(video::copy_video_busy().load());
      return desktop.evaluated_scripts("main").back();
    };
    const auto reply = copy("cv-1", "https://media.drovane.com/v/clip.mp4");
    EXPECT_THAT(reply, HasSubstr(R"(const reply = {"id":"cv-1","result":{"ok":true}};)"));
    ASSERT_EQ(desktop.clipboard_files().size(), 1u);
    const auto file = desktop.clipboard_files()[0];
    EXPECT_EQ(file.filename(), "My Clip.mp4");
    EXPECT_EQ(file.parent_path().parent_path(),
              program.home.cache_home() / "com.drovane.tessaran.desktop" / "copied-videos");
    EXPECT_EQ(read_file(file), "moving pictures");
    // The page's name under the rule for names from outside.
    EXPECT_THAT(copy("cv-5", "https://media.drovane.com/v/clip.mp4", ".clip\u202e4pm.exe.mp4"),
                HasSubstr(R"("result":{"ok":true})"));
    EXPECT_EQ(desktop.clipboard_files().back().filename(), "clip_4pm.exe.mp4");

    // The clipboard busy for a while, then free; and busy throughout.
    desktop.fail_operation(Op::ShellClipboardWriteFiles, "busy", 3);
    EXPECT_THAT(copy("cv-2", "https://media.drovane.com/v/clip.mp4"), HasSubstr(R"("result":{"ok":true})"));
    desktop.fail_operation(Op::ShellClipboardWriteFiles, "busy");
    EXPECT_THAT(copy("cv-3", "https://media.drovane.com/v/clip.mp4"),
                HasSubstr(R"({"id":"cv-3","result":{"code":"clipboard_failed","ok":false}})"));
    desktop.clear_failures();

    // Past the limit the transfer is dropped with its copy folder.
    set_copy_video_limit_for_test(std::chrono::milliseconds(300));
    server.route("GET", "/v/slow.mp4", Reply::hung());
    const auto copies = program.home.cache_home() / "com.drovane.tessaran.desktop" / "copied-videos";
    const auto before = files_in(copies).size();
    EXPECT_THAT(copy("cv-4", "https://media.drovane.com/v/slow.mp4"), HasSubstr(R"("code":"download_failed")"));
    EXPECT_EQ(files_in(copies).size(), before);
  });
}

TEST_F(Flows, WebviewDownloadsLandInTheFolderAndAskAfterwardsWhenAsked) {
  run([&](framework::App& app, HeadlessPlatform& desktop) {
    set_settings(app, false);
    EventLog log(app);
    const std::string url = "https://www.tessaran.com/files/report.pdf";
    auto request = [&](std::uint64_t id) {
      return handle_webview_download_requested(app, platform::DownloadRequest{"tab", id, url, "/elsewhere/report.pdf"});
    };
    // Two of one URL at once keep their own files.
    auto first = request(1);
    auto second = request(2);
    ASSERT_TRUE(first.allow && second.allow);
    EXPECT_EQ(first.destination, downloads() / "report.pdf");
    EXPECT_EQ(second.destination, downloads() / "report (1).pdf");
    std::ofstream(*first.destination) << "one";
    std::ofstream(*second.destination) << "two";
    handle_webview_download_finished(app, platform::DownloadFinished{"tab", 2, url, second.destination, true});
    handle_webview_download_finished(app, platform::DownloadFinished{"tab", 1, url, std::nullopt, true});
    EXPECT_EQ(read_file(downloads() / "report.pdf"), "one");
    EXPECT_EQ(read_file(downloads() / "report (1).pdf"), "two");
    EXPECT_EQ(log.events(),
              (std::vector<std::string>{
                  R"(download-started {"url":")" + url + R"(","fileName":"report.pdf"})",
                  R"(download-started {"url":")" + url + R"(","fileName":"report (1).pdf"})",
                  R"(download-finished {"url":")" + url + R"(","path":")" + (downloads() / "report (1).pdf").string() +
                      R"(","fileName":"report (1).pdf","success":true,"origin":"webview"})",
                  R"(download-finished {"url":")" + url + R"(","path":")" + (downloads() / "report.pdf").string() +
                      R"(","fileName":"report.pdf","success":true,"origin":"webview"})"}));

    // A failed download written apart from its target is removed.
    auto failed = request(3);
    const auto elsewhere = program.home.root() / "partial.pdf";
    std::ofstream(elsewhere) << "half";
    handle_webview_download_finished(app, platform::DownloadFinished{"tab", 3, url, elsewhere, false});
    EXPECT_FALSE(stdfs::exists(elsewhere));
    EXPECT_THAT(log.events().back(), HasSubstr(R"("fileName":"report (2).pdf","success":false)"));

    // Asking each time: staged first, then the prompt; a cancel removes the staged file.
    set_settings(app, true);
    auto staged = request(4);
    ASSERT_TRUE(staged.destination);
    EXPECT_EQ(staged.destination->parent_path().filename(), "tessaran-download-staging");
    std::ofstream(*staged.destination) << "staged";
    const auto events_before = log.events().size();
    handle_webview_download_finished(app, platform::DownloadFinished{"tab", 4, url, staged.destination, true});
    ASSERT_TRUE(desktop.wait_until([&] { return log.events().size() > events_before; }));
    EXPECT_FALSE(stdfs::exists(*staged.destination));
    EXPECT_EQ(log.events().back(), R"(download-finished {"url":")" + url +
                                       R"(","path":"","fileName":"","success":false,"origin":"webview"})");

    // A picked place receives the file.
    auto kept = request(5);
    std::ofstream(*kept.destination) << "kept";
    desktop.push_save_pick(downloads() / "chosen.pdf");
    handle_webview_download_finished(app, platform::DownloadFinished{"tab", 5, url, kept.destination, true});
    ASSERT_TRUE(desktop.wait_until([&] { return log.events().back().find("chosen.pdf") != std::string::npos; }));
    EXPECT_EQ(read_file(downloads() / "chosen.pdf"), "kept");
    EXPECT_FALSE(stdfs::exists(*kept.destination));

    // A dialog that fails is no cancel: the finished file goes to the download folder.
    auto unasked = request(6);
    std::ofstream(*unasked.destination) << "unasked";
    desktop.fail_operation(Op::ShellPickSaveFile, "no dialog today", 1);
    handle_webview_download_finished(app, platform::DownloadFinished{"tab", 6, url, unasked.destination, true});
    ASSERT_TRUE(desktop.wait_until([&] { return log.events().back().find("report (2).pdf") != std::string::npos; }));
    EXPECT_EQ(read_file(downloads() / "report (2).pdf"), "unasked");
    EXPECT_FALSE(stdfs::exists(*unasked.destination));
    EXPECT_THAT(log.events().back(), HasSubstr(R"("success":true)"));
  });
}

TEST(CopyVideoPruning, SixCopiesLeaveTheFourNewestAndNeverFollowALink) {
  testing::TempHome home;
  const auto copies = home.root() / "copied-videos";
  for (int i = 0; i < 6; ++i) {
    const auto folder = copies / ("copy-" + std::to_string(i));
    stdfs::create_directories(folder);
    std::ofstream(folder / "v.mp4") << i;
    stdfs::last_write_time(folder, stdfs::file_time_type::clock::now() - std::chrono::hours(10 - i));
  }
  const auto outside = home.root() / "keep";
  stdfs::create_directories(outside);
  std::ofstream(outside / "x") << "x";
  stdfs::create_directory_symlink(outside, copies / "aaa-link");
  std::ofstream(copies / "loose.txt") << "x";
  prune_copied_videos(copies);
  EXPECT_EQ(files_in(copies),
            (std::vector<std::string>{"aaa-link", "copy-2", "copy-3", "copy-4", "copy-5", "loose.txt"}));
  EXPECT_TRUE(stdfs::exists(outside / "x"));
}

}  // namespace
}  // namespace tessaran::downloads
