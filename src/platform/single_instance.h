#pragma once

// One running instance per user: the first start holds a lock file and listens on
// a Unix socket in a private runtime folder; a later start hands its working folder
// and arguments over the socket, waits until the running instance has handled them,
// and exits 0.
//
//   auto paths = single_instance_paths(kAppIdentifier);
//   auto acquired = acquire_single_instance(*paths);
//   if (auto* second = std::get_if<SecondaryInstance>(&*acquired)) {
//     (void)second->hand_over(Handover{cwd, args});  // then exit 0
//   } else {
//     auto& primary = std::get<std::unique_ptr<PrimaryInstance>>(*acquired);
//     primary->start_listening([&](Handover h, PrimaryInstance::Handled done) {
//       post_to_main([=] { on_single_instance(app, h); done(); });
//     });
//   }
//
// Arguments travel length-prefixed, so any byte, "|" included, survives.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace tessaran::platform {

struct SingleInstancePaths {
  std::filesystem::path folder;  // private to this user (0700)
  std::filesystem::path socket;
  std::filesystem::path lock;
};

// `$XDG_RUNTIME_DIR` when it is a private folder of this user; otherwise the private
// folder "<identifier>/instance" (0700) under the user's state folder
// (`$XDG_STATE_HOME`, ~/.local/state) or cache folder (`$XDG_CACHE_HOME`, ~/.cache).
// Fails when there is no such folder: the caller then runs without single instance.
Result<SingleInstancePaths> single_instance_paths(std::string_view identifier);

// What a second start hands over: its working folder and its arguments, program
// path first.
struct Handover {
  std::string cwd;
  std::vector<std::string> args;
  // The second start's launch token (XDG_ACTIVATION_TOKEN, or DESKTOP_STARTUP_ID on X11):
  // with it the running instance's window may come forward. Empty: none.
  std::string activation_token = {};
  bool operator==(const Handover&) const = default;
};

// This process's launch token from its environment (XDG_ACTIVATION_TOKEN first, then
// DESKTOP_STARTUP_ID); empty when it has none. Read it before the toolkit opens the
// display, which takes the variables away.
std::string launch_activation_token();

// The largest hand-over accepted, so a peer cannot make the instance buffer without end.
inline constexpr std::size_t kMaxHandoverBytes = 1024 * 1024;

// "TSI1", then the payload length (u32, big-endian), then the payload: the number of
// items (u32) and each item as length (u32) and bytes; the first item is the cwd. With an
// activation token the frame is "TSI2" and the token is the item after the cwd; a start
// without one still speaks "TSI1", which every running instance reads.
std::string encode_handover(const Handover& handover);
Result<Handover> decode_handover_payload(std::string_view payload);

// A launch argument that names a local file: one not starting with "-" and without
// "://" anywhere. An empty argument is an (empty) local path.
std::optional<std::filesystem::path> local_path_from_argument(std::string_view argument);

// Relative local paths among the arguments (not the program path) made absolute
// against the second start's working folder; everything else unchanged.
Handover resolve_handover_paths(Handover handover);

class PrimaryInstance {
 public:
  // Called on any thread once the hand-over was handled.
  using Handled = std::function<void()>;
  using Callback = std::function<void(Handover, Handled)>;
  ~PrimaryInstance();
  PrimaryInstance(const PrimaryInstance&) = delete;
  PrimaryInstance& operator=(const PrimaryInstance&) = delete;

  // Serves hand-overs one at a time on a thread of its own. Each reaches `callback`
  // with its relative paths resolved, only from a peer of this same user, once read
  // whole within one deadline; the second start is answered once `Handled` was called
  // (within a time limit; otherwise it gets no confirmation).
  Result<void> start_listening(Callback callback);

  struct Impl;
  explicit PrimaryInstance(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

class SecondaryInstance {
 public:
  explicit SecondaryInstance(int connected_socket);
  SecondaryInstance(SecondaryInstance&& other) noexcept;
  SecondaryInstance& operator=(SecondaryInstance&& other) noexcept;
  ~SecondaryInstance();

  // Sends the hand-over and waits until the running instance has handled it.
  Result<void> hand_over(const Handover& handover);

 private:
  int socket_ = -1;
};

using SingleInstance = std::variant<std::unique_ptr<PrimaryInstance>, SecondaryInstance>;

// Takes the lock (this start is the primary; a socket left by a crashed instance
// is replaced) or connects to the running instance (this start is secondary).
Result<SingleInstance> acquire_single_instance(const SingleInstancePaths& paths);

// The running instance, connected, for a start that claims nothing itself (the
// launcher): none when no instance listens on the socket, and the start then runs the
// program, whose acquire settles which start is the first.
std::optional<SecondaryInstance> connect_to_running_instance(const SingleInstancePaths& paths);

// A start settles single instance before its desktop exists, so that a second start
// hands over without starting the toolkit. The claim it made is kept here until the
// desktop's own acquire takes it (once; none when no claim was kept).
void keep_early_claim(std::unique_ptr<PrimaryInstance> primary);
std::unique_ptr<PrimaryInstance> take_early_claim();

}  // namespace tessaran::platform
