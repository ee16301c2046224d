// Sync under chaos: a project of some hundreds of files in sub-folders linked through the
// Sync pane, the program killed (SIGKILL) at random moments of its downloads and of its
// uploads, the disk filled while files arrive, a file rewritten and another renamed while
// each uploads, files added on both sides and renamed in a sub-folder while the program is
// closed. Nobody presses "Sync now" until the end. Then every file of the project is in the
// folder and every file of the folder is in the project, each once, compared by SHA-256,
// with no partial file left; and so it stays through a full check killed right after its
// listing and one run to its end.
//
// The random moments come from a seed printed at the start; TESSARAN_CHAOS_SEED=N runs the
// same moments again. TESSARAN_CHAOS_ROUNDS (default 1: kills per direction) and
// TESSARAN_CHAOS_FILES (default 300) make the long form (README, "Chaos runs").

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "synced_files.h"
#include "tray.h"
#include "world_journey.h"

namespace tessaran::journeys {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kProject = "P-chaos";
constexpr std::string_view kProjectName = "Chaos project";

std::string sha256_of(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtoull(text, nullptr, 10);
}

void write_file(const fs::path& path, const std::string& bytes) {
  // Written beside and renamed in, as an editor saves: the watcher sees a whole file.
  const fs::path partial = path.parent_path() / ("." + path.filename().string() + ".tmp");
  std::ofstream(partial, std::ios::binary | std::ios::trunc) << bytes;
  fs::rename(partial, path);
}

// The folder's files: relative path -> SHA-256 (the trash left out), and partial files.
struct LocalFiles {
  std::map<std::string, std::string> hashes;
  std::vector<std::string> partial;
};

LocalFiles local_files(const fs::path& root) {
  LocalFiles out;
  for_each_file_below(root, [&](const fs::path& file, const std::string& path) {
    if (file.extension() == ".part") {
      out.partial.push_back(path);
      return;
    }
    const std::string name = file.filename().string();
    if (name.starts_with(".") && name.ends_with(".tmp")) return;  // the journey's own, mid-save
    out.hashes[path] = sha256_of(read_text(file));
  });
  return out;
}

// A tmpfs over the folder's parent in a mount namespace of this process (and of the program
// it starts), so that the disk can be filled without filling the machine's.
class SmallDisk {
 public:
  SmallDisk(const fs::path& where, std::uint64_t bytes) : where_(where), bytes_(bytes) {
    fs::create_directories(where_);
    if (::unshare(CLONE_NEWNS) != 0) {
      why_ = fmt::format("unshare: {}", std::strerror(errno));
      return;
    }
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      why_ = fmt::format("making / private: {}", std::strerror(errno));
      return;
    }
    const std::string options = fmt::format("size={}", bytes_);
    if (::mount("tmpfs", where_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      why_ = fmt::format("mount tmpfs: {}", std::strerror(errno));
      return;
    }
    ready_ = true;
  }
  ~SmallDisk() {
    empty();
    // The namespace ends with this process and the program; the mount with it.
  }
  bool ready() const { return ready_; }
  const std::string& why() const { return why_; }

  // Leaves at most `left` bytes free: reserved at once where the file system can, else
  // written until it is full. Empty when it is full; else why not.
  std::string fill(std::uint64_t left) {
    const fs::path filler = where_ / ".filler";
    const int fd = ::open(filler.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fmt::format("open {}: {}", filler.string(), std::strerror(errno));
    const auto free_now = fs::space(where_).available;
    std::string why;
    if (free_now > left) {
      const int reserved = ::posix_fallocate(fd, 0, static_cast<off_t>(free_now - left));
      if (reserved != 0) {
        why = fmt::format("posix_fallocate: {}", std::strerror(reserved));
        const std::string chunk(1 << 20, '\0');
        while (::write(fd, chunk.data(), chunk.size()) > 0) {
        }
      }
    }
    ::close(fd);
    const auto after = fs::space(where_).available;
    return after <= std::max<std::uint64_t>(left, 1 << 20) ? std::string() : fmt::format("{}; {} left", why, after);
  }
  void empty() {
    std::error_code ignored;
    fs::remove(where_ / ".filler", ignored);
  }

 private:
  fs::path where_;
  std::uint64_t bytes_;
  bool ready_ = false;
  std::string why_;
};

// Holds the next PUT into the world's storage (an upload's bytes) until the journey has
// done what it does "during" that upload.
class UploadGate {
 public:
  explicit UploadGate(testing::ProductServer& product) : product_(product) {
    // The hook may still be returning on the server's thread when the gate goes: it keeps the state.
    product_.set_upload_body_hook([state = state_](const std::string& bytes) {
      std::unique_lock<std::mutex> lock(state->mutex);
      if (!state->armed || bytes != state->bytes) return;
      state->armed = false;
      state->arrived = true;
      state->changed.notify_all();
      state->changed.wait_for(lock, 30s, [&] { return state->released; });
    });
  }
  ~UploadGate() {
    release();
    product_.set_upload_body_hook({});
  }
  // Holds the upload of these bytes.
  void arm(std::string bytes) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->bytes = std::move(bytes);
    state_->armed = true;
    state_->arrived = false;
    state_->released = false;
  }
  bool wait_arrived(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] { return state_->arrived; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->armed = false;
    state_->released = true;
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool armed = false;
    bool arrived = false;
    bool released = false;
    std::string bytes;
  };
  testing::ProductServer& product_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class SyncChaos : public WorldJourney {
 protected:
  Program& program() { return *program_; }

  // At debug level: a failure's log tells each file's way.
  void start() { program_ = &start_program_in_world({}, {"TESSARAN_LOG_LEVEL=debug"}); }
  // The program's sync is past its start-up hold and watches its folders.
  bool watching() { return program_->wait_for_log("watching active links", 60s); }

  void kill_now(const std::string& when) {
    ++kills_;
    std::cout << "chaos: kill " << kills_ << " " << when << "\n" << std::flush;
    (void)program_->signal(SIGKILL);
    ASSERT_TRUE(program_->wait_for_exit(30s)) << "the program did not end on SIGKILL";
  }

  // The project's files in the world: creation -> {folder, name, hash}.
  struct RemoteFile {
    std::string folder;
    std::string name;
    std::string hash;
  };
  std::map<std::string, RemoteFile> remote_files() {
    std::set<std::string> ours;
    for (const json& node : world().product().tree()) {
      if (node.value("project", "") == kProject) ours.insert(node.value("reference", ""));
    }
    std::map<std::string, RemoteFile> out;
    for (const json& file : world().product().all_files()) {
      const std::string identifier = file["creation"].value("identifier", "");
      if (demo_.contains(identifier)) continue;
      const std::string folder = file.value("folder", "");
      if (!folder.empty() && !ours.contains(folder)) continue;
      auto bytes = world().product().creation_content(identifier);
      out[identifier] = {folder, file.value("name", ""), bytes ? sha256_of(*bytes) : "(no bytes)"};
    }
    return out;
  }

  // Every difference between the folder and the project, one line each.
  std::vector<std::string> differences(const LocalFiles& local, const std::map<std::string, RemoteFile>& remote) {
    std::map<std::string, std::vector<std::string>> local_by_hash;
    for (const auto& [path, hash] : local.hashes) local_by_hash[hash].push_back(path);
    std::map<std::string, std::vector<std::string>> remote_by_hash;
    std::vector<std::string> out;
    for (const auto& [identifier, file] : remote) {
      if (file.folder.empty()) {
        out.push_back(
            fmt::format("{} \"{}\" was made in the world but never filed in a folder", identifier, file.name));
        continue;
      }
      remote_by_hash[file.hash].push_back(identifier + " \"" + file.name + "\"");
    }
    // The file rewritten during its upload keeps the creation of the version that went up,
    // as an edit of a synced file does (the activity says it was not sent); or its new
    // version replaced that. Either way one creation stands for the one file.
    if (const auto& [first, second] = rewritten_; !first.empty() && !remote_by_hash.contains(second)) {
      if (auto sent = remote_by_hash.extract(first); !sent.empty()) {
        sent.key() = second;
        remote_by_hash.insert(std::move(sent));
      }
    }
    for (const auto& [hash, identifiers] : remote_by_hash) {
      if (identifiers.size() > 1)
        out.push_back(fmt::format("in the world {} times: {}", identifiers.size(), fmt::join(identifiers, ", ")));
      const auto here = local_by_hash.find(hash);
      if (here == local_by_hash.end()) out.push_back(fmt::format("not in the folder: {}", identifiers.front()));
    }
    for (const auto& [hash, paths] : local_by_hash) {
      if (paths.size() > 1)
        out.push_back(fmt::format("in the folder {} times: {}", paths.size(), fmt::join(paths, ", ")));
      if (!remote_by_hash.contains(hash)) out.push_back(fmt::format("not in the world: {}", paths.front()));
    }
    // What the user saved stays, once, and a file that came from a folder lands in it.
    for (const auto& [hash, what] : users_files_) {
      if (!local_by_hash.contains(hash))
        out.push_back(fmt::format("the user's file is gone from the folder: {}", what));
    }
    for (const auto& [hash, dir] : seeded_dirs_) {
      const auto here = local_by_hash.find(hash);
      if (here == local_by_hash.end()) continue;
      for (const std::string& path : here->second) {
        if (fs::path(path).parent_path().string() != dir) {
          out.push_back(fmt::format("{} is not in its folder \"{}\"", path, dir));
        }
      }
    }
    for (const std::string& path : local.partial) out.push_back(fmt::format("partial file left: {}", path));
    return out;
  }

  std::vector<std::string> compare_now(std::size_t* compared = nullptr) {
    const LocalFiles local = local_files(folder_);
    const auto remote = remote_files();
    if (compared) *compared = local.hashes.size() + remote.size();
    return differences(local, remote);
  }

  // A new picture of the user's, saved at `relative` in the folder.
  std::string next_users_bytes() { return picture_ + fmt::format("\nchaos {} user {}\n", seed_, ++made_); }
  std::string save_users_file(const std::string& relative) { return save_users_file(relative, next_users_bytes()); }
  std::string save_users_file(const std::string& relative, const std::string& bytes) {
    write_file(folder_ / relative, bytes);
    users_files_[sha256_of(bytes)] = relative;
    return bytes;
  }

  std::size_t uploads_seen() { return world().uploads().size(); }

  Program* program_ = nullptr;
  std::uint64_t seed_ = 0;
  int kills_ = 0;
  int made_ = 0;
  fs::path folder_;
  std::string picture_;
  std::set<std::string> demo_;
  std::map<std::string, std::string> users_files_;  // hash -> where it was saved
  std::pair<std::string, std::string> rewritten_;   // the hashes before and after the rewrite
  std::map<std::string, std::string> seeded_dirs_;  // hash -> the folder's place below the link
};

TEST_F(SyncChaos, KilledFilledEditedAndClosedYetEveryFileEndsOnBothSidesOnce) {
  seed_ = env_number("TESSARAN_CHAOS_SEED", std::random_device{}());
  const std::uint64_t rounds = std::max<std::uint64_t>(1, env_number("TESSARAN_CHAOS_ROUNDS", 1));
  const std::uint64_t file_count = std::max<std::uint64_t>(20, env_number("TESSARAN_CHAOS_FILES", 300));
  std::cout << "chaos: seed " << seed_ << " (TESSARAN_CHAOS_SEED=" << seed_ << " runs it again), " << rounds
            << " round(s), " << file_count << " files\n"
            << std::flush;
  RecordProperty("chaos_seed", std::to_string(seed_));
  std::mt19937_64 random(seed_);
  auto pick_ms = [&](int low, int high) {
    return std::chrono::milliseconds(std::uniform_int_distribution<int>(low, high)(random));
  };

  if (!start_world()) return;
  folder_ = desktop().home() / "Tessaran" / std::string(kProjectName);
  // 1.3 GB: above the sync's floor of free space until the journey fills it.
  SmallDisk disk(desktop().home() / "Tessaran", 1'300'000'000);
  if (!disk.ready()) std::cout << "chaos: no small disk here (" << disk.why() << "); the full disk is left out\n";

  for (const json& file : world().product().all_files()) demo_.insert(file["creation"].value("identifier", ""));
  picture_ = read_text(world().info().dir / "seed-media" / "avatar.png");
  ASSERT_FALSE(picture_.empty());

  // The project: folders two deep, files spread over them and the project's own root.
  auto& product = world().product();
  product.add_project(std::string(kProject), std::string(kProjectName));
  const std::vector<std::pair<std::string, std::string>> folders = {
      {"F-chaos-a", "Alpha"}, {"F-chaos-b", "Beta"}, {"F-chaos-c", "Gamma"}, {"F-chaos-d", "Delta"}};
  product.add_folder("F-chaos-a", "Alpha", std::string(kProject));
  product.add_folder("F-chaos-b", "Beta", "F-chaos-a");
  product.add_folder("F-chaos-c", "Gamma", std::string(kProject));
  product.add_folder("F-chaos-d", "Delta", "F-chaos-c");
  const std::map<std::string, std::string> dirs = {
      {"F-chaos-a", "Alpha"}, {"F-chaos-b", "Alpha/Beta"}, {"F-chaos-c", "Gamma"}, {"F-chaos-d", "Gamma/Delta"}};
  for (std::uint64_t i = 0; i < file_count; ++i) {
    const auto& [reference, name] = folders[i % folders.size()];
    const std::string bytes = picture_ + fmt::format("\nchaos {} remote {}\n", seed_, i);
    product.add_file(reference, {.name = fmt::format("{} {:04}", name, i),
                                 .created_at = fmt::format("2026-02-01T10:{:02}:{:02}.000000Z", (i / 60) % 60, i % 60),
                                 .content = bytes});
    seeded_dirs_[sha256_of(bytes)] = dirs.at(reference);
  }

  start();
  ASSERT_TRUE(sign_in(program()));
  auto open_sync = program().wait_for("push button", "Sync: ", 30s);
  ASSERT_TRUE(open_sync) << "no Sync button in the top bar:\n" << describe(program().elements());
  press(*open_sync);
  auto add = program().wait_for("push button", "Add folder", 30s);
  ASSERT_TRUE(add) << "the Sync pane shows no Add folder:\n" << describe(program().elements());
  press(*add);
  auto project = program().wait_for("check box", std::string(kProjectName), 30s);
  ASSERT_TRUE(project) << "the add-folder dialog lists no " << kProjectName << ":\n" << describe(program().elements());
  press(*project);
  auto sync = program().wait_for(
      [](const Element& e) { return e.role == "push button" && e.name == "Sync" && !e.has_state("insensitive"); }, 10s);
  ASSERT_TRUE(sync) << "no Sync button in the dialog";
  press(*sync);

  auto arrived = [&] { return local_files(folder_).hashes.size(); };
  // Kills while files arrive: each once the restarted program is downloading again.
  for (std::uint64_t round = 0; round < rounds; ++round) {
    const std::size_t before = arrived();
    if (before >= file_count) break;
    ASSERT_TRUE(poll_until([&] { return arrived() > before; }, 60s))
        << "no file arrived after " << (round == 0 ? "the link" : "the restart") << " (" << before << " there)";
    std::this_thread::sleep_for(pick_ms(0, 1500));
    kill_now(fmt::format("while downloading ({} of {} there)", arrived(), file_count));
    start();
  }

  // The disk fills while files still arrive, and has room again a few seconds later.
  if (disk.ready()) {
    const std::size_t before = arrived();
    ASSERT_TRUE(poll_until([&] { return arrived() > before || before >= file_count; }, 60s));
    std::this_thread::sleep_for(pick_ms(0, 800));
    const std::string unfilled = disk.fill(64 * 1024);
    ASSERT_EQ(unfilled, "") << "could not fill the small disk";
    std::cout << "chaos: disk full with " << arrived() << " of " << file_count << " there\n" << std::flush;
    std::this_thread::sleep_for(pick_ms(2000, 5000));
    disk.empty();
    std::cout << "chaos: disk has room again\n" << std::flush;
  }

  EXPECT_TRUE(poll_until([&] { return arrived() >= file_count; }, 120s))
      << "only " << arrived() << " of " << file_count << " files arrived:\n"
      << fmt::format("{}", fmt::join(compare_now(), "\n"));

  // Kills while files go up: a few saved, the program killed once one of them is on its way.
  for (std::uint64_t round = 0; round < rounds; ++round) {
    ASSERT_TRUE(watching()) << "the sync never started watching its folder";
    const std::size_t before = uploads_seen();
    const int saved = 3 + static_cast<int>(random() % 5);
    for (int i = 0; i < saved; ++i) save_users_file(fmt::format("Saved {} {}.png", round, i));
    poll_until([&] { return uploads_seen() > before; }, 20s);
    std::this_thread::sleep_for(pick_ms(0, 600));
    kill_now(fmt::format("while uploading ({} of {} saved files up)", uploads_seen() - before, saved));
    start();
  }

  // A file rewritten while its bytes go up, and one renamed while its bytes go up.
  {
    ASSERT_TRUE(watching()) << "the sync never started watching its folder";
    UploadGate gate(product);
    const std::string first = next_users_bytes();
    gate.arm(first);
    save_users_file("Rewritten.png", first);
    ASSERT_TRUE(gate.wait_arrived(60s)) << "Rewritten.png never started to upload";
    users_files_.erase(sha256_of(first));
    rewritten_ = {sha256_of(first), sha256_of(save_users_file("Rewritten.png"))};
    std::this_thread::sleep_for(300ms);
    gate.release();
    std::cout << "chaos: Rewritten.png rewritten during its upload\n" << std::flush;

    // Whatever the program sends again for it goes before the next file is saved.
    const std::string rewritten = sha256_of(read_text(folder_ / "Rewritten.png"));
    poll_until(
        [&] {
          const auto uploads = world().uploads();
          return std::any_of(uploads.begin(), uploads.end(),
                             [&](const json& u) { return u.value("sha256", "") == rewritten; });
        },
        10s);
    const std::string moved = next_users_bytes();
    gate.arm(moved);
    save_users_file("Renamed.png", moved);
    ASSERT_TRUE(gate.wait_arrived(60s)) << "Renamed.png never started to upload";
    fs::rename(folder_ / "Renamed.png", folder_ / "Renamed later.png");
    users_files_[sha256_of(moved)] = "Renamed later.png";
    std::this_thread::sleep_for(300ms);
    gate.release();
    std::cout << "chaos: Renamed.png renamed during its upload\n" << std::flush;
  }

  // Changes on both sides while the program is closed.
  ASSERT_TRUE(program().stop()) << "the program did not quit";
  for (int i = 0; i < 4; ++i) save_users_file(fmt::format("While closed {}.png", i));
  for (int i = 0; i < 4; ++i) {
    const auto& [reference, name] = folders[static_cast<std::size_t>(i) % folders.size()];
    const std::string bytes = picture_ + fmt::format("\nchaos {} closed remote {}\n", seed_, i);
    // Made after everything the program saw, as new work is.
    product.add_file(reference, {.name = fmt::format("{} while closed {}", name, i),
                                 .created_at = fmt::format("2026-03-01T09:00:0{}.000000Z", i),
                                 .content = bytes});
    seeded_dirs_[sha256_of(bytes)] = dirs.at(reference);
  }
  // Two files renamed inside a mirrored sub-folder while closed: their rows follow them at
  // the start, or a full check fetches them again under their old names beside them.
  int renamed_while_closed = 0;
  for (const auto& [path, hash] : local_files(folder_).hashes) {
    if (renamed_while_closed == 2) break;
    const fs::path relative(path);
    if (relative.parent_path() != fs::path("Alpha") / "Beta") continue;
    const fs::path to =
        relative.parent_path() / (relative.stem().string() + " renamed while closed" + relative.extension().string());
    fs::rename(folder_ / relative, folder_ / to);
    ++renamed_while_closed;
  }
  EXPECT_EQ(renamed_while_closed, 2) << "no two files in Alpha/Beta to rename";
  std::cout << "chaos: 4 files saved and 4 added in the world, 2 renamed in Alpha/Beta while the program was closed\n"
            << std::flush;
  start();

  // Then nothing but waiting: everything ends on both sides, once.
  std::vector<std::string> left;
  std::size_t compared = 0;
  const bool settled = poll_until(
      [&] {
        left = compare_now(&compared);
        return left.empty();
      },
      std::chrono::seconds(90 + 30 * (rounds - 1)));
  std::cout << fmt::format("chaos: seed {}, {} round(s), {} kills, {} files compared, {} mismatches\n", seed_, rounds,
                           kills_, compared, left.size())
            << std::flush;
  for (const std::string& line : left) std::cout << "chaos:   " << line << "\n";
  EXPECT_TRUE(settled) << "seed " << seed_ << ": the folder and the project differ:\n"
                       << fmt::format("{}", fmt::join(left, "\n"));
  std::vector<std::string> tray;
  EXPECT_TRUE(poll_until(
      [&] {
        tray = tray_menu_labels(desktop(), program().pid());
        return std::find(tray.begin(), tray.end(), "Sync — Up to date") != tray.end();
      },
      60s))
      << ::testing::PrintToString(tray);
  // What the tray says is true: nothing changed since.
  EXPECT_THAT(compare_now(), ::testing::IsEmpty()) << "seed " << seed_;

  // A full check ("Sync now") killed right after its listing, then one run to its end: the
  // files stay once each, the ones renamed while closed too.
  // The full check's listing of the whole tree.
  const std::string snapshot_path = "/projects/bulk/folders/files/identifiers/recursive";
  const auto full_check = [&](const char* when) {
    const std::size_t listed = product.requests_to(snapshot_path).size();
    auto open_pane = program().wait_for("push button", "Sync: ", 30s);
    EXPECT_TRUE(open_pane) << "no Sync button in the top bar " << when;
    if (!open_pane) return false;
    press(*open_pane);
    auto sync_now = program().wait_for("push button", "Sync now", 30s);
    EXPECT_TRUE(sync_now) << "the folder's row has no Sync now " << when << ":\n" << describe(program().elements());
    if (!sync_now) return false;
    press(*sync_now);
    const bool asked = poll_until([&] { return product.requests_to(snapshot_path).size() > listed; }, 60s);
    EXPECT_TRUE(asked) << "Sync now listed nothing " << when;
    return asked;
  };
  ASSERT_TRUE(full_check("before the kill"));
  kill_now("right after a full check's listing");
  start();
  ASSERT_TRUE(watching()) << "the sync never started watching its folder";
  ASSERT_TRUE(full_check("after the restart"));
  EXPECT_TRUE(poll_until(
      [&] {
        tray = tray_menu_labels(desktop(), program().pid());
        return std::find(tray.begin(), tray.end(), "Sync — Up to date") != tray.end();
      },
      90s))
      << ::testing::PrintToString(tray);
  left = compare_now();
  for (const std::string& line : left) std::cout << "chaos:   after the full checks: " << line << "\n";
  EXPECT_THAT(left, ::testing::IsEmpty()) << "seed " << seed_ << ", after the full checks";
}

}  // namespace
}  // namespace tessaran::journeys
