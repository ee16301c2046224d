#pragma once

// An app on the headless desktop with a small access table of its own, for the
// framework's tests. The real access control has its own tests.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/app.h"
#include "framework/dispatch.h"
#include "platform/headless/headless_platform.h"

namespace tessaran::framework::testing {

using platform::headless::Op;

inline constexpr const char* kShellUrl = "tessaran-app://localhost/index.html";

// Grants by (command, webview label, page): "*" as the command grants every command;
// no URL prefix means local pages only, a prefix means remote pages under it.
class TableAccess final : public AccessControl {
 public:
  struct Rule {
    std::string command;
    std::string label;
    std::optional<std::string> url_prefix;
  };

  void grant(std::string command, std::string label, std::optional<std::string> url_prefix = std::nullopt) {
    rules_.push_back({std::move(command), std::move(label), std::move(url_prefix)});
  }

  Result<void> check(std::string_view command, const Caller& caller) const override {
    for (const auto& rule : rules_) {
      if (rule.command != "*" && rule.command != command) continue;
      if (rule.label != caller.webview_label) continue;
      bool page_ok =
          rule.url_prefix ? (!caller.local_page && caller.url.starts_with(*rule.url_prefix)) : caller.local_page;
      if (page_ok) return {};
    }
    return fail(not_allowed_text(command));
  }

  // {"command": ..., "label": ...} for a local grant.
  Result<void> add_capability(std::string_view json_text) override {
    auto json = Json::parse(json_text, nullptr, false);
    if (json.is_discarded() || !json.contains("command") || !json.contains("label")) return fail("bad capability");
    grant(json["command"].get<std::string>(), json["label"].get<std::string>());
    return {};
  }

 private:
  std::vector<Rule> rules_;
};

class FrameworkTest : public ::testing::Test {
 protected:
  // A job on another thread may still hold the app for a moment after the test saw it
  // finish: the stopped run lets that last handle go after the desktop.
  ~FrameworkTest() override {
    if (app) app->stop();
  }

  // Builds and starts the app; `customise` adds to the builder first.
  void build(const std::function<void(AppBuilder&)>& customise = {}) {
    AppBuilder builder;
    builder.identifier("com.example.test")
        .local_scheme("tessaran-app")
        .access_control(access)
        .invoke_handler([this](Invoke& call) { return commands.dispatch(call); })
        .on_fatal([this](const std::string& text) { fatal_text = text; });
    if (customise) customise(builder);
    auto built = std::move(builder).build(desktop);
    ASSERT_TRUE(built) << built.error().text;
    app.emplace(*built);
    app->start();
    desktop.run_until_idle();
  }

  void open_window(const std::string& label, const std::string& url = kShellUrl) {
    platform::WindowSpec spec;
    spec.webview.label = label;
    spec.webview.url = url;
    auto window = app->create_window(spec);
    ASSERT_TRUE(window) << window.error();
  }

  void open_tab(const std::string& label, const std::string& url, WebviewHandlers handlers = {}) {
    platform::ChildWebviewSpec spec;
    spec.webview.label = label;
    spec.webview.url = url;
    spec.bounds = {0, 52, 800, 500};
    auto webview = app->add_child_webview("main", spec, std::move(handlers));
    ASSERT_TRUE(webview) << webview.error();
  }

  // The answer's JSON: the value, or the error string.
  static Json value(const platform::IpcAnswer& answer) { return Json::parse(answer.json_text); }
  static std::string error(const platform::IpcAnswer& answer) {
    EXPECT_FALSE(answer.ok) << answer.json_text;
    auto json = Json::parse(answer.json_text);
    return json.is_string() ? json.get<std::string>() : answer.json_text;
  }

  platform::headless::HeadlessPlatform desktop;
  std::shared_ptr<TableAccess> access = std::make_shared<TableAccess>();
  CommandTable commands;
  std::optional<App> app;
  std::optional<std::string> fatal_text;
};

}  // namespace tessaran::framework::testing
