/*
 * Packs the shell's log files and a system text into a zip archive and shows it to the user. The
 * writer gathers the logs, checks the destination, builds the archive through libzip and syncs it
 * to disk, giving the number of logs or an error that separates nothing to export from a failed
 * write. The layer above logs that result and calls a hook, either the failure dialog or the
 * reveal; the app's entry point fills these with work for the main thread. libzip reads the added
 * data when the archive is closed, so the text and the logs have to last until then.
 */
#include "feedback/log_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/system_call.h"
#include "base/utf8.h"
#include "framework/app.h"
#include "i18n/i18n.h"

namespace tessaran::feedback {
namespace {

namespace stdfs = std::filesystem;

// A DOS date holds the years since 1980 in its high bits, then month and day: 0 << 9 | 1 << 5 | 1
// is 0x21. With this fixed stamp the entries do not carry the logs' own times.
constexpr std::uint16_t kDosDate1980 = 0x0021;  // 1980-01-01
constexpr std::uint16_t kDosTimeMidnight = 0;
// Zip keeps Unix mode bits in the upper half of the external attributes: 0100644 is 0x81A4, so the
// value is 0x81A40000.
constexpr std::uint32_t kRegularFile0644 = 0100644u << 16;
constexpr std::uint32_t kDeflateLevel = 6;

ExportLogsError write_error(std::error_code code, std::string message = {}) {
  if (message.empty()) message = code.message();
  return ExportLogsError{ExportLogsError::Write{code, std::move(message)}};
}

// A zip writer error as an I/O error of kind "other" with the writer's message.
ExportLogsError zip_error(zip_t* archive) {
  return write_error(std::make_error_code(std::errc::io_error), zip_strerror(archive));
}

std::function<void()>& before_archive_write() {
  static std::function<void()> hook;
  return hook;
}

// A name shorter than the prefix is simply unequal to it, since substr stops at the name's end.
bool is_gathered_name(std::string_view name) {
  return name == log::kShellLogFileName || name.substr(0, log::kRotatedLogPrefix.size()) == log::kRotatedLogPrefix;
}

}  // namespace

std::string ExportLogsError::debug_text() const {
  if (nothing_to_export()) return "NothingToExport";
  return fmt::format("Write({})", std::get<Write>(value).message);
}

// A missing folder is told as NothingToExport, other directory errors as Write. A folder without a
// matching log gives an empty list, which the zip writer turns into NothingToExport itself.
Expected<std::vector<stdfs::path>, ExportLogsError> gather_shell_logs(const stdfs::path& logs_folder) {
  std::vector<stdfs::path> out;
  std::error_code error;
  stdfs::directory_iterator it(logs_folder, error);
  const auto failed = [&]() -> tl::unexpected<ExportLogsError> {
    if (error == std::errc::no_such_file_or_directory)
      return tl::unexpected(ExportLogsError{ExportLogsError::NothingToExport{}});
    return tl::unexpected(write_error(error));
  };
  if (error) return failed();
  for (const stdfs::directory_iterator end; it != end; it.increment(error)) {
    if (error) return failed();
    std::error_code type_error;
    // symlink_status looks at the entry itself, so a link is skipped even when it points to a
    // regular file. An entry whose type cannot be read is skipped too.
    const auto status = it->symlink_status(type_error);
    if (type_error || !stdfs::is_regular_file(status)) continue;
    const std::string name = utf8::to_valid_lossy(it->path().filename().native());
    if (is_gathered_name(name)) out.push_back(it->path());
  }
  // A failed increment turns the iterator into the end one, which leaves the loop before its inner
  // check runs. Without this test a listing cut short would pass for a complete one.
  if (error) return failed();
  // Rotated logs come first, in path order, and the current log last: when one of a pair is the
  // current log, the other sorts ahead.
  std::stable_sort(out.begin(), out.end(), [](const stdfs::path& a, const stdfs::path& b) {
    const bool a_current = a.filename() == log::kShellLogFileName;
    const bool b_current = b.filename() == log::kShellLogFileName;
    if (a_current != b_current) return b_current;
    return a < b;
  });
  return out;
}

Expected<std::size_t, ExportLogsError> write_shell_logs_zip(const stdfs::path& destination,
                                                            const std::string& system_text,
                                                            const stdfs::path& logs_folder) {
  auto gathered = gather_shell_logs(logs_folder);
  if (!gathered) return propagate(gathered);
  if (gathered->empty()) return tl::unexpected(ExportLogsError{ExportLogsError::NothingToExport{}});

  // Writing the archive over one of its own logs would lose that log.
  struct stat target {};
  // Device and inode are compared instead of path text, so a hard link or a symlink to a log is
  // caught as well. A destination that does not exist yet fails stat and skips both tests.
  if (::stat(destination.c_str(), &target) == 0) {
    for (const auto& path : *gathered) {
      struct stat source {};
      if (::stat(path.c_str(), &source) == 0 && source.st_dev == target.st_dev && source.st_ino == target.st_ino) {
        return tl::unexpected(write_error(std::make_error_code(std::errc::invalid_argument),
                                          "the destination is one of the logs being exported"));
      }
    }
    // The archive is written beside the destination and renamed over it, which would
    // replace a file the person may not write: such a file stays as it is.
    if (auto writable = sys::checked(::access(destination.c_str(), W_OK)); !writable) {
      return tl::unexpected(write_error(writable.error()));
    }
  }

  int open_error = 0;
  zip_t* raw = zip_open(destination.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &open_error);
  if (raw == nullptr) {
    // A failed zip_open leaves no archive to ask, so the message comes from an error record built
    // from the code. Its text is copied before zip_error_fini releases it.
    zip_error_t details;
    zip_error_init_with_code(&details, open_error);
    const int system_code = zip_error_code_system(&details);
    std::string message = zip_error_strerror(&details);
    zip_error_fini(&details);
    return tl::unexpected(write_error(system_code != 0 ? std::error_code(system_code, std::generic_category())
                                                       : std::make_error_code(std::errc::io_error),
                                      message));
  }
  // Until closed, nothing exists at the destination; discarding leaves nothing behind.
  std::unique_ptr<zip_t, void (*)(zip_t*)> archive(raw, [](zip_t* z) { zip_discard(z); });

  // A null source means its creation failed, with the reason held in the archive. zip_file_add
  // takes the source over on success; after a failure it is still ours and has to be freed here.
  const auto add_entry = [&](const std::string& name, zip_source_t* source) -> Expected<void, ExportLogsError> {
    if (source == nullptr) return tl::unexpected(zip_error(archive.get()));
    const zip_int64_t index = zip_file_add(archive.get(), name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      return tl::unexpected(zip_error(archive.get()));
    }
    const auto at = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(archive.get(), at, ZIP_CM_DEFLATE, kDeflateLevel) != 0 ||
        zip_file_set_dostime(archive.get(), at, kDosTimeMidnight, kDosDate1980, 0) != 0 ||
        zip_file_set_external_attributes(archive.get(), at, 0, ZIP_OPSYS_UNIX, kRegularFile0644) != 0) {
      return tl::unexpected(zip_error(archive.get()));
    }
    return {};
  };

  // The final 0 leaves the buffer's ownership here: libzip keeps a pointer to system_text, which
  // as the caller's string outlives the close below.
  if (auto added = add_entry("system.txt", zip_source_buffer(archive.get(), system_text.data(), system_text.size(), 0));
      !added) {
    return propagate(added);
  }
  for (const auto& path : *gathered) {
    // A file that is gone now fails the export rather than leaving it out silently.
    if (auto readable = sys::checked(::access(path.c_str(), R_OK)); !readable) {
      return tl::unexpected(write_error(readable.error()));
    }
    const std::string name = utf8::to_valid_lossy(path.filename().native());
    // The source opens the file when the archive is written; 0 and -1 mean from its start to its
    // end.
    if (auto added = add_entry(name, zip_source_file(archive.get(), path.c_str(), 0, -1)); !added) {
      return propagate(added);
    }
  }
  // The hook runs between the readability checks and the close, the span in which a log can still
  // vanish.
  if (before_archive_write()) before_archive_write()();
  // A failed close leaves the archive open, so its error can be read and the unique_ptr discards
  // it. A good close has freed it, and the release that follows prevents a second free.
  if (zip_close(archive.get()) != 0) return tl::unexpected(zip_error(archive.get()));
  archive.release();

  // libzip has closed its own handle, so the file is opened again to sync it. If the open or the
  // fsync fails, the archive is removed, so that an error does not leave behind a file that may
  // not have reached the disk.
  auto synced = sys::checked(::open(destination.c_str(), O_RDONLY | O_CLOEXEC));
  if (synced) {
    const int fd = *synced;
    synced = sys::checked(::fsync(fd));
    ::close(fd);
  }
  if (!synced) {
    std::error_code ignored;
    stdfs::remove(destination, ignored);
    return tl::unexpected(write_error(synced.error()));
  }
  // Counts the logs without system.txt: two logs give 2 for an archive of three entries.
  return gathered->size();
}

void set_before_archive_write_for_test(std::function<void()> hook) { before_archive_write() = std::move(hook); }

void export_shell_logs_zip_with(const stdfs::path& destination, const std::string& system_text,
                                const stdfs::path& logs_folder, const ExportHooks& hooks) {
  auto written = write_shell_logs_zip(destination, system_text, logs_folder);
  if (!written) {
    log::warn(log::kRootTarget, "export-logs: failed: {}", written.error().debug_text());
    if (hooks.show_failed_dialog) hooks.show_failed_dialog(written.error());
    return;
  }
  log::info(log::kRootTarget, "export-logs: wrote {} file(s)", *written);
  // The archive is complete by now, so a failed reveal is logged and no dialog is shown.
  if (auto revealed = reveal_path_in_thread(destination, hooks.reveal); !revealed) {
    log::warn(log::kRootTarget, "export-logs: could not reveal the archive: {}", revealed.error());
  }
}

void export_shell_logs_zip(const framework::App& app, stdfs::path destination, std::string system_text,
                           const stdfs::path& logs_folder) {
  ExportHooks hooks{
      // The desktop's reveal is a main-thread call; this runs on the opener's thread.
      .reveal = [app](const stdfs::path& path) -> Result<void> {
        // Two results are nested: the outer one tells whether the main thread gave an answer
        // within the limit, the inner one what reveal_path returned.
        auto revealed = app.run_on_main_within(framework::kMainThreadAnswerLimit,
                                               [app, path] { return app.platform().shell().reveal_path(path); });
        if (!revealed) return fail(revealed.error());
        return *revealed;
      },
      .show_failed_dialog = [app](const ExportLogsError& error) { show_export_logs_failed_dialog(app, error); },
  };
  export_shell_logs_zip_with(destination, system_text, logs_folder, hooks);
}

ExportDialogText export_failed_dialog_text(const ExportLogsError& error, const std::string& title,
                                           const std::string& missing_body, const std::string& write_failed_body) {
  // This case has to return first: std::get<Write> below throws for a value that holds
  // NothingToExport.
  if (error.nothing_to_export()) return {title, missing_body};
  return {title, write_failed_body + "\n\n" + std::get<ExportLogsError::Write>(error.value).message};
}

void show_export_logs_failed_dialog(const framework::App& app, const ExportLogsError& error) {
  const auto copy = i18n::native_translations_or_default(app.try_state<i18n::NativeCopyState>());
  const auto& dialogs = copy.translations.dialogs;
  auto text = export_failed_dialog_text(error, dialogs.exportLogsFailedTitle, dialogs.exportLogsMissingBody,
                                        dialogs.exportLogsWriteFailedBody);
  // The wording is settled before the post and moved into the task, which therefore does not need
  // the caller's error once it runs.
  app.post_to_main([app, text = std::move(text)] {
    platform::MessageBoxSpec spec;
    spec.title = text.title;
    spec.body = text.message;
    spec.kind = platform::MessageKind::Error;
    (void)app.platform().shell().message_box(spec);
  });
}

}  // namespace tessaran::feedback
