/*
 * Downloads files from a local product server into a temporary folder and compares the results in
 * up to three places: the folder, the ledger row and the requests the server received. Most tests
 * plant files, rows or scripted replies, run one download through the fixture, and then read those
 * places back. The fixture redirects the API base, the video host and the disk-space probe through
 * process-wide overrides, so each must be set before a download and reset afterwards. Time comes
 * from a fake clock, which lets row times and debounce passes be checked exactly. Smaller tests
 * call the name, redirect, ledger and media-answer functions directly, and the last one joins real
 * downloads to a folder watcher fed with hand-made events.
 */
#include <gtest/gtest.h>

#include <sys/xattr.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log/log_capture.h"
#include "fake_change_watcher.h"
#include "fake_clock.h"
#include "ledger_fixture.h"
#include "product_api/api_client.h"
#include "product_api/api_records.h"
#include "product_server.h"
#include "sync/sync.h"
#include "wait_until.h"

namespace tessaran::sync {
namespace {

namespace fs = std::filesystem;
using product_api::SyncError;
using tessaran::testing::ProductServer;
using tessaran::testing::Reply;
using tessaran::testing::wait_until;
using Json = nlohmann::json;

// The second at which the fixture's fake clock starts. Row times are compared with it exactly: a
// freshly started entry must have updated_at equal to kNow, and the moved-away limit is probed at
// kNow - 900 and kNow - 901.
constexpr std::int64_t kNow = 1'780'000'000;  // 2026-05-28

// Reads the file unchanged in binary mode. A missing file gives an empty string rather than an
// error, so a comparison with non-empty bytes also proves that the file exists.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

// Replaces the content of an existing file. The parent folder has to exist: a stream that cannot
// open writes nothing and reports nothing, so tests create the link's folder first.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// Goes through a temporary file and the same file_sha256_hex used on placed files, so that
// expected hashes have the text form the ledger stores.
std::string sha256(const std::string& bytes) {
  tessaran::testing::TempDir dir;
  write_file(dir.path() / "f", bytes);
  return file_sha256_hex(dir.path() / "f").value();
}

// The payload of Io and Api errors, else the display text.
std::string error_text(const SyncError& error) {
  // Errors without a payload would otherwise compare as an empty string and tell a failed test
  // nothing.
  return error.text().empty() ? product_api::sync_error_message(error) : error.text();
}

// Sorted because directory iteration has no fixed order. Folders and leftover partials are listed
// too, so comparing with a single expected name also proves that nothing else stayed behind.
// Throws when the folder does not exist.
std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Joins the ledger of LedgerFixture to a product server and a link from its folder F1 to
// local/Beach. The link's folder is not created here: tests that plant something in it before a
// download must make it themselves.
class DownloaderTest : public testing::LedgerFixture {
 protected:
  // The base fixture is set up first, then the overrides, then the remote project and folder that
  // the link's references name. Without the video host override, the server's own media links
  // would not count as links to the CDN.
  void SetUp() override {
    LedgerFixture::SetUp();
    product_api::set_api_base_for_test(product.api_base());
    set_video_cdn_host_for_test(std::string(ProductServer::kMediaHost));
    // Plenty of free space, so that the result does not depend on the machine's disk. The first
    // number is the free space: the test of holds lowers it to 999'999'999 to provoke the
    // low-space error.
    set_volume_space_probe_for_test([](const fs::path&) -> Result<VolumeSpace> {
      return VolumeSpace{50'000'000'000, 100'000'000'000};
    });
    product.add_project("P1", "Holiday");
    product.add_folder("F1", "Beach", "P1");
    link.folder_reference = "F1";
    link.folder_name = "Beach";
    link.project_reference = "P1";
    link.project_name = "Holiday";
    link.local_path = (local.path() / "Beach").string();
    // The locale's language part reaches the download registration: en_US is sent there as "en".
    context.locale = [] { return std::optional<std::string>("en_US"); };
  }
  // The overrides belong to the process, not to this object, so any left set would still apply to
  // later tests in the same run.
  void TearDown() override {
    set_volume_space_probe_for_test({});
    set_video_cdn_host_for_test(std::nullopt);
    product_api::set_api_base_for_test(std::nullopt);
  }

  // Takes the server's own listing record through the API's page reader, so the item is built the
  // way a real listing builds it. It searches F1 alone and suits only identifiers the reader
  // accepts, as a refused record leaves the page's data empty. An unknown identifier fails the
  // test and returns an empty item.
  product_api::FileItem item_of(const std::string& identifier) {
    for (const Json& file : product.folder_files("F1")) {
      if (file["creation"]["identifier"] == identifier) {
        auto page = product_api::read_files_page(Json{{"data", Json::array({file})}}.dump());
        EXPECT_TRUE(page) << page.error();
        return page->data.at(0);
      }
    }
    ADD_FAILURE() << "no file " << identifier;
    return {};
  }

  // As a pass does: the download, then the folder sync that records it done.
  product_api::SyncResult<DownloadOutcome> download(const std::string& identifier,
                                                    const std::function<void()>& transferred = {}) {
    // Each call takes the next sequence number, starting at 1, and shares the naming cache with
    // the test's earlier downloads. The flush runs after failures too, and its own result is not
    // checked; tests that call download_creation directly go without it.
    auto outcome = download_creation(context, *ledger, link, item_of(identifier), names, ++sequence,
                                     tessaran::fs::real_file_system(), transferred);
    (void)flush_placed_names(*ledger);
    return outcome;
  }

  // The path of a file's bytes on the media host, used both to script a reply for them and to
  // count how often they were fetched.
  std::string media_path(const std::string& identifier, const std::string& extension = "png") {
    return "/media/" + identifier + "." + extension;
  }

  // A failed ASSERT here leaves this helper alone, not the test that called it. It does keep
  // error() from being read on an outcome that succeeded.
  void expect_error(const product_api::SyncResult<DownloadOutcome>& outcome, const std::string& text) {
    ASSERT_FALSE(outcome) << "expected an error";
    EXPECT_EQ(error_text(outcome.error()), text);
  }

  // Gives "none" when the folder has no download row for the creation. An upload row does not
  // count, because load_down_entry finds rows of the down direction only.
  std::string entry_state(const std::string& identifier) {
    auto entry = load_down_entry(*ledger, "F1", identifier);
    EXPECT_TRUE(entry);
    return entry && *entry ? (*entry)->state : std::string("none");
  }

  // The detached registrations land in their own time.
  std::vector<Json> wait_for_registrations(std::size_t count) {
    (void)wait_until([&] { return product.download_registrations().size() >= count; }, std::chrono::seconds(10),
                     std::chrono::milliseconds(20));
    // Running out of time is not reported here: the caller gets whatever has arrived and must
    // check the size before it indexes the list.
    return product.download_registrations();
  }

  // Declared before the server, the folder and the context, so it is constructed before them and
  // destroyed after them.
  tessaran::testing::FakeClock fake_clock{Clock::SystemTime(std::chrono::seconds(kNow))};
  ProductServer product;
  tessaran::testing::TempDir local;
  SyncLink link;
  TransferContext context;
  // Kept for the whole test, so a second download from the same project finds the naming
  // convention here instead of asking the server again.
  NamingConventionCache names;
  std::uint32_t sequence = 0;
};

TEST_F(DownloaderTest, DownloadsNamesPlacesAndRecords) {
  product.set_naming_convention("P1", {{"template", "{prompt}"}});
  const std::string content(70'000, 'x');
  const std::string id = product.add_file("F1", {.name = "wave", .content = content});
  const std::string id2 = product.add_file("F1", {.name = "surf", .extension = "jpg", .content = "jpg bytes"});

  auto outcome = download(id);
  ASSERT_TRUE(outcome) << error_text(outcome.error());
  // The template "{prompt}" gives the stem "wave"; two underscores, the identifier and the
  // extension follow. Tests that set no convention get the plain identifier and extension instead.
  const std::string name = "wave__" + id + ".png";
  EXPECT_EQ(*outcome, DownloadOutcome(Downloaded{name, sha256(content), content.size()}));
  const fs::path placed = fs::path(link.local_path) / name;
  EXPECT_EQ(read_file(placed), content);
  // One name in the folder means the partial was renamed to its final name, not copied and left
  // beside it.
  EXPECT_EQ(folder_names(link.local_path), std::vector<std::string>{name});

  auto entry = load_down_entry(*ledger, "F1", id).value();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->state, "done");
  EXPECT_EQ(entry->local_rel_path, name);
  EXPECT_EQ(entry->content_hash, sha256(content));
  EXPECT_EQ(entry->size, static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(entry->mtime, 1'767'225'600);  // the creation's date, 2026-01-01
  // The numeric id of the creation is kept beside its text identifier. The registration further
  // down sends this same 1001 in its "creations" list.
  EXPECT_EQ(scalar("SELECT external_id FROM entries WHERE creation_sqid = '" + id + "'"), 1001);
  struct stat info {};
  ASSERT_EQ(::stat(placed.c_str(), &info), 0);
  EXPECT_EQ(info.st_mtim.tv_sec, 1'767'225'600);

  auto activity = query_recent_activity(*ledger, 10).value();
  ASSERT_EQ(activity.size(), 1u);
  EXPECT_EQ(activity[0].kind, "downloaded");
  EXPECT_EQ(activity[0].file_name, name);
  EXPECT_EQ(activity[0].creation_reference, id);

  char origin[256] = {};
  const ssize_t got = ::getxattr(placed.c_str(), "user.xdg.origin.url", origin, sizeof(origin));
  // A file system without user attributes answers ENOTSUP, the single failure excused here. Any
  // other failure, such as a missing attribute, gives -1, which is turned into length 0 and fails
  // the comparison. The length is passed explicitly because getxattr adds no terminating zero.
  if (got >= 0 || errno != ENOTSUP) {
    EXPECT_EQ(std::string(origin, static_cast<std::size_t>(std::max<ssize_t>(got, 0))), "https://api.tessaran.test/");
  }

  // A second file of the project reuses the cached convention.
  ASSERT_TRUE(download(id2));
  EXPECT_EQ(product.requests_to("/projects/P1/naming-convention/effective").size(), 1u);

  const auto registrations = wait_for_registrations(2);
  ASSERT_EQ(registrations.size(), 2u);
  // This JSON type keeps its keys sorted, so the text comparison does not depend on the order in
  // which the fields were sent.
  EXPECT_EQ(
      registrations[0].dump(),
      R"({"creations":[1001],"download_source":"desktop_sync","extension":"png","language_iso_code":"en","tool":"image-generator"})");

  // Settled: nothing is fetched again.
  EXPECT_EQ(*download(id), DownloadOutcome(Held{HoldReason::AlreadyDone}));
}

TEST_F(DownloaderTest, TruncatedAndUnannouncedBodies) {
  const std::string id = product.add_file("F1", {.name = "wave", .content = std::string(1000, 'a')});
  // The reply still announces 1000 bytes but ends after 999, so a single missing byte must be
  // enough to refuse the file.
  product.http().script("GET", media_path(id), Reply::text(200, std::string(1000, 'a')).truncated_after(999));
  expect_error(download(id), "truncated download: the response announced 1000 bytes and delivered 999");
  EXPECT_TRUE(folder_names(link.local_path).empty());
  // The partial is gone but the reservation stays. The unfinished row does not block the creation:
  // the next download of the same identifier goes through.
  EXPECT_EQ(entry_state(id), "in_progress");

  // No Content-Length: whatever arrives whole is the file.
  product.http().script("GET", media_path(id), Reply::text(200, std::string(100'000, 'b')).without_length());
  auto outcome = download(id);
  ASSERT_TRUE(outcome) << error_text(outcome.error());
  EXPECT_EQ(std::get<Downloaded>(*outcome).size, 100'000u);
}

// The engine's end cuts short a download of one of its tasks whose server stalls mid-body:
// the task ends within the limit, no partial file stays, and the entry is left reserved
// for the next start to retry (the stopped ledger takes no failure record).
TEST_F(DownloaderTest, AnEngineStopCutsShortADownloadWhoseServerStalls) {
  const std::string bytes(1'000'000, 'a');
  const std::string id = product.add_file("F1", {.name = "wave", .content = bytes});
  // At 4096 bytes every 200 ms the body needs 245 pieces, about 49 seconds. That leaves ample time
  // to stop the engine while the transfer is still under way.
  product.http().script("GET", media_path(id), Reply::text(200, bytes).slowly(4096, std::chrono::milliseconds(200)));
  const product_api::FileItem item = item_of(id);
  SyncEngineServices services;
  // The engine opens a ledger of its own below this folder, apart from the fixture's ledger. The
  // final state is therefore read from that file at the end of the test.
  services.app_data_dir = [this] { return Result<fs::path>(dir.path() / "engine"); };
  services.transfer = context;
  auto engine = std::make_unique<SyncEngine>(std::move(services));
  auto opened = engine->ledger();
  ASSERT_TRUE(opened) << opened.error();
  // A second owner of the task state, so that the count of running tasks can still be read after
  // the engine is gone.
  const std::shared_ptr<EngineTasks> tasks = engine->tasks;
  std::optional<product_api::SyncResult<DownloadOutcome>> outcome;
  // The token counts the download as one of the engine's tasks. It moves into the thread's closure
  // and is given up when the thread ends, so after the join the count must be 0.
  auto token = EngineTasks::enter(tasks);
  ASSERT_TRUE(token);
  // The engine's address is copied here, on the test's thread. The task therefore never reads the
  // unique_ptr, which reset() changes while the task is still running.
  std::thread task([&, running = engine.get(), token = std::move(*token)] {
    outcome = download_creation(running->services.transfer, **opened, link, item, names, 1);
  });
  // Mid-body: the partial file holds some of the bytes.
  ASSERT_TRUE(wait_until(
      [&] {
        // The folder may not exist yet when the first poll looks. With an error code the iterator
        // is then simply empty and the wait tries again, where the other form would throw.
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(link.local_path, ignored)) {
          if (entry.is_regular_file(ignored) && entry.file_size(ignored) > 0) return true;
        }
        return false;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(10)));
  // Capturing starts before the engine ends, because a complaint about a task that overran its
  // time would be logged during reset().
  tessaran::log::LogCapture capture;
  // Ends the engine while the body is still arriving. The outcome is written by the other thread
  // without a lock, so it may be read only after the join.
  engine.reset();
  task.join();

  EXPECT_EQ(tasks->running.read([](std::size_t running) { return running; }), 0u);
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_NE(error_text(outcome->error()).find("cancelled"), std::string::npos) << error_text(outcome->error());
  EXPECT_TRUE(folder_names(link.local_path).empty());
  for (const std::string& message : capture.messages()) {
    EXPECT_EQ(message.find("did not end in time"), std::string::npos) << message;
  }
  // Opens the ledger file again, read-only, because the engine that used it has been destroyed.
  auto file = sqlite::Connection::open(dir.path() / "engine" / std::string(kLedgerFileName), SQLITE_OPEN_READONLY);
  ASSERT_TRUE(file) << file.error();
  auto state = sqlite::query_row<std::string>(*file, "SELECT state FROM entries WHERE creation_sqid = ?1", {id},
                                              [](const sqlite::Statement& row) { return row_get_text(row, 0); });
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(*state, "in_progress");
}

TEST_F(DownloaderTest, PerFileLimitAnnouncedAndStreamed) {
  const std::string id = product.add_file("F1", {.name = "wave", .content = std::string(5000, 'a')});
  // One byte below the file's 5000. The server's ordinary reply is tried first, then one without a
  // length, where the excess can be noticed only by counting the bytes as they come in. Both must
  // give the same reason and leave nothing in the folder.
  link.filters.max_file_bytes = 4999;
  EXPECT_EQ(*download(id), DownloadOutcome(Skipped{"larger than this folder's per-file size limit"}));
  product.http().script("GET", media_path(id), Reply::text(200, std::string(5000, 'a')).without_length());
  EXPECT_EQ(*download(id), DownloadOutcome(Skipped{"larger than this folder's per-file size limit"}));
  EXPECT_TRUE(folder_names(link.local_path).empty());

  // The limit itself is allowed: 5000 bytes pass a limit of 5000, even when the size was not
  // announced.
  link.filters.max_file_bytes = 5000;
  product.http().script("GET", media_path(id), Reply::text(200, std::string(5000, 'a')).without_length());
  ASSERT_TRUE(download(id));
  EXPECT_EQ(entry_state(id), "done");
}

TEST_F(DownloaderTest, RedirectsStayOnTheCdnAndStopAfterFive) {
  const std::string id = product.add_file("F1", {.name = "wave", .content = "final bytes"});
  const std::string media = "https://" + std::string(ProductServer::kMediaHost);
  // Builds a chain of exactly count redirects that ends at the real file. With count 2, /hop1
  // leads to /hop2 and /hop2 to the media path. The media request is scripted to hand out /hop1 as
  // the starting point.
  const auto hops = [&](int count) {
    for (int i = 1; i <= count; ++i) {
      const std::string next = i == count ? media_path(id) : "/hop" + std::to_string(i + 1);
      product.http().script("GET", "/hop" + std::to_string(i), Reply::redirect(302, media + next));
    }
    product.script("GET", "/creations/" + id + "/media", Reply::json(200, Json{{"url", media + "/hop1"}}.dump()));
  };

  hops(6);
  expect_error(download(id), "download request failed: redirect error: too many redirects");
  // The folder need not exist after a download that failed this early, and folder_names would
  // throw on a missing one.
  EXPECT_FALSE(fs::exists(link.local_path) && !folder_names(link.local_path).empty());

  // The first URL is on the CDN and passes, so the refusal has to come from checking the
  // redirect's target.
  product.http().script("GET", "/hop1", Reply::redirect(302, "https://elsewhere.tessaran.test/x"));
  product.script("GET", "/creations/" + id + "/media", Reply::json(200, Json{{"url", media + "/hop1"}}.dump()));
  expect_error(download(id),
               "download request failed: redirect error: redirect to a host outside the download allowlist");
  EXPECT_TRUE(folder_names(link.local_path).empty());

  product.http().clear_requests();
  hops(5);
  auto outcome = download(id);
  ASSERT_TRUE(outcome) << error_text(outcome.error());
  EXPECT_EQ(std::get<Downloaded>(*outcome).size, std::string("final bytes").size());

  // A media URL off the CDN is refused before anything is fetched.
  const std::string id2 = product.add_file("F1", {.name = "off"});
  product.script("GET", "/creations/" + id2 + "/media",
                 Reply::json(200, R"({"url":"https://elsewhere.tessaran.test/a.png"})"));
  product.http().clear_requests();
  EXPECT_EQ(*download(id2), DownloadOutcome(Skipped{"this creation has no downloadable file"}));
  // The media request itself ends in "/media" with no slash after it, so it does not match; only a
  // fetch of the file's bytes would.
  for (const auto& request : product.requests()) EXPECT_EQ(request.path.find("/media/"), std::string::npos);
}

TEST_F(DownloaderTest, NeverReplacesAFileOfTheUser) {
  const std::string id = product.add_file("F1", {.name = "wave", .content = "remote"});
  fs::create_directories(link.local_path);
  const fs::path mine = fs::path(link.local_path) / (id + ".png");
  write_file(mine, "my own bytes");
  fs::create_directory(fs::path(link.local_path) / (id + " (2).png"));  // a folder counts as taken

  auto outcome = download(id);
  ASSERT_TRUE(outcome) << error_text(outcome.error());
  // The plain name is held by the user's file and " (2)" by the folder, so the first free name is
  // " (3)".
  EXPECT_EQ(std::get<Downloaded>(*outcome).file_name, id + " (3).png");
  EXPECT_EQ(read_file(mine), "my own bytes");
  EXPECT_EQ(read_file(fs::path(link.local_path) / (id + " (3).png")), "remote");
  EXPECT_EQ(load_down_entry(*ledger, "F1", id).value()->local_rel_path, id + " (3).png");

  // The same bytes already at the name are reused, not duplicated.
  const std::string id2 = product.add_file("F1", {.name = "again", .content = "same"});
  write_file(fs::path(link.local_path) / (id2 + ".png"), "same");
  ASSERT_TRUE(download(id2));
  EXPECT_EQ(load_down_entry(*ledger, "F1", id2).value()->local_rel_path, id2 + ".png");
  // The user's file, the folder " (2)", the download " (3)" and the reused file of the second
  // creation make four; a duplicate of the last would make five.
  EXPECT_EQ(folder_names(link.local_path).size(), 4u);
}

TEST_F(DownloaderTest, FourInFlightIntoOneFolder) {
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    // Every file has its own letter and its own length, from 200'000 to 200'003 bytes, so bytes
    // that strayed from one download into another would change a hash.
    ids.push_back(product.add_file("F1", {.name = "same", .content = std::string(200'000 + i, char('a' + i))}));
  }
  std::vector<product_api::FileItem> items;
  for (const auto& id : ids) items.push_back(item_of(id));
  // One slot per thread, sized before the threads start, so no thread moves the vector and no lock
  // is needed. The slots begin as errors, so one that was never written fails the test.
  std::vector<product_api::SyncResult<DownloadOutcome>> results(4, product_api::sync_fail(SyncError::io("unset")));
  {
    // Leaving this block destroys the threads, which joins them. The results may be read only
    // after that.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        results[i] = download_creation(context, *ledger, link, items[i], names, static_cast<std::uint32_t>(i + 1));
      });
    }
  }
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(results[i]) << error_text(results[i].error());
    auto entry = load_down_entry(*ledger, "F1", ids[i]).value();
    ASSERT_TRUE(entry && entry->local_rel_path);
    EXPECT_EQ(file_sha256_hex(fs::path(link.local_path) / *entry->local_rel_path).value(), entry->content_hash);
  }
  EXPECT_EQ(folder_names(link.local_path).size(), 4u);
}

TEST_F(DownloaderTest, PartialFilesAreNeverFollowedOrShared) {
  const std::string id = product.add_file("F1", {.name = "wave", .content = "remote"});
  fs::create_directories(link.local_path);
  // The name comes from the same function the downloader uses, so what is planted here lies
  // exactly where the download wants to create its partial.
  const fs::path partial = fs::path(link.local_path) / partial_file_name(id + ".png", id);
  tessaran::testing::TempDir outside;
  write_file(outside.path() / "target", "keep me");
  fs::create_symlink(outside.path() / "target", partial);

  auto outcome = download(id);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), SyncError::Kind::Io);
  EXPECT_TRUE(error_text(outcome.error()).starts_with("could not create " + partial.string()));
  // Opening through the link would have overwritten this file outside the folder. The download has
  // to fail instead, and it leaves the link in place as well.
  EXPECT_EQ(read_file(outside.path() / "target"), "keep me");
  EXPECT_TRUE(fs::is_symlink(partial));

  // A leftover regular partial of an earlier run is replaced.
  fs::remove(partial);
  // An ordinary file at the same name is a different case: it is replaced, and none of its old
  // bytes may turn up in the finished file.
  write_file(partial, "stale leftover");
  ASSERT_TRUE(download(id));
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_EQ(read_file(fs::path(link.local_path) / (id + ".png")), "remote");
}

// The hostile probe: a sub-folder of the link named like the cleaned file name, and
// identifiers that climb out of it to a user's partial download beside the link. The
// server really serves bytes for each of them.
TEST_F(DownloaderTest, IdentifiersThatAreNotNamesNeverReachTheDisk) {
  const fs::path outside = local.path() / "outside";
  fs::create_directories(outside);
  // This folder lets a climbing path resolve. A cleaned name, a dot and the raw first identifier
  // joined together would enter this folder, go up twice to the parent of the link's folder and
  // arrive at outside/victim.part.
  fs::create_directories(fs::path(link.local_path) / "q_.._.._outside_victim.png.q");
  write_file(outside / "victim.part", "a browser's download in progress");
  const std::string victim_hash = sha256(read_file(outside / "victim.part"));
  // Maps every path below the temporary folder to its content hash, or to "folder". Comparing two
  // such maps shows anything added, removed or changed, inside the link's folder and beside it.
  const auto tree = [&] {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(local.path())) {
      files[entry.path().string()] = entry.is_regular_file() ? sha256(read_file(entry.path())) : "folder";
    }
    return files;
  };
  const auto planted = tree();

  // Climbing paths, the bare parent name, an absolute path, a hidden name and one that starts with
  // bytes outside ASCII. The absolute one matters because joining it to a folder with the path
  // operator discards the folder.
  const std::vector<std::string> identifiers = {"q/../../outside/victim",      "../x",    "..",
                                                (outside / "victim").string(), ".hidden", "\xE2\x80\xAEgnp.exe"};
  for (const std::string& identifier : identifiers) {
    product.add_file("F1", {.name = "victim", .content = "the server's bytes", .identifier = identifier});
    Json file;
    // Picks the raw record out of the listing. item_of cannot serve here, since it expects the
    // page reader to accept the record.
    for (const Json& each : product.folder_files("F1")) {
      if (each["creation"]["identifier"] == identifier) file = each;
    }
    // As the API's answer: the record is left out where it arrives.
    auto page = product_api::read_files_page(Json{{"data", Json::array({file})}}.dump());
    ASSERT_TRUE(page) << identifier;
    EXPECT_TRUE(page->data.empty()) << identifier;
    ASSERT_EQ(page->refused.size(), 1u) << identifier;
    EXPECT_EQ(page->refused[0].reason, product_api::kUnusableIdentifierText);

    // A record made any other way meets the same check in the downloader.
    file["creation"]["identifier"] = "placeholder";
    // A harmless identifier gets the record past the page reader, and the unusable one is then put
    // back into the parsed item. This way the downloader's own check is reached rather than the
    // reader's.
    auto item = product_api::read_files_page(Json{{"data", Json::array({file})}}.dump()).value().data.at(0);
    item.creation->identifier = identifier;
    auto outcome = download_creation(context, *ledger, link, item, names, ++sequence);
    ASSERT_FALSE(outcome) << identifier;
    EXPECT_EQ(outcome.error().kind(), SyncError::Kind::Api) << identifier;
    EXPECT_EQ(error_text(outcome.error()), product_api::kUnusableIdentifierText) << identifier;
    EXPECT_EQ(tree(), planted) << identifier;
    EXPECT_EQ(sha256(read_file(outside / "victim.part")), victim_hash);
    // No row at all, not even a reserved one: the identifier is refused before the ledger is
    // touched.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM entries"), 0) << identifier;
  }
}

TEST_F(DownloaderTest, HoldsAndSkipsBeforeAnyTransfer) {
  const std::string id = product.add_file("F1", {.name = "wave"});
  exec(
      "INSERT INTO entries (folder_reference, direction, creation_sqid, state, missing_count, created_at, "
      "updated_at) VALUES ('F1', 'down', '" +
      id + "', 'evicted', 0, 1, 1)");
  EXPECT_EQ(*download(id), DownloadOutcome(Held{HoldReason::Evicted}));

  const std::string video = product.add_file("F1", {.name = "clip", .tool_file_type = "video", .extension = "mp4"});
  link.filters.video = false;
  EXPECT_EQ(*download(video), DownloadOutcome(Skipped{"video is turned off for this folder"}));
  // A file skipped by the folder's filter leaves no row behind.
  EXPECT_EQ(entry_state(video), "none");

  const std::string ignored = product.add_file("F1", {.name = "kept"});
  exec(
      "INSERT INTO entries (folder_reference, direction, creation_sqid, state, missing_count, created_at, "
      "updated_at) VALUES ('F1', 'down', '" +
      ignored + "', 'ignored', 0, 1, 1)");
  // One byte below the 1'000'000'000 that is accepted further down, so the two probes together pin
  // the exact limit for a volume of this size.
  set_volume_space_probe_for_test([](const fs::path&) -> Result<VolumeSpace> {
    return VolumeSpace{999'999'999, 100'000'000'000};
  });
  auto low = download(ignored);
  ASSERT_FALSE(low);
  EXPECT_EQ(low.error().kind(), SyncError::Kind::LowDiskSpace);
  // The space check comes before the row is taken over: a refused download must not turn an
  // ignored entry into a started one.
  EXPECT_EQ(entry_state(ignored), "ignored");
  set_volume_space_probe_for_test([](const fs::path&) -> Result<VolumeSpace> {
    return VolumeSpace{1'000'000'000, 100'000'000'000};
  });
  // An ignored row, unlike an evicted one, does not hold the download back. With enough space it
  // is fetched and becomes done.
  ASSERT_TRUE(download(ignored));
  EXPECT_EQ(entry_state(ignored), "done");
}

TEST_F(DownloaderTest, RecordsSurviveAFailedActivityInsertAndOddDates) {
  // The file and its entry are in place: a failed activity row is only a warning.
  exec("CREATE TRIGGER refuse_activity BEFORE INSERT ON activity BEGIN SELECT RAISE(FAIL, 'refused'); END;");
  const std::string id = product.add_file("F1", {.name = "old", .created_at = "1960-05-01T00:00:00Z"});
  auto outcome = download(id);
  ASSERT_TRUE(outcome) << error_text(outcome.error());
  EXPECT_EQ(entry_state(id), "done");
  // The ledger keeps the true date: 1960-05-01 is 3532 days before 1970, and 3532 times 86'400 is
  // 305'164'800. The file on disk gets 0 instead.
  EXPECT_EQ(load_down_entry(*ledger, "F1", id).value()->mtime, -305'164'800);
  struct stat info {};
  ASSERT_EQ(::stat((fs::path(link.local_path) / (id + ".png")).c_str(), &info), 0);
  EXPECT_EQ(info.st_mtim.tv_sec, 0);  // before 1970: 1970-01-01

  // A date past the file-time range sets no file times.
  const std::string far = product.add_file("F1", {.name = "far", .created_at = "40000-01-01T00:00:00Z"});
  ASSERT_TRUE(download(far));
  ASSERT_EQ(::stat((fs::path(link.local_path) / (far + ".png")).c_str(), &info), 0);
  // The year 40000 is about 1.2 trillion seconds after 1970. A file time below 100 billion shows
  // that the date was not written to the file.
  EXPECT_LT(info.st_mtim.tv_sec, 100'000'000'000);
}

TEST_F(DownloaderTest, SameBytesAtTheNameEndWithoutActivityOrRegistration) {
  const std::string id = product.add_file("F1", {.name = "wave", .content = "same"});
  fs::create_directories(link.local_path);
  write_file(fs::path(link.local_path) / (id + ".png"), "same");
  auto outcome = download(id);
  ASSERT_TRUE(outcome) << error_text(outcome.error());
  EXPECT_EQ(std::get<Downloaded>(*outcome).file_name, id + ".png");
  EXPECT_EQ(folder_names(link.local_path), std::vector<std::string>{id + ".png"});
  // The bytes were adopted where they lay. The row becomes done as usual, but no "downloaded"
  // activity is added, as there would be for a file that was really placed.
  EXPECT_TRUE(query_recent_activity(*ledger, 10).value().empty());
  EXPECT_EQ(entry_state(id), "done");
}

// Bytes another program wrote into the partial after they arrived are never placed under
// the world's hash: the file is fetched again, and its entry holds the bytes on disk.
TEST_F(DownloaderTest, BytesChangedInThePartialAreFetchedAgain) {
  const std::string content(70'000, 'v');
  const std::string id = product.add_file("F1", {.name = "clip", .content = content});
  int overwritten = 0;
  // This callback runs once the bytes have arrived and before the file is placed. It overwrites
  // the first 23 bytes in place, so the partial keeps its 70'000 bytes and the change shows in the
  // content, not in the size.
  auto outcome = download(id, [&] {
    for (const auto& entry : fs::directory_iterator(link.local_path)) {
      std::fstream partial(entry.path(), std::ios::in | std::ios::out | std::ios::binary);
      partial.seekp(0);
      partial << "another program's bytes";
      ++overwritten;
    }
  });
  ASSERT_TRUE(outcome) << error_text(outcome.error());
  // One file was in the folder when the callback ran, and the callback did not run again for the
  // second fetch; otherwise that copy would have been overwritten too.
  ASSERT_EQ(overwritten, 1);
  const std::string name = std::get<Downloaded>(*outcome).file_name;
  // Compared inside EXPECT_TRUE so that a failure prints the short message instead of two texts of
  // 70'000 characters.
  EXPECT_TRUE(read_file(fs::path(link.local_path) / name) == content) << "the placed bytes are not the world's";
  EXPECT_EQ(folder_names(link.local_path), std::vector<std::string>{name});
  std::size_t fetches = 0;
  for (const auto& request : product.requests()) fetches += request.path.starts_with(media_path(id)) ? 1 : 0;
  EXPECT_EQ(fetches, 2u);
  auto entry = load_down_entry(*ledger, "F1", id).value();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->state, "done");
  EXPECT_EQ(entry->content_hash, sha256(content));
}

// Whatever ends a fetched download before it reaches its name removes its partial: only
// a kill leaves one, for the start-up.
TEST_F(DownloaderTest, APlacementThatFailsLeavesNoPartial) {
  const auto partials = [&] {
    std::vector<std::string> found;
    for (const std::string& name : folder_names(link.local_path)) {
      if (name.ends_with(".part")) found.push_back(name);
    }
    return found;
  };
  struct Case {
    std::string what;
    std::function<void(const std::string& id)> arrange;
    std::string error;  // the start of the error's text
  };
  const std::vector<Case> cases = {
      {"the ledger refuses the finished record",
       [&](const std::string&) {
         // The trigger waits for a content hash. Reserving the row, which has none yet, still
         // works, and the failure comes only when the finished file is recorded.
         exec(
             "CREATE TRIGGER refuse_done BEFORE UPDATE ON entries WHEN NEW.content_hash IS NOT NULL "
             "BEGIN SELECT RAISE(FAIL, 'disk I/O error'); END;");
       },
       "Could not upsert the down entry"},
      {"every local name is taken",
       [&](const std::string& id) {
         // The cases share one ledger and run in order, so the trigger of the case before must go
         // first, or it would be what fails this one.
         exec("DROP TRIGGER IF EXISTS refuse_done");
         fs::create_directories(fs::path(link.local_path) / (id + ".png"));
         // With the plain name this takes all 999 names that are tried: the plain one and the
         // numbers 2 to 999. Folders do as well as files, since either makes a name taken.
         for (int n = 2; n <= 999; ++n)
           fs::create_directory(fs::path(link.local_path) / fmt::format("{} ({}).png", id, n));
       },
       "could not resolve a local path for "},
  };
  for (const Case& c : cases) {
    const std::string id = product.add_file("F1", {.name = "wave", .content = std::string(10'000, 'w')});
    // The arrangement creates entries inside this folder one level at a time, so the folder has to
    // be there first.
    fs::create_directories(link.local_path);
    c.arrange(id);
    auto outcome = download(id);
    ASSERT_FALSE(outcome) << c.what;
    EXPECT_TRUE(error_text(outcome.error()).starts_with(c.error)) << c.what << ": " << error_text(outcome.error());
    EXPECT_EQ(partials(), std::vector<std::string>{}) << c.what;
  }
}

TEST(DownloaderServices, HostTestRedirectRuleAndUserAgent) {
  set_video_cdn_host_for_test("video.tessaran.test");
  struct Case {
    std::string url;
    bool accepted;
  };
  // The host is compared without regard to case, and port 443 written out equals the https
  // default. Another port, plain http or a host below the named one is refused.
  const Case cases[] = {{"https://video.tessaran.test/a", true},     {"https://VIDEO.tessaran.test/a", true},
                        {"https://video.tessaran.test:443/a", true}, {"https://video.tessaran.test:8443/a", false},
                        {"http://video.tessaran.test/a", false},     {"https://x.video.tessaran.test/a", false}};
  for (const Case& c : cases) EXPECT_EQ(is_video_cdn_url(Url::parse(c.url).value()), c.accepted) << c.url;

  const auto rule = check_redirect_target(5, [](const Url& url) { return is_video_cdn_url(url); });
  // Five earlier URLs are still within the limit and a sixth ends the chain. This agrees with the
  // redirect test: at the fifth redirect, /hop1 to /hop5 have been requested.
  http::RedirectAttempt attempt{302, "https://video.tessaran.test/b", {"a", "b", "c", "d", "e"}};
  EXPECT_EQ(rule.decide(attempt).action(), http::RedirectDecision::Action::Follow);
  attempt.previous.push_back("f");
  EXPECT_EQ(rule.decide(attempt).reason(), "too many redirects");
  // Back to one earlier URL, so the count cannot be the reason and the host decides.
  attempt.previous.resize(1);
  attempt.next_url = "https://elsewhere.test/b";
  EXPECT_EQ(rule.decide(attempt).reason(), "redirect to a host outside the download allowlist");
  // This test has no fixture to reset the host, so it does so itself.
  set_video_cdn_host_for_test(std::nullopt);

  EXPECT_TRUE(shell_user_agent(nullptr, false).starts_with("TessaranDesktop/"));
  EXPECT_TRUE(shell_user_agent(nullptr, true).ends_with(" TessaranDesktopShell"));
  // A supplied function receives the flag and its answer is used unchanged. The shell suffix is
  // added only to the built-in text, which is used when there is no function.
  const auto page = [](bool mark) { return std::string(mark ? "Mozilla/5.0 X marked" : "Mozilla/5.0 X"); };
  EXPECT_EQ(shell_user_agent(page, false), "Mozilla/5.0 X");
  EXPECT_EQ(shell_user_agent(page, true), "Mozilla/5.0 X marked");
}

TEST(DownloaderLocalNames, FreeNamesNeverTakeAnotherFile) {
  tessaran::testing::TempDir dir;
  const std::string hash = sha256("mine");
  const auto name_of = [&](std::string_view wanted) {
    auto found = free_local_name(dir.path(), wanted, hash);
    return found ? found->filename().string() : "error: " + found.error();
  };
  EXPECT_EQ(name_of("photo.png"), "photo.png");
  write_file(dir.path() / "photo.png", "mine");
  EXPECT_EQ(name_of("photo.png"), "photo.png");  // the same bytes are reused
  for (const char* taken : {"archive.tar.gz", ".profile", "notes"}) write_file(dir.path() / taken, "other");
  // The number goes before the last extension only. A name whose single dot is its first character
  // counts as having no extension, so there the number goes at the end.
  EXPECT_EQ(name_of("archive.tar.gz"), "archive.tar (2).gz");
  EXPECT_EQ(name_of(".profile"), ".profile (2)");
  EXPECT_EQ(name_of("notes"), "notes (2)");
  fs::create_directory(dir.path() / "clip.mp4");
  fs::create_symlink(dir.path() / "photo.png", dir.path() / "clip (2).mp4");  // a link to the same bytes
  // The folder takes the plain name and the link takes " (2)". The link leads to bytes with the
  // wanted hash but is still not reused, because has_same_content accepts no symbolic link.
  EXPECT_EQ(name_of("clip.mp4"), "clip (3).mp4");
  EXPECT_TRUE(has_same_content(dir.path() / "photo.png", hash));
  EXPECT_FALSE(has_same_content(dir.path() / "clip (2).mp4", hash));
  EXPECT_FALSE(has_same_content(dir.path() / "missing", hash));

  write_file(dir.path() / "full", "other");
  // The plain name and the numbers 2 to 999 are all taken by other content, so the search gives up
  // instead of going on to 1000.
  for (int n = 2; n <= 999; ++n) write_file(dir.path() / fmt::format("full ({})", n), "other");
  auto none = resolve_local_path(free_local_name(dir.path(), "full", hash), "full");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().text().starts_with("could not resolve a local path for full: ")) << none.error().text();
}

TEST_F(DownloaderTest, DownEntryStatements) {
  exec(
      "INSERT INTO entries (folder_reference, direction, file_reference, creation_sqid, state, missing_count, "
      "created_at, updated_at, ignore_reason) VALUES ('F1', 'down', 'file-old', 'S1', 'failed', 3, 5, 5, NULL), "
      "('F1', 'down', NULL, 'S2', 'ignored', 0, 5, 5, NULL), ('F1', 'up', NULL, 'S3', 'pending', 0, 5, 5, NULL)");
  // No file reference is passed, so the stored "file-old" must survive. Starting the entry also
  // moves it from failed to in_progress and clears the missing count of 3, while the creation time
  // of 5 stays.
  auto started = start_down_entry(*ledger, "F1", "S1", std::nullopt, local.path(), true);
  ASSERT_TRUE(started) << started.error();
  EXPECT_FALSE(started->uploaded_here);
  auto entry = load_down_entry(*ledger, "F1", "S1").value();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->file_reference, "file-old");
  EXPECT_EQ(entry->state, "in_progress");
  EXPECT_EQ(entry->missing_count, 0);
  EXPECT_EQ(entry->created_at, 5);
  EXPECT_EQ(entry->updated_at, kNow);

  // Here a file reference is given and replaces the old one. The row is updated, not inserted
  // anew, which is why created_at is still 5.
  ASSERT_TRUE(upsert_downloaded_entry(*ledger, "F1", "S1", "file-new", "a.png", 4, 9, "hash"));
  entry = load_down_entry(*ledger, "F1", "S1").value();
  EXPECT_EQ(entry->state, "done");
  EXPECT_EQ(entry->file_reference, "file-new");
  EXPECT_EQ(entry->created_at, 5);
  EXPECT_EQ(read_ignore_reason(*ledger, "F1", "S2").value(), std::nullopt);
  // An upload under way whose creation is named, its file still in the folder, is this
  // folder's upload already: no download starts and nothing is marked.
  write_file(local.path() / "three.png", "3");
  exec("UPDATE entries SET local_rel_path = 'three.png' WHERE creation_sqid = 'S3'");
  EXPECT_TRUE(start_down_entry(*ledger, "F1", "S3", std::nullopt, local.path(), true).value().uploaded_here);
  EXPECT_EQ(load_down_entry(*ledger, "F1", "S3").value().has_value(), false);
  exec("UPDATE entries SET state = 'ignored' WHERE creation_sqid = 'S3'");
  EXPECT_FALSE(start_down_entry(*ledger, "F1", "S3", std::nullopt, local.path(), false).value().uploaded_here);
  EXPECT_EQ(load_down_entry(*ledger, "F1", "nope").value().has_value(), false);

  // Without a local path the time of the move decides: 900 seconds ago still counts as present,
  // 901 no longer does.
  UploadedCreationRow row{"S3", std::nullopt, kNow - 900};
  EXPECT_TRUE(uploaded_copy_present(row, local.path()));
  row.moved_away_at = kNow - 901;
  EXPECT_FALSE(uploaded_copy_present(row, local.path()));
  row.local_rel_path = "sub";
  fs::create_directory(local.path() / "sub");
  // Once a path is known, a regular file must be there. A folder of that name is not enough, while
  // the real file below counts although the move was 901 seconds ago.
  EXPECT_FALSE(uploaded_copy_present(row, local.path()));
  write_file(local.path() / "here.png", "x");
  row.local_rel_path = "here.png";
  EXPECT_TRUE(uploaded_copy_present(row, local.path()));
  // States are matched exactly, including case.
  EXPECT_FALSE(is_settled_down_state("Done"));
}

TEST_F(DownloaderTest, RegistrationFailureIsOneWarning) {
  log::LogCapture capture;
  product.script("POST", "/creations/download", Reply::json(500, R"({"message":"down"})"));
  register_creation_download(context, 42, "png", "image-generator", "k3J9");
  // A success status does not settle it: a body with an error and its own status of 503 is
  // reported as HTTP 503.
  product.script("POST", "/creations/download", Reply::json(200, R"({"error":"x","status":503})"));
  // An empty reference is accepted and leaves a gap in the warning, before the colon.
  register_creation_download(context, 42, "png", "image-generator", "");
  EXPECT_EQ(product.requests_to("/creations/download").size(), 2u);
  std::vector<std::string> warnings;
  for (const std::string& message : capture.messages()) {
    // Other messages may be logged meanwhile, so only those about registrations are counted.
    if (message.starts_with("sync: could not register")) warnings.push_back(message);
  }
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                R"(sync: could not register the download of k3J9: API error: HTTP 500: {"message":"down"})",
                R"(sync: could not register the download of : API error: HTTP 503: {"error":"x","status":503})"}));
}

TEST_F(DownloaderTest, ModelsComeDirectOrFollowTheNoFileRule) {
  const std::string id = product.add_file(
      "F1", {.name = "statue", .tool = "upload-3d", .tool_file_type = "3d", .extension = "glb", .content = "glTF"});
  product.http().clear_requests();
  auto outcome = download(id);
  ASSERT_TRUE(outcome) << error_text(outcome.error());
  EXPECT_EQ(std::get<Downloaded>(*outcome).file_name, id + ".glb");
  // The model's own link was enough, so the server was not asked for a media URL.
  EXPECT_TRUE(product.requests_to("/creations/" + id + "/media").empty());

  // An expired model link goes through the media request; a file that is no model there
  // gives the two texts of the no-file rule in turn.
  const std::string expired = product.add_file("F1", {.name = "bust", .tool = "upload-3d", .tool_file_type = "3d"});
  product_api::FileItem item = item_of(expired);
  // Without a direct URL only the model link in the metadata remains, and its expiry of 5 lies far
  // before the fake clock's time.
  item.creation->url.reset();
  item.creation->metadata = nlohmann::ordered_json{
      {"model_glb_url", "https://" + std::string(ProductServer::kMediaHost) + "/m/bust.glb?exp=5"}};
  // Scripts the media answer anew for each call and passes the altered item itself, because
  // item_of would read the unaltered record again.
  const auto attempt = [&] {
    product.script("GET", "/creations/" + expired + "/media",
                   Reply::json(200, R"({"url":"https://video.tessaran.test/media/bust.png"})"));
    return download_creation(context, *ledger, link, item, names, ++sequence);
  };
  EXPECT_EQ(*attempt(), DownloadOutcome(Skipped{std::string(kModelLinkExpiredText)}));
  {
    // The downloader only returns the reason, so the test stores it in the row as the caller
    // would. The second attempt finds it there and moves on to the other text. The block ends the
    // use of the connection before that attempt.
    auto conn = sync_ledger_connection(*ledger);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(ledger_execute(**conn,
                               "UPDATE entries SET state = 'ignored', ignore_reason = ?1 WHERE creation_sqid = ?2",
                               {kModelLinkExpiredText, expired}));
  }
  EXPECT_EQ(*attempt(), DownloadOutcome(Skipped{std::string(kModelNoFileText)}));
}

class DownloaderMediaRequest : public DownloaderTest {};

TEST_F(DownloaderMediaRequest, AnswerTable) {
  struct Case {
    Reply reply;
    std::string out;
  };
  // The URL is trimmed, and the extension comes in lower case from the file name in its download
  // parameter, or is empty. 401 and 419 mean an expired session whatever the body says. 403 and
  // 404 become a skip only for certain JSON answers; an HTML page under the same status is an
  // error, so a proxy's page does not mark a file as not downloadable.
  const std::vector<Case> cases = {
      {Reply::json(200, R"({"url":"  https://video.tessaran.test/m/a?download=Photo.JPEG "})"),
       "media https://video.tessaran.test/m/a?download=Photo.JPEG jpeg"},
      {Reply::json(200, R"({"url":"https://video.tessaran.test/m/abc"})"), "media https://video.tessaran.test/m/abc "},
      {Reply::json(200, R"({"url":"   "})"), "error HTTP 200: the creation media response has no url"},
      {Reply::json(200, R"({"error":"x","status":404})"), R"(error HTTP 404: {"error":"x","status":404})"},
      {Reply::json(401, "{}"), "error the Tessaran session has expired"},
      {Reply::json(419, "<html>"), "error the Tessaran session has expired"},
      {Reply::json(403, R"({"error":" download_ai_generated_content_disabled "})"),
       "skip downloading AI-generated content is disabled for this account"},
      {Reply::json(403, R"({"message":"no"})"), "skip you are not allowed to download this file"},
      {Reply::text(403, "<html>no</html>"), "error HTTP 403: creation media request failed"},
      {Reply::json(404, R"j({"message":" No downloadable media for this creation (yet)"})j"),
       "skip this creation has no downloadable file"},
      {Reply::json(404, R"({"message":"gone"})"), "error HTTP 404: creation media not found"},
      {Reply::text(404, "<html></html>"), "error HTTP 404: creation media request failed"},
      {Reply::json(422, "{}"), "skip v1 only syncs image/video/audio/3D/design files"},
      {Reply::json(500, R"({"message":"x"})"), "error HTTP 500: creation media request failed"},
  };
  for (const Case& c : cases) {
    product.script("GET", "/creations/abc/media", c.reply);
    auto answer = creation_media_info(context, "abc");
    std::string text;
    if (!answer) {
      text = "error " + error_text(answer.error());
    } else if (const auto* media = std::get_if<MediaInfo>(&*answer)) {
      // With no extension the text ends in a space, which the expected text of the second case
      // therefore has too.
      text = "media " + media->url + " " + media->extension;
    } else {
      text = "skip " + std::get<Skipped>(*answer).reason;
    }
    EXPECT_EQ(text, c.out);
  }
  const auto requests = product.requests_to("/creations/abc/media");
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].target, "/app/api/creations/abc/media?redirect=1&format=original&download=1");
}

}  // namespace
}  // namespace tessaran::sync

namespace tessaran::sync {
namespace {

// The folder watcher over a folder downloads fill: a download's own arrival is no change to
// upload, while the same file changed by the user afterwards (rewritten, or renamed) still is.
TEST_F(DownloaderTest, TheWatcherTakesADownloadsArrivalForNoChangeOfTheUsers) {
  // The watcher starts before the first download, so the folder cannot be left for a download to
  // create.
  fs::create_directories(link.local_path);
  fakes::FakeChangeWatcherScript script;
  WatchChannel channel = WatchChannel::make();
  FolderWatcherOptions options;
  options.make_change_watcher = script.factory();
  // Without its own thread the watcher moves on only when debounce_pass is called, so the fake
  // clock and the passes stay in step and nothing has to sleep.
  options.start_debounce_thread = false;
  auto watcher = FolderWatcher::start(link, channel.sender, options);
  ASSERT_TRUE(watcher) << watcher.error();
  // The events are built on the root the watcher reports, so that their paths have the form it
  // compares with.
  const fs::path root = (*watcher)->root();
  const auto settle = [&] {
    std::vector<WatchMessage> out;
    // Moves the clock twelve ticks, runs a pass after each and drains the channel. An empty result
    // thus means that nothing was sent during the whole stretch, not just that nothing was ready
    // yet.
    for (int tick = 0; tick < 12; ++tick) {
      fake_clock.advance(kDebounceTick);
      EXPECT_TRUE((*watcher)->debounce_pass());
      while (auto message = channel.receiver.try_receive()) out.push_back(*message);
    }
    return out;
  };
  // The events inotify gives for a placement: the partial written, then renamed to its name.
  const auto arrive = [&](const std::string& identifier) {
    // The file is really downloaded and placed, but the fake watcher sees nothing by itself, so
    // the matching events are emitted by hand afterwards.
    auto outcome = download(identifier);
    EXPECT_TRUE(outcome) << error_text(outcome.error());
    const std::string name = outcome ? std::get<Downloaded>(*outcome).file_name : std::string();
    script.emit(ChangeKind::Renamed, {root / (name + ".part"), root / name});
    script.emit(ChangeKind::Modified, {root / name});
    return name;
  };

  const std::string kept = arrive(product.add_file("F1", {.name = "kept", .content = "kept bytes"}));
  EXPECT_EQ(settle(), std::vector<WatchMessage>{});

  const std::string edited = arrive(product.add_file("F1", {.name = "edited", .content = "edited bytes"}));
  // The edit comes before any debounce pass, so arrival and edit fall into the same wait and must
  // give one change. The file grows from 12 to 28 bytes, so the edit shows in its size even if the
  // file times are equal.
  write_file(root / edited, "the user's own bytes, longer");
  script.emit(ChangeKind::Modified, {root / edited});
  EXPECT_EQ(settle(), (std::vector<WatchMessage>{{"F1", edited, WatchKind::Changed}}));

  const std::string moved = arrive(product.add_file("F1", {.name = "moved", .content = "moved bytes"}));
  fs::rename(root / moved, root / "renamed by the user.png");
  script.emit(ChangeKind::Renamed, {root / moved, root / "renamed by the user.png"});
  // The old name is reported as removed before the new one as changed, and the comparison holds
  // them to that order. Both must come through, although the file was downloaded a moment before.
  EXPECT_EQ(settle(), (std::vector<WatchMessage>{{"F1", moved, WatchKind::Removed},
                                                 {"F1", "renamed by the user.png", WatchKind::Changed}}));
  EXPECT_EQ(read_file(root / kept), "kept bytes");
}

}  // namespace
}  // namespace tessaran::sync
