/*
 * Keeps diagnostics reports as files in one outbox folder and moves them through their states by
 * renaming. A single lister feeds the other steps: it picks regular files by exact extension and
 * sorts them oldest first, an order that pruning relies on to decide what to drop. Queueing
 * renames a staged file and then prunes. Recovery at start sends leftover ".sending" files through
 * that same queueing step, then clears out old ".tmp" files. The folder itself is the shared
 * state, so entries that have vanished or cannot be removed are tolerated.
 */
#include "feedback/outbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/log/log.h"
#include "base/system_call.h"
#include "base/utf8.h"

namespace tessaran::feedback {
namespace {

namespace stdfs = std::filesystem;

// A younger ".tmp" is left alone, since its report may still be being written.
constexpr std::chrono::hours kStaleTempAge{1};

Clock::SystemTime modified_time(const struct stat& info) {
  return Clock::SystemTime(std::chrono::duration_cast<Clock::SystemTime::duration>(
      std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

bool has_extension(const stdfs::path& path, std::string_view extension) {
  // With "envelope" (8 characters), "a.envelope" has 10, passes the length test and has its dot at
  // index 10 - 8 - 1 = 1. ".envelope" has 9, which is not more than 8 + 1, so it is refused.
  const std::string name = path.filename().string();
  // "a.envelope" counts; ".envelope" is a stem without extension.
  if (name.size() <= extension.size() + 1) return false;
  return name[name.size() - extension.size() - 1] == '.' && std::string_view(name).ends_with(extension);
}

// Regular files of `folder` with this exact extension; nothing when it cannot be listed.
std::vector<OutboxEntry> list_with_extension(const stdfs::path& folder, std::string_view extension) {
  std::vector<OutboxEntry> out;
  std::error_code error;
  stdfs::directory_iterator it(folder, error);
  if (error) return out;
  for (const stdfs::directory_iterator end; it != end; it.increment(error)) {
    // A failure part-way ends the walk and keeps the entries found so far.
    if (error) break;
    const stdfs::path path = folder / it->path().filename();
    if (!has_extension(path, extension)) continue;
    struct stat info {};
    // lstat judges a link as a link, so it fails the regular-file test even when its target is a
    // regular file. A file that vanished since the listing is skipped too.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    out.push_back({modified_time(info), path});
  }
  // Equal times fall back to the path, so the result does not depend on the order in which the
  // directory lists its files.
  std::stable_sort(out.begin(), out.end(), [](const OutboxEntry& a, const OutboxEntry& b) {
    if (a.modified != b.modified) return a.modified < b.modified;
    return a.path < b.path;
  });
  return out;
}

}  // namespace

std::string file_name_for_log(const stdfs::path& path) {
  const stdfs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return {};
  return utf8::to_valid_lossy(name.native());
}

std::vector<OutboxEntry> list_outbox_envelopes(const stdfs::path& outbox) {
  return list_with_extension(outbox, "envelope");
}

void prune_feedback_outbox(const stdfs::path& outbox) {
  const auto entries = list_outbox_envelopes(outbox);
  // Entries are oldest first, so those before this index exceed the count limit: with 13 files it
  // is 3, and indexes 0 to 2 are dropped. With fewer than 10 it stays 0, which also avoids
  // unsigned wrap-around.
  const std::size_t first_kept = entries.size() >= kOutboxKeptFiles ? entries.size() - kOutboxKeptFiles : 0;
  const Clock::SystemTime now = clock().now_system();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // A modification time in the future counts as not too old.
    const bool too_old = now > entries[i].modified && now - entries[i].modified > kOutboxMaxAge;
    if (i >= first_kept && !too_old) continue;
    log::warn(kDeliveryTarget, "feedback-outbox: dropping {}", file_name_for_log(entries[i].path));
    // A file that cannot be removed stays listed, and the next prune tries it again.
    std::error_code ignored;
    stdfs::remove(entries[i].path, ignored);
  }
}

Expected<stdfs::path, std::error_code> queue_outbox_report(const stdfs::path& outbox, const stdfs::path& staged) {
  // "<id>.sending" becomes "<id>.envelope" in the same folder, so the rename changes the state in
  // one step without copying.
  stdfs::path queued = staged;
  queued.replace_extension("envelope");
  if (auto renamed = sys::checked(::rename(staged.c_str(), queued.c_str())); !renamed) {
    return propagate(renamed);
  }
  prune_feedback_outbox(outbox);
  return queued;
}

void recover_feedback_outbox(const stdfs::path& app_data_dir) {
  const stdfs::path outbox = app_data_dir / kFeedbackOutboxFolder;
  // A rename keeps the modification time, so a report left for 31 days is queued here and dropped
  // at once by the prune that follows.
  for (const auto& entry : list_with_extension(outbox, "sending")) {
    log::info(kDeliveryTarget, "feedback-outbox: recovering {}", file_name_for_log(entry.path));
    (void)queue_outbox_report(outbox, entry.path);
  }
  const Clock::SystemTime now = clock().now_system();
  for (const auto& entry : list_with_extension(outbox, "tmp")) {
    if (now <= entry.modified || now - entry.modified <= kStaleTempAge) continue;
    log::info(kDeliveryTarget, "feedback-outbox: removing the unfinished {}", file_name_for_log(entry.path));
    std::error_code ignored;
    stdfs::remove(entry.path, ignored);
  }
}

Expected<std::string, std::error_code> read_outbox_file(const stdfs::path& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer. The type is then checked
  // on the open descriptor, so the check applies to the very file that is read.
  const auto opened = sys::checked(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!opened) return propagate(opened);
  const int fd = *opened;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return tl::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  std::string out;
  // The size is just a first guess for the buffer; the loop reads until end of file, so a log that
  // grows meanwhile is still taken in.
  out.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    const auto got = sys::retrying([&] { return ::read(fd, buffer, sizeof buffer); });
    if (!got) {
      ::close(fd);
      return propagate(got);
    }
    if (*got == 0) break;
    out.append(buffer, static_cast<std::size_t>(*got));
  }
  ::close(fd);
  return out;
}

}  // namespace tessaran::feedback
