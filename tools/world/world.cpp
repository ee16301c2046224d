/*
 * Answers the HTTP requests of a whole set of product hosts from one server and keeps the
 * resulting state in a folder. A request first meets front(), which chooses by path and host
 * between the control calls, the CDN, the downloads, the sign-in and the pages. What front()
 * declines goes to ProductServer, and a declined request other than GET or HEAD also asks for a
 * save. The model lives in ProductServer, while sessions, jobs, page reports and changes live in
 * Impl under its mutex. save() writes the model, the sessions and the seeded identifiers, and
 * load() reads them back at the next start. Start-up loads or seeds before requests reach front(),
 * and shutdown stops the server before the last save.
 */
#include "world.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/html.h"
#include "base/url/form_urlencoded.h"
#include "media.h"

#ifndef TESSARAN_WORLD_PAGES_DIR
// The constructor falls back on this only when the options name no pages folder.
#define TESSARAN_WORLD_PAGES_DIR ""
#endif
#ifndef TESSARAN_WORLD_ASSETS_DIR
#define TESSARAN_WORLD_ASSETS_DIR ""
#endif
#ifndef TESSARAN_WORLD_APP_VERSION
#define TESSARAN_WORLD_APP_VERSION "0.0.0"
#endif

namespace tessaran::world {
namespace {

using json = nlohmann::json;
using testing::RecordedRequest;
using testing::Reply;
namespace fs = std::filesystem;

// This path begins with kUpdatePath, so cdn() has to test for it first; the other way round,
// component files would be looked up as update files.
constexpr std::string_view kComponentPath = "/ait/tessaran-desktop/tools/ffmpeg/";
constexpr std::string_view kUpdatePath = "/ait/tessaran-desktop/";
// Sign-in and sign-out both send this Domain with Path=/. A browser removes a cookie only when
// both match the ones it was set with.
constexpr std::string_view kSessionDomain = ".tessaran.test";
constexpr int kSessionDays = 30;

// abort() runs no destructors, so nothing is saved on the way out.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "world: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

// An empty file gives an empty string and only a file that cannot be opened gives nullopt, so
// callers can tell the two apart.
std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Written whole or not at all.
bool write_file(const fs::path& path, std::string_view bytes) {
  // The temporary file sits beside its target, so the rename stays within one file system and
  // replaces the old file in one step. Two writers of one path would share this name, which is why
  // save() holds save_mutex throughout.
  const fs::path temporary = path.string() + ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A full disk shows up here, before the rename, and the previous file stays as it was.
    if (!out.flush()) return false;
  }
  std::error_code ec;
  fs::rename(temporary, path, ec);
  return !ec;
}

// Each byte becomes two digits, so 16 bytes give a string of 32 characters.
std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) die("no random bytes");
  std::string out;
  for (unsigned char c : raw) out += fmt::format("{:02x}", c);
  return out;
}

// SHA-256 yields 32 bytes, hence 64 lowercase digits.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

Reply json_reply(int status, const json& body) { return Reply::json(status, body.dump()); }

// Without an update on offer the manifest stays where it always is and names the version
// that runs, as a CDN does between releases: the program finds nothing newer.
json current_release_manifest() {
  const std::string version = TESSARAN_WORLD_APP_VERSION;
  return {
      {"version", version},
      {"notes", fmt::format("Tessaran Desktop {}\n\n- The stand-in world's notes of the running release.", version)},
      {"pub_date", "2026-01-01T00:00:00Z"},
      {"platforms", json::object()}};
}

// The status is 200 in every case; callers build their error replies themselves.
Reply bytes_reply(std::string bytes, std::string content_type) {
  Reply reply = Reply::text(200, std::move(bytes));
  reply.content_type = std::move(content_type);
  return reply;
}

// Host names compare without regard to case and may carry a port, so "PNG.tessaran.test:443"
// becomes "png.tessaran.test". A host with a bracket, as in an IPv6 literal, is not cut, because
// its colons belong to the address. A missing header gives an empty name.
std::string request_host(const RecordedRequest& request) {
  std::string host = request.header("Host").value_or("");
  if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos) {
    host.resize(colon);
  }
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  return host;
}

// Works on the target, which still has its query, and gives an empty list when there is no
// question mark.
std::vector<std::pair<std::string, std::string>> request_query(const RecordedRequest& request) {
  const auto question = request.target.find('?');
  if (question == std::string::npos) return {};
  return form_urlencoded_parse(std::string_view(request.target).substr(question + 1));
}

// The first of several equal keys wins. A key with an empty value gives an empty string, not
// nullopt, and the "changes" call relies on telling these apart.
std::optional<std::string> query_value(const std::vector<std::pair<std::string, std::string>>& query,
                                       std::string_view key) {
  for (const auto& [k, v] : query) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::optional<std::string> cookie_value(const RecordedRequest& request, std::string_view name) {
  const std::string cookie = request.header("Cookie").value_or("");
  std::size_t start = 0;
  while (start < cookie.size()) {
    // Without a closing semicolon the last pair runs to the end of the header. The space that
    // follows each semicolon is stripped below, or only the first cookie could match.
    std::size_t end = cookie.find(';', start);
    if (end == std::string::npos) end = cookie.size();
    std::string_view pair = std::string_view(cookie).substr(start, end - start);
    while (pair.starts_with(' ')) pair.remove_prefix(1);
    // The size test keeps the index in range, and the '=' right after the name keeps a longer name
    // that starts the same way, such as QX_REFRESHED, from matching QX_REFRESH.
    if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=') {
      return std::string(pair.substr(name.size() + 1));
    }
    start = end + 1;
  }
  return std::nullopt;
}

// The extension is compared as written, so ".PNG" is sent as plain bytes.
std::string content_type_for(const fs::path& path) {
  const std::string ext = path.extension().string();
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".json") return "application/json";
  if (ext == ".png") return "image/png";
  if (ext == ".mp4") return "video/mp4";
  if (ext == ".svg") return "image/svg+xml";
  return "application/octet-stream";
}

// Names that pass are joined to a folder path. Slashes are not in the allowed set and a leading
// dot is refused, so neither "a/b" nor ".." gets through.
bool is_safe_name(std::string_view name) {
  if (name.empty() || name.size() > 200 || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
  });
}

// The page kinds of the product's paths; none for a path that is no page.
std::optional<std::string> page_kind(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  // std::less<> lets find() take the string_view without building a string. Trailing slashes are
  // already gone here, so "/app/tools/" is found as "/app/tools".
  static const std::map<std::string, std::string, std::less<>> fixed = {{"/app", "home"},
                                                                        {"/app/tools", "tools"},
                                                                        {"/app/explore", "explore"},
                                                                        {"/app/projects", "projects"},
                                                                        {"/app/library", "library"},
                                                                        {"/app/new-tab", "new-tab"},
                                                                        {"/app/settings", "settings"},
                                                                        {"/app/notifications", "notifications"}};
  if (auto it = fixed.find(path); it != fixed.end()) return it->second;
  // The closing slash tells one project from the list: "/app/projects/x" does not match here and
  // goes on to the next test.
  if (path.starts_with("/app/project/")) return "project";
  if (path.starts_with("/app/projects/")) return "projects";
  if (path.starts_with("/app/creation/")) return "creation";
  if (path.starts_with("/app/designer/")) return "designer";
  // The tools: generators, editors, upscalers ("/app/tools/upscaler", "/app/ai-image-generator", ...).
  if (path.starts_with("/app/") && !path.starts_with("/app/api/")) return "tool";
  return std::nullopt;
}

}  // namespace

// The certificate names, the proxy's routes and the client's routes are all built from this list.
// A host added here is therefore reachable, but front() passes it to ProductServer until it gets a
// branch of its own.
const std::vector<std::string>& world_hosts() {
  static const std::vector<std::string> hosts = {std::string(kWebHost),   std::string(kCdnHost),
                                                 std::string(kMediaHost), std::string(kSentryHost),
                                                 "media.tessaran.test",   "png.tessaran.test",
                                                 "mp4.tessaran.test",     "gif.tessaran.test",
                                                 "dl1.tessaran.test",     "embed.usercontent.tessaran.test"};
  return hosts;
}

// Everything behind World. Locks are taken in the order finish_mutex, save_mutex, mutex, so save()
// must not be called with mutex held: it takes mutex itself and would block on it for good.
struct World::Impl {
  WorldOptions options;
  WorldInfo info;
  std::shared_ptr<const testing::TestCa> ca;
  std::unique_ptr<testing::ProductServer> product;
  std::unique_ptr<testing::TunnelProxy> proxy;

  struct Session {
    std::string token;
    std::string refresh;
    std::string created;
  };

  mutable std::mutex mutex;
  std::vector<Session> sessions;      // guarded by mutex
  // Only the presence of a key counts: authorize() adds it and oauth_login() removes it.
  std::map<std::string, bool> codes;  // sign-in codes not yet used; guarded by mutex
  std::set<std::string> seeded;       // creations the world was made with; guarded by mutex
  // A new report replaces the last one of its kind.
  std::map<std::string, json> pages;  // latest report by kind; guarded by mutex
  std::int64_t page_seq = 0;          // guarded by mutex
  // The component files' pace: pieces of this many bytes (0: at once), a pause before each.
  std::atomic<std::size_t> component_piece{0};
  std::atomic<std::int64_t> component_pause_ms{0};
  struct Job {
    std::string id;
    std::string tool;
    // A steady clock, so a change of the system time does not end a job early or late.
    std::chrono::steady_clock::time_point started;
    // Empty while the job runs; job_json() and finish_jobs() both read the job's state from this.
    std::string creation;  // once finished
  };
  // Entries are only ever appended. finish_jobs() depends on that, as it keeps indexes while the
  // mutex is released.
  std::vector<Job> jobs;  // guarded by mutex
  // Changes made elsewhere (the control calls), as the product's socket pushes them to its
  // pages: {seq, event, folders, identifier}; guarded by mutex.
  std::vector<json> changes;
  // Neither the number nor the list is saved, so both start afresh with each run.
  std::int64_t change_seq = 0;  // guarded by mutex
  std::mutex finish_mutex;      // one finishing at a time
  // Held for a whole save, so an older picture of the state cannot overwrite a newer one.
  std::mutex save_mutex;
  // Filled as files are written or found, which spares each later save a look at the disk for
  // them.
  std::set<std::string> written_contents;  // content files on disk; guarded by save_mutex
  // The model's own changes (uploads, filings, registrations) are saved by a thread of
  // their own, at most every kSaveGap: a request is answered as a service answers it, from
  // its store, not after a dump of the whole model.
  static constexpr std::chrono::milliseconds kSaveGap{2000};
  std::mutex saver_mutex;
  std::condition_variable saver_wake;
  // A flag and not a count: any number of changes before the next save need just that one.
  bool save_wanted = false;     // guarded by saver_mutex
  bool saver_stopping = false;  // guarded by saver_mutex
  std::thread saver;

  json user() const {
    return {{"id", 4242},
            {"name", "Demo User"},
            {"email", "demo@tessaran.test"},
            {"avatar", fmt::format("https://{}/avatars/demo.png", kWebHost)},
            {"walletId", "wallet-demo"},
            {"posthogDistinctId", "demo-user"}};
  }

  // The refresh cookie alone decides. The header is read before the lock is taken, so the mutex
  // covers just the search.
  bool has_session(const RecordedRequest& request) const {
    auto refresh = cookie_value(request, "QX_REFRESH");
    if (!refresh) return false;
    std::lock_guard<std::mutex> lock(mutex);
    return std::any_of(sessions.begin(), sessions.end(), [&](const Session& s) { return s.refresh == *refresh; });
  }

  // --- persistence

  fs::path files_dir() const { return options.dir / "files"; }

  void save() {
    std::lock_guard<std::mutex> saving(save_mutex);
    // The content files are written during this call, and state.json, which refers to them, comes
    // after. A stop in between leaves a file that nothing names rather than a state that names a
    // missing file.
    json model = product->save_model([&](const std::string& key, const std::string& bytes) {
      // A creation's bytes never change: each file is written once.
      if (written_contents.contains(key)) return;
      const fs::path path = files_dir() / key;
      std::error_code ec;
      // After a restart the set is empty, so a file of the right size on disk is accepted as
      // already written.
      if (fs::exists(path, ec) && fs::file_size(path, ec) == bytes.size()) {
        written_contents.insert(key);
        return;
      }
      if (write_file(path, bytes)) {
        // A key whose write failed is left out of the set, so the next save tries it again.
        written_contents.insert(key);
      } else {
        std::fprintf(stderr, "world: cannot write %s\n", path.c_str());
      }
    });
    json state = {{"model", std::move(model)}};
    {
      // The mutex covers only the copying of sessions and seeded identifiers; the slow write to
      // disk happens after it is released.
      std::lock_guard<std::mutex> lock(mutex);
      json& saved = state["sessions"] = json::array();
      for (const Session& s : sessions) {
        saved.push_back({{"token", s.token}, {"refresh", s.refresh}, {"created", s.created}});
      }
      state["seeded"] = seeded;
    }
    // A failure is only reported. The next save writes the full state again, so nothing has to be
    // remembered about it.
    if (!write_file(options.dir / "state.json", state.dump(1))) std::fprintf(stderr, "world: cannot save its state\n");
  }

  void save_soon() {
    {
      // The flag is set under the saver's own mutex. Otherwise the change could fall between the
      // saver's check and its wait, and the wake-up would be lost.
      std::lock_guard<std::mutex> lock(saver_mutex);
      save_wanted = true;
    }
    saver_wake.notify_one();
  }

  // The first change after a quiet spell is saved at once and the pause comes afterwards. With
  // changes at 0 s, 0.5 s and 1.5 s, the first is written right away and the other two go together
  // in one save at about 2 s.
  void start_saver() {
    saver = std::thread([this] {
      std::unique_lock<std::mutex> lock(saver_mutex);
      for (;;) {
        saver_wake.wait(lock, [&] { return save_wanted || saver_stopping; });
        if (save_wanted) {
          // Cleared before the save, not after: a change that arrives while save() runs sets it
          // again and gets a save of its own.
          save_wanted = false;
          // save() can take a while. With the lock released, save_soon() does not hold up the
          // request that calls it.
          lock.unlock();
          save();
          lock.lock();
        }
        // Stopping ends the loop only when nothing is waiting. If a change came in during the
        // save, the loop goes round once more, and the wait above returns at once because its
        // condition already holds.
        if (saver_stopping) {
          if (!save_wanted) return;
          continue;
        }
        // Changes that come meanwhile wait for the next save.
        saver_wake.wait_for(lock, kSaveGap, [&] { return saver_stopping; });
      }
    });
  }

  // Saves what is still waiting, then ends the saver.
  void stop_saver() {
    {
      std::lock_guard<std::mutex> lock(saver_mutex);
      saver_stopping = true;
    }
    saver_wake.notify_one();
    // A std::thread must be joined before it is destroyed, or the program is terminated. The test
    // covers a saver that was never started.
    if (saver.joinable()) saver.join();
  }

  // False means that there is no readable state file, and the constructor takes that as a new
  // world. Missing parts of the state count as empty.
  bool load() {
    auto text = read_file(options.dir / "state.json");
    if (!text) return false;
    // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
    // tests for.
    json state = json::parse(*text, nullptr, false);
    // Ending here keeps the folder as it is; returning false would seed a new world and overwrite
    // the file.
    if (state.is_discarded() || !state.is_object()) die("state.json is not JSON: remove the world's folder");
    // Contents are fetched by key through this callback. The key comes from the file and becomes
    // part of a path, so it has to pass the name check first; a refused key and a missing file
    // both give nullopt.
    product->load_model(state.value("model", json::object()),
                        [&](const std::string& key) -> std::optional<std::string> {
                          if (!is_safe_name(key)) return std::nullopt;
                          return read_file(files_dir() / key);
                        });
    std::lock_guard<std::mutex> lock(mutex);
    for (const json& s : state.value("sessions", json::array())) {
      sessions.push_back({s.value("token", ""), s.value("refresh", ""), s.value("created", "")});
    }
    for (const json& id : state.value("seeded", json::array())) seeded.insert(id.get<std::string>());
    return true;
  }

  // Fills a world that has no saved state. Of the five pictures, 0 to 2 become the Sunset files, 3
  // is Harbour and 4 is the logo.
  void seed() {
    const media::SeedMedia seed_media = media::make_seed_media(options.dir / "seed-media");
    auto& p = *product;
    p.add_project("P-demo", "Demo project");
    p.add_folder("F-photos", "Photos", "P-demo");
    p.add_folder("F-trips", "Trips", "F-photos");
    p.add_folder("F-videos", "Videos", "P-demo");
    p.add_folder("F-archive", "Archive", "P-demo");
    p.add_project("P-brand", "Brand kit");
    p.add_folder("F-logos", "Logos", "P-brand");
    // Tag 1, "favourite", appears again in the user_tags of the Sunset files below, so its id and
    // name have to be changed in both places.
    p.set_project_tags(
        "P-demo",
        R"({"data":[{"id":1,"name":"favourite","color":"#f59e0b"},{"id":2,"name":"draft","color":"#64748b"}]})");
    // Collects the identifiers of the files added here, so that uploads() can leave them out.
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
      ids.push_back(
          p.add_file("F-photos", {.name = fmt::format("Sunset {}", i + 1),
                                  .created_at = fmt::format("2026-01-0{}T09:00:00.000000Z", i + 1),
                                  .content = seed_media.pictures[i],
                                  .extra_item = {{"user_tags", json::array({{{"id", 1}, {"name", "favourite"}}})}}}));
    }
    ids.push_back(p.add_file(
        "F-trips",
        {.name = "Harbour", .created_at = "2026-01-05T12:30:00.000000Z", .content = seed_media.pictures[3]}));
    ids.push_back(p.add_file("F-videos", {.name = "Waves",
                                          .created_at = "2026-01-06T08:00:00.000000Z",
                                          .tool = "video-generator",
                                          .tool_file_type = "video",
                                          .extension = "mp4",
                                          .content = seed_media.video}));
    ids.push_back(p.add_file(
        "F-logos", {.name = "Logo", .created_at = "2026-01-07T08:00:00.000000Z", .content = seed_media.pictures[4]}));
    std::lock_guard<std::mutex> lock(mutex);
    seeded.insert(ids.begin(), ids.end());
  }

  // --- answers

  std::optional<Reply> front(const RecordedRequest& request) {
    const std::string host = request_host(request);
    const std::string& path = request.path;
    if (path.starts_with("/__world/")) return control(request);
    if (host == kCdnHost) return cdn(path);
    if (host == "png.tessaran.test" || host == "mp4.tessaran.test" || host == "gif.tessaran.test" ||
        host == "media.tessaran.test" || host == "dl1.tessaran.test") {
      return download(request);
    }
    // Hosts without a branch above are left to ProductServer.
    if (host != kWebHost) return std::nullopt;
    if (path == "/log-in" || path == "/log-in/") return sign_in_page(request);
    if (path == "/log-in/authorize") return authorize(request);
    if (path == "/oauth-login") return oauth_login(request);
    // The picture is made by seed(), so a world that was started empty answers 404.
    if (path == "/avatars/demo.png") {
      auto bytes = read_file(options.dir / "seed-media" / "avatar.png");
      return bytes ? bytes_reply(*bytes, "image/png") : Reply::text(404, "no avatar");
    }
    // Drops the seven characters of "/world/", so "/world/app.js" asks for "app.js".
    if (path.starts_with("/world/")) return page_asset(path.substr(7));
    // api() may decline as well, and then the model behind it answers.
    if (path.starts_with("/app/api/")) return api(request);
    if (path == "/") return Reply::redirect(302, "/app");
    if (auto kind = page_kind(path)) {
      // A page without a session leads to the sign-in, whereas the API answers 401.
      if (!has_session(request)) return Reply::redirect(302, "/log-in");
      return page(*kind);
    }
    return std::nullopt;
  }

  std::optional<Reply> api(const RecordedRequest& request) {
    const std::string& path = request.path;
    // Stands before the session check, so signing out a second time, or without any session, still
    // answers 200 and clears the cookies.
    if (path == "/app/api/auth/logout" && request.method == "POST") {
      if (auto refresh = cookie_value(request, "QX_REFRESH")) {
        {
          std::lock_guard<std::mutex> lock(mutex);
          // Removes only the session of this browser; the others stay signed in.
          std::erase_if(sessions, [&](const Session& s) { return s.refresh == *refresh; });
        }
        // Comes after the block has released the mutex, since save() locks it too.
        save();
      }
      Reply reply = json_reply(200, {{"message", "Signed out."}});
      for (const char* name : {"QX_TOKEN", "QX_REFRESH"}) {
        // Max-Age=0 makes the browser drop the cookie at once.
        reply.with_header("Set-Cookie",
                          fmt::format("{}=; Domain={}; Path=/; Max-Age=0; Secure; HttpOnly", name, kSessionDomain));
      }
      return reply;
    }
    // From here on each API call needs a session. Those that have one and are not the verify call
    // go on to the model.
    if (!has_session(request)) return json_reply(401, {{"message", "Unauthenticated."}});
    if (path == "/app/api/auth/verify" && request.method == "GET") return json_reply(200, {{"userData", user()}});
    return std::nullopt;
  }

  Reply sign_in_page(const RecordedRequest& request) {
    const auto query = request_query(request);
    const std::string redirect = query_value(query, "redirect_uri").value_or("");
    const std::string state = query_value(query, "state").value_or("");
    std::string authorize = "/log-in/authorize?";
    // The query is passed on as raw text, so "/log-in?state=a&x=1" leads to
    // "/log-in/authorize?state=a&x=1" with its encoding unchanged.
    authorize +=
        request.target.find('?') == std::string::npos ? "" : request.target.substr(request.target.find('?') + 1);
    auto page = read_file(options.pages_dir / "log-in.html");
    if (!page) return Reply::text(500, "the sign-in page is missing");
    auto replace = [&](std::string_view key, const std::string& value) {
      // The search goes on behind the inserted value. A key found at 10 and replaced by five
      // characters continues at 15, so a value that contains the key itself cannot make this loop
      // endless.
      for (std::size_t at = page->find(key); at != std::string::npos; at = page->find(key, at + value.size())) {
        page->replace(at, key.size(), value);
      }
    };
    // The address goes into HTML, so its ampersands become entities, which the browser turns back
    // when it reads the page.
    replace("{{authorize}}", escape_html(authorize));
    replace("{{user}}", escape_html(user()["name"].get<std::string>()));
    replace("{{email}}", escape_html(user()["email"].get<std::string>()));
    // authorize() refuses a request that lacks either of the two, so the page is told beforehand.
    replace("{{has_callback}}", redirect.empty() || state.empty() ? "false" : "true");
    Reply reply = bytes_reply(std::move(*page), "text/html; charset=utf-8");
    reply.with_header("Cache-Control", "no-store");
    return reply;
  }

  // The sign-in itself: a code for the program's loopback callback. Only a loopback
  // callback is served, as the product serves only its own clients.
  Reply authorize(const RecordedRequest& request) {
    const auto query = request_query(request);
    const std::string redirect = query_value(query, "redirect_uri").value_or("");
    const std::string state = query_value(query, "state").value_or("");
    if (!redirect.starts_with("http://127.0.0.1:") || state.empty()) {
      return Reply::text(400, "This sign-in link is not from Tessaran Desktop.");
    }
    const std::string code = random_hex(16);
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Stored before the redirect goes out, so oauth_login() finds the code however soon the
      // program calls.
      codes[code] = true;
    }
    std::string location = redirect;
    // The callback may already have a query: "/cb" gets "?code=", while "/cb?x=1" gets "&code=".
    location += redirect.find('?') == std::string::npos ? '?' : '&';
    location += "code=" + code + "&state=" + state;
    Reply reply = Reply::redirect(302, location);
    // The address holds a code that works once, so the redirect must not be repeated from a cache.
    reply.with_header("Cache-Control", "no-store");
    return reply;
  }

  Reply oauth_login(const RecordedRequest& request) {
    const auto query = request_query(request);
    const std::string code = query_value(query, "code").value_or("");
    std::string next = query_value(query, "cb_url").value_or("");
    // The slash after the host is part of the test, so a longer host that merely begins the same
    // way does not pass. Anything else, including a missing cb_url, leads to "/app".
    if (!next.starts_with(fmt::format("https://{}/", kWebHost))) next = "/app";
    bool known = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Checking and removing are one step under the lock: erase() gives 1 the first time and 0
      // afterwards. Of two requests with the same code, just one gets a session.
      known = codes.erase(code) > 0;
    }
    if (!known) return Reply::redirect(302, "/log-in?error=invalid_code");
    // In the order of the fields: a token of 48 digits, a refresh value of 64, and the time in
    // seconds as text.
    Session session{random_hex(24), random_hex(32), std::to_string(std::time(nullptr))};
    {
      std::lock_guard<std::mutex> lock(mutex);
      sessions.push_back(session);
    }
    // This is a GET answered by front(), which does not wake the saver. The direct call puts the
    // session on disk before the cookies leave, so the sign-in outlives a restart.
    save();
    Reply reply = Reply::redirect(302, next);
    // In seconds: 30 * 24 * 3600 = 2592000.
    const int max_age = kSessionDays * 24 * 3600;
    reply.with_header("Set-Cookie",
                      fmt::format("QX_TOKEN={}; Domain={}; Path=/; Max-Age={}; Secure; HttpOnly; SameSite=Lax",
                                  session.token, kSessionDomain, max_age));
    reply.with_header("Set-Cookie",
                      fmt::format("QX_REFRESH={}; Domain={}; Path=/; Max-Age={}; Secure; HttpOnly; SameSite=Lax",
                                  session.refresh, kSessionDomain, max_age));
    reply.with_header("Cache-Control", "no-store");
    return reply;
  }

  // Each kind gets the same HTML; the difference is in the X-World-Page header.
  Reply page(const std::string& kind) {
    auto html = read_file(options.pages_dir / "app.html");
    if (!html) return Reply::text(500, "the product page is missing");
    Reply reply = bytes_reply(std::move(*html), "text/html; charset=utf-8");
    reply.with_header("Cache-Control", "no-store");
    reply.with_header("X-World-Page", kind);
    return reply;
  }

  Reply page_asset(const std::string& name) {
    if (!is_safe_name(name)) return Reply::text(404, "not found");
    // Read from disk for each request and sent with no-store, so an edited page file shows at the
    // next load.
    auto bytes = read_file(options.pages_dir / name);
    if (!bytes) return Reply::text(404, "not found");
    Reply reply = bytes_reply(std::move(*bytes), content_type_for(name));
    reply.with_header("Cache-Control", "no-store");
    return reply;
  }

  std::optional<Reply> cdn(const std::string& path) {
    fs::path file;
    bool paced = false;
    if (path.starts_with(kComponentPath)) {
      // "<version>/<file>": the program asks for the component version it was built for.
      std::string name = path.substr(kComponentPath.size());
      // The version is checked for its form but does not choose the file: "1.0/ffmpeg" and
      // "ffmpeg" give the same one. A second slash stays in the name and is refused by the check
      // below.
      if (const auto slash = name.find('/'); slash != std::string::npos) {
        if (!is_safe_name(name.substr(0, slash))) return Reply::text(404, "not found");
        name = name.substr(slash + 1);
      }
      if (!is_safe_name(name)) return Reply::text(404, "not found");
      file = options.assets_dir / "component" / name;
      // The manifest comes at full speed whatever pace is set.
      paced = name != "manifest.json";
    } else if (path.starts_with(kUpdatePath)) {
      const std::string name = path.substr(kUpdatePath.size());
      if (!is_safe_name(name)) return Reply::text(404, "not found");
      // Without an offer no file is read: latest.json is made up on the spot and other names are
      // not found.
      if (!options.offer_update) {
        if (name != "latest.json") return Reply::text(404, "not found");
        Reply reply = json_reply(200, current_release_manifest());
        reply.with_header("Access-Control-Allow-Origin", "*");
        return reply;
      }
      file = options.assets_dir / "update" / name;
    } else {
      return Reply::text(404, "not found");
    }
    auto bytes = read_file(file);
    if (!bytes) return Reply::text(404, "not found");
    // The About page reads the manifest with a fetch of its own, as from the real CDN.
    Reply reply = bytes_reply(std::move(*bytes), content_type_for(file));
    reply.with_header("Access-Control-Allow-Origin", "*");
    // The piece is loaded before the pause, the reverse of the order in pace_component().
    if (const std::size_t piece = component_piece.load(); paced && piece > 0) {
      reply.slowly(piece, std::chrono::milliseconds(component_pause_ms.load()));
    }
    return reply;
  }

  // The download CDN hosts: "/<identifier>.<ext>" is a creation's file, as an attachment.
  Reply download(const RecordedRequest& request) {
    std::string name = request.path.substr(1);
    // The last dot separates the extension, so an identifier may contain dots itself.
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) return Reply::text(404, "not found");
    const std::string identifier = name.substr(0, dot);
    for (const json& file : product->all_files()) {
      if (file["creation"].value("identifier", "") != identifier) continue;
      const std::string url = file.value("url", "");
      // The type comes from the creation's own url and not from the request: asking for "abc.png"
      // when the creation is an MP4 still gives video/mp4 and a name ending in .mp4.
      const std::string ext = url.substr(url.rfind('.') + 1);
      auto content = product->creation_content(identifier);
      // A creation that is listed but has no content ends in the same 404 as an unknown one.
      if (!content) break;
      // content_type_for() looks only at the extension, so any stem will do.
      Reply reply = bytes_reply(std::move(*content), content_type_for(fs::path("x." + ext)));
      reply.with_header("Content-Disposition",
                        fmt::format("attachment; filename=\"{}.{}\"", file.value("name", identifier), ext));
      return reply;
    }
    return Reply::text(404, "not found");
  }

  // --- control

  std::optional<Reply> control(const RecordedRequest& request) {
    // What follows the prefix is the name of the call, so "/__world/remote/rename" becomes
    // "remote/rename".
    const std::string name = request.path.substr(std::string_view("/__world/").size());
    json body;
    if (!request.body.empty()) {
      body = json::parse(request.body, nullptr, false);
      if (body.is_discarded() || !body.is_object())
        return json_reply(400, {{"error", "the body is not a JSON object"}});
    } else {
      // An empty body counts as an empty object, because body.value() throws on anything that is
      // not an object. The calls below can then use their defaults.
      body = json::object();
    }
    const auto query = request_query(request);
    if (request.method == "GET" && name == "state") return json_reply(200, state());
    if (request.method == "POST" && name == "page-report") {
      const std::string kind = body.value("kind", "");
      if (kind.empty()) return json_reply(400, {{"error", "a report names its page kind"}});
      // Numbering and storing share one lock, so the order of the numbers is the order in which
      // reports were kept.
      std::lock_guard<std::mutex> lock(mutex);
      body["seq"] = ++page_seq;
      body["at"] =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count();
      pages[kind] = body;
      return json_reply(200, {{"seq", page_seq}});
    }
    if (request.method == "GET" && name == "pages") {
      const auto kind = query_value(query, "kind");
      json out = json::array();
      for (const json& report : reports()) {
        // Without a kind all reports are listed.
        if (!kind || report.value("kind", "") == *kind) out.push_back(report);
      }
      return json_reply(200, out);
    }
    if (request.method == "GET" && name == "envelopes") {
      json out = json::array();
      for (const auto& report : product->sentry_reports()) {
        json items = json::array();
        for (const auto& item : report.items) items.push_back({{"header", item.header}, {"payload", item.payload}});
        out.push_back({{"project", report.project},
                       {"header", report.envelope_header},
                       {"items", std::move(items)},
                       {"well_formed", report.well_formed}});
      }
      return json_reply(200, out);
    }
    if (request.method == "GET" && name == "requests") {
      const auto path = query_value(query, "path");
      json out = json::array();
      for (const RecordedRequest& seen : product->requests()) {
        // The control calls leave themselves out, so a test that polls does not fill its own list.
        if (seen.path.starts_with("/__world/")) continue;
        if (path && seen.path != *path) continue;
        json headers = json::object();
        for (const auto& [n, v] : seen.headers) {
          if (n == "Cookie") continue;  // session secrets stay in the world
          // When a header is repeated, its last value is the one shown.
          headers[n] = v;
        }
        out.push_back(
            {{"method", seen.method}, {"host", request_host(seen)}, {"path", seen.path}, {"headers", headers}});
      }
      return json_reply(200, out);
    }
    if (request.method == "GET" && name == "uploads") return json_reply(200, uploads());
    if (request.method == "GET" && name == "changes") {
      const auto after = query_value(query, "after");
      std::int64_t from = 0;
      // At most 17 digits pass, which always fits 64 bits, so stoll() cannot throw. Any other
      // value leaves `from` at 0 and gives the whole list.
      if (after && !after->empty() &&
          std::all_of(after->begin(), after->end(), [](char c) { return c >= '0' && c <= '9'; }) &&
          after->size() < 18) {
        from = std::stoll(*after);
      }
      std::lock_guard<std::mutex> lock(mutex);
      json out = json::array();
      // Without `after` a page only learns where the feed stands.
      if (after) {
        for (const json& change : changes) {
          // With changes 1 to 5 on record, after=3 returns 4 and 5.
          if (change["seq"].get<std::int64_t>() > from) out.push_back(change);
        }
      }
      // The number and the list are read under one lock, so a page can send this seq as its next
      // `after` without missing or repeating a change.
      return json_reply(200, {{"seq", change_seq}, {"changes", std::move(out)}});
    }
    if (request.method == "POST" && name == "remote/rename") {
      if (!rename(body.value("creation", ""), body.value("name", "")))
        return json_reply(404, {{"error", "no such creation"}});
      return json_reply(200, {{"ok", true}});
    }
    if (request.method == "POST" && name == "remote/move") {
      if (!move(body.value("creation", ""), body.value("folder", ""))) {
        return json_reply(404, {{"error", "no such creation or folder"}});
      }
      return json_reply(200, {{"ok", true}});
    }
    if (request.method == "POST" && name == "remote/delete") {
      if (!remove(body.value("creation", ""))) return json_reply(404, {{"error", "no such creation"}});
      return json_reply(200, {{"ok", true}});
    }
    if (request.method == "POST" && name == "component-pace") {
      const auto bytes = body.value("bytes", std::int64_t{0});
      const auto pause_ms = body.value("pause_ms", std::int64_t{0});
      // A pause of 60000 passes and 60001 is refused. The check for negative values has to precede
      // the cast to an unsigned size, which would turn -1 into a huge number.
      if (bytes < 0 || pause_ms < 0 || pause_ms > 60'000) {
        return json_reply(400, {{"error", "bytes and pause_ms are counts (pause_ms at most 60000)"}});
      }
      pace_component(static_cast<std::size_t>(bytes), std::chrono::milliseconds(pause_ms));
      return json_reply(200, {{"ok", true}});
    }
    if (request.method == "POST" && name == "jobs") {
      Job job{"job-" + random_hex(6), body.value("tool", "image-generator"), std::chrono::steady_clock::now(), {}};
      std::lock_guard<std::mutex> lock(mutex);
      jobs.push_back(job);
      return json_reply(200, job_json(job));
    }
    // Ends all running jobs, whether or not their time has come.
    if (request.method == "POST" && name == "jobs/finish") return json_reply(200, {{"finished", finish_jobs(false)}});
    if (request.method == "GET" && name.starts_with("jobs/")) {
      // No timer ends a job: asking for one is what finishes those that are due. It has to happen
      // before the lock below, because finish_jobs() takes the same mutex.
      finish_jobs(true);
      const std::string id = name.substr(5);
      std::lock_guard<std::mutex> lock(mutex);
      for (const Job& job : jobs) {
        if (job.id == id) return json_reply(200, job_json(job));
      }
      return json_reply(404, {{"error", "no such job"}});
    }
    if (request.method == "POST" && name == "sessions/revoke") {
      revoke();
      return json_reply(200, {{"ok", true}});
    }
    return json_reply(404, {{"error", "no such control endpoint"}});
  }

  static json job_json(const Job& job) {
    return {{"id", job.id},
            {"tool", job.tool},
            {"status", job.creation.empty() ? "running" : "done"},
            {"creation", job.creation.empty() ? json(nullptr) : json(job.creation)}};
  }

  // Ends the running jobs (with `only_due`, those that ran their duration), each with a
  // new picture in the first project's first folder, as a generator makes one.
  int finish_jobs(bool only_due) {
    // Held from the search to the end. Two polls at the same moment would otherwise both see the
    // same job as due and make two pictures for it.
    std::lock_guard<std::mutex> finishing(finish_mutex);
    std::vector<std::size_t> due;
    {
      std::lock_guard<std::mutex> lock(mutex);
      const auto now = std::chrono::steady_clock::now();
      for (std::size_t i = 0; i < jobs.size(); ++i) {
        if (!jobs[i].creation.empty()) continue;
        // Without a job_duration no job becomes due by itself; it runs until "jobs/finish" or
        // World::finish_jobs().
        if (only_due && (!options.job_duration || now - jobs[i].started < *options.job_duration)) continue;
        due.push_back(i);
      }
    }
    // Most polls could find nothing due, and this spares them the file read and the save.
    if (due.empty()) return 0;
    // A world that was started empty may lack this file; the creation then gets empty content.
    const auto picture = read_file(options.dir / "seed-media" / "picture-1.png");
    std::string folder;
    for (const json& entry : product->tree()) {
      // An entry without a parent is a project, so the first one that has a parent is the first
      // folder.
      if (!entry.value("parent", "").empty()) {
        folder = entry.value("reference", "");
        break;
      }
    }
    for (std::size_t i : due) {
      std::string tool;
      {
        // The mutex is held only around each access to jobs and not while the model adds the file,
        // so new jobs can be added meanwhile. The index still points at the same job.
        std::lock_guard<std::mutex> lock(mutex);
        tool = jobs[i].tool;
      }
      // The number follows the job's place in the list: the job at index 0 makes "Generated image
      // 1".
      const std::string creation = product->add_file(folder, {.name = fmt::format("Generated image {}", i + 1),
                                                              .created_at = "2026-02-01T10:00:00.000000Z",
                                                              .tool = tool,
                                                              .content = picture.value_or(std::string())});
      std::lock_guard<std::mutex> lock(mutex);
      jobs[i].creation = creation;
      seeded.insert(creation);  // the world's own, not an upload
    }
    // One save after the loop covers all the jobs, and the loop's lock is gone by then.
    save();
    return static_cast<int>(due.size());
  }

  std::vector<json> reports() const {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<json> out;
    for (const auto& [kind, report] : pages) out.push_back(report);
    // The map is ordered by kind, so sorting by seq puts the reports back in the order they came.
    std::sort(out.begin(), out.end(), [](const json& a, const json& b) { return a["seq"] < b["seq"]; });
    return out;
  }

  // Empty when the creation is unknown; announce() drops such entries.
  std::string folder_of(const std::string& creation) const {
    for (const json& file : product->all_files()) {
      if (file["creation"].value("identifier", "") == creation) return file.value("folder", "");
    }
    return {};
  }
  void announce(std::string event, std::vector<std::string> folders, const std::string& creation) {
    // Pages get only real folder references, so an unknown or missing folder is taken out of the
    // list.
    std::erase(folders, std::string());
    std::lock_guard<std::mutex> lock(mutex);
    changes.push_back(
        {{"seq", ++change_seq}, {"event", std::move(event)}, {"folders", folders}, {"identifier", creation}});
  }

  bool rename(const std::string& creation, const std::string& name) {
    if (name.empty() || !product->rename_file(creation, name)) return false;
    save();
    // Announced last, so a page that hears of the change and asks again finds the new name. The
    // folder can be looked up afterwards because a rename does not move the file.
    announce("file.renamed", {folder_of(creation)}, creation);
    return true;
  }
  bool move(const std::string& creation, const std::string& folder) {
    // Looked up before the move, since afterwards the model knows only the new folder.
    const std::string from = folder_of(creation);
    if (!product->move_file(creation, folder)) return false;
    save();
    // Both folders are named, because one loses the file and the other gains it.
    announce("file.moved", {from, folder}, creation);
    return true;
  }
  bool remove(const std::string& creation) {
    // Once the file is deleted its folder can no longer be found, so this comes first.
    const std::string from = folder_of(creation);
    if (!product->delete_file(creation)) return false;
    save();
    announce("creation.deleted", {from}, creation);
    return true;
  }
  void pace_component(std::size_t piece, std::chrono::milliseconds pause) {
    // The pause is stored first. As cdn() reads the piece first, a download that sees the new
    // piece size also sees a pause at least as new.
    component_pause_ms = pause.count();
    component_piece = piece;
  }
  void revoke() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Takes effect with the next request, as has_session() searches this list each time. Unused
      // sign-in codes stay valid.
      sessions.clear();
    }
    save();
  }

  std::vector<json> uploads() const {
    std::set<std::string> original;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Copied so that the mutex is free while the contents are fetched and hashed, which can take
      // long with large files.
      original = seeded;
    }
    std::vector<json> out;
    for (const json& file : product->all_files()) {
      const std::string identifier = file["creation"].value("identifier", "");
      // What is left are the files that came through the product's own calls, not from seed() or a
      // finished job.
      if (original.count(identifier) > 0) continue;
      auto bytes = product->creation_content(identifier);
      out.push_back({{"identifier", identifier},
                     {"name", file.value("name", "")},
                     {"folder", file.value("folder", "")},
                     {"size", file.value("size", 0)},
                     {"sha256", bytes ? sha256_hex(*bytes) : ""}});
    }
    return out;
  }

  json state() const {
    json files = json::array();
    for (const json& file : product->all_files()) {
      files.push_back({{"identifier", file["creation"].value("identifier", "")},
                       {"id", file["creation"].value("id", 0)},
                       {"name", file.value("name", "")},
                       {"folder", file.value("folder", "")},
                       {"type", file.value("tool_file_type", "")},
                       {"url", file.value("url", "")},
                       {"size", file.value("size", 0)}});
    }
    // Taken only after the file list is built. The files and the tree are read one after the
    // other, so a change in between can show in just one of them.
    std::lock_guard<std::mutex> lock(mutex);
    return {{"tree", product->tree()},
            {"files", std::move(files)},
            {"sessions", sessions.size()},
            {"port", info.port},
            {"proxy_port", info.proxy_port}};
  }
};

World::World(WorldOptions options) : impl_(std::make_unique<Impl>()) {
  // The Impl sits on the heap, and the front's lambda below goes on using this reference after the
  // constructor has returned.
  Impl& w = *impl_;
  if (options.dir.empty()) die("a world needs a folder (--dir)");
  if (options.pages_dir.empty()) options.pages_dir = TESSARAN_WORLD_PAGES_DIR;
  if (options.assets_dir.empty()) options.assets_dir = TESSARAN_WORLD_ASSETS_DIR;
  std::error_code ec;
  fs::create_directories(options.dir / "files", ec);
  if (ec) die(fmt::format("cannot make {}: {}", options.dir.string(), ec.message()));
  // Made absolute so that the paths in world.json also work for a program started from another
  // directory.
  options.dir = fs::absolute(options.dir, ec);
  w.options = options;

  std::vector<std::string> names = world_hosts();
  // Clients on this machine may use localhost, which world_hosts() does not list.
  names.insert(names.begin(), "localhost");
  std::string error;
  std::shared_ptr<const testing::TestCa> ca = testing::TestCa::kept_in(options.dir, names, &error);
  if (!ca) die(error);
  w.ca = ca;
  w.product = std::make_unique<testing::ProductServer>(testing::ProductServer::Options{
      .ca = ca,
      .port = options.port,
      .install_client_settings = false,
      .web_host = std::string(kWebHost),
      .media_host = std::string(kMediaHost),
  });
  // An existing state wins over the seed option, which therefore matters only at the first start.
  // The save that follows makes even an empty world count as existing from then on.
  if (!w.load()) {
    if (options.seed) w.seed();
    w.save();
  }
  w.start_saver();
  // Set after the model is loaded and the saver runs, because a request that comes through here
  // may use both.
  w.product->set_front([&w](const RecordedRequest& request) -> std::optional<Reply> {
    if (std::optional<Reply> reply = w.front(request)) return reply;
    // Reads go on to the server's own handling without a save.
    if (request.method == "GET" || request.method == "HEAD") return std::nullopt;
    // The model answers; whatever it changed is kept.
    Reply reply = w.product->model_answer(request);
    // Asked for even when the model refused the request; the cost is one more write of the same
    // state.
    w.save_soon();
    return reply;
  });

  std::map<std::string, std::uint16_t> routes;
  // Every host leads to the same port, and the server tells them apart by the Host header. The
  // server has to exist before the proxy, as its port is needed here.
  for (const auto& host : world_hosts()) routes[host + ":443"] = w.product->port();
  w.proxy = std::make_unique<testing::TunnelProxy>(std::move(routes), options.proxy_port);

  w.info.dir = options.dir;
  w.info.port = w.product->port();
  w.info.proxy_port = w.proxy->port();
  w.info.ca_file = options.dir / "ca.pem";
  w.info.certificate_file = options.dir / "server.pem";
  w.info.world_json = options.dir / "world.json";
  json description = {{"version", 1},
                      {"pid", ::getpid()},
                      {"port", w.info.port},
                      {"proxy_port", w.info.proxy_port},
                      {"ca_file", w.info.ca_file.string()},
                      {"certificate_file", w.info.certificate_file.string()},
                      {"hosts", world_hosts()},
                      {"control", fmt::format("https://127.0.0.1:{}/__world", w.info.port)}};
  // Written last, so a program that waits for this file finds the server and the proxy already set
  // up.
  if (!write_file(w.info.world_json, description.dump(2) + "\n")) die("cannot write world.json");
}

// The order matters: world.json goes first, so that no new program is pointed at a world that is
// ending, and then the proxy, the server's requests, the saver and the model.
World::~World() {
  std::error_code ec;
  // With an error code no exception is thrown, so a file that is already gone does not stop the
  // shutdown.
  fs::remove(impl_->info.world_json, ec);
  impl_->proxy.reset();
  // The server stops first, so the last save holds every change it answered.
  impl_->product->http().stop();
  impl_->stop_saver();
  // The saver's last save reads the model, so the model can go only after the saver has been
  // joined.
  impl_->product.reset();
}

const WorldInfo& World::info() const { return impl_->info; }
testing::ProductServer& World::product() { return *impl_->product; }

// These routes lead straight to the server's port and do not pass through the proxy.
http::TestSettings World::client_settings() const {
  http::TestSettings settings;
  settings.extra_ca_pem = impl_->ca->ca_pem();
  for (const auto& host : world_hosts()) settings.routes.push_back({host, 443, impl_->info.port});
  return settings;
}

std::vector<nlohmann::json> World::page_reports() const { return impl_->reports(); }

// Gives a copy made under the lock, so the caller keeps its report even when a newer one replaces
// it.
std::optional<nlohmann::json> World::page(std::string_view kind) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto it = impl_->pages.find(std::string(kind));
  if (it == impl_->pages.end()) return std::nullopt;
  return it->second;
}

// The remote calls share their code with the control calls, so they too save and announce the
// change.
bool World::rename_remote(const std::string& creation, std::string name) { return impl_->rename(creation, name); }
bool World::move_remote(const std::string& creation, const std::string& folder) {
  return impl_->move(creation, folder);
}
bool World::delete_remote(const std::string& creation) { return impl_->remove(creation); }
void World::revoke_sessions() { impl_->revoke(); }
void World::pace_component(std::size_t bytes, std::chrono::milliseconds pause) { impl_->pace_component(bytes, pause); }

// Unlike asking for one job over HTTP, this does not finish the jobs that are due; it shows them
// as they stand.
std::vector<nlohmann::json> World::jobs() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::vector<nlohmann::json> out;
  for (const auto& job : impl_->jobs) out.push_back(Impl::job_json(job));
  return out;
}

// Ends the running jobs without regard to their duration and returns how many there were.
int World::finish_jobs() { return impl_->finish_jobs(false); }

int World::session_count() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return static_cast<int>(impl_->sessions.size());
}

std::vector<testing::ProductServer::SentryReport> World::envelopes() const { return impl_->product->sentry_reports(); }
std::vector<nlohmann::json> World::uploads() const { return impl_->uploads(); }
nlohmann::json World::state() const { return impl_->state(); }

}  // namespace tessaran::world
