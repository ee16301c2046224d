#pragma once

// A stand-in for the product: its REST API under "/app/api", the upload storage
// behind presigned URLs and the media host, on one loopback HTTPS server (see
// https_server.h). It keeps a small model (projects, folders, files and their
// creations, temporal uploads, naming conventions, download registrations) and
// answers in the shapes the sync reads: paged lists, newest-first file pages,
// recursive snapshots, families, presign / PUT / verify, creation filing.
//
//   ProductServer product;                        // trusted by every HTTP client now
//   sync::set_api_base_for_test(product.api_base());
//   product.add_project("P1", "Holiday");
//   product.add_folder("F1", "Beach", "P1");
//   product.add_file("F1", {.name = "wave", .created_at = "2026-01-02T10:00:00.000000Z"});
//   product.script("GET", "/projects/folders/F1/files", Reply::too_many_requests("30"));  // next one only
//   ... code under test ...
//   EXPECT_EQ(product.requests_to("/projects/folders/F1/files").size(), 2u);
//
// Faults are scripted per route (the API path without "/app/api" and without
// the query, percent-decoded) or for whatever request comes next, with the
// Reply forms of https_server.h: any status, 429 with Retry-After, redirects,
// slow (trickled) and truncated bodies, hung answers.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "https_server.h"

namespace tessaran::testing {

class ProductServer {
 public:
  static constexpr std::string_view kApiHost = "api.tessaran.test";
  static constexpr std::string_view kMediaHost = "video.tessaran.test";
  static constexpr std::string_view kApiPrefix = "/app/api";
  // The crash-report host: POST /api/{project}/envelope/ takes envelopes.
  static constexpr std::string_view kSentryHost = "sentry.tessaran.test";
  static constexpr std::string_view kSentryPublicKey = "0123456789abcdef0123456789abcdef";

  // One envelope item: its header line and exactly `length` bytes after it.
  struct EnvelopeItem {
    nlohmann::json header;
    std::string payload;
  };
  // An envelope as the service would read it, with the request that carried it.
  struct SentryReport {
    RecordedRequest request;
    std::string project;
    nlohmann::json envelope_header;
    std::vector<EnvelopeItem> items;
    bool well_formed = false;  // every item's length held and the body ended after the last one
  };

  struct FileSeed {
    std::string name = "creation";
    std::string created_at = "2026-01-01T00:00:00.000000Z";
    std::string tool = "image-generator";
    std::string tool_file_type = "image";
    std::string status = "completed";
    std::string extension = "png";
    std::string content = "bytes";
    std::optional<std::string> family{};
    // The creation's identifier as the server sends it (a made-up "cr<N>x" when none).
    std::optional<std::string> identifier{};
    // Merged into the file item as it is (tags, reactions, ...).
    nlohmann::json extra_item = nlohmann::json::object();
  };

  struct Options {
    // Served with this CA's certificate (a fresh one when empty) on this port (0: any).
    std::shared_ptr<const TestCa> ca;
    std::uint16_t port = 0;
    // Installs the CA and host mapping for every HTTP client of this process.
    bool install_client_settings = true;
    // Hosts named in the model's URLs: creation pages and media.
    std::string web_host = std::string(kApiHost);
    std::string media_host = std::string(kMediaHost);
  };
  // Asked first for every request; none: the model answers.
  using FrontHandler = std::function<std::optional<Reply>(const RecordedRequest&)>;

  // Starts the server and installs its CA and host mapping for every HTTP client.
  ProductServer();
  explicit ProductServer(Options options);
  ~ProductServer();
  ProductServer(const ProductServer&) = delete;
  ProductServer& operator=(const ProductServer&) = delete;

  StandInServer& http() { return server_; }
  std::uint16_t port() const { return server_.port(); }
  // "https://api.tessaran.test/app/api".
  std::string api_base() const;

  // --- the model
  void add_project(std::string reference, std::string name);
  // `parent` is a project's or a folder's reference.
  void add_folder(std::string reference, std::string name, std::string parent);
  // A remote rename, and a folder deleted (its subfolders stay with a missing parent).
  void rename_folder(const std::string& reference, std::string name);
  void rename_project(const std::string& reference, std::string name);
  void remove_folder(const std::string& reference);
  // Adds a file and its creation to a folder; gives the creation's identifier.
  std::string add_file(const std::string& folder, FileSeed seed);
  // Remote changes of a file, by its creation's identifier; false for an unknown one
  // (or an unknown folder).
  bool rename_file(const std::string& identifier, std::string name);
  bool move_file(const std::string& identifier, const std::string& folder);
  bool delete_file(const std::string& identifier);
  // The model as JSON, without the files' bytes: `put_content(key, bytes)` receives
  // those, and `get_content(key)` gives them back to load_model.
  nlohmann::json save_model(const std::function<void(const std::string&, const std::string&)>& put_content) const;
  void load_model(const nlohmann::json& model,
                  const std::function<std::optional<std::string>(const std::string&)>& get_content);
  // Projects and folders, for pages: [{reference, name, parent, project}], projects with an empty parent.
  nlohmann::json tree() const;
  // Every creation's file item (filed ones with "folder"), oldest first.
  std::vector<nlohmann::json> all_files() const;
  void set_front(FrontHandler front);
  // The model's own answer, without the front handler (for a front handler that wraps it).
  Reply model_answer(const RecordedRequest& request);
  // The stored bytes of a creation's file.
  std::optional<std::string> creation_content(const std::string& identifier) const;
  // The naming convention of a project, as "config" in the effective answer.
  void set_naming_convention(const std::string& project, nlohmann::json config);
  // GET /projects/{project}/tags answers 200 with this body as it is (a project without
  // one answers {"data": []}).
  void set_project_tags(const std::string& project, std::string body);
  // Snapshots of trees with more items than this are refused with 422.
  void set_snapshot_limit(std::size_t items);
  // Requests without "QX_REFRESH=<value>" in their Cookie header get 401.
  void require_session_cookie(std::string value);
  // GET /auth/verify answers 200 with {"userData": user} for requests that carry the
  // configured QX_REFRESH (require_session_cookie), 401 otherwise.
  void set_verify_user_data(nlohmann::json user);
  // GET /wallet answers 200 with this object (for requests that pass the session gate).
  void set_wallet(nlohmann::json wallet);
  // An image (or anything) served at "/avatars/{name}" with that Content-Type; an
  // empty type sends no Content-Type header at all.
  void add_avatar(const std::string& name, std::string content_type, std::string bytes);
  // "/avatars/{name}" answers 302 to `location`.
  void add_avatar_redirect(const std::string& name, std::string location);
  // POST /aud/collect at the origin answers this status (204 unless set).
  void set_audit_status(int status);
  // A creation made by the video upload shows in its family only after this many lookups.
  void set_family_lookups_before_visible(int lookups);
  // Runs on the server's thread when a PUT to the storage arrives, before its bytes
  // are stored and answered: the upload is held while it runs.
  void set_upload_hook(std::function<void()> hook);
  // The same, told the bytes that arrived (to hold one file's upload among others).
  void set_upload_body_hook(std::function<void(const std::string& bytes)> hook);

  // "https://<key>@sentry.tessaran.test/<project>".
  std::string sentry_dsn(std::string_view project = "43") const;
  // Scripts the next answers of the project's envelope endpoint (200 {"id":…} otherwise).
  void script_sentry(Reply reply, int count = 1, std::string_view project = "43");
  // Every envelope posted, oldest first, parsed by item lengths.
  std::vector<SentryReport> sentry_reports() const;
  static std::optional<SentryReport> parse_sentry_envelope(const RecordedRequest& request);

  // Media answers wait until `waiting` of them wait at once (or 20 s passed);
  // then they, and every later one, go at once.
  void hold_media_until(int waiting);
  void release_media();

  // --- faults
  void script(const std::string& method, const std::string& api_path, Reply reply, int count = 1);
  void script_next(Reply reply, int count = 1) { server_.script_next(std::move(reply), count); }

  // --- what happened
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  // Requests whose path, without "/app/api" and the query, is `api_path`.
  std::vector<RecordedRequest> requests_to(std::string_view api_path) const;
  std::vector<nlohmann::json> download_registrations() const;
  std::size_t download_registration_count() const;
  // The most media downloads the server was answering at one time.
  int most_media_in_flight() const;
  // The bytes PUT for a temporal path, if any.
  std::optional<std::string> uploaded_bytes(const std::string& temporal_path) const;
  // Frees the bytes of every upload and creation, keeping their records (for benchmarks
  // that send many large files).
  void drop_stored_bytes();
  // The creation with that identifier, as the API shows it.
  std::optional<nlohmann::json> creation(const std::string& identifier) const;
  // File items of a folder, newest first.
  std::vector<nlohmann::json> folder_files(const std::string& folder) const;
  // The stored bytes of every creation filed in a folder.
  std::vector<std::string> folder_contents(const std::string& folder) const;

 private:
  struct Folder {
    std::string reference;
    std::string name;
    std::string parent;  // project or folder reference
    std::string project;
  };
  // Stored bytes are shared, never copied: a creation made from an upload holds the upload's
  // bytes, as a real service files what was sent without writing it again.
  using Bytes = std::shared_ptr<const std::string>;
  static Bytes bytes_of(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

  struct StoredCreation {
    nlohmann::json creation;  // the Creation record
    std::string folder;       // empty while not filed
    std::string family;
    std::string file_reference;
    Bytes content = bytes_of({});
    std::string extension;
    int hidden_lookups = 0;  // family lookups that still do not show it
  };
  struct Upload {
    Bytes bytes = bytes_of({});
    bool stored = false;
  };

  Reply handle(const RecordedRequest& request);
  Reply media(const std::string& file_name);
  Reply handle_api(const RecordedRequest& request, const std::vector<std::string>& segments,
                   const std::vector<std::pair<std::string, std::string>>& query);
  Reply list_page(const std::vector<nlohmann::json>& items,
                  const std::vector<std::pair<std::string, std::string>>& query, bool with_meta) const;
  Reply snapshot(const std::vector<std::pair<std::string, std::string>>& query, bool identifiers) const;
  std::string new_creation_locked(const std::string& folder, const std::string& family, const std::string& name,
                                  const std::string& tool, const std::string& created_at, const std::string& type,
                                  const std::string& status, const std::string& extension, Bytes content,
                                  const nlohmann::json& extra);
  nlohmann::json file_item_locked(const StoredCreation& stored) const;
  // The creation with that identifier, through an index that checks itself (rebuilt when it
  // names no such creation), so a request costs no walk over every creation.
  StoredCreation* find_creation_locked(const std::string& identifier);
  // One page of a folder's file items, newest first, built for that page alone.
  Reply folder_files_page(const std::string& folder, const std::vector<std::pair<std::string, std::string>>& query);
  bool folder_exists_locked(const std::string& reference) const;
  bool holds_files_locked(const std::string& reference) const;

  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> projects_;           // guarded by mutex_
  std::vector<Folder> folders_;                                         // guarded by mutex_
  std::vector<StoredCreation> creations_;                               // guarded by mutex_
  std::unordered_map<std::string, std::size_t> creation_index_;         // guarded by mutex_
  std::map<std::string, Upload> uploads_;                               // by temporal path; guarded by mutex_
  std::map<std::string, nlohmann::json> naming_;                        // guarded by mutex_
  std::map<std::string, std::string> project_tags_;                     // guarded by mutex_
  std::vector<nlohmann::json> registrations_;                           // guarded by mutex_
  std::optional<std::string> session_cookie_;                           // guarded by mutex_
  nlohmann::json verify_user_ = {{"id", "user-1"}};                     // guarded by mutex_
  nlohmann::json wallet_ = {{"creditsSpend", 0}, {"totalCredits", 0}};  // guarded by mutex_
  std::map<std::string, Reply> avatars_;                                // by name; guarded by mutex_
  int audit_status_ = 204;                                              // guarded by mutex_
  std::size_t snapshot_limit_ = 100'000;                                // guarded by mutex_
  int family_delay_ = 0;                                                // guarded by mutex_
  std::function<void()> upload_hook_;                                   // guarded by mutex_
  std::function<void(const std::string&)> upload_body_hook_;            // guarded by mutex_
  std::int64_t next_id_ = 1001;                                         // guarded by mutex_
  FrontHandler front_;                                                  // guarded by mutex_
  std::string web_host_;
  std::string media_host_;
  mutable std::mutex media_mutex_;
  std::condition_variable media_wake_;
  int media_in_flight_ = 0;   // guarded by media_mutex_
  int media_most_ = 0;        // guarded by media_mutex_
  int media_hold_until_ = 0;  // guarded by media_mutex_; 0: no hold
  // Last, so it stops (and its handlers end) before the model above goes.
  StandInServer server_;
};

}  // namespace tessaran::testing
