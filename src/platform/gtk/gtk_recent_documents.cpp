// The desktop's recently used documents (GtkRecentManager).

#include <fmt/format.h>

#include "platform/gtk/gtk_impl.h"

namespace tessaran::platform::gtk {

// The list takes URIs, so a relative path fails in g_filename_to_uri. That function can return
// null with or without filling error, hence the fallback text. The URI belongs to this method and
// is freed before the outcome is looked at.
Result<void> GtkPlatform::do_add_recent_document(const std::filesystem::path& path) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (uri == nullptr) {
    std::string text = error ? error->message : "not an absolute path";
    if (error) g_error_free(error);
    return fail(fmt::format("could not name {} as a URI: {}", path.string(), text));
  }
  const bool added = gtk_recent_manager_add_item(gtk_recent_manager_get_default(), uri);
  g_free(uri);
  if (!added) return fail("the recent documents list refused the file");
  return {};
}

}  // namespace tessaran::platform::gtk
