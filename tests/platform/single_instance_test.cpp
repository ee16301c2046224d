/*
 * Exercises the single-instance hand-over from both ends. Where real process starts, exits and
 * kills matter, the tests launch the helper program and read its output; where the received data
 * or the timing matters, they acquire the primary and secondary roles inside the test process.
 * Both ways use the same identifier, so they arrive at the same socket and lock. A helper meant to
 * be primary must have printed "primary" before another is started, and a later start carrying
 * "--quit-for-test" ends it. The last two tests check the framing and path functions without any
 * socket.
 */
#include "platform/single_instance.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "temp_home.h"

namespace tessaran::platform {
namespace {

using ::testing::ElementsAre;

constexpr const char* kIdentifier = "com.tessaran.test";

// A started helper process whose standard output we read line by line; it is killed
// and reaped if a test fails before it ends.
struct Child {
  testing::ChildProcess process;

  // A missing line becomes an empty string, so a helper that fails to start shows up as a failed
  // comparison with "primary".
  std::string read_line() { return process.read_stdout_line().value_or(""); }
  // A missing exit status becomes -1, which differs from the helper's own exit codes 0, 2, 3 and
  // 4.
  int wait_exit() { return process.wait_for_exit(std::chrono::seconds(60)).value_or(-1); }
};

Child start_helper(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
  // The second start's working folder is part of what it hands over.
  std::vector<std::string> argv{SINGLE_INSTANCE_HELPER, kIdentifier};
  // The helper takes its identifier from argv[1] and hands over what follows, so the test's
  // arguments start at argv[2].
  argv.insert(argv.end(), args.begin(), args.end());
  return Child{testing::ChildProcess::spawn({.argv = argv, .env = std::nullopt, .cwd = cwd, .capture_stdout = true})};
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  // The runtime folder must be open to its owner alone, or single_instance_paths passes it over
  // and the socket lands elsewhere.
  void SetUp() override {
    std::filesystem::create_directories(home_.runtime_dir());
    std::filesystem::permissions(home_.runtime_dir(), std::filesystem::perms::owner_all);
  }
  testing::TempHome home_;
  testing::TempDir work_;
};

TEST_F(SingleInstanceTest, SecondStartHandsOverArgumentsWithPipesAndResolvedPathsAndExitsZero) {
  Child primary = start_helper({}, work_.path());
  // The helper prints this once it is listening, so from here on the next start cannot win the
  // primary role.
  ASSERT_EQ(primary.read_line(), "primary");

  const std::string link = "tessaran://job-result?tabId=tab-1&url=https%3A%2F%2Fx|y";
  Child second = start_helper({"pictures/cat.png", "a|b.png", "--hidden", "/abs/c.png", link, ""}, work_.path());
  EXPECT_EQ(second.wait_exit(), 0);

  auto received = nlohmann::json::parse(primary.read_line());
  // The helper reports its current path with symbolic links resolved, while the temporary folder's
  // path may lead through one.
  const std::string cwd = std::filesystem::canonical(work_.path()).string();
  EXPECT_EQ(received["cwd"], cwd);
  auto args = received["args"].get<std::vector<std::string>>();
  // The program path comes first, followed by the six arguments, the empty one included.
  ASSERT_EQ(args.size(), 7u);
  // The two relative names gain the second start's folder, though no such files were created. The
  // flag, the absolute path, the link and the empty string arrive unchanged.
  EXPECT_THAT(std::vector<std::string>(args.begin() + 1, args.end()),
              ElementsAre(cwd + "/pictures/cat.png", cwd + "/a|b.png", "--hidden", "/abs/c.png", link, ""));

  Child quit = start_helper({"--quit-for-test"}, work_.path());
  EXPECT_EQ(quit.wait_exit(), 0);
  // The whole line can be compared because nlohmann::json writes object keys in sorted order,
  // "args" before "cwd".
  EXPECT_EQ(primary.read_line(),
            R"({"args":[")" SINGLE_INSTANCE_HELPER R"(","--quit-for-test"],"cwd":")" + cwd + "\"}");
  EXPECT_EQ(primary.wait_exit(), 0);
}

TEST_F(SingleInstanceTest, SocketLeftByACrashedInstanceIsReplacedAndANewStartBecomesPrimary) {
  auto paths = single_instance_paths(kIdentifier);
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_EQ(paths->folder, home_.runtime_dir());
  {
    // A socket file nobody listens on, as a killed instance leaves it.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, paths->socket.c_str());
    // bind creates the socket file and closing the descriptor does not remove it. The lock is not
    // taken here, so the next start finds the file but no owner.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
    ASSERT_TRUE(std::filesystem::exists(paths->socket));
  }
  Child primary = start_helper({}, work_.path());
  ASSERT_EQ(primary.read_line(), "primary");
  Child quit = start_helper({"--quit-for-test"}, work_.path());
  EXPECT_EQ(quit.wait_exit(), 0);
  EXPECT_THAT(primary.read_line(), ::testing::HasSubstr("--quit-for-test"));
  // The exit has to come before the checks below, because the helper gives up its primary role
  // just before it returns.
  EXPECT_EQ(primary.wait_exit(), 0);
  // It cleaned up after itself, and the lock is free again.
  EXPECT_FALSE(std::filesystem::exists(paths->socket));
  auto again = acquire_single_instance(*paths);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<PrimaryInstance>>(*again));
}

TEST_F(SingleInstanceTest, KilledPrimaryReleasesTheLockForTheNextStart) {
  Child primary = start_helper({}, work_.path());
  ASSERT_EQ(primary.read_line(), "primary");
  // SIGKILL cannot be caught, so no cleanup code runs and the lock must come free through the
  // process's end alone.
  primary.process.signal(SIGKILL);
  // Waits until the process is really gone; otherwise the next start could still find the lock
  // held.
  primary.wait_exit();
  Child next = start_helper({}, work_.path());
  EXPECT_EQ(next.read_line(), "primary");
  Child quit = start_helper({"--quit-for-test"}, work_.path());
  EXPECT_EQ(quit.wait_exit(), 0);
  next.read_line();
  EXPECT_EQ(next.wait_exit(), 0);
}

// Without a private runtime folder the socket goes to a private folder under the
// user's own home, never to a predictable name in the shared temporary folder.
TEST_F(SingleInstanceTest, RuntimeFolderOpenToOthersIsNotUsed) {
  // Mode 0707: the owner is still right, but access for others is enough to rule the folder out.
  std::filesystem::permissions(home_.runtime_dir(),
                               std::filesystem::perms::owner_all | std::filesystem::perms::others_all);
  auto paths = single_instance_paths(kIdentifier);
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_EQ(paths->folder, home_.state_home() / kIdentifier / "instance");
  // The fallback folder did not exist before, so it has to be created with mode 0700.
  EXPECT_EQ(std::filesystem::status(paths->folder).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  // The identifier becomes a folder name in the path, so one that climbs out with ".." is refused.
  EXPECT_FALSE(single_instance_paths("../escape"));

  // The state folder unusable: the cache folder.
  ::unsetenv("XDG_RUNTIME_DIR");
  // Mode 0740 shows that read access for the group alone already disqualifies a folder.
  std::filesystem::permissions(paths->folder, std::filesystem::perms::owner_all | std::filesystem::perms::group_read);
  auto cached = single_instance_paths(kIdentifier);
  ASSERT_TRUE(cached) << cached.error();
  EXPECT_EQ(cached->folder, home_.cache_home() / kIdentifier / "instance");

  // No private folder anywhere: an error, and the program starts without single instance.
  std::filesystem::permissions(cached->folder, std::filesystem::perms::owner_all | std::filesystem::perms::others_all);
  auto none = single_instance_paths(kIdentifier);
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error(), ::testing::StartsWith("No private folder for the single-instance socket: "));
}

// One deadline for the whole hand-over: a peer trickling a byte a second is dropped,
// and a real second start behind it still gets through.
TEST_F(SingleInstanceTest, TricklingPeerIsDroppedAtOneDeadline) {
  auto paths = single_instance_paths(kIdentifier);
  ASSERT_TRUE(paths) << paths.error();
  auto acquired = acquire_single_instance(*paths);
  ASSERT_TRUE(acquired) << acquired.error();
  auto& primary = std::get<std::unique_ptr<PrimaryInstance>>(*acquired);
  std::mutex mutex;
  std::vector<Handover> received;
  ASSERT_TRUE(primary->start_listening([&](Handover handover, PrimaryInstance::Handled handled) {
    std::lock_guard lock(mutex);
    received.push_back(std::move(handover));
    // The test reads the list as soon as hand_over returns, so the entry must be stored before
    // handled is called.
    handled();
  }));

  // Connects ahead of the real second start, which therefore has to wait behind it.
  int trickler = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, paths->socket.c_str());
  ASSERT_EQ(::connect(trickler, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    // A frame announcing 1000 bytes, sent one byte a second.
    const std::string frame = std::string("TSI1") + std::string("\0\0\x03\xE8", 4) + std::string(1000, 'x');
    // The length bytes 03 E8 are 3 * 256 + 232 = 1000. With its 8 header bytes the frame would
    // take about 17 minutes, and since a byte arrives each second, a timeout restarted by each
    // read would not end it.
    for (char byte : frame) {
      // With MSG_NOSIGNAL a dropped connection makes send fail and ends this thread, instead of
      // raising SIGPIPE and killing the test process.
      if (stop || ::send(trickler, &byte, 1, MSG_NOSIGNAL) != 1) return;
      // The one-second pause is cut into ten slices, so stop takes effect within about 100 ms.
      for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  // The primary lives in this same process, so the lock must also exclude a second acquire from
  // its own process, which a POSIX record lock would not.
  auto second = acquire_single_instance(*paths);
  ASSERT_TRUE(second) << second.error();
  auto* secondary = std::get_if<SecondaryInstance>(&*second);
  ASSERT_NE(secondary, nullptr);
  auto handed = secondary->hand_over(Handover{"/", {"tessaran", "--after-trickle"}});
  stop = true;
  // The sender must have ended before its socket is closed, or it could send on a closed or reused
  // descriptor.
  trickle.join();
  ::close(trickler);
  ASSERT_TRUE(handed) << handed.error();
  std::lock_guard lock(mutex);
  // Exactly one entry: the unfinished frame did not reach the callback.
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].args.back(), "--after-trickle");
}

// The launcher's activation token reaches the running instance beside the arguments; a
// start without one speaks the first frame, which instances from before the token read.
TEST_F(SingleInstanceTest, TheLaunchTokenIsHandedOver) {
  auto paths = single_instance_paths(kIdentifier);
  ASSERT_TRUE(paths) << paths.error();
  auto acquired = acquire_single_instance(*paths);
  ASSERT_TRUE(acquired) << acquired.error();
  auto& primary = std::get<std::unique_ptr<PrimaryInstance>>(*acquired);
  std::mutex mutex;
  std::vector<Handover> received;
  ASSERT_TRUE(primary->start_listening([&](Handover handover, PrimaryInstance::Handled handled) {
    std::lock_guard lock(mutex);
    received.push_back(std::move(handover));
    handled();
  }));
  const Handover with_token{"/home/u", {"/usr/bin/app", "tessaran://open"}, "mutter-token-7_TIME123"};
  const Handover without{"/home/u", {"/usr/bin/app"}, ""};
  EXPECT_TRUE(encode_handover(without).starts_with("TSI1"));
  // Each hand-over finishes before the next begins, so the order of the received entries is fixed.
  for (const auto& handover : {with_token, without}) {
    auto second = acquire_single_instance(*paths);
    ASSERT_TRUE(second) << second.error();
    auto* secondary = std::get_if<SecondaryInstance>(&*second);
    ASSERT_NE(secondary, nullptr);
    auto handed = secondary->hand_over(handover);
    ASSERT_TRUE(handed) << handed.error();
  }
  std::lock_guard lock(mutex);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0], with_token);
  EXPECT_EQ(received[1], without);

  ::setenv("XDG_ACTIVATION_TOKEN", "from-the-shell", 1);
  ::setenv("DESKTOP_STARTUP_ID", "x11-id_TIME5", 1);
  // With both variables set, XDG_ACTIVATION_TOKEN wins over DESKTOP_STARTUP_ID.
  EXPECT_EQ(launch_activation_token(), "from-the-shell");
  ::unsetenv("XDG_ACTIVATION_TOKEN");
  EXPECT_EQ(launch_activation_token(), "x11-id_TIME5");
  ::unsetenv("DESKTOP_STARTUP_ID");
  EXPECT_EQ(launch_activation_token(), "");
}

TEST(HandoverFraming, RoundTripsAnyBytesAndRefusesDamagedFrames) {
  // The explicit length 3 keeps the zero byte inside the string, and "\xff\xfe" is not valid
  // UTF-8, so the framing may depend neither on terminators nor on text encoding.
  Handover handover{"/home/u", {"/usr/bin/app", "a|b", std::string("x\0y", 3), "", "\xff\xfe"}};
  const std::string frame = encode_handover(handover);
  // Skips the 4 marker bytes and the 4 length bytes. The view points into frame, which must
  // outlive it.
  const std::string_view payload = std::string_view(frame).substr(8);
  auto decoded = decode_handover_payload(payload);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, handover);

  EXPECT_FALSE(decode_handover_payload(payload.substr(0, payload.size() - 1)));  // truncated
  EXPECT_FALSE(decode_handover_payload(std::string(payload) + "z"));             // trailing
  EXPECT_FALSE(decode_handover_payload(std::string("\0\0\0\0", 4)));             // no cwd
  EXPECT_FALSE(decode_handover_payload(std::string("\xff\xff\xff\xff", 4)));     // lying count
}

TEST(HandoverPaths, OnlyRelativeLocalPathsAreResolved) {
  EXPECT_EQ(local_path_from_argument("-x"), std::nullopt);
  EXPECT_EQ(local_path_from_argument("https://a"), std::nullopt);
  // A single letter before the colon is a drive and not a URL scheme, so the argument counts as a
  // path.
  EXPECT_EQ(local_path_from_argument("C:\\p.png"), std::filesystem::path("C:\\p.png"));
  EXPECT_EQ(local_path_from_argument(""), std::filesystem::path());

  // The first argument is the program and stays as it is. "../y.png" joined to "/w" is normalised
  // to "/y.png", without the files having to exist.
  auto resolved = resolve_handover_paths({"/w", {"rel/prog", "x.png", "../y.png", "/abs", "-h", "a://b", ""}});
  EXPECT_THAT(resolved.args, ElementsAre("rel/prog", "/w/x.png", "/y.png", "/abs", "-h", "a://b", ""));
  // Without an absolute working folder nothing can be resolved.
  auto unresolved = resolve_handover_paths({"", {"p", "x.png"}});
  EXPECT_THAT(unresolved.args, ElementsAre("p", "x.png"));
}

}  // namespace
}  // namespace tessaran::platform
