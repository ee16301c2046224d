/*
 * Turns the embedded catalog text into a translation record through the strict text reader. A
 * failed read travels as an error value up to load_native_catalog_or_panic, which logs it and
 * panics.
 */
#include "i18n/bundled_catalog.h"

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/threads.h"

namespace tessaran::i18n {

Expected<NativeShellTranslations, CatalogReadError> read_native_catalog(std::string_view text) {
  auto document = read_catalog_text<NativeCatalogDocument>(text);
  if (!document) return propagate(std::move(document));
  // Moves the tree out of the wrapper document, so its strings are not copied.
  return std::move(document->native);
}

std::string native_catalog_fatal_message(const CatalogReadError& error) {
  return fmt::format("src/locales/en_US/native must match NativeShellTranslations: {}", error.diagnostic());
}

NativeShellTranslations load_native_catalog_or_panic(std::string_view text) {
  auto catalog = read_native_catalog(text);
  if (!catalog) {
    const std::string message = native_catalog_fatal_message(catalog.error());
    // Logged first, since nothing after fatal_panic runs.
    log::error("tessaran_desktop_lib::i18n", "{}", message);
    threads::fatal_panic(message);
  }
  return std::move(*catalog);
}

NativeShellTranslations load_bundled_native_catalog() {
  return load_native_catalog_or_panic(bundled_native_catalog_text());
}

}  // namespace tessaran::i18n
