// The dialog and notification page scripts: installed in every webview before its own
// scripts, and, run by node against a stand-in bridge, they call the plugins' commands
// and keep the page working where the access lists refuse them.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "missing_tool.h"
#include "plugins_fixture.h"
#include "temp_home.h"

namespace tessaran::framework::testing {
namespace {

// Checks the dialog and notification scripts from two sides: where they stand in each webview's
// script list, and what a page sees once node has run them. run_page writes the harness and both
// scripts to a temporary folder, starts node with the granted commands and the bridge's name, and
// returns the JSON that the harness prints. The tests then compare single fields of that JSON. The
// harness lets one timer turn pass before it looks, so the scripts' first permission call has been
// answered by then.
class PageScriptsInstalled : public PluginsTest {};

TEST_F(PageScriptsInstalled, EveryWebviewGetsThemBeforeItsOwnScripts) {
  build_plugins();
  platform::WindowSpec spec;
  spec.webview.label = "main";
  spec.webview.url = kShellUrl;
  spec.webview.init_scripts = {"/* theme */"};
  ASSERT_TRUE(app->create_window(spec));
  open_tab("tab-a1", "https://app.example.com/");
  // The comparison covers order as well as content: notification script, dialog script, then the
  // window's own. The tab names no scripts of its own and so ends up with the first two.
  const std::vector<std::string> expected = {plugins::notification_page_script(), plugins::dialog_page_script(),
                                             "/* theme */"};
  EXPECT_EQ(desktop.webview("main")->init_scripts, expected);
  EXPECT_EQ(desktop.webview("tab-a1")->init_scripts,
            (std::vector<std::string>{plugins::notification_page_script(), plugins::dialog_page_script()}));
}

// Runs both scripts in a fresh context whose bridge answers the granted commands and
// refuses the rest, then prints what the page saw.
constexpr const char* kHarness = R"JS(
const vm = require('vm');
const fs = require('fs');
const [scriptsPath, granted, bridgeName] = [process.argv[2], JSON.parse(process.argv[3]), process.argv[4]];
const calls = [];
const engine = {alerts: [], confirms: []};
const answers = {
  'plugin:dialog|message': null,
  'plugin:dialog|confirm': false,
  'plugin:notification|is_permission_granted': true,
  'plugin:notification|request_permission': 'granted',
  'plugin:notification|notify': null,
};
function OriginalNotification() {}
const window = {
  alert: (m) => { engine.alerts.push(m); },
  confirm: (m) => { engine.confirms.push(m); return true; },
  Notification: OriginalNotification,
};
window[bridgeName] = {
  invoke(cmd, args) {
    calls.push([cmd, args]);
    if (!granted.includes(cmd)) return Promise.reject(`Command ${cmd} not allowed by ACL`);
    return Promise.resolve(answers[cmd]);
  },
};
const context = vm.createContext({window});
for (const script of JSON.parse(fs.readFileSync(scriptsPath, 'utf8'))) vm.runInContext(script, context);
(async () => {
  const out = {};
  await new Promise((r) => setTimeout(r, 0));
  out.replaced = window.Notification !== OriginalNotification;
  out.calls = calls;
  if (!out.replaced) return process.stdout.write(JSON.stringify(out));
  out.permissionAfterProbe = window.Notification.permission;
  window.alert('Saved');
  window.alert();
  out.confirm = await window.confirm('Delete?');
  out.requested = await window.Notification.requestPermission();
  let failed = false;
  const n = new window.Notification('Export done', {body: 'clip.mp4'});
  n.onerror = () => { failed = true; };
  await new Promise((r) => setTimeout(r, 0));
  out.notificationFailed = failed;
  try { window.Notification('x'); out.callWithoutNew = 'allowed'; } catch (e) { out.callWithoutNew = e.constructor.name; }
  out.calls = calls;
  out.engine = engine;
  process.stdout.write(JSON.stringify(out));
})();
)JS";

// Returns null when the pipe cannot be opened, and an empty object, with a recorded failure, when
// node's output is not JSON. Reading a missing key of either gives null, so the caller's
// comparisons fail instead of throwing.
Json run_page(const std::vector<std::string>& granted, const std::string& bridge_name) {
  tessaran::testing::TempDir dir;
  // The stream is a temporary that closes at the end of the statement, so the file is fully
  // written before node starts. The same holds for scripts.json below.
  std::ofstream(dir.path() / "harness.js") << kHarness;
  std::ofstream(dir.path() / "scripts.json")
      << Json::array({plugins::notification_page_script(), plugins::dialog_page_script()}).dump();
  // The single quotes keep the shell away from the double quotes in the JSON list, so no argument
  // may itself contain a single quote. Standard error joins the output, which puts a node stack
  // trace into the message of the failed parse below.
  std::string command = fmt::format("node '{}' '{}' '{}' '{}' 2>&1", (dir.path() / "harness.js").string(),
                                    (dir.path() / "scripts.json").string(), Json(granted).dump(), bridge_name);
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return nullptr;
  std::string output;
  char buffer[4096];
  while (auto n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  pclose(pipe);
  auto json = Json::parse(output, nullptr, false);
  EXPECT_FALSE(json.is_discarded()) << output;
  return json.is_discarded() ? Json::object() : json;
}

class PageScriptsRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("node --version > /dev/null 2>&1") != 0) TESSARAN_SKIP_MISSING_TOOL("node is not installed");
  }
};

TEST_F(PageScriptsRun, GrantedPagesUseTheNativeDialogsAndNotifications) {
  // These five are all the commands the harness has answers for, so no call of this page is
  // rejected.
  auto page = run_page({"plugin:dialog|message", "plugin:dialog|confirm", "plugin:notification|is_permission_granted",
                        "plugin:notification|request_permission", "plugin:notification|notify"},
                       "__TESSARAN_BRIDGE__");
  EXPECT_EQ(page["replaced"], true);
  EXPECT_EQ(page["permissionAfterProbe"], "granted");
  // The two sides differ on purpose in the harness: the bridge answers false to confirm and the
  // engine's own answers true, so the value tells which one was asked.
  EXPECT_EQ(page["confirm"], false);  // the native dialog's answer
  EXPECT_EQ(page["requested"], "granted");
  EXPECT_EQ(page["notificationFailed"], false);
  EXPECT_EQ(page["callWithoutNew"], "TypeError");
  EXPECT_EQ(page["engine"], Json::parse(R"({"alerts":[],"confirms":[]})"));
  // The first entry is the scripts' own probe, made before the page does anything. An alert
  // without an argument arrives as an empty message, not as a missing key.
  EXPECT_EQ(page["calls"], Json::parse(R"([
    ["plugin:notification|is_permission_granted", {}],
    ["plugin:dialog|message", {"message": "Saved"}],
    ["plugin:dialog|message", {"message": ""}],
    ["plugin:dialog|confirm", {"message": "Delete?"}],
    ["plugin:notification|request_permission", {}],
    ["plugin:notification|notify", {"options": {"title": "Export done", "body": "clip.mp4"}}]
  ])"));
}

TEST_F(PageScriptsRun, RefusedPagesKeepTheEnginesDialogsAndAQuietPermission) {
  // The grants of a product tab: no dialog, no notification for this page.
  auto page = run_page({}, "__TESSARAN_BRIDGE__");
  EXPECT_EQ(page["replaced"], true);
  // The rejected probe leaves the permission at "default", and the request further down resolves
  // to the same word instead of rejecting.
  EXPECT_EQ(page["permissionAfterProbe"], "default");
  EXPECT_EQ(page["confirm"], true);  // the engine's own confirm answered
  EXPECT_EQ(page["requested"], "default");
  // The harness sets onerror only after the constructor has returned, so the refusal has to be
  // reported later than the construction to be seen at all.
  EXPECT_EQ(page["notificationFailed"], true);
  EXPECT_EQ(page["engine"], Json::parse(R"({"alerts":["Saved",""],"confirms":["Delete?"]})"));
}

TEST_F(PageScriptsRun, WithoutABridgeThePageIsLeftAlone) {
  auto page = run_page({}, "somethingElse");
  // The harness stops early when Notification was not replaced, so `replaced` and `calls` are the
  // only fields this page has.
  EXPECT_EQ(page["replaced"], false);
  EXPECT_EQ(page["calls"], Json::array());
}

}  // namespace
}  // namespace tessaran::framework::testing
