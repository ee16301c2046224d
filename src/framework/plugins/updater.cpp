/*
 * Checks a signed-update manifest against the running version, downloads the offered file,
 * verifies its minisign signature and either swaps the running executable or saves the file for
 * the user. The `check` command asks the configured endpoints, parses the answer and stores the
 * offer in `pending_`; `download_and_install` works from a copy of that offer, so it fails until a
 * check has found one. Both run in spawned tasks and answer through a responder. The download
 * lives in a private cache folder, and its open descriptor, not its path, is handed on to the
 * install step. Temporary files belong to guard objects, so an early return closes and deletes
 * them.
 */
#include "framework/plugins/updater.h"

#include <elf.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/http/client.h"
#include "base/http/redirect_hosts.h"
#include "base/json_depth.h"
#include "base/log/log.h"
#include "base/piece_feed.h"
#include "base/process.h"
#include "base/system_call.h"
#include "base/url/percent_encoding.h"
#include "base/url/url.h"
#include "framework/events.h"

namespace tessaran::framework::plugins {
namespace {

constexpr std::string_view kLogTarget = "tessaran_desktop_lib::framework::plugins::updater";
constexpr std::size_t kRedirectLimit = 5;
// Progress goes out once this much arrived, not once per network read.
constexpr std::uint64_t kProgressStep = 256 * 1024;
// 2 GiB, measured against the bytes that really arrive and not against the length the server
// announces.
constexpr std::uint64_t kPackageLimit = 2ULL * 1024 * 1024 * 1024;

// ---------------------------------------------------------------------------
// Versions

struct Version {
  // Kept as text, so that a number of any length can be compared without overflow.
  std::array<std::string, 3> core;  // digits, no leading zeros
  // Empty for a release; `1.4.0-rc.2` gives `rc` and `2`.
  std::vector<std::string> pre;
};

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Takes one optional leading `v`, exactly three numbers, and optional pre-release and build parts.
// `v1.4.0-rc.2+b7` becomes core 1, 4, 0 with pre `rc`, `2`. Anything malformed gives nullopt, not
// a best guess.
std::optional<Version> parse_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  // The build part goes first because it may hold a hyphen itself: in `1.0.0+a-b` the `-b` must
  // not be taken for a pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  std::string_view pre;
  bool has_pre = false;
  // Splits at the first hyphen only, so `1.0.0-x-y` has the single identifier `x-y`.
  if (auto minus = text.find('-'); minus != std::string_view::npos) {
    pre = text.substr(minus + 1);
    text = text.substr(0, minus);
    has_pre = true;
  }
  Version version;
  for (std::size_t i = 0; i < 3; ++i) {
    auto dot = text.find('.');
    auto part = i < 2 ? text.substr(0, dot) : text;
    if ((i < 2 && dot == std::string_view::npos) || !all_digits(part) || (part.size() > 1 && part[0] == '0')) {
      return std::nullopt;
    }
    version.core[i] = std::string(part);
    if (i < 2) text.remove_prefix(dot + 1);
  }
  // A flag and not `pre.empty()`: `1.0.0-` has a hyphen with nothing behind it and must be
  // refused, not read as a release.
  if (has_pre) {
    while (true) {
      auto dot = pre.find('.');
      auto part = pre.substr(0, dot);
      if (part.empty() || part.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") !=
                              std::string_view::npos) {
        return std::nullopt;
      }
      // Leading zeros are refused in purely numeric identifiers only: `01` fails, while `0` and
      // `0a` pass. compare_numbers relies on this.
      if (all_digits(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
      version.pre.emplace_back(part);
      if (dot == std::string_view::npos) break;
      pre.remove_prefix(dot + 1);
    }
  }
  return version;
}

// Needs digits without leading zeros. Then the longer number is the larger one, and equal lengths
// compare as text: `10` beats `9` by length, `12` beats `11` by its last digit.
int compare_numbers(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a == b ? 0 : (a < b ? -1 : 1);
}

// ---------------------------------------------------------------------------
// Files

class Fd {
 public:
  // Owns one descriptor, with -1 for none. The declared move operations take away the copying
  // ones, so two objects cannot close the same descriptor.
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  // Gives the descriptor to the caller, who must close it from then on.
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Removes the file when it goes, unless kept.
class RemoveGuard {
 public:
  // Declare it right after the file is created, so that each later return removes the file. keep()
  // empties the path, which the destructor reads as nothing to do.
  explicit RemoveGuard(std::filesystem::path path) : path_(std::move(path)) {}
  ~RemoveGuard() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  RemoveGuard(const RemoveGuard&) = delete;
  RemoveGuard& operator=(const RemoveGuard&) = delete;
  void keep() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

// The text is twice as long as the count asked for: 6 bytes give 12 hex digits.
std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  randombytes_buf(raw.data(), raw.size());
  std::string text;
  for (unsigned char c : raw) text += fmt::format("{:02x}", c);
  return text;
}

// A folder of our own: made 0700, or an existing real folder of this user set to 0700.
Result<void> ensure_private_folder(const std::filesystem::path& folder) {
  // The error is not looked at here: if the parent could not be made, the mkdir below fails and
  // reports why.
  std::error_code error;
  std::filesystem::create_directories(folder.parent_path(), error);
  // An existing entry is no failure yet; the lstat below decides whether it will do.
  if (auto made = sys::checked(::mkdir(folder.c_str(), 0700)); !made && made.error() != std::errc::file_exists) {
    return fail(fmt::format("could not create the update folder {}: {}", folder.string(), made.error().message()));
  }
  struct stat info {};
  // lstat does not follow a symbolic link, so a link at this place fails the directory test even
  // when it points to a folder.
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    return fail(fmt::format("the update folder {} is not a folder of this user", folder.string()));
  }
  // The mask also covers the setuid, setgid and sticky bits, so 02700 is reset as well.
  if ((info.st_mode & 07777) != 0700) {
    if (auto changed = sys::checked(::chmod(folder.c_str(), 0700)); !changed) {
      return fail(
          fmt::format("could not protect the update folder {}: {}", folder.string(), changed.error().message()));
    }
  }
  return {};
}

// A single write may take only part of the bytes, so the rest is offered again until nothing is
// left.
Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto wrote = sys::retrying([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (!wrote) return fail(wrote.error().message());
    bytes.remove_prefix(static_cast<std::size_t>(*wrote));
  }
  return {};
}

// Copies all of `from` (read from its start) into `to`.
Result<void> copy_contents(int from, int to) {
  std::string buffer(1 << 20, '\0');
  // pread works from this offset and leaves the descriptor's own position alone. That matters
  // because the download was written through the same descriptor, whose position is then at the
  // end.
  off_t offset = 0;
  while (true) {
    const auto got = sys::retrying([&] { return ::pread(from, buffer.data(), buffer.size(), offset); });
    if (!got) return fail(got.error().message());
    if (*got == 0) return {};
    if (auto wrote = write_all(to, std::string_view(buffer.data(), static_cast<std::size_t>(*got))); !wrote) {
      return wrote;
    }
    offset += *got;
  }
}

// Compares whole path components, so `/usr` covers `/usr/bin/x` but not `/usrlocal/x`. The path
// counts as below itself. This is done on the text alone; symbolic links are not resolved.
bool is_below(const std::filesystem::path& path, const std::filesystem::path& prefix) {
  auto p = path.lexically_normal();
  auto base = prefix.lexically_normal();
  auto [end, _] = std::mismatch(base.begin(), base.end(), p.begin(), p.end());
  // A prefix with a trailing slash ends in an empty component: `/opt/` against `/opt/app` stops at
  // that empty one, which still counts as a full match.
  return end == base.end() || (std::next(end) == base.end() && end->empty());
}

// The last segment of the URL's path, kept to plain characters.
std::string package_file_name(std::string_view url, std::string_view version) {
  // The query and fragment are cut first, since a slash inside them would move the last segment.
  // Nothing is decoded here: `My%20App.deb` loses only its percent sign and is saved as
  // `My20App.deb`.
  auto path = url.substr(0, url.find_first_of("?#"));
  auto name = std::string(path.substr(path.rfind('/') + 1));
  std::string clean;
  for (char c : name) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-' || c == '+') clean += c;
  }
  while (!clean.empty() && clean.front() == '.') clean.erase(clean.begin());
  // The limit of 200 leaves room for the counter hand_over may add, at most ` (99)`, within the
  // usual 255 bytes of a file name.
  if (clean.empty() || clean.size() > 200) clean = fmt::format("tessaran-{}", version);
  return clean;
}

// ---------------------------------------------------------------------------
// The manifest

std::optional<UpdatePackageRow> read_row(const Json& platforms, std::string_view name) {
  // A missing row and one without an https URL look the same to the caller: nullopt, meaning
  // nothing is offered for that platform.
  auto it = platforms.find(std::string(name));
  if (it == platforms.end() || !it->is_object()) return std::nullopt;
  auto url = it->find("url");
  if (url == it->end() || !url->is_string() || !url->get<std::string>().starts_with("https://")) return std::nullopt;
  // A row without a signature is kept, so that the install names what is missing.
  auto signature = it->find("signature");
  // A signature of another type also becomes the empty text, which download_verified refuses
  // before it fetches anything.
  std::string text = signature != it->end() && signature->is_string() ? signature->get<std::string>() : "";
  return UpdatePackageRow{url->get<std::string>(), std::move(text)};
}

std::string transport_error(const http::Error& error) {
  if (error.kind() == http::ErrorKind::Redirect)
    return fmt::format("the update server's redirect was refused: {}", error.message());
  if (error.kind() == http::ErrorKind::Aborted) return error.message();
  return fmt::format("network error: {}", error.text());
}

}  // namespace

// Has three outcomes: an error for an unusable manifest, an empty optional when the version is not
// newer, and an offer.
Result<std::optional<UpdateOffer>> read_update_manifest(std::string_view body, std::string_view current_version) {
  auto manifest = json_depth::parse_bounded<Json>(body);
  // The depth is looked at only after parsing failed, to tell an over-nested text from one that is
  // plainly not JSON.
  if (manifest.is_discarded() && json_depth::text_too_deep(body)) {
    return fail(fmt::format("the update manifest is nested too deeply (more than {} levels)", json_depth::kLimit));
  }
  if (manifest.is_discarded() || !manifest.is_object()) return fail("the update manifest is not valid JSON");
  auto version = manifest.find("version");
  if (version == manifest.end() || !version->is_string()) return fail("the update manifest has no version");
  auto order = compare_versions(version->get<std::string>(), current_version);
  if (!order)
    return fail(
        fmt::format("the update manifest's version `{}` is not a semantic version", version->get<std::string>()));
  // Returned before the platforms are read, so a manifest for the current version may leave them
  // out. An older version is no offer either, which rules out downgrades.
  if (*order <= 0) return std::optional<UpdateOffer>{};
  auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object()) return fail("the update manifest has no platforms");
  UpdateOffer update{version->get<std::string>(), read_row(*platforms, kUpdaterPlatform),
                     read_row(*platforms, kUpdaterPackagePlatform), nullptr};
  // One row is enough. download_and_install relies on this when it falls back from one row to the
  // other.
  if (!update.program && !update.package) {
    return fail(fmt::format("the update manifest offers no https package for {}", kUpdaterPlatform));
  }
  Json answer = Json::object();
  answer["version"] = update.version;
  answer["currentVersion"] = std::string(current_version);
  auto notes = manifest.find("notes");
  answer["body"] = notes != manifest.end() && notes->is_string() ? *notes : Json(nullptr);
  // Must come after the last use of `version`, `platforms` and `notes`, which are iterators into
  // the manifest being moved away.
  answer["rawJson"] = std::move(manifest);
  update.answer = std::move(answer);
  return std::optional<UpdateOffer>(std::move(update));
}

namespace {

// Serves both the manifest request and the package download, so the timeouts, the proxy and the
// redirect rule are the same for both.
http::HttpResult<http::Client> build_client(const UpdaterSettings& settings) {
  http::ClientConfig config;
  config.connect_timeout = std::chrono::seconds(30);
  config.read_timeout = std::chrono::seconds(60);
  config.https_only = true;
  // Only to the hosts the update endpoints name: the manifest is not signed, and its
  // answers could otherwise send a request anywhere the user's network reaches.
  std::vector<Url> hosts;
  for (const auto& endpoint : settings.endpoints) {
    if (auto url = Url::parse(endpoint)) hosts.push_back(std::move(*url));
  }
  // The list is moved into the predicate, which outlives this function. An endpoint that does not
  // parse adds no host; with no hosts at all the predicate refuses every target.
  config.redirect = http::redirect_within(kRedirectLimit, [hosts = std::move(hosts)](const Url& target) {
    return std::any_of(hosts.begin(), hosts.end(), [&](const Url& host) { return http::is_on_host_of(target, host); });
  });
  config.user_agent = fmt::format("Tessaran/{}", settings.current_version);
  config.proxy = settings.proxy;
  return http::Client::build(std::move(config));
}

// ---------------------------------------------------------------------------
// The plugin

class UpdaterPlugin final : public Plugin {
 public:
  explicit UpdaterPlugin(std::shared_ptr<UpdaterSettings> settings) : settings_(std::move(settings)) {}
  std::string name() const override { return "updater"; }

  Result<void> initialize(App&) override {
    if (settings_->executable.empty()) {
      std::error_code error;
      // Only fills a path the settings left empty. If the link cannot be read the path stays
      // empty, and choose_install_mode then answers HandOver.
      auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
      if (!error) settings_->executable = exe;
    }
    return {};
  }

  // True means the command belongs to this plugin, even when it was rejected; false leaves it
  // unhandled. The work goes to a spawned task, so the responder answers after this has returned.
  bool handle_command(Invoke& call, std::string_view command) override {
    if (command == "check") {
      auto responder = call.responder();
      auto app = call.app();
      app.spawn([this, responder, app] {
        (void)app;  // holds the application, and so this plugin, while the check runs
        auto answer = check();
        if (!answer) {
          log::warn(kLogTarget, "updater: check failed: {}", answer.error());
          return responder.reject(answer.error());
        }
        responder.resolve(std::move(*answer));
      });
      return true;
    }
    if (command == "download_and_install") {
      auto channel = call.arg<std::string>("onEvent");
      if (!channel) return call.reject(channel.error()), true;
      // The page chooses only the part after the fixed prefix. Its length is bounded and the
      // joined name validated before anything is emitted under it.
      std::string event = std::string(kUpdaterDownloadEvent) + *channel;
      if (channel->empty() || channel->size() > 128 || !validate_event_name(event)) {
        return call.reject(invalid_args_text("onEvent", call.command(), "not a channel id")), true;
      }
      auto responder = call.responder();
      auto app = call.app();
      // Copied here so that the task holds no reference to `call`.
      auto caller = call.caller().webview_label;
      app.spawn([this, responder, app, caller, event] {
        auto done = download_and_install(app, caller, event);
        if (!done) {
          log::warn(kLogTarget, "updater: install failed: {}", done.error());
          return responder.reject(done.error());
        }
        responder.resolve(nullptr);
      });
      return true;
    }
    return false;
  }

 private:
  // Tries the endpoints in order. One that cannot be reached or answers outside 2xx is passed
  // over, but the first 2xx answer settles the check: if its manifest is bad, the remaining
  // endpoints are not asked.
  Result<Json> check() {
    const auto& settings = *settings_;
    if (settings.endpoints.empty()) return fail("no update endpoint is configured");
    auto client = build_client(settings);
    if (!client) return fail(client.error().text());
    std::optional<std::string> last_error;
    for (const auto& endpoint : settings.endpoints) {
      if (!endpoint.starts_with("https://")) {
        last_error = fmt::format("the update endpoint is not https: {}", http::loggable_url(endpoint));
        continue;
      }
      http::Request request{.method = "GET", .url = endpoint};
      request.headers.add("Accept", "application/json");
      request.max_body_bytes = kUpdaterManifestLimit;
      auto response = client->send(request);
      if (!response) {
        // The size case is recognised by the words `larger than` in the client's message. If that
        // wording changes, the user gets the general network error. The 1 MiB in the text is
        // written out and has to follow kUpdaterManifestLimit.
        const bool too_large = response.error().kind() == http::ErrorKind::Body &&
                               response.error().message().find("larger than") != std::string::npos;
        last_error = too_large ? "the update manifest is larger than 1 MiB" : transport_error(response.error());
        continue;
      }
      // No content means no update, answered with null just like a manifest that is not newer.
      if (response->status == 204) return Json(nullptr);
      if (response->status < 200 || response->status > 299) {
        last_error = fmt::format("the update server answered {}", http::status_text(response->status));
        continue;
      }
      return read_manifest(response->body);
    }
    // Always set here: the list was not empty, and each way round the loop that did not return
    // stored an error.
    return fail(*last_error);
  }

  // Parsing happens outside the lock. A manifest that fails to parse leaves an earlier offer in
  // place.
  Result<Json> read_manifest(const std::string& body) {
    auto offer = read_update_manifest(body, settings_->current_version);
    if (!offer) return fail(offer.error());
    std::lock_guard lock(mutex_);
    if (!*offer) {
      // Drops an offer from an earlier check, so that an install cannot use what the server no
      // longer offers.
      pending_.reset();
      return Json(nullptr);
    }
    // The answer goes to the page; what stays in `pending_` is the version and the rows an install
    // needs.
    Json answer = std::move((*offer)->answer);
    (*offer)->answer = nullptr;
    pending_ = std::move(**offer);
    return answer;
  }

  Result<void> download_and_install(const App& app, const std::string& caller, const std::string& event) {
    // A second install fails at once and does not queue behind the first. The lock is held until
    // this method returns, through download and installation.
    std::unique_lock running(install_mutex_, std::try_to_lock);
    if (!running.owns_lock()) return fail("an update is already being installed");
    std::optional<UpdateOffer> update;
    {
      std::lock_guard lock(mutex_);
      // Works on a copy, so a check that replaces `pending_` during the long download changes
      // nothing here. The stored offer is left in place, which lets a failed install be tried
      // again.
      update = pending_;
    }
    if (!update) return fail("no update to install: check for updates first");
    const auto& settings = *settings_;

    auto mode =
        choose_install_mode(settings.executable, settings.user_id.value_or(::geteuid()), settings.system_prefixes);
    // Only a program file can take the executable's place; an offer with just a package has to be
    // handed over.
    if (mode == UpdaterInstallMode::ReplaceInPlace && !update->program) mode = UpdaterInstallMode::HandOver;
    const bool package_row = mode == UpdaterInstallMode::HandOver && update->package;
    // One of the two is present: ReplaceInPlace was kept only with a program row, and a HandOver
    // without a package implies a program, since an offer has at least one row.
    const UpdatePackageRow& row = package_row ? *update->package : *update->program;
    std::optional<std::filesystem::path> save_folder;
    if (mode == UpdaterInstallMode::HandOver) {
      // Asked before the download, so that a missing folder costs no transfer. The outer result
      // tells whether the main thread answered in time, the inner one whether there is a folder.
      auto folder = app.run_on_main_within(kMainThreadAnswerLimit, [app, ask = settings.download_folder] {
        return ask ? ask(app) : std::optional<std::filesystem::path>{};
      });
      if (!folder || !*folder) return fail("no download folder to save the update package to");
      save_folder = **folder;
    }

    DownloadObserver observer;
    observer.started = [&](std::optional<std::uint64_t> length) {
      (void)app.emit_to(
          caller, event,
          Json{{"event", "Started"}, {"data", {{"contentLength", length ? Json(*length) : Json(nullptr)}}}});
    };
    // `chunkLength` is what arrived since the last event, not the total; the listener has to add
    // the values up.
    observer.progress = [&](std::uint64_t bytes) {
      (void)app.emit_to(caller, event, Json{{"event", "Progress"}, {"data", {{"chunkLength", bytes}}}});
    };
    observer.finished = [&] { (void)app.emit_to(caller, event, Json{{"event", "Finished"}}); };
    auto download = download_verified(settings, row.url, row.signature, update->version, observer,
                                      package_row ? UpdateFileKind::Package : UpdateFileKind::Program);
    if (!download) return fail(download.error());
    log::info(kLogTarget, "updater: version {} downloaded and its signature verified", update->version);

    // Both branches read from the descriptor that was verified, so the bytes installed do not
    // depend on what the path names by now. `download` deletes the file when this method returns.
    if (mode == UpdaterInstallMode::ReplaceInPlace) {
      return replace_in_place(download->fd(), settings.executable, update->version);
    }
    return hand_over(app, download->fd(), *save_folder, package_file_name(row.url, update->version));
  }

  // Copies the verified program beside the old one, tries it out, and only then renames it over
  // the old one. Each failure before the rename leaves the installed program untouched.
  static Result<void> replace_in_place(int verified, const std::filesystem::path& executable,
                                       const std::string& version) {
    if (auto program = check_program_file(verified); !program) return fail(program.error() + ": nothing was installed");
    auto folder = executable.parent_path();
    // In the same folder, because rename is atomic only within one file system. For `app` the name
    // is `.app.update-` and 12 hex digits.
    auto temp = folder / fmt::format(".{}.update-{}", executable.filename().string(), random_hex(6));
    auto opened = sys::checked(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!opened) {
      return fail(
          fmt::format("could not write the update beside {}: {}", executable.string(), opened.error().message()));
    }
    Fd out(*opened);
    RemoveGuard remove_temp(temp);
    if (auto copied = copy_contents(verified, out.get()); !copied) {
      return fail(fmt::format("could not write the update beside {}: {}", executable.string(), copied.error()));
    }
    // fchmod sets the mode regardless of the umask. The fsync comes before the rename, since a
    // crash could otherwise leave the program's name on a file whose contents never reached the
    // disk.
    auto finished = sys::checked(::fchmod(out.get(), 0755));
    if (finished) finished = sys::checked(::fsync(out.get()));
    if (!finished) {
      return fail(
          fmt::format("could not write the update beside {}: {}", executable.string(), finished.error().message()));
    }
    // Linux refuses to execute a file that is open for writing, so the descriptor has to be closed
    // before the trial run.
    out.reset();
    // The old program stays until the new one has started and answered as the offered version.
    if (auto started = check_program_answers(temp, version); !started) {
      return fail(started.error() + ": nothing was installed");
    }
    // Swaps the directory entry in one step: the path names either the old or the new program. The
    // running process goes on with the old file.
    if (auto moved = sys::checked(::rename(temp.c_str(), executable.c_str())); !moved) {
      return fail(fmt::format("failed to move the new app into place: {}", moved.error().message()));
    }
    remove_temp.keep();
    // Makes the rename itself durable. The result is ignored because the new program is already in
    // place.
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) (void)::fsync(dir.get());
    log::info(kLogTarget, "updater: replaced {}", executable.string());
    return {};
  }

  // Saves the file for installation by hand and returns a failure even when that works, since the
  // installed copy was not changed. The message tells the user where the file is.
  Result<void> hand_over(const App& app, int verified, const std::filesystem::path& folder, const std::string& name) {
    std::filesystem::path target;
    Fd out;
    auto stem = std::filesystem::path(name).stem().string();
    auto extension = std::filesystem::path(name).extension().string();
    // O_EXCL never overwrites a file the user has: after `app.deb` come `app (1).deb` up to `app
    // (99).deb`. Any error other than an existing file ends the search at once.
    for (int attempt = 0; attempt < 100 && !out; ++attempt) {
      target = folder / (attempt == 0 ? name : fmt::format("{} ({}){}", stem, attempt, extension));
      // Not executable: the user installs it with the system's tools.
      auto opened = sys::checked(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
      if (opened) {
        out = Fd(*opened);
      } else if (opened.error() != std::errc::file_exists) {
        return fail(
            fmt::format("could not save the update package in {}: {}", folder.string(), opened.error().message()));
      }
    }
    if (!out)
      return fail(fmt::format("could not save the update package in {}: too many files of that name", folder.string()));
    RemoveGuard remove_target(target);
    if (auto copied = copy_contents(verified, out.get()); !copied) {
      return fail(fmt::format("could not save the update package to {}: {}", target.string(), copied.error()));
    }
    if (auto synced = sys::checked(::fsync(out.get())); !synced) {
      return fail(
          fmt::format("could not save the update package to {}: {}", target.string(), synced.error().message()));
    }
    out.reset();
    // From here the file stays, so a failure to show it in the file manager is only logged.
    remove_target.keep();
    auto revealed = app.run_on_main_within(kMainThreadAnswerLimit,
                                           [app, target] { return app.platform().shell().reveal_path(target); });
    if (!revealed || !*revealed) {
      log::warn(kLogTarget, "updater: could not reveal {}: {}", target.string(),
                revealed ? revealed->error() : revealed.error());
    }
    return fail(
        fmt::format("permission denied: this user may not replace the installed copy at {}; the update "
                    "package was saved to {} to be installed by hand",
                    settings_->executable.string(), target.string()));
  }

  std::shared_ptr<UpdaterSettings> settings_;
  std::mutex mutex_;
  std::optional<UpdateOffer> pending_;  // guarded by mutex_
  // Separate from `mutex_`, so that a check can store its result while an install is running.
  std::mutex install_mutex_;
};

}  // namespace

VerifiedDownload::~VerifiedDownload() {
  if (fd_ >= 0) ::close(fd_);
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

// The path is exchanged for an empty one and not merely moved, because a moved-from path has no
// specified value and the old object's destructor would delete whatever it still names.
VerifiedDownload::VerifiedDownload(VerifiedDownload&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::exchange(other.path_, {})) {}

// The percent-decoded name, used for the checks against the signature and the file kind. It is not
// the cleaned name used for saving.
std::string package_url_file_name(std::string_view url) {
  auto path = url.substr(0, url.find_first_of("?#"));
  return percent_decode(path.substr(path.rfind('/') + 1));
}

Result<VerifiedDownload> download_verified(const UpdaterSettings& settings, const std::string& url,
                                           std::string_view signature_text, std::string_view version,
                                           const DownloadObserver& observer, std::optional<UpdateFileKind> kind) {
  // Whatever does not need the file is refused before anything is fetched.
  if (signature_text.empty()) return fail("the update has no signature: nothing was installed");
  auto key = decode_minisign_public_key(settings.pubkey);
  if (!key) return fail(key.error());
  auto signature = parse_minisign_signature(signature_text);
  if (!signature) return fail(signature.error());
  if (auto header = check_minisign_signature_header(*key, *signature); !header) return fail(header.error());
  if (auto named = check_trusted_comment_names(signature->trusted_comment, package_url_file_name(url), version);
      !named) {
    return fail(named.error() + ": nothing was installed");
  }
  // The signed name is the URL's (checked above): it must be of the row's kind.
  if (kind) {
    if (auto fits = check_update_file_kind(*kind, package_url_file_name(url), version); !fits) {
      return fail(fits.error() + ": nothing was installed");
    }
  }
  if (!url.starts_with("https://")) return fail("the update package is not offered over https");

  auto folder = settings.cache_folder / "updates";
  if (auto made = ensure_private_folder(folder); !made) return fail(made.error());
  auto download_path = folder / fmt::format("update-{}.part", random_hex(8));
  // Opened for reading too, because the same descriptor later serves the verification and the
  // copy.
  auto opened = sys::checked(::open(download_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!opened) return fail(fmt::format("could not create the download file: {}", opened.error().message()));
  Fd file(*opened);
  RemoveGuard remove_download(download_path);

  auto client = build_client(settings);
  if (!client) return fail(client.error().text());
  // Declared before the hasher, whose thread calls into it by reference: locals are destroyed in
  // reverse order, so the verifier goes last.
  MinisignVerifier verifier(*key, *signature);
  // The hash runs beside the download, on a thread of its own: the transfer only writes.
  auto hasher = PieceFeed::start("update-digest", [&](std::string_view bytes) { verifier.update(bytes); });
  if (!hasher) return fail(fmt::format("could not start the update's signature check: {}", hasher.error()));
  std::uint64_t received = 0;
  std::uint64_t unreported = 0;
  // The handlers can only answer true or false, so the reason for stopping is carried out through
  // this.
  std::optional<std::string> sink_error;
  http::StreamHandlers handlers;
  handlers.on_head = [&](const http::ResponseHead& head) {
    if (head.status < 200 || head.status > 299) {
      sink_error = fmt::format("the update server answered {}", http::status_text(head.status));
      return false;
    }
    std::optional<std::uint64_t> length;
    if (auto text = head.headers.get("Content-Length")) {
      std::uint64_t value = 0;
      // The whole header value must be a number that fits; `123abc` counts as no length. The
      // length is only reported to the observer and limits nothing.
      auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
      if (error == std::errc() && end == text->data() + text->size()) length = value;
    }
    if (observer.started) observer.started(length);
    return true;
  };
  handlers.on_data = [&](std::string_view bytes) {
    // Counted before the write, so the piece that crosses the limit does not reach the disk.
    received += bytes.size();
    if (received > kPackageLimit) {
      sink_error = "the update package is too large";
      return false;
    }
    if (auto wrote = write_all(file.get(), bytes); !wrote) {
      sink_error = fmt::format("could not write the download: {}", wrote.error());
      return false;
    }
    (*hasher)->push(bytes);
    unreported += bytes.size();
    // With reads of 100 KiB the sum passes 256 KiB at the third one: 307200 bytes are reported
    // once and the count starts again at zero.
    if (unreported >= kProgressStep && observer.progress) observer.progress(std::exchange(unreported, 0));
    return true;
  };
  auto streamed = client->stream(http::Request{.method = "GET", .url = url}, handlers);
  (*hasher)->finish();
  // Looked at before the transfer's own error, which would only say that the transfer was stopped
  // and not why.
  if (sink_error) return fail(*sink_error);
  if (!streamed) return fail(transport_error(streamed.error()));
  // Reports the rest below the step, so that the progress values add up to all the bytes received.
  if (unreported > 0 && observer.progress) observer.progress(unreported);
  // Sent before the signature's verdict: it means the transfer ended, not that the update was
  // accepted.
  if (observer.finished) observer.finished();

  if (auto verified = verifier.finish(file.get()); !verified) {
    log::warn(kLogTarget, "updater: {} ({}); the download was deleted", verified.error(), http::loggable_url(url));
    return fail(verified.error() + "; the download was deleted");
  }
  // Ownership passes from the two local guards to the returned object, whose destructor closes and
  // deletes the file.
  remove_download.keep();
  return VerifiedDownload(file.release(), download_path);
}

Result<void> check_program_file(int fd) {
  // 20 bytes: the 16 of the ELF identification, then the file type at 16 and the machine at 18,
  // two bytes each. A shorter file fails the size test below.
  unsigned char header[EI_NIDENT + 4] = {};
  const auto got = sys::retrying([&] { return ::pread(fd, header, sizeof header, 0); });
  if (!got) return fail(fmt::format("the update could not be read: {}", got.error().message()));
  // Joins two bytes with the low one first, as the ELFDATA2LSB test requires: `3E 00` gives 62,
  // which is EM_X86_64.
  const auto half = [&](std::size_t at) { return static_cast<unsigned>(header[at] | (header[at + 1] << 8)); };
  const bool elf = static_cast<std::size_t>(*got) == sizeof header && std::memcmp(header, ELFMAG, SELFMAG) == 0 &&
                   header[EI_CLASS] == ELFCLASS64 && header[EI_DATA] == ELFDATA2LSB;
  // ET_DYN is accepted beside ET_EXEC because position-independent executables carry that type.
  if (!elf || (half(EI_NIDENT) != ET_EXEC && half(EI_NIDENT) != ET_DYN) || half(EI_NIDENT + 2) != EM_X86_64) {
    return fail("the update is not a program for this computer (an x86-64 Linux executable)");
  }
  return {};
}

Result<void> check_program_answers(const std::filesystem::path& program, std::string_view version,
                                   std::chrono::milliseconds time_limit) {
  // A program not yet trusted: in a group of its own that ends whole, with nothing of
  // this process's environment or descriptors, and only the answer's pipe.
  process::ChildProcess::Spec spec{
      .program = program,
      .args = {"--version"},
      .stdout_to = process::Stream::Pipe,
      .stderr_to = process::Stream::Null,
      .own_process_group = true,
      .environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "LC_ALL=C"},
      .close_other_descriptors = true,
  };
  auto run = process::run_to_completion(spec, {.time_limit = time_limit, .output_cap = 64 * 1024});
  if (!run) return fail(fmt::format("the new version did not start: {}", run.error()));
  if (run->end != process::DrainEnd::Closed || !run->status.success()) {
    return fail("the new version did not start: `--version` failed");
  }
  std::string_view answer = run->stdout_bytes;
  // Takes the last word of the first line: `tessaran 1.5.0` gives `1.5.0`, and a line without a
  // space is used whole. The comparison is by exact text, so `v1.5.0` and `1.5.0` differ here.
  answer = answer.substr(0, answer.find('\n'));
  const auto last = answer.rfind(' ');
  const auto said = answer.substr(last == std::string_view::npos ? 0 : last + 1);
  if (said != version) {
    return fail(
        fmt::format("the new version answers `{}` to `--version`, not the offered version {}", answer, version));
  }
  return {};
}

// Negative, zero or positive for older, equal or newer, and nullopt if either side does not parse.
// `1.0.0-rc.2` comes before `1.0.0-rc.10`, which comes before `1.0.0`. Build parts do not count.
std::optional<int> compare_versions(std::string_view left, std::string_view right) {
  auto a = parse_version(left);
  auto b = parse_version(right);
  if (!a || !b) return std::nullopt;
  for (std::size_t i = 0; i < 3; ++i) {
    if (int order = compare_numbers(a->core[i], b->core[i]); order != 0) return order;
  }
  // With equal core numbers a release ranks above its pre-releases.
  if (a->pre.empty() || b->pre.empty()) {
    if (a->pre.empty() == b->pre.empty()) return 0;
    return a->pre.empty() ? 1 : -1;
  }
  for (std::size_t i = 0; i < std::min(a->pre.size(), b->pre.size()); ++i) {
    const auto& x = a->pre[i];
    const auto& y = b->pre[i];
    const bool x_number = all_digits(x);
    const bool y_number = all_digits(y);
    int order = 0;
    if (x_number && y_number) {
      order = compare_numbers(x, y);
    } else if (x_number != y_number) {
      // A numeric identifier ranks below one with letters: `1.0.0-1` comes before `1.0.0-alpha`.
      order = x_number ? -1 : 1;
    } else {
      order = x == y ? 0 : (x < y ? -1 : 1);
    }
    if (order != 0) return order;
  }
  // All shared identifiers are equal, so the longer list is newer: `rc` comes before `rc.1`.
  if (a->pre.size() == b->pre.size()) return 0;
  return a->pre.size() < b->pre.size() ? -1 : 1;
}

// Replacing in place has to pass every test; whatever is unknown or fails gives HandOver.
UpdaterInstallMode choose_install_mode(const std::filesystem::path& executable, uid_t user,
                                       const std::vector<std::filesystem::path>& system_prefixes) {
  if (executable.empty() || !executable.is_absolute()) return UpdaterInstallMode::HandOver;
  for (const auto& prefix : system_prefixes) {
    if (is_below(executable, prefix)) return UpdaterInstallMode::HandOver;
  }
  struct stat info {};
  // With lstat a symbolic link is no regular file and leads to HandOver. The rename would replace
  // the link and not the program it points to.
  if (::lstat(executable.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != user) {
    return UpdaterInstallMode::HandOver;
  }
  auto folder = executable.parent_path();
  struct stat folder_info {};
  if (::stat(folder.c_str(), &folder_info) != 0 || !S_ISDIR(folder_info.st_mode)) return UpdaterInstallMode::HandOver;
  // Write access to the folder is what counts, because the update creates a file there and renames
  // it.
  bool writable = false;
  if (user == ::geteuid()) {
    // For the current user the kernel is asked, which also takes access lists and read-only mounts
    // into account. AT_EACCESS makes it use the effective ids.
    writable = ::faccessat(AT_FDCWD, folder.c_str(), W_OK, AT_EACCESS) == 0;
  } else {
    // For another user only the mode bits can be read. Write access through a group is not
    // considered, so such a folder gives HandOver.
    writable = (folder_info.st_uid == user && (folder_info.st_mode & S_IWUSR)) || (folder_info.st_mode & S_IWOTH);
  }
  return writable ? UpdaterInstallMode::ReplaceInPlace : UpdaterInstallMode::HandOver;
}

// Reads only the endpoints and the key; the other settings keep their defaults. An empty list
// passes here and is refused by check(), and the key is not decoded until a download.
Result<UpdaterSettings> updater_settings_from_config(const Json& entry) {
  UpdaterSettings settings;
  if (!entry.is_object()) return fail("the updater settings are not an object");
  auto endpoints = entry.find("endpoints");
  if (endpoints == entry.end() || !endpoints->is_array()) return fail("the updater settings have no endpoints");
  for (const auto& endpoint : *endpoints) {
    if (!endpoint.is_string()) return fail("an updater endpoint is not a string");
    settings.endpoints.push_back(endpoint.get<std::string>());
  }
  auto pubkey = entry.find("pubkey");
  if (pubkey == entry.end() || !pubkey->is_string()) return fail("the updater settings have no public key");
  settings.pubkey = pubkey->get<std::string>();
  return settings;
}

std::unique_ptr<Plugin> updater(std::shared_ptr<UpdaterSettings> settings) {
  return std::make_unique<UpdaterPlugin>(std::move(settings));
}

}  // namespace tessaran::framework::plugins
