// Ten minutes of one run, used as a person uses it: signed in, a setting changed in
// Preferences, a project's folder linked; then round after round the tabs, a download, a
// file saved into the folder going up, one added in the world coming down ("Sync now"), and
// the tray menu's Preferences. After every round each action's result shows, and the
// program's descriptors, threads, processes and windows do not keep growing. Quit in the
// menu ends it with status 0 and every process it started, and the ledger and the settings
// on disk read back whole.

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "synced_files.h"
#include "tray.h"
#include "world_journey.h"

namespace tessaran::journeys {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long the rounds go on; TESSARAN_LONG_USE_SECONDS may shorten it for a run at hand.
constexpr std::chrono::seconds kUseFor{600};
const std::string kAskEachTime = "Ask where to save each file";

std::chrono::seconds use_for() {
  const char* text = std::getenv("TESSARAN_LONG_USE_SECONDS");
  long seconds = 0;
  if (text && std::from_chars(text, text + std::strlen(text), seconds).ec == std::errc() && seconds > 0) {
    return std::min(kUseFor, std::chrono::seconds(seconds));
  }
  return kUseFor;
}

// A process as /proc tells it; its start time tells it from a later one of the same id.
struct Process {
  pid_t pid = 0;
  unsigned long long started = 0;
  std::string name;
};

std::optional<std::pair<Process, pid_t>> read_stat(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  const std::size_t open = line.find('(');
  const std::size_t close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 2));
  std::string state;
  pid_t parent = 0;
  rest >> state >> parent;
  if (state == "Z") return std::nullopt;
  std::string field;
  for (int i = 0; i < 17; ++i) rest >> field;  // fields 6 to 22: the start time
  Process process{pid, std::strtoull(field.c_str(), nullptr, 10), line.substr(open + 1, close - open - 1)};
  return std::pair{process, parent};
}

// Every live process below `root`.
std::vector<Process> descendants_of(pid_t root) {
  std::multimap<pid_t, Process> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const pid_t pid = static_cast<pid_t>(std::atol(entry.path().filename().c_str()));
    if (pid <= 0) continue;
    if (auto stat = read_stat(pid)) children.emplace(stat->second, stat->first);
  }
  std::vector<Process> out;
  std::vector<pid_t> todo = {root};
  while (!todo.empty()) {
    const pid_t parent = todo.back();
    todo.pop_back();
    for (auto [it, end] = children.equal_range(parent); it != end; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second.pid);
    }
  }
  return out;
}

bool alive(const Process& process) {
  auto now = read_stat(process.pid);
  return now && now->first.started == process.started;
}

int entries_in(const fs::path& folder) {
  std::error_code ec;
  int count = 0;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++count;
  return count;
}

// What a round leaves behind, counted once it ended.
struct Figures {
  int fds = 0;        // the program's open descriptors
  int threads = 0;    // the program's threads
  int processes = 0;  // the processes below it (WebKit's, tools it started)
  int child_fds = 0;  // their descriptors together
  int windows = 0;    // its windows on screen
  std::string most;   // which of its processes holds the most descriptors, and how many
};

std::vector<fs::path> downloads_in(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.is_regular_file() && entry.path().extension() != ".part") files.push_back(entry.path());
  }
  return files;
}

std::optional<fs::path> find_below(const fs::path& root, const std::string& name) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename() == name) return it->path();
  }
  return std::nullopt;
}

// PRAGMA integrity_check of the file, opened read-only: "ok" for a sound one.
std::string integrity_of(const fs::path& file) {
  sqlite3* db = nullptr;
  std::string answer;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW) {
        if (!answer.empty()) answer += "; ";
        answer += reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      }
    }
    sqlite3_finalize(statement);
  }
  if (answer.empty()) answer = std::string("cannot read: ") + sqlite3_errmsg(db);
  sqlite3_close(db);
  return answer;
}

// Bytes of a picture made this run's own: a trailer after the PNG's end.
std::string picture_marked(const std::string& picture, const std::string& mark) { return picture + mark; }

class LongUse : public WorldJourney {
 protected:
  Figures count(Program& program) {
    Figures figures;
    int most = -1;
    const fs::path proc = "/proc/" + std::to_string(program.pid());
    figures.fds = entries_in(proc / "fd");
    figures.threads = entries_in(proc / "task");
    for (const auto& process : descendants_of(program.pid())) {
      ++figures.processes;
      const int fds = entries_in("/proc/" + std::to_string(process.pid) + "/fd");
      figures.child_fds += fds;
      if (fds > most) {
        most = fds;
        figures.most = process.name + " " + std::to_string(fds);
      }
      if (std::none_of(started_.begin(), started_.end(),
                       [&](const Process& p) { return p.pid == process.pid && p.started == process.started; })) {
        started_.push_back(process);
      }
    }
    figures.windows = static_cast<int>(screen().shown_windows_of(program.pid()).size());
    return figures;
  }

  // Whether a window titled so shows anything.
  static bool window_shown(const Program& program, const std::string& title) {
    const auto all = program.elements();
    return std::any_of(all.begin(), all.end(),
                       [&](const Element& e) { return e.window.find(title) != std::string::npos; });
  }

  // The tab strip as the window shows it: a reading of the tree taken while the window
  // redraws may hold no tabs at all.
  static std::vector<Element> strip_of(const Program& program) {
    std::vector<Element> tabs;
    poll_until([&] { return !(tabs = tabs_of(program.elements())).empty(); }, 30s);
    return tabs;
  }

  // Closes a secondary window as a user does: a click on its heading, then Escape.
  void close_with_escape(Program& program, const std::string& title) {
    auto heading = program.wait_for(
        [&](const Element& e) { return e.role == "heading" && e.window.find(title) != std::string::npos; }, 20s);
    ASSERT_TRUE(heading) << title << " shows no heading:\n" << describe(program.elements());
    press(*heading);
    ASSERT_TRUE(screen().key("Escape"));
    EXPECT_TRUE(poll_until([&] { return !window_shown(program, title); }, 20s))
        << "Escape did not close " << title << ":\n"
        << describe(program.elements());
  }

  std::optional<Element> ask_each_time_switch(const Program& program) {
    return program.wait_for(
        [](const Element& e) {
          return e.name.find(kAskEachTime) != std::string::npos && e.role != "label" &&
                 e.window.find("Preferences") != std::string::npos;
        },
        30s);
  }

  // A click on Home, a new tab (Ctrl+T), a click on Home, a click back on the new one,
  // Ctrl+W, a click on Home.
  void use_tabs(Program& program) {
    ASSERT_TRUE(focus_main_window(program));
    auto home = program.wait_for("page tab", "Home", 30s);
    ASSERT_TRUE(home);
    const std::size_t fixed = strip_of(program).size();
    // A click into the window before the keys, as a person gives it the keyboard after
    // working in another window (sway may not have handed it over yet when it tells the
    // window focused).
    press(*home);
    ASSERT_TRUE(screen().key("ctrl+t"));
    auto tabs = wait_for_tabs(program, fixed + 1);
    ASSERT_EQ(tabs.size(), fixed + 1) << "Ctrl+T opened no tab";
    const std::string added = tabs.back().name;
    press(tabs.front());
    ASSERT_TRUE(program.wait_for(
        [](const Element& e) { return e.role == "page tab" && e.name == "Home" && e.has_state("selected"); }, 10s))
        << "a click on Home did not switch to it";
    tabs = strip_of(program);
    ASSERT_EQ(tabs.size(), fixed + 1);
    press(tabs.back());
    ASSERT_TRUE(program.wait_for(
        [&](const Element& e) { return e.role == "page tab" && e.name == added && e.has_state("selected"); }, 10s))
        << "a click on the new tab did not switch to it";
    ASSERT_TRUE(screen().key("ctrl+w"));
    tabs = wait_for_tabs(program, fixed);
    ASSERT_EQ(tabs.size(), fixed) << "Ctrl+W did not close the new tab";
    press(tabs.front());
    ASSERT_TRUE(program.wait_for(
        [](const Element& e) { return e.role == "page tab" && e.name == "Home" && e.has_state("selected"); }, 10s))
        << "a click on Home did not switch back to it";
  }

  // The page's Home, then a creation's Download: one more file in the download folder. The
  // creation opens in a tab of its own, closed again with Ctrl+W.
  void download_one(Program& program) {
    const std::size_t before = downloads_in(desktop().downloads_dir()).size();
    const std::size_t tabs = strip_of(program).size();
    auto nav = program.wait_for([](const Element& e) { return e.role == "link" && e.name == "Home"; }, 30s);
    ASSERT_TRUE(nav) << "the page shows no Home link:\n" << describe(program.elements());
    const long seq = seq_of(world().page("home"));
    press(*nav);
    ASSERT_TRUE(wait_for_signed_in_home(30s, seq)) << "the Home link did not lead home";
    auto creation = open_first_creation(program);
    ASSERT_TRUE(creation);
    auto link = program.wait_for("link", "Download", 30s);
    ASSERT_TRUE(link) << "the creation page shows no Download link";
    press(*link);
    std::vector<fs::path> landed;
    EXPECT_TRUE(poll_until(
        [&] {
          landed = downloads_in(desktop().downloads_dir());
          return landed.size() == before + 1 &&
                 std::all_of(landed.begin(), landed.end(), [](const fs::path& p) { return fs::file_size(p) > 0; });
        },
        60s))
        << "the download did not land (with \"" << kAskEachTime << "\" off, without a dialog); " << landed.size()
        << " files, " << before << " before";
    if (strip_of(program).size() > tabs) {
      ASSERT_TRUE(focus_main_window(program));
      ASSERT_TRUE(screen().key("ctrl+w"));
      EXPECT_EQ(wait_for_tabs(program, tabs).size(), tabs) << "Ctrl+W did not close the creation's tab";
    }
  }

  // A picture saved into the folder reaches the world.
  void save_one_into_folder(const fs::path& folder, const std::string& round) {
    const std::string mine = picture_marked(picture_, "\nsaved in round " + round);
    const fs::path partial = folder / ("." + round + ".png.tmp");
    std::ofstream(partial, std::ios::binary) << mine;
    fs::rename(partial, folder / ("Round " + round + ".png"));
    EXPECT_TRUE(poll_until(
        [&] {
          const auto uploads = world().uploads();
          return std::any_of(uploads.begin(), uploads.end(), [&](const nlohmann::json& u) {
            return world().product().creation_content(u.value("identifier", "")) == mine;
          });
        },
        120s))
        << "the picture saved in round " << round << " never reached the world";
  }

  // A file added in the world arrives after the Sync pane's "Sync now".
  void fetch_one_from_world(Program& program, const fs::path& folder, const std::string& round) {
    const std::string theirs = picture_marked(picture_, "\nadded elsewhere in round " + round);
    world().product().add_file(
        "F-photos", {.name = "Elsewhere " + round, .created_at = "2026-03-01T00:00:00.000000Z", .content = theirs});
    ASSERT_TRUE(focus_main_window(program));
    auto open_sync = program.wait_for("push button", "Sync: ", 30s);
    ASSERT_TRUE(open_sync) << "no Sync button in the top bar:\n" << describe(program.elements());
    press(*open_sync);
    auto sync_now = program.wait_for("push button", "Sync now", 30s);
    ASSERT_TRUE(sync_now) << "the folder's row has no Sync now:\n" << describe(program.elements());
    press(*sync_now);
    std::map<std::string, std::string> local;
    EXPECT_TRUE(poll_until([&] { return path_with(local = files_below(folder), theirs).has_value(); }, 120s))
        << "the file added in the world in round " << round
        << " never arrived; there: " << ::testing::PrintToString(names_of(local));
    EXPECT_TRUE(
        program.wait_for([](const Element& e) { return e.name == "Up to date" || e.text == "Up to date"; }, 60s))
        << "the Sync pane does not show the folder up to date:\n"
        << describe(program.elements());
    ASSERT_NO_FATAL_FAILURE(close_with_escape(program, sync_now->window));
  }

  // The tray menu: the Sync line, then its Preferences… item, whose window shows the setting
  // as it was left.
  void use_tray(Program& program) {
    std::vector<std::string> tray;
    EXPECT_TRUE(wait_for_tray_line(desktop(), program.pid(), "Sync — Up to date", tray))
        << ::testing::PrintToString(tray);
    ASSERT_TRUE(click_tray_item(desktop(), program.pid(), "Preferences…"))
        << "the tray menu has no Preferences… to click: " << ::testing::PrintToString(tray);
    auto toggle = ask_each_time_switch(program);
    ASSERT_TRUE(toggle) << "the tray's Preferences… showed no Preferences:\n" << describe(program.elements());
    EXPECT_FALSE(toggle->has_state("checked")) << "\"" << kAskEachTime << "\" is on again";
    ASSERT_NO_FATAL_FAILURE(close_with_escape(program, toggle->window));
  }

  // How often the program ended a renderer of its own windows as hung and reloaded it.
  static int shell_recoveries(const Program& program) {
    const std::string log = program.log();
    int count = 0;
    for (auto at = log.find("Shell webview terminated"); at != std::string::npos;
         at = log.find("Shell webview terminated", at + 1)) {
      ++count;
    }
    return count;
  }

  // One round's steps, stopping at the first that fails; its failures are handed back,
  // not reported.
  void run_round(Program& program, const fs::path& folder, const std::string& tag,
                 ::testing::TestPartResultArray& failures) {
    ::testing::ScopedFakeTestPartResultReporter intercept(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    const std::function<void()> steps[] = {
        [&] {
          // A Preferences window a reload left open is closed first.
          if (window_shown(program, "Preferences")) close_with_escape(program, "Preferences");
        },
        [&] { use_tabs(program); },
        [&] { download_one(program); },
        [&] { save_one_into_folder(folder, tag); },
        [&] { fetch_one_from_world(program, folder, tag); },
        [&] { use_tray(program); },
        [&] { EXPECT_TRUE(program.running()) << "the program ended in round " << tag; },
    };
    for (const auto& step : steps) {
      step();
      if (failures.size() > 0) return;
    }
  }

  std::string picture_;
  std::vector<Process> started_;  // every process seen below the program
};

TEST_F(LongUse, TenMinutesOfRoundsThenQuitLeavesNothingRunningAndTheLedgerWhole) {
  if (!start_world()) return;
  picture_ = read_text(world().info().dir / "seed-media" / "avatar.png");
  ASSERT_FALSE(picture_.empty());
  Program& program = start_program_in_world();
  ASSERT_TRUE(sign_in(program));
  // The getting-started checklist, folded into its pill over the page's lower left, lies
  // over what a page shows there (a creation's Download below a tall picture): put away.
  auto pill = program.wait_for("push button", "Show checklist", 30s);
  ASSERT_TRUE(pill) << "the checklist shows no pill:\n" << describe(program.elements());
  press(*pill);
  auto dismiss = program.wait_for("push button", "Dismiss checklist", 10s);
  ASSERT_TRUE(dismiss) << "the checklist offers no Dismiss:\n" << describe(program.elements());
  press(*dismiss);
  ASSERT_TRUE(program.gone("push button", "Show checklist", 10s) && program.gone("push button", "Hide for now", 1s))
      << "the checklist stayed";

  // Preferences (Ctrl+Comma): "Ask where to save each file", on at first, turned off.
  ASSERT_TRUE(focus_main_window(program));
  ASSERT_TRUE(screen().key("ctrl+comma"));
  auto toggle = ask_each_time_switch(program);
  ASSERT_TRUE(toggle) << "Preferences shows no " << kAskEachTime << ":\n" << describe(program.elements());
  ASSERT_TRUE(toggle->has_state("checked")) << "\"" << kAskEachTime << "\" is off in a fresh profile";
  press(*toggle);
  ASSERT_TRUE(program.wait_for(
      [&](const Element& e) {
        return e.name.find(kAskEachTime) != std::string::npos && e.role == toggle->role && !e.has_state("checked");
      },
      10s))
      << "the switch did not change";
  snap("setting-changed");
  ASSERT_NO_FATAL_FAILURE(close_with_escape(program, toggle->window));

  // The Demo project linked; its files arrive.
  ASSERT_TRUE(focus_main_window(program));
  ASSERT_NO_FATAL_FAILURE(link_project(program, "Demo project"));
  const fs::path folder = desktop().home() / "Tessaran" / "Demo project";
  std::vector<std::string> remote;
  for (const auto& file : world().product().all_files()) {
    if (file.value("folder", "").starts_with("F-logos")) continue;  // the other project's
    remote.push_back(*world().product().creation_content(file["creation"].value("identifier", "")));
  }
  std::map<std::string, std::string> local;
  ASSERT_TRUE(poll_until(
      [&] {
        local = files_below(folder);
        return std::all_of(remote.begin(), remote.end(),
                           [&](const std::string& bytes) { return path_with(local, bytes).has_value(); });
      },
      120s))
      << "not every file of the project arrived; there: " << ::testing::PrintToString(names_of(local));
  auto sync_pane = program.wait_for("push button", "Add folder", 10s);
  ASSERT_TRUE(sync_pane);
  ASSERT_NO_FATAL_FAILURE(close_with_escape(program, sync_pane->window));
  snap("linked");

  // The rounds.
  const auto use = use_for();
  const auto began = Clock::now();
  std::vector<Figures> rounds;
  Clock::duration longest{};
  int cut_off = 0;
  while (rounds.size() < 2 || Clock::now() - began + longest <= use) {
    const int round = static_cast<int>(rounds.size()) + 1;
    SCOPED_TRACE("round " + std::to_string(round));
    const auto round_began = Clock::now();
    // A round the program cut off by ending its own window's renderer as hung (and
    // reloading the page) is told and run once more; any other failure stands.
    auto failures = std::make_unique<::testing::TestPartResultArray>();
    for (const std::string attempt : {"", "b"}) {
      failures = std::make_unique<::testing::TestPartResultArray>();
      const int recoveries = shell_recoveries(program);
      run_round(program, folder, std::to_string(round) + attempt, *failures);
      if (failures->size() == 0 || !attempt.empty() || shell_recoveries(program) == recoveries) break;
      ++cut_off;
      std::cout << "long-use: round " << round << " was cut off by the program reloading its own window ("
                << failures->GetTestPartResult(0).message() << "); once more" << std::endl;
      strip_of(program);
    }
    for (int i = 0; i < failures->size(); ++i) {
      const auto& failure = failures->GetTestPartResult(i);
      ADD_FAILURE_AT(failure.file_name() ? failure.file_name() : __FILE__, failure.line_number()) << failure.message();
    }
    if (failures->size() > 0) break;
    longest = std::max(longest, Clock::now() - round_began);
    const Figures now = count(program);
    rounds.push_back(now);
    std::cout << "long-use: round " << round << " ended at "
              << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began).count() << " s: fds " << now.fds
              << ", threads " << now.threads << ", processes " << now.processes << " with " << now.child_fds
              << " fds (most " << now.most << "), windows " << now.windows << std::endl;
    if (HasFailure()) break;
  }
  snap("after-rounds");
  std::cout << "long-use: " << rounds.size() << " rounds, " << cut_off << " cut off; the program ended "
            << shell_recoveries(program) << " renderer(s) of its own windows as hung" << std::endl;

  // Nothing keeps growing: the least of the last rounds against the most of the first two,
  // with room for caches filling and a web process started or ended meanwhile.
  const std::size_t tail = rounds.size() >= 5 ? 3 : 1;
  const std::size_t head = std::min<std::size_t>(rounds.size(), 2);
  auto least_of_last = [&](int Figures::*field) {
    int least = rounds.back().*field;
    for (std::size_t i = rounds.size() - tail; i < rounds.size(); ++i) least = std::min(least, rounds[i].*field);
    return least;
  };
  auto most_of_first = [&](int Figures::*field) {
    int most = rounds.front().*field;
    for (std::size_t i = 0; i < head; ++i) most = std::max(most, rounds[i].*field);
    return most;
  };
  const struct {
    const char* what;
    int Figures::*field;
    int room;
    int share;  // percent of the first
  } bounds[] = {{"descriptors", &Figures::fds, 16, 25},
                {"threads", &Figures::threads, 8, 25},
                {"processes", &Figures::processes, 2, 0},
                {"descriptors of its processes", &Figures::child_fds, 24, 25},
                {"windows", &Figures::windows, 1, 0}};
  for (const auto& bound : bounds) {
    const int first = most_of_first(bound.field);
    const int last = least_of_last(bound.field);
    EXPECT_LE(last, first + std::max(bound.room, first * bound.share / 100))
        << "the program's " << bound.what << " kept growing over " << rounds.size() << " rounds: " << first
        << " in the first, " << last << " in the last";
  }

  // Quit, as a user does: the menu's File, Quit.
  (void)count(program);
  ASSERT_NO_FATAL_FAILURE(open_menu_entry(program, "File", "Quit"));
  EXPECT_THAT(program.wait_for_exit(60s), ::testing::Optional(0)) << "Quit did not end the program with status 0";
  std::vector<Process> left;
  EXPECT_TRUE(poll_until(
      [&] {
        left.clear();
        std::copy_if(started_.begin(), started_.end(), std::back_inserter(left), alive);
        return left.empty();
      },
      30s))
      << left.size() << " of the " << started_.size() << " processes the program started still run, the first "
      << (left.empty() ? std::string() : left.front().name + " " + std::to_string(left.front().pid));
  EXPECT_FALSE(started_.empty()) << "no process below the program was ever seen (WebKit's)";

  // What it keeps on disk reads back whole.
  const auto ledger = find_below(desktop().home(), "sync-ledger.sqlite");
  ASSERT_TRUE(ledger) << "no sync ledger below " << desktop().home();
  EXPECT_EQ(integrity_of(*ledger), "ok") << *ledger;
  const auto settings = find_below(desktop().home(), "download-settings.json");
  ASSERT_TRUE(settings) << "no download settings below " << desktop().home();
  const auto saved = nlohmann::json::parse(read_text(*settings), nullptr, false);
  ASSERT_TRUE(saved.is_object()) << *settings << " does not parse: " << read_text(*settings);
  EXPECT_EQ(saved.value("askEachTime", true), false) << "the changed setting was not kept: " << saved.dump();
  for (const fs::path& root : {desktop().config_home(), desktop().data_home()}) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root / TESSARAN_APP_IDENTIFIER, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // The session vault is sealed, no JSON to read.
      if (it->is_regular_file() && it->path().extension() == ".json" &&
          it->path().filename() != "tessaran-session.json") {
        EXPECT_FALSE(nlohmann::json::parse(read_text(it->path()), nullptr, false).is_discarded())
            << it->path() << " does not parse";
      }
    }
  }
}

}  // namespace
}  // namespace tessaran::journeys
