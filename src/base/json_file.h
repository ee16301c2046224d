#pragma once

// State files: written whole to a "<name>.tmp" sibling, flushed to disk, then
// renamed over the file, so a crash leaves either the old or the new content.
//
//   auto written = json_file::write_text_file(dir / "sync-links.json", json_file::pretty_json(document));
//   if (!written) return fail(fmt::format("Could not write the sync links: {}", written.error().message));
//
//   auto read = json_file::read_text_file(path);
//   if (read.missing()) ...; else if (read.unreadable()) ...; else parse(read.text);

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/expected.h"
#include "base/fs/file_system.h"

namespace tessaran::json_file {

// The step of a write that failed.
enum class WriteStep { CreateFolder, WriteTemp, Rename };

struct WriteError {
  WriteStep step;
  std::error_code code;
  // The system's text ("No space left on device (os error 28)").
  std::string message;
};

enum class OnRenameFailure { RemoveTemp, KeepTemp };

struct WriteOptions {
  // Create the parent folder (and its parents) when missing, with this mode.
  bool create_folder = true;
  std::filesystem::perms folder_mode = std::filesystem::perms::owner_all;
  // Mode of a newly created file.
  std::filesystem::perms file_mode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
  OnRenameFailure on_rename_failure = OnRenameFailure::RemoveTemp;
};

// "<path>.tmp": the sibling a write goes through ("sync-links.json.tmp").
std::filesystem::path temp_sibling(const std::filesystem::path& path);

// Writes `text` through the temporary sibling: remove a stale one, create it anew
// (O_EXCL|O_NOFOLLOW: never through a planted link), write, fsync, close, rename over
// `path`, fsync the folder. A failed write removes the temporary file; the old file is
// never touched.
[[nodiscard]] Expected<void, WriteError> write_text_file(const std::filesystem::path& path, std::string_view text,
                                                         const WriteOptions& options = {},
                                                         fs::FileSystem& files = fs::real_file_system());

// Creates `path` afresh and writes `text` to it, synced and closed: whatever is there (a
// stale file, a planted link) is removed first, the file is opened O_EXCL|O_NOFOLLOW with
// `mode`, and a failed write removes it. The first step of write_text_file, for private
// files that keep their own rename steps.
[[nodiscard]] std::error_code write_new_file(const std::filesystem::path& path, std::string_view text,
                                             std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                                                           std::filesystem::perms::owner_write,
                                             fs::FileSystem& files = fs::real_file_system());

// The JSON text of a state file: pretty-printed with two spaces, no line break after
// the closing brace.
std::string pretty_json(const nlohmann::ordered_json& value);

// What reading a whole file gave.
struct ReadOutcome {
  enum class Kind { Missing, Unreadable, Read };
  Kind kind = Kind::Missing;
  std::string text;      // the content when Read
  std::error_code code;  // the cause when Unreadable
  std::string message;   // the system's text when Unreadable
  bool missing() const { return kind == Kind::Missing; }
  bool unreadable() const { return kind == Kind::Unreadable; }
  bool read() const { return kind == Kind::Read; }
};

// Reads the whole file. A path that does not exist is Missing; any other failure
// (a folder, FIFO or device in its place, no permission, an I/O error) is Unreadable.
ReadOutcome read_text_file(const std::filesystem::path& path, fs::FileSystem& files = fs::real_file_system());

// Test hook: called after the temporary file was written and synced and before the
// rename. A test can end the process there to act out a crash. Empty to remove.
void set_before_rename_hook_for_test(
    std::function<void(const std::filesystem::path& temp, const std::filesystem::path& target)> hook);

}  // namespace tessaran::json_file
