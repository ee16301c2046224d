/*
 * Checks the texts of a native translation copy against fixed lists of paths and stops at the
 * first failure. validate_native_copy walks the three lists, looks each path up in the copy and
 * hands the text to validate_copy_template, by way of validate_cardinal_forms for the plural
 * groups. A single text is first decoded character by character for length, blankness and control
 * characters. Its placeholders are then cut out of a working copy, so that a brace still left over
 * shows an unknown or broken placeholder. Nothing is changed in the copy under test.
 */
#include "locale/template_validation.h"

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "i18n/i18n.h"

namespace tessaran::locale {

// Each path has to be one that find_copy_text knows, because an unknown one makes
// validate_native_copy fail for any copy. The array extent is written out here and in the header,
// so adding or removing a path means changing both numbers. With too few entries the rest would be
// empty paths.
const std::array<std::string_view, 101> kPlainCopyTexts{
    "menus.app.sendFeedback",
    "menus.app.checkForUpdates",
    "menus.app.preferences",
    "menus.app.services",
    "menus.app.hideOthers",
    "menus.app.showAll",
    "menus.file.title",
    "menus.file.newTab",
    "menus.file.reopenClosedTab",
    "menus.file.importMedia",
    "menus.file.openDownloadsFolder",
    "menus.file.closeTab",
    "menus.file.closeWindow",
    "menus.edit.title",
    "menus.edit.undo",
    "menus.edit.redo",
    "menus.edit.cut",
    "menus.edit.copy",
    "menus.edit.paste",
    "menus.edit.selectAll",
    "menus.view.title",
    "menus.view.reloadTab",
    "menus.view.originalSize",
    "menus.view.zoomIn",
    "menus.view.zoomOut",
    "menus.view.fullScreen",
    "menus.view.assistant",
    "menus.view.inspectActiveTab",
    "menus.view.logWebviewDiagnostics",
    "menus.view.simulateOvernightIdle",
    "menus.view.simulateBlankTab",
    "menus.window.title",
    "menus.window.minimize",
    "menus.window.maximize",
    "menus.window.zoom",
    "menus.window.bringAllToFront",
    "menus.help.title",
    "menus.help.keyboardShortcuts",
    "menus.help.welcomeTour",
    "menus.help.exportLogs",
    "tray.open",
    "tray.preferences",
    "tray.checkForUpdates",
    "tray.sendFeedback",
    "recentDownloads.title",
    "recentDownloads.empty",
    "recentDownloads.clear",
    "sync.folders",
    "sync.status.base",
    "sync.status.noFolders",
    "sync.status.syncing",
    "sync.status.starting",
    "sync.status.allPaused",
    "sync.status.upToDate",
    "notifications.downloadCompleteTitle",
    "notifications.downloadStartedTitle",
    "notifications.downloadFailedTitle",
    "notifications.exportCompleteTitle",
    "notifications.linkOpenedTitle",
    "notifications.importFailedTitle",
    "notifications.importUnsupportedBody",
    "notifications.importUnreadableBody",
    "notifications.importMismatchedBody",
    "notifications.actions.showInFinder",
    "notifications.actions.showInFolder",
    "notifications.actions.open",
    "contextMenus.tab.rename",
    "contextMenus.tab.resetName",
    "contextMenus.tab.showProjectName",
    "contextMenus.tab.colorMenu",
    "contextMenus.tab.colorAutomatic",
    "contextMenus.tab.colorPink",
    "contextMenus.tab.colorPurple",
    "contextMenus.tab.colorBlue",
    "contextMenus.tab.colorGreen",
    "contextMenus.tab.colorYellow",
    "contextMenus.tab.colorOrange",
    "contextMenus.tab.newTab",
    "contextMenus.tab.duplicate",
    "contextMenus.tab.reload",
    "contextMenus.tab.copyUrl",
    "contextMenus.tab.openInBrowser",
    "contextMenus.tab.closeTab",
    "contextMenus.tab.closeOthers",
    "contextMenus.tab.closeRight",
    "contextMenus.tab.reopen",
    "contextMenus.link.openInNewTab",
    "dialogs.importMediaFilter",
    "dialogs.localMediaTitle",
    "dialogs.mediaFilter",
    "dialogs.imagesFilter",
    "dialogs.videosFilter",
    "dialogs.webviewRuntimeLostTitle",
    "dialogs.webviewRuntimeLostBody",
    "dialogs.webviewRuntimeLostRelaunch",
    "dialogs.webviewRuntimeLostQuit",
    "dialogs.webviewRuntimeMissingTitle",
    "dialogs.webviewRuntimeMissingBody",
    "dialogs.exportLogsFailedTitle",
    "dialogs.exportLogsMissingBody",
    "dialogs.exportLogsWriteFailedBody",
};

// A text belongs either here or in kPlainCopyTexts. In the plain list its placeholder would be
// refused as a stray brace.
const std::array<TemplatedText, 10> kTemplatedCopyTexts{{
    {"menus.app.title", "appName"},
    {"menus.app.about", "appName"},
    {"menus.app.hide", "appName"},
    {"menus.app.quit", "appName"},
    {"tray.quit", "appName"},
    {"notifications.downloadCompleteBody", "fileName"},
    {"notifications.importTooLargeBody", "limit"},
    {"windows.about", "appName"},
    {"windows.feedback", "appName"},
    {"windows.preferences", "appName"},
}};

// These paths name groups rather than texts, so they are looked up with find_cardinal_forms.
const std::array<std::string_view, 2> kCardinalCopyGroups{"sync.status.attention", "sync.status.upToDateWithPaused"};

namespace {

// The limit counts decoded characters, not bytes. The error message spells out 160 itself and has
// to change with it.
constexpr std::size_t kMaxCharacters = 160;

// Decodes one scalar value; a malformed byte counts as one character of its own.
std::uint32_t next_scalar(std::string_view text, std::size_t& index) {
  // The caller guarantees that index is inside the text. Each path moves index forward by at least
  // one, which is what ends the caller's loop.
  const auto lead = static_cast<unsigned char>(text[index]);
  std::size_t length = 1;
  std::uint32_t cp = lead;
  // The lead byte gives the sequence length and the top bits of the value. For C3 A9, 0xC3 & 0x1F
  // is 3, and (3 << 6) | 0x29 gives 0xE9.
  if (lead >= 0xC0 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF7) {
    length = 4, cp = lead & 0x07;
  } else if (lead >= 0x80) {
    // Here the byte is a continuation byte without a lead, or 0xF8 and above. The replacement
    // value is neither white space nor a control character, so it counts as visible.
    ++index;
    return 0xFFFD;
  }
  // A sequence cut off by the end of the text gives up only its lead byte. E2 82 at the end
  // therefore counts as two characters.
  if (index + length > text.size()) {
    ++index;
    return 0xFFFD;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[index + i]);
    // Stepping over the lead byte alone lets the byte that broke the sequence be decoded again as
    // a possible start.
    if ((byte & 0xC0) != 0x80) {
      ++index;
      return 0xFFFD;
    }
    cp = (cp << 6) | (byte & 0x3F);
  }
  index += length;
  return cp;
}

bool is_white_space(std::uint32_t cp) {
  // Some values, such as tab and 0x85, are also control characters. A text of tabs alone is
  // reported as blank, since that check comes first.
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

bool is_control(std::uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

std::size_t count_and_remove(std::string& text, std::string_view token) {
  // Finds matches from left to right without overlap and joins the pieces between them. The token
  // must not be empty, or the search would stay at one position forever; the caller's tokens hold
  // at least two braces.
  std::size_t count = 0;
  std::string kept;
  std::size_t start = 0;
  while (true) {
    const std::size_t found = text.find(token, start);
    if (found == std::string::npos) break;
    ++count;
    kept.append(text, start, found - start);
    start = found + token.size();
  }
  kept.append(text, start, std::string::npos);
  text = std::move(kept);
  return count;
}

}  // namespace

Result<void> validate_copy_template(std::string_view key, std::string_view text,
                                    std::span<const std::string_view> allowed) {
  // An empty text skips the loop and fails below, since has_visible stays false. Placeholders
  // count as written, so {appName} uses nine of the 160 characters.
  std::size_t characters = 0;
  bool has_visible = false;
  bool has_control = false;
  for (std::size_t index = 0; index < text.size();) {
    const std::uint32_t cp = next_scalar(text, index);
    ++characters;
    // Trimming both ends leaves something exactly when some character is not white space.
    if (!is_white_space(cp)) has_visible = true;
    if (is_control(cp)) has_control = true;
  }
  if (characters > kMaxCharacters || !has_visible) return fail(fmt::format("{} must be 1-160 characters", key));
  if (has_control) return fail(fmt::format("{} contains control characters", key));

  // Works on a copy because removing the tokens destroys the text.
  std::string working(text);
  for (const auto name : allowed) {
    // Doubled braces are literal braces to fmt, so appName becomes {appName}.
    const std::string token = fmt::format("{{{}}}", name);
    if (count_and_remove(working, token) != 1) return fail(fmt::format("{} must contain {} exactly once", key, token));
  }
  // With every allowed token gone, no brace may remain. In "{app{appName}Name}" the inner token is
  // removed once, the rest joins to "{appName}", and this check refuses it.
  if (working.find_first_of("{}") != std::string::npos) {
    return fail(fmt::format("{} contains an unsupported placeholder", key));
  }
  return {};
}

Result<void> validate_cardinal_forms(std::string_view key, const i18n::NativeCardinalForms& forms) {
  static constexpr std::string_view kCount[] = {"count"};
  // Pointers avoid copying the forms. The order here decides which faulty form is reported first.
  const std::pair<std::string_view, const std::string*> optional_forms[] = {
      {"zero", &forms.zero}, {"one", &forms.one}, {"two", &forms.two}, {"few", &forms.few}, {"many", &forms.many},
  };
  for (const auto& [name, text] : optional_forms) {
    if (text->empty()) continue;
    // The form name joins the key, so a message names for example sync.status.attention.few. A
    // form that is present needs {count} even for zero or one.
    if (auto ok = validate_copy_template(fmt::format("{}.{}", key, name), *text, kCount); !ok) return ok;
  }
  // Tested without the empty check, so a group with an empty other form fails.
  return validate_copy_template(fmt::format("{}.other", key), forms.other, kCount);
}

Result<void> validate_native_copy(const i18n::NativeShellTranslations& copy) {
  for (const auto path : kPlainCopyTexts) {
    const std::string* text = i18n::find_copy_text(copy, path);
    // Not a fault of the wording: the list names a path the copy's lookup does not know.
    if (text == nullptr) return fail(fmt::format("{} is not a native text", path));
    // With no allowed names, any brace in a plain text is an error.
    if (auto ok = validate_copy_template(path, *text, {}); !ok) return ok;
  }
  for (const auto& entry : kTemplatedCopyTexts) {
    const std::string* text = i18n::find_copy_text(copy, entry.path);
    if (text == nullptr) return fail(fmt::format("{} is not a native text", entry.path));
    const std::string_view allowed[] = {entry.placeholder};
    if (auto ok = validate_copy_template(entry.path, *text, allowed); !ok) return ok;
  }
  for (const auto path : kCardinalCopyGroups) {
    const i18n::NativeCardinalForms* forms = i18n::find_cardinal_forms(copy, path);
    if (forms == nullptr) return fail(fmt::format("{} is not a plural group", path));
    if (auto ok = validate_cardinal_forms(path, *forms); !ok) return ok;
  }
  return {};
}

}  // namespace tessaran::locale
