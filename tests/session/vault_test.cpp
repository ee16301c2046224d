#include "session/vault.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>

#include "base/log/log.h"
#include "base/log/secrets.h"
#include "fake_clock.h"
#include "session_fixture.h"

namespace tessaran::session {
namespace {

using namespace testing_support;
using ::testing::Contains;
using ::testing::Not;

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_all(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

class VaultTest : public SessionTest {
 protected:
  testing::FakeClock clock;
  std::int64_t now() const { return unix_now_secs(); }
  std::string stamped(std::int64_t saved_at, const std::string& cookies) {
    return "{\"saved_at_unix\":" + std::to_string(saved_at) + ",\"cookies\":" + cookies + "}";
  }
  static constexpr const char* kRecord =
      R"({"name":"QX_REFRESH","value":"r","domain":"tessaran.test","path":"/","expires_unix":null,"secure":true,"http_only":true})";
};

TEST_F(VaultTest, SealedRoundTripKeepsNoValueInTheClear) {
  save_session_vault({stored("QX_REFRESH", "raw-secret-value"), stored("QX_REFRESH_WRAPPED", "wrapped-secret")});
  const std::string bytes = read_all(vault_file());
  EXPECT_TRUE(bytes.starts_with("TSVAULT"));
  EXPECT_EQ(bytes.find("raw-secret-value"), std::string::npos);
  EXPECT_EQ(bytes.find("QX_REFRESH"), std::string::npos);
  EXPECT_EQ(mode_of(vault_file()), 0600u);
  EXPECT_EQ(mode_of(vault_file().parent_path() / kVaultKeyFileName), 0600u);
  EXPECT_THAT(breadcrumbs(),
              Contains(::testing::StartsWith("vault: saved 2 refresh cookie(s) [QX_REFRESH (tessaran.test)")));
  for (const auto& b : breadcrumbs()) EXPECT_EQ(b.find("secret"), std::string::npos) << b;

  auto restored = restore_session_vault();
  ASSERT_EQ(restored.size(), 2u);
  EXPECT_EQ(restored[0].value, "raw-secret-value");

  // A later run with a fresh key cache reads the same file through the key file.
  install_vault_key_stores(nullptr, std::make_shared<KeyFileStore>(vault_file().parent_path() / kVaultKeyFileName));
  EXPECT_EQ(restore_session_vault().size(), 2u);
}

TEST_F(VaultTest, PlainJsonAndAgeLimits) {
  write_all(vault_file(), stamped(now() - kVaultMaxAgeSecs, std::string("[") + kRecord + "]"));
  EXPECT_EQ(restore_session_vault().size(), 1u);
  EXPECT_THAT(breadcrumbs(), Contains("vault: loaded snapshot age=1209600s"));

  write_all(vault_file(), stamped(now() - kVaultMaxAgeSecs - 1, std::string("[") + kRecord + "]"));
  EXPECT_TRUE(restore_session_vault().empty());
  ASSERT_TRUE(reports->reported_operation("vault-too-old"));
  EXPECT_EQ(reports->events().back().extras.at("vault.age_seconds").get<std::string>(), "1209601");
  EXPECT_TRUE(std::filesystem::exists(vault_file()));  // restore never deletes

  write_all(vault_file(), stamped(now() + 5000, std::string("[") + kRecord + "]"));
  EXPECT_EQ(restore_session_vault().size(), 1u);

  // The bare array carries no save time and gets no age check.
  report::process_hub().configure_scope([](report::Scope& s) { s.breadcrumbs.clear(); });
  write_all(vault_file(), std::string("[") + kRecord + "]");
  EXPECT_EQ(restore_session_vault().size(), 1u);
  EXPECT_FALSE(has_breadcrumb_starting("vault: loaded snapshot"));
}

TEST_F(VaultTest, ExpiredRecordsAreDropped) {
  save_session_vault(
      {stored("qx_refresh", "old", now()), stored("QX_REFRESH_WRAPPED", "w", now() + 1), stored("QX_TOKEN", "t")});
  auto restored = restore_session_vault();
  ASSERT_EQ(restored.size(), 1u);  // the token never matches the verify URL
  EXPECT_EQ(restored[0].name, "QX_REFRESH_WRAPPED");
  ASSERT_TRUE(reports->reported_operation("vault-raw-refresh-expired"));
  EXPECT_EQ(reports->events().back().extras.at("vault.dropped").get<std::string>().substr(0, 25),
            "qx_refresh (tessaran.test");
}

TEST_F(VaultTest, StrictReading) {
  struct Case {
    std::string text;
    bool readable;
  };
  const std::string rec = kRecord;
  const Case cases[] = {
      {stamped(1, "[" + rec + "]"), true},
      {R"({"saved_at_unix":1,"cookies":[{"name":"a","value":"b","secure":true,"http_only":false,"extra":1}],"x":2})",
       true},
      {R"([{"name":"a","value":"b","domain":null,"path":null,"secure":true,"http_only":true}])", true},
      {R"({"saved_at_unix":1,"cookies":[{"name":"a","value":"b","http_only":true}]})", false},
      {R"({"saved_at_unix":1,"saved_at_unix":2,"cookies":[]})", false},
      {R"({"saved_at_unix":1.5,"cookies":[]})", false},
      {R"({"saved_at_unix":1,"cookies":[]} x)", false},
      {"", false},
      {"42", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_session_vault(c.text).has_value(), c.readable) << c.text;
  EXPECT_EQ(parse_session_vault("42").error(), "data did not match any variant of untagged enum SessionVaultContents");
  auto absent = parse_session_vault(R"([{"name":"a","value":"b","domain":null,"secure":true,"http_only":true}])");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->cookies[0].domain);
  EXPECT_FALSE(absent->saved_at_unix);

  write_all(vault_file(), "");
  EXPECT_TRUE(restore_session_vault().empty());
  EXPECT_TRUE(reports->reported_operation("vault-corrupt"));
  const auto reported = reports->events().size();
  write_all(vault_file(), "[\xff\xfe]");
  EXPECT_TRUE(restore_session_vault().empty());
  EXPECT_EQ(reports->events().size(), reported);  // not UTF-8: silent
  EXPECT_EQ(
      serialize_session_vault(7, {stored("QX_REFRESH", "v\"")}),
      R"({"saved_at_unix":7,"cookies":[{"name":"QX_REFRESH","value":"v\"","domain":"tessaran.test","path":"/","expires_unix":null,"secure":true,"http_only":true}]})");
}

// Renames fail (as on a locked file), and writes to chosen names fail with a chosen error.
class FaultyOps final : public VaultFileOps {
 public:
  std::error_code write_file(const std::filesystem::path& path, std::string_view bytes) override {
    writes.push_back(path.filename().string());
    if (write_error && path.filename().string().ends_with(*write_error_suffix)) return *write_error;
    return VaultFileOps::write_file(path, bytes);
  }
  std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (fail_renames) return std::make_error_code(std::errc::permission_denied);
    return VaultFileOps::rename(from, to);
  }
  bool fail_renames = true;
  std::optional<std::error_code> write_error;
  std::optional<std::string> write_error_suffix;
  std::vector<std::string> writes;
};

// A vaulted cookie's value is a secret from the moment the vault is read.
TEST_F(VaultTest, ReadRecordsAreMaskedByValue) {
  log::forget_registered_secrets_for_test();
  ASSERT_TRUE(
      parse_session_vault(R"([{"name":"QX_REFRESH","value":"vau1t-R3fr3sh+Value","secure":true,"http_only":true}])"));
  EXPECT_EQ(redact_credentials("dump .tessaran.com refresh=?vau1t-R3fr3sh+Value;"),
            "dump .tessaran.com refresh=?[redacted];");
  EXPECT_EQ(redact_credentials("b64 dmF1MXQtUjNmcjNzaCtWYWx1ZQ=="), "b64 [redacted]");
  log::forget_registered_secrets_for_test();
}

TEST_F(VaultTest, SaveFallbacks) {
  auto ops = std::make_shared<FaultyOps>();
  set_vault_file_ops(ops);
  // No vault yet: .tmp and .new fail to rename, so the bytes go in place.
  save_session_vault({stored("QX_REFRESH", "first")});
  EXPECT_EQ(ops->writes, (std::vector<std::string>{"tessaran-session.json.tmp", "tessaran-session.json.new",
                                                   "tessaran-session.json"}));
  EXPECT_THAT(breadcrumbs(), Contains("vault: saved in place after tmp+rename failed"));
  EXPECT_FALSE(std::filesystem::exists(vault_file().string() + ".tmp"));
  EXPECT_FALSE(std::filesystem::exists(vault_file().string() + ".new"));

  // A vault exists: never overwritten in place.
  ops->writes.clear();
  save_session_vault({stored("QX_REFRESH", "second")});
  EXPECT_EQ(ops->writes.size(), 2u);
  EXPECT_TRUE(reports->reported_operation("vault-save-failed"));
  EXPECT_EQ(restore_session_vault()[0].value, "first");

  // Only the tmp rename fails: the sibling takes over.
  ops->fail_renames = false;
  ops->write_error = std::make_error_code(std::errc::permission_denied);
  ops->write_error_suffix = ".tmp";
  save_session_vault({stored("QX_REFRESH", "third")});
  EXPECT_THAT(breadcrumbs(), Contains("vault: saved via sibling after tmp+rename failed"));
  EXPECT_EQ(restore_session_vault()[0].value, "third");

  // A full disk stops the chain at the first failure.
  ops->writes.clear();
  ops->write_error = std::error_code(ENOSPC, std::generic_category());
  save_session_vault({stored("QX_REFRESH", "fourth")});
  EXPECT_EQ(ops->writes, std::vector<std::string>{"tessaran-session.json.tmp"});
  EXPECT_EQ(restore_session_vault()[0].value, "third");
}

// Another local process may plant a link at the temporary name; the save never writes
// through it, and the vault does not become the link.
TEST_F(VaultTest, ALinkPlantedAtTheTemporaryNameIsNotFollowed) {
  const auto outside = vault_file().parent_path().parent_path() / "elsewhere";
  write_all(outside, "not the vault");
  std::filesystem::permissions(outside, std::filesystem::perms(0644));
  std::filesystem::create_directories(vault_file().parent_path());
  for (const char* sibling : {".tmp", ".new"}) {
    std::filesystem::create_symlink(outside, vault_file().string() + sibling);
  }
  auto ops = std::make_shared<FaultyOps>();
  ops->fail_renames = false;
  ops->write_error = std::make_error_code(std::errc::permission_denied);
  ops->write_error_suffix = ".none";
  set_vault_file_ops(ops);
  save_session_vault({stored("QX_REFRESH", "r")});
  EXPECT_EQ(read_all(outside), "not the vault");
  EXPECT_EQ(std::filesystem::status(outside).permissions(), std::filesystem::perms(0644));
  EXPECT_FALSE(std::filesystem::is_symlink(vault_file()));
  EXPECT_EQ(std::filesystem::status(vault_file()).permissions(), std::filesystem::perms(0600));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(vault_file().string() + ".tmp")));
  ASSERT_EQ(restore_session_vault().size(), 1u);

  // The sibling the fallback writes is made afresh too.
  ops->write_error_suffix = ".tmp";
  save_session_vault({stored("QX_REFRESH", "s")});
  EXPECT_EQ(read_all(outside), "not the vault");
  EXPECT_FALSE(std::filesystem::is_symlink(vault_file()));
  EXPECT_EQ(restore_session_vault().at(0).value, "s");
}

// Runs `call` on a thread of its own; when it is still waiting after a generous limit
// (opening a FIFO for reading waits for a writer), a writer is opened on `fifo` so the
// call can end, and the answer is false.
bool ends_without_a_writer(const std::filesystem::path& fifo, const std::function<void()>& call) {
  auto done = std::async(std::launch::async, call);
  if (done.wait_for(std::chrono::seconds(20)) == std::future_status::ready) return true;
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (writer >= 0) ::close(writer);
  done.wait();
  return false;
}

TEST_F(VaultTest, AFifoAtTheVaultsNameIsNotWaitedFor) {
  std::filesystem::create_directories(vault_file().parent_path());
  ASSERT_EQ(::mkfifo(vault_file().c_str(), 0600), 0);
  std::vector<StoredSessionCookie> restored{stored("QX_REFRESH", "stale")};
  EXPECT_TRUE(ends_without_a_writer(vault_file(), [&] { restored = restore_session_vault(); }));
  EXPECT_TRUE(restored.empty());
  // A save puts a real vault in its place.
  EXPECT_TRUE(ends_without_a_writer(vault_file(), [&] { save_session_vault({stored("QX_REFRESH", "r")}); }));
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(vault_file())));
  EXPECT_EQ(restore_session_vault().at(0).value, "r");

  // The same for the key file beside it.
  const auto key_file = vault_file().parent_path() / kVaultKeyFileName;
  std::filesystem::remove(key_file);
  ASSERT_EQ(::mkfifo(key_file.c_str(), 0600), 0);
  install_vault_key_stores(nullptr, std::make_shared<KeyFileStore>(key_file));
  EXPECT_TRUE(ends_without_a_writer(key_file, [&] { restored = restore_session_vault(); }));
  EXPECT_TRUE(restored.empty());
}

TEST_F(VaultTest, SkipsEmptyListsAndTheQuietWindowAndClearsSiblings) {
  save_session_vault({});
  EXPECT_FALSE(std::filesystem::exists(vault_file()));
  signed_out_at() = now() - 59;
  save_session_vault({stored("QX_REFRESH", "r")});
  EXPECT_FALSE(std::filesystem::exists(vault_file()));
  EXPECT_THAT(breadcrumbs(), Contains("session vault save skipped: user signed out recently"));
  signed_out_at() = now() - 60;

  save_session_vault({stored("QX_REFRESH", "r")});
  save_session_vault({stored("QX_REFRESH", "r")});
  int saved = 0;
  for (const auto& b : breadcrumbs()) saved += b.starts_with("vault: saved 1") ? 1 : 0;
  EXPECT_EQ(saved, 1);  // the unchanged rewrite adds none

  write_all(vault_file().string() + ".tmp", "left by a crash");
  write_all(vault_file().string() + ".new", "left by a crash");
  clear_session_vault();
  EXPECT_FALSE(std::filesystem::exists(vault_file()));
  EXPECT_FALSE(std::filesystem::exists(vault_file().string() + ".tmp"));
  EXPECT_FALSE(std::filesystem::exists(vault_file().string() + ".new"));
  EXPECT_THAT(breadcrumbs(), Contains("vault: cleared"));
  report::process_hub().configure_scope([](report::Scope& s) { s.breadcrumbs.clear(); });
  clear_session_vault();
  EXPECT_THAT(breadcrumbs(), Not(Contains("vault: cleared")));
}

TEST_F(VaultTest, SnapshotCopiesTheJarOrGivesUpAfterThreeTries) {
  run_vault_snapshot();
  EXPECT_THAT(breadcrumbs(), Contains("vault snapshot: empty after 3 attempts"));
  EXPECT_EQ(jar->reads.load(), 3);
  EXPECT_FALSE(std::filesystem::exists(vault_file()));

  jar->add(jar_cookie("QX_TOKEN", "t"));
  jar->add(jar_cookie("QX_REFRESH", "r"));
  run_vault_snapshot();
  auto restored = restore_session_vault();
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(restored[0].domain, "tessaran.test");
}

// A key store that stands in for the Secret Service.
class MemoryKeyStore final : public VaultKeyStore {
 public:
  Result<std::optional<VaultKey>> load() override {
    if (unreachable) return fail("no secret service");
    return key;
  }
  Result<void> store(const VaultKey& k) override {
    if (unreachable) return fail("no secret service");
    key = k;
    return {};
  }
  bool unreachable = false;
  std::optional<VaultKey> key;
};

TEST_F(VaultTest, KeyComesFromThePreferredStoreElseTheKeyFile) {
  const auto key_file = vault_file().parent_path() / kVaultKeyFileName;
  auto service = std::make_shared<MemoryKeyStore>();
  install_vault_key_stores(service, std::make_shared<KeyFileStore>(key_file));
  save_session_vault({stored("QX_REFRESH", "r")});
  EXPECT_TRUE(service->key.has_value());
  EXPECT_FALSE(std::filesystem::exists(key_file));

  // Another run where the service answers: same key.
  install_vault_key_stores(service, std::make_shared<KeyFileStore>(key_file));
  EXPECT_EQ(restore_session_vault().size(), 1u);

  // No service answers: the key file, created 0600.
  auto gone = std::make_shared<MemoryKeyStore>();
  gone->unreachable = true;
  install_vault_key_stores(gone, std::make_shared<KeyFileStore>(key_file));
  EXPECT_TRUE(restore_session_vault().empty());  // sealed under the service's key
  save_session_vault({stored("QX_REFRESH", "r2")});
  EXPECT_EQ(mode_of(key_file), 0600u);
  EXPECT_EQ(restore_session_vault()[0].value, "r2");

  // A later run whose service answers again: the vault sealed under the key file opens.
  install_vault_key_stores(service, std::make_shared<KeyFileStore>(key_file));
  ASSERT_EQ(restore_session_vault().size(), 1u);
  EXPECT_EQ(restore_session_vault()[0].value, "r2");
}

// Once the service failed and a key file was made, a run where the service answers with
// no key keeps using the file's key: no second key strands the vault.
TEST_F(VaultTest, AKeyFileMadeWhileTheServiceWasAwayIsFoundAgain) {
  const auto key_file = vault_file().parent_path() / kVaultKeyFileName;
  auto gone = std::make_shared<MemoryKeyStore>();
  gone->unreachable = true;
  install_vault_key_stores(gone, std::make_shared<KeyFileStore>(key_file));
  save_session_vault({stored("QX_REFRESH", "r1")});
  ASSERT_TRUE(std::filesystem::exists(key_file));

  auto empty = std::make_shared<MemoryKeyStore>();
  install_vault_key_stores(empty, std::make_shared<KeyFileStore>(key_file));
  auto restored = restore_session_vault();
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(restored[0].value, "r1");
  EXPECT_FALSE(empty->key.has_value());
}

// Two first runs racing for the key file: the one that finds it made meanwhile reads the
// winner's key instead of failing.
TEST_F(VaultTest, ARunThatLosesTheKeyFileRaceReadsTheWinnersKey) {
  const auto key_file = vault_file().parent_path() / kVaultKeyFileName;
  // Empty at the first look, as if the other run had not linked its file yet.
  class LateFile final : public VaultKeyStore {
   public:
    explicit LateFile(std::filesystem::path path) : file_(std::move(path)) {}
    Result<std::optional<VaultKey>> load() override {
      if (looks_++ == 0) return std::optional<VaultKey>{};
      return file_.load();
    }
    Result<void> store(const VaultKey& key) override { return file_.store(key); }

   private:
    KeyFileStore file_;
    int looks_ = 0;
  };
  VaultKey winner{};
  winner.fill(7);
  ASSERT_TRUE(KeyFileStore(key_file).store(winner));
  install_vault_key_stores(nullptr, std::make_shared<LateFile>(key_file));
  auto key = vault_key();
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(*key, winner);
}

}  // namespace
}  // namespace tessaran::session
