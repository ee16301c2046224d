// Installing the video tool component from the stand-in CDN: real zstd copies of
// Debian's ffmpeg and ffprobe, real HTTPS over loopback, a real probe.

#include <sys/stat.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log/log_capture.h"
#include "video/export_engine.h"
#include "video_fixture.h"

namespace tessaran::video {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using testing::StandInCdn;

// Runs the installer against a temporary home and a local CDN that also supplies the component
// row. A test bends the CDN or free_space first, then installs, then checks the returned result,
// the engine's fields, the files on disk and the number of requests.
class InstallTest : public ::testing::Test {
 protected:
  // Resolves the tools folder at the time of the call. A test that opens its own TempHome must do
  // so before calling this or paths(), so that both point into the new home.
  InstallContext context() {
    InstallContext c;
    c.tools_dir = ffmpeg_tools_dir("com.example.video");
    // Reads the member when the installer asks, so a test sets free_space before it installs.
    c.free_space = [this](const std::filesystem::path&) { return free_space; };
    c.read_timeout = 30s;
    c.state_changed = [this] { ++pushes; };
    return c;
  }
  ComponentPaths paths() { return component_paths(*ffmpeg_tools_dir("com.example.video")); }

  // Nothing unverified is left: no partial file, no cache, no held component.
  void expect_clean_failure(ExportEngine& engine, ComponentError code) {
    // The iterator throws if the version folder does not exist, so this helper suits failures that
    // come after the installer has created it, not early refusals such as a missing row.
    for (const auto& entry : std::filesystem::directory_iterator(paths().version_dir)) {
      EXPECT_THAT(entry.path().string(), ::testing::Not(HasSubstr(".part")));
    }
    EXPECT_FALSE(std::filesystem::exists(paths().version_dir / "capabilities.json"));
    EXPECT_FALSE(**engine.component.lock());
    // The error is kept for the pages while the progress is cleared, so the state reads failed and
    // not installing.
    EXPECT_EQ(**engine.install_error.lock(), code);
    EXPECT_FALSE(**engine.install_progress.lock());
  }

  tessaran::testing::TempHome home;
  StandInCdn cdn;
  // Exactly the minimum is enough to install. One byte less is refused in the test of early
  // refusals below.
  std::optional<std::uint64_t> free_space = kMinimumFreeBytes;
  // Atomic because some tests run two installs at once, and both contexts count into this field.
  std::atomic<int> pushes{0};
};

TEST_F(InstallTest, InstallsVerifiesProbesAndIsTrustedByTheNextRunWithoutRequests) {
  ExportEngine engine;
  auto installed = install_ffmpeg_component(engine, context(), std::nullopt);
  ASSERT_TRUE(installed) << job_error_code(installed.error());
  // One request for ffmpeg and one for ffprobe.
  EXPECT_EQ(cdn.file_requests(), 2u);
  EXPECT_EQ(installed->version, "8.0-tessaran.2");
  EXPECT_EQ(installed->ffmpeg, paths().ffmpeg);
  for (const char* name : {"libx264", "prores_ks", "libvpx-vp9", "gif"}) {
    EXPECT_TRUE(capability_contains(installed->encoders, name)) << name;
  }
  // Debian 12's filter listing has no line of hyphens, so no filter name is read.
  EXPECT_TRUE(installed->filters.empty());
  // The cache on disk must match, byte for byte, what the probe found, since a later run reads its
  // encoders and filters from it.
  EXPECT_EQ(testing::read_file(paths().version_dir / "capabilities.json"),
            capability_cache_json("8.0-tessaran.2", installed->encoders, installed->filters));
  for (const auto& tool : {paths().ffmpeg, paths().ffprobe}) {
    struct stat info {};
    // lstat looks at the entry itself, so a symbolic link would not pass with its target's mode.
    // The mask 07777 also shows stray setuid, setgid or sticky bits.
    ASSERT_EQ(::lstat(tool.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
  }
  EXPECT_EQ(testing::read_file(paths().ffprobe), cdn.ffprobe().plain);
  EXPECT_EQ(**engine.component.lock(), *installed);
  EXPECT_FALSE(**engine.install_progress.lock());
  // The exact number depends on how the data arrives. The upper bound holds because progress is
  // pushed by whole percent, not for each block received.
  EXPECT_GE(pushes.load(), 3);
  EXPECT_LE(pushes.load(), 103);

  // Held: answered at once, nothing changes.
  const int before = pushes.load();
  EXPECT_EQ(install_ffmpeg_component(engine, context(), std::nullopt), installed);
  EXPECT_EQ(pushes.load(), before);

  // A new run on the same folder re-hashes and trusts it: no request.
  ExportEngine next_run;
  EXPECT_EQ(install_ffmpeg_component(next_run, context(), std::nullopt), installed);
  EXPECT_EQ(cdn.file_requests(), 2u);
}

TEST_F(InstallTest, ATamperedOrVanishedExecutableIsDownloadedAgainNeverRun) {
  ExportEngine engine;
  ASSERT_TRUE(install_ffmpeg_component(engine, context(), std::nullopt));
  // Replaced by a script that would leave a mark if it ever ran.
  auto mark = home.root() / "ran";
  testing::write_file(paths().ffmpeg, fmt::format("#!/bin/sh\ntouch '{}'\necho 'ffmpeg version x'\n", mark.string()),
                      true);
  ExportEngine next_run;
  auto again = install_ffmpeg_component(next_run, context(), std::nullopt);
  ASSERT_TRUE(again);
  // Just ffmpeg was replaced, yet both files are fetched again. The total therefore goes from 2 to
  // 4, then to 6 and 8 with the repairs below.
  EXPECT_EQ(cdn.file_requests(), 4u);
  EXPECT_EQ(testing::read_file(paths().ffmpeg), cdn.ffmpeg().plain);
  // A link to the right bytes is not a regular file of the installation either.
  std::filesystem::remove(paths().ffprobe);
  // The link leads to a working ffprobe, so a check that followed links could accept it.
  std::filesystem::create_symlink("/usr/bin/ffprobe", paths().ffprobe);
  ExportEngine third_run;
  ASSERT_TRUE(install_ffmpeg_component(third_run, context(), std::nullopt));
  EXPECT_EQ(cdn.file_requests(), 6u);
  // The mark would exist if the replaced script had been run during either reinstall, for instance
  // to probe it before checking its digest.
  EXPECT_FALSE(std::filesystem::exists(mark));

  // Held, but its files went away: dropped and installed again.
  std::filesystem::remove(paths().ffprobe);
  ASSERT_TRUE(install_ffmpeg_component(third_run, context(), std::nullopt));
  EXPECT_EQ(cdn.file_requests(), 8u);
  EXPECT_TRUE(std::filesystem::is_regular_file(paths().ffprobe));
}

TEST_F(InstallTest, FaultsGiveTheirCodesAndLeaveNoUnverifiedExecutable) {
  // One fault, the code it must give, and what may remain on disk afterwards.
  struct Case {
    const char* name;
    std::function<void(StandInCdn&)> fault;
    ComponentError code;
    bool ffmpeg_stays;  // ffmpeg verified before ffprobe failed
  };
  // The row is built from the original archive, so a fault that alters just the body leaves the
  // row describing the right bytes. The codes show which check stops the transfer: a cut frame is
  // caught by the digest, while bytes that are not zstd already fail in the decompressor. Ffmpeg
  // is fetched first, so a fault in ffprobe leaves a verified ffmpeg behind.
  std::vector<Case> cases = {
      {"ffmpeg with a flipped byte", [](StandInCdn& c) { c.ffmpeg().body[c.ffmpeg().body.size() / 2] ^= 0x01; },
       ComponentError::digest_mismatch, false},
      {"ffprobe executable differs, archive digest matching",
       [](StandInCdn& c) {
         auto row = c.row();
         // The archive still matches its digest, so just the check on the decompressed file can
         // catch this one.
         row.ffprobe.executable_sha256 = std::string(64, 'a');
         c.apply(row);
       },
       ComponentError::digest_mismatch, true},
      {"zstd cut inside a frame, response complete",
       [](StandInCdn& c) { c.ffmpeg().body.resize(c.ffmpeg().body.size() / 2); }, ComponentError::digest_mismatch,
       false},
      {"connection closed before the stated length",
       [](StandInCdn& c) { c.ffmpeg().cut_after = c.ffmpeg().body.size() / 2; }, ComponentError::network, false},
      {"not zstd", [](StandInCdn& c) { c.ffmpeg().body = std::string(5000, 'x'); }, ComponentError::extract, false},
      {"empty body", [](StandInCdn& c) { c.ffprobe().body.clear(); }, ComponentError::extract, true},
      {"not found", [](StandInCdn& c) { c.ffmpeg().status = 404; }, ComponentError::network, false},
      {"three redirects", [](StandInCdn& c) { c.ffmpeg().redirects = 3; }, ComponentError::network, false},
      // Redirects stay on the host the component's base URL names.
      {"redirect to loopback",
       [](StandInCdn& c) {
         // The same server, reached by its loopback address instead of the CDN's host name.
         c.ffmpeg().redirect_to =
             c.server().loopback_url(fmt::format("{}/{}/ffmpeg-linux-x64.zst", StandInCdn::kPath, kComponentVersion));
       },
       ComponentError::network, false},
      {"redirect to another port",
       [](StandInCdn& c) {
         // Here the host name is right and the port is spelled out, so comparing names alone would
         // let it through.
         c.ffmpeg().redirect_to = fmt::format("https://cdn.tessaran.test:{}{}/{}/ffmpeg-linux-x64.zst",
                                              c.server().port(), StandInCdn::kPath, kComponentVersion);
       },
       ComponentError::network, false},
      {"more bytes than the manifest size",
       [](StandInCdn& c) {
         auto row = c.row();
         // The real archive is now one byte longer than the row allows, while its digest is
         // unchanged. Too many bytes count as a mismatch, not as a network fault.
         row.ffmpeg.size -= 1;
         c.apply(row);
       },
       ComponentError::digest_mismatch, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandInCdn cdn_for_case;  // a fresh server and row per case
    // A fresh home per case keeps an ffmpeg left by an earlier case from being found by the next
    // one.
    tessaran::testing::TempHome case_home;
    c.fault(cdn_for_case);
    ExportEngine engine;
    auto result = install_ffmpeg_component(engine, context(), std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.code) << job_error_code(result.error());
    expect_clean_failure(engine, c.code);
    EXPECT_EQ(std::filesystem::exists(paths().ffmpeg), c.ffmpeg_stays);
    // A case fails either at ffmpeg, before ffprobe is fetched, or at ffprobe itself, so ffprobe
    // must be missing in both.
    EXPECT_FALSE(std::filesystem::exists(paths().ffprobe));
  }
}

TEST_F(InstallTest, TwoRedirectsAndTwoConcatenatedFramesAreAccepted) {
  // Two redirects are the most that is followed. The fault table above shows that a third ends in
  // a network error.
  cdn.ffmpeg().redirects = 2;
  auto& probe = cdn.ffprobe();
  const std::size_t half = probe.plain.size() / 2;
  // A zstd stream may consist of several frames in a row. A reader that stopped after the first
  // would write half of ffprobe.
  probe.compressed = testing::zstd_compress(std::string_view(probe.plain).substr(0, half)) +
                     testing::zstd_compress(std::string_view(probe.plain).substr(half));
  // The server sends body, while the row is made from compressed. Both have to change, and apply()
  // then publishes a row that matches the new archive.
  probe.body = probe.compressed;
  cdn.apply();
  ExportEngine engine;
  ASSERT_TRUE(install_ffmpeg_component(engine, context(), std::nullopt));
  EXPECT_EQ(testing::read_file(paths().ffprobe), probe.plain);
}

TEST_F(InstallTest, TheDecompressedCeilingIsExact) {
#if defined(__SANITIZE_ADDRESS__)
  // Hundreds of MiB through the sanitizer outlast the transfer's time limits. CI runs this
  // case in the world build, which has no sanitizer (scripts/test).
  GTEST_SKIP() << "too slow under AddressSanitizer";
#endif
  auto client = http::Client::build({});
  ASSERT_TRUE(client);
  // The transfer is called directly here, without the installer that otherwise prepares the
  // folder.
  std::filesystem::create_directories(paths().version_dir);
  // The ceiling itself must pass and one byte more must fail, so an off-by-one in the comparison
  // is caught.
  for (std::uint64_t size : {kDecompressedCeiling, kDecompressedCeiling + 1}) {
    SCOPED_TRACE(size);
    // Equal bytes compress to a small archive, so the limit is reached by the output and not by
    // the size of the download.
    cdn.publish(cdn.ffmpeg(), std::string(size, '\0'));
    auto row = cdn.row();
    cdn.apply(row);
    std::atomic<bool> cancel{false};
    auto fetched = fetch_component_file(*client, row.ffmpeg, paths().ffmpeg, cancel, {});
    if (size == kDecompressedCeiling) {
      ASSERT_TRUE(fetched);
      EXPECT_EQ(std::filesystem::file_size(paths().ffmpeg), size);
    } else {
      ASSERT_FALSE(fetched);
      EXPECT_EQ(fetched.error(), ComponentError::extract);
      // The first pass left a complete file at this same path, so the failed transfer must not
      // leave that one behind either.
      EXPECT_FALSE(std::filesystem::exists(paths().ffmpeg));
    }
  }
}

TEST_F(InstallTest, PlatformPublicationSpaceAndSmokeTest) {
  ExportEngine engine;
  // No row at all means that the platform is not supported, which is a different answer from a row
  // whose files are not published.
  cdn.apply(std::nullopt);
  EXPECT_EQ(install_ffmpeg_component(engine, context(), std::nullopt).error(), ComponentError::unsupported_platform);
  auto row = cdn.row();
  row.ffprobe.archive_sha256 = std::string(64, '0');
  cdn.apply(row);
  EXPECT_EQ(install_ffmpeg_component(engine, context(), std::nullopt).error(), ComponentError::component_not_published);
  // Without an argument this puts back the full row, so the next refusal can come from the free
  // space alone.
  cdn.apply();
  free_space = kMinimumFreeBytes - 1;
  EXPECT_EQ(install_ffmpeg_component(engine, context(), std::nullopt).error(), ComponentError::no_space);
  // The three refusals above come before the network is touched.
  EXPECT_EQ(cdn.file_requests(), 0u);

  // A verified "ffmpeg" that is not ffmpeg fails the probe; both files stay, no cache.
  free_space = std::nullopt;  // a volume that cannot be measured does not stop it
  // The script is published with matching digests, so it passes verification and is run. It names
  // itself ffprobe, and the probe refuses it for that.
  cdn.publish(cdn.ffmpeg(), "#!/bin/sh\necho 'ffprobe version 5'\n");
  cdn.apply();
  // The capture has to exist before the install, or the failure message would be missed.
  log::LogCapture capture;
  EXPECT_EQ(install_ffmpeg_component(engine, context(), std::nullopt).error(), ComponentError::smoke_test);
  EXPECT_TRUE(std::filesystem::exists(paths().ffmpeg));
  EXPECT_TRUE(std::filesystem::exists(paths().ffprobe));
  EXPECT_FALSE(std::filesystem::exists(paths().version_dir / "capabilities.json"));
  EXPECT_THAT(capture.messages(), Contains("ffmpeg component install failed: smoke_test"));
}

TEST_F(InstallTest, CancelStopsASlowTransferAndAStalledOne) {
  for (bool stalled : {false, true}) {
    SCOPED_TRACE(stalled ? "stalled" : "slow");
    StandInCdn slow_cdn;
    tessaran::testing::TempHome case_home;
    if (stalled) {
      // The stalled case shows that cancel does not wait for the next bytes to arrive, as there
      // are none. The slow case checks it between small blocks.
      slow_cdn.ffmpeg().hang = true;
    } else {
      slow_cdn.ffmpeg().trickle = 4096;
      slow_cdn.ffmpeg().pause = 20ms;
    }
    ExportEngine engine;
    auto c = context();
    // Cancel once the transfer is under way: the server has seen the request.
    std::atomic<bool> done{false};
    // Lets the canceller end even if the install returns before making a request. Without it the
    // loop would spin on and join() would hang.
    std::thread canceller([&] {
      while (!done.load() && slow_cdn.file_requests() == 0) std::this_thread::sleep_for(5ms);
      // Set just after a request was seen, because a cancel that is already set when an install
      // starts is discarded, as the next test shows.
      engine.cancel_install.store(true);
    });
    auto result = install_ffmpeg_component(engine, c, std::nullopt);
    done.store(true);
    canceller.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ComponentError::canceled);
    expect_clean_failure(engine, ComponentError::canceled);
    EXPECT_FALSE(std::filesystem::exists(paths().ffmpeg));
  }
}

TEST_F(InstallTest, ACancelBeforeTheDownloadsIsDiscarded) {
  ExportEngine engine;
  // A flag left over from an earlier cancel must not stop a new install, so the installer clears
  // it before the downloads.
  engine.cancel_install.store(true);
  EXPECT_TRUE(install_ffmpeg_component(engine, context(), std::nullopt));
}

TEST_F(InstallTest, TwoConcurrentInstallsShareOneDownload) {
  // Slows ffmpeg down so that the two calls overlap. The later one waits and then takes the held
  // component instead of fetching again.
  cdn.ffmpeg().trickle = 16384;
  cdn.ffmpeg().pause = 5ms;
  ExportEngine engine;
  std::optional<ComponentResult<InstalledToolComponent>> first;
  std::optional<ComponentResult<InstalledToolComponent>> second;
  std::thread a([&] { first = install_ffmpeg_component(engine, context(), std::nullopt); });
  std::thread b([&] { second = install_ffmpeg_component(engine, context(), std::nullopt); });
  a.join();
  b.join();
  ASSERT_TRUE(*first);
  ASSERT_TRUE(*second);
  EXPECT_EQ(**first, **second);
  // Two requests are one per tool. Two separate downloads would make four.
  EXPECT_EQ(cdn.file_requests(), 2u);
}

// The page's cancel stops a download a job or a scrub session started (their own marks
// stay clear): it ends canceled at once and is not made again; a caller cancelled while
// it waited for the lock downloads nothing.
TEST_F(InstallTest, TheFirstCancelStopsAnInstallWhoeverStartedIt) {
  cdn.ffmpeg().trickle = 16384;
  cdn.ffmpeg().pause = 10ms;
  ExportEngine engine;
  std::atomic<bool> a_canceled{false};
  std::atomic<bool> b_canceled{false};
  // The context keeps a pointer to the mark, so the marks are declared before the threads and
  // outlive them.
  auto with_mark = [this](const std::atomic<bool>& mark) {
    auto c = context();
    c.caller_canceled = &mark;
    return c;
  };
  std::optional<ComponentResult<InstalledToolComponent>> a_result;
  std::optional<ComponentResult<InstalledToolComponent>> b_result;
  const auto context_b = with_mark(b_canceled);
  std::thread b([&] { b_result = install_ffmpeg_component(engine, context_b, std::nullopt); });
  while (cdn.file_requests() == 0) std::this_thread::sleep_for(5ms);
  // The second install starts after the server has seen the first one's request, so it finds a
  // download under way.
  const auto context_a = with_mark(a_canceled);
  std::thread a([&] { a_result = install_ffmpeg_component(engine, context_a, std::nullopt); });
  // Set before the shared cancel. If this thread begins late, it would discard the shared flag as
  // an old one, and its own mark is what keeps it from downloading.
  a_canceled.store(true);
  engine.cancel_install.store(true);
  b.join();
  a.join();
  ASSERT_FALSE(*b_result);
  // Its own mark was not set, so the shared flag alone ended the running download.
  EXPECT_EQ(b_result->error(), ComponentError::canceled);
  ASSERT_FALSE(*a_result);
  EXPECT_EQ(a_result->error(), ComponentError::canceled);
  // Just ffmpeg was requested: the first install stopped before ffprobe, and the second made no
  // request.
  EXPECT_EQ(cdn.file_requests(), 1u);
  expect_clean_failure(engine, ComponentError::canceled);
}

TEST_F(InstallTest, AJobsProgressMirrorsTheDownloadInWholePercents) {
  cdn.ffmpeg().trickle = 8192;
  ExportEngine engine;
  (*engine.jobs.lock())->emplace_back().job.id = "job-0001";
  std::vector<float> seen;
  auto c = context();
  c.state_changed = [&] {
    auto jobs = engine.jobs.lock();
    auto progress = (**jobs)[0].job.progress;
    // Some pushes report other changes and leave progress as it was, so a repeated value is
    // skipped. A step backwards would still be recorded and fail the check below.
    if (progress && (seen.empty() || seen.back() != *progress)) seen.push_back(*progress);
  };
  ASSERT_TRUE(install_ffmpeg_component(engine, c, std::string("job-0001")));
  ASSERT_GE(seen.size(), 3u);
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i], seen[i - 1]);
  // A value such as 0.37 gives 37 after scaling, while a raw byte ratio would leave a fraction.
  for (float value : seen) EXPECT_FLOAT_EQ(value * 100.0f, std::round(value * 100.0f));
  EXPECT_FLOAT_EQ(seen.back(), 1.0f);
}

TEST(ToolsFolder, CacheReadingAndPruning) {
  tessaran::testing::TempHome home;
  auto tools = ffmpeg_tools_dir("com.example.video");
  ASSERT_TRUE(tools);
  EXPECT_EQ(*tools, home.data_home() / "com.example.video" / "tools" / "ffmpeg");
  auto paths = component_paths(*tools);
  std::filesystem::create_directories(paths.version_dir);
  // One byte of content is enough for this test, because load_installed_component looks at the
  // files' presence and the cache. Digests are compared during an install.
  testing::write_file(paths.ffmpeg, "x", true);
  testing::write_file(paths.ffprobe, "x", true);
  auto cache = paths.version_dir / "capabilities.json";
  struct Case {
    std::string text;
    bool trusted;
  };
  // Unknown keys are skipped and repeated names collapse, and a plain array in field order is also
  // read. Another version, text after the end, a repeated known key, a missing list or an empty
  // file makes the cache untrusted.
  for (const auto& c : std::vector<Case>{
           {R"({"version":"8.0-tessaran.2","encoders":["b","a","a"],"filters":[],"extra":1})", true},
           {R"( ["8.0-tessaran.2",["a","b"],[]] )", true},
           {R"({"version":"8.0-tessaran.1","encoders":[],"filters":[]})", false},
           {R"({"version":"8.0-tessaran.2","encoders":[],"filters":[]} x)", false},
           {R"({"version":"8.0-tessaran.2","version":"8.0-tessaran.2","encoders":[],"filters":[]})", false},
           {R"({"version":"8.0-tessaran.2","encoders":[]})", false},
           {"", false},
       }) {
    SCOPED_TRACE(c.text);
    testing::write_file(cache, c.text);
    auto loaded = load_installed_component(paths);
    ASSERT_EQ(loaded.has_value(), c.trusted);
    if (loaded) {
      EXPECT_EQ(loaded->encoders, (NameSet{"a", "b"}));
    }
  }
  std::filesystem::remove(paths.ffprobe);
  EXPECT_FALSE(load_installed_component(paths));

  // A folder of another version goes with its contents. The folder named work, plain files and
  // links stay, and the link's target, the current version, must survive too.
  std::filesystem::create_directories(*tools / "7.1-tessaran.1" / "inner");
  std::filesystem::create_directories(*tools / "work" / "job");
  testing::write_file(*tools / "note.txt", "keep");
  std::filesystem::create_directory_symlink(paths.version_dir, *tools / "link");
  prune_component_versions(*tools);
  EXPECT_FALSE(std::filesystem::exists(*tools / "7.1-tessaran.1"));
  for (const char* kept : {"work", "note.txt", "link", "8.0-tessaran.2"}) {
    EXPECT_TRUE(std::filesystem::exists(*tools / kept)) << kept;
  }
  // The names are given out of order and written sorted, so the same set gives the same cache
  // text.
  EXPECT_EQ(capability_cache_json("8.0-tessaran.2", {"libx264", "aac"}, {"scale"}),
            R"({"version":"8.0-tessaran.2","encoders":["aac","libx264"],"filters":["scale"]})");
}

}  // namespace
}  // namespace tessaran::video
