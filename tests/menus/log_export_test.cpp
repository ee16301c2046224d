// The log export's texts, name and archive.
#include <zip.h>

#include <filesystem>
#include <fstream>

#include "base/log/shell_log_location.h"
#include "menus_fixture.h"
#include "temp_home.h"

namespace tessaran::menus::testing {
namespace {

// Checks the log export on two levels: the texts and file name made from a set of facts, and the
// menu action that asks for a target, writes a ZIP archive there and reveals it. facts() describes
// a fixed machine and instant, so expected strings can be written out whole and a test changes
// just the fields it is about. The menu tests run on the headless desktop, where a queued pick
// answers the save dialog, and they skip themselves when the run has no shell log folder.
SystemFacts facts() {
  SystemFacts f;
  f.version = "1.5.0";
  f.build_arch = "x86_64";
  f.machine_arch = "x86_64";
  f.os_pretty_name = "Debian GNU/Linux 12 (bookworm)";
  f.os_id = "debian";
  f.kernel = "6.1.0-18-amd64";
  f.ui_locale = "fr_FR";
  f.unix_seconds = 1709285405;  // 2024-03-01 09:30:05 UTC
  return f;
}

TEST(LogExportTexts, SystemInformationAndTheDefaultName) {
  EXPECT_EQ(system_information_text(facts()),
            "app: 1.5.0\nbuild: x64\nos: Debian GNU/Linux 12 (bookworm) (kernel 6.1.0-18-amd64)\nmachine: x64\n"
            "translated: no\nui_locale: fr_FR\nexported_at: 2024-03-01T09:30:05Z\n");
  EXPECT_EQ(default_log_archive_name(facts()), "tessaran-logs-1.5.0-debian-x64-20240301-093005.zip");
  auto emulated = facts();
  // An x86_64 build on an aarch64 machine counts as emulated, which shows in the `translated` line
  // and as a part of the file name.
  emulated.machine_arch = "aarch64";
  // For the file name the id is lowercased and loses its space and exclamation mark:
  // `ubuntutouch`.
  emulated.os_id = "Ubuntu Touch!";
  emulated.unix_seconds = 0;
  EXPECT_NE(system_information_text(emulated).find("machine: arm64\ntranslated: yes (emulated)\n"), std::string::npos);
  EXPECT_NE(system_information_text(emulated).find("exported_at: 1970-01-01T00:00:00Z"), std::string::npos);
  EXPECT_EQ(default_log_archive_name(emulated), "tessaran-logs-1.5.0-ubuntutouch-x64-emulated-19700101-000000.zip");
  // A label without a short form passes unchanged, unlike x86_64, which becomes x64.
  EXPECT_EQ(normalize_arch_label("riscv64"), "riscv64");
  // This is 11016 days of 86400 seconds. 2000 is a leap year because it divides by 400.
  const auto leap = utc_parts_from_unix_seconds(951782400);  // 2000-02-29
  EXPECT_EQ(leap.year, 2000);
  EXPECT_EQ(leap.month, 2u);
  EXPECT_EQ(leap.day, 29u);
}

class LogExport : public MenusTest {};

TEST_F(LogExport, TheChosenPathGetsAnArchiveWithSystemTxtFirst) {
  start();
  auto logs = log::shell_log_folder();
  if (!logs) GTEST_SKIP() << "this run has no shell log folder";
  tessaran::testing::TempDir temp;
  const auto target = temp.path() / "logs.zip";
  desktop.push_save_pick(target);
  export_logs_from_menu(*app);
  // Written, then revealed: the job is over before the desktop goes.
  ASSERT_TRUE(desktop.wait_until([&] { return !desktop.revealed_paths().empty(); }));
  EXPECT_EQ(desktop.revealed_paths()[0], target);
  ASSERT_EQ(desktop.save_picks().size(), 1u);
  const auto spec = desktop.save_picks()[0];
  EXPECT_TRUE(spec.default_name.starts_with("tessaran-logs-"));
  EXPECT_TRUE(spec.default_name.ends_with(".zip"));
  ASSERT_EQ(spec.filters.size(), 1u);
  EXPECT_EQ(spec.filters[0].name, "ZIP");
  int error = 0;
  zip_t* archive = zip_open(target.c_str(), ZIP_RDONLY, &error);
  ASSERT_NE(archive, nullptr);
  EXPECT_STREQ(zip_get_name(archive, 0, 0), "system.txt");
  zip_close(archive);
}

TEST_F(LogExport, ACancelledDialogWritesNothing) {
  start();
  if (!log::shell_log_folder()) GTEST_SKIP() << "this run has no shell log folder";
  // No pick was queued, so the dialog is shown once and ends without a path.
  export_logs_from_menu(*app);
  desktop.run_until_idle();
  EXPECT_EQ(desktop.save_picks().size(), 1u);
  EXPECT_TRUE(desktop.revealed_paths().empty());
}

}  // namespace
}  // namespace tessaran::menus::testing
