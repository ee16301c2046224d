/*
 * Asks the product API for projects, folders and tags, and works out how large a selection would
 * be to sync. The four functions that take the app start with `enabled_engine`, so with sync off
 * they fail before sending a request, and API errors come back as message text. Tag replies pass
 * through strict readers, which refuse a wrong type, wrapped by a tolerant decoder that falls back
 * to other shapes and finally to an empty vocabulary. A size estimate joins two sources: counts
 * from remote snapshots and the average size of finished downloads in the local ledger. Counts
 * saturate instead of wrapping, and an unknown size stays apart from a size of zero.
 */
#include "sync/commands/remote_lists.h"

#include <algorithm>
#include <array>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "base/log/log.h"
#include "product_api/product_api.h"
#include "sync/commands/link_ops.h"
#include "sync/reconcile/down_entry_ops.h"

namespace tessaran::sync {

namespace {

using nlohmann::json;
using product_api::SyncError;

// One budget shared by recursive and flat references, with the recursive ones served first.
constexpr std::size_t kMaxEstimateReferences = 25;
constexpr std::int64_t kMinDownloadsForAverage = 20;

// The JSON library stores a non-negative parsed integer as unsigned, so 9223372036854775808 would
// turn negative in the conversion below; it is refused instead. A number written as 5.0 is a float
// to the library and is refused too.
Result<std::int64_t> read_id(const json& value) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
      return fail("`id` is beyond the signed 64-bit range");
    }
    return value.get<std::int64_t>();
  }
  return fail(fmt::format("`id` must be an integer, not {}", value.type_name()));
}

Result<std::string> read_text(const json& value, std::string_view field) {
  if (!value.is_string()) return fail(fmt::format("`{}` must be a text, not {}", field, value.type_name()));
  return value.get<std::string>();
}

Result<bool> read_flag(const json& value, std::string_view field) {
  if (!value.is_boolean()) return fail(fmt::format("`{}` must be a boolean, not {}", field, value.type_name()));
  return value.get<bool>();
}

// One bad element fails the whole list, unlike the list branch of `decode_project_tags_reply`,
// which skips it.
Result<std::vector<ProjectTagDef>> read_defs(const json& value, std::string_view field) {
  if (!value.is_array()) return fail(fmt::format("`{}` must be a list, not {}", field, value.type_name()));
  std::vector<ProjectTagDef> out;
  for (const json& element : value) {
    auto def = read_project_tag_def(element);
    if (!def) return fail(def.error());
    out.push_back(std::move(*def));
  }
  return out;
}

// The member under either of its names; both present is a duplicate.
Result<const json*> member(const json& object, std::string_view first, std::string_view second = {}) {
  auto a = object.find(first);
  // An omitted second name is not looked up, so a member whose key is the empty text can't be
  // mistaken for an alias.
  auto b = second.empty() ? object.end() : object.find(second);
  if (a != object.end() && b != object.end()) return fail(fmt::format("duplicate field `{}`", first));
  if (a != object.end()) return &*a;
  if (b != object.end()) return &*b;
  // Absence is a success holding a null pointer. A member that is present with the JSON value null
  // gives a real pointer, so callers can tell the two apart.
  return static_cast<const json*>(nullptr);
}

// An absent member leaves `out` as it was, which is how the struct defaults survive. A JSON null
// is not absent: it reaches `read`, and the readers used here refuse it. Errors name the first
// spelling even when the value was found under the second.
template <class T, class Read>
Result<void> read_field(const json& object, std::string_view first, std::string_view second, T& out, Read read) {
  auto found = member(object, first, second);
  if (!found) return fail(found.error());
  if (*found == nullptr) return {};
  auto value = read(**found, first);
  if (!value) return fail(value.error());
  out = std::move(*value);
  return {};
}

// No path, "", "/", "." and "/./" all count as the root. Only slashes at the ends are stripped, so
// "a/" is still an ordinary entry.
bool is_root(const product_api::SnapshotEntry& item) {
  if (!item.relative_path) return true;
  std::string_view path = *item.relative_path;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path.empty() || path == ".";
}

// Comparing with the maximum minus `b` keeps the test itself from overflowing.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

const product_api::ApiContext& api_of(SyncEngine& engine) { return engine.services.transfer.api; }

// The switch is read once, at the start; turning sync off while a command is running does not stop
// that command here.
Result<SyncEngine*> enabled_engine(const framework::App& app) {
  auto engine = engine_guard_or_error(app);
  if (!engine) return engine;
  if (!(*engine)->sync_enabled.load()) return fail(std::string(kSyncDisabledText));
  return engine;
}

}  // namespace

// The list form is positional: id, name, normalizedName, color, isDefault. Only the id is required
// in either form; whatever is left out keeps its default, and unknown members of an object are
// ignored.
Result<ProjectTagDef> read_project_tag_def(const json& value) {
  ProjectTagDef def;
  if (value.is_array()) {
    if (value.empty()) return fail("a tag needs at least its `id`");
    if (value.size() > 5) return fail(fmt::format("a tag has 5 fields, not {}", value.size()));
    auto id = read_id(value[0]);
    if (!id) return fail(id.error());
    def.id = *id;
    std::array<std::string*, 3> texts = {&def.name, &def.normalized_name, &def.color};
    constexpr std::array<std::string_view, 3> kNames = {"name", "normalizedName", "color"};
    // The second bound lets the list stop early: [7, "Done", "done"] fills the name and normalized
    // name and leaves the color empty.
    for (std::size_t i = 0; i < 3 && i + 1 < value.size(); ++i) {
      auto text = read_text(value[i + 1], kNames[i]);
      if (!text) return fail(text.error());
      *texts[i] = std::move(*text);
    }
    if (value.size() == 5) {
      auto flag = read_flag(value[4], "isDefault");
      if (!flag) return fail(flag.error());
      def.is_default = *flag;
    }
    return def;
  }
  if (!value.is_object()) return fail(fmt::format("a tag must be an object or a list, not {}", value.type_name()));
  auto id = member(value, "id");
  if (!id) return fail(id.error());
  if (*id == nullptr) return fail("missing field `id`");
  auto id_value = read_id(**id);
  if (!id_value) return fail(id_value.error());
  def.id = *id_value;
  if (auto r = read_field(value, "name", {}, def.name, read_text); !r) return fail(r.error());
  if (auto r = read_field(value, "normalizedName", "normalized_name", def.normalized_name, read_text); !r) {
    return fail(r.error());
  }
  if (auto r = read_field(value, "color", {}, def.color, read_text); !r) return fail(r.error());
  if (auto r = read_field(value, "isDefault", "is_default", def.is_default, read_flag); !r) return fail(r.error());
  return def;
}

// Every field is optional, so an empty list, or an object with none of the known names, reads
// successfully as an empty vocabulary with all permissions off.
Result<ProjectTagsVocabulary> read_project_tags_vocabulary(const json& value) {
  ProjectTagsVocabulary out;
  if (value.is_array()) {
    if (value.size() > 5) return fail(fmt::format("a vocabulary has 5 fields, not {}", value.size()));
    if (value.size() > 0) {
      auto defs = read_defs(value[0], "statuses");
      if (!defs) return fail(defs.error());
      out.statuses = std::move(*defs);
    }
    if (value.size() > 1) {
      auto defs = read_defs(value[1], "tags");
      if (!defs) return fail(defs.error());
      out.tags = std::move(*defs);
    }
    std::array<bool*, 3> flags = {&out.can_assign, &out.can_create, &out.can_manage_vocabulary};
    // Places 2 to 4 map to flags 0 to 2; the size check above keeps `i - 2` inside the array.
    for (std::size_t i = 2; i < value.size(); ++i) {
      auto flag = read_flag(value[i], "flag");
      if (!flag) return fail(flag.error());
      *flags[i - 2] = *flag;
    }
    return out;
  }
  if (!value.is_object()) return fail(fmt::format("a vocabulary must be an object, not {}", value.type_name()));
  if (auto r = read_field(value, "statuses", {}, out.statuses, read_defs); !r) return fail(r.error());
  if (auto r = read_field(value, "tags", {}, out.tags, read_defs); !r) return fail(r.error());
  if (auto r = read_field(value, "canAssign", "can_assign", out.can_assign, read_flag); !r) return fail(r.error());
  if (auto r = read_field(value, "canCreate", "can_create", out.can_create, read_flag); !r) return fail(r.error());
  if (auto r = read_field(value, "canManageVocabulary", "can_manage_vocabulary", out.can_manage_vocabulary, read_flag);
      !r) {
    return fail(r.error());
  }
  return out;
}

// Laxer than `read_field`: having both spellings is no error, and a value that isn't a boolean is
// passed over. With "can_assign": 1 and "canAssign": true, the flag becomes true. When neither
// spelling holds a boolean, the flag keeps its current value.
void apply_tag_permission_flags(ProjectTagsVocabulary& vocabulary, const json& object) {
  if (!object.is_object()) return;
  const std::array<std::tuple<std::string_view, std::string_view, bool*>, 3> flags = {
      std::tuple{std::string_view("can_assign"), std::string_view("canAssign"), &vocabulary.can_assign},
      std::tuple{std::string_view("can_create"), std::string_view("canCreate"), &vocabulary.can_create},
      std::tuple{std::string_view("can_manage_vocabulary"), std::string_view("canManageVocabulary"),
                 &vocabulary.can_manage_vocabulary}};
  // The members themselves: a JSON iterator's access reads as a possible null at -O2 once its
  // assertions are compiled out.
  const auto& members = object.get_ref<const json::object_t&>();
  for (const auto& [snake, camel, flag] : flags) {
    for (std::string_view key : {snake, camel}) {
      const auto found = members.find(key);
      if (found != members.end() && found->second.is_boolean()) {
        *flag = found->second.get<bool>();
        break;
      }
    }
  }
}

ProjectTagsVocabulary decode_project_tags_reply(const json& reply) {
  ProjectTagsVocabulary vocabulary;
  const json* data = nullptr;
  if (reply.is_object()) {
    if (auto found = reply.find("data"); found != reply.end()) data = &*found;
  }
  bool taken = false;
  // In the list form the statuses and tags arrive mixed, and `is_default` decides which list an
  // element joins. Unreadable elements and ids of zero or less are dropped one by one.
  if (data != nullptr && data->is_array()) {
    for (const json& element : *data) {
      auto def = read_project_tag_def(element);
      if (!def || def->id <= 0) continue;
      (def->is_default ? vocabulary.statuses : vocabulary.tags).push_back(std::move(*def));
    }
    // Set even if every element was dropped, so an empty list is a valid answer and doesn't
    // trigger the fallback below.
    taken = true;
  } else if (data != nullptr) {
    // A failed read leaves `taken` false. That covers a null `data` as well as an object with one
    // malformed tag.
    if (auto read = read_project_tags_vocabulary(*data)) {
      vocabulary = std::move(*read);
      taken = true;
    }
  }
  // The reply itself may be the vocabulary, without a `data` wrapper. A reply that is a bare list
  // is read here as a positional vocabulary, not as a list of tags.
  if (!taken) {
    auto read = read_project_tags_vocabulary(reply);
    vocabulary = read ? std::move(*read) : ProjectTagsVocabulary{};
  }
  // Flags are applied last because the list form carries none and a failed strict read loses them.
  // The outer object goes first, so `data` wins: can_create true outside and false inside ends as
  // false.
  if (reply.is_object()) {
    apply_tag_permission_flags(vocabulary, reply);
    if (data != nullptr && data->is_object()) apply_tag_permission_flags(vocabulary, *data);
  }
  return vocabulary;
}

// The ordered JSON type keeps the members in the order they are set here. The camelCase names are
// ones `read_project_tags_vocabulary` accepts, so the output can be read back.
nlohmann::ordered_json project_tags_vocabulary_json(const ProjectTagsVocabulary& vocabulary) {
  auto defs = [](const std::vector<ProjectTagDef>& list) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const ProjectTagDef& def : list) {
      nlohmann::ordered_json item;
      item["id"] = def.id;
      item["name"] = def.name;
      item["normalizedName"] = def.normalized_name;
      item["color"] = def.color;
      item["isDefault"] = def.is_default;
      out.push_back(std::move(item));
    }
    return out;
  };
  nlohmann::ordered_json out;
  out["statuses"] = defs(vocabulary.statuses);
  out["tags"] = defs(vocabulary.tags);
  out["canAssign"] = vocabulary.can_assign;
  out["canCreate"] = vocabulary.can_create;
  out["canManageVocabulary"] = vocabulary.can_manage_vocabulary;
  return out;
}

// A folder is counted from the paths that run through it, even if it has no entry of its own:
// "a/x.txt" and "/a/b/y.txt" give one folder, "a", and no files, since both files lie deeper than
// the first level.
SnapshotCounts count_snapshot_items(const std::vector<product_api::SnapshotEntry>& items, bool recursive) {
  SnapshotCounts counts;
  std::set<std::string> names;
  for (const auto& item : items) {
    if (is_root(item)) {
      if (item.is_file) ++counts.files;
      continue;
    }
    if (!recursive) continue;
    // The path is present here, because `is_root` has already claimed entries without one.
    std::string_view path = *item.relative_path;
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const std::size_t slash = path.find('/');
    names.emplace(path.substr(0, slash));
    if (item.is_file && slash == std::string_view::npos) ++counts.files;
  }
  counts.folders = names.size();
  return counts;
}

// A null `bytes` means the size is unknown, while 0 is a real estimate.
nlohmann::ordered_json selection_estimate_json(const SelectionEstimate& estimate) {
  nlohmann::ordered_json out;
  out["files"] = estimate.files;
  out["folders"] = estimate.folders;
  out["truncated"] = estimate.truncated;
  out["bytes"] = estimate.bytes ? nlohmann::ordered_json(*estimate.bytes) : nlohmann::ordered_json(nullptr);
  return out;
}

// Every failure here is logged and answered with no value, so a ledger problem costs the caller
// only the size and not the counts.
std::optional<std::uint64_t> estimate_selection_bytes(SyncEngine& engine, std::uint64_t files) {
  auto ledger = engine.ledger();
  if (!ledger) {
    log::warn(kSyncLogTarget, "sync: the ledger is unavailable for the size estimate: {}", ledger.error());
    return std::nullopt;
  }
  std::int64_t count = 0;
  std::int64_t sum = 0;
  {
    // A walk of every download: on the reader it neither waits for the writer nor holds
    // it from the sync's writes.
    Ledger* reader = engine.ledger_slot.get() == *ledger ? engine.ledger_slot.reader() : nullptr;
    // The reader is used only while the slot still holds the ledger obtained above, and only if
    // there is one; otherwise the query runs on that ledger itself.
    auto conn = sync_ledger_connection(reader != nullptr ? *reader : **ledger);
    if (!conn) {
      log::warn(kSyncLogTarget, "sync: could not read the average downloaded file size: {}", conn.error());
      return std::nullopt;
    }
    // COUNT(size) and SUM(size) both skip rows whose size is NULL, so the average covers the same
    // rows in each. SUM over no rows is NULL, which COALESCE turns into 0 so the column can be
    // read as an integer.
    auto row = sqlite::query_row<std::pair<std::int64_t, std::int64_t>>(
        **conn,
        "SELECT COUNT(size), COALESCE(SUM(size), 0) FROM entries\n"
        "                 WHERE direction = 'down' AND state = 'done'",
        {}, [](const sqlite::Statement& stmt) -> Result<std::pair<std::int64_t, std::int64_t>> {
          auto c = row_get_int(stmt, 0);
          if (!c) return fail(c.error());
          auto s = row_get_int(stmt, 1);
          if (!s) return fail(s.error());
          return std::pair{*c, *s};
        });
    if (!row) {
      log::warn(kSyncLogTarget, "sync: could not read the average downloaded file size: {}",
                fmt::format("Could not average the downloaded file size: {}", row.error()));
      return std::nullopt;
    }
    count = row->first;
    sum = row->second;
  }
  // This also keeps a count of zero away from the division below.
  if (count < kMinDownloadsForAverage) return std::nullopt;
  // A negative sum is raised to 0 first, as the unsigned cast would make it enormous. The division
  // rounds down: 1050 bytes over 20 downloads gives 52, so 3 files are estimated at 156 bytes.
  const std::uint64_t average = static_cast<std::uint64_t>(std::max<std::int64_t>(sum, 0)) / std::uint64_t(count);
  // Checks by division whether the product would overflow; the zero test protects that division.
  if (average != 0 && files > std::numeric_limits<std::uint64_t>::max() / average) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return files * average;
}

Result<json> list_remote_projects_for_sync(const framework::App& app) {
  auto engine = enabled_engine(app);
  if (!engine) return fail(engine.error());
  auto listed = product_api::list_remote_projects(api_of(**engine));
  if (!listed) return fail(product_api::sync_error_message(listed.error()));
  return listed->to_json();
}

Result<json> list_remote_folders_for_sync(const framework::App& app, const std::string& project_reference) {
  auto engine = enabled_engine(app);
  if (!engine) return fail(engine.error());
  auto listed = product_api::list_remote_subfolders(api_of(**engine), project_reference);
  if (!listed) {
    // A 404 is answered as a successful empty list; other failures reach the caller as errors.
    if (product_api::http_status_from_error(listed.error()) == 404) return json{{"data", json::array()}};
    return fail(product_api::sync_error_message(listed.error()));
  }
  return listed->to_json();
}

Result<ProjectTagsVocabulary> list_project_tags(const framework::App& app, const std::string& project_reference) {
  auto engine = enabled_engine(app);
  if (!engine) return fail(engine.error());
  auto path = product_api::api_path_with_reference("/projects/{}/tags", project_reference);
  if (!path) return fail(product_api::sync_error_message(path.error()));
  auto url = product_api::api_url(*path);
  if (!url) return fail(product_api::sync_error_message(url.error()));
  auto body = product_api::sync_api_request(api_of(**engine), "GET", *url, {}, std::nullopt);
  if (!body) return fail(product_api::sync_error_message(body.error()));
  auto reply = product_api::parse_api_json(*body);
  if (!reply) return fail(product_api::sync_error_message(reply.error()));
  // Past this point nothing can fail: a reply that parses as JSON but has an unexpected shape
  // yields an empty vocabulary, not an error.
  return decode_project_tags_reply(*reply);
}

Result<SelectionEstimate> estimate_selection(const framework::App& app,
                                             const std::vector<std::string>& recursive_references,
                                             const std::vector<std::string>& flat_references) {
  auto engine = enabled_engine(app);
  if (!engine) return fail(engine.error());
  SelectionEstimate estimate;
  // Judged on the full lists, before they are cut to the limit.
  estimate.truncated = recursive_references.size() + flat_references.size() > kMaxEstimateReferences;
  // With 10 recursive and 20 flat references, 10 and 15 are taken; with 30 recursive ones, 25 and
  // none. The first result can't exceed the limit, so the subtraction on the next line can't wrap.
  const std::size_t recursive_taken = std::min(kMaxEstimateReferences, recursive_references.size());
  const std::size_t flat_taken = std::min(kMaxEstimateReferences - recursive_taken, flat_references.size());

  auto count = [&](const std::vector<std::string>& references, bool recursive) -> Result<void> {
    auto snapshot = product_api::fetch_external_id_snapshot(api_of(**engine), references);
    if (!snapshot) return fail(product_api::sync_error_message(snapshot.error()));
    // The request succeeded but gave no snapshot. These references add nothing, and the estimate
    // is marked truncated to show that the totals are incomplete.
    if (!*snapshot) {
      estimate.truncated = true;
      return {};
    }
    const SnapshotCounts counts = count_snapshot_items(**snapshot, recursive);
    estimate.files = saturating_add(estimate.files, counts.files);
    estimate.folders = saturating_add(estimate.folders, counts.folders);
    return {};
  };
  // One request per reference, because `count_snapshot_items` merges equal first-level names
  // within a call: two selected folders that each contain "src" must count it twice.
  for (std::size_t i = 0; i < recursive_taken; ++i) {
    if (auto counted = count({recursive_references[i]}, true); !counted) return fail(counted.error());
  }
  // Flat references can share one request, since only their root files are counted and no names
  // are merged. With none to count, no request is sent.
  if (flat_taken > 0) {
    std::vector<std::string> flat(flat_references.begin(), flat_references.begin() + std::ptrdiff_t(flat_taken));
    if (auto counted = count(flat, false); !counted) return fail(counted.error());
  }
  // Must follow all the counting, as it multiplies the final file total. For a truncated estimate,
  // the size covers only the files that were counted.
  estimate.bytes = estimate_selection_bytes(**engine, estimate.files);
  return estimate;
}

}  // namespace tessaran::sync
