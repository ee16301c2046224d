/*
 * Builds the table of permissions that capabilities can refer to. The app's manifest is generated
 * from its command names and the plugins' manifests are read from JSON, and both paths put
 * permissions in through add_permission, so the same identifier rules hold for both. References
 * between default sets are stored as written while parsing. They are resolved by
 * check_manifest_table, which needs the complete table.
 */
#include "framework/acl/manifest.h"

#include <algorithm>
#include <functional>
#include <set>

#include <fmt/format.h>

#include "framework/acl/json_document.h"

namespace tessaran::acl {
namespace {

using json = nlohmann::json;

// The identifier is in kebab case while the command keeps its own spelling: "allow-" with
// `sync_add_link` gives `allow-sync-add-link`, whose allowed_commands holds `sync_add_link`.
Permission command_permission(std::string_view prefix, const std::string& command, bool allow) {
  Permission p;
  p.identifier = std::string(prefix) + kebab_case(command);
  (allow ? p.allowed_commands : p.denied_commands).push_back(command);
  return p;
}

// Underscores may not stand at either end, but a leading digit or a doubled inner underscore
// passes.
bool is_snake_case(std::string_view s) {
  if (s.empty() || s.front() == '_' || s.back() == '_') return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// A colon is refused here, which lets split_permission_ref take whatever follows the last colon as
// the permission name.
bool is_kebab_identifier(std::string_view s) {
  if (s.empty() || s.front() == '-' || s.back() == '-') return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

Result<std::vector<std::string>> string_list(const json& value, std::string_view what) {
  if (!value.is_array()) return fail(fmt::format("{} must be a list of strings", what));
  std::vector<std::string> out;
  for (const auto& item : value) {
    if (!item.is_string()) return fail(fmt::format("{} must be a list of strings", what));
    out.push_back(item.get<std::string>());
  }
  return out;
}

// The names must be bare: `plugin:x|open` fails on its colon.
Result<std::vector<std::string>> command_list(const json& value, std::string_view what) {
  auto list = string_list(value, what);
  if (!list) return list;
  for (const auto& c : *list) {
    if (!is_snake_case(c)) return fail(fmt::format("{}: `{}` is not a command name", what, c));
  }
  return list;
}

Result<void> add_permission(Manifest& manifest, Permission permission, std::string_view key) {
  if (!is_kebab_identifier(permission.identifier)) {
    return fail(fmt::format("manifest `{}`: `{}` is not a permission identifier", key, permission.identifier));
  }
  // References read this name as the manifest's default set, so a permission called `default`
  // could not be reached.
  if (permission.identifier == kDefaultSet) {
    return fail(fmt::format("manifest `{}`: a permission may not be named `default`", key));
  }
  // The map key and the error below both need the identifier after the permission has been moved
  // from.
  std::string id = permission.identifier;
  if (!manifest.permissions.emplace(id, std::move(permission)).second) {
    return fail(fmt::format("manifest `{}`: permission `{}` is defined twice", key, id));
  }
  return {};
}

// Fields may be absent, and a missing identifier shows up as an empty one after the loop. Its
// spelling is checked later, in add_permission.
Result<Permission> parse_permission(const json& value, std::string_view key) {
  if (!value.is_object()) return fail(fmt::format("manifest `{}`: a permission must be an object", key));
  Permission p;
  for (const auto& [field, v] : value.items()) {
    const std::string where = fmt::format("manifest `{}` permission field `{}`", key, field);
    if (field == "identifier") {
      if (!v.is_string()) return fail(fmt::format("{} must be a string", where));
      p.identifier = v.get<std::string>();
    } else if (field == "commands") {
      if (!v.is_object()) return fail(fmt::format("{} must be an object", where));
      for (const auto& [k, list] : v.items()) {
        if (k != "allow" && k != "deny") return fail(fmt::format("{}: unknown key `{}`", where, k));
        auto commands = command_list(list, where);
        if (!commands) return propagate(commands);
        (k == "allow" ? p.allowed_commands : p.denied_commands) = std::move(*commands);
      }
    } else if (field == "scope") {
      if (!v.is_object()) return fail(fmt::format("{} must be an object", where));
      for (const auto& [k, list] : v.items()) {
        if (k != "allow" && k != "deny") return fail(fmt::format("{}: unknown key `{}`", where, k));
        // The items stay raw JSON, without a check of their shape. An empty list still sets the
        // optional, so `"allow": []` remains distinct from no `allow` at all.
        if (!list.is_array()) return fail(fmt::format("{}: `{}` must be a list", where, k));
        (k == "allow" ? p.scope_allow : p.scope_deny) = std::vector<json>(list.begin(), list.end());
      }
    } else if (field == "platforms") {
      auto list = string_list(v, where);
      if (!list) return propagate(list);
      p.platforms = std::move(*list);
    } else if (field == "version") {
      // Negative numbers and fractions are not stored as unsigned, so this refuses them along with
      // zero.
      if (!v.is_number_unsigned() || v.get<uint64_t>() == 0) {
        return fail(fmt::format("{} must be a positive integer", where));
      }
      p.version = v.get<uint64_t>();
    } else {
      return fail(fmt::format("manifest `{}`: unknown permission field `{}`", key, field));
    }
  }
  if (p.identifier.empty()) return fail(fmt::format("manifest `{}`: a permission has no identifier", key));
  return p;
}

}  // namespace

// Two different command names cannot end up the same here, because is_snake_case admits no hyphen.
std::string kebab_case(std::string_view snake) {
  std::string out(snake);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

// A command listed twice is caught when its second `allow-` permission meets the first one in
// add_permission.
Result<Manifest> app_manifest(const std::vector<std::string>& commands) {
  Manifest manifest;
  for (const auto& command : commands) {
    if (!is_snake_case(command)) return fail(fmt::format("`{}` is not an app command name", command));
    Permission allow = command_permission("allow-", command, true);
    Permission deny = command_permission("deny-", command, false);
    if (auto r = add_permission(manifest, std::move(allow), kAppManifestKey); !r) return propagate(r);
    if (auto r = add_permission(manifest, std::move(deny), kAppManifestKey); !r) return propagate(r);
  }
  return manifest;
}

// One bad manifest refuses the whole document. A listed permission that has the same identifier as
// one generated from `commands` is refused as a duplicate, whichever of the two is added first.
Result<ManifestTable> parse_plugin_manifests(std::string_view json_text) {
  auto doc = parse_acl_json(json_text);
  if (!doc) return fail(fmt::format("plugin manifests: {}", doc.error()));
  if (!doc->is_object()) return fail("plugin manifests: the document must be an object");
  ManifestTable table;
  for (const auto& [key, value] : doc->items()) {
    // The app's key is reserved, so plugin data cannot supply permissions under the app's own
    // name.
    if (key.empty() || key == kAppManifestKey) return fail(fmt::format("plugin manifests: invalid key `{}`", key));
    if (!value.is_object()) return fail(fmt::format("manifest `{}` must be an object", key));
    Manifest manifest;
    for (const auto& [field, v] : value.items()) {
      if (field == "commands") {
        auto commands = command_list(v, fmt::format("manifest `{}` commands", key));
        if (!commands) return propagate(commands);
        for (const auto& command : *commands) {
          Permission allow = command_permission("allow-", command, true);
          Permission deny = command_permission("deny-", command, false);
          if (auto r = add_permission(manifest, std::move(allow), key); !r) return propagate(r);
          if (auto r = add_permission(manifest, std::move(deny), key); !r) return propagate(r);
        }
      } else if (field == "permissions") {
        if (!v.is_array()) return fail(fmt::format("manifest `{}` permissions must be a list", key));
        for (const auto& item : v) {
          auto permission = parse_permission(item, key);
          if (!permission) return propagate(permission);
          if (auto r = add_permission(manifest, std::move(*permission), key); !r) return propagate(r);
        }
      } else if (field == "default") {
        // Members are not looked up yet, since they may name a manifest that comes later in the
        // document.
        auto members = string_list(v, fmt::format("manifest `{}` default", key));
        if (!members) return propagate(members);
        manifest.default_set =
            PermissionSet{.identifier = std::string(kDefaultSet), .permissions = std::move(*members)};
      } else {
        return fail(fmt::format("manifest `{}`: unknown field `{}`", key, field));
      }
    }
    table.emplace(key, std::move(manifest));
  }
  return table;
}

// The last colon separates the two parts because manifest keys contain colons themselves:
// `core:path:default` gives {core:path, default}. An empty part on either side is returned as it
// is.
PermissionRef split_permission_ref(std::string_view ref, std::string_view own_manifest) {
  const size_t colon = ref.rfind(':');
  if (colon == std::string_view::npos) return {std::string(own_manifest), std::string(ref)};
  return {std::string(ref.substr(0, colon)), std::string(ref.substr(colon + 1))};
}

Result<void> check_manifest_table(const ManifestTable& table) {
  // Depth-first over default sets; a set met again on the current path is a cycle.
  std::set<std::string> done;
  std::vector<std::string> path;
  // Visits one manifest's default set and, through its members, the sets it includes. It is a
  // std::function so that it can call itself. Each level adds its own key to an error, which then
  // reads as the chain of sets that led there.
  std::function<Result<void>(const std::string&)> visit = [&](const std::string& key) -> Result<void> {
    const std::string id = key + ":default";
    // A set reached from several others is walked once; without this, shared sets would be walked
    // again for each way in.
    if (done.contains(id)) return {};
    // If a includes b and b includes a, the path is [a:default, b:default] when a is visited
    // again, and the search finds it.
    if (std::find(path.begin(), path.end(), id) != path.end()) {
      return fail(fmt::format("default set of `{}` contains itself", key));
    }
    auto it = table.find(key);
    if (it == table.end()) return fail(fmt::format("unknown manifest `{}`", key));
    if (!it->second.default_set) return fail(fmt::format("manifest `{}` has no default set", key));
    path.push_back(id);
    for (const auto& member : it->second.default_set->permissions) {
      const PermissionRef ref = split_permission_ref(member, key);
      if (ref.name == kDefaultSet) {
        if (auto r = visit(ref.manifest); !r) return fail(fmt::format("default set of `{}`: {}", key, r.error()));
        continue;
      }
      auto m = table.find(ref.manifest);
      if (m == table.end() || !m->second.permissions.contains(ref.name)) {
        return fail(fmt::format("default set of `{}` names unknown permission `{}`", key, member));
      }
    }
    path.pop_back();
    // Marked only after all members have passed. A failure leaves `path` as it is, because the
    // whole check ends there.
    done.insert(id);
    return {};
  };
  for (const auto& [key, manifest] : table) {
    // Having no default set is fine by itself; it becomes an error when another set refers to it.
    if (!manifest.default_set) continue;
    if (auto r = visit(key); !r) return r;
  }
  return {};
}

}  // namespace tessaran::acl
