/*
 * Turns capabilities into flat per-command access entries and answers each call from them. Adding
 * a capability runs expand, which follows permission references down to single permissions, then
 * resolve, which pairs their commands with page contexts, and last a locked append to the shared
 * table. check reads that table under the same lock, so the manifests are needed only while
 * adding. Calls are refused until a capability that grants them has been added.
 */
#include "framework/acl/authority.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/log/log.h"

namespace tessaran::acl {
namespace {

constexpr std::string_view kLogTarget = "tessaran_desktop_lib::framework::acl";
constexpr int kMaxSetDepth = 8;

// An entry without a URL pattern stands for local pages only, and one with a pattern never matches
// a local page, whatever its URL. The two kinds do not overlap, so a capability meant for both
// needs an entry of each.
bool context_matches(const AccessEntry& entry, const Caller& caller, const std::optional<PageOrigin>& origin) {
  if (!entry.remote) return caller.local_page;
  return !caller.local_page && origin && entry.remote->matches(*origin);
}

bool label_matches(const AccessEntry& entry, const Caller& caller) {
  for (const auto& p : entry.webviews) {
    if (p.matches(caller.webview_label)) return true;
  }
  // Without this return, a window pattern broad enough to match empty text would accept a webview
  // that reports no window.
  if (caller.window_label.empty()) return false;
  for (const auto& p : entry.windows) {
    if (p.matches(caller.window_label)) return true;
  }
  return false;
}

bool any_grants(const std::vector<AccessEntry>& entries, const Caller& caller,
                const std::optional<PageOrigin>& origin) {
  return std::any_of(entries.begin(), entries.end(), [&](const AccessEntry& e) {
    return context_matches(e, caller, origin) && label_matches(e, caller);
  });
}

// A remote URL that fails to parse gives the same empty result as a local page. That grants
// nothing, because context_matches tests local_page separately and a remote entry needs an origin.
std::optional<PageOrigin> origin_of(const Caller& caller) {
  if (caller.local_page) return std::nullopt;
  auto origin = PageOrigin::parse(caller.page_url);
  if (!origin) return std::nullopt;  // matches no remote entry
  return std::move(*origin);
}

}  // namespace

std::string not_allowed_text(std::string_view command) { return fmt::format("Command {} not allowed by ACL", command); }

Result<std::unique_ptr<Authority>> Authority::create(ManifestTable manifests) {
  if (auto r = check_manifest_table(manifests); !r) return fail(fmt::format("permission manifests: {}", r.error()));
  return std::unique_ptr<Authority>(new Authority(std::move(manifests)));
}

// The result must equal, byte for byte, the command string handed to check, since both tables are
// searched by this key. Only a leading "core:" is cut.
std::string Authority::command_key(std::string_view manifest_key, std::string_view command) {
  if (manifest_key == kAppManifestKey) return std::string(command);
  constexpr std::string_view core = "core:";
  if (manifest_key.starts_with(core)) manifest_key.remove_prefix(core.size());
  return fmt::format("plugin:{}|{}", manifest_key, command);
}

Result<void> Authority::expand(const Capability& capability, const PermissionRef& ref, int depth,
                               std::vector<std::pair<std::string, const Permission*>>& out) const {
  // The capability's own references start at depth 0 and each default set adds one, so depth 8 is
  // still expanded and depth 9 fails. This also ends a default set that leads back to itself,
  // which would otherwise recurse without limit.
  if (depth > kMaxSetDepth) return fail(fmt::format("permission sets nest too deeply at `{}`", ref.manifest));
  auto manifest = manifests_.find(ref.manifest);
  if (manifest == manifests_.end()) return fail(fmt::format("unknown permission manifest `{}`", ref.manifest));
  if (ref.name == kDefaultSet) {
    if (!manifest->second.default_set) {
      return fail(fmt::format("manifest `{}` has no default permission set", ref.manifest));
    }
    // Members are split with this set's manifest key as the second argument, while resolve passes
    // none for the references a capability writes itself.
    for (const auto& member : manifest->second.default_set->permissions) {
      if (auto r = expand(capability, split_permission_ref(member, ref.manifest), depth + 1, out); !r) return r;
    }
    return {};
  }
  auto permission = manifest->second.permissions.find(ref.name);
  if (permission == manifest->second.permissions.end()) {
    return fail(fmt::format("unknown permission `{}` in manifest `{}`", ref.name, ref.manifest));
  }
  if (permission->second.scope_allow || permission->second.scope_deny) {
    return fail(
        fmt::format("permission `{}` of manifest `{}` has a scope, which is not supported", ref.name, ref.manifest));
  }
  // The pointer refers into manifests_, which is const and lives as long as the authority, so it
  // stays valid through resolve. A permission reached twice is listed twice; the extra entries do
  // not change what any_grants answers.
  out.emplace_back(ref.manifest, &permission->second);
  return {};
}

Result<Authority::Resolved> Authority::resolve(const Capability& capability) const {
  std::vector<std::pair<std::string, const Permission*>> permissions;
  for (const auto& text : capability.permissions) {
    if (auto r = expand(capability, split_permission_ref(text), 0, permissions); !r) {
      return fail(fmt::format("capability `{}`: {}", capability.identifier, r.error()));
    }
  }

  // One context per kind of page: local true with two remote URLs gives three, so a permission
  // with two allowed commands yields six entries. With local false and no URLs the list is empty
  // and the capability adds no entries.
  std::vector<std::optional<UrlPattern>> contexts;
  if (capability.local) contexts.emplace_back(std::nullopt);
  for (const auto& url : capability.remote_urls) contexts.emplace_back(url);

  Resolved resolved;
  // This test comes after the expansion, so a capability for another platform still fails on an
  // unknown permission instead of hiding the mistake until it runs there.
  if (!capability.applies_here()) return resolved;
  for (const auto& [manifest_key, permission] : permissions) {
    // A missing platform list means the permission applies everywhere; an empty list names no
    // platform, so the permission is skipped.
    if (permission->platforms && std::find(permission->platforms->begin(), permission->platforms->end(), "linux") ==
                                     permission->platforms->end()) {
      continue;
    }
    auto add = [&, &key = manifest_key](const std::vector<std::string>& commands, auto& into) {
      for (const auto& command : commands) {
        for (const auto& context : contexts) {
          into.emplace_back(command_key(key, command),
                            AccessEntry{context, capability.windows, capability.webviews, capability.identifier});
        }
      }
    };
    add(permission->allowed_commands, resolved.allowed);
    add(permission->denied_commands, resolved.denied);
  }
  return resolved;
}

Result<void> Authority::add_capability(std::string_view json_text) {
  auto capability = parse_capability(json_text);
  if (!capability) return propagate(capability);
  return add_capability(*capability);
}

Result<void> Authority::add_capability(const Capability& capability) {
  // Resolving before any lock is taken means a bad capability fails with both tables untouched.
  auto resolved = resolve(capability);
  if (!resolved) return propagate(resolved);
  {
    // The identifier lock is held from the duplicate test to the final push_back, so two threads
    // adding the same identifier cannot both pass. Keep the order identifiers first, then table;
    // taking them the other way round elsewhere could deadlock.
    auto ids = identifiers_.lock();
    if (!ids) return fail("the access-control table lock was poisoned");
    if (std::find((*ids)->begin(), (*ids)->end(), capability.identifier) != (*ids)->end()) {
      return fail(fmt::format("capability `{}` was already added", capability.identifier));
    }
    auto table = table_.lock();
    if (!table) return fail("the access-control table lock was poisoned");
    for (auto& [key, entry] : resolved->allowed) (*table)->allowed[key].push_back(std::move(entry));
    for (auto& [key, entry] : resolved->denied) (*table)->denied[key].push_back(std::move(entry));
    (*ids)->push_back(capability.identifier);
  }
  // The entries were moved from, but the vectors keep their sizes, so the count is still right.
  log::debug(kLogTarget, "acl: capability added identifier={} entries={}", capability.identifier,
             resolved->allowed.size() + resolved->denied.size());
  return {};
}

Result<void> Authority::check(std::string_view command, const Caller& caller) const {
  const auto origin = origin_of(caller);
  bool granted = false;
  {
    auto table = table_.lock();
    if (!table) {
      log::error(kLogTarget, "acl: the access-control table lock was poisoned; refusing command={}", command);
      return fail(not_allowed_text(command));
    }
    // Deny entries are tested with the same page and label rules as allow entries, so a denial
    // written for one webview leaves other callers of the command unaffected.
    auto denied = (*table)->denied.find(command);
    const bool is_denied = denied != (*table)->denied.end() && any_grants(denied->second, caller, origin);
    if (!is_denied) {
      auto allowed = (*table)->allowed.find(command);
      granted = allowed != (*table)->allowed.end() && any_grants(allowed->second, caller, origin);
    }
  }
  if (!granted) return fail(not_allowed_text(command));
  return {};
}

std::vector<std::string> Authority::granted_keys() const {
  std::vector<std::string> keys;
  auto table = table_.lock();
  if (!table) return keys;
  for (const auto& [key, entries] : (*table)->allowed) keys.push_back(key);
  return keys;
}

// Denied entries count as well as allowed ones, so a label that a capability mentions only to
// refuse it is still reported.
bool Authority::names_label(std::string_view label) const {
  auto table = table_.lock();
  if (!table) return true;  // a poisoned table reserves everything
  for (const auto* side : {&(*table)->allowed, &(*table)->denied}) {
    for (const auto& [key, entries] : *side) {
      for (const auto& entry : entries) {
        for (const auto& pattern : entry.webviews) {
          if (pattern.matches(label)) return true;
        }
        for (const auto& pattern : entry.windows) {
          if (pattern.matches(label)) return true;
        }
      }
    }
  }
  return false;
}

std::vector<std::string> Authority::allowed_commands(const Caller& caller) const {
  std::vector<std::string> out;
  // granted_keys returns a copy and gives up the lock, and each check locks again. A capability
  // added meanwhile can remove a later key through a denial, but a key it newly allows is not in
  // the copy.
  for (const auto& key : granted_keys()) {
    if (check(key, caller)) out.push_back(key);
  }
  return out;
}

}  // namespace tessaran::acl
