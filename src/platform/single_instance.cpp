/*
 * Lets one process per set of paths be the primary and makes later starts pass it their working
 * folder and arguments over a Unix socket. A file lock decides the role: acquire_single_instance
 * either gets the lock and listens, or connects to the socket of the process holding it. A
 * secondary sends one length-prefixed frame and blocks for a one-byte answer. The primary's
 * listener thread reads the frame, makes relative path arguments absolute, runs the callback and
 * answers once the callback's reply function was called. Socket and lock belong together: the
 * socket file is created and removed while the lock is held.
 */
#include "platform/single_instance.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/app_dirs.h"
#include "base/log/log.h"
#include "base/os_error.h"
#include "base/reply.h"
#include "base/system_call.h"
#include "base/threads.h"

namespace tessaran::platform {
namespace {

constexpr std::string_view kTarget = "tessaran_desktop_lib::single_instance";
// Both magics must have the same length, because read_handover reads a header of kMagic.size() + 4
// bytes before it knows which one arrived.
constexpr std::string_view kMagic = "TSI1";
constexpr std::string_view kMagicWithToken = "TSI2";
constexpr std::uint8_t kHandledReply = 1;
// One deadline for reading a whole hand-over: a peer that connects and then says
// nothing, or trickles, must not hold the listener for long.
constexpr auto kPeerReadTime = std::chrono::seconds(5);
// How long the running instance gives its main thread to handle a hand-over.
constexpr auto kHandleTime = std::chrono::seconds(30);
// How soon a wait for the hand-over sees the listener stop.
constexpr auto kStopSlice = std::chrono::milliseconds(50);
// How long a second start waits for the running instance's answer (sending and
// handling together).
constexpr auto kReplyTime = kPeerReadTime + kHandleTime + std::chrono::seconds(5);
// Between taking the lock and listening the primary needs a moment; a second start
// arriving then waits for it rather than starting a second instance.
constexpr int kConnectAttempts = 100;
// With 100 attempts of 50 ms each, a start that can neither lock nor connect gives up after about
// 5 seconds.
constexpr auto kConnectPause = std::chrono::milliseconds(50);

// Owns one file descriptor, with -1 meaning none. It can be moved but not copied, so a descriptor
// is closed once, and an early return in the functions below closes what they had opened.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership without closing; the caller must close the descriptor from then on.
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Writes the most significant byte first, whatever the machine's byte order: 258 becomes 00 00 01
// 02. take_u32 reads the same order.
void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// Consumes four bytes from the front of `in`. With fewer than four left it returns nothing and
// leaves `in` as it was.
std::optional<std::uint32_t> take_u32(std::string_view& in) {
  if (in.size() < 4) return std::nullopt;
  std::uint32_t value = 0;
  // The cast to unsigned char matters: a plain char of 0x80 or more could be sign-extended and
  // would set the higher bits of the value.
  for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(in[i]);
  in.remove_prefix(4);
  return value;
}

// A folder only this user can enter, or the reason it is not one.
Result<void> check_private_folder(const std::filesystem::path& folder) {
  struct stat info {};
  // lstat does not follow a symbolic link, so a link is refused as "not a folder" even when it
  // points to a private one.
  if (auto found = sys::checked(::lstat(folder.c_str(), &info)); !found) {
    return fail(fmt::format("{}: {}", folder.string(), os_error_text(found.error())));
  }
  if (!S_ISDIR(info.st_mode)) return fail(fmt::format("{} is not a folder", folder.string()));
  if (info.st_uid != ::geteuid()) return fail(fmt::format("{} belongs to another user", folder.string()));
  // Mask 077 covers all group and other bits: mode 0700 passes, while 0750 leaves 050 and is
  // refused.
  if ((info.st_mode & 077) != 0) return fail(fmt::format("{} is open to other users", folder.string()));
  return {};
}

// Builds the address used for both bind and connect. A path that does not fit is an error rather
// than being cut, since a shortened path would name a different socket.
Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // The comparison is >= because the terminating zero needs a byte too; the memcpy below copies
  // size() + 1 bytes.
  if (text.size() >= sizeof(address.sun_path)) {
    return fail(fmt::format("The single-instance socket path {} is too long", text));
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// send may accept just part of the bytes, so the loop drops what was taken and sends the rest. On
// failure some bytes may already have reached the peer.
Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an ordinary error; without it, SIGPIPE would by
    // default end the process.
    auto sent = sys::retrying([&] { return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); });
    if (!sent) return fail(os_error_text(sent.error()));
    bytes.remove_prefix(static_cast<std::size_t>(*sent));
  }
  return {};
}

using Deadline = std::chrono::steady_clock::time_point;

// Reads `count` bytes, all of them before `deadline`: a peer trickling bytes gets no
// more time than one that sends nothing.
Result<std::string> read_exactly(int fd, std::size_t count, Deadline deadline) {
  std::string out(count, '\0');
  std::size_t have = 0;
  while (have < count) {
    // The remaining time is computed anew on each round, so interruptions and small reads use up
    // the same budget. The cast rounds down, so a remainder under one millisecond counts as timed
    // out.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("timed out");
    pollfd wait{fd, POLLIN, 0};
    // poll takes an int, so a very distant deadline is clamped; the loop would then simply poll
    // again.
    auto ready = sys::checked(::poll(&wait, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT32_MAX))));
    if (!ready) {
      if (ready.error() == std::errc::interrupted) continue;
      return fail(os_error_text(ready.error()));
    }
    if (*ready == 0) return fail("timed out");
    // MSG_DONTWAIT keeps recv from blocking past the deadline if the socket turns out to have
    // nothing after all; the loop then goes back to poll.
    auto got = sys::checked(::recv(fd, out.data() + have, count - have, MSG_DONTWAIT));
    if (!got) {
      if (got.error() == std::errc::interrupted || sys::would_block(got.error())) continue;
      return fail(os_error_text(got.error()));
    }
    // Zero from recv means the peer closed its end. count - have is above zero here, so it cannot
    // mean an empty request.
    if (*got == 0) return fail("the connection closed early");
    have += static_cast<std::size_t>(*got);
  }
  return out;
}

// Asks the kernel for the peer's user instead of trusting anything the peer sends. If the lookup
// fails, the answer is no.
bool peer_is_same_user(int fd) {
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
  return credentials.uid == ::geteuid();
}

// Reads header and payload against one shared deadline, so a slow header leaves less time for the
// payload.
Result<Handover> read_handover(int fd, Deadline deadline) {
  auto header = read_exactly(fd, kMagic.size() + 4, deadline);
  if (!header) return fail(header.error());
  std::string_view view(*header);
  const std::string_view magic = view.substr(0, kMagic.size());
  if (magic != kMagic && magic != kMagicWithToken) return fail("not a hand-over");
  view.remove_prefix(kMagic.size());
  // The header has exactly 8 bytes and 4 were just removed, so take_u32 has its 4 bytes and the
  // result can be dereferenced unchecked.
  const auto length = take_u32(view);
  // Must come before read_exactly, which allocates the full length up front; otherwise a peer's
  // header could demand up to 4 GiB.
  if (*length > kMaxHandoverBytes) return fail(fmt::format("a hand-over of {} bytes is too large", *length));
  auto payload = read_exactly(fd, *length, deadline);
  if (!payload) return fail(payload.error());
  auto handover = decode_handover_payload(*payload);
  // A decoding error is returned here as well, whichever magic was sent, so the lines below have a
  // valid hand-over.
  if (!handover || magic == kMagic) return handover;
  // "TSI2": the token travels as the first argument's slot.
  if (handover->args.empty()) return fail("the hand-over has no activation token");
  handover->activation_token = std::move(handover->args.front());
  handover->args.erase(handover->args.begin());
  return handover;
}

}  // namespace

// --- framing ---

std::string encode_handover(const Handover& handover) {
  const bool token = !handover.activation_token.empty();
  std::string payload;
  // The working folder is always counted, the token when there is one: three arguments give 4
  // without a token and 5 with it.
  put_u32(payload, static_cast<std::uint32_t>(handover.args.size() + (token ? 2 : 1)));
  auto put_item = [&](const std::string& item) {
    put_u32(payload, static_cast<std::uint32_t>(item.size()));
    payload += item;
  };
  put_item(handover.cwd);
  // The token must directly follow the working folder, because read_handover takes it from the
  // first argument's place.
  if (token) put_item(handover.activation_token);
  for (const auto& arg : handover.args) put_item(arg);
  std::string frame(token ? kMagicWithToken : kMagic);
  put_u32(frame, static_cast<std::uint32_t>(payload.size()));
  return frame + payload;
}

// Takes the payload without the 8-byte header and knows nothing of tokens: the first item becomes
// cwd, all others become args. The whole payload must be used up exactly, or decoding fails.
Result<Handover> decode_handover_payload(std::string_view payload) {
  auto count = take_u32(payload);
  if (!count || *count == 0) return fail("the hand-over has no working folder");
  // Each item needs at least its length, so a count beyond that is a lie.
  if (*count > payload.size() / 4) return fail("the hand-over is truncated");
  std::vector<std::string> items;
  // The count comes from the peer; the check above bounds it by the bytes really received, so this
  // cannot reserve an arbitrary amount.
  items.reserve(*count);
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto length = take_u32(payload);
    // Compares with what remains after the length field was taken, so substr and remove_prefix
    // stay within the payload. A length of zero is valid and gives an empty item.
    if (!length || *length > payload.size()) return fail("the hand-over is truncated");
    items.emplace_back(payload.substr(0, *length));
    payload.remove_prefix(*length);
  }
  if (!payload.empty()) return fail("the hand-over has trailing bytes");
  Handover handover;
  handover.cwd = std::move(items.front());
  handover.args.assign(std::make_move_iterator(items.begin() + 1), std::make_move_iterator(items.end()));
  return handover;
}

// The first variable that is set and not empty wins. With neither, the result is empty and
// encode_handover picks the frame without a token.
std::string launch_activation_token() {
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    if (const char* value = std::getenv(name); value != nullptr && value[0] != '\0') return value;
  }
  return {};
}

std::optional<std::filesystem::path> local_path_from_argument(std::string_view argument) {
  if (!argument.empty() && argument.front() == '-') return std::nullopt;
  if (argument.find("://") != std::string_view::npos) return std::nullopt;
  return std::filesystem::path(std::string(argument));
}

// Needed because the primary's own working folder may differ from that of the second start. With
// cwd "/home/u/docs", "../a.txt" becomes "/home/u/a.txt". If cwd is not absolute, the arguments
// stay as they are.
Handover resolve_handover_paths(Handover handover) {
  const std::filesystem::path cwd(handover.cwd);
  if (!cwd.is_absolute()) return handover;
  // Starts at 1, so the first argument is passed on unchanged.
  for (std::size_t i = 1; i < handover.args.size(); ++i) {
    auto& arg = handover.args[i];
    auto path = local_path_from_argument(arg);
    // An empty argument stays empty: it names nothing, and cwd itself is no file to open.
    if (!path || path->empty() || path->is_absolute()) continue;
    // lexically_normal works on the text only: the file need not exist, and symbolic links are not
    // resolved when ".." is folded away.
    arg = (cwd / *path).lexically_normal().string();
  }
  return handover;
}

// --- paths ---

namespace {

// "<base>/<identifier>/instance", created 0700 when missing and used only when private.
Result<std::filesystem::path> private_folder_under(const std::filesystem::path& base, std::string_view identifier) {
  const std::filesystem::path app_folder = base / std::string(identifier);
  if (auto made = app_dirs::make_private_dir(app_folder); !made) return fail(made.error());
  const std::filesystem::path folder = app_folder / "instance";
  // An existing entry is accepted here because check_private_folder below decides whether it is a
  // private folder of this user.
  if (auto made = sys::checked(::mkdir(folder.c_str(), 0700)); !made && made.error() != std::errc::file_exists) {
    return fail(fmt::format("Could not create {}: {}", folder.string(), os_error_text(made.error())));
  }
  if (auto checked = check_private_folder(folder); !checked) return fail(checked.error());
  return folder;
}

// An absolute folder from the environment, or HOME with `fallback` under it.
std::optional<std::filesystem::path> home_based(const char* variable, const char* fallback) {
  // A relative value is ignored as if the variable were unset, and HOME is tried next.
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') return value;
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return std::filesystem::path(home) / fallback;
  }
  return std::nullopt;
}

}  // namespace

// Two starts meet only if they compute the same paths, so the result depends on nothing but the
// identifier, the environment and the state of the folders. XDG_RUNTIME_DIR is preferred.
// Otherwise, with HOME=/home/u, no XDG variables and identifier "app", the socket is
// /home/u/.local/state/app/instance/si.
Result<SingleInstancePaths> single_instance_paths(std::string_view identifier) {
  // The identifier becomes part of a file or folder name: a slash would lead into another folder,
  // and a leading dot would also allow "." and "..".
  if (identifier.empty() || identifier.find('/') != std::string_view::npos || identifier.front() == '.') {
    return fail(fmt::format("The identifier {} cannot name a single-instance socket", identifier));
  }
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    const std::filesystem::path folder = runtime;
    const std::string base = fmt::format("{}-si", identifier);
    SingleInstancePaths paths{folder, folder / base, folder / (base + ".lock")};
    // If the runtime folder is not private or the path is too long for a socket, the search moves
    // on to the home folders without recording a reason.
    if (check_private_folder(folder) && socket_address(paths.socket)) return paths;
  }
  // Never a shared folder such as /tmp, where another user could take the name first:
  // a private folder under this user's own state or cache folder.
  std::vector<std::string> reasons;
  for (auto [variable, fallback] :
       {std::pair{"XDG_STATE_HOME", ".local/state"}, std::pair{"XDG_CACHE_HOME", ".cache"}}) {
    const auto base = home_based(variable, fallback);
    if (!base) continue;
    auto folder = private_folder_under(*base, identifier);
    if (!folder) {
      reasons.push_back(folder.error());
      continue;
    }
    SingleInstancePaths paths{*folder, *folder / "si", *folder / "si.lock"};
    if (auto address = socket_address(paths.socket); !address) {
      reasons.push_back(address.error());
      continue;
    }
    return paths;
  }
  // Reached with no reasons only when neither variable nor HOME gave an absolute folder; a folder
  // that was tried and rejected has left its reason.
  if (reasons.empty()) reasons.emplace_back("no home folder");
  return fail(fmt::format("No private folder for the single-instance socket: {}", fmt::join(reasons, "; ")));
}

// --- primary ---

struct PrimaryInstance::Impl {
  SingleInstancePaths paths;
  // Closing this descriptor gives up the flock, so it must stay open as long as this process is
  // the primary.
  Fd lock;
  Fd listener;
  // The two ends of a pipe: serve polls the read end, and the destructor writes a byte to the
  // other to wake it.
  Fd stop_read;
  Fd stop_write;
  std::optional<threads::NamedThread<void>> thread;
  std::atomic<bool> stopping{false};

  // Waits until `handled` was called, the listener stops, the callback dropped `handled`
  // uncalled, or the time is up.
  bool wait_handled(const reply::Receiver<bool>& handled) {
    const auto deadline = std::chrono::steady_clock::now() + kHandleTime;
    while (true) {
      // An answer already given counts, even once the listener stops.
      const auto now = std::chrono::steady_clock::now();
      // Fixed before the last look at the receiver: once over is true, the wait has zero length
      // but still picks up an answer that is already there.
      const bool over = stopping.load() || now >= deadline;
      // In slices, so that a stopping listener is seen soon.
      auto answer = handled.wait_for(over ? std::chrono::steady_clock::duration::zero()
                                          : std::min<std::chrono::steady_clock::duration>(deadline - now, kStopSlice));
      if (answer) return true;
      // An ordinary slice running out just loops; a dropped sender ends the wait at once, since no
      // answer can come any more.
      if (over || answer.error() == reply::NoReply::SenderGone) return false;
    }
  }

  // Runs on the listener thread and serves one peer at a time; others wait in the socket's
  // backlog. A failed peer is logged and skipped, and its connection closes as `peer` leaves
  // scope, so a waiting second start sees an early end instead of sitting out kReplyTime.
  void serve(const Callback& callback) {
    while (true) {
      pollfd fds[2] = {{listener.get(), POLLIN, 0}, {stop_read.get(), POLLIN, 0}};
      if (auto ready = sys::checked(::poll(fds, 2, -1)); !ready) {
        if (ready.error() == std::errc::interrupted) continue;
        log::warn(kTarget, "single-instance: could not wait for a second start: {}", os_error_text(ready.error()));
        return;
      }
      // Checked before accepting, so a stop wins over a second start that is waiting at the same
      // moment. Any event counts, including an error or hang-up on the pipe.
      if (fds[1].revents != 0) return;
      Fd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!peer) continue;
      if (!peer_is_same_user(peer.get())) {
        log::warn(kTarget, "single-instance: refused a hand-over from another user");
        continue;
      }
      auto handover = read_handover(peer.get(), std::chrono::steady_clock::now() + kPeerReadTime);
      if (!handover) {
        log::warn(kTarget, "single-instance: dropped a hand-over: {}", handover.error());
        continue;
      }
      auto [sender, handled] = reply::channel<bool>();
      // The callback runs on this thread but may keep the reply function and call it later from
      // another one. Dropping it without a call counts as not handled.
      callback(resolve_handover_paths(std::move(*handover)), [sender = std::move(sender)] { sender.send(true); });
      // The second start is told only once its hand-over was handled.
      if (!wait_handled(handled)) {
        log::warn(kTarget, "single-instance: a hand-over was not handled in time");
        continue;
      }
      const char reply = static_cast<char>(kHandledReply);
      (void)write_all(peer.get(), std::string_view(&reply, 1));
    }
  }
};

PrimaryInstance::PrimaryInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Stops the listener before anything it uses goes away. Both signals are needed: `stopping` ends a
// wait for the callback's answer, the pipe byte ends the poll that has no timeout. A peer being
// read at that moment can delay the join until its deadline.
PrimaryInstance::~PrimaryInstance() {
  impl_->stopping = true;
  if (impl_->thread) {
    const char stop = 1;
    (void)!::write(impl_->stop_write.get(), &stop, 1);
    (void)impl_->thread->join();
  }
  // The socket goes while the lock is still held, so no newer primary's socket is removed.
  ::unlink(impl_->paths.socket.c_str());
  impl_->listener.reset();
  // The lock file itself stays on disk. If it were removed, one process could hold the lock on the
  // old file while another locks a new file of the same name.
  impl_->lock.reset();
}

// Second starts may connect before this call: the socket has been listening since
// acquire_single_instance, so they queue and are served once the thread runs.
Result<void> PrimaryInstance::start_listening(Callback callback) {
  if (impl_->thread) return fail("The single-instance listener is already running");
  int pipe_fds[2];
  if (auto made = sys::checked(::pipe2(pipe_fds, O_CLOEXEC)); !made) return fail(os_error_text(made.error()));
  impl_->stop_read = Fd(pipe_fds[0]);
  impl_->stop_write = Fd(pipe_fds[1]);
  // The thread gets a plain pointer to Impl, which stays valid because the destructor joins the
  // thread before Impl is freed.
  auto thread = threads::spawn_named_thread(
      "single-instance", [impl = impl_.get(), callback = std::move(callback)] { impl->serve(callback); });
  if (!thread) return fail(thread.error());
  // Set only after the spawn succeeded, so after a failure the destructor has nothing to join and
  // the call can be repeated.
  impl_->thread.emplace(std::move(*thread));
  return {};
}

// --- secondary ---

SecondaryInstance::SecondaryInstance(int connected_socket) : socket_(connected_socket) {}
SecondaryInstance::SecondaryInstance(SecondaryInstance&& other) noexcept : socket_(std::exchange(other.socket_, -1)) {}
SecondaryInstance& SecondaryInstance::operator=(SecondaryInstance&& other) noexcept {
  if (this != &other) {
    if (socket_ >= 0) ::close(socket_);
    socket_ = std::exchange(other.socket_, -1);
  }
  return *this;
}
SecondaryInstance::~SecondaryInstance() {
  if (socket_ >= 0) ::close(socket_);
}

// Good for one hand-over per connection, as serve closes its end after each one. Blocks until the
// primary confirms, the connection closes or the time is up; reading the answer may take 5 + 30 +
// 5 = 40 seconds.
Result<void> SecondaryInstance::hand_over(const Handover& handover) {
  if (socket_ < 0) return fail("The running instance is not connected");
  const std::string frame = encode_handover(handover);
  // Same limit as in read_handover, applied to the whole frame: the payload maximum plus the 8
  // header bytes. Failing here gives a clear error before anything is sent.
  if (frame.size() > kMaxHandoverBytes + kMagic.size() + 4) return fail("The arguments are too long to hand over");
  if (auto sent = write_all(socket_, frame); !sent) {
    return fail(fmt::format("Could not hand the arguments over: {}", sent.error()));
  }
  auto reply = read_exactly(socket_, 1, std::chrono::steady_clock::now() + kReplyTime);
  // Success needs this exact byte. An early close or a timeout is reported as a failure, although
  // the primary may have received the arguments.
  if (!reply || static_cast<std::uint8_t>((*reply)[0]) != kHandledReply) {
    return fail(fmt::format("The running instance did not confirm the hand-over: {}",
                            reply ? "unexpected answer" : reply.error()));
  }
  return {};
}

// --- acquiring ---

namespace {
// Function-local statics are created on first use, so the claim can be stored even while other
// static objects are still being set up.
std::mutex& early_claim_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::unique_ptr<PrimaryInstance>& early_claim() {
  static std::unique_ptr<PrimaryInstance> claim;
  return claim;
}
}  // namespace

// Parks the primary until take_early_claim collects it. A claim already parked is destroyed, which
// also releases its socket and lock.
void keep_early_claim(std::unique_ptr<PrimaryInstance> primary) {
  std::lock_guard lock(early_claim_mutex());
  early_claim() = std::move(primary);
}

std::unique_ptr<PrimaryInstance> take_early_claim() {
  std::lock_guard lock(early_claim_mutex());
  // Moving out leaves a null pointer behind, so a second call, or one without a stored claim,
  // returns null.
  return std::move(early_claim());
}

// Tries the lock first and the connection second in each round. If the running instance ends
// meanwhile, a later round gets the lock and this process becomes the primary instead of failing.
Result<SingleInstance> acquire_single_instance(const SingleInstancePaths& paths) {
  auto address = socket_address(paths.socket);
  if (!address) return fail(address.error());
  // O_CLOEXEC keeps a program started later from inheriting the descriptor and holding the lock
  // after this process ended. O_NOFOLLOW refuses a symbolic link in place of the lock file.
  auto opened = sys::checked(::open(paths.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!opened) return fail(fmt::format("Could not open {}: {}", paths.lock.string(), os_error_text(opened.error())));
  Fd lock(*opened);

  for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
    // LOCK_NB makes a held lock return at once, which leads to the connection attempt below
    // instead of blocking until the other instance ends.
    auto locked = sys::checked(::flock(lock.get(), LOCK_EX | LOCK_NB));
    if (locked) {
      // We hold the lock, so any socket file left is from an instance that ended.
      ::unlink(paths.socket.c_str());
      auto made = sys::checked(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (!made) return fail(os_error_text(made.error()));
      Fd listener(*made);
      auto listening =
          sys::checked(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)));
      // Listening starts before the primary is returned, so second starts can connect while the
      // program is still starting up.
      if (listening) listening = sys::checked(::listen(listener.get(), 16));
      if (!listening) {
        return fail(fmt::format("Could not listen on {}: {}", paths.socket.string(), os_error_text(listening.error())));
      }
      auto impl = std::make_unique<PrimaryInstance::Impl>();
      impl->paths = paths;
      impl->lock = std::move(lock);
      impl->listener = std::move(listener);
      return SingleInstance{std::make_unique<PrimaryInstance>(std::move(impl))};
    }
    // A held lock or an interrupted call goes on to the connection attempt; other errors would not
    // pass with waiting and end the search.
    if (!sys::would_block(locked.error()) && locked.error() != std::errc::interrupted) {
      return fail(fmt::format("Could not lock {}: {}", paths.lock.string(), os_error_text(locked.error())));
    }
    auto connecting = sys::checked(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!connecting) return fail(os_error_text(connecting.error()));
    // A fresh socket is made for each attempt, and a failed one closes at the end of the round.
    Fd client(*connecting);
    if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) == 0) {
      return SingleInstance{SecondaryInstance(client.release())};
    }
    // The running instance is between locking and listening, or just ending.
    std::this_thread::sleep_for(kConnectPause);
  }
  return fail("Another instance holds the lock but does not answer");
}

// Makes a single attempt and neither takes the lock nor creates files, so it cannot turn this
// process into the primary. An empty result does not prove that no instance runs.
std::optional<SecondaryInstance> connect_to_running_instance(const SingleInstancePaths& paths) {
  auto address = socket_address(paths.socket);
  if (!address) return std::nullopt;
  // The folder is private to this user, so whatever listens there is this user's.
  Fd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!client) return std::nullopt;
  // Refused or missing: no instance runs, or it is just starting or ending; the
  // program's own acquire waits that out.
  if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0) {
    return std::nullopt;
  }
  return SecondaryInstance(client.release());
}

}  // namespace tessaran::platform
