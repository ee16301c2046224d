#pragma once

// The "updater" plugin: the shell page asks it for a newer version and has it
// downloaded, checked and installed; nothing native starts an update.
//
//   auto settings = std::make_shared<plugins::UpdaterSettings>();
//   builder.plugin(plugins::updater(settings));
//   ... once the configuration is read, before the app is built:
//   *settings = *plugins::updater_settings_from_config(entry, "1.5.0", cache_folder, ...);
//
// Commands (after the access check, answered from a task so the main thread never waits):
//   check                     -> null, or {version, currentVersion, body, rawJson}
//   download_and_install      (onEvent: channel) -> null; events "updater://download/<channel>"
//                             {event: "Started", data: {contentLength}}, {event: "Progress",
//                             data: {chunkLength}}, {event: "Finished"} to the calling page only.
//
// A download is written to a 0600 file in a 0700 folder of the user's cache and checked
// against the minisign public key before anything else happens to it. Then either the
// program is replaced in place (it is a regular file of this user in a folder the user
// may write, outside /usr and /opt), or the package is saved to the download folder,
// revealed, and the call fails with a permission error that says where it is.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "base/http/client.h"
#include "base/result.h"
#include "framework/app.h"

namespace tessaran::framework::plugins {

inline constexpr std::string_view kUpdaterDownloadEvent = "updater://download/";
// The platform rows of the manifest this build reads.
inline constexpr std::string_view kUpdaterPlatform = "linux-x86_64";
inline constexpr std::string_view kUpdaterPackagePlatform = "linux-x86_64-deb";
inline constexpr std::size_t kUpdaterManifestLimit = 1024 * 1024;

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // manifest URLs; only https ones are fetched
  std::string pubkey;                  // Base64 of a minisign public-key file
  std::string current_version;
  // The user's cache folder of this program; downloads go to its "updates" folder (0700).
  std::filesystem::path cache_folder;
  // The running program; /proc/self/exe when empty, read when the plugin starts.
  std::filesystem::path executable;
  // Where a package that cannot replace the program is saved. Main thread.
  std::function<std::optional<std::filesystem::path>(const App&)> download_folder;
  // Overrides the user id and the path prefixes that are never replaced in place (tests).
  std::optional<uid_t> user_id;
  std::vector<std::filesystem::path> system_prefixes = {"/usr", "/opt"};
  http::ProxySettings proxy;
};

// The configuration's "updater" entry ({endpoints, pubkey, ...}) read into settings.
Result<UpdaterSettings> updater_settings_from_config(const Json& entry);

// The settings are read when the plugin starts, so they may be filled in after this call.
std::unique_ptr<Plugin> updater(std::shared_ptr<UpdaterSettings> settings);

// ---------------------------------------------------------------------------
// The manifest: {version, notes, pub_date, platforms: {<platform>: {url, signature}}}.

struct UpdatePackageRow {
  std::string url;        // https only
  std::string signature;  // Base64 of the .minisig text; empty when the row has none
};

struct UpdateOffer {
  std::string version;
  std::optional<UpdatePackageRow> program;  // linux-x86_64
  std::optional<UpdatePackageRow> package;  // linux-x86_64-deb
  Json answer;                              // the check command's answer for the page
};

// Reads a manifest (JSON from the update server); nothing when its version is not newer
// than `current_version`.
Result<std::optional<UpdateOffer>> read_update_manifest(std::string_view body, std::string_view current_version);

// ---------------------------------------------------------------------------
// Versions: an optional "v", three numbers without leading zeros, an optional pre-release,
// ignored build metadata. Nothing when either side does not parse.
std::optional<int> compare_versions(std::string_view left, std::string_view right);

// ---------------------------------------------------------------------------
// Minisign

struct MinisignPublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

// The text of a minisign public-key file (comment line, key line), or its key line alone.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);
// The configuration's form: Base64 of the public-key file.
Result<MinisignPublicKey> decode_minisign_public_key(std::string_view base64);

struct MinisignSignature {
  bool prehashed = false;  // "ED": the message is BLAKE2b-512 of the file
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;
  std::array<unsigned char, 64> global_signature{};
};

// The text of a .minisig file, or Base64 of it (the manifest's form).
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// The checks that need no file: the key id, and the signature over the trusted comment.
Result<void> check_minisign_signature_header(const MinisignPublicKey& key, const MinisignSignature& signature);

// The trusted comment is signed, the manifest is not: an update is the one the signature
// vouches for only when the comment's tab-separated fields name its file and version
// ("timestamp:1766000000\tfile:tessaran_1.6.0_amd64.deb\tversion:1.6.0", as made by
// `minisign -S -t`). Otherwise an older signed package could be offered as a newer one.
Result<void> check_trusted_comment_names(std::string_view comment, std::string_view file_name,
                                         std::string_view version);

// What a manifest row may offer: the program row only the program itself, the package
// row only a Debian package. The file's name is the signed one (see above), so an
// honestly signed package cannot be offered in the program's row.
enum class UpdateFileKind { Program, Package };
// "tessaran-desktop" or "tessaran-desktop-<version>-linux-x86_64" for the program;
// a name ending in "_amd64.deb" for the package.
Result<void> check_update_file_kind(UpdateFileKind kind, std::string_view file_name, std::string_view version);

// Checks a file as it streams in, then the whole: key id, file signature, trusted comment.
class MinisignVerifier {
 public:
  MinisignVerifier(MinisignPublicKey key, MinisignSignature signature);
  ~MinisignVerifier();
  MinisignVerifier(const MinisignVerifier&) = delete;
  MinisignVerifier& operator=(const MinisignVerifier&) = delete;

  void update(std::string_view bytes);
  // `fd` is the complete file, read again only for the legacy (not prehashed) form.
  Result<void> finish(int fd);

 private:
  struct State;
  MinisignPublicKey key_;
  MinisignSignature signature_;
  std::unique_ptr<State> state_;
};

// Verifies a whole file by path (for tools and tests).
Result<void> verify_minisign_file(const MinisignPublicKey& key, std::string_view signature_text,
                                  const std::filesystem::path& file);

// ---------------------------------------------------------------------------
// Downloading

// A download whose signature verified: its open file (0600, in the private "updates"
// folder of the cache), removed when this goes.
class VerifiedDownload {
 public:
  VerifiedDownload(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  ~VerifiedDownload();
  VerifiedDownload(VerifiedDownload&& other) noexcept;
  VerifiedDownload& operator=(VerifiedDownload&&) = delete;
  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  int fd_;
  std::filesystem::path path_;
};

struct DownloadObserver {
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  std::function<void(std::uint64_t chunk_length)> progress;
  std::function<void()> finished;
};

// Fetches `url` (https, redirects too) and checks it against `signature` (a .minisig text
// or its Base64) with the settings' key; the signature's trusted comment must name the
// URL's file and `version` before anything is fetched. A failure leaves no file behind.
Result<VerifiedDownload> download_verified(const UpdaterSettings& settings, const std::string& url,
                                           std::string_view signature, std::string_view version,
                                           const DownloadObserver& observer,
                                           std::optional<UpdateFileKind> kind = std::nullopt);

// Whether the file is an executable of this computer's kind: ELF, 64-bit, little-endian,
// x86-64, an executable or position-independent program.
Result<void> check_program_file(int fd);
// Runs `program --version` (within the time limit) and checks that it answers `version`.
// The program runs in a process group of its own, ended whole at the limit, with a
// minimal environment and no descriptor but its answer's pipe.
Result<void> check_program_answers(const std::filesystem::path& program, std::string_view version,
                                   std::chrono::milliseconds time_limit = std::chrono::seconds(30));

// The last segment of a package URL's path, percent-decoded: the file its signature names.
std::string package_url_file_name(std::string_view url);

// ---------------------------------------------------------------------------
// Installing

enum class UpdaterInstallMode { ReplaceInPlace, HandOver };

// ReplaceInPlace replaces the program only with a verified program file that answers
// `--version` with the offered version: until the new file has started so, the old
// program stays in place untouched.
//
// ReplaceInPlace only for a regular file owned by `user` (not a link), in a folder that
// `user` may write, outside every one of `system_prefixes`.
UpdaterInstallMode choose_install_mode(const std::filesystem::path& executable, uid_t user,
                                       const std::vector<std::filesystem::path>& system_prefixes);

}  // namespace tessaran::framework::plugins
