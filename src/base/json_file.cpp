#include "base/json_file.h"

#include <fcntl.h>

#include <cerrno>
#include <mutex>

#include "base/os_error.h"

namespace tessaran::json_file {

namespace {

std::mutex hook_mutex;
std::function<void(const std::filesystem::path&, const std::filesystem::path&)> before_rename_hook;

// Errors keep the category they always had, whichever file system gave them.
std::error_code os_code(const std::error_code& code) { return std::error_code(code.value(), std::system_category()); }

WriteError make_error(WriteStep step, std::error_code code) { return WriteError{step, code, os_error_text(code)}; }

// Creates the temporary file afresh: a stale one (or a link planted in its place) is
// removed first, and the new one is never opened through a link. A write that fails
// removes it: a half-written temporary file is of no use to anyone.
std::error_code write_temp(const std::filesystem::path& temp, std::string_view text, std::filesystem::perms mode,
                           fs::FileSystem& files) {
  if (auto removed = files.remove(temp); !removed && removed.error().value() != ENOENT) {
    return os_code(removed.error());
  }
  auto file = files.open(temp, fs::OpenMode{O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, static_cast<mode_t>(mode)});
  if (!file) return os_code(file.error());
  std::error_code error;
  if (auto written = fs::write_all(files, *file, text); !written) {
    error = os_code(written.error());
  } else if (auto synced = files.sync(*file); !synced) {
    error = os_code(synced.error());
  } else if (auto closed = files.close(*file); !closed) {
    // Closed here, so that a failing close (a late write error) is seen.
    error = os_code(closed.error());
  }
  if (error) (void)files.remove(temp);
  return error;
}

void sync_folder(const std::filesystem::path& folder, fs::FileSystem& files) {
  // Makes the rename itself durable; a folder that cannot be synced changes nothing
  // about the written content, so this is best effort.
  auto dir = files.open(folder.empty() ? std::filesystem::path(".") : folder, fs::OpenMode{O_RDONLY | O_DIRECTORY, 0});
  if (!dir) return;
  (void)files.sync(*dir);
  (void)files.close(*dir);
}

}  // namespace

std::error_code write_new_file(const std::filesystem::path& path, std::string_view text, std::filesystem::perms mode,
                               fs::FileSystem& files) {
  return write_temp(path, text, mode, files);
}

std::filesystem::path temp_sibling(const std::filesystem::path& path) {
  std::filesystem::path temp = path;
  temp += ".tmp";
  return temp;
}

Expected<void, WriteError> write_text_file(const std::filesystem::path& path, std::string_view text,
                                           const WriteOptions& options, fs::FileSystem& files) {
  const std::filesystem::path folder = path.parent_path();
  if (options.create_folder) {
    if (auto made = fs::make_folders(files, folder, static_cast<mode_t>(options.folder_mode)); !made) {
      return tl::unexpected(make_error(WriteStep::CreateFolder, os_code(made.error())));
    }
  }
  const std::filesystem::path temp = temp_sibling(path);
  if (auto error = write_temp(temp, text, options.file_mode, files)) {
    return tl::unexpected(make_error(WriteStep::WriteTemp, error));
  }
  {
    std::function<void(const std::filesystem::path&, const std::filesystem::path&)> hook;
    {
      std::lock_guard<std::mutex> lock(hook_mutex);
      hook = before_rename_hook;
    }
    if (hook) hook(temp, path);
  }
  if (auto renamed = files.rename(temp, path); !renamed) {
    if (options.on_rename_failure == OnRenameFailure::RemoveTemp) (void)files.remove(temp);
    return tl::unexpected(make_error(WriteStep::Rename, os_code(renamed.error())));
  }
  sync_folder(folder, files);
  return {};
}

std::string pretty_json(const nlohmann::ordered_json& value) { return value.dump(2); }

ReadOutcome read_text_file(const std::filesystem::path& path, fs::FileSystem& files) {
  ReadOutcome outcome;
  const auto unreadable = [&](std::error_code code) {
    outcome.kind = ReadOutcome::Kind::Unreadable;
    outcome.code = code;
    outcome.message = os_error_text(code);
    outcome.text.clear();
    return outcome;
  };
  // Links are followed as ever; a FIFO or device in the file's place is refused unopened.
  auto file = fs::open_regular_file(files, path, fs::Links::Follow);
  if (!file) {
    if (file.error().value() == ENOENT) {
      outcome.kind = ReadOutcome::Kind::Missing;
      return outcome;
    }
    return unreadable(os_code(file.error()));
  }
  char buffer[16384];
  while (true) {
    auto got = files.read(*file, buffer, sizeof buffer);
    if (!got) return unreadable(os_code(got.error()));
    if (*got == 0) break;
    outcome.text.append(buffer, *got);
  }
  outcome.kind = ReadOutcome::Kind::Read;
  return outcome;
}

void set_before_rename_hook_for_test(
    std::function<void(const std::filesystem::path& temp, const std::filesystem::path& target)> hook) {
  std::lock_guard<std::mutex> lock(hook_mutex);
  before_rename_hook = std::move(hook);
}

}  // namespace tessaran::json_file
