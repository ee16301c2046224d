// Resolution and checking rules of the authority over a small manifest table.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "framework/acl/authority.h"

namespace tessaran::acl {
namespace {

// Each manifest differs in a way some test relies on. `core` has no commands and only gathers
// other default sets, `core:app` reaches into `core:event` for one permission, `notification` has
// no default set, and `opener` holds a permission with a scope. A listed command yields its
// permissions by itself: `notify` gives `allow-notify`.
constexpr const char* kPlugins = R"({
  "core": {"default": ["core:event:default", "core:app:default"]},
  "core:event": {"commands": ["listen", "emit"], "default": ["allow-listen"]},
  "core:app": {"commands": ["name", "version"], "default": ["allow-name", "core:event:allow-emit"]},
  "notification": {"commands": ["notify"]},
  "opener": {"commands": ["open_url"],
             "permissions": [{"identifier": "allow-default-urls", "scope": {"allow": [{"url": "https://*"}]}}],
             "default": ["allow-open-url"]}
})";

// Builds the authority in the order it needs: parse the plugin table, add the app's own manifest
// under its reserved key, then hand the complete table to create(), which takes it by move. The
// checks are EXPECT because GoogleTest's ASSERT macros return without a value and so can't be used
// in a function that returns one.
std::unique_ptr<Authority> make_authority() {
  auto plugins = parse_plugin_manifests(kPlugins);
  EXPECT_TRUE(plugins) << plugins.error();
  auto app = app_manifest({"sync_add_link", "clear_app_data"});
  EXPECT_TRUE(app) << app.error();
  plugins->emplace(std::string(kAppManifestKey), std::move(*app));
  auto authority = Authority::create(std::move(*plugins));
  EXPECT_TRUE(authority) << authority.error();
  return std::move(*authority);
}

// The window label stays empty, so a grant has to match through its `webviews` patterns and not
// through `windows`.
Caller local(std::string_view label) {
  return {.webview_label = label, .window_label = "", .local_page = true, .page_url = ""};
}
Caller remote(std::string_view label, std::string_view url) {
  return {.webview_label = label, .window_label = "", .local_page = false, .page_url = url};
}

// Two commands give 2 x 2 = 4 permissions, with underscores turned into hyphens in the identifier
// while the command name itself is kept. The map is sorted, so the first entry is an allow- and
// the last a deny-.
TEST(AppManifest, FormsAllowAndDenyPerCommand) {
  auto m = app_manifest({"get_updater_install_location", "sync_add_link"});
  ASSERT_TRUE(m);
  ASSERT_EQ(m->permissions.size(), 4u);
  EXPECT_EQ(m->permissions.begin()->first, "allow-get-updater-install-location");
  EXPECT_EQ(m->permissions.rbegin()->first, "deny-sync-add-link");
  EXPECT_EQ(m->permissions.at("allow-sync-add-link").allowed_commands, std::vector<std::string>{"sync_add_link"});
  EXPECT_TRUE(m->permissions.at("allow-sync-add-link").denied_commands.empty());
  EXPECT_EQ(m->permissions.at("deny-sync-add-link").denied_commands, std::vector<std::string>{"sync_add_link"});
  // With no default set, the plain permission `default` can't be resolved for the app manifest; a
  // refusal below depends on that.
  EXPECT_FALSE(m->default_set);
  // An upper-case letter or a repeated command refuses the whole manifest.
  EXPECT_FALSE(app_manifest({"Sync_add_link"}));
  EXPECT_FALSE(app_manifest({"x", "x"}));
}

// `core:default` unfolds in two steps. `core:event:default` gives listen; `core:app:default` gives
// name and, through `core:event:allow-emit`, emit. `version` is in no default set and so stays
// out. Keys of plugin commands drop the `core:` part and read `plugin:event|listen`, while app
// commands keep their bare name.
TEST(Authority, ExpandsNestedDefaultSetsIntoCommandKeys) {
  auto a = make_authority();
  ASSERT_TRUE(a->add_capability(
      R"({"identifier": "c", "webviews": ["main"], "permissions": ["core:default", "allow-sync-add-link", "notification:allow-notify"]})"));
  EXPECT_EQ(a->allowed_commands(local("main")),
            (std::vector<std::string>{"plugin:app|name", "plugin:event|emit", "plugin:event|listen",
                                      "plugin:notification|notify", "sync_add_link"}));
}

// One authority serves all rows, and nearly every row uses the identifier `c`. An identifier
// wrongly kept from a refused capability could therefore surface in a later row as a clash, and a
// kept grant would show in the final check.
TEST(Authority, RefusesWhatItCannotResolve) {
  auto a = make_authority();
  struct Row {
    const char* name;
    const char* json;
    // Null means that only the refusal counts and the wording is left open.
    const char* error;
  };
  const Row rows[] = {
      {"unknown app permission",
       R"({"identifier": "c", "webviews": ["main"], "permissions": ["allow-read-shell-log"]})",
       "capability `c`: unknown permission `allow-read-shell-log` in manifest `__app-acl__`"},
      {"unknown manifest", R"({"identifier": "c", "webviews": ["main"], "permissions": ["dialog:allow-open"]})",
       "capability `c`: unknown permission manifest `dialog`"},
      {"no default set", R"({"identifier": "c", "webviews": ["main"], "permissions": ["notification:default"]})",
       "capability `c`: manifest `notification` has no default permission set"},
      {"app manifest has no default", R"({"identifier": "c", "webviews": ["main"], "permissions": ["default"]})",
       "capability `c`: manifest `__app-acl__` has no default permission set"},
      {"scoped permission",
       R"({"identifier": "c", "webviews": ["main"], "permissions": ["opener:allow-default-urls"]})",
       "capability `c`: permission `allow-default-urls` of manifest `opener` has a scope, which is not supported"},
      {"not JSON", R"({"identifier": "c",)", nullptr},
      {"trailing text", R"({"identifier": "c", "permissions": []} x)", nullptr},
      {"duplicate key", R"({"identifier": "c", "permissions": [], "permissions": ["allow-sync-add-link"]})",
       "capability is not valid JSON: duplicate key \"permissions\""},
      {"no identifier", R"({"webviews": ["main"], "permissions": []})", "capability: `identifier` is missing"},
      {"no permissions", R"({"identifier": "c", "webviews": ["main"]})", "capability `c`: `permissions` is missing"},
      {"wrong type", R"({"identifier": "c", "webviews": "main", "permissions": []})",
       "capability `c`: `webviews` must be a list of strings"},
      {"local not boolean", R"({"identifier": "c", "local": "yes", "permissions": []})",
       "capability `c`: `local` must be true or false"},
      {"bad glob", R"({"identifier": "c", "webviews": ["tab-["], "permissions": []})",
       "capability `c`: `webviews`: label pattern `tab-[` has an unclosed `[`"},
      {"bad url pattern",
       R"({"identifier": "c", "webviews": ["main"], "remote": {"urls": ["https://*.x.com/*"]}, "permissions": []})",
       nullptr},
      {"remote without urls", R"({"identifier": "c", "remote": {}, "permissions": []})",
       "capability `c`: `remote` must be an object with `urls`"},
      {"unknown platform", R"({"identifier": "c", "platforms": ["beos"], "permissions": []})",
       "capability `c`: `platforms`: unknown platform `beos`"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = a->add_capability(row.json);
    ASSERT_FALSE(r);
    if (row.error) {
      EXPECT_EQ(r.error(), row.error);
    }
  }
  // Nothing of a refused capability was kept.
  EXPECT_TRUE(a->granted_keys().empty());
}

// The identifier alone decides: even a word-for-word repeat is an error, not a silent no-op.
TEST(Authority, RefusesTheSameIdentifierTwice) {
  auto a = make_authority();
  const char* text = R"({"identifier": "c", "webviews": ["main"], "permissions": ["allow-sync-add-link"]})";
  ASSERT_TRUE(a->add_capability(text));
  auto again = a->add_capability(text);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "capability `c` was already added");
}

// A capability for another platform is accepted without error but grants nothing, so a successful
// add doesn't mean the command is allowed. The expectations hold where the authority takes its
// platform to be Linux.
TEST(Authority, IgnoresNonFieldKeysAndOtherPlatforms) {
  auto a = make_authority();
  ASSERT_TRUE(a->add_capability(
      R"({"$schema": "x", "identifier": "mac", "platforms": ["macOS"], "webviews": ["main"], "permissions": ["allow-clear-app-data"]})"));
  EXPECT_FALSE(a->check("clear_app_data", local("main")));
  ASSERT_TRUE(a->add_capability(
      R"({"$schema": "x", "identifier": "lin", "platforms": ["linux"], "webviews": ["main"], "permissions": ["allow-clear-app-data"]})"));
  EXPECT_TRUE(a->check("clear_app_data", local("main")));
}

// A grant needs both the page and a label to fit. The three capabilities separate the cases: one
// for local and remote pages, one for remote pages only, and one that names a window instead of a
// webview.
TEST(Authority, ChecksContextThenLabel) {
  auto a = make_authority();
  // Leaving out `local` means local pages are included, as the first row shows; `remote` adds
  // pages to them and doesn't replace them.
  ASSERT_TRUE(a->add_capability(R"({"identifier": "tabs", "webviews": ["tab-*"],
      "remote": {"urls": ["https://www.tessaran.com/*"]}, "permissions": ["notification:allow-notify"]})"));
  // An explicit `"local": false` is what takes the local pages away, so `main` holds this command
  // on the product's site and not on its own page.
  ASSERT_TRUE(a->add_capability(R"({"identifier": "remote-only", "local": false, "webviews": ["main"],
      "remote": {"urls": ["https://www.tessaran.com/*"]}, "permissions": ["allow-clear-app-data"]})"));
  ASSERT_TRUE(a->add_capability(
      R"({"identifier": "by-window", "windows": ["about"], "permissions": ["allow-sync-add-link"]})"));

  struct Row {
    const char* name;
    Caller caller;
    const char* command;
    bool allowed;
  };
  // A remote caller with an empty or unparsable URL matches no pattern and is refused; it doesn't
  // fall back to being local. The label `tabs` fails against `tab-*` because the hyphen is
  // literal. The two window rows swap the labels: only the window label `about` matches `windows`,
  // and a webview of that name does not.
  const Row rows[] = {
      {"tab, local page", local("tab-1"), "plugin:notification|notify", true},
      {"tab, product page", remote("tab-1", "https://www.tessaran.com/app"), "plugin:notification|notify", true},
      {"tab, other host", remote("tab-1", "https://other.com/app"), "plugin:notification|notify", false},
      {"tab, unparsable URL", remote("tab-1", "::"), "plugin:notification|notify", false},
      {"tab, remote page claiming no URL", remote("tab-1", ""), "plugin:notification|notify", false},
      {"other label", remote("tabs", "https://www.tessaran.com/app"), "plugin:notification|notify", false},
      {"remote-only grant, local page", local("main"), "clear_app_data", false},
      {"remote-only grant, remote page", remote("main", "https://www.tessaran.com/"), "clear_app_data", true},
      {"window pattern",
       {.webview_label = "x", .window_label = "about", .local_page = true, .page_url = ""},
       "sync_add_link",
       true},
      {"window pattern, other window",
       {.webview_label = "about", .window_label = "main", .local_page = true, .page_url = ""},
       "sync_add_link",
       false},
      {"unknown command", local("main"), "no_such_command", false},
      {"key differs in case", local("tab-1"), "plugin:notification|Notify", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = a->check(row.command, row.caller);
    EXPECT_EQ(r.has_value(), row.allowed);
    // Every kind of refusal gives the same text, so a caller can't tell an unknown command from
    // one it lacks.
    if (!r) {
      EXPECT_EQ(r.error(), fmt::format("Command {} not allowed by ACL", row.command));
    }
  }
}

// A deny wins over an allow from another capability, but only for the labels its own capability
// names: `about` loses the command while `main` keeps it through `*`.
TEST(Authority, DenyTakesPrecedence) {
  auto a = make_authority();
  ASSERT_TRUE(
      a->add_capability(R"({"identifier": "allow", "webviews": ["*"], "permissions": ["allow-clear-app-data"]})"));
  // Asked before the deny is added, so the change of answer below can only come from the deny,
  // which takes effect on an authority already in use.
  ASSERT_TRUE(a->check("clear_app_data", local("about")));
  ASSERT_TRUE(
      a->add_capability(R"({"identifier": "deny", "webviews": ["about"], "permissions": ["deny-clear-app-data"]})"));
  EXPECT_FALSE(a->check("clear_app_data", local("about")));
  EXPECT_TRUE(a->check("clear_app_data", local("main")));
}

// Label and command are the same in both calls and only the page differs. Without a `remote` entry
// the capability covers no remote page at all.
TEST(Authority, SimpleCheckFormTakesLabelPageAndCommand) {
  auto a = make_authority();
  ASSERT_TRUE(
      a->add_capability(R"({"identifier": "c", "webviews": ["main"], "permissions": ["allow-clear-app-data"]})"));
  EXPECT_TRUE(
      a->check("clear_app_data", {.webview_label = "main", .window_label = "", .local_page = true, .page_url = ""}));
  auto r = a->check(
      "clear_app_data",
      {.webview_label = "main", .window_label = "", .local_page = false, .page_url = "https://www.tessaran.com/"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Command clear_app_data not allowed by ACL");
}

// Broken manifests are caught at two stages. Default sets can refer to other manifests, so they
// are resolved once the table is complete, in create(): here a missing permission, a cycle between
// `a` and `b`, and an unknown manifest.
TEST(Authority, RefusesManifestsWithBrokenDefaultSets) {
  for (const char* text : {R"({"a": {"commands": ["x"], "default": ["allow-y"]}})",
                           R"({"a": {"default": ["b:default"]}, "b": {"default": ["a:default"]}})",
                           R"({"a": {"default": ["zz:default"]}})"}) {
    SCOPED_TRACE(text);
    auto table = parse_plugin_manifests(text);
    ASSERT_TRUE(table) << table.error();
    EXPECT_FALSE(Authority::create(std::move(*table)));
  }
  // These are wrong within a single manifest, so parsing already refuses them: a repeated command,
  // an upper-case name, unknown keys at two levels, and a plugin claiming the key reserved for the
  // app.
  for (const char* text :
       {R"({"a": {"commands": ["x", "x"]}})", R"({"a": {"commands": ["X"]}})", R"({"a": {"extra": 1}})",
        R"({"__app-acl__": {}})",
        R"({"a": {"permissions": [{"identifier": "p", "commands": {"allow": ["x"], "other": []}}]}})"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_plugin_manifests(text));
  }
}

}  // namespace
}  // namespace tessaran::acl
