// The save dialog (GtkFileChooserNative, so a portal can answer it) and the desktop's
// recently used documents (GtkRecentManager).

#include <fmt/format.h>

#include "platform/gtk/gtk_impl.h"

namespace tessaran::platform::gtk {
namespace {

// Lives on the stack of pick_save_file and is filled by on_save_response; response means something
// only once done is true.
struct SaveAnswer {
  bool done = false;
  int response = GTK_RESPONSE_NONE;
};

void on_save_response(gpointer, int response, gpointer data) {
  auto* answer = static_cast<SaveAnswer*>(data);
  answer->response = response;
  answer->done = true;
}

}  // namespace

// Waits for the user: a chosen file gives a path, a cancel gives an empty optional, and running
// past user_wait_limit gives an error. A parent label that matches no window just leaves the
// dialog without a parent.
Result<std::optional<std::filesystem::path>> GtkPlatform::pick_save_file(const SaveFilePickSpec& spec) {
  GtkWindow* parent = nullptr;
  if (spec.parent_label) {
    if (auto* window = impl_->window(*spec.parent_label)) parent = GTK_WINDOW(window->window);
  }
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(spec.title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
  if (spec.start_folder) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), spec.start_folder->c_str());
  if (!spec.suggested_name.empty()) {
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), spec.suggested_name.c_str());
  }
  SaveAnswer answer;
  GtkNativeDialog* dialog = GTK_NATIVE_DIALOG(chooser);
  gtk_native_dialog_set_modal(dialog, TRUE);
  gulong handler = g_signal_connect(dialog, "response", G_CALLBACK(on_save_response), &answer);
  gtk_native_dialog_show(dialog);
  const bool answered = impl_->wait_for([&] { return answer.done; }, impl_->options.user_wait_limit);
  // The handler holds a pointer to the local answer, so it is cut off before any return; a late
  // response would otherwise write into a dead stack frame.
  g_signal_handler_disconnect(dialog, handler);
  if (!answered) {
    gtk_native_dialog_hide(dialog);
    // The chooser came with a full reference, so each way out from here on has to drop it.
    g_object_unref(chooser);
    return fail("the save dialog got no answer in time");
  }
  std::optional<std::filesystem::path> out;
  if (answer.response == GTK_RESPONSE_ACCEPT) {
    // The name can be null when the choice has no local path; the result then stays empty. The
    // string is ours and is copied before g_free.
    if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
      out = std::filesystem::path(name);
      g_free(name);
    }
  }
  g_object_unref(chooser);
  return out;
}

// Success means the recent manager accepted the item; the file itself is not opened or checked
// here.
Result<void> GtkPlatform::add_recent_document(const std::filesystem::path& path) {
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
