/*
 * Lets a page show message boxes and pick files or folders through the platform's shell.
 * handle_command chooses a handler by command name; the handler decodes the arguments, fills a
 * spec, makes one blocking shell call and answers the page with its result. The first bad argument
 * rejects the call before a dialog appears. A picker closed without a choice is not an error: the
 * page gets null. Nothing is kept between calls.
 */
#include <fmt/format.h>

#include "base/log/log.h"
#include "framework/plugins/decode.h"
#include "framework/plugins/plugins.h"

namespace tessaran::framework::plugins {
namespace {

constexpr std::string_view kLogTarget = "tessaran_desktop_lib::framework::plugins::dialog";

// Maps the optional "kind" argument to the platform's enum. decode_variant compares exactly, so
// "Warning" with a capital is refused; its bare error text gets the key and command added here.
Result<platform::MessageKind> decode_kind(const Invoke& call) {
  auto kind = call.optional_arg<Json>("kind");
  if (!kind) return fail(std::move(kind.error()));
  if (!*kind || (*kind)->is_null()) return platform::MessageKind::Info;
  auto name = detail::decode_variant(**kind, {"info", "warning", "error"});
  if (!name) return fail(invalid_args_text("kind", call.command(), name.error()));
  if (*name == "warning") return platform::MessageKind::Warning;
  if (*name == "error") return platform::MessageKind::Error;
  // Only "info" can reach this point, since decode_variant has refused everything else.
  return platform::MessageKind::Info;
}

class DialogPlugin final : public Plugin {
 public:
  std::string name() const override { return "dialog"; }
  std::vector<std::string> page_scripts() const override { return {dialog_page_script()}; }

  bool handle_command(Invoke& call, std::string_view command) override {
    // The handlers return nothing, so the comma supplies the result: true means the command name
    // was known, even if the call was rejected. False is kept for names this plugin does not have.
    if (command == "message") return message_box(call, platform::MessageButtons::Ok), true;
    if (command == "ask") return message_box(call, platform::MessageButtons::YesNo), true;
    if (command == "confirm") return message_box(call, platform::MessageButtons::OkCancel), true;
    if (command == "open") return open(call), true;
    return false;
  }

 private:
  static void message_box(Invoke& call, platform::MessageButtons buttons) {
    auto message = call.arg<std::string>("message");
    if (!message) return call.reject(message.error());
    auto title = call.optional_arg<std::string>("title");
    if (!title) return call.reject(title.error());
    auto kind = decode_kind(call);
    if (!kind) return call.reject(kind.error());

    platform::MessageBoxSpec spec;
    spec.parent_label = call.caller().window_label;
    spec.title = title->value_or("");
    spec.body = std::move(*message);
    spec.kind = *kind;
    spec.buttons = buttons;
    auto answer = call.app().platform().shell().message_box(spec);
    if (!answer) {
      log::warn(kLogTarget, "dialog: message box failed: {}", answer.error());
      return call.reject(answer.error());
    }
    // A box with a single button carries no choice, so "message" resolves to null, while "ask" and
    // "confirm" resolve to what the shell returned.
    if (buttons == platform::MessageButtons::Ok) return call.resolve(nullptr);
    call.resolve(*answer);
  }

  // Every option is optional and is decoded before the folder and file cases part, so a "filters"
  // value that is not a list is refused even when picking a folder.
  static void open(Invoke& call) {
    auto options = detail::optional_object_arg(call, "options");
    if (!options) return call.reject(options.error());
    auto title = detail::optional_field<std::string>(call, "options", *options, "title");
    if (!title) return call.reject(title.error());
    auto directory = detail::optional_field<bool>(call, "options", *options, "directory");
    if (!directory) return call.reject(directory.error());
    auto multiple = detail::optional_field<bool>(call, "options", *options, "multiple");
    if (!multiple) return call.reject(multiple.error());
    auto start = detail::optional_field<std::string>(call, "options", *options, "defaultPath");
    if (!start) return call.reject(start.error());
    auto filters = detail::optional_field<std::vector<Json>>(call, "options", *options, "filters");
    if (!filters) return call.reject(filters.error());

    std::optional<std::filesystem::path> start_folder;
    // An empty "defaultPath" counts as absent, which leaves the start folder unset instead of
    // passing on an empty path.
    if (*start && !(*start)->empty()) start_folder = std::filesystem::path(**start);
    auto& shell = call.app().platform().shell();

    // Filters have no use for folders, so their entries are not looked at in this branch.
    if (directory->value_or(false)) {
      platform::FolderPickSpec spec{call.caller().window_label, title->value_or(""), start_folder};
      auto picked = shell.pick_folder(spec);
      if (!picked) return call.reject(picked.error());
      if (!*picked) return call.resolve(nullptr);
      Json path = (*picked)->string();
      // The folder picker yields one folder at most. "multiple" changes only the shape of the
      // answer: /home/a comes back as ["/home/a"] with it and as "/home/a" without.
      return call.resolve(multiple->value_or(false) ? Json::array({path}) : path);
    }

    platform::FilePickSpec spec;
    spec.parent_label = call.caller().window_label;
    spec.title = title->value_or("");
    spec.start_folder = start_folder;
    spec.multiple = multiple->value_or(false);
    // Each entry needs both "name" and "extensions"; one bad entry rejects the whole call, before
    // the picker opens.
    for (const auto& raw : filters->value_or(std::vector<Json>{})) {
      if (!raw.is_object()) {
        return call.reject(
            invalid_args_text("options", call.command(), invalid_type_reason(raw, "struct DialogFilter")));
      }
      auto name = detail::required_field<std::string>(call, "options", raw, "name");
      if (!name) return call.reject(name.error());
      auto extensions = detail::required_field<std::vector<std::string>>(call, "options", raw, "extensions");
      if (!extensions) return call.reject(extensions.error());
      spec.filters.push_back({std::move(*name), std::move(*extensions)});
    }
    auto picked = shell.pick_files(spec);
    if (!picked) return call.reject(picked.error());
    if (picked->empty()) return call.resolve(nullptr);
    // The shape follows the request, not the number of files: with "multiple" set, a single picked
    // file still arrives as a list of one.
    if (!spec.multiple) return call.resolve(picked->front().string());
    Json paths = Json::array();
    for (const auto& path : *picked) paths.push_back(path.string());
    call.resolve(std::move(paths));
  }
};

}  // namespace

std::unique_ptr<Plugin> dialog() { return std::make_unique<DialogPlugin>(); }

}  // namespace tessaran::framework::plugins
