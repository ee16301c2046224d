/*
 * Turns a command's JSON arguments into a checked pair of locale and copy, or into one error text.
 * read_and_validate_shell_locale runs the steps in a fixed order and stops at the first failure,
 * with argument errors going through argument_error for a common wording. It only reads args and
 * makes nothing current itself.
 */
#include "locale/set_shell_locale.h"

#include <fmt/format.h>

#include "i18n/i18n.h"
#include "locale/supported_locales.h"
#include "locale/template_validation.h"

namespace tessaran::locale {

namespace {

constexpr std::string_view kCommand = "set_shell_locale";

// The pointer refers into args and is valid no longer than args is. Arguments that are not an
// object count as a missing key, while a key holding null is found.
const nlohmann::json* find_argument(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  const auto found = args.find(key);
  return found == args.end() ? nullptr : &*found;
}

std::string argument_error(std::string_view key, std::string_view message) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, kCommand, message);
}

}  // namespace

Result<i18n::NativeShellTranslations> read_page_copy(const nlohmann::json& args) {
  const nlohmann::json* copy = find_argument(args, "copy");
  if (copy == nullptr) return fail(fmt::format("command {} missing required key copy", kCommand));
  return i18n::read_copy_record<i18n::NativeShellTranslations>(*copy);
}

Result<i18n::NativeCopySnapshot> read_and_validate_shell_locale(const nlohmann::json& args) {
  const nlohmann::json* locale = find_argument(args, "locale");
  if (locale == nullptr) {
    return fail(argument_error("locale", fmt::format("command {} missing required key locale", kCommand)));
  }
  if (!locale->is_string()) {
    return fail(argument_error("locale",
                               fmt::format("invalid type: {}, expected a string", i18n::describe_json_value(*locale))));
  }
  // The whole copy is read before the locale is tested, so a malformed copy is
  // reported even alongside an unsupported locale.
  auto copy = read_page_copy(args);
  if (!copy) return fail(argument_error("copy", copy.error()));

  const std::string& id = locale->get_ref<const std::string&>();
  // From here failures are about values, not the shape of the arguments, so they go out without
  // the argument_error prefix.
  if (auto supported = check_native_locale(id); !supported) return propagate(std::move(supported));
  if (auto valid = validate_native_copy(*copy); !valid) return propagate(std::move(valid));
  return i18n::NativeCopySnapshot{id, std::move(*copy)};
}

}  // namespace tessaran::locale
