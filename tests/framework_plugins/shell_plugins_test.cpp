// Dialogs, opener, notifications, launch at login and process control, called by a
// page through the bridge on the headless desktop.
#include <fstream>

#include <thread>
#include "plugins_fixture.h"

#include <fmt/ranges.h>

#include "temp_home.h"

namespace tessaran::framework::testing {
namespace {

// Drives the shell plugins as a page would: a test calls a command from window "main" with a JSON
// payload, then compares both the answer and what the headless desktop recorded. SetUp grants
// nothing, so each test adds the grants it needs, and these last until the test ends. Scripted
// answers and failures are queued on the desktop before the call that uses them. The last tests
// leave this fixture: one prevents the exit that a restart needs, the other starts a real shell to
// look at what a relaunched program inherits.
class ShellPluginsTest : public PluginsTest {
 protected:
  void SetUp() override {
    build_plugins();
    open_window("main");
  }
};

TEST_F(ShellPluginsTest, RefusedCallsNeverReachThePlugin) {
  // Nothing granted: the access check answers, no dialog is shown, nothing is opened.
  for (const char* command : {"plugin:dialog|message", "plugin:dialog|confirm", "plugin:opener|open_url",
                              "plugin:process|exit", "plugin:autostart|enable", "plugin:notification|notify"}) {
    // One payload serves all six commands although it fits only some of them. `notify`, for
    // instance, lacks its `options`, yet the refusal is the expected answer: access is decided
    // before arguments are decoded.
    auto answer = desktop.call("main", command, {{"message", "hi"}, {"url", "https://example.com"}, {"code", 1}});
    EXPECT_EQ(error(answer), fmt::format("Command {} not allowed by ACL", command));
  }
  EXPECT_TRUE(desktop.message_boxes().empty());
  EXPECT_TRUE(desktop.opened_urls().empty());
  // The exit code and the autostart arguments are optional values, so an empty one means that the
  // action was never asked for, which differs from code 0 or an empty argument list.
  EXPECT_FALSE(desktop.quit_code());
  EXPECT_FALSE(desktop.autostart_args());
  EXPECT_TRUE(desktop.notifications().empty());

  // Granted but not a command of the plugin: not found.
  EXPECT_EQ(error(granted_call("main", "plugin:dialog|save")), "Command plugin:dialog|save not found");
  EXPECT_EQ(error(granted_call("main", "plugin:opener|open_path", {{"path", "/etc/passwd"}})),
            "Command plugin:opener|open_path not found");
}

TEST_F(ShellPluginsTest, MessageAskAndConfirmShowTheNativeBoxOverTheCallersWindow) {
  struct Case {
    const char* command;
    bool scripted;
    Json expected;
    platform::MessageButtons buttons;
  };
  // `message` is answered true but still returns null, since it has only one button and nothing to
  // report. `ask` and `confirm` get opposite answers, so a result that was fixed instead of passed
  // on would fail one of them.
  const Case cases[] = {
      {"plugin:dialog|message", true, nullptr, platform::MessageButtons::Ok},
      {"plugin:dialog|ask", false, false, platform::MessageButtons::YesNo},
      {"plugin:dialog|confirm", true, true, platform::MessageButtons::OkCancel},
  };
  for (const auto& c : cases) {
    // Queued before the call, because the box is answered from this script while the command runs.
    desktop.push_message_box_answer(c.scripted);
    auto answer =
        granted_call("main", c.command, {{"message", "Delete it?"}, {"title", "Tessaran"}, {"kind", "warning"}});
    ASSERT_TRUE(answer.ok) << c.command << ": " << answer.json_text;
    EXPECT_EQ(value(answer), c.expected) << c.command;
    auto box = desktop.message_boxes().back();
    EXPECT_EQ(box.parent_label, "main");
    EXPECT_EQ(box.title, "Tessaran");
    EXPECT_EQ(box.body, "Delete it?");
    EXPECT_EQ(box.kind, platform::MessageKind::Warning);
    EXPECT_EQ(box.buttons, c.buttons);
  }
  // Title and kind are optional.
  desktop.push_message_box_answer(true);
  // A null `kind` counts as a missing one and gives Info, and a missing title becomes an empty
  // string. A null `message`, by contrast, is an error, as the next test shows.
  ASSERT_TRUE(granted_call("main", "plugin:dialog|message", {{"message", "Saved"}, {"kind", nullptr}}).ok);
  EXPECT_EQ(desktop.message_boxes().back().kind, platform::MessageKind::Info);
  EXPECT_EQ(desktop.message_boxes().back().title, "");
}

TEST_F(ShellPluginsTest, DialogArgumentErrorsUseTheDecodingTexts) {
  access->grant("plugin:dialog|message", "main");
  struct Case {
    Json payload;
    const char* text;
  };
  // Four different failures: a missing key, a null, a wrong type and an unknown word. In the last
  // two `message` is valid, so the error names the argument that is actually wrong and not simply
  // the first one.
  const Case cases[] = {
      {Json::object(),
       "invalid args `message` for command `plugin:dialog|message`: command plugin:dialog|message missing required "
       "key message"},
      {{{"message", nullptr}},
       "invalid args `message` for command `plugin:dialog|message`: invalid type: null, expected a string"},
      {{{"message", "m"}, {"title", 7}},
       "invalid args `title` for command `plugin:dialog|message`: invalid type: integer `7`, expected a string"},
      {{{"message", "m"}, {"kind", "fatal"}},
       "invalid args `kind` for command `plugin:dialog|message`: unknown variant `fatal`, expected one of `info`, "
       "`warning`, `error`"},
  };
  for (const auto& c : cases) EXPECT_EQ(error(desktop.call("main", "plugin:dialog|message", c.payload)), c.text);
  EXPECT_TRUE(desktop.message_boxes().empty());
  // A bytes payload fails on the first argument.
  auto raw = desktop.invoke_raw("main", "plugin:dialog|message", platform::Bytes{1, 2, 3});
  // invoke_raw hands back a pending answer, so the desktop's loop has to run until it is ready.
  // Three raw bytes have no keys to look up, which is why `message` is reported.
  desktop.wait_until([&] { return raw->ready(); });
  EXPECT_EQ(raw->json(),
            "invalid args `message` for command `plugin:dialog|message`: command plugin:dialog|message expected a "
            "value for key message but the IPC call used a bytes payload");
}

TEST_F(ShellPluginsTest, OpenPicksFilesOrAFolder) {
  access->grant("plugin:dialog|open", "main");
  // Each pick is scripted before its call. Without `multiple` the answer is a bare string, while
  // with it the answer is an array.
  desktop.push_files_pick({"/home/ada/a.png"});
  auto single = desktop.call("main", "plugin:dialog|open",
                             {{"options",
                               {{"title", "Pick"},
                                {"defaultPath", "/home/ada"},
                                {"filters", Json::array({{{"name", "Images"}, {"extensions", {"png", "jpg"}}}})}}}});
  ASSERT_TRUE(single.ok) << single.json_text;
  EXPECT_EQ(value(single), "/home/ada/a.png");
  auto pick = desktop.file_picks().back();
  EXPECT_EQ(pick.parent_label, "main");
  EXPECT_EQ(pick.title, "Pick");
  EXPECT_EQ(pick.start_folder, std::filesystem::path("/home/ada"));
  ASSERT_EQ(pick.filters.size(), 1u);
  EXPECT_EQ(pick.filters[0].name, "Images");
  EXPECT_EQ(pick.filters[0].extensions, (std::vector<std::string>{"png", "jpg"}));
  EXPECT_FALSE(pick.multiple);

  // The same command and the same kind of scripted pick as above, so `multiple` alone changes the
  // shape of the answer.
  desktop.push_files_pick({"/a", "/b"});
  EXPECT_EQ(value(desktop.call("main", "plugin:dialog|open", {{"options", {{"multiple", true}}}})),
            Json::array({"/a", "/b"}));
  desktop.push_files_pick({});
  EXPECT_EQ(value(desktop.call("main", "plugin:dialog|open")), nullptr);  // cancelled, no options

  // `directory` sends the request to the folder picker, which has its own scripted answers. An
  // empty optional stands for a cancelled dialog and gives null, like the empty file list above.
  desktop.push_folder_pick(std::filesystem::path("/home/ada/Sync"));
  EXPECT_EQ(value(desktop.call("main", "plugin:dialog|open", {{"options", {{"directory", true}}}})), "/home/ada/Sync");
  desktop.push_folder_pick(std::nullopt);
  EXPECT_EQ(value(desktop.call("main", "plugin:dialog|open", {{"options", {{"directory", true}}}})), nullptr);

  // A filter without extensions fails the whole `options` argument, and the error names the
  // missing field, not the filter it belongs to.
  EXPECT_EQ(error(desktop.call("main", "plugin:dialog|open", {{"options", {{"filters", {{{"name", "x"}}}}}}})),
            "invalid args `options` for command `plugin:dialog|open`: missing field `extensions`");
  EXPECT_EQ(error(desktop.call("main", "plugin:dialog|open", {{"options", "yes"}})),
            "invalid args `options` for command `plugin:dialog|open`: invalid type: string \"yes\", expected a map");

  // A failure of the desktop itself reaches the page with its text unchanged and without the
  // "invalid args" wording.
  desktop.fail_operation(Op::ShellPickFiles, "no portal");
  EXPECT_EQ(error(desktop.call("main", "plugin:dialog|open")), "no portal");
}

TEST_F(ShellPluginsTest, OpenerOpensOnlyWebAndMailUrls) {
  access->grant("plugin:opener|open_url", "main");
  const std::pair<const char*, bool> cases[] = {
      {"https://example.com/help?q=1", true}, {"HTTP://example.com/", true},
      {"mailto:support@example.com", true},   {"tel:+4930123", true},
      {"file:///etc/passwd", false},          {"/usr/bin/xterm", false},
      {"javascript:alert(1)", false},         {"smb://server/share", false},
      {"tessaran://open?x=1", false},         {"https:example.com", false},
      {"https://example.com/\nrm", false},    {"", false},
  };
  std::vector<std::string> expected;
  for (const auto& [url, allowed] : cases) {
    auto answer = desktop.call("main", "plugin:opener|open_url", {{"url", url}});
    if (allowed) {
      EXPECT_TRUE(answer.ok) << url << ": " << answer.json_text;
      expected.push_back(url);
    } else {
      EXPECT_EQ(error(answer), fmt::format("Not allowed to open url {}", url));
    }
  }
  // The whole list is compared, in order, so an address that was refused but opened anyway would
  // show up here.
  EXPECT_EQ(desktop.opened_urls(), expected);

  desktop.fail_operation(Op::ShellOpenUrl, "no handler");
  EXPECT_EQ(error(desktop.call("main", "plugin:opener|open_url", {{"url", "https://example.com"}})), "no handler");
}

TEST_F(ShellPluginsTest, RevealShowsExistingAbsolutePathsOnly) {
  access->grant("plugin:opener|reveal_item_in_dir", "main");
  tessaran::testing::TempDir dir;
  auto file = dir.path() / "clip.mp4";
  // The file has to exist, since the command checks each path before it shows one.
  std::ofstream(file) << "x";

  ASSERT_TRUE(desktop.call("main", "plugin:opener|reveal_item_in_dir", {{"paths", {file.string()}}}).ok);
  EXPECT_EQ(desktop.revealed_paths(), std::vector<std::filesystem::path>{file});

  // A relative path is refused for its form, before the question of whether such a file exists
  // comes up.
  EXPECT_EQ(error(desktop.call("main", "plugin:opener|reveal_item_in_dir", {{"paths", {"clip.mp4"}}})),
            "path `clip.mp4` is not absolute");
  auto missing = (dir.path() / "gone").string();
  // The first path exists and the second does not. The call shows neither, so the paths are all
  // checked before the first is revealed, and the count below stays at the one entry from the good
  // call.
  EXPECT_EQ(error(desktop.call("main", "plugin:opener|reveal_item_in_dir", {{"paths", {file.string(), missing}}})),
            fmt::format("path `{}` does not exist", missing));
  EXPECT_EQ(error(desktop.call("main", "plugin:opener|reveal_item_in_dir", {{"paths", "x"}})),
            "invalid args `paths` for command `plugin:opener|reveal_item_in_dir`: invalid type: string \"x\", "
            "expected a sequence");
  EXPECT_EQ(desktop.revealed_paths().size(), 1u);  // nothing revealed by a refused call
}

TEST_F(ShellPluginsTest, NotificationsShowAndReportThePermission) {
  // The grant made by this call stays in force, so the plain calls to `notify` further down pass
  // the access check and fail for their arguments.
  auto notify = granted_call("main", "plugin:notification|notify",
                             {{"options", {{"title", "Export done"}, {"body", "clip.mp4"}}}});
  ASSERT_TRUE(notify.ok) << notify.json_text;
  ASSERT_EQ(desktop.notifications().size(), 1u);
  EXPECT_EQ(desktop.notifications()[0].title, "Export done");
  EXPECT_EQ(desktop.notifications()[0].body, "clip.mp4");

  EXPECT_EQ(error(desktop.call("main", "plugin:notification|notify", {{"options", {{"body", "b"}}}})),
            "invalid args `options` for command `plugin:notification|notify`: missing field `title`");
  // With no `options` at all the error speaks of a missing key of the command. Above, `options`
  // was there and the error spoke of a missing field inside it.
  EXPECT_EQ(error(desktop.call("main", "plugin:notification|notify")),
            "invalid args `options` for command `plugin:notification|notify`: command plugin:notification|notify "
            "missing required key options");

  access->grant("plugin:notification|is_permission_granted", "main");
  access->grant("plugin:notification|request_permission", "main");
  // The same state is told in two forms: as true, false or null to the first command, and as the
  // words of the web's Notification API to the second. An undecided permission is therefore null
  // in one and "default" in the other.
  const std::tuple<platform::NotificationPermission, Json, Json> cases[] = {
      {platform::NotificationPermission::Granted, true, "granted"},
      {platform::NotificationPermission::Denied, false, "denied"},
      {platform::NotificationPermission::Unknown, nullptr, "default"},
  };
  for (const auto& [permission, granted, state] : cases) {
    desktop.set_notification_permission(permission);
    EXPECT_EQ(value(desktop.call("main", "plugin:notification|is_permission_granted")), granted);
    EXPECT_EQ(value(desktop.call("main", "plugin:notification|request_permission")), state);
  }
  desktop.fail_operation(Op::ShellShowNotification, "no daemon");
  EXPECT_EQ(error(desktop.call("main", "plugin:notification|notify", {{"options", {{"title", "t"}}}})), "no daemon");
}

TEST_F(ShellPluginsTest, LaunchAtLoginUsesTheHiddenArgument) {
  access->grant("plugin:autostart|enable", "main");
  access->grant("plugin:autostart|disable", "main");
  access->grant("plugin:autostart|is_enabled", "main");
  EXPECT_EQ(value(desktop.call("main", "plugin:autostart|is_enabled")), false);
  ASSERT_TRUE(desktop.call("main", "plugin:autostart|enable").ok);
  // The argument comes from the fixture, which builds the autostart plugin with it. The page sends
  // none.
  EXPECT_EQ(desktop.autostart_args(), std::vector<std::string>{"--hidden"});
  EXPECT_EQ(value(desktop.call("main", "plugin:autostart|is_enabled")), true);
  ASSERT_TRUE(desktop.call("main", "plugin:autostart|disable").ok);
  EXPECT_EQ(value(desktop.call("main", "plugin:autostart|is_enabled")), false);

  // Enabling can fail after the access check has passed, and the page then gets the system's own
  // text.
  desktop.fail_operation(Op::SystemEnableAutostart, "read-only home");
  EXPECT_EQ(error(desktop.call("main", "plugin:autostart|enable")), "read-only home");
}

TEST_F(ShellPluginsTest, ExitEndsTheLoopWithTheCode) {
  access->grant("plugin:process|exit", "main");
  EXPECT_EQ(error(desktop.call("main", "plugin:process|exit", {{"code", "1"}})),
            "invalid args `code` for command `plugin:process|exit`: invalid type: string \"1\", expected i32");
  // 3000000000 is an integer, but above the largest 32-bit value, 2147483647. It is refused as an
  // invalid value, where the string above was an invalid type, and it is not cut down to 32 bits.
  EXPECT_EQ(error(desktop.call("main", "plugin:process|exit", {{"code", 3000000000LL}})),
            "invalid args `code` for command `plugin:process|exit`: invalid value: integer `3000000000`, expected i32");
  EXPECT_FALSE(desktop.quit_code());
  // A negative code passes through unchanged. The empty quit code just before shows that neither
  // refused call had ended the loop.
  ASSERT_TRUE(desktop.call("main", "plugin:process|exit", {{"code", -2}}).ok);
  EXPECT_EQ(desktop.quit_code(), -2);
  EXPECT_EQ(relaunches, 0);
}

TEST_F(ShellPluginsTest, RestartStartsTheProgramAgainOnceItExits) {
  ASSERT_TRUE(granted_call("main", "plugin:process|restart").ok);
  // A restart is an ordinary exit with code 0 followed by one call of the fixture's relaunch
  // callback, which only counts and starts no process.
  EXPECT_EQ(desktop.quit_code(), 0);
  EXPECT_EQ(relaunches, 1);
}

// Derives from PluginsTest directly, because the app must be built with an event handler of its
// own and ShellPluginsTest has already built one in SetUp.
class PreventedRestartTest : public PluginsTest {};

TEST_F(PreventedRestartTest, RestartThatDoesNotExitStartsNothing) {
  // The handler holds this variable by reference, so setting it to false later lets the next exit
  // through without building the app again.
  bool prevent = true;
  build_plugins([&](AppBuilder& builder) {
    builder.on_run_event([&](App&, RunEvent& event) {
      if (event.kind == RunEvent::Kind::ExitRequested) event.prevent_exit = prevent;
    });
  });
  open_window("main");
  // The page gets an error and not silence, because the program goes on running and the page with
  // it.
  EXPECT_EQ(error(granted_call("main", "plugin:process|restart")),
            "the restart did not happen: the program did not exit");
  EXPECT_FALSE(desktop.quit_code());
  EXPECT_EQ(relaunches, 0);

  // A later plain exit does not restart.
  prevent = false;
  // The failed restart must not stay pending. If it did, this exit would start the program again
  // and the count would be 1.
  app->exit(0);
  desktop.run_until_idle();
  EXPECT_EQ(desktop.quit_code(), 0);
  EXPECT_EQ(relaunches, 0);
}

TEST(RelaunchProgram, StartsTheProgramWithItsArgumentsAndNoInheritedDescriptors) {
  tessaran::testing::TempDir dir;
  auto out = dir.path() / "out";
  // The shell takes `first` as $0 and `--hidden` as $1. It writes the line to a temporary name,
  // lists its descriptors, and renames last, so once `out` exists both files are complete and can
  // be read without a further wait.
  auto script = fmt::format("echo \"$0 $1\" > '{}.tmp'; ls /proc/self/fd > '{}.fds'; mv '{}.tmp' '{}'", out.string(),
                            out.string(), out.string(), out.string());
  // A descriptor of ours that the child must not keep.
  std::ofstream held(dir.path() / "held");
  // relaunch_program only prepares the start and returns a function. The process begins when that
  // function is called on the next line.
  auto relaunch = plugins::relaunch_program("/bin/sh", {"-c", script, "first", "--hidden"});
  ASSERT_TRUE(relaunch());
  // The relaunched program is not waited for by the call, so the test polls for its file: 2000
  // rounds of 5 ms, about ten seconds at the most.
  for (int i = 0; i < 2000 && !std::filesystem::exists(out); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(std::filesystem::exists(out));
  std::ifstream in(out);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "first --hidden");
  std::ifstream fds(out.string() + ".fds");
  std::vector<std::string> open;
  for (std::string fd; std::getline(fds, fd);) open.push_back(fd);
  // 0, 1, 2 and the descriptor ls itself opens to read the folder, nothing else.
  EXPECT_LE(open.size(), 4u) << fmt::format("{}", fmt::join(open, " "));

  // A program that cannot be started must be reported by the returned function, so that a restart
  // does not pass for done.
  EXPECT_FALSE(plugins::relaunch_program("/nonexistent/program", {})());
}

}  // namespace
}  // namespace tessaran::framework::testing
