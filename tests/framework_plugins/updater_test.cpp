// The updater plugin against the HTTPS stand-in of the content-delivery host: the
// manifest check, the signed download, and both ways of installing on Linux.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include <fmt/format.h>
#include <gmock/gmock.h>

#include "framework/plugins/updater.h"
#include "https_server.h"
#include "plugins_fixture.h"
#include "temp_home.h"
#include "wait_until.h"

namespace tessaran::framework::testing {
namespace {

using plugins::UpdaterInstallMode;
using tessaran::testing::Reply;
using tessaran::testing::StandInServer;
using tessaran::testing::TempDir;

// Takes updates through the whole updater against a local HTTPS server: a manifest is offered,
// `check` remembers the update, and `download_and_install` fetches the package, verifies it and
// replaces the program or hands the package over. TestKey signs in minisign's format with a key
// made for each test. The settings object is shared with the plugin and changed while the app
// runs, so a new endpoint or key applies to the next call. Some tests change file owners, which
// needs the privilege to do so. The last tests call the plugin's helper functions directly.
constexpr const char* kManifestPath = "/ait/tessaran-desktop/latest.json";
// Passed as `onEvent` and appended to the event's name. Installing, listening and collecting must
// use the same value, or the progress events go to a name that no one reads.
constexpr const char* kChannel = "k1-1";
// The shipped default key: its secret half was thrown away.
constexpr const char* kDefaultKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IENEODM5NjNBRThBMjhCRjkKUldUNWk2TG9PcGFEemVjTHRqTGd6RG9NM0h2dn"
    "dyeWZ0ajBEM0d1WEhweGJ4SjlBeVBpcDBaYnAK";

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // The computed length includes the closing zero byte that libsodium writes. Three input bytes
  // give a length of 5, and dropping the last leaves the four characters of text.
  out.resize(out.size() - 1);
  return out;
}

// A file that cannot be opened reads as an empty string and no failure is recorded here, so the
// caller's comparison has to notice it.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::filesystem::path& path, std::string_view bytes, std::filesystem::perms mode) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
  // The mode is set after writing, so it holds exactly, whatever mask the process applies to new
  // files.
  std::filesystem::permissions(path, mode);
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  // lstat looks at the entry itself, so a symbolic link would be reported with its own mode and
  // not its target's. The mask keeps the permission and set-id bits and drops the file type.
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

std::vector<std::filesystem::path> files_in(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> out;
  std::error_code error;
  // With the error code a folder that does not exist gives an empty list instead of an exception.
  // An "is empty" check therefore also holds when the updater never made the folder.
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) out.push_back(entry.path());
  return out;
}

// A key pair made at test start, written as minisign writes its files.
struct TestKey {
  std::array<unsigned char, 8> id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};

  TestKey() {
    // libsodium has to be ready before random bytes or keys are drawn. It returns 1 when it was
    // initialised earlier, so a second TestKey passes as well. The check is an EXPECT because a
    // constructor cannot use ASSERT, which returns.
    EXPECT_GE(sodium_init(), 0);
    randombytes_buf(id.data(), id.size());
    crypto_sign_keypair(pk.data(), sk.data());
  }

  std::string id_text() const {
    std::string text;
    // minisign prints the key id as a little-endian number, so the bytes are read from the last to
    // the first: 01 02 03 04 05 06 07 08 becomes 0807060504030201.
    for (auto it = id.rbegin(); it != id.rend(); ++it) text += fmt::format("{:02X}", *it);
    return text;
  }

  std::string public_key_file() const {
    // The encoded block has a fixed layout: two letters for the algorithm, 8 bytes of key id and
    // 32 of public key, 42 bytes in all, which make 56 base64 characters.
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(id.data()), id.size());
    raw.append(reinterpret_cast<const char*>(pk.data()), pk.size());
    return fmt::format("untrusted comment: minisign public key {}\n{}\n", id_text(), base64(raw));
  }
  // The setting holds the whole key file encoded once more, both lines together, so the key inside
  // it has been through base64 twice.
  std::string config_value() const { return base64(public_key_file()); }

  std::string sign_detached(std::string_view message) const {
    std::string out(crypto_sign_BYTES, '\0');
    // The signature's length is fixed at 64 bytes, so the output is sized beforehand and the
    // pointer for the length may be null.
    crypto_sign_detached(reinterpret_cast<unsigned char*>(out.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk.data());
    return out;
  }

  // The .minisig text; `prehashed` gives "ED" (BLAKE2b-512 of the file), else "Ed". The
  // trusted comment names the file and version offer_package offers.
  std::string minisig(std::string_view file, bool prehashed,
                      const std::string& comment = "timestamp:1766000000\tfile:tessaran-desktop\tversion:1.6.0") const {
    std::string message(file);
    if (prehashed) {
      // From here the message is the 64-byte hash, without a key, and no longer the file. The hash
      // must be taken from `file`, since `message` has just been overwritten.
      message.assign(crypto_generichash_BYTES_MAX, '\0');
      crypto_generichash(reinterpret_cast<unsigned char*>(message.data()), message.size(),
                         reinterpret_cast<const unsigned char*>(file.data()), file.size(), nullptr, 0);
    }
    std::string signature = sign_detached(message);
    std::string raw = prehashed ? "ED" : "Ed";
    raw.append(reinterpret_cast<const char*>(id.data()), id.size());
    raw += signature;
    // The second signature covers the 64 signature bytes followed by the comment, without the
    // algorithm letters and key id. Changing the comment alone therefore leaves the file's
    // signature good and breaks only this one.
    std::string global = sign_detached(signature + comment);
    return fmt::format("untrusted comment: signature from minisign secret key\n{}\ntrusted comment: {}\n{}\n",
                       base64(raw), comment, base64(global));
  }
};

// The next version as a real program of this machine (it answers `--version`).
std::string next_program() { return read_file(TESSARAN_FAKE_PROGRAM); }

// Bytes that form no runnable program. They serve the tests that end before a downloaded program
// would be started, by a bad signature or by a hand-over.
std::string random_bytes(std::size_t size) {
  std::string out(size, '\0');
  randombytes_buf(out.data(), out.size());
  return out;
}

class UpdaterPluginTest : public PluginsTest {
 protected:
  void SetUp() override {
    server.install_client_settings();
    // Plain text in place of a program, so a test can read it back and see whether it was touched.
    write_file(executable(), "the installed program", std::filesystem::perms(0755));
    settings->endpoints = {server.url("cdn.tessaran.test", kManifestPath)};
    settings->pubkey = key.config_value();
    // Older than the 1.6.0 that offers carry by default. An install does not change this value, so
    // the same version can be offered and installed again within one test.
    settings->current_version = "1.5.0";
    settings->cache_folder = temp.path() / "cache";
    settings->executable = executable();
    settings->download_folder = [this](const App&) { return std::optional(downloads()); };
    std::filesystem::create_directories(downloads());
    build_plugins([this](AppBuilder& builder) { builder.plugin(plugins::updater(settings)); });
    open_window("main");
    access->grant("plugin:updater|check", "main");
    access->grant("plugin:updater|download_and_install", "main");
  }

  std::filesystem::path executable() const { return temp.path() / "home" / ".local" / "bin" / "tessaran-desktop"; }
  std::filesystem::path downloads() const { return temp.path() / "Downloads"; }
  // The plugin makes this folder itself under the cache folder. Tests expect it to be empty after
  // every install, good or failed.
  std::filesystem::path update_folder() const { return temp.path() / "cache" / "updates"; }
  // The last part of the address matters: the plugin checks it against the kind of file the row
  // may offer and against the name in the trusted comment.
  std::string package_url(std::string_view name) const {
    return server.url("cdn.tessaran.test", fmt::format("/ait/tessaran-desktop/{}", name));
  }

  // Serves a manifest offering `version` with the given rows ({platform, url, signature?}).
  void offer(const std::string& version, const Json& platforms) {
    Json manifest = {{"version", version},
                     {"notes", "- Faster sync\n- Fixes"},
                     {"pub_date", "2026-12-01T00:00:00Z"},
                     {"platforms", platforms}};
    // A later offer answers the same path with the new manifest, but the plugin learns of it only
    // through another `check`.
    server.route("GET", kManifestPath, Reply::json(200, manifest.dump()));
  }
  // Serves `bytes` as a package and offers it, signed with `signature` (none when empty).
  void offer_package(const std::string& bytes, const std::string& signature, const std::string& version = "1.6.0",
                     const std::string& name = "tessaran-desktop") {
    server.route("GET", "/ait/tessaran-desktop/" + name, Reply::text(200, bytes));
    Json row = {{"url", package_url(name)}};
    // The complete .minisig text is encoded, which puts its four lines into one JSON string.
    // Without a signature the key is left out of the row, not sent empty.
    if (!signature.empty()) row["signature"] = base64(signature);
    offer(version, {{"linux-x86_64", row}});
  }

  // Installs what the last `check` found, so a test has to call that first. Otherwise the answer
  // is that there is no update to install.
  platform::IpcAnswer install(const std::string& label = "main") {
    return desktop.call(label, "plugin:updater|download_and_install", {{"onEvent", kChannel}});
  }
  std::vector<Json> download_events(const std::string& label = "main") {
    std::vector<Json> out;
    // Gives the payloads of every event delivered so far, including those of earlier installs. A
    // caller that wants one install alone notes the count beforehand.
    for (auto& message : desktop.delivered_events(label, std::string(plugins::kUpdaterDownloadEvent) + kChannel)) {
      out.push_back(message["payload"]);
    }
    return out;
  }
  void listen(const std::string& label) {
    access->grant("plugin:event|listen", label);
    auto answer =
        desktop.call(label, "plugin:event|listen", {{"event", std::string(plugins::kUpdaterDownloadEvent) + kChannel}});
    // In a helper ASSERT ends only the helper, so the calling test would go on after a refused
    // listen with the failure recorded.
    ASSERT_TRUE(answer.ok) << answer.json_text;
  }

  TempDir temp;
  StandInServer server;
  TestKey key;
  std::shared_ptr<plugins::UpdaterSettings> settings = std::make_shared<plugins::UpdaterSettings>();
};

TEST_F(UpdaterPluginTest, CheckAnswersANewerVersionAndNullOtherwise) {
  // `x` is no signature at all, and the check still answers with the update: signatures are looked
  // at when installing.
  offer("1.6.0", {{"linux-x86_64", {{"url", package_url("a")}, {"signature", "x"}}}});
  auto answer = desktop.call("main", "plugin:updater|check");
  ASSERT_TRUE(answer.ok) << answer.json_text;
  auto update = value(answer);
  EXPECT_EQ(update["version"], "1.6.0");
  EXPECT_EQ(update["currentVersion"], "1.5.0");
  EXPECT_EQ(update["body"], "- Faster sync\n- Fixes");
  EXPECT_EQ(update["rawJson"]["pub_date"], "2026-12-01T00:00:00Z");

  // The same version, an older one and a pre-release of this one are no update; and
  // with no update pending there is nothing to install.
  for (const char* version : {"1.5.0", "v1.5.0+build.7", "1.4.12", "1.5.0-rc.1"}) {
    offer(version, {{"linux-x86_64", {{"url", package_url("a")}, {"signature", "x"}}}});
    auto none = desktop.call("main", "plugin:updater|check");
    ASSERT_TRUE(none.ok) << none.json_text;
    EXPECT_TRUE(value(none).is_null()) << version;
  }
  // The first check had found 1.6.0. This error shows that a later check without an update also
  // forgets the one found before.
  EXPECT_THAT(error(install()), ::testing::HasSubstr("no update to install"));
}

TEST_F(UpdaterPluginTest, ManifestOnlyOverHttpsAndWithinOneMebibyte) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* text;
  };
  // Each case changes a single thing, either the endpoint list or what the server answers, and
  // names a part of the error it must cause.
  const Case cases[] = {
      {"http endpoint", [&] { settings->endpoints = {"http://cdn.tessaran.test/ait/tessaran-desktop/latest.json"}; },
       "not https"},
      {"redirect to http",
       [&] { server.route("GET", kManifestPath, Reply::redirect(302, "http://cdn.tessaran.test/elsewhere.json")); },
       "redirect"},
      // Only to the hosts the endpoints name: not loopback, another port or another host.
      {"redirect to loopback",
       [&] { server.route("GET", kManifestPath, Reply::redirect(302, server.loopback_url("/elsewhere.json"))); },
       "outside the download allowlist"},
      {"redirect to another port",
       [&] {
         server.route("GET", kManifestPath,
                      Reply::redirect(302, fmt::format("https://cdn.tessaran.test:{}/elsewhere.json", server.port())));
       },
       "outside the download allowlist"},
      {"redirect to another host",
       [&] {
         server.route("GET", kManifestPath, Reply::redirect(302, server.url("www.tessaran.test", "/elsewhere.json")));
       },
       "outside the download allowlist"},
      {"too large",
       [&] {
         // The notes alone are as long as the limit, so the JSON around them pushes the manifest
         // just over it.
         std::string notes(plugins::kUpdaterManifestLimit, 'x');
         server.route("GET", kManifestPath, Reply::json(200, Json{{"version", "2.0.0"}, {"notes", notes}}.dump()));
       },
       "larger than 1 MiB"},
      {"http package",
       [&] {
         offer("1.6.0", {{"linux-x86_64", {{"url", "http://cdn.tessaran.test/a"}, {"signature", "x"}}}});
       },
       "no https package"},
      {"not semver", [&] { offer("1.6", {}); }, "not a semantic version"},
  };
  const auto endpoints = settings->endpoints;
  for (const auto& c : cases) {
    // The first case replaces the endpoints, so every round starts from the saved list. The
    // request log is emptied too, so the check below sees this case's requests only.
    settings->endpoints = endpoints;
    server.clear_requests();
    c.arrange();
    auto text = error(desktop.call("main", "plugin:updater|check"));
    EXPECT_THAT(text, ::testing::HasSubstr(c.text)) << c.name;
    // An error alone would not be enough: a refused redirect must not be followed at all, so its
    // target may not appear among the requests.
    for (const auto& request : server.requests()) EXPECT_NE(request.path, "/elsewhere.json") << c.name;
  }
  // A followed https redirect is fine.
  settings->endpoints = endpoints;
  // Stays on the host the endpoint names and on https, in contrast to the refused redirects above.
  // The package there has no signature, which does not trouble a check.
  server.route("GET", kManifestPath, Reply::redirect(301, server.url("cdn.tessaran.test", "/moved.json")));
  server.route(
      "GET", "/moved.json",
      Reply::json(200,
                  Json{{"version", "1.7.0"}, {"platforms", {{"linux-x86_64", {{"url", package_url("a")}}}}}}.dump()));
  auto moved = desktop.call("main", "plugin:updater|check");
  ASSERT_TRUE(moved.ok) << moved.json_text;
  EXPECT_EQ(value(moved)["version"], "1.7.0");
}

// The page's answer carries the whole manifest, which is copied and printed.
TEST_F(UpdaterPluginTest, DeeplyNestedManifestsAreRefused) {
  // 50,000 levels take about 100 KB and fit the manifest's size limit, so that text also goes
  // through the server. A million levels take about 2 MB, which only the direct call gets to
  // parse.
  for (std::size_t levels : {50'000u, 1'000'000u}) {
    SCOPED_TRACE(levels);
    // The nesting sits under a key beside a version and a platform row that would make a good
    // update on their own, so the depth is the only reason to refuse.
    const std::string deep = R"({"version":"1.6.0","platforms":{"linux-x86_64":{"url":")" + package_url("a") +
                             R"("}},"extra":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
    auto read = plugins::read_update_manifest(deep, "1.5.0");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "the update manifest is nested too deeply (more than 256 levels)");
    if (deep.size() > plugins::kUpdaterManifestLimit) continue;  // refused by its size first
    server.route("GET", kManifestPath, Reply::json(200, deep));
    EXPECT_THAT(error(desktop.call("main", "plugin:updater|check")), ::testing::HasSubstr("nested too deeply"));
  }
  // Text that is only malformed is still called so.
  auto broken = plugins::read_update_manifest(R"({"version":"1.6.0",)", "1.5.0");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "the update manifest is not valid JSON");
}

TEST_F(UpdaterPluginTest, GoodSignaturesReplaceTheProgramInPlace) {
  open_window("other");
  listen("main");
  // Both windows listen to the same event name, but only "main" starts the install. Without this
  // the empty list at the end would prove nothing.
  listen("other");
  for (bool prehashed : {false, true}) {
    SCOPED_TRACE(prehashed ? "ED" : "Ed");
    const std::string package = next_program();
    offer_package(package, key.minisig(package, prehashed));
    ASSERT_TRUE(desktop.call("main", "plugin:updater|check").ok);
    // The second round adds its events to those of the first, so the count is taken here and the
    // older ones are cut off below.
    auto before = download_events().size();
    auto answer = install();
    ASSERT_TRUE(answer.ok) << answer.json_text;

    EXPECT_EQ(read_file(executable()), package);
    EXPECT_EQ(mode_of(executable()), 0755u);
    EXPECT_EQ(mode_of(update_folder()), 0700u);
    EXPECT_TRUE(files_in(update_folder()).empty());
    // The program is the one file in its folder, so the replacement left no temporary or backup
    // copy next to it.
    EXPECT_TRUE(files_in(executable().parent_path()).size() == 1);

    // Events reach the page through the desktop's loop and may still be on their way when the
    // install has answered, so the loop runs until the last event is "Finished".
    ASSERT_TRUE(desktop.wait_until([&] {
      auto events = download_events();
      return !events.empty() && events.back()["event"] == "Finished";
    }));
    auto events = download_events();
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(before));
    // The least there can be is "Started", one "Progress" and "Finished".
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front(), (Json{{"event", "Started"}, {"data", {{"contentLength", package.size()}}}}));
    std::uint64_t sum = 0;
    // Skips the first and the last event. How the download is cut into chunks is not fixed, so
    // only the sum is compared with the package's size.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
      EXPECT_EQ(events[i]["event"], "Progress");
      sum += events[i]["data"]["chunkLength"].get<std::uint64_t>();
    }
    EXPECT_EQ(sum, package.size());
  }
  // The progress channel reaches the calling page only.
  EXPECT_TRUE(download_events("other").empty());
}

TEST_F(UpdaterPluginTest, FixtureSignedByMinisignVerifies) {
  const std::filesystem::path fixtures = TESSARAN_SOURCE_DIR "/tests/framework_plugins/fixtures/updater";
  const std::string package = read_file(fixtures / "package.bin");
  const std::string signature = read_file(fixtures / "package.bin.minisig");
  auto fixture_key = plugins::parse_minisign_public_key(read_file(fixtures / "minisign.pub"));
  ASSERT_TRUE(fixture_key) << fixture_key.error();
  // These files come from minisign itself, so the reader is tested against the real format and not
  // only against what TestKey writes.
  EXPECT_TRUE(plugins::verify_minisign_file(*fixture_key, signature, fixtures / "package.bin"));
  // Not with the key made here.
  auto our_key = plugins::parse_minisign_public_key(key.public_key_file());
  ASSERT_TRUE(our_key);
  EXPECT_FALSE(plugins::verify_minisign_file(*our_key, signature, fixtures / "package.bin"));

  // Fetched and checked as it streams, as the plugin does.
  settings->pubkey = base64(read_file(fixtures / "minisign.pub"));
  server.route("GET", "/ait/tessaran-desktop/package.bin", Reply::text(200, package));
  auto download = plugins::download_verified(*settings, package_url("package.bin"), signature, "1.6.0", {});
  ASSERT_TRUE(download) << download.error();
  EXPECT_EQ(read_file(download->path()), package);
}

// The manifest is not signed: each row may offer only its own kind of file, and the
// program is replaced only by a program of this machine that starts as the new version.
TEST_F(UpdaterPluginTest, OnlyAProgramOfThisMachineThatStartsAsTheNewVersionReplacesIt) {
  const std::string program = next_program();
  std::string arm = program;
  arm[18] = static_cast<char>(183);  // e_machine: AArch64
  // The field is two bytes with the low byte first, so 183 and 0 together read as 183. The rest of
  // the file stays a complete program.
  arm[19] = 0;
  const std::string deb = "!<arch>\ndebian-binary   1766000000  0     0     100644  4         `\n2.0\n";
  struct Case {
    const char* name;
    std::string served;
    std::string file;
    std::string comment;
    const char* text;
  };
  // Every case is correctly signed, and its trusted comment names the served file and version
  // 1.6.0. The refusals therefore come from the later checks, in this order: the file's name, its
  // format and machine, and the version it answers. The last case still runs with text after its
  // own bytes, because the loader ignores what follows the program.
  const Case cases[] = {
      {"an honestly signed package in the program's row", deb, "tessaran_1.6.0_amd64.deb",
       "timestamp:1\tfile:tessaran_1.6.0_amd64.deb\tversion:1.6.0",
       "offers `tessaran_1.6.0_amd64.deb`, which is not a program file"},
      {"a package under the program's name", deb, "tessaran-desktop",
       "timestamp:1\tfile:tessaran-desktop\tversion:1.6.0", "not a program for this computer"},
      {"a program of another machine", arm, "tessaran-desktop-1.6.0-linux-x86_64",
       "timestamp:1\tfile:tessaran-desktop-1.6.0-linux-x86_64\tversion:1.6.0", "not a program for this computer"},
      {"a program that starts as another version", program + "\nTESSARAN_FAKE_VERSION_ANSWER=Tessaran Desktop 1.4.12\n",
       "tessaran-desktop", "timestamp:1\tfile:tessaran-desktop\tversion:1.6.0",
       "answers `Tessaran Desktop 1.4.12` to `--version`, not the offered version 1.6.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    offer_package(c.served, key.minisig(c.served, true, c.comment), "1.6.0", c.file);
    ASSERT_TRUE(desktop.call("main", "plugin:updater|check").ok);
    auto text = error(install());
    EXPECT_THAT(text, ::testing::HasSubstr(c.text));
    EXPECT_THAT(text, ::testing::HasSubstr("nothing was installed"));
    // The old program must be there with its content and mode unchanged, and without leftovers in
    // either folder, even in the case where the candidate had already been run.
    EXPECT_EQ(read_file(executable()), "the installed program");
    EXPECT_EQ(mode_of(executable()), 0755u);
    EXPECT_TRUE(files_in(update_folder()).empty());
    EXPECT_EQ(files_in(executable().parent_path()).size(), 1u);
  }
  // The release's own name for the program is one.
  offer_package(program,
                key.minisig(program, true, "timestamp:1\tfile:tessaran-desktop-1.6.0-linux-x86_64\tversion:1.6.0"),
                "1.6.0", "tessaran-desktop-1.6.0-linux-x86_64");
  ASSERT_TRUE(desktop.call("main", "plugin:updater|check").ok);
  auto answer = install();
  ASSERT_TRUE(answer.ok) << answer.json_text;
  EXPECT_EQ(read_file(executable()), program);
}

TEST_F(UpdaterPluginTest, BadSignaturesInstallNothing) {
  const std::string package = random_bytes(300 * 1024);
  TestKey other;
  std::string flipped = package;
  // Changes one bit and keeps the length, so only the signature can reveal it.
  flipped[1000] ^= 0x01;
  std::string edited = key.minisig(package, true);
  // Both texts are 20 characters long. The signatures stay as they were, so the file still
  // verifies and only the signature over the comment fails.
  edited.replace(edited.find("timestamp:1766000000"), 20, "timestamp:1766000001");
  // Signs the given comment properly, so a refusal is about what the comment says and not about a
  // broken signature.
  auto signed_as = [&](const std::string& comment) { return key.minisig(package, true, comment); };
  struct Case {
    const char* name;
    std::string served;
    std::string signature;
    std::string pubkey;
    const char* text;
  };
  // The key cases fail on the id stored in the signature, which is compared with the configured
  // key's. In the last case `profile:` and `note:version:` contain the wanted names, but a field
  // counts only when it starts with one after a tab, so the file name comes out empty.
  const Case cases[] = {
      {"wrong key id", package, other.minisig(package, true), key.config_value(), "was made with key"},
      {"flipped byte, ED", flipped, key.minisig(package, true), key.config_value(), "does not verify"},
      {"flipped byte, Ed", flipped, key.minisig(package, false), key.config_value(), "does not verify"},
      {"missing signature", package, "", key.config_value(), "no signature"},
      {"edited trusted comment", package, edited, key.config_value(), "trusted comment"},
      {"default key", package, key.minisig(package, true), kDefaultKey, "was made with key"},
      // The manifest is unsigned: the trusted comment must vouch for what it offers.
      {"signed for an older version", package, signed_as("timestamp:1\tfile:tessaran-desktop\tversion:1.4.12"),
       key.config_value(), "is for version `1.4.12`, not for the offered version 1.6.0"},
      {"signed for another file", package, signed_as("timestamp:1\tfile:tessaran-desktop-1.4.12\tversion:1.6.0"),
       key.config_value(), "is for the file `tessaran-desktop-1.4.12`, not for the offered package `tessaran-desktop`"},
      {"minisign's default comment", package, signed_as("timestamp:1766000000\tfile:tessaran-desktop\thashed"),
       key.config_value(), "names no version"},
      {"names only inside other fields", package,
       signed_as("timestamp:1\tprofile:tessaran-desktop\tnote:version:1.6.0"), key.config_value(),
       "is for the file ``"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings->pubkey = c.pubkey;
    offer_package(c.served, c.signature);
    // The check succeeds in each case, even for the row without a signature. The refusal belongs
    // to the install.
    ASSERT_TRUE(desktop.call("main", "plugin:updater|check").ok);
    auto text = error(install());
    EXPECT_THAT(text, ::testing::HasSubstr("signature"));
    EXPECT_THAT(text, ::testing::HasSubstr(c.text));
    EXPECT_EQ(read_file(executable()), "the installed program");
    EXPECT_TRUE(files_in(update_folder()).empty());
    EXPECT_TRUE(files_in(downloads()).empty());
    EXPECT_EQ(files_in(executable().parent_path()).size(), 1u);
  }
  // A comment that names another package is refused before the package is fetched.
  server.clear_requests();
  offer_package(package, signed_as("timestamp:1\tfile:tessaran-desktop\tversion:1.4.12"));
  ASSERT_TRUE(desktop.call("main", "plugin:updater|check").ok);
  EXPECT_THAT(error(install()), ::testing::HasSubstr("nothing was installed"));
  // The signature's comment is part of the manifest, so a wrong version in it can be seen without
  // a download.
  for (const auto& request : server.requests()) EXPECT_NE(request.path, "/ait/tessaran-desktop/tessaran-desktop");
}

TEST_F(UpdaterPluginTest, AProgramThatIsNotOursIsHandedOverNotReplaced) {
  const std::string program = random_bytes(64 * 1024);
  const std::string deb = random_bytes(96 * 1024);
  // Both rows are served and properly signed, so the choice between the program and the package
  // depends on who owns the installed file.
  server.route("GET", "/ait/tessaran-desktop/tessaran-desktop", Reply::text(200, program));
  server.route("GET", "/ait/tessaran-desktop/tessaran_1.6.0_amd64.deb", Reply::text(200, deb));
  offer(
      "1.6.0",
      {{"linux-x86_64", {{"url", package_url("tessaran-desktop")}, {"signature", base64(key.minisig(program, true))}}},
       {"linux-x86_64-deb",
        {{"url", package_url("tessaran_1.6.0_amd64.deb")},
         {"signature", base64(key.minisig(deb, true, "timestamp:1\tfile:tessaran_1.6.0_amd64.deb\tversion:1.6.0"))}}}});
  // As installed by a package: owned by another account.
  ASSERT_EQ(::chown(executable().c_str(), 65534, 65534), 0);
  ASSERT_TRUE(desktop.call("main", "plugin:updater|check").ok);
  // A hand-over is answered as an error although the package was saved: the program itself was not
  // updated, and the text gives the reason and the place of the file.
  auto text = error(install());

  const auto saved = downloads() / "tessaran_1.6.0_amd64.deb";
  EXPECT_THAT(text, ::testing::HasSubstr("permission denied"));
  EXPECT_THAT(text, ::testing::HasSubstr(saved.string()));
  EXPECT_EQ(read_file(saved), deb);
  // Other accounts can read the saved package, unlike the files in the private update folder.
  EXPECT_EQ(mode_of(saved), 0644u);
  EXPECT_EQ(desktop.revealed_paths(), std::vector<std::filesystem::path>{saved});
  EXPECT_EQ(read_file(executable()), "the installed program");
  EXPECT_TRUE(files_in(update_folder()).empty());

  // A second hand-over keeps the first file.
  EXPECT_THAT(error(install()), ::testing::HasSubstr("tessaran_1.6.0_amd64 (1).deb"));
  EXPECT_EQ(read_file(saved), deb);

  // The package's row offers only a package, however it is signed.
  server.route("GET", "/ait/tessaran-desktop/tessaran-desktop", Reply::text(200, program));
  // Only the package's row is offered now, and it points to the program, signed under its true
  // name. The name itself is what the row refuses.
  offer("1.6.0", {{"linux-x86_64-deb",
                   {{"url", package_url("tessaran-desktop")}, {"signature", base64(key.minisig(program, true))}}}});
  ASSERT_TRUE(desktop.call("main", "plugin:updater|check").ok);
  EXPECT_THAT(error(install()), ::testing::HasSubstr("offers `tessaran-desktop`, which is not a Debian package"));
  // The two copies from before are still the only files, so the refused program was not saved.
  EXPECT_EQ(files_in(downloads()).size(), 2u);
}

TEST(UpdaterPluginInstallMode, ReplacesOnlyAUserOwnedFileInAWritableFolderOutsideTheSystem) {
  TempDir temp;
  const auto bin = temp.path() / "bin";
  write_file(bin / "app", "x", std::filesystem::perms(0755));
  std::filesystem::create_symlink(bin / "app", bin / "link");
  const uid_t me = ::geteuid();
  const uid_t other = 4321;
  write_file(temp.path() / "theirs" / "app", "x", std::filesystem::perms(0755));
  ASSERT_EQ(::chown((temp.path() / "theirs").c_str(), other, other), 0);
  ASSERT_EQ(::chown((temp.path() / "theirs" / "app").c_str(), other, other), 0);
  // `theirs` and `open` both belong to the other user along with their files, and differ in that
  // this folder has no write permission. Replacing a file in place needs to create and rename
  // entries in its folder, so owning the file is not enough.
  std::filesystem::permissions(temp.path() / "theirs", std::filesystem::perms(0555));
  write_file(temp.path() / "open" / "app", "x", std::filesystem::perms(0755));
  ASSERT_EQ(::chown((temp.path() / "open" / "app").c_str(), other, other), 0);
  ASSERT_EQ(::chown((temp.path() / "open").c_str(), other, other), 0);

  struct Case {
    std::filesystem::path path;
    uid_t user;
    std::vector<std::filesystem::path> prefixes;
    UpdaterInstallMode mode;
  };
  const std::vector<std::filesystem::path> system = {"/usr", "/opt"};
  // The user is passed in, so the result follows from owner and mode for that user and not from
  // the rights of the test's process. The same `bin/app` gives ReplaceInPlace for its owner, and
  // HandOver for another user or when its folder lies under a listed prefix. A link, a missing
  // file, a folder and a relative path are handed over as well.
  for (const auto& c : std::vector<Case>{
           {bin / "app", me, system, UpdaterInstallMode::ReplaceInPlace},
           {bin / "link", me, system, UpdaterInstallMode::HandOver},
           {bin / "missing", me, system, UpdaterInstallMode::HandOver},
           {bin, me, system, UpdaterInstallMode::HandOver},
           {bin / "app", me, {temp.path()}, UpdaterInstallMode::HandOver},
           {bin / "app", other, system, UpdaterInstallMode::HandOver},
           {temp.path() / "theirs" / "app", other, system, UpdaterInstallMode::HandOver},
           {temp.path() / "open" / "app", other, system, UpdaterInstallMode::ReplaceInPlace},
           {"/usr/bin/env", ::geteuid(), system, UpdaterInstallMode::HandOver},
           {"relative/app", me, system, UpdaterInstallMode::HandOver},
       }) {
    EXPECT_EQ(plugins::choose_install_mode(c.path, c.user, c.prefixes), c.mode) << c.path << " as " << c.user;
  }
  // Gives the folder its write permission back, since without it an ordinary user could not delete
  // the file in it when TempDir cleans up.
  std::filesystem::permissions(temp.path() / "theirs", std::filesystem::perms(0755));
}

TEST(UpdaterPluginVersions, CompareAsSemanticVersions) {
  struct Case {
    const char* left;
    const char* right;
    // Empty when either text is not a semantic version, which is kept apart from 0 for equal ones.
    std::optional<int> order;
  };
  // Numbers compare by value, so 1.10.0 is above 1.9.9 and rc.2 below rc.10. The 20-digit number
  // does not fit 64 bits and must still come out larger. In a pre-release a number sorts below a
  // word, and a shorter list below a longer one that starts the same. Leading zeros, a missing
  // third number and an empty pre-release are no versions.
  for (const auto& c : std::vector<Case>{
           {"1.5.0", "1.5.0", 0},
           {"v1.6.0", "1.5.0", 1},
           {"1.10.0", "1.9.9", 1},
           {"1.5.0+abc", "1.5.0", 0},
           {"1.5.0-rc.1", "1.5.0", -1},
           {"1.5.0-rc.2", "1.5.0-rc.10", -1},
           {"1.5.0-2", "1.5.0-alpha", -1},
           {"1.5.0-alpha", "1.5.0-alpha.1", -1},
           {"1.5.0-beta", "1.5.0-alpha.9", 1},
           {"99999999999999999999.0.0", "9.0.0", 1},
           {"01.5.0", "1.5.0", std::nullopt},
           {"1.5", "1.5.0", std::nullopt},
           {"1.5.0-", "1.5.0", std::nullopt},
           {"1.5.0-01", "1.5.0", std::nullopt},
       }) {
    EXPECT_EQ(plugins::compare_versions(c.left, c.right), c.order) << c.left << " vs " << c.right;
  }
}

// The `--version` check runs a program not yet trusted: what it starts ends with it at the
// limit, and it sees no environment or descriptor of ours beyond its answer's pipe.
TEST(UpdaterPluginVersionCheck, TheCandidateRunsAloneAndItsWholeGroupEndsAtTheLimit) {
  TempDir temp;
  const auto pid_file = temp.path() / "grandchild.pid";
  const auto seen_file = temp.path() / "seen";
  ASSERT_EQ(::setenv("TESSARAN_UPDATER_TEST_SECRET", "s3cr3t", 1), 0);
  // Without close-on-exec, as a library might leave one; high, clear of the shell's own.
  const int opened = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(opened, 0);
  // F_DUPFD takes the lowest free number from 200 up and leaves close-on-exec off, so a program
  // started from here would inherit this copy unless the check closes it.
  const int inherited = ::fcntl(opened, F_DUPFD, 200);
  ::close(opened);
  ASSERT_GE(inherited, 200);
  // Writes a shell script that records its environment, whether the copied descriptor is open and
  // where its standard error goes, and then gives a correct answer. With `keep_pipe` it first
  // starts a long sleep that inherits standard output, so the answer's pipe stays open after the
  // script has ended.
  const auto write_candidate = [&](const std::string& name, bool keep_pipe) {
    const auto path = temp.path() / name;
    write_file(path,
               fmt::format("#!/bin/sh\n"
                           "{}"
                           "{{ env; [ -e /proc/$$/fd/{} ] && echo fd-open; readlink /proc/$$/fd/2; }} > '{}'\n"
                           "echo 'Tessaran Desktop 9.9.9'\n",
                           keep_pipe ? fmt::format("sleep 600 &\necho $! > '{}'\n", pid_file.string()) : "", inherited,
                           seen_file.string()),
               std::filesystem::perms(0755));
    return path;
  };
  const auto grandchild = [&]() -> pid_t {
    std::ifstream in(pid_file);
    // Stays 0 when the file is missing or still empty, and both users of this function treat 0 as
    // no process.
    pid_t pid = 0;
    in >> pid;
    return pid;
  };
  const auto running = [](pid_t pid) {
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string line;
    if (!std::getline(stat, line)) return false;
    // The name in this line stands in parentheses and may itself contain spaces or a closing one,
    // so the last one is searched for. In `123 (sleep) S` the state is two characters after it. Z
    // is a process that has ended but not been collected, and counts as ended.
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
  };
  // The clean-up sits in a destructor, so it also runs when an ASSERT leaves the test early.
  struct EndGrandchild {
    std::function<void()> end;
    ~EndGrandchild() { end(); }
  } cleanup{[&] {
    // The test for a positive number matters: kill with 0 would signal the test's own process
    // group.
    if (const pid_t pid = grandchild(); pid > 0 && running(pid)) ::kill(pid, SIGKILL);
    ::close(inherited);
    ::unsetenv("TESSARAN_UPDATER_TEST_SECRET");
  }};

  // The limit is generous, because this candidate answers and ends at once. The script's paths are
  // written into it, since it gets no variables from the test.
  auto answered = plugins::check_program_answers(write_candidate("plain", false), "9.9.9", std::chrono::seconds(20));
  EXPECT_TRUE(answered) << answered.error();
  const std::string seen = read_file(seen_file);
  EXPECT_THAT(seen, ::testing::Not(::testing::HasSubstr("TESSARAN_UPDATER_TEST_SECRET"))) << seen;
  EXPECT_THAT(seen, ::testing::Not(::testing::HasSubstr("fd-open"))) << seen;
  EXPECT_THAT(seen, ::testing::HasSubstr("/dev/null")) << seen;  // its standard error
  EXPECT_THAT(seen, ::testing::HasSubstr("PATH=/usr/bin:/bin")) << seen;

  // The grandchild keeps the answer's pipe: the check fails at its limit, and the
  // grandchild ends with the candidate's group.
  auto kept = plugins::check_program_answers(write_candidate("keeper", true), "9.9.9", std::chrono::seconds(2));
  EXPECT_FALSE(kept);
  const pid_t pid = grandchild();
  ASSERT_GT(pid, 0);
  // A killed process can remain visible for a moment, so its end is awaited for up to ten seconds.
  // That is far below the 600 seconds of the sleep, which therefore cannot have ended by itself.
  EXPECT_TRUE(tessaran::testing::wait_until([&] { return !running(pid); }, std::chrono::seconds(10)))
      << "the grandchild " << pid << " outlived the check";
}

}  // namespace
}  // namespace tessaran::framework::testing
