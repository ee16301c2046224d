/*
 * Converts file times, counted in ticks of 100 nanoseconds, from the system clock and to timespec,
 * compares and rebases paths component by component, and sets the dates of files.
 * normalized_path_components depends on the disk and the current folder, so its result can change
 * between calls; is_strict_component_prefix and rebase_path work only on what they are given.
 */
#include "sync/local/local_paths.h"

#include <algorithm>

#include <fmt/format.h>

namespace tessaran::sync {

namespace fs = std::filesystem;

FileTime file_time_from_system(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto ticks = duration_cast<duration<std::int64_t, std::ratio<1, 10'000'000>>>(time.time_since_epoch()).count();
  const auto shifted = static_cast<std::int64_t>(kUnixEpochAsFileTime) + ticks;
  // A time at or before the start of the tick count becomes 0, which set_file_times refuses as
  // invalid.
  return shifted > 0 ? static_cast<FileTime>(shifted) : 0;
}

// In whole ticks: nanoseconds since 1970 would not hold a date before 1677.
timespec timespec_from_file_time(FileTime time) {
  constexpr std::uint64_t kTicksPerSecond = 10'000'000;
  std::uint64_t ticks = 0;
  std::int64_t secs = 0;
  // The ticks are unsigned, so each branch subtracts the smaller value from the larger; a single
  // subtraction would wrap for dates before 1970.
  if (time >= kUnixEpochAsFileTime) {
    ticks = (time - kUnixEpochAsFileTime) % kTicksPerSecond;
    secs = static_cast<std::int64_t>((time - kUnixEpochAsFileTime) / kTicksPerSecond);
  } else {
    const std::uint64_t before = kUnixEpochAsFileTime - time;
    secs = -static_cast<std::int64_t>(before / kTicksPerSecond);
    ticks = before % kTicksPerSecond;
    // tv_nsec may not be negative, so a second is borrowed: half a second before 1970 is 5,000,000
    // ticks, giving -1 seconds and 500,000,000 nanoseconds. A whole second must skip this, or
    // tv_nsec would reach 1,000,000,000.
    if (ticks != 0) {
      secs -= 1;
      ticks = kTicksPerSecond - ticks;
    }
  }
  timespec when{};
  when.tv_sec = static_cast<time_t>(secs);
  when.tv_nsec = static_cast<long>(ticks * 100);
  return when;
}

std::vector<std::string> normalized_path_components(const fs::path& path) {
  fs::path absolute = path;
  if (absolute.is_relative()) {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (!ec) absolute = cwd / path;
  }
  fs::path lexical;
  for (const auto& part : absolute) {
    if (part == "." || part.empty()) continue;
    // Resolved on the text before any link is followed, so "/a/link/../b" is "/a/b" wherever the
    // link leads. At "/" it has no effect.
    if (part == "..") {
      if (lexical.has_relative_path()) lexical = lexical.parent_path();
      continue;
    }
    lexical /= part;
  }
  std::vector<fs::path> missing;
  fs::path existing = lexical;
  std::error_code ec;
  // canonical needs an existing path, so this climbs to the nearest existing ancestor and sets the
  // missing names aside, last one first. If only "/data" exists, "/data/new/x" collects "x" and
  // "new", which are put back in reverse.
  while (!fs::exists(existing, ec) && existing.has_relative_path()) {
    missing.push_back(existing.filename());
    existing = existing.parent_path();
  }
  fs::path resolved = fs::canonical(existing, ec);
  if (ec) resolved = existing;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) resolved /= *it;

  std::vector<std::string> components;
  for (const auto& part : resolved) {
    if (part.empty()) continue;
    components.push_back(part.string());
  }
  return components;
}

// Equal lists give false. Whole components are compared, so "/data/Photo" is no prefix of
// "/data/Photos".
bool is_strict_component_prefix(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return a.size() < b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Moving "/old/a/b" from "/old/" to "/new" gives "/new/a/b", and the old base itself gives the new
// one. A path not at or below the old base gives none.
std::optional<fs::path> rebase_path(const fs::path& path, const fs::path& old_base, const fs::path& new_base) {
  auto p = path.begin();
  for (auto b = old_base.begin(); b != old_base.end(); ++b) {
    if (b->empty()) continue;  // a trailing separator
    while (p != path.end() && p->empty()) ++p;
    if (p == path.end() || *p != *b) return std::nullopt;
    ++p;
  }
  fs::path rebased = new_base;
  for (; p != path.end(); ++p) {
    if (!p->empty()) rebased /= *p;
  }
  return rebased;
}

// A folder that cannot be listed also gives false, so false alone does not prove it empty.
bool folder_has_entries(const fs::path& folder, tessaran::fs::FileSystem& files) {
  auto entries = files.list_folder(folder);
  return entries && !entries->empty();
}

Result<void> set_file_times(const fs::path& file, FileTime time, std::optional<FileTime> created,
                            tessaran::fs::FileSystem& files) {
  auto opened = files.open(file, tessaran::fs::OpenMode::write_existing());
  if (!opened) {
    return fail(fmt::format("could not open {} to set its dates: {}", file.string(), opened.error().message()));
  }
  auto invalid = [](FileTime t) { return t == 0 || t == ~FileTime{0}; };
  Result<void> result;
  // An invalid creation time fails the whole call, though a valid one is never applied. The result
  // is stored rather than returned so that the file is closed on this path too.
  if (invalid(time) || (created && invalid(*created))) {
    result = fail(fmt::format("could not set the dates of {}: {}", file.string(), "invalid file time"));
  } else {
    const timespec when = timespec_from_file_time(time);
    if (auto set = files.set_times(*opened, when, when); !set) {
      result = fail(fmt::format("could not set the dates of {}: {}", file.string(), set.error().message()));
    }
    // Linux keeps no settable creation time; the one given is dropped on purpose.
  }
  (void)files.close(*opened);
  return result;
}

}  // namespace tessaran::sync
