/*
 * Takes a finished download from staging to its final name, and supplies what that needs: a
 * private staging folder, free names and origin attributes. place_downloaded_file sets the mode
 * and attributes on the source, tries a rename, and if that fails copies to a ".part" file beside
 * the target. Both routes end in install_downloaded_file, which asks free_download_path for
 * another name when the wanted one turns out to be taken. A name found free is not reserved by the
 * search, so the no-replace rename has the last word. The temp fallback folder is the one thing
 * kept between calls, under a mutex.
 */
#include "downloads/placement.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/app_dirs.h"
#include "base/log/log.h"
#include "base/path_safety.h"
#include "base/system_call.h"
#include "base/utf8.h"
#include "bridge/bridge.h"
#include "downloads/file_names.h"
#include "downloads/transfer.h"

namespace tessaran::downloads {
namespace {

namespace stdfs = std::filesystem;

// Random names tried once every number is taken, before giving up.
constexpr int kRandomNameTries = 64;

struct SplitName {
  std::string stem;
  // Empty but present for "file.", absent for "file": the difference lets the dot be put back when
  // the name is joined again.
  std::optional<std::string> extension;
};

// Splits at the last dot, so "a.tar.gz" gives "a.tar" and "gz". A leading dot does not start an
// extension: ".profile" is all stem.
SplitName split_name(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(name), std::nullopt};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

// "stem (n).ext", one component: a name too long is cut in its stem, since a cut number
// would give every try the same name.
std::string numbered(const SplitName& split, std::string_view number) {
  std::string stem = split.stem;
  std::string suffix = fmt::format(" ({})", number);
  if (split.extension) {
    const std::string dotted = "." + *split.extension;
    // An extension that leaves no room for a stem is kept as part of the stem.
    if (suffix.size() + dotted.size() < kMaxFileNameBytes) {
      suffix += dotted;
    } else {
      stem += dotted;
    }
  }
  // With an extension added, the test above has left at least one byte for the stem, so the
  // subtraction cannot wrap.
  return std::string(utf8::truncate_to_bytes(stem, kMaxFileNameBytes - suffix.size())) + suffix;
}

// A folder of ours, not a link, with nobody else let in.
bool is_private_folder(const stdfs::path& path) {
  struct stat info {};
  // lstat describes a link itself, not what it points to, so a link to a folder fails the S_ISDIR
  // test below.
  if (::lstat(path.c_str(), &info) != 0) return false;
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) return false;
  // Any group or other bit calls for a chmod: 0755 & 077 is 055, so the folder is narrowed to
  // 0700. If that fails the folder is refused.
  if ((info.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) return false;
  return true;
}

// Best effort: an attribute that cannot be read or set is passed over, and the caller is not told.
// The first listxattr call asks for the size, the second fills the buffer.
void copy_user_xattrs(const stdfs::path& from, const stdfs::path& to) {
  const ssize_t size = ::listxattr(from.c_str(), nullptr, 0);
  if (size <= 0) return;
  std::vector<char> names(static_cast<std::size_t>(size));
  const ssize_t got = ::listxattr(from.c_str(), names.data(), names.size());
  if (got <= 0) return;
  for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
    // The list is names each ended by a NUL, and this constructor stops at the NUL. For "user.a"
    // and "user.bc" the offset goes 0, 7, 15.
    const std::string name(names.data() + at);
    at += name.size() + 1;
    if (name.rfind("user.", 0) != 0) continue;
    const ssize_t length = ::getxattr(from.c_str(), name.c_str(), nullptr, 0);
    if (length < 0) continue;
    std::string value(static_cast<std::size_t>(length), '\0');
    if (::getxattr(from.c_str(), name.c_str(), value.data(), value.size()) < 0) continue;
    (void)::setxattr(to.c_str(), name.c_str(), value.data(), value.size(), 0);
  }
}

// A path ending in a slash has an empty filename; the fixed word keeps the names built from it
// from being blank.
std::string name_or_download(const stdfs::path& path) {
  auto name = path.filename().string();
  return name.empty() ? std::string("download") : name;
}

// "clip (2).mp4" -> "clip.mp4": the name a numbered free name was made from.
std::string unnumbered(const std::string& name) {
  auto split = split_name(name);
  const auto open = split.stem.rfind(" (");
  if (open == std::string::npos || split.stem.back() != ')') return name;
  // In "clip (2)" the " (" is at 4 and the size is 8, so this takes 8 - 4 - 3 = 1 character from
  // index 6: "2".
  const auto digits = std::string_view(split.stem).substr(open + 2, split.stem.size() - open - 3);
  // "Song (live)" and "Song ()" are not numbered names and come back unchanged.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return name;
  split.stem.resize(open);
  return split.extension ? split.stem + "." + *split.extension : split.stem;
}

}  // namespace

mode_t new_file_mode() {
  mode_t mask = 022;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      // The value is octal text after the six characters of "Umask:"; strtoul skips the blank
      // between. "0077" leads to 0666 & ~077 = 0600.
      mask = static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
      break;
    }
  }
  return static_cast<mode_t>(0666 & ~mask);
}

Result<stdfs::path> download_staging_folder(std::string_view identifier) {
  std::string reason;
  if (auto cache = app_dirs::app_cache_dir(identifier)) {
    const auto folder = *cache / std::string(kStagingFolderName);
    (void)app_dirs::make_private_dir(*cache);
    // mkdir says file_exists for a folder, a link or a plain file alike, so that answer is not an
    // error yet: is_private_folder decides.
    if (auto made = sys::checked(::mkdir(folder.c_str(), 0700)); !made && made.error() != std::errc::file_exists) {
      reason = made.error().message();
    } else if (is_private_folder(folder)) {
      return folder;
    } else {
      reason = "not a private folder of this user";
    }
  } else {
    reason = cache.error();
  }
  // Other local users share the temp directory: only a folder of our own in it will do.
  static std::mutex fallback_mutex;
  // Shared by all callers; the lock keeps two threads from each making a folder.
  static std::optional<stdfs::path> fallback;
  std::lock_guard lock(fallback_mutex);
  // Checked again on each call, since a temp folder can be cleared while the program runs. If it
  // is gone, a new one is made and remembered.
  if (fallback && is_private_folder(*fallback)) return *fallback;
  std::error_code error;
  auto temp = stdfs::temp_directory_path(error);
  // mkdtemp writes the real name over the X characters in place, so after it succeeds this string
  // is the folder's path.
  std::string pattern = ((error ? stdfs::path("/tmp") : temp) / (std::string(kStagingFolderName) + "-XXXXXX")).string();
  if (auto made = sys::checked(::mkdtemp(pattern.data())); !made) {
    const std::string text = fmt::format("Could not make a private staging folder for downloads ({}; in {}: {})",
                                         reason, stdfs::path(pattern).parent_path().string(), made.error().message());
    log::warn(kDownloadsTarget, "downloads: {}", text);
    return fail(text);
  }
  log::warn(kDownloadsTarget, "downloads: could not create the staging folder ({}); staging in {}", reason, pattern);
  fallback = stdfs::path(pattern);
  return *fallback;
}

bool is_taken(const stdfs::path& path, fs::FileSystem& files) { return files.lstat(path).has_value(); }

Result<stdfs::path> free_download_path(const stdfs::path& folder, std::string_view name, fs::FileSystem& files) {
  return free_download_path(folder, name, {}, files);
}

Result<stdfs::path> free_download_path(const stdfs::path& folder, std::string_view name,
                                       const std::function<bool(const stdfs::path&)>& reserved, fs::FileSystem& files) {
  // Free means nothing on disk and nothing in `reserved`; an empty `reserved` function excludes
  // nothing.
  auto free = [&](const stdfs::path& path) { return !is_taken(path, files) && !(reserved && reserved(path)); };
  const std::string component = one_component_name(name);
  const auto plain = folder / component;
  if (free(plain)) return plain;
  const auto split = split_name(component);
  for (int n = 1; n <= 999; ++n) {
    // With "clip.mp4" and "clip (1).mp4" taken, the second round returns "clip (2).mp4".
    auto candidate = folder / numbered(split, std::to_string(n));
    if (free(candidate)) return candidate;
  }
  for (int tries = 0; tries < kRandomNameTries; ++tries) {
    // The first eight characters of a UUID are hex digits, giving a name such as "clip
    // (3fa9c012).mp4".
    auto candidate = folder / numbered(split, random_uuid().substr(0, 8));
    if (free(candidate)) return candidate;
  }
  return fail(fmt::format("no free name for the download \"{}\" in {}", component, folder.string()));
}

Result<stdfs::path> install_downloaded_file(const stdfs::path& source, const stdfs::path& target, Placement placement,
                                            fs::FileSystem& files) {
  if (placement == Placement::Replace) {
    if (auto renamed = files.rename(source, target); !renamed) return fail(renamed.error().message());
    return target;
  }
  stdfs::path next = target;
  for (int tries = 0; tries < 16; ++tries) {
    // The test for an existing file and the move are one step here, so a file that appears after
    // the name was chosen is not overwritten.
    auto error = rename_no_replace(source, next, files);
    if (!error) return next;
    // Other errors, such as a rename across volumes, are not helped by a new name. They go back to
    // the caller, and place_downloaded_file then copies.
    if (error != std::errc::file_exists) return fail(error.message());
    // Taken meanwhile (another download of the same name): the next free numbered name.
    auto free = free_download_path(target.parent_path(), unnumbered(name_or_download(target)), files);
    if (!free) return propagate(free);
    next = *free;
  }
  return fail("no free name for the download");
}

Result<stdfs::path> part_path_beside(const stdfs::path& target, fs::FileSystem& files) {
  const auto folder = target.parent_path();
  if (folder.empty()) return fail("download target has no parent");
  // In the target's own folder the last rename stays within one directory. If "clip.mp4.part" is
  // taken the result is "clip.mp4 (1).part".
  return free_download_path(folder, name_or_download(target) + ".part", files);
}

Result<stdfs::path> copy_install_downloaded_file(const stdfs::path& source, const stdfs::path& target,
                                                 Placement placement, fs::FileSystem& files) {
  auto part = part_path_beside(target, files);
  if (!part) return part;
  if (auto copied = fs::copy_file(files, source, *part, new_file_mode()); !copied) {
    (void)files.remove(*part);
    return fail(copied.error().code.message());
  }
  // Done before the rename, so the file has its attributes from the moment it appears under its
  // final name.
  copy_user_xattrs(source, *part);
  auto installed = install_downloaded_file(*part, target, placement, files);
  // On failure only the part file is removed; the source stays where it was.
  if (!installed) {
    (void)files.remove(*part);
    return installed;
  }
  (void)files.remove(source);
  return installed;
}

Result<stdfs::path> place_downloaded_file(const stdfs::path& source, const stdfs::path& target, Placement placement,
                                          fs::FileSystem& files) {
  (void)::chmod(source.c_str(), new_file_mode());
  // Mode and mark are set while the file is still in staging, so a plain rename delivers it
  // complete.
  mark_downloaded_file(source);
  if (auto installed = install_downloaded_file(source, target, placement, files)) return installed;
  auto copied = copy_install_downloaded_file(source, target, placement, files);
  if (!copied) return copied;
  // Staging may be on a volume without user attributes, and then there was no mark to copy; the
  // target's volume gets its own try.
  mark_downloaded_file(*copied);
  return copied;
}

std::string product_home_url() { return fmt::format("https://{}/", bridge::host_settings().product_web_host); }

Result<void> write_zone_identifier(const stdfs::path& path) {
  const std::string value = product_home_url();
  // Flags of 0 create or overwrite, so marking a file twice works. The first failure returns at
  // once, leaving the second attribute unwritten.
  for (const char* name : {"user.xdg.origin.url", "user.xdg.referrer.url"}) {
    if (auto set = sys::checked(::setxattr(path.c_str(), name, value.data(), value.size(), 0)); !set) {
      return fail(fmt::format("could not write Zone.Identifier on {}: {}", path.string(), set.error().message()));
    }
  }
  return {};
}

void mark_downloaded_file(const stdfs::path& path) {
  if (auto marked = write_zone_identifier(path); !marked) {
    log::warn(kTransferTarget, "download: could not mark the file as downloaded: {}", marked.error());
  }
}

}  // namespace tessaran::downloads
