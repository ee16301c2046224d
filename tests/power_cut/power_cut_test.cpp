// Power cuts during sync work. Each case prepares a link (a first sync run to its end when
// the case needs one, then a change in the web app or the folder), runs one operation in a
// child process (power_cut_child: the sync engine against the product stand-in this
// process serves) with the durability layer loaded under it (durability_layer.cpp), and
// cuts the power at one point: the layer undoes on disk what no fsync made durable, in an
// order the seed picks, and ends the child. Then, before anything runs again:
//
//   - the ledger passes `PRAGMA integrity_check`;
//   - the state files are the old or a whole new version, never empty or torn.
//
// A restart without the layer runs to quiet (every file seen once more), and then every file
// of the web folder is on disk once (in the link's folder or anywhere else the cut left it),
// every local file is in the web folder once, and a file removed in the web app is in
// neither (outside the sync trash). Files the ledger records as downloaded and the cut took
// are counted for the report: the restart must heal them.
//
// The cut points of an operation come from a run of it with the layer counting only: after
// each of its first renames, removals, creations, folder makings and syncs, after a move into
// the trash, between a folder sync and the next sync of the ledger's log (the next durable
// commit), after the person's step the child marks, a few points spread over all its calls,
// and the end (the operation done, the power gone a moment later).
//
// Every case runs under both of the layer's models: a journal's (a name operation never
// undone once a later one below it is durable) and POSIX's (each name durable only once its
// folder is synced, a rename once both are), see durability_layer.cpp.
// TESSARAN_POWER_CUT_SEED sets the seed the cases' seeds derive from (printed with each).

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "product_server.h"
#include "sync/sync.h"
#include "temp_home.h"

namespace tessaran::sync {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using tessaran::testing::ChildProcess;
using tessaran::testing::ProductServer;

extern "C" char** environ;

std::string read_bytes(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::uint32_t base_seed() {
  const char* text = std::getenv("TESSARAN_POWER_CUT_SEED");
  return text != nullptr ? static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10)) : 20261228u;
}

enum class Operation { FirstSync, UploadBurst, Rename, Trash, FolderMove, StateWrite, FreshProfile, Hold };

struct Scenario {
  const char* name;
  Operation operation;
  bool posix = false;
};

// The op number of the first log line that starts with `prefix` ("mark#1", "cut at"), if any.
std::optional<long> op_number(const std::string& log, std::string_view what) {
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (what == "cut" && line.starts_with("cut at op ")) return std::strtol(line.c_str() + 10, nullptr, 10);
    if (!line.starts_with("op ")) continue;
    const std::size_t kind = line.find(' ', 3);
    if (kind != std::string::npos && line.compare(kind + 1, what.size(), what) == 0) {
      return std::strtol(line.c_str() + 3, nullptr, 10);
    }
  }
  return std::nullopt;
}

// One world and link folder, prepared for the operation.
class Case {
 public:
  explicit Case(Operation operation, bool posix) : operation_(operation), posix_(posix) {
    stdfs::create_directories(root());
    product_.add_project("P1", "Holiday");
    product_.add_folder("F1", "Beach", "P1");
    for (int i = 0; i < 4; ++i) {
      const std::string content = fmt::format("remote bytes {}", i);
      ids_.push_back(product_.add_file("F1", {.name = fmt::format("shot {}", i), .content = content}));
      remote_.insert(content);
    }
    SyncLink link;
    link.folder_reference = "F1";
    link.folder_name = "Beach";
    link.project_reference = "P1";
    link.project_name = "Holiday";
    link.project_type = "video";
    link.local_path = (root() / "Holiday" / "Beach").string();
    write_stand_in();
    // A new profile: no folder of the program's is there yet (the child adds the link).
    if (operation_ == Operation::FreshProfile) return;
    stdfs::create_directories(link.local_path);
    EXPECT_TRUE(write_sync_links(links_file(), {link}));
  }

  // The state before the operation: a first sync done, then the change it follows.
  void prepare() {
    if (operation_ == Operation::FirstSync || operation_ == Operation::FreshProfile) return;
    ASSERT_EQ(run("sync", {}), 0) << output_;
    switch (operation_) {
      case Operation::UploadBurst:
        for (int i = 0; i < 4; ++i) {
          const std::string content = fmt::format("written bytes {}", i);
          std::ofstream(root() / "Holiday" / "Beach" / fmt::format("mine {}.png", i), std::ios::binary) << content;
          written_.insert(content);
        }
        break;
      case Operation::Rename:
        product_.rename_project("P1", "Trip");
        break;
      case Operation::Trash:
        ASSERT_TRUE(product_.delete_file(ids_[1]));
        ASSERT_TRUE(product_.delete_file(ids_[2]));
        remote_.erase("remote bytes 1");
        remote_.erase("remote bytes 2");
        gone_ = {"remote bytes 1", "remote bytes 2"};
        break;
      case Operation::FolderMove:
        product_.rename_folder("F1", "Sea");
        break;
      case Operation::Hold:
        // The person moves one synced file out of the folder; its removal's job holds its re-download.
        for (const auto& entry : stdfs::directory_iterator(root() / "Holiday" / "Beach")) {
          if (entry.is_regular_file() && read_bytes(entry.path()) == "remote bytes 1") removed_ = entry.path();
        }
        ASSERT_FALSE(removed_.empty()) << tree();
        stdfs::rename(removed_, root() / "moved away.png");
        break;
      default:
        break;
    }
    old_links_ = read_bytes(links_file());
  }

  // Whether the person's step of the operation (the link added, the hold written) was over
  // before the cut.
  bool step_done_before_cut(const std::string& cut_log) const {
    auto mark = op_number(cut_log, "mark#1");
    auto cut = op_number(cut_log, "cut");
    // A cut at the mark's own number is the mark's call cut (before it), or the end after it.
    const bool at_end = cut_log.find(fmt::format("cut at op {} end ", cut.value_or(-1))) != std::string::npos;
    return mark && (!cut || *cut > *mark || (*cut == *mark && at_end));
  }

  std::string operation_name() const {
    switch (operation_) {
      case Operation::UploadBurst:
        return "upload";
      case Operation::StateWrite:
        return "state";
      case Operation::FreshProfile:
        return "fresh";
      case Operation::Hold:
        return "hold";
      default:
        return "sync";
    }
  }
  Operation operation() const { return operation_; }

  // Runs the operation; with `cut` set, under the layer.
  int run(const std::string& operation, const std::optional<std::string>& cut, std::uint32_t seed = 0) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      if (text.starts_with("LD_PRELOAD=") || text.starts_with("ASAN_OPTIONS=") || text.starts_with("TSAN_OPTIONS=")) {
        continue;
      }
      env.emplace_back(text);
    }
    const char* asan = std::getenv("ASAN_OPTIONS");
    const char* tsan = std::getenv("TSAN_OPTIONS");
    if (cut) {
      env.push_back(std::string("LD_PRELOAD=") + TESSARAN_POWER_CUT_LAYER);
      env.push_back("TESSARAN_POWER_CUT_ROOT=" + root().string());
      env.push_back("TESSARAN_POWER_CUT_AT=" + *cut);
      env.push_back(fmt::format("TESSARAN_POWER_CUT_SEED={}", seed));
      env.push_back(std::string("TESSARAN_POWER_CUT_MODEL=") + (posix_ ? "posix" : "journal"));
      env.push_back("TESSARAN_POWER_CUT_LOG=" + layer_log().string());
      std::ofstream(layer_log(), std::ios::trunc).flush();
    }
    // The layer comes before the sanitizer's runtime in the list of libraries.
    env.push_back(fmt::format("ASAN_OPTIONS={}{}verify_asan_link_order=0", asan != nullptr ? asan : "",
                              asan != nullptr && *asan != '\0' ? ":" : ""));
    if (tsan != nullptr) env.push_back(std::string("TSAN_OPTIONS=") + tsan);
    if (!removed_.empty()) env.push_back("TESSARAN_POWER_CUT_REMOVED=" + removed_.string());
    time_ += 100'000;
    auto child = ChildProcess::spawn({.argv = {TESSARAN_POWER_CUT_CHILD, root().string(), stand_in_file().string(),
                                               std::to_string(time_), operation},
                                      .env = env,
                                      .cwd = std::nullopt,
                                      .capture_stdout = true,
                                      .quiet_stderr = false,
                                      .stderr_to_stdout = true});
    output_ = child.read_all_stdout();
    return child.wait_for_exit(300s).value_or(-1);
  }

  std::string layer_text() const { return read_bytes(layer_log()); }
  const std::string& output() const { return output_; }

  // What the disk holds right after the cut, before anything runs again.
  void check_after_cut(const std::string& cut_log) {
    check_ledger_integrity();
    const bool step_done = step_done_before_cut(cut_log);
    if (operation_ == Operation::FreshProfile && step_done) {
      // The link was added before the cut: the person may rely on it.
      EXPECT_EQ(load_sync_links(links_file()).links.size(), 1u) << "the added link is gone\n" << tree();
    }
    if (operation_ == Operation::Hold && step_done) {
      EXPECT_EQ(ledger_count("SELECT COUNT(1) FROM entries WHERE direction = 'down' AND moved_away_at IS NOT NULL"), 1)
          << "the hold on the moved file is gone";
    }
    const std::string links_text = read_bytes(links_file());
    if (links_text != old_links_) {
      const auto parsed = nlohmann::json::parse(links_text, nullptr, false);
      EXPECT_FALSE(parsed.is_discarded()) << "the links file is torn: [" << links_text << "]";
      EXPECT_EQ(load_sync_links(links_file()).links.size(), 1u) << "the links file: [" << links_text << "]";
    }
    if (stdfs::exists(root() / "app" / "settings.json")) {
      const std::string settings = read_bytes(root() / "app" / "settings.json");
      EXPECT_FALSE(nlohmann::json::parse(settings, nullptr, false).is_discarded())
          << "the settings file is torn: [" << settings << "]";
    }
    // Files recorded as downloaded and not on disk are for the restart to heal (a partial
    // placed, or the file fetched again): only what it ends with counts. Where nothing moves
    // files, a "done" row's file or its partial is there: a row on disk before its file's
    // name would count the file synced until the next full check.
    const auto links = load_sync_links(links_file()).links;
    if (links.empty()) return;
    const stdfs::path folder = links[0].local_path;
    const bool nothing_moves = operation_ == Operation::FirstSync || operation_ == Operation::FreshProfile ||
                               operation_ == Operation::UploadBurst;
    for (const auto& [relative, sqid] : done_downloads()) {
      if (stdfs::exists(folder / relative)) continue;
      missing_after_cut_.push_back(relative);
      if (nothing_moves) {
        EXPECT_TRUE(stdfs::exists(folder / partial_file_name(relative, sqid)))
            << "\"" << relative << "\" is recorded as downloaded with neither it nor its partial on disk\n"
            << tree();
      }
    }
  }
  const std::vector<std::string>& missing_after_cut() const { return missing_after_cut_; }

  // Whether the restart's checks apply: a new profile cut before its link was added holds
  // no link the person knows of; a moved file's hold lasts only minutes, and the restart
  // comes later.
  bool restart_checks_apply(const std::string& cut_log) const {
    if (operation_ == Operation::Hold) return false;
    return operation_ != Operation::FreshProfile || step_done_before_cut(cut_log);
  }

  // After a restart to quiet: every file on both sides once.
  void check_after_restart() {
    check_ledger_integrity();
    const auto links = load_sync_links(links_file()).links;
    ASSERT_EQ(links.size(), 1u);
    const stdfs::path folder = links[0].local_path;
    // Every file outside the app-data folder and the trash: a copy left at an old place counts too.
    std::map<std::string, int> local;
    std::error_code error;
    for (auto it = stdfs::recursive_directory_iterator(root(), error);
         !error && it != stdfs::recursive_directory_iterator(); it.increment(error)) {
      const stdfs::path name = it->path().filename();
      if (name == kSyncTrashFolderName || name == ".power-cut-stash" || it->path() == root() / "app") {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_regular_file()) ++local[read_bytes(it->path())];
    }
    std::map<std::string, int> web;
    for (const std::string& content : product_.folder_contents("F1")) ++web[content];
    for (const std::string& content : remote_) {
      EXPECT_EQ(local[content], 1) << "\"" << content << "\" in the local folder\n" << tree();
      EXPECT_EQ(web[content], 1) << "\"" << content << "\" in the web folder";
    }
    for (const std::string& content : written_) {
      EXPECT_EQ(local[content], 1) << "\"" << content << "\" in the local folder\n" << tree();
      EXPECT_EQ(web[content], 1) << "\"" << content << "\" in the web folder (uploaded twice?)";
    }
    for (const std::string& content : gone_) {
      EXPECT_EQ(local[content], 0) << "\"" << content << "\" removed in the web app, still in the folder\n" << tree();
      EXPECT_EQ(web[content], 0) << "\"" << content << "\" removed in the web app, back in the web folder";
    }
  }

  std::string tree() const {
    std::string out;
    std::error_code error;
    for (auto it = stdfs::recursive_directory_iterator(root(), error);
         !error && it != stdfs::recursive_directory_iterator(); it.increment(error)) {
      if (it->path().filename() == ".power-cut-stash") {
        it.disable_recursion_pending();
        continue;
      }
      out += "  " + it->path().lexically_relative(root()).string() + "\n";
    }
    return out;
  }

 private:
  stdfs::path root() const { return dir_.path() / "root"; }
  stdfs::path links_file() const { return sync_links_path(root() / "app"); }
  stdfs::path layer_log() const { return dir_.path() / "layer.log"; }
  stdfs::path stand_in_file() const { return dir_.path() / "stand-in.json"; }

  void write_stand_in() {
    const http::TestSettings settings = product_.http().client_settings();
    nlohmann::json routes = nlohmann::json::array();
    for (const auto& route : settings.routes) {
      routes.push_back({{"host", route.host}, {"port", route.port}, {"loopback_port", route.loopback_port}});
    }
    std::ofstream(stand_in_file()) << nlohmann::json{
        {"api_base", product_.api_base()},
        {"ca_pem", settings.extra_ca_pem},
        {"routes", routes}}.dump();
  }

  void check_ledger_integrity() {
    const stdfs::path file = root() / "app" / std::string(kLedgerFileName);
    if (!stdfs::exists(file)) return;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "ok");
    sqlite3_finalize(stmt);
    sqlite3_close(db);
  }

  std::int64_t ledger_count(const std::string& sql) const {
    const stdfs::path file = root() / "app" / std::string(kLedgerFileName);
    sqlite3* db = nullptr;
    std::int64_t count = -1;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
        count = sqlite3_column_int64(stmt, 0);
      }
      sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return count;
  }

  // The local path and creation of each "done" download.
  std::vector<std::pair<std::string, std::string>> done_downloads() {
    std::vector<std::pair<std::string, std::string>> out;
    const stdfs::path file = root() / "app" / std::string(kLedgerFileName);
    if (!stdfs::exists(file)) return out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return out;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT local_rel_path, creation_sqid FROM entries WHERE direction = 'down' AND state = "
                           "'done' AND local_rel_path IS NOT NULL AND creation_sqid IS NOT NULL",
                           -1, &stmt, nullptr) == SQLITE_OK) {
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                         reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
      }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
  }

  Operation operation_;
  bool posix_;
  stdfs::path removed_;
  ProductServer product_;
  tessaran::testing::TempDir dir_;
  std::vector<std::string> ids_;
  std::set<std::string> remote_;
  std::set<std::string> written_;
  std::set<std::string> gone_;
  std::string old_links_;
  std::vector<std::string> missing_after_cut_;
  std::string output_;
  std::int64_t time_ = 1'780'000'000;
};

// The cut points of an operation, from the log of a run that only counts.
std::vector<std::string> cut_points(const std::string& log) {
  std::map<std::string, int> kinds;
  int total = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("op ")) continue;
    ++total;
    const std::size_t start = line.find(' ', 3) + 1;
    const std::size_t hash = line.find('#', start);
    ++kinds[line.substr(start, hash - start)];
  }
  std::vector<std::string> cuts;
  for (const char* kind : {"rename", "unlink", "mkdir", "create", "fsync", "fsync-folder", "mark"}) {
    const int count = kinds[kind];
    std::set<int> picks;
    for (int n : {1, 2, 3}) {
      if (n <= count) picks.insert(n);
    }
    if (count > 0) picks.insert(count);
    for (int n : picks) cuts.push_back(fmt::format("after:{}:{}", kind, n));
  }
  // Moves into the trash, and the first durable commits of the ledger that follow a folder
  // sync (what was written in between reaches the disk with that commit).
  std::set<std::string> more;
  {
    std::istringstream again(log);
    int renames = 0;
    int fsyncs = 0;
    bool after_folder_sync = false;
    int trash_moves = 0;
    int commits_after = 0;
    for (std::string line; std::getline(again, line);) {
      if (!line.starts_with("op ")) continue;
      if (line.find(" rename#") != std::string::npos) {
        ++renames;
        const std::size_t target = line.rfind(' ');
        if (line.find(kSyncTrashFolderName, target) != std::string::npos && trash_moves++ < 2) {
          more.insert(fmt::format("after:rename:{}", renames));
        }
      } else if (line.find(" fsync-folder#") != std::string::npos) {
        after_folder_sync = true;
      } else if (line.find(" fsync#") != std::string::npos) {
        ++fsyncs;
        if (after_folder_sync && line.ends_with("-wal") && commits_after++ < 3) {
          more.insert(fmt::format("before:fsync:{}", fsyncs));
        }
        if (line.ends_with("-wal")) after_folder_sync = false;
      }
    }
  }
  // The moment after the person's step, with more than one seed: what a commit wrote
  // without syncing the log may or may not reach the disk.
  if (kinds["mark"] > 0) {
    for (int again = 0; again < 3; ++again) more.insert(fmt::format("after:mark:1#{}", again));
  }
  for (const std::string& cut : more) {
    const std::string point = cut.substr(0, cut.find('#'));
    if (cut.find('#') != std::string::npos || std::find(cuts.begin(), cuts.end(), point) == cuts.end()) {
      cuts.push_back(point);
    }
  }
  for (int part = 1; part < 4; ++part) cuts.push_back(std::to_string(total * part / 4 + 1));
  cuts.emplace_back("end");
  return cuts;
}

class PowerCut : public ::testing::TestWithParam<Scenario> {};

TEST_P(PowerCut, LeavesEveryFileOnceAndTheStateWhole) {
  const Scenario scenario = GetParam();
  std::vector<std::string> cuts;
  {
    Case counting(scenario.operation, scenario.posix);
    counting.prepare();
    ASSERT_EQ(counting.run(counting.operation_name(), "0"), 0) << counting.output();
    cuts = cut_points(counting.layer_text());
  }
  std::uint32_t seed =
      base_seed() ^ (static_cast<std::uint32_t>(scenario.operation) * 7919u) ^ (scenario.posix ? 0x5bd1e995u : 0u);
  for (const std::string& cut : cuts) {
    ++seed;
    SCOPED_TRACE(fmt::format("{} cut at {} seed {}", scenario.name, cut, seed));
    const int failures_before = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    Case one(scenario.operation, scenario.posix);
    one.prepare();
    const int code = one.run(one.operation_name(), cut, seed);
    const std::string cut_log = one.layer_text();
    ASSERT_TRUE(code == 86 || code == 0) << "the child ended with " << code << ":\n" << one.output();
    one.check_after_cut(cut_log);
    if (one.restart_checks_apply(cut_log)) {
      ASSERT_EQ(one.run("settle", std::nullopt), 0) << one.output();
      one.check_after_restart();
    }
    const bool failed =
        ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() != failures_before;
    std::string undone;
    std::istringstream lines(cut_log);
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("op ")) undone += "    " + line + "\n";
    }
    fmt::print("{} cut at {} (seed {}): {}{}\n", scenario.name, cut, seed, failed ? "FAILED" : "ok",
               one.missing_after_cut().empty()
                   ? ""
                   : fmt::format(" ({} recorded as downloaded were not on disk after the cut)",
                                 one.missing_after_cut().size()));
    if (failed) fmt::print("{}", undone);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Operations, PowerCut,
    ::testing::Values(Scenario{"FirstSync", Operation::FirstSync}, Scenario{"UploadBurst", Operation::UploadBurst},
                      Scenario{"Rename", Operation::Rename}, Scenario{"Trash", Operation::Trash},
                      Scenario{"FolderMove", Operation::FolderMove}, Scenario{"StateWrite", Operation::StateWrite},
                      Scenario{"FreshProfile", Operation::FreshProfile}, Scenario{"Hold", Operation::Hold},
                      Scenario{"FirstSyncPosix", Operation::FirstSync, true},
                      Scenario{"UploadBurstPosix", Operation::UploadBurst, true},
                      Scenario{"RenamePosix", Operation::Rename, true}, Scenario{"TrashPosix", Operation::Trash, true},
                      Scenario{"FolderMovePosix", Operation::FolderMove, true},
                      Scenario{"StateWritePosix", Operation::StateWrite, true},
                      Scenario{"FreshProfilePosix", Operation::FreshProfile, true},
                      Scenario{"HoldPosix", Operation::Hold, true}),
    [](const ::testing::TestParamInfo<Scenario>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace tessaran::sync
