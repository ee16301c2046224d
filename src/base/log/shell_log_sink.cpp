/*
 * Turns log messages into redacted text lines and stores them. RedactingSink::sink_it_ masks the
 * payload, formats the line and passes both to write_line, where RotatingFileSink appends to a
 * file of limited size and CaptureSink keeps records in memory. The file helpers create the folder
 * and open the log with private modes, reporting errors as errno values. spdlog's base_sink holds
 * its mutex around sink_it_ and flush_, so the code they reach uses the descriptor, size and
 * records without locking again.
 */
#include "base/log/shell_log_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/os_error.h"

namespace tessaran::log::detail {
namespace fs = std::filesystem;

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Trace:
      return spdlog::level::trace;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Info:
      return spdlog::level::info;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Error:
      return spdlog::level::err;
  }
  return spdlog::level::err;
}

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return Level::Trace;
    case spdlog::level::debug:
      return Level::Debug;
    case spdlog::level::info:
      return Level::Info;
    case spdlog::level::warn:
      return Level::Warn;
    // Critical, which Level has no name for, becomes Error here, so level_name prints it as
    // "ERROR".
    default:
      return Level::Error;
  }
}

namespace {

std::string_view level_name(spdlog::level::level_enum level) {
  switch (from_spdlog(level)) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "ERROR";
}

std::tm utc_parts(Clock::SystemTime time) {
  // floor rounds towards the past even before 1970: half a second before the epoch gives -1, where
  // a plain cast would give 0.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
  const auto as_time_t = static_cast<std::time_t>(seconds);
  std::tm parts{};
  gmtime_r(&as_time_t, &parts);
  return parts;
}

}  // namespace

void ShellLineFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  const std::tm t = utc_parts(msg.time);
  auto out = std::back_inserter(dest);
  if (!run_id_.empty()) out = fmt::format_to(out, "[run={}] ", run_id_);
  // tm counts years from 1900 and months from 0, so 70 and 0 print as "1970-01".
  fmt::format_to(out, "[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                 t.tm_hour, t.tm_min, t.tm_sec, level_name(msg.level),
                 std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                 std::string_view(msg.payload.data(), msg.payload.size()));
}

std::unique_ptr<spdlog::formatter> ShellLineFormatter::clone() const {
  // The copy has to carry the run id, or lines formatted by a clone would lose their "[run=…]"
  // prefix.
  return std::make_unique<ShellLineFormatter>(run_id_);
}

RedactingSink::RedactingSink()
    : spdlog::sinks::base_sink<std::mutex>(std::make_unique<ShellLineFormatter>(std::string())) {}

void RedactingSink::sink_it_(const spdlog::details::log_msg& msg) {
  // The message holds only a view of its payload, so this string must outlive write_line; a sink
  // that keeps the text has to copy it.
  const std::string redacted = redact_for_log(std::string_view(msg.payload.data(), msg.payload.size()));
  spdlog::details::log_msg copy(msg);
  copy.payload = spdlog::string_view_t(redacted.data(), redacted.size());
  spdlog::memory_buf_t line;
  formatter_->format(copy, line);
  write_line(copy, std::string_view(line.data(), line.size()));
}

// ---- files -----------------------------------------------------------------

int create_private_dirs(const fs::path& folder) {
  fs::path built;
  // Builds the path one part at a time: "/a/b" tries "/", "/a" and "/a/b". A part that exists is
  // accepted if stat, which follows links, finds a folder. Existing parents keep their modes.
  for (const fs::path& part : folder.lexically_normal()) {
    if (part.empty()) continue;
    built /= part;
    if (::mkdir(built.c_str(), 0700) == 0) continue;
    if (errno != EEXIST) return errno;
    struct stat info {};
    if (::stat(built.c_str(), &info) != 0) return errno;
    if (!S_ISDIR(info.st_mode)) return ENOTDIR;
  }
  // A folder made by an earlier version, or by hand, gets the private mode too.
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return errno;
  // The mask 07777 includes the setgid bit, so a folder that inherited it (02700) is also reset to
  // 0700.
  if ((info.st_mode & 07777) != 0700 && info.st_uid == ::geteuid() && ::chmod(folder.c_str(), 0700) != 0) {
    return errno;
  }
  return 0;
}

int open_log_file(const fs::path& file) {
  // O_APPEND puts each write at the current end of the file, and O_NOFOLLOW makes a symlink in its
  // place fail with ELOOP. The mode given here applies only to a file this call creates.
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -errno;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    // info starts zeroed, so a failed fstat gives EINVAL as well.
    const int error = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    return -error;
  }
  if ((info.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
    // Saved before close, which may overwrite errno.
    const int error = errno;
    ::close(fd);
    return -error;
  }
  return fd;
}

RotatingFileSink::RotatingFileSink(fs::path folder, std::uint64_t max_bytes, std::size_t kept_older)
    : folder_(std::move(folder)), max_bytes_(max_bytes), kept_older_(kept_older) {}

RotatingFileSink::~RotatingFileSink() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::shared_ptr<RotatingFileSink>> RotatingFileSink::open(fs::path folder, std::uint64_t max_bytes,
                                                                 std::size_t kept_older) {
  if (const int error = create_private_dirs(folder); error != 0) {
    return fail(fmt::format("could not create the log folder {}: {}", folder.string(), os_error_text(error)));
  }
  std::shared_ptr<RotatingFileSink> sink(new RotatingFileSink(std::move(folder), max_bytes, kept_older));
  if (auto opened = sink->open_current(); !opened) return fail(opened.error());
  return sink;
}

Result<void> RotatingFileSink::open_current() {
  const fs::path file = folder_ / kShellLogFileName;
  const int fd = open_log_file(file);
  if (fd < 0) {
    return fail(fmt::format("could not open the log file {}: {}", file.string(), os_error_text(-fd)));
  }
  struct stat info {};
  ::fstat(fd, &info);
  fd_ = fd;
  // Starting from the size on disk makes the limit count what earlier runs wrote.
  size_ = static_cast<std::uint64_t>(info.st_size);
  return {};
}

void RotatingFileSink::write_line(const spdlog::details::log_msg&, std::string_view line) {
  // With a limit of 100 and 90 bytes written, a line of 10 still fits and one of 11 rotates first.
  // An empty file is not rotated, so a line longer than the limit is written whole instead of
  // leaving an empty file behind.
  if (fd_ >= 0 && size_ > 0 && size_ + line.size() > max_bytes_) rotate();
  if (fd_ < 0 && !open_current()) return;  // the folder went away; try again with the next line
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t wrote = ::write(fd_, line.data() + done, line.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      break;  // a full disk drops the line; logging never fails its caller
    }
    // A write may take only part of the line; the loop goes on with the rest.
    done += static_cast<std::size_t>(wrote);
  }
  // Counts the bytes really written, so a line cut short still keeps size_ in step with the file.
  size_ += done;
}

void RotatingFileSink::flush_() {
  if (fd_ >= 0) ::fdatasync(fd_);
}

void RotatingFileSink::rotate() {
  const std::tm t = utc_parts(clock().now_system());
  const std::string stamp = fmt::format("{:04}-{:02}-{:02}_{:02}-{:02}-{:02}", t.tm_year + 1900, t.tm_mon + 1,
                                        t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  // Two rotations within one second must not overwrite each other.
  fs::path target = folder_ / fmt::format("{}_{}.log", kShellLogBaseName, stamp);
  // Ends only on a name that access reports as ENOENT; another error counts as taken. After the
  // plain name come "_01" to "_99".
  for (int n = 1; ::access(target.c_str(), F_OK) == 0 || errno != ENOENT; ++n) {
    if (n > 99) return;  // keep appending to the current file rather than lose an older one
    target = folder_ / fmt::format("{}_{}_{:02}.log", kShellLogBaseName, stamp, n);
  }
  const fs::path current = folder_ / kShellLogFileName;
  // A failed rename leaves fd_ open, and the current file grows past the limit.
  if (::rename(current.c_str(), target.c_str()) != 0) return;
  ::close(fd_);
  // The old descriptor would still point at the renamed file; -1 makes write_line open a new one
  // if open_current fails below.
  fd_ = -1;
  size_ = 0;
  remove_oldest_rotated();
  (void)open_current();  // on failure the next line tries again
}

void RotatingFileSink::remove_oldest_rotated() {
  std::vector<fs::path> rotated;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder_, error)) {
    const std::string name = entry.path().filename().string();
    // symlink_status does not follow links, so links and folders with a matching name are neither
    // counted nor removed.
    if (name.rfind(kRotatedLogPrefix, 0) == 0 && entry.symlink_status(error).type() == fs::file_type::regular) {
      rotated.push_back(entry.path());
    }
  }
  if (rotated.size() <= kept_older_) return;
  // The time stamp in the name sorts oldest first.
  std::sort(rotated.begin(), rotated.end());
  // With 5 files and 3 to keep, indexes 0 and 1 go. "." sorts before "_", so within one second the
  // plain name counts as older than "_01".
  for (std::size_t i = 0; i + kept_older_ < rotated.size(); ++i) fs::remove(rotated[i], error);
}

// ---- capture ---------------------------------------------------------------

void CaptureSink::write_line(const spdlog::details::log_msg& redacted, std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  // Everything is copied, as the views end with the sink_it_ call.
  records_.push_back(CapturedRecord{from_spdlog(redacted.level),
                                    std::string(redacted.logger_name.data(), redacted.logger_name.size()),
                                    std::string(redacted.payload.data(), redacted.payload.size()), std::string(line)});
}

std::vector<CapturedRecord> CaptureSink::records() {
  // Callers come from outside the sink, so the lock is taken here; write_line already runs under
  // it and must not take it again.
  std::lock_guard lock(mutex_);
  return records_;
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

}  // namespace tessaran::log::detail
