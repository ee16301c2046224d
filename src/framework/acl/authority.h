#pragma once

// The access-control authority: the permission manifests, and the access table that
// capabilities resolve into. The IPC bridge asks it about every call before any
// handler runs.
//
//   auto authority = Authority::create(std::move(manifests));
//   (*authority)->add_capability(capability_json);
//   auto ok = (*authority)->check("sync_add_link",
//                                 {.webview_label = "preferences", .local_page = true});
//   // ok.error() == "Command sync_add_link not allowed by ACL" when refused
//
// A capability is resolved once, when it is added, into per-command entries; a
// check is a lookup: a matching deny entry refuses; otherwise an allow entry must
// match both the page (local, or remote with a matching URL pattern) and the label
// (webview patterns first, then window patterns). Everything not granted is refused.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.h"
#include "base/result.h"
#include "framework/acl/capability.h"
#include "framework/acl/label_pattern.h"
#include "framework/acl/manifest.h"
#include "framework/acl/url_pattern.h"

namespace tessaran::acl {

// Who is calling, as the platform reports it; never taken from the page's message.
struct Caller {
  std::string_view webview_label;
  std::string_view window_label;  // the window holding the webview; may be empty
  bool local_page = false;        // the page is one of the shell's own embedded pages
  std::string_view page_url;      // the top-level URL of a remote page
};

// What one capability grants for one command key in one context.
struct AccessEntry {
  std::optional<UrlPattern> remote;  // nothing: local pages
  std::vector<LabelPattern> windows;
  std::vector<LabelPattern> webviews;
  std::string capability;  // for diagnostics only
};

struct AccessTable {
  std::map<std::string, std::vector<AccessEntry>, std::less<>> allowed;
  std::map<std::string, std::vector<AccessEntry>, std::less<>> denied;
};

// "Command {} not allowed by ACL" with the key as invoked.
std::string not_allowed_text(std::string_view command);

class Authority {
 public:
  // Refuses a manifest table whose default sets name unknown permissions.
  [[nodiscard]] static Result<std::unique_ptr<Authority>> create(ManifestTable manifests);

  // Parses, resolves and appends a capability; all of its entries or none. Refuses
  // malformed JSON, unknown manifests, permissions or sets, scoped permissions
  // (scopes are not enforced here, so granting one would be wider than written) and
  // an identifier that was added before.
  [[nodiscard]] Result<void> add_capability(std::string_view json_text);
  [[nodiscard]] Result<void> add_capability(const Capability& capability);

  // Nothing when the call may go on; otherwise the refusal text for the page.
  [[nodiscard]] Result<void> check(std::string_view command, const Caller& caller) const;

  // Every command key this caller may call, in byte order.
  std::vector<std::string> allowed_commands(const Caller& caller) const;
  // Whether any entry's webview or window patterns match the label.
  bool names_label(std::string_view label) const;
  // Every key that has at least one allow entry, in byte order.
  std::vector<std::string> granted_keys() const;

  const ManifestTable& manifests() const { return manifests_; }

  // The command key a permission's command stands under: "sync_add_link",
  // "plugin:window|close" (core manifests lose "core:"), "plugin:notification|notify".
  static std::string command_key(std::string_view manifest_key, std::string_view command);

 private:
  explicit Authority(ManifestTable manifests) : manifests_(std::move(manifests)) {}

  struct Resolved {
    std::vector<std::pair<std::string, AccessEntry>> allowed;
    std::vector<std::pair<std::string, AccessEntry>> denied;
  };
  Result<Resolved> resolve(const Capability& capability) const;
  Result<void> expand(const Capability& capability, const PermissionRef& ref, int depth,
                      std::vector<std::pair<std::string, const Permission*>>& out) const;

  const ManifestTable manifests_;  // never changes after creation
  mutable Guarded<AccessTable> table_;
  mutable Guarded<std::vector<std::string>> identifiers_;
};

}  // namespace tessaran::acl
