#pragma once

// Permission manifests: for the app's own commands and for each plugin, the named
// permissions that capabilities may grant.
//
//   ManifestTable table;
//   table.emplace(std::string(kAppManifestKey), app_manifest({"sync_add_link", ...}));
//   auto plugins = parse_plugin_manifests(json_text);  // {"core:event": {...}, ...}
//
// A permission allows and/or denies commands by their snake_case names (without the
// "plugin:<name>|" prefix). A manifest has at most one permission set, its default
// set "default", whose members are permission names of the same manifest or
// qualified names ("core:path:default") of another.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace tessaran::acl {

inline constexpr std::string_view kAppManifestKey = "__app-acl__";
inline constexpr std::string_view kDefaultSet = "default";

struct Permission {
  std::string identifier;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  std::optional<std::vector<nlohmann::json>> scope_allow;
  std::optional<std::vector<nlohmann::json>> scope_deny;
  std::optional<std::vector<std::string>> platforms;
  std::optional<uint64_t> version;
};

struct PermissionSet {
  std::string identifier;
  std::vector<std::string> permissions;
};

struct Manifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;  // ordered by identifier, byte order
};

using ManifestTable = std::map<std::string, Manifest>;

// "sync_add_link" -> "sync-add-link".
std::string kebab_case(std::string_view snake);

// The app's manifest: "allow-<cmd>" and "deny-<cmd>" for every command, no default set.
// Refuses a command name that is not snake_case or that appears twice.
[[nodiscard]] Result<Manifest> app_manifest(const std::vector<std::string>& commands);

// Plugin manifests from one JSON object keyed by manifest key. Each value:
//   {"commands": [...],            allow-/deny- permissions for each, generated
//    "permissions": [{"identifier", "commands": {"allow": [], "deny": []},
//                     "scope": {"allow": [], "deny": []}, "platforms": [], "version"}],
//    "default": [...]}              the default set's members, in order
// Every member of a default set must exist when the table is checked
// (check_manifest_table); unknown keys anywhere are refused.
[[nodiscard]] Result<ManifestTable> parse_plugin_manifests(std::string_view json_text);

// Checks that every default-set member names an existing permission or set, and that
// no default set contains itself through its members.
[[nodiscard]] Result<void> check_manifest_table(const ManifestTable& table);

// A permission reference as written in a capability or a default set.
struct PermissionRef {
  std::string manifest;  // manifest key
  std::string name;      // permission identifier, or "default" for the default set
};

// "allow-x" -> {__app-acl__, allow-x}; "core:event:allow-listen" -> {core:event, allow-listen}.
// Inside a default set, an unqualified name refers to `own_manifest`.
PermissionRef split_permission_ref(std::string_view ref, std::string_view own_manifest = kAppManifestKey);

}  // namespace tessaran::acl
