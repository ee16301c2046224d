#include "base/json_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/os_error.h"

namespace tessaran::json_file {

namespace {

std::mutex hook_mutex;
std::function<void(const std::filesystem::path&, const std::filesystem::path&)> before_rename_hook;

std::error_code last_os_error() { return std::error_code(errno, std::system_category()); }

WriteError make_error(WriteStep step, std::error_code code) { return WriteError{step, code, os_error_text(code)}; }

// Closes a descriptor on every return path.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now, so that a failing close (a late write error) is seen.
  int close_now() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

std::error_code write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

std::error_code write_temp(const std::filesystem::path& temp, std::string_view text, std::filesystem::perms mode) {
  FileDescriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (fd.get() < 0) return last_os_error();
  if (auto error = write_all(fd.get(), text)) return error;
  if (::fsync(fd.get()) != 0) return last_os_error();
  if (fd.close_now() != 0) return last_os_error();
  return {};
}

void sync_folder(const std::filesystem::path& folder) {
  // Makes the rename itself durable; a folder that cannot be synced changes nothing
  // about the written content, so this is best effort.
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

std::error_code create_folder(const std::filesystem::path& folder, std::filesystem::perms mode) {
  if (folder.empty()) return {};
  std::error_code error;
  if (std::filesystem::is_directory(folder, error)) return {};
  if (auto parent_error = create_folder(folder.parent_path(), mode)) return parent_error;
  if (::mkdir(folder.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return last_os_error();
  if (!std::filesystem::is_directory(folder, error)) return std::make_error_code(std::errc::not_a_directory);
  return {};
}

}  // namespace

bool WriteError::storage_full() const { return is_storage_full(code); }

std::filesystem::path temp_sibling(const std::filesystem::path& path) {
  std::filesystem::path temp = path;
  temp += ".tmp";
  return temp;
}

tl::expected<void, WriteError> write_text_file(const std::filesystem::path& path, std::string_view text,
                                               const WriteOptions& options) {
  const std::filesystem::path folder = path.parent_path();
  if (options.create_folder) {
    if (auto error = create_folder(folder, options.folder_mode)) {
      return tl::unexpected(make_error(WriteStep::CreateFolder, error));
    }
  }
  const std::filesystem::path temp = temp_sibling(path);
  if (auto error = write_temp(temp, text, options.file_mode)) {
    if (options.remove_temp_on_write_failure) ::unlink(temp.c_str());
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
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const std::error_code error = last_os_error();
    if (options.on_rename_failure == OnRenameFailure::RemoveTemp) ::unlink(temp.c_str());
    return tl::unexpected(make_error(WriteStep::Rename, error));
  }
  sync_folder(folder);
  return {};
}

std::string pretty_json(const nlohmann::ordered_json& value) { return value.dump(2); }
std::string pretty_json(const nlohmann::json& value) { return value.dump(2); }

tl::expected<void, WriteError> write_json_file(const std::filesystem::path& path, const nlohmann::ordered_json& value,
                                               const WriteOptions& options) {
  return write_text_file(path, pretty_json(value), options);
}

tl::expected<void, WriteError> write_json_file(const std::filesystem::path& path, const nlohmann::json& value,
                                               const WriteOptions& options) {
  return write_text_file(path, pretty_json(value), options);
}

ReadOutcome read_text_file(const std::filesystem::path& path) {
  ReadOutcome outcome;
  const auto unreadable = [&](std::error_code code) {
    outcome.kind = ReadOutcome::Kind::Unreadable;
    outcome.code = code;
    outcome.message = os_error_text(code);
    outcome.text.clear();
    return outcome;
  };
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) {
      outcome.kind = ReadOutcome::Kind::Missing;
      return outcome;
    }
    return unreadable(last_os_error());
  }
  char buffer[16384];
  while (true) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return unreadable(last_os_error());  // EISDIR for a folder in the file's place
    }
    if (got == 0) break;
    outcome.text.append(buffer, static_cast<std::size_t>(got));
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
