#pragma once

// The shell log export: "system.txt" and this run's shell log files as one zip
// archive at a place the user chose, revealed in the file manager when written.
//
//   feedback::export_shell_logs_zip(app, chosen, system_text, *logs_folder);  // on the blocking pool

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <variant>

#include "base/expected.h"
#include "feedback/reveal.h"

namespace tessaran::framework {
class App;
}

namespace tessaran::feedback {

// Why an export failed: an I/O (or zip writer) error, or no log file to export.
struct ExportLogsError {
  struct Write {
    std::error_code code;
    std::string message;  // the display text
  };
  struct NothingToExport {};
  std::variant<Write, NothingToExport> value;

  bool nothing_to_export() const { return std::holds_alternative<NothingToExport>(value); }
  // "NothingToExport" or "Write(<message>)".
  std::string debug_text() const;
};

// The gathered logs of `logs_folder` in archive order: rotated "tessaran-shell_*"
// files by name, then "tessaran-shell.log". Regular files only.
Expected<std::vector<std::filesystem::path>, ExportLogsError> gather_shell_logs(
    const std::filesystem::path& logs_folder);

// Writes the archive; gives the number of log files in it. On failure nothing is
// left at `destination` by this call.
Expected<std::size_t, ExportLogsError> write_shell_logs_zip(const std::filesystem::path& destination,
                                                            const std::string& system_text,
                                                            const std::filesystem::path& logs_folder);

// For tests: runs after the entries are added and before the archive is written.
void set_before_archive_write_for_test(std::function<void()> hook);

struct ExportHooks {
  RevealInFileManager reveal;
  std::function<void(const ExportLogsError&)> show_failed_dialog;
};

// The job: write, then reveal (or log, delete nothing else, and show the dialog).
void export_shell_logs_zip_with(const std::filesystem::path& destination, const std::string& system_text,
                                const std::filesystem::path& logs_folder, const ExportHooks& hooks);
void export_shell_logs_zip(const framework::App& app, std::filesystem::path destination, std::string system_text,
                           const std::filesystem::path& logs_folder);

// Title and message of the failure dialog for these dialog texts.
struct ExportDialogText {
  std::string title;
  std::string message;
};
ExportDialogText export_failed_dialog_text(const ExportLogsError& error, const std::string& title,
                                           const std::string& missing_body, const std::string& write_failed_body);

// Posts the translated error dialog to the main thread without waiting.
void show_export_logs_failed_dialog(const framework::App& app, const ExportLogsError& error);

}  // namespace tessaran::feedback
