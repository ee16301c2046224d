#include "crash/crash_capture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/app_dirs.h"
#include "base/fs/file_system.h"
#include "base/json_depth.h"
#include "base/lifecycle.h"
#include "base/log/log.h"
#include "base/system_call.h"
#include "base/threads.h"

namespace tessaran::crash {
namespace {

constexpr std::string_view kTarget = "tessaran_desktop_lib::crash_reporting";
constexpr std::size_t kMaxCrashFileBytes = 8 * 1024 * 1024;

constexpr std::string_view kTimestampMark = "\"@@crash-timestamp@@\"";
constexpr std::string_view kPhaseMark = "\"@@crash-phase@@\"";
constexpr std::string_view kPopupMark = "\"@@crash-popup@@\"";
constexpr std::string_view kStackMark = "\"@@crash-stack@@\"";

enum class Slot : std::uint8_t { End, Timestamp, Phase, Popup, Stack };

// One envelope cut at the places the handler fills in: literal[i], then slot[i].
struct PreparedEnvelope {
  std::vector<std::string> literals;
  std::vector<Slot> slots;
};

struct FatalSignal {
  int number;
  const char* name;
  const char* text;
};

constexpr std::array<FatalSignal, 5> kFatalSignals = {{
    {SIGSEGV, "SIGSEGV", "Segmentation fault"},
    {SIGABRT, "SIGABRT", "Aborted"},
    {SIGBUS, "SIGBUS", "Bus error"},
    {SIGFPE, "SIGFPE", "Floating point exception"},
    {SIGILL, "SIGILL", "Illegal instruction"},
}};

// Everything the signal handler reads; built before, never changed once published.
struct Prepared {
  std::string path;
  std::array<PreparedEnvelope, kFatalSignals.size()> envelopes;
};

std::atomic<const Prepared*> g_prepared{nullptr};
std::atomic<bool> g_handling{false};
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<const Prepared*>::is_always_lock_free);

std::mutex g_install_mutex;
std::shared_ptr<CrashClient> g_client;  // guarded by g_install_mutex
std::filesystem::path g_path;           // guarded by g_install_mutex
std::terminate_handler g_previous_terminate = nullptr;
bool g_handlers_installed = false;  // guarded by g_install_mutex

alignas(16) char g_alt_stack[64 * 1024];

// The frames of the crashing thread, innermost first: filled by the handler only.
constexpr std::size_t kMaxSignalFrames = 128;
std::array<std::uint64_t, kMaxSignalFrames> g_signal_frames{};
std::size_t g_signal_frame_count = 0;

// ---- async-signal-safe pieces -------------------------------------------

void write_all(int fd, const char* data, std::size_t size) noexcept { (void)sys::write_fully(fd, data, size); }

void write_text(int fd, std::string_view text) noexcept { write_all(fd, text.data(), text.size()); }

// Seconds since the epoch with milliseconds, without any libc formatting.
void write_timestamp(int fd) noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  char digits[32];
  int length = 0;
  unsigned long long seconds = now.tv_sec > 0 ? static_cast<unsigned long long>(now.tv_sec) : 0;
  do {
    digits[length++] = static_cast<char>('0' + seconds % 10);
    seconds /= 10;
  } while (seconds > 0 && length < 20);
  char out[40];
  int pos = 0;
  while (length > 0) out[pos++] = digits[--length];
  const long millis = now.tv_nsec / 1000000;
  out[pos++] = '.';
  out[pos++] = static_cast<char>('0' + (millis / 100) % 10);
  out[pos++] = static_cast<char>('0' + (millis / 10) % 10);
  out[pos++] = static_cast<char>('0' + millis % 10);
  write_all(fd, out, static_cast<std::size_t>(pos));
}

void write_hex(int fd, std::uint64_t value) noexcept {
  char out[2 + 16];
  out[0] = '0';
  out[1] = 'x';
  char digits[16];
  int length = 0;
  do {
    digits[length++] = "0123456789abcdef"[value & 0xF];
    value >>= 4;
  } while (value != 0);
  int pos = 2;
  while (length > 0) out[pos++] = digits[--length];
  write_all(fd, out, static_cast<std::size_t>(pos));
}

// Copies `size` bytes at `address` of our own memory; false where nothing is mapped
// (the kernel answers EFAULT instead of raising a second fault in the handler).
bool read_own_memory(std::uint64_t address, void* out, std::size_t size) noexcept {
  iovec local{out, size};
  iovec remote{reinterpret_cast<void*>(address), size};
  return ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

// The return addresses along the frame-pointer chain from `frame`, while each frame
// lies above the last on the stack.
void walk_frame_pointers(std::uint64_t frame) noexcept {
  while (g_signal_frame_count < kMaxSignalFrames && frame != 0 && frame % sizeof(std::uint64_t) == 0) {
    std::uint64_t record[2] = {};  // the caller's frame pointer, then the return address
    if (!read_own_memory(frame, record, sizeof record) || record[1] == 0) break;
    g_signal_frames[g_signal_frame_count++] = record[1];
    if (record[0] <= frame) break;
    frame = record[0];
  }
}

#if defined(__x86_64__)
constexpr int kFramePointerRegister = 6;  // rbp in the DWARF numbering
#elif defined(__aarch64__)
constexpr int kFramePointerRegister = 29;
#else
constexpr int kFramePointerRegister = -1;
#endif

struct UnwindWalk {
  std::uint64_t faulting_pc = 0;
  bool reached_fault = false;
  std::uint64_t last_frame_pointer = 0;
};

// One frame of the unwinder's walk. The frames of the handler and the signal
// trampoline come first; the interrupted code starts at the faulting instruction.
_Unwind_Reason_Code take_unwound_frame(_Unwind_Context* context, void* data) noexcept {
  auto& walk = *static_cast<UnwindWalk*>(data);
  int before_instruction = 0;
  const auto pc = static_cast<std::uint64_t>(_Unwind_GetIPInfo(context, &before_instruction));
  if (pc == 0) return _URC_END_OF_STACK;
  if (!walk.reached_fault) {
    if (pc != walk.faulting_pc || before_instruction == 0) return _URC_NO_REASON;
    walk.reached_fault = true;
  }
  if (g_signal_frame_count == kMaxSignalFrames) return _URC_END_OF_STACK;
  g_signal_frames[g_signal_frame_count++] = pc;
  if constexpr (kFramePointerRegister >= 0) {
    walk.last_frame_pointer = static_cast<std::uint64_t>(_Unwind_GetGR(context, kFramePointerRegister));
  }
  return _URC_NO_REASON;
}

// The faulting instruction from the signal context, then the callers as the
// libraries' unwind tables give them. Where the tables end early (code without
// them, such as generated code) the frame-pointer chain goes on from there; the
// outermost frame has a zero frame pointer, so nothing is added past the real end.
// Where the unwinder cannot cross the signal frame at all, the chain alone.
void walk_signal_stack(const void* context) noexcept {
  g_signal_frame_count = 0;
  if (context == nullptr) return;
  const auto* user = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  const std::uint64_t pc = static_cast<std::uint64_t>(user->uc_mcontext.gregs[REG_RIP]);
  const std::uint64_t frame = static_cast<std::uint64_t>(user->uc_mcontext.gregs[REG_RBP]);
#elif defined(__aarch64__)
  const std::uint64_t pc = user->uc_mcontext.pc;
  const std::uint64_t frame = user->uc_mcontext.regs[29];
#else
  (void)user;
  return;
#endif
  UnwindWalk walk;
  walk.faulting_pc = pc;
  _Unwind_Backtrace(take_unwound_frame, &walk);
  if (walk.reached_fault) {
    walk_frame_pointers(walk.last_frame_pointer);
    return;
  }
  g_signal_frame_count = 0;
  g_signal_frames[g_signal_frame_count++] = pc;
  walk_frame_pointers(frame);
}

// The unwinder's symbols are bound lazily: one walk at install binds them, so the
// handler's walk never enters the dynamic linker. The walk itself allocates nothing
// and finds the tables through the loader's lock-free lookup (_dl_find_object).
void prepare_unwinder() noexcept {
  _Unwind_Backtrace([](_Unwind_Context*, void*) noexcept { return _URC_NO_REASON; }, nullptr);
}

// The stack trace as the protocol lists it: outermost frame first.
void write_signal_stack(int fd) noexcept {
  write_text(fd, "{\"frames\":[");
  for (std::size_t i = g_signal_frame_count; i > 0; --i) {
    write_text(fd, i == g_signal_frame_count ? "{\"instruction_addr\":\"" : ",{\"instruction_addr\":\"");
    write_hex(fd, g_signal_frames[i - 1]);
    write_text(fd, "\"}");
  }
  write_text(fd, "]}");
}

void write_prepared(const Prepared& prepared, const PreparedEnvelope& envelope) noexcept {
  const int fd = ::open(prepared.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  for (std::size_t i = 0; i < envelope.literals.size(); ++i) {
    write_text(fd, envelope.literals[i]);
    switch (envelope.slots[i]) {
      case Slot::Timestamp:
        write_timestamp(fd);
        break;
      case Slot::Phase:
        write_text(fd, "\"");
        write_text(fd, app_phase_name(current_app_phase()));
        write_text(fd, "\"");
        break;
      case Slot::Popup:
        write_text(fd, "\"");
        write_text(fd, current_native_popup_name());
        write_text(fd, "\"");
        break;
      case Slot::Stack:
        write_signal_stack(fd);
        break;
      case Slot::End:
        break;
    }
  }
  ::close(fd);
}

extern "C" void on_fatal_signal(int number, siginfo_t*, void* context) {
  if (!g_handling.exchange(true)) {
    const Prepared* prepared = g_prepared.load(std::memory_order_acquire);
    if (prepared != nullptr) {
      walk_signal_stack(context);
      for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
        if (kFatalSignals[i].number == number) write_prepared(*prepared, prepared->envelopes[i]);
      }
    }
  }
  // SA_RESETHAND gave the signal its default action back and SA_NODEFER lets it
  // land at once: the process ends as it would have without us.
  ::raise(number);
  ::_exit(128 + number);
}

// ---- preparing ----------------------------------------------------------

PreparedEnvelope cut_envelope(const std::string& text) {
  PreparedEnvelope out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t best = std::string::npos;
    Slot slot = Slot::End;
    std::size_t mark_size = 0;
    for (auto [mark, kind] : {std::pair{kTimestampMark, Slot::Timestamp}, std::pair{kPhaseMark, Slot::Phase},
                              std::pair{kPopupMark, Slot::Popup}, std::pair{kStackMark, Slot::Stack}}) {
      const std::size_t found = text.find(mark, pos);
      if (found < best) {
        best = found;
        slot = kind;
        mark_size = mark.size();
      }
    }
    if (best == std::string::npos) {
      out.literals.push_back(text.substr(pos));
      out.slots.push_back(Slot::End);
      return out;
    }
    out.literals.push_back(text.substr(pos, best - pos));
    out.slots.push_back(slot);
    pos = best + mark_size;
  }
}

CrashEvent fatal_event_base() {
  report::ReportEvent base;
  base.level = ReportLevel::Fatal;
  report::process_hub().scope().apply_to(base);
  return crash_event_from_report(base);
}

// The envelope of a fatal signal with marks where the time, phase and popup go.
// No length in the item header: the event ends at its newline.
std::string signal_envelope_text(const CrashClient& client, const FatalSignal& signal) {
  CrashEvent event = fatal_event_base();
  CrashException exception;
  exception.type = signal.name;
  exception.value = std::string(signal.text);
  exception.mechanism = "signalhandler";
  exception.handled = false;
  event.exceptions.push_back(std::move(exception));
  event = client.complete_event(std::move(event), /*attach_stack=*/false);

  nlohmann::ordered_json json = crash_event_to_json(event);
  const std::string timestamp_mark(kTimestampMark.substr(1, kTimestampMark.size() - 2));
  json["timestamp"] = timestamp_mark;
  json["tags"]["main_thread_phase"] = std::string(kPhaseMark.substr(1, kPhaseMark.size() - 2));
  json["tags"]["native_popup"] = std::string(kPopupMark.substr(1, kPopupMark.size() - 2));
  json["exception"]["values"][0]["stacktrace"] = std::string(kStackMark.substr(1, kStackMark.size() - 2));
  nlohmann::ordered_json header = {{"event_id", event.event_id}, {"dsn", client.dsn().to_string()}};
  const auto replace = nlohmann::json::error_handler_t::replace;
  return header.dump(-1, ' ', false, replace) + "\n{\"type\":\"event\"}\n" + json.dump(-1, ' ', false, replace) + "\n";
}

Result<void> write_file_private(const std::filesystem::path& path, const std::string& bytes) {
  fs::FileSystem& files = fs::real_file_system();
  auto file = files.open(path, fs::OpenMode{O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600});
  if (!file) return fail(fmt::format("could not create {}: {}", path.string(), file.error().message()));
  (void)fs::write_all(files, *file, bytes);  // a short report is still worth sending
  return {};
}

[[noreturn]] void on_terminate() {
  if (!g_handling.exchange(true)) {
    try {
      std::string what = "std::terminate called without an active exception";
      if (std::exception_ptr current = std::current_exception()) {
        try {
          std::rethrow_exception(current);
        } catch (const std::exception& error) {
          what = error.what();
        } catch (...) {
          what = "unknown exception";
        }
      }
      std::shared_ptr<CrashClient> client;
      std::filesystem::path path;
      {
        std::unique_lock lock(g_install_mutex, std::try_to_lock);
        if (lock.owns_lock()) {
          client = g_client;
          path = g_path;
        }
      }
      if (client && !path.empty()) {
        CrashEvent event = fatal_event_base();
        CrashException exception;
        exception.type = "panic";
        exception.value = what;
        exception.mechanism = "terminate";
        exception.frames = capture_stack(1);
        event.exceptions.push_back(std::move(exception));
        event.threads.push_back(ThreadInfo{threads::current_thread_name(), true, {}});
        const Envelope envelope = client->prepare_envelope(std::move(event));
        (void)write_file_private(path, envelope.bytes);  // nothing left to tell if it fails
      }
    } catch (...) {
      // Going down anyway; the abort below still ends the process.
    }
  }
  if (g_previous_terminate != nullptr && g_previous_terminate != on_terminate) g_previous_terminate();
  std::abort();
}

void install_handlers_locked() {
  prepare_unwinder();
  stack_t alt{};
  alt.ss_sp = g_alt_stack;
  alt.ss_size = sizeof g_alt_stack;
  ::sigaltstack(&alt, nullptr);  // a stack overflow still finds room for the handler
  struct sigaction action {};
  action.sa_sigaction = on_fatal_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND | SA_NODEFER;
  for (const FatalSignal& signal : kFatalSignals) ::sigaction(signal.number, &action, nullptr);
  g_previous_terminate = std::set_terminate(on_terminate);
}

std::optional<std::string> home_based(const log::EnvLookup& env, const char* variable, const char* fallback) {
  if (auto value = env(variable); value && !value->empty() && (*value)[0] == '/') return value;
  auto home = env("HOME");
  if (!home || home->empty() || (*home)[0] != '/') return std::nullopt;
  return *home + "/" + fallback;
}

}  // namespace

Result<std::filesystem::path> crash_outbox_dir(const log::EnvLookup& env) {
  const std::optional<std::string> state_home = home_based(env, "XDG_STATE_HOME", ".local/state");
  if (!state_home) return fail("no home folder for crash reports");
  const std::filesystem::path app_folder = std::filesystem::path(*state_home) / std::string(log::app_identifier());
  if (auto made = app_dirs::make_private_dir(app_folder); !made) return fail(made.error());
  const std::filesystem::path folder = app_folder / "crash-reports";
  if (auto made = sys::checked(::mkdir(folder.c_str(), 0700)); !made && made.error() != std::errc::file_exists) {
    return fail(fmt::format("could not create {}: {}", folder.string(), made.error().message()));
  }
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return fail(fmt::format("could not read {}", folder.string()));
  // Only our own real folder: a link or someone else's folder could send the files elsewhere.
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    return fail(fmt::format("{} is not a private folder of ours", folder.string()));
  }
  if ((info.st_mode & 0777) != 0700) {
    if (auto changed = sys::checked(::chmod(folder.c_str(), 0700)); !changed) {
      return fail(fmt::format("could not make {} private: {}", folder.string(), changed.error().message()));
    }
  }
  return folder;
}

Result<void> install_crash_capture(std::shared_ptr<CrashClient> client, std::filesystem::path folder) {
  if (!client) return fail("no crash-report client");
  auto prepared = std::make_unique<Prepared>();
  prepared->path = (folder / fmt::format("crash-{}{}", run_id(), kCrashFileSuffix)).string();
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    prepared->envelopes[i] = cut_envelope(signal_envelope_text(*client, kFatalSignals[i]));
  }
  std::lock_guard lock(g_install_mutex);
  g_client = std::move(client);
  g_path = prepared->path;
  // An earlier preparation stays allocated: a handler on another thread may be reading it.
  g_prepared.store(prepared.release(), std::memory_order_release);
  if (!g_handlers_installed) {
    install_handlers_locked();
    g_handlers_installed = true;
  }
  return {};
}

std::filesystem::path crash_file_path() {
  std::lock_guard lock(g_install_mutex);
  return g_path;
}

PendingCrashOutcome send_pending_crash_reports(CrashTransport& transport, const std::filesystem::path& folder) {
  PendingCrashOutcome outcome;
  std::error_code error;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::filesystem::path& path = entry.path();
    if (path.extension() != kCrashFileSuffix) continue;
    std::error_code status_error;
    if (!std::filesystem::is_regular_file(entry.symlink_status(status_error))) continue;
    if (path.string() == crash_file_path().string()) continue;  // this run's own, should it exist
    files.push_back(path);
  }
  for (const auto& path : files) {
    const auto discard = [&](std::string_view why) {
      log::warn(kTarget, "crash: dropped a crash report of an earlier run reason={}", why);
      std::error_code remove_error;
      std::filesystem::remove(path, remove_error);
      ++outcome.discarded;
    };
    std::error_code size_error;
    const auto size = std::filesystem::file_size(path, size_error);
    if (size_error || size == 0 || size > kMaxCrashFileBytes) {
      discard("unreadable-or-empty");
      continue;
    }
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes_read;
    bytes_read << in.rdbuf();
    std::string bytes = std::move(bytes_read).str();
    const std::size_t header_end = bytes.find('\n');
    const auto header = json_depth::parse_bounded(std::string_view(bytes).substr(0, header_end));
    if (header_end == std::string::npos || header.is_discarded() || !header.is_object() ||
        !header.contains("event_id")) {
      discard("not-an-envelope");
      continue;
    }
    Result<void> sent = transport.send_now(bytes);
    if (sent) {
      std::filesystem::remove(path, error);
      ++outcome.sent;
      continue;
    }
    // A 4xx other than 429 will not change at the next start.
    const std::string& text = sent.error();
    if (text.rfind("status 4", 0) == 0 && text != "status 429") {
      discard("refused");
    } else {
      log::info(kTarget, "crash: a crash report of an earlier run is kept for the next start error={}",
                redact_for_log(text));
      ++outcome.kept;
    }
  }
  return outcome;
}

Result<void> spawn_pending_crash_upload(std::shared_ptr<CrashClient> client, std::filesystem::path folder) {
  if (!client) return fail("no crash-report client");
  auto thread = threads::spawn_named_thread("crash-outbox", [client, folder = std::move(folder)] {
    const PendingCrashOutcome outcome = send_pending_crash_reports(client->transport(), folder);
    if (outcome.sent + outcome.kept + outcome.discarded > 0) {
      log::info(kTarget, "crash: earlier crash reports sent={} kept={} dropped={}", outcome.sent, outcome.kept,
                outcome.discarded);
    }
  });
  if (!thread) return fail(std::move(thread.error()));
  thread->detach();
  return {};
}

}  // namespace tessaran::crash
