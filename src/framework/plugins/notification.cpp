/*
 * Answers a page's questions about notification permission and shows notifications through the
 * platform's shell. Both permission commands read the same shell state and differ only in how they
 * word it for the page. Each call is answered before handle_command returns, and no permission is
 * remembered, so every question asks the shell afresh.
 */
#include "base/log/log.h"
#include "framework/plugins/decode.h"
#include "framework/plugins/plugins.h"

namespace tessaran::framework::plugins {
namespace {

constexpr std::string_view kLogTarget = "tessaran_desktop_lib::framework::plugins::notification";

class NotificationPlugin final : public Plugin {
 public:
  std::string name() const override { return "notification"; }
  std::vector<std::string> page_scripts() const override { return {notification_page_script()}; }

  bool handle_command(Invoke& call, std::string_view command) override {
    // Three answers are possible: true, false, or null when the desktop cannot tell. A page that
    // treats null as false loses that last distinction.
    if (command == "is_permission_granted") {
      auto permission = call.app().platform().shell().notification_permission();
      if (!permission) return call.reject(permission.error()), true;
      switch (*permission) {
        case platform::NotificationPermission::Granted:
          return call.resolve(true), true;
        case platform::NotificationPermission::Denied:
          return call.resolve(false), true;
        case platform::NotificationPermission::Unknown:
          return call.resolve(nullptr), true;
      }
      // Reached only if the value matches none of the cases above; it is then treated like
      // Unknown, so the call still gets an answer.
      return call.resolve(nullptr), true;
    }
    if (command == "request_permission") {
      // The desktop has no prompt of its own: the answer is what it reports.
      auto permission = call.app().platform().shell().notification_permission();
      if (!permission) return call.reject(permission.error()), true;
      switch (*permission) {
        case platform::NotificationPermission::Granted:
          return call.resolve("granted"), true;
        case platform::NotificationPermission::Denied:
          return call.resolve("denied"), true;
        case platform::NotificationPermission::Unknown:
          return call.resolve("default"), true;
      }
      return call.resolve("default"), true;
    }
    if (command == "notify") return notify(call), true;
    return false;
  }

 private:
  // "options" must be an object with a string "title"; a missing title rejects the call before the
  // shell is asked.
  static void notify(Invoke& call) {
    auto options = detail::object_arg(call, "options");
    if (!options) return call.reject(options.error());
    auto title = detail::required_field<std::string>(call, "options", *options, "title");
    if (!title) return call.reject(title.error());
    auto body = detail::optional_field<std::string>(call, "options", *options, "body");
    if (!body) return call.reject(body.error());

    platform::NotificationSpec spec;
    spec.title = std::move(*title);
    // An absent or null body becomes empty text, so the notification shows its title alone.
    spec.body = body->value_or("");
    auto shown = call.app().platform().shell().show_notification(spec);
    if (!shown) log::warn(kLogTarget, "notification: showing failed: {}", shown.error());
    // The outcome goes to the page as well, so a failure is both logged and reported to the
    // caller.
    call.answer(shown);
  }
};

}  // namespace

std::unique_ptr<Plugin> notification() { return std::make_unique<NotificationPlugin>(); }

}  // namespace tessaran::framework::plugins
