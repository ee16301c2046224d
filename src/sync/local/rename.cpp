/*
 * Applies a batch of folder renames to the local disk, one job at a time, with parents ahead of
 * their children. Jobs that name a link folder are renamed through a LinkFolder handle, the others
 * through move_local_folder or, when both paths are the same place, through a temporary name. Each
 * success rewrites the paths still queued below the renamed folder, and each failure drops the
 * queued jobs below it. The queue is thus the shared state, and its order is what makes both steps
 * correct.
 */
#include "sync/local/rename.h"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/path_safety.h"
#include "sync/local/link_folder.h"
#include "sync/local/local_paths.h"
#include "sync/local/relocate.h"

namespace tessaran::sync {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kRenameTarget = "tessaran_desktop_lib::sync::rename";
constexpr std::string_view kRelocateTarget = "tessaran_desktop_lib::sync::relocate";

// Works on the text of the path alone and does not touch the disk. The empty part that a trailing
// slash leaves is dropped, so "/a/b/" and "/a/b" both give "/", "a", "b" and compare equal.
std::vector<std::string> components(const stdfs::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path.lexically_normal()) {
    if (!part.empty() && part != ".") parts.push_back(part.string());
  }
  return parts;
}

// Whether two names differ in ASCII letter case only.
bool same_name_but_case(const stdfs::path& a, const stdfs::path& b) {
  // "Foo" and "foo" match, while "foo" and "foo" do not, since the names must differ. Bytes
  // outside A to Z are compared as they are, so accented letters in another case do not match.
  const std::string x = a.filename().string();
  const std::string y = b.filename().string();
  return x != y && x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin(), [](char l, char r) {
           return (l >= 'A' && l <= 'Z' ? l + 32 : l) == (r >= 'A' && r <= 'Z' ? r + 32 : r);
         });
}

// `from` to `to` below the link folder through a free ".tessaran-rename-{pid}-{n}" name in the
// same parent: on a volume that ignores case, "Foo" finds "foo" present (itself).
fs::Outcome<void> rename_below_through_temp_name(const LinkFolder& below, const stdfs::path& from,
                                                 const stdfs::path& to) {
  std::optional<stdfs::path> temp;
  for (int n = 0; n < 100 && !temp; ++n) {
    stdfs::path candidate = from.parent_path() / fmt::format(".tessaran-rename-{}-{}", ::getpid(), n);
    // Only a clear "no such file" makes a name free; any other lstat error moves on to the next
    // number.
    if (auto seen = below.lstat(candidate); !seen && seen.error() == std::errc::no_such_file_or_directory) {
      temp = std::move(candidate);
    }
  }
  // All hundred names, 0 to 99, were taken or could not be checked, and the folder has not been
  // touched.
  if (!temp) return tl::unexpected(std::make_error_code(std::errc::file_exists));
  if (auto first = below.rename_no_replace(from, *temp); !first) return first;
  // From here the folder sits under the temporary name, so a failure has to try to bring it back.
  auto second = below.rename_no_replace(*temp, to);
  if (second) return second;
  if (auto back = below.rename_no_replace(*temp, from); !back) {
    log::error(kRelocateTarget,
               "sync: left the folder at {} after a failed rename to {} ({}); could not put it back at {} ({})",
               temp->string(), to.string(), second.error().message(), from.string(), back.error().message());
  }
  // The caller gets the reason the target was refused, whether or not the folder could be put
  // back.
  return second;
}

// A sub-folder renamed below its link's folder, never through a link, nothing replaced.
Result<void> rename_below_link_folder(const FolderRenameJob& job, fs::FileSystem& files) {
  auto below = LinkFolder::open(job.link_folder, files);
  if (!below) return fail(std::move(below.error()));
  auto info = below->lstat(job.from);
  // A folder that is simply gone gets its own message. Any other failure, or something that is not
  // a folder in its place, is reported as replaced just below.
  if (!info && info.error() == std::errc::no_such_file_or_directory) {
    return fail(
        fmt::format("The local folder \"{}\" no longer exists, so there is nothing to rename.", job.from.string()));
  }
  if (!info || info->type != fs::FileType::Folder) return fail(replaced_folder_text(job.from));
  if (auto parent = below->check_folder(job.to.parent_path(), true); !parent) return fail(std::move(parent.error()));
  auto renamed = below->rename_no_replace(job.from, job.to);
  // "Already exists" may be the folder itself seen under another case, so only a case change
  // within one parent earns the second attempt. If "foo" is really a separate folder, the
  // attempt's second step is refused as well and "Foo" is put back.
  if (!renamed && renamed.error() == std::errc::file_exists && job.from.parent_path() == job.to.parent_path() &&
      same_name_but_case(job.from, job.to)) {
    renamed = rename_below_through_temp_name(*below, job.from, job.to);
  }
  if (renamed) {
    // The new name is on disk before the ledger follows it.
    sync_folder_names(job.to.parent_path(), files);
    // A move between parents changes two folders, and both need their names flushed.
    if (job.from.parent_path() != job.to.parent_path()) sync_folder_names(job.from.parent_path(), files);
    return {};
  }
  if (is_replaced_folder_error(renamed.error())) return fail(replaced_folder_text(job.to.parent_path()));
  return fail(fmt::format("Could not rename \"{}\": {}", job.from.filename().string(), renamed.error().message()));
}

}  // namespace

// Expects `to` to be in the same parent as `from`: only that one parent is flushed afterwards.
Result<void> rename_with_free_temp_name(const stdfs::path& from, const stdfs::path& to, fs::FileSystem& files) {
  const stdfs::path parent = from.parent_path();
  if (parent.empty() || parent == from) return fail(fmt::format("\"{}\" has no parent folder.", from.string()));
  std::optional<stdfs::path> temp;
  for (int n = 0; n < 100 && !temp; ++n) {
    stdfs::path candidate = parent / fmt::format(".tessaran-rename-{}-{}", ::getpid(), n);
    // Any failed lstat counts as a free name here; should the name be taken after all, the rename
    // below refuses it.
    if (!files.lstat(candidate)) temp = std::move(candidate);
  }
  if (!temp) return fail(fmt::format("Could not find a free temporary name inside \"{}\".", parent.string()));

  // Neither step may replace something that appeared at the target meanwhile.
  if (std::error_code first = rename_no_replace(from, *temp, files)) {
    return fail(fmt::format("Could not rename \"{}\": {}", from.filename().string(), first.message()));
  }
  // A failure here leaves the folder under its temporary name until the step back below.
  const std::error_code second = rename_no_replace(*temp, to, files);
  if (!second) {
    sync_folder_names(parent, files);
    return {};
  }
  if (std::error_code back = rename_no_replace(*temp, from, files)) {
    log::error(kRelocateTarget,
               "sync: left the folder at {} after a failed rename to {} ({}); could not put it back at {} ({})",
               temp->string(), to.string(), second.message(), from.string(), back.message());
  }
  return fail(fmt::format("Could not rename to \"{}\": {}", to.string(), second.message()));
}

FolderRenameOutcome apply_folder_renames(std::vector<FolderRenameJob> jobs, fs::FileSystem& files) {
  // Fewer components come first, so "/s/a" runs before "/s/a/b". Folders of equal depth go by
  // name, and the stable sort keeps jobs with the same `from` in the order they were given.
  std::stable_sort(jobs.begin(), jobs.end(), [](const FolderRenameJob& a, const FolderRenameJob& b) {
    const auto ca = components(a.from);
    const auto cb = components(b.from);
    if (ca.size() != cb.size()) return ca.size() < cb.size();
    return ca < cb;
  });

  FolderRenameOutcome outcome;
  std::vector<FolderRenameJob> queue = std::move(jobs);
  std::size_t next = 0;
  while (next < queue.size()) {
    FolderRenameJob job = queue[next++];
    // Often the result of an earlier rename: after /s/a became /s/x, a queued job from /s/a/b to
    // /s/x/b reads /s/x/b on both sides. Nothing is left to do, and the job appears in neither
    // result list.
    if (components(job.from) == components(job.to)) continue;

    Result<void> result;
    if (!job.link_folder.empty()) {
      result = rename_below_link_folder(job, files);
    } else if (auto info = files.stat(job.from); !info || info->type != fs::FileType::Folder) {
      result = fail(
          fmt::format("The local folder \"{}\" no longer exists, so there is nothing to rename.", job.from.string()));
    } else {
      std::error_code from_ec;
      std::error_code to_ec;
      // The same folder under another letter case, on a file system that ignores case.
      const stdfs::path from_real = stdfs::canonical(job.from, from_ec);
      const stdfs::path to_real = stdfs::canonical(job.to, to_ec);
      if (!from_ec && !to_ec && from_real == to_real) {
        result = rename_with_free_temp_name(job.from, job.to, files);
      } else {
        // The old parent is not tidied away, even if the move leaves it empty.
        result = move_local_folder(job.from, job.to, false, files);
      }
    }

    if (result) {
      log::info(kRenameTarget, "sync: renamed the local folder {} to {} to follow the rename in the web app",
                job.from.string(), job.to.string());
      // Queued paths were written before this rename. After /s/a became /s/x, a queued `from` of
      // /s/a/b must read /s/x/b or the folder would not be found; `to` and the link folder are
      // carried the same way.
      for (std::size_t i = next; i < queue.size(); ++i) {
        if (auto from = rebase_path(queue[i].from, job.from, job.to)) queue[i].from = std::move(*from);
        if (auto to = rebase_path(queue[i].to, job.from, job.to)) queue[i].to = std::move(*to);
        // An empty link folder marks the job of a link's own folder and must stay empty, as it
        // selects the branch above.
        if (queue[i].link_folder.empty()) continue;
        if (auto folder = rebase_path(queue[i].link_folder, job.from, job.to))
          queue[i].link_folder = std::move(*folder);
      }
      outcome.renamed.push_back(std::move(job));
      continue;
    }

    log::warn(kRenameTarget, "sync: could not rename the local folder {} to {} ({}); leaving it as it is",
              job.from.string(), job.to.string(), result.error());
    const auto before = queue.size();
    // Rebasing from a folder onto itself is used purely as a test for "at or below it". Erasing
    // starts at `next`, so finished jobs keep their places and the index stays valid.
    queue.erase(std::remove_if(queue.begin() + static_cast<std::ptrdiff_t>(next), queue.end(),
                               [&](const FolderRenameJob& queued) {
                                 return rebase_path(queued.from, job.from, job.from).has_value();
                               }),
                queue.end());
    // The dropped jobs are only counted in the log; they are not added to `failed`.
    if (const auto skipped = before - queue.size(); skipped > 0) {
      log::warn(kRenameTarget, "sync: skipped {} rename(s) inside {} as well, so the folder tree stays in one piece",
                skipped, job.from.string());
    }
    // `job` is moved from last, because the erase and the log lines above still read its paths.
    outcome.failed.emplace_back(std::move(job), std::move(result.error()));
  }
  return outcome;
}

}  // namespace tessaran::sync
