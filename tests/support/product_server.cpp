/*
 * Serves an in-memory model of projects, folders, files and uploads over HTTP, so that tests can
 * drive a client against it and then inspect what changed. Requests that match no route of server_
 * reach handle(), which asks the test's own front handler first and falls back to model_answer();
 * that one deals with the paths outside the API and passes the rest to handle_api(). Setters and
 * request handlers run on different threads and share the model under mutex_, which is not
 * recursive: methods ending in _locked expect it held, while the others take it themselves. Media
 * downloads are held and counted under a separate media_mutex_, so a waiting download does not
 * block the model. An upload takes three steps in order: ask for a URL, PUT the bytes to it, then
 * create the file from the returned path.
 */
#include "product_server.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/url/form_urlencoded.h"
#include "base/url/percent_encoding.h"

namespace tessaran::testing {
namespace {

using Query = std::vector<std::pair<std::string, std::string>>;
using json = nlohmann::json;

Reply json_reply(int status, const json& body) { return Reply::json(status, body.dump()); }

Reply not_found() { return json_reply(404, {{"message", "Not found."}}); }

// A repeated key gives its first value. nullopt means the key is absent, which callers can tell
// apart from a key with an empty value.
std::optional<std::string> query_value(const Query& query, std::string_view key) {
  for (const auto& [k, v] : query) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// Anything but plain decimal digits gives the fallback, so "-1", "+5" and "abc" never fail a
// request.
std::uint64_t query_number(const Query& query, std::string_view key, std::uint64_t fallback) {
  auto value = query_value(query, key);
  // Twelve digits at most keep the sum below far inside 64 bits, and also the page * per_page
  // products that callers form: 999999999999 * 500 still fits.
  if (!value || value->empty() || value->size() > 12) return fallback;
  std::uint64_t number = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return fallback;
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return number;
}

// Splits the raw request target; each segment is decoded on its own, so an
// encoded "/" stays inside its segment.
void split_target(std::string_view target, std::vector<std::string>& segments, Query& query) {
  // Without a "?" the position is npos, and substr(0, npos) is the whole target, so the path needs
  // no case of its own.
  const std::size_t question = target.find('?');
  std::string_view path = target.substr(0, question);
  if (question != std::string_view::npos) query = form_urlencoded_parse(target.substr(question + 1));
  // Starts after the leading "/". Because the loop also runs when start equals the size, a final
  // slash yields an empty last segment: "/api/7/envelope/" gives "api", "7", "envelope" and "".
  // Code that counts segments has to allow for it.
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    segments.push_back(percent_decode(path.substr(start, end - start)));
    start = end + 1;
  }
}

// Walks the pairs of the Cookie header and compares each one whole, so neither a cookie whose name
// merely ends in the wanted name nor a value that merely starts with the wanted one matches. With
// "a=1; QX_REFRESH=abc" the second pair matches "abc" but not "ab".
bool has_session_cookie(const RecordedRequest& request, const std::string& value) {
  const std::string cookie = request.header("Cookie").value_or("");
  const std::string wanted = "QX_REFRESH=" + value;
  std::size_t start = 0;
  while (start <= cookie.size()) {
    std::size_t end = cookie.find(';', start);
    if (end == std::string::npos) end = cookie.size();
    std::string_view pair = std::string_view(cookie).substr(start, end - start);
    while (pair.starts_with(' ')) pair.remove_prefix(1);
    if (pair == wanted) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

ProductServer::ProductServer() : ProductServer(Options{}) {}

// The server comes up with no routes of its own. The fallback is what connects it to the model,
// and it captures this, so the object must stay where it is while requests can arrive.
ProductServer::ProductServer(Options options)
    : web_host_(std::move(options.web_host)),
      media_host_(std::move(options.media_host)),
      server_(StandInServer::Options{
          .mode = StandInServer::Mode::Https, .ca = std::move(options.ca), .port = options.port}) {
  if (options.install_client_settings) server_.install_client_settings();
  server_.fallback([this](const RecordedRequest& request) { return handle(request); });
}

// Replaces the handler that sees requests before the model does; an empty one switches it off. A
// request already being handled keeps the copy it took.
void ProductServer::set_front(FrontHandler front) {
  std::lock_guard<std::mutex> lock(mutex_);
  front_ = std::move(front);
}

// The name is kept twice in a creation, in its metadata and in the item inside it, and listings
// read the item's. Both have to change together. Returns false when no file has the identifier.
bool ProductServer::rename_file(const std::string& identifier, std::string name) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (StoredCreation& stored : creations_) {
    if (stored.creation["identifier"] != identifier) continue;
    stored.creation["metadata"]["name"] = name;
    // Moving from name is fine here because the loop returns on its first match.
    stored.creation["metadata"]["item"]["name"] = std::move(name);
    return true;
  }
  return false;
}

// The target must be a folder: a project's reference returns false and leaves the file where it
// is, unlike the move-to request in handle_api(), which takes either.
bool ProductServer::move_file(const std::string& identifier, const std::string& folder) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!folder_exists_locked(folder)) return false;
  for (StoredCreation& stored : creations_) {
    if (stored.creation["identifier"] != identifier) continue;
    stored.folder = folder;
    return true;
  }
  return false;
}

// Erasing shifts the positions of later creations, so entries in creation_index_ can now point at
// the wrong one. find_creation_locked() checks for that and needs no notice from here.
bool ProductServer::delete_file(const std::string& identifier) {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::erase_if(creations_, [&](const StoredCreation& c) { return c.creation["identifier"] == identifier; }) > 0;
}

// Turns the model into one JSON value, with file contents handed to put_content under a key that
// the value refers to. The callback runs with mutex_ held, so it must not call methods of this
// object that lock it. Temporary uploads, hooks, avatars, the wallet and the session cookie are
// not part of the result.
json ProductServer::save_model(const std::function<void(const std::string&, const std::string&)>& put_content) const {
  std::lock_guard<std::mutex> lock(mutex_);
  json model = {{"next_id", next_id_}};
  // The reference stays valid while more keys are added to model, since the library's default
  // object type is a map and its nodes do not move.
  json& projects = model["projects"] = json::array();
  for (const auto& [reference, name] : projects_) projects.push_back({{"reference", reference}, {"name", name}});
  json& folders = model["folders"] = json::array();
  for (const Folder& folder : folders_) {
    folders.push_back({{"reference", folder.reference},
                       {"name", folder.name},
                       {"parent", folder.parent},
                       {"project", folder.project}});
  }
  json& creations = model["creations"] = json::array();
  for (const StoredCreation& stored : creations_) {
    // One file name, whatever the identifier holds ("/" is encoded).
    const std::string key = fmt::format(
        "{}.{}", percent_encode(stored.creation["identifier"].get<std::string>(), PercentEncodeSet::Component),
        stored.extension);
    put_content(key, *stored.content);
    creations.push_back({{"creation", stored.creation},
                         {"folder", stored.folder},
                         {"family", stored.family},
                         {"file_reference", stored.file_reference},
                         {"extension", stored.extension},
                         {"content", key}});
  }
  json& tags = model["project_tags"] = json::object();
  for (const auto& [project, body] : project_tags_) tags[project] = body;
  json& naming = model["naming"] = json::object();
  for (const auto& [project, config] : naming_) naming[project] = config;
  model["registrations"] = registrations_;
  return model;
}

// Reads what save_model() wrote. Projects, folders and creations replace the present ones, tags
// and naming are laid over those already set for other projects, and registrations are added to
// the list. Absent fields take defaults, so a partial model loads too. get_content runs with
// mutex_ held and must not call back into a locking method.
void ProductServer::load_model(const json& model,
                               const std::function<std::optional<std::string>(const std::string&)>& get_content) {
  std::lock_guard<std::mutex> lock(mutex_);
  projects_.clear();
  folders_.clear();
  creations_.clear();
  // Restoring the counter keeps new identifiers from repeating loaded ones. A model without it
  // leaves the current counter alone.
  next_id_ = model.value("next_id", next_id_);
  for (const json& project : model.value("projects", json::array())) {
    projects_.emplace_back(project.value("reference", ""), project.value("name", ""));
  }
  for (const json& folder : model.value("folders", json::array())) {
    folders_.push_back(Folder{folder.value("reference", ""), folder.value("name", ""), folder.value("parent", ""),
                              folder.value("project", "")});
  }
  for (const json& saved : model.value("creations", json::array())) {
    StoredCreation stored;
    stored.creation = saved.value("creation", json::object());
    stored.folder = saved.value("folder", "");
    stored.family = saved.value("family", "");
    stored.file_reference = saved.value("file_reference", "");
    stored.extension = saved.value("extension", "");
    // Content that get_content cannot find becomes empty bytes rather than an error; the pointer
    // is set either way, as readers dereference it unchecked.
    stored.content = bytes_of(get_content(saved.value("content", "")).value_or(""));
    creations_.push_back(std::move(stored));
  }
  // The copy has a name because items() only refers to the object it is called on; called on the
  // temporary from value(), it would outlive that object within the loop.
  const json tags = model.value("project_tags", json::object());
  for (const auto& [project, body] : tags.items()) project_tags_[project] = body.get<std::string>();
  const json naming = model.value("naming", json::object());
  for (const auto& [project, config] : naming.items()) naming_[project] = config;
  for (const json& registration : model.value("registrations", json::array())) registrations_.push_back(registration);
}

// nullopt means no such file, while an empty string means a file without bytes, for example after
// drop_stored_bytes().
std::optional<std::string> ProductServer::creation_content(const std::string& identifier) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const StoredCreation& stored : creations_) {
    if (stored.creation["identifier"] == identifier) return *stored.content;
  }
  return std::nullopt;
}

// A flat list, not a nested one: projects come first, with an empty parent and themselves as
// project, then folders in the order they were added. The caller rebuilds the hierarchy from the
// parent fields.
json ProductServer::tree() const {
  std::lock_guard<std::mutex> lock(mutex_);
  json out = json::array();
  for (const auto& [reference, name] : projects_) {
    out.push_back({{"reference", reference}, {"name", name}, {"parent", ""}, {"project", reference}});
  }
  for (const Folder& folder : folders_) {
    out.push_back({{"reference", folder.reference},
                   {"name", folder.name},
                   {"parent", folder.parent},
                   {"project", folder.project}});
  }
  return out;
}

// Gives the listing form of each file in order of addition, with the folder and byte size added.
// These two are set last, so they win over extra item fields of the same name.
std::vector<json> ProductServer::all_files() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<json> files;
  for (const StoredCreation& stored : creations_) {
    json file = file_item_locked(stored);
    file["folder"] = stored.folder;
    file["size"] = stored.content->size();
    files.push_back(std::move(file));
  }
  return files;
}

// Held media answers go at once, so the server's handlers can end.
ProductServer::~ProductServer() { release_media(); }

std::string ProductServer::api_base() const { return server_.url(kApiHost, kApiPrefix); }

void ProductServer::add_project(std::string reference, std::string name) {
  std::lock_guard<std::mutex> lock(mutex_);
  projects_.emplace_back(std::move(reference), std::move(name));
}

// The parent is a project or a folder. A folder passes on its own project; any other reference is
// taken to be the project itself. With A under project P and B under A, both get project P. Add
// parents before children: were B added first, its project would be recorded as "A".
void ProductServer::add_folder(std::string reference, std::string name, std::string parent) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string project = parent;
  for (const Folder& folder : folders_) {
    if (folder.reference == parent) project = folder.project;
  }
  folders_.push_back(Folder{std::move(reference), std::move(name), std::move(parent), std::move(project)});
}

void ProductServer::rename_folder(const std::string& reference, std::string name) {
  std::lock_guard<std::mutex> lock(mutex_);
  // No early return, so the name is copied for each match and not moved. An unknown reference
  // changes nothing.
  for (Folder& folder : folders_) {
    if (folder.reference == reference) folder.name = name;
  }
}

void ProductServer::rename_project(const std::string& reference, std::string name) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& project : projects_) {
    if (project.first == reference) project.second = name;
  }
}

// Takes out this one entry. Subfolders and files that name it stay stored: requests for the folder
// itself then get 404, but its files are still found by identifier.
void ProductServer::remove_folder(const std::string& reference) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(folders_, [&](const Folder& folder) { return folder.reference == reference; });
}

// Lets new_creation_locked() build the file with a numbered identifier and, if the seed brings its
// own, patches that in afterwards. Returns the identifier that later calls must use. The folder's
// existence is not checked here.
std::string ProductServer::add_file(const std::string& folder, FileSeed seed) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string made =
      new_creation_locked(folder, seed.family.value_or(""), seed.name, seed.tool, seed.created_at, seed.tool_file_type,
                          seed.status, seed.extension, bytes_of(std::move(seed.content)), seed.extra_item);
  if (!seed.identifier) return made;
  // The new creation was just appended and the lock is still held, so back() is that one.
  json& creation = creations_.back().creation;
  creation["identifier"] = *seed.identifier;
  // Both URLs carry the identifier, so they have to be rebuilt with it. Encoding keeps one with a
  // "/" inside a single path segment, which split_target() decodes again. The numeric id and the
  // file reference keep their generated values.
  const std::string segment = percent_encode(*seed.identifier, PercentEncodeSet::Component);
  creation["webUrl"] = fmt::format("https://{}/app/creations/{}", web_host_, segment);
  creation["url"] = fmt::format("https://{}/media/{}.{}", media_host_, segment, seed.extension);
  return *seed.identifier;
}

// The text is sent back verbatim with status 200 and is not parsed, so a test can serve any body,
// malformed JSON included.
void ProductServer::set_project_tags(const std::string& project, std::string body) {
  std::lock_guard<std::mutex> lock(mutex_);
  project_tags_[project] = std::move(body);
}

void ProductServer::set_naming_convention(const std::string& project, json config) {
  std::lock_guard<std::mutex> lock(mutex_);
  naming_[project] = std::move(config);
}

// Counts entries of the answer, markers for empty folders included. A tree with exactly this many
// passes; one more gets 422.
void ProductServer::set_snapshot_limit(std::size_t items) {
  std::lock_guard<std::mutex> lock(mutex_);
  snapshot_limit_ = items;
}

// From now on the paths under the API need this cookie. Uploads, media, avatars, audit posts and
// error reports are answered before the check, and so is whatever the front handler takes.
void ProductServer::require_session_cookie(std::string value) {
  std::lock_guard<std::mutex> lock(mutex_);
  session_cookie_ = std::move(value);
}

void ProductServer::set_verify_user_data(nlohmann::json user) {
  std::lock_guard<std::mutex> lock(mutex_);
  verify_user_ = std::move(user);
}

void ProductServer::set_wallet(nlohmann::json wallet) {
  std::lock_guard<std::mutex> lock(mutex_);
  wallet_ = std::move(wallet);
}

// The answer is built once and copied out for each request. Adding the same name again replaces
// it, whether it was an image or a redirect.
void ProductServer::add_avatar(const std::string& name, std::string content_type, std::string bytes) {
  Reply reply = Reply::text(200, std::move(bytes));
  reply.content_type = std::move(content_type);
  std::lock_guard<std::mutex> lock(mutex_);
  avatars_.insert_or_assign(name, std::move(reply));
}

void ProductServer::add_avatar_redirect(const std::string& name, std::string location) {
  std::lock_guard<std::mutex> lock(mutex_);
  avatars_.insert_or_assign(name, Reply::redirect(302, std::move(location)));
}

void ProductServer::set_audit_status(int status) {
  std::lock_guard<std::mutex> lock(mutex_);
  audit_status_ = status;
}

// Takes effect for videos uploaded after the call; those already stored keep the count they were
// given.
void ProductServer::set_family_lookups_before_visible(int lookups) {
  std::lock_guard<std::mutex> lock(mutex_);
  family_delay_ = lookups;
}

// Scripted at the server, ahead of the fallback, so neither the front handler nor the model sees
// these requests and no state changes. api_path is what follows the API prefix.
void ProductServer::script(const std::string& method, const std::string& api_path, Reply reply, int count) {
  server_.script(method, std::string(kApiPrefix) + api_path, std::move(reply), count);
}

// Compares the decoded path without its query, so requests for different pages of a listing all
// count. Scripted answers count too, as the server records every request.
std::vector<RecordedRequest> ProductServer::requests_to(std::string_view api_path) const {
  std::vector<RecordedRequest> out;
  const std::string full = std::string(kApiPrefix) + std::string(api_path);
  // requests() returns a copy, which is why its elements can be moved out without emptying the
  // server's own record.
  for (RecordedRequest& request : server_.requests()) {
    if (request.path == full) out.push_back(std::move(request));
  }
  return out;
}

std::vector<json> ProductServer::download_registrations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return registrations_;
}

std::size_t ProductServer::download_registration_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return registrations_.size();
}

// The hook runs on the server's thread without mutex_ and before the bytes are stored. It may
// therefore block or call this object, and while it runs the upload still counts as missing.
void ProductServer::set_upload_hook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  upload_hook_ = std::move(hook);
}

void ProductServer::set_upload_body_hook(std::function<void(const std::string& bytes)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  upload_body_hook_ = std::move(hook);
}

// nullopt covers both a path that was never handed out and one whose bytes have not arrived yet.
std::optional<std::string> ProductServer::uploaded_bytes(const std::string& temporal_path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = uploads_.find(temporal_path);
  if (it == uploads_.end() || !it->second.stored) return std::nullopt;
  return *it->second.bytes;
}

// Releases this object's hold on the contents but keeps the entries. Uploads stay marked as
// stored, so the verify request still reports them and files can still be created from them, with
// empty content.
void ProductServer::drop_stored_bytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [path, upload] : uploads_) upload.bytes = bytes_of({});
  for (StoredCreation& stored : creations_) stored.content = bytes_of({});
}

std::optional<json> ProductServer::creation(const std::string& identifier) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const StoredCreation& stored : creations_) {
    if (stored.creation["identifier"] == identifier) return stored.creation;
  }
  return std::nullopt;
}

std::vector<json> ProductServer::folder_files(const std::string& folder) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<json> files;
  // Collected in order of addition; the reversal and the stable sort below rely on it. For A then
  // B with equal times, the reversal gives B, A and the stable sort leaves them so.
  for (const StoredCreation& stored : creations_) {
    if (stored.folder == folder) files.push_back(file_item_locked(stored));
  }
  // Newest first; equal times keep the newer addition first.
  std::reverse(files.begin(), files.end());
  std::stable_sort(files.begin(), files.end(), [](const json& a, const json& b) {
    // Times are compared as text, which matches their order in time as long as they share one
    // fixed-width format, such as "2026-01-01T00:00:00.000000Z".
    return a["created_at"].get<std::string>() > b["created_at"].get<std::string>();
  });
  return files;
}

// Looks the identifier up through an index of positions that nobody has to keep up to date. Each
// hit is checked against the creation it points to, and a failed lookup rebuilds the index once
// and tries again. The pointer is valid while the caller holds mutex_ and creations_ does not
// change.
ProductServer::StoredCreation* ProductServer::find_creation_locked(const std::string& identifier) {
  const auto at = [&]() -> StoredCreation* {
    auto found = creation_index_.find(identifier);
    // After a removal an index entry may lie past the end or on another file. With a, b, c stored
    // and a deleted, c is still indexed at 2 while the size is 2, and b at 1 now finds c; both
    // cases count as a miss.
    if (found == creation_index_.end() || found->second >= creations_.size()) return nullptr;
    StoredCreation& stored = creations_[found->second];
    return stored.creation["identifier"] == identifier ? &stored : nullptr;
  };
  if (StoredCreation* stored = at()) return stored;
  // Stale after an addition, a removal or a change of identifier: built again.
  creation_index_.clear();
  for (std::size_t i = 0; i < creations_.size(); ++i) {
    const json& id = creations_[i].creation["identifier"];
    // A loaded creation may lack an identifier, and such an entry is passed over. emplace keeps
    // the first position of a duplicate, in line with the loops elsewhere that stop at the first
    // match.
    if (id.is_string()) creation_index_.emplace(id.get<std::string>(), i);
  }
  return at();
}

// Sorts just times and positions, and builds the JSON of the requested page alone, so a large
// folder costs little per page. The caller must not hold mutex_, as this takes it. The order has
// to agree with folder_files().
Reply ProductServer::folder_files_page(const std::string& folder, const Query& query) {
  const std::optional<std::string> start = query_value(query, "creation_date_start");
  // Values out of range are pulled in, not refused: per_page=0 becomes 1 and 900 becomes 500, and
  // page=0 becomes 1.
  const std::uint64_t per_page = std::clamp<std::uint64_t>(query_number(query, "per_page", 50), 1, 500);
  const std::uint64_t page = std::max<std::uint64_t>(query_number(query, "page", 1), 1);
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::pair<std::string, std::size_t>> chosen;  // created_at, position
  for (std::size_t i = 0; i < creations_.size(); ++i) {
    const StoredCreation& stored = creations_[i];
    if (stored.folder != folder) continue;
    std::string created = stored.creation["created_at"].get<std::string>();
    // The start is inclusive: a file created at exactly that time stays in.
    if (start && created < *start) continue;
    chosen.emplace_back(std::move(created), i);
  }
  // Newest first; equal times keep the newer addition first.
  std::sort(chosen.begin(), chosen.end(),
            [](const auto& a, const auto& b) { return a.first != b.first ? a.first > b.first : a.second > b.second; });
  const std::uint64_t total = chosen.size();
  // Rounds up, and an empty folder still has one page: 120 files at 50 per page give (120 + 49) /
  // 50 = 3.
  const std::uint64_t last_page = std::max<std::uint64_t>(1, (total + per_page - 1) / per_page);
  json data = json::array();
  // Page 3 of 120 files at 50 per page covers positions 100 to 119. A page past the end gives an
  // empty list with status 200.
  for (std::uint64_t i = (page - 1) * per_page; i < total && i < page * per_page; ++i) {
    data.push_back(file_item_locked(creations_[chosen[i].second]));
  }
  return json_reply(
      200, {{"data", std::move(data)},
            {"meta",
             {{"pagination",
               {{"total", total}, {"per_page", per_page}, {"current_page", page}, {"last_page", last_page}}}}}});
}

std::vector<std::string> ProductServer::folder_contents(const std::string& folder) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> contents;
  for (const StoredCreation& stored : creations_) {
    if (stored.folder == folder) contents.push_back(*stored.content);
  }
  return contents;
}

// Builds the record and appends it, under a held mutex_. Callers rely on it being the last
// element, to patch it through creations_.back(). Where name or tool_file_type also occurs in
// extra, the value from extra wins inside the item.
std::string ProductServer::new_creation_locked(const std::string& folder, const std::string& family,
                                               const std::string& name, const std::string& tool,
                                               const std::string& created_at, const std::string& type,
                                               const std::string& status, const std::string& extension, Bytes content,
                                               const json& extra) {
  // The counter is shared with upload tokens, so numbers are unique but can have gaps. Number 7
  // gives the identifier "cr7x" and the reference "file-7".
  const std::int64_t id = next_id_++;
  const std::string identifier = fmt::format("cr{}x", id);
  StoredCreation stored;
  stored.creation = {{"id", id},
                     {"identifier", identifier},
                     {"tool", tool},
                     {"status", status},
                     {"created_at", created_at},
                     {"webUrl", fmt::format("https://{}/app/creations/{}", web_host_, identifier)},
                     {"url", fmt::format("https://{}/media/{}.{}", media_host_, identifier, extension)},
                     {"metadata", {{"name", name}, {"family", family}}},
                     {"user_tags", json::array()}};
  stored.folder = folder;
  stored.family = family;
  stored.file_reference = fmt::format("file-{}", id);
  stored.content = std::move(content);
  stored.extension = extension;
  json item = {{"name", name}, {"tool_file_type", type}};
  for (auto it = extra.begin(); it != extra.end(); ++it) item[it.key()] = it.value();
  stored.creation["metadata"]["item"] = item;
  creations_.push_back(std::move(stored));
  return identifier;
}

// Turns a stored creation into a listing entry: the item's fields move up to the top level, and
// the creation is nested without its metadata. Reading through a const object does not add missing
// keys, so the creation must already have metadata.item, created_at and url.
json ProductServer::file_item_locked(const StoredCreation& stored) const {
  const json& item = stored.creation["metadata"]["item"];
  json file = {{"reference", stored.file_reference},
               {"name", item.value("name", "")},
               {"created_at", stored.creation["created_at"]},
               {"creation", stored.creation},
               {"download_url", nullptr},
               {"url", stored.creation["url"]},
               {"tool_file_type", item.value("tool_file_type", "image")},
               {"user_tags", json::array()},
               {"reactions", json::array()}};
  // Erases from the copy inside the entry; the stored creation keeps its metadata.
  file["creation"].erase("metadata");
  for (auto it = item.begin(); it != item.end(); ++it) {
    // These two were set above with defaults for when they are absent. Other item fields may
    // replace a default entry, such as user_tags.
    if (it.key() != "name" && it.key() != "tool_file_type") file[it.key()] = it.value();
  }
  return file;
}

bool ProductServer::folder_exists_locked(const std::string& reference) const {
  return std::any_of(folders_.begin(), folders_.end(), [&](const Folder& f) { return f.reference == reference; });
}

// A project holds files of its own, as a folder does.
bool ProductServer::holds_files_locked(const std::string& reference) const {
  return folder_exists_locked(reference) ||
         std::any_of(projects_.begin(), projects_.end(), [&](const auto& entry) { return entry.first == reference; });
}

// Cuts one page out of a finished list, with the same limits and rounding as folder_files_page().
// It does not lock, so it can be called with or without mutex_ held.
Reply ProductServer::list_page(const std::vector<json>& items, const Query& query, bool with_meta) const {
  const std::uint64_t per_page = std::clamp<std::uint64_t>(query_number(query, "per_page", 50), 1, 500);
  const std::uint64_t page = std::max<std::uint64_t>(query_number(query, "page", 1), 1);
  const std::uint64_t total = items.size();
  const std::uint64_t last_page = std::max<std::uint64_t>(1, (total + per_page - 1) / per_page);
  json data = json::array();
  for (std::uint64_t i = (page - 1) * per_page; i < total && i < page * per_page; ++i) data.push_back(items[i]);
  json body = {{"data", std::move(data)}};
  if (with_meta) {
    body["meta"] = {
        {"pagination", {{"total", total}, {"per_page", per_page}, {"current_page", page}, {"last_page", last_page}}}};
  }
  return json_reply(200, body);
}

// Lists the files below each requested root, with their folder path. An unknown root fails the
// whole request with 404, and a root given twice is listed twice. For root R holding A, which
// holds B, the paths are none for R, "A" and "A/B". Folder parents must not form a cycle, or the
// walk would not end.
Reply ProductServer::snapshot(const Query& query, bool identifiers) const {
  std::lock_guard<std::mutex> lock(mutex_);
  json items = json::array();
  for (const auto& [key, root] : query) {
    if (key != "folder_references[]") continue;
    if (!holds_files_locked(root)) return not_found();
    // Breadth-first over the tree, paths relative to the root.
    std::vector<std::pair<std::string, std::string>> pending = {{root, ""}};
    // The list grows while it is walked, so it is read by index; an iterator would be invalidated
    // by the additions below.
    for (std::size_t next = 0; next < pending.size(); ++next) {
      // A copy on purpose: emplace_back below can reallocate pending, and a reference into it
      // would then dangle while both values are still in use.
      const auto [reference, path] = pending[next];
      bool any_file = false;
      for (const StoredCreation& stored : creations_) {
        if (stored.folder != reference) continue;
        any_file = true;
        json item = {{"external_id", stored.creation["id"]}};
        if (identifiers) item["identifier"] = stored.creation["identifier"];
        if (!path.empty()) item["relative_path"] = path;
        items.push_back(std::move(item));
      }
      // Empty means no files directly inside; a folder with nothing but subfolders gets the marker
      // as well. The root has no path and gets none.
      if (!any_file && !path.empty()) items.push_back({{"empty_folder", true}, {"relative_path", path}});
      for (const Folder& folder : folders_) {
        if (folder.parent == reference) {
          pending.emplace_back(folder.reference, path.empty() ? folder.name : path + "/" + folder.name);
        }
      }
    }
  }
  if (items.size() > snapshot_limit_) {
    return json_reply(422, {{"message", "This folder tree is too large to snapshot."}});
  }
  return json_reply(200, {{"data", std::move(items)}});
}

// The next media requests wait until this many are in progress together, then all go on. It works
// once: the hold is gone after it is met, so call it again for another round. Zero means no hold.
void ProductServer::hold_media_until(int waiting) {
  std::lock_guard<std::mutex> lock(media_mutex_);
  media_hold_until_ = waiting;
}

void ProductServer::release_media() {
  std::lock_guard<std::mutex> lock(media_mutex_);
  media_hold_until_ = 0;
  media_wake_.notify_all();
}

// The highest count reached so far. It does not fall when downloads finish, so it can be read
// after the fact to see how far a client ran them in parallel.
int ProductServer::most_media_in_flight() const {
  std::lock_guard<std::mutex> lock(media_mutex_);
  return media_most_;
}

// Waits out a hold, then looks the file up by "identifier.extension". The two mutexes are taken
// one after the other and never together here, so a held download leaves the model free and no
// lock order arises.
Reply ProductServer::media(const std::string& file_name) {
  {
    std::unique_lock<std::mutex> lock(media_mutex_);
    ++media_in_flight_;
    media_most_ = std::max(media_most_, media_in_flight_);
    if (media_hold_until_ > 0) {
      // With a hold of 3, the first two requests wait. The third brings the count to 3, clears the
      // hold and wakes them.
      if (media_in_flight_ >= media_hold_until_) {
        media_hold_until_ = 0;
        media_wake_.notify_all();
      } else {
        // Waiting gives up the lock, so others can get in and be counted. The condition guards
        // against spurious wake-ups, and after 20 seconds the request goes on regardless and lifts
        // the hold, so a client that sends fewer requests at once is slowed but not stuck.
        media_wake_.wait_for(lock, std::chrono::seconds(20), [&] { return media_hold_until_ == 0; });
        media_hold_until_ = 0;
      }
    }
  }
  Reply reply = Reply::text(404, "not found");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const StoredCreation* found = nullptr;
    // Splits at the last dot: "cr7x.png" is looked up as "cr7x" and then checked for "png". For
    // "cr7x.tar.gz" this tries "cr7x.tar", finds nothing, and the loop below compares whole names.
    if (const std::size_t dot = file_name.rfind('.'); dot != std::string::npos) {
      found = find_creation_locked(file_name.substr(0, dot));
      if (found != nullptr && found->extension != file_name.substr(dot + 1)) found = nullptr;
    }
    // An identifier or extension with a dot of its own.
    for (std::size_t i = 0; found == nullptr && i < creations_.size(); ++i) {
      const StoredCreation& stored = creations_[i];
      if (fmt::format("{}.{}", stored.creation["identifier"].get<std::string>(), stored.extension) == file_name) {
        found = &stored;
      }
    }
    if (found != nullptr) {
      reply = Reply::text(200, *found->content);
      reply.content_type = "application/octet-stream";
    }
  }
  std::lock_guard<std::mutex> lock(media_mutex_);
  // The count covers the wait and the building of the answer. The body goes out after the return
  // and is not included.
  --media_in_flight_;
  return reply;
}

// The front handler is copied and then called without the lock, so it may use this object's
// methods or block. An empty result from it passes the request on to the model.
Reply ProductServer::handle(const RecordedRequest& request) {
  FrontHandler front;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    front = front_;
  }
  if (front) {
    if (auto reply = front(request)) return std::move(*reply);
  }
  return model_answer(request);
}

Reply ProductServer::model_answer(const RecordedRequest& request) {
  std::vector<std::string> segments;
  Query query;
  split_target(request.target, segments, query);

  // At least three segments and not exactly three, since the usual final slash adds an empty
  // fourth.
  if (request.method == "POST" && segments.size() >= 3 && segments[0] == "api" && segments[2] == "envelope") {
    auto report = parse_sentry_envelope(request);
    if (!report || !report->well_formed) return json_reply(400, {{"detail", "invalid envelope"}});
    return json_reply(200, {{"id", report->envelope_header.value("event_id", "")}});
  }

  // Upload storage and the media host live on the same server, outside the API.
  if (segments.size() == 3 && segments[0] == "storage" && segments[1] == "uploads" && request.method == "PUT") {
    std::function<void()> hook;
    std::function<void(const std::string&)> body_hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      hook = upload_hook_;
      body_hook = upload_body_hook_;
    }
    // Both hooks run before the lock is taken again and before anything is stored, even for an
    // unknown upload.
    if (hook) hook();
    if (body_hook) body_hook(request.body);
    std::lock_guard<std::mutex> lock(mutex_);
    // Must be built the same way as the path handed out with the upload URL, as it is the key in
    // uploads_.
    const std::string path = "tmp/" + segments[2];
    auto it = uploads_.find(path);
    // A token that was never handed out is refused like a bad signature at a storage service. A
    // second PUT to a known one replaces its bytes.
    if (it == uploads_.end()) return Reply::text(403, "<Error><Code>AccessDenied</Code></Error>");
    it->second.bytes = bytes_of(request.body);
    it->second.stored = true;
    return Reply::text(200, "");
  }
  if (segments.size() == 2 && segments[0] == "media" && request.method == "GET") return media(segments[1]);
  if (segments.size() == 2 && segments[0] == "avatars" && request.method == "GET") {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = avatars_.find(segments[1]);
    return it == avatars_.end() ? Reply::text(404, "not found") : it->second;
  }
  // The audit collector sits at the origin, outside the API.
  if (segments.size() == 2 && segments[0] == "aud" && segments[1] == "collect" && request.method == "POST") {
    std::lock_guard<std::mutex> lock(mutex_);
    return Reply::text(audit_status_, "");
  }
  if (segments.size() < 2 || segments[0] != "app" || segments[1] != "api") return not_found();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Without a required cookie the API is open to any request.
    if (session_cookie_ && !has_session_cookie(request, *session_cookie_)) {
      return json_reply(401, {{"message", "Unauthenticated."}});
    }
  }
  // Routes are matched without the "app" and "api" segments: "/app/api/creations/cr7x" arrives as
  // "creations", "cr7x".
  return handle_api(request, std::vector<std::string>(segments.begin() + 2, segments.end()), query);
}

// Tries the routes in turn by method, segment count and fixed segments, and answers 404 when none
// fits. Order matters where patterns overlap. Each branch takes mutex_ for itself, because some of
// the helpers it calls lock it too.
Reply ProductServer::handle_api(const RecordedRequest& request, const std::vector<std::string>& s, const Query& query) {
  const std::string& method = request.method;
  const std::size_t n = s.size();
  json body;
  if (!request.body.empty()) {
    // Parsing without exceptions turns bad JSON into a discarded value, answered here with 400
    // whatever the route. With no body at all, body stays null, so branches check is_object()
    // before reading fields.
    body = json::parse(request.body, nullptr, false);
    if (body.is_discarded()) return json_reply(400, {{"message", "The body is not JSON."}});
  }

  if (method == "GET" && n == 1 && s[0] == "wallet") {
    std::lock_guard<std::mutex> lock(mutex_);
    return json_reply(200, wallet_);
  }

  // GET /auth/verify: the session gate above already refused a missing cookie.
  if (method == "GET" && n == 2 && s[0] == "auth" && s[1] == "verify") {
    std::lock_guard<std::mutex> lock(mutex_);
    // With no cookie configured nobody counts as signed in, so this route answers 401 while the
    // rest of the API stays open.
    if (!session_cookie_) return json_reply(401, {{"message", "Unauthenticated."}});
    return json_reply(200, {{"userData", verify_user_}});
  }

  // GET /projects/folders/projects
  if (method == "GET" && n == 3 && s[0] == "projects" && s[1] == "folders" && s[2] == "projects") {
    std::vector<json> items;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& [reference, name] : projects_) items.push_back({{"reference", reference}, {"name", name}});
    }
    return list_page(items, query, true);
  }
  // GET /projects/folders/{ref}: a folder's or a project's name
  if (method == "GET" && n == 3 && s[0] == "projects" && s[1] == "folders") {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Folder& folder : folders_) {
      if (folder.reference == s[2]) return json_reply(200, {{"data", {{"name", folder.name}}}});
    }
    for (const auto& [reference, name] : projects_) {
      if (reference == s[2]) return json_reply(200, {{"data", {{"name", name}}}});
    }
    return not_found();
  }
  // GET /projects/folders/{ref}/folders and /projects/folders/{ref}/files
  if (method == "GET" && n == 4 && s[0] == "projects" && s[1] == "folders" && (s[3] == "folders" || s[3] == "files")) {
    const std::string& reference = s[2];
    if (s[3] == "folders") {
      std::vector<json> items;
      std::lock_guard<std::mutex> lock(mutex_);
      bool known = folder_exists_locked(reference);
      for (const auto& project : projects_) known = known || project.first == reference;
      if (!known) return not_found();
      for (const Folder& folder : folders_) {
        if (folder.parent == reference) {
          items.push_back(
              {{"reference", folder.reference}, {"name", folder.name}, {"project_reference", folder.project}});
        }
      }
      return list_page(items, query, true);
    }
    {
      // This lock ends with its block because folder_files_page() takes mutex_ again, and locking
      // a std::mutex twice on one thread is undefined.
      std::lock_guard<std::mutex> lock(mutex_);
      if (!holds_files_locked(reference)) return not_found();
    }
    return folder_files_page(reference, query);
  }
  // GET /projects/bulk/folders/files/{identifiers|external-ids}/recursive
  if (method == "GET" && n == 6 && s[0] == "projects" && s[1] == "bulk" && s[2] == "folders" && s[3] == "files" &&
      s[5] == "recursive" && (s[4] == "identifiers" || s[4] == "external-ids")) {
    return snapshot(query, s[4] == "identifiers");
  }
  // GET /projects/{P}/tags
  if (method == "GET" && n == 3 && s[0] == "projects" && s[2] == "tags") {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = project_tags_.find(s[1]);
    // A project without tags set gets an empty list, not a 404, even if the project is unknown.
    return Reply::json(200, it == project_tags_.end() ? std::string(R"({"data":[]})") : it->second);
  }
  // GET /projects/{P}/naming-convention/effective
  if (method == "GET" && n == 4 && s[0] == "projects" && s[2] == "naming-convention" && s[3] == "effective") {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = naming_.find(s[1]);
    const json config = it == naming_.end() ? json::object() : it->second;
    return json_reply(200, {{"data", {{"naming_convention", {{"config", config}}}}}});
  }
  // PUT /projects/bulk/folders/{F}/move-to
  if (method == "PUT" && n == 5 && s[0] == "projects" && s[1] == "bulk" && s[2] == "folders" && s[4] == "move-to") {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!holds_files_locked(s[3])) return not_found();
    if (!body.is_object() || !body.contains("files_external_ids") || !body["files_external_ids"].is_array()) {
      return json_reply(422, {{"message", "files_external_ids is required."}});
    }
    // Files are moved as the loop goes, so those before an unknown id have moved by the time 422
    // is returned. Ids are compared as JSON values: the number 7 matches id 7, the string "7" does
    // not.
    for (const json& id : body["files_external_ids"]) {
      auto it = std::find_if(creations_.begin(), creations_.end(),
                             [&](const StoredCreation& c) { return c.creation["id"] == id; });
      if (it == creations_.end()) return json_reply(422, {{"message", "Unknown creation."}});
      it->folder = s[3];
    }
    return json_reply(200, {{"moved", body["files_external_ids"].size()}});
  }
  // POST /temporal-upload-url and /temporal-upload-url/verify
  if (method == "POST" && n >= 1 && s[0] == "temporal-upload-url") {
    std::lock_guard<std::mutex> lock(mutex_);
    if (n == 1) {
      // Counter value 12 gives token "up12", path "tmp/up12" and a URL ending in
      // "/storage/uploads/up12". The client sends the bytes to the URL and names the path in later
      // requests.
      const std::string token = fmt::format("up{}", next_id_++);
      const std::string path = "tmp/" + token;
      uploads_[path] = Upload{};
      // The URL repeats the host the client asked for, port included, so the upload reaches this
      // server by the same way the request did.
      const std::string host = request.header("Host").value_or(std::string(kApiHost));
      return json_reply(200,
                        {{"upload_url", fmt::format("https://{}/storage/uploads/{}?X-Signature=stand-in", host, token)},
                         {"path", path}});
    }
    if (n == 2 && s[1] == "verify") {
      // A missing or malformed path becomes an empty string, which matches no upload, as keys
      // start with "tmp/". The answer is then exists: false, not an error.
      const std::string path = body.is_object() ? body.value("path", "") : "";
      auto it = uploads_.find(path);
      return json_reply(200, {{"exists", it != uploads_.end() && it->second.stored}});
    }
  }
  // POST /creations (image uploads) and /creations/download (registrations)
  if (method == "POST" && n == 1 && s[0] == "creations") {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string path = body.is_object() ? body.value("temporal_path", "") : "";
    auto upload = uploads_.find(path);
    // Having a URL is not enough: the bytes must have been PUT. This check also proves body is an
    // object, since anything else leaves path empty and ends here; value() on body below would
    // throw for other types.
    if (upload == uploads_.end() || !upload->second.stored) {
      return json_reply(422, {{"message", "The temporal upload does not exist."}});
    }
    const std::string name =
        body.contains("metadata") && body["metadata"].is_object() ? body["metadata"].value("name", "upload") : "upload";
    // The file starts in no folder and shows up in listings after a move-to request. Uploads share
    // one fixed creation time, so among themselves they are ordered by addition.
    const std::string identifier = new_creation_locked("", body.value("family", ""), name, body.value("tool", "upload"),
                                                       "2026-01-01T00:00:00.000000Z", "image", "completed", "png",
                                                       upload->second.bytes, json::object());
    for (const StoredCreation& stored : creations_) {
      if (stored.creation["identifier"] == identifier) return json_reply(200, stored.creation);
    }
  }
  if (method == "POST" && n == 2 && s[0] == "creations" && s[1] == "download") {
    std::lock_guard<std::mutex> lock(mutex_);
    // Kept as parsed, in order of arrival and without checks, for the test to examine. A request
    // without a body is recorded as null.
    registrations_.push_back(body);
    return json_reply(200, json::object());
  }
  // POST /video/upload/video
  if (method == "POST" && n == 3 && s[0] == "video" && s[1] == "upload" && s[2] == "video") {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string path = body.is_object() ? body.value("temporal_path", "") : "";
    auto upload = uploads_.find(path);
    if (upload == uploads_.end() || !upload->second.stored) {
      return json_reply(422, {{"message", "The temporal upload does not exist."}});
    }
    const std::string identifier = new_creation_locked(
        "", body.value("family", ""), body.value("original_name", "video"), "upload", "2026-01-01T00:00:00.000000Z",
        "video", "completed", "mp4", upload->second.bytes, json::object());
    // The answer gives no identifier, so a client finds the video by asking for its family. This
    // count makes the first such lookups miss it, as if it were still being processed.
    creations_.back().hidden_lookups = family_delay_;
    return json_reply(200, {{"queued", true}});
  }
  // GET /creations/{sqid}/media and /creations/{family}
  if (method == "GET" && n == 3 && s[0] == "creations" && s[2] == "media") {
    std::lock_guard<std::mutex> lock(mutex_);
    // The URL built here has to name the stored extension, because media() compares it. The part
    // after "?" plays no role in finding the file.
    if (const StoredCreation* stored = find_creation_locked(s[1])) {
      const std::string name = stored->creation["metadata"]["item"].value("name", "creation");
      return json_reply(200, {{"url", fmt::format("https://{}/media/{}.{}?download={}.{}&exp=4102444800", media_host_,
                                                  percent_encode(s[1], PercentEncodeSet::Component), stored->extension,
                                                  name, stored->extension)}});
    }
    return json_reply(404, {{"message", "No downloadable media for this creation."}});
  }
  if (method == "GET" && n == 2 && s[0] == "creations") {
    std::lock_guard<std::mutex> lock(mutex_);
    json data = json::array();
    for (StoredCreation& stored : creations_) {
      // Files without a family are never listed, even if the requested family is empty.
      if (stored.family.empty() || stored.family != s[1]) continue;
      // Each lookup of the family uses up one count. With 2, the first and second answers leave
      // the file out and the third shows it. An unknown family gives an empty list with 200.
      if (stored.hidden_lookups > 0) {
        --stored.hidden_lookups;
        continue;
      }
      data.push_back(stored.creation);
    }
    return json_reply(200, {{"data", std::move(data)}});
  }
  return not_found();
}

}  // namespace tessaran::testing

namespace tessaran::testing {

// The usual form of a Sentry DSN, from which a client derives the path "/api/{project}/envelope/"
// that model_answer() accepts.
std::string ProductServer::sentry_dsn(std::string_view project) const {
  return fmt::format("https://{}@{}/{}", kSentryPublicKey, kSentryHost, project);
}

// The path ends in a slash, as clients send it. Reports answered this way still appear in
// sentry_reports(), because that reads the record of requests.
void ProductServer::script_sentry(Reply reply, int count, std::string_view project) {
  server_.script("POST", fmt::format("/api/{}/envelope/", project), std::move(reply), count);
}

// Reads an envelope: a header line, then for each item a header line and its payload. nullopt
// means the path is not an envelope's. A malformed body still gives a report, with well_formed
// unset and the items read up to the fault, so a test can see what was sent.
std::optional<ProductServer::SentryReport> ProductServer::parse_sentry_envelope(const RecordedRequest& request) {
  std::vector<std::string> segments;
  Query query;
  split_target(request.target, segments, query);
  // "/api/{project}/envelope/": the final slash may leave an empty last segment.
  if (!segments.empty() && segments.back().empty()) segments.pop_back();
  if (segments.size() != 3 || segments[0] != "api" || segments[2] != "envelope") return std::nullopt;
  SentryReport report;
  report.request = request;
  report.project = segments[1];
  const std::string_view body = request.body;
  std::size_t at = body.find('\n');
  if (at == std::string_view::npos) return report;
  report.envelope_header = json::parse(body.substr(0, at), nullptr, false);
  if (report.envelope_header.is_discarded()) return report;
  ++at;
  while (at < body.size()) {
    const std::size_t end = body.find('\n', at);
    // An item header must end in a newline, even when its payload is empty.
    if (end == std::string_view::npos) return report;
    EnvelopeItem item;
    item.header = json::parse(body.substr(at, end - at), nullptr, false);
    if (item.header.is_discarded() || !item.header.is_object()) return report;
    // Without a length the item ends at its newline (or with the body), as the service reads it.
    std::size_t length = 0;
    // A stated length lets a payload contain newlines: after {"length":5} the next five bytes are
    // taken whatever they are, so "ab\ncd" is one payload.
    if (item.header.contains("length")) {
      length = item.header["length"].get<std::size_t>();
    } else {
      const std::size_t newline = body.find('\n', end + 1);
      length = (newline == std::string_view::npos ? body.size() : newline) - (end + 1);
    }
    // A payload that claims more bytes than remain means the envelope was cut short.
    if (end + 1 + length > body.size()) return report;
    item.payload = std::string(body.substr(end + 1, length));
    at = end + 1 + length;
    if (at < body.size()) {
      // A newline has to separate a payload from the next item; after the last one it may be
      // missing. Any other byte means the stated length was wrong.
      if (body[at] != '\n') return report;
      ++at;
    }
    report.items.push_back(std::move(item));
  }
  // Reached only when the whole body was consumed. An envelope with a header line and no items
  // counts as well formed.
  report.well_formed = true;
  return report;
}

// Parsed afresh from the server's record on each call, in order of arrival. Clearing that record
// clears these too, and reports answered with a scripted fault are included.
std::vector<ProductServer::SentryReport> ProductServer::sentry_reports() const {
  std::vector<SentryReport> out;
  for (const RecordedRequest& request : server_.requests()) {
    if (request.method != "POST") continue;
    if (auto report = parse_sentry_envelope(request)) out.push_back(std::move(*report));
  }
  return out;
}

}  // namespace tessaran::testing
