#pragma once

// A ledger in a temp folder, a synced local folder, the product stand-in over
// TLS, a runtime to drive the passes on, a fake clock and the recording engine.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "base/runtime.h"
#include "fake_clock.h"
#include "fake_engine.h"
#include "ledger_fixture.h"
#include "product_api/api_client.h"
#include "product_server.h"
#include "sync/sync.h"
#include "wait_until.h"

namespace tessaran::sync::testing {

inline constexpr std::int64_t kReconcileNow = 1'780'000'000;  // 2026-05-28
// Lies 80,000,000 seconds before kReconcileNow. seed_done writes it both to the file and to its
// ledger row, so an untouched seeded file matches its record.
inline constexpr std::int64_t kFileTime = 1'700'000'000;

// Replaces existing content and leaves the modification time at the real current time, so a seeded
// file rewritten this way no longer matches its row.
inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline void set_mtime(const std::filesystem::path& path, std::int64_t seconds) {
  // The first element is the access time, the second the modification time. Zero nanoseconds keep
  // the value equal to the whole seconds in the ledger.
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

class ReconcileFixture : public LedgerFixture {
 protected:
  void SetUp() override {
    LedgerFixture::SetUp();
    product_api::set_api_base_for_test(product.api_base());
    set_video_cdn_host_for_test(std::string(tessaran::testing::ProductServer::kMediaHost));
    // Fixed figures keep the outcome independent of the disk the tests run on.
    set_volume_space_probe_for_test([](const std::filesystem::path&) -> Result<VolumeSpace> {
      return VolumeSpace{50'000'000'000, 100'000'000'000};
    });
    product.add_project("P1", "Holiday");
    product.add_folder("F1", "Beach", "P1");
    link.folder_reference = "F1";
    link.folder_name = "Beach";
    link.project_reference = "P1";
    link.project_name = "Holiday";
    link.local_path = (local.path() / "Beach").string();
    std::filesystem::create_directories(link.local_path);
    api.locale = [] { return std::optional<std::string>("en_US"); };
    engine.ledger = ledger;
    engine.link_list = {link};
    auto created = runtime::Runtime::create({.worker_threads = 2, .name = "reconcile-test"});
    ASSERT_TRUE(created) << created.error();
    rt = std::move(*created);
  }
  void TearDown() override {
    if (rt) rt->shutdown();
    // Each download registers itself in a detached task: let those reach this
    // server before it and its API base go.
    const std::int64_t downloads = scalar("SELECT COUNT(*) FROM activity WHERE kind = 'downloaded'");
    (void)tessaran::testing::wait_until(
        [&] { return static_cast<std::int64_t>(product.download_registrations().size()) >= downloads; },
        std::chrono::seconds(10), std::chrono::milliseconds(20));
    set_volume_space_probe_for_test({});
    set_video_cdn_host_for_test(std::nullopt);
    product_api::set_api_base_for_test(std::nullopt);
  }

  PassContext context() { return PassContext{api, download, *ledger, engine, fs::real_file_system()}; }

  // As the unit's pass runs it: the diff, then the folder sync that records its downloads done.
  product_api::SyncResult<SnapshotDiffSummary> diff(std::vector<product_api::SnapshotEntry> entries) {
    // Two results are nested here: the outer one says whether the task could be joined, the inner
    // one is the diff's own.
    auto joined = rt->block_on(run_snapshot_diff(context(), link, std::move(entries)));
    (void)flush_placed_names(*ledger);
    EXPECT_TRUE(joined) << joined.error().message;
    return joined ? std::move(*joined) : product_api::sync_fail(product_api::SyncError::io("join failed"));
  }

  // A file downloaded earlier, recorded through the downloader's own statement.
  void seed_done(const std::string& sqid, const std::string& rel, const std::string& content = "bytes") {
    // Size, time and hash in the row are taken from the file just written, so a later pass can
    // tell a local change from an untouched download.
    const std::filesystem::path file = std::filesystem::path(link.local_path) / rel;
    write_bytes(file, content);
    set_mtime(file, kFileTime);
    auto hash = file_sha256_hex(file);
    ASSERT_TRUE(hash);
    auto stored = upsert_downloaded_entry(*ledger, link.folder_reference, sqid, "file-" + sqid, rel,
                                          static_cast<std::int64_t>(content.size()), kFileTime, *hash);
    ASSERT_TRUE(stored) << stored.error();
  }

  std::string state_of(const std::string& sqid) {
    auto entry = load_down_entry(*ledger, link.folder_reference, sqid);
    EXPECT_TRUE(entry);
    // "none" means there is no download row, which tests use to show that an item was never
    // started.
    return entry && *entry ? (*entry)->state : std::string("none");
  }
  std::int64_t missing_count_of(const std::string& sqid) {
    auto entry = load_down_entry(*ledger, link.folder_reference, sqid);
    // -1 keeps a row that is absent apart from one that has missed no listing.
    return entry && *entry ? (*entry)->missing_count : -1;
  }

  tessaran::testing::FakeClock fake_clock{Clock::SystemTime(std::chrono::seconds(kReconcileNow))};
  tessaran::testing::ProductServer product;
  tessaran::testing::TempDir local;
  SyncLink link;
  TransferContext api;
  DownloadContext download;
  FakeEngine engine;
  // Declared last and so destroyed first, before the engine, server and contexts its tasks use.
  std::unique_ptr<runtime::Runtime> rt;
};

}  // namespace tessaran::sync::testing
