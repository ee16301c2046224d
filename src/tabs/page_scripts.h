#pragma once

// The page scripts of a product tab: which ones, in which order, and how their
// placeholders are filled. The scripts themselves are the .js files of scripts/,
// compiled in. Filling is plain substitution of every occurrence in one pass over the
// template, so an inserted value is never scanned for placeholders again; every value
// inserted is a fixed word, the token, or a JSON literal, never page text.
//
//   auto scripts = tab_page_scripts({.locale = "en_US", .theme = "dark", .label = "home"});
//   if (!scripts) return scripts.error();  // the locale messages
//   spec.init_scripts = *scripts;           // 22 or 23, each wrapped for the top frame

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tessaran::tabs {

// The project and folder a tab is opened for.
struct TabCurrentWork {
  std::string project_reference;
  std::optional<std::string> folder_reference;
};

// 1 to 128 bytes, each an ASCII letter, digit, "-" or "_".
bool is_reference_token(std::string_view text);

// `text` with every occurrence of each placeholder replaced by its value, scanning
// the template once from the start; where two placeholders start at one place the
// first listed wins.
std::string fill_template(std::string_view text, const std::vector<std::pair<std::string_view, std::string>>& values);

// "home", "tools", "explore", "projects", "library" for those labels; "" otherwise.
std::string pinned_section_of_label(std::string_view label);

// "if (window.top === window.self) {\n" + script + "\n}\n".
std::string wrap_main_frame_script(std::string_view script);

// The copy-video page API with "true" and "270000" filled in.
std::string copy_video_script();

// Nothing without a current work or with an invalid project reference; an invalid
// folder reference becomes null.
std::optional<std::string> current_work_script(const std::optional<TabCurrentWork>& work);

struct TabScriptInputs {
  std::string locale;  // the native locale, one of the 26 canonical ids
  std::string theme;   // the shell theme
  std::string label;   // the tab's label
  std::optional<TabCurrentWork> current_work;
};

// The scripts in registration order, each wrapped for the top frame. Fails with
// "The native locale is unsupported or noncanonical" or "Could not encode the product
// locale: {}".
Result<std::vector<std::string>> tab_page_scripts(const TabScriptInputs& inputs);

// The theme as it may stand in a script: "dark", "light" or "system"; anything else
// becomes "dark".
std::string_view script_theme_word(std::string_view theme);

// The theme push evaluated in loaded tabs when the shell theme changes.
std::string theme_push_script(std::string_view theme);

// The Control-wheel and pinch guard; the main window carries the same text.
std::string_view pinch_zoom_guard_script();

}  // namespace tessaran::tabs
