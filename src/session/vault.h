#pragma once

// The session vault: a sealed copy of the session's refresh cookies in
// "tessaran-session.json" in the app-data folder, restored when the jar lost them or
// cannot be read. Saves go through "tessaran-session.json.tmp" (then ".new") and a
// rename, so a failed save never damages the vault; every file is 0600.
//
//   save_session_vault(vault_cookies_from_jar(cookies));
//   auto records = restore_session_vault();   // 14 days at most, expired ones dropped

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/result.h"
#include "session/cookies.h"
#include "session/vault_crypto.h"

namespace tessaran::session {

inline constexpr std::string_view kVaultFileName = "tessaran-session.json";
inline constexpr std::int64_t kVaultMaxAgeSecs = 1'209'600;

struct SessionVaultContents {
  std::optional<std::int64_t> saved_at_unix;  // none: the bare-array shape
  std::vector<StoredSessionCookie> cookies;
};

// The file work of a save, replaceable by tests to make renames or writes fail.
class VaultFileOps {
 public:
  virtual ~VaultFileOps() = default;
  // Creates the file afresh with mode 0600 (O_EXCL|O_NOFOLLOW after removing what is
  // there) and writes the bytes; a failed write removes it.
  virtual std::error_code write_file(const std::filesystem::path& path, std::string_view bytes);
  virtual std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to);
};

// At setup, on the main thread: the app-data folder as the platform resolved it (or
// its error), and the vault key stores: the installed Secret Service, else the key
// file in that folder.
void install_session_storage(Result<std::filesystem::path> data_dir);
// Where the app-data folder is; the program's own by default.
void set_session_data_dir_resolver(std::function<Result<std::filesystem::path>()> resolver);
void set_vault_file_ops(std::shared_ptr<VaultFileOps> ops);
// Serialises every save and clear of the vault file.
std::mutex& session_vault_lock();

Result<std::filesystem::path> session_data_dir();
Result<std::filesystem::path> session_vault_path();
Result<SessionVaultContents> parse_session_vault(std::string_view text);
// The compact JSON document of a save.
std::string serialize_session_vault(std::int64_t saved_at, const std::vector<StoredSessionCookie>& cookies);

std::vector<StoredSessionCookie> restore_session_vault();
void save_session_vault(const std::vector<StoredSessionCookie>& records);
void clear_session_vault();
// clear_session_vault on the blocking pool: the vault lock may be held by a save's file
// work, which the main thread must not wait for. A save that comes later sees the quiet
// window of the sign-out and writes nothing.
void clear_session_vault_in_background();
// The body of a snapshot thread: three tries to copy the jar's session cookies.
void run_vault_snapshot();
// Starts run_vault_snapshot on a detached thread.
void spawn_vault_snapshot();

std::vector<StoredSessionCookie> vault_cookies_from_jar(const std::vector<SessionCookie>& cookies);
std::string describe_vault_cookies(const std::vector<StoredSessionCookie>& records);
bool same_vault_records(const std::vector<StoredSessionCookie>& a, const std::vector<StoredSessionCookie>& b);

}  // namespace tessaran::session
