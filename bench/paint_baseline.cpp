// The baseline of the paint bench: the least a WebKitGTK browser does to show a page.
// One window, one webview, a static page served from a custom scheme.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

namespace {

// About as much as a first screen of the shell: a bar, a few controls and some text.
constexpr const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Baseline</title>
<style>
  body { margin: 0; background: #101010; color: #e8e8ea; font: 13px sans-serif; }
  header { display: flex; gap: 8px; padding: 8px; background: #2b2d31; }
  header span { padding: 4px 12px; border-radius: 6px; background: #3a3c42; }
  main { padding: 24px; }
</style></head>
<body><header><span>Home</span><span>Projects</span><span>Settings</span></header>
<main><h1>Baseline page</h1><p>A static page from a custom scheme.</p></main></body></html>
)";

void serve_page(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, static_cast<gssize>(std::strlen(kPage)), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(std::strlen(kPage)), "text/html");
  g_object_unref(stream);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "baseline", serve_page, nullptr, nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1180, 780);
  GdkRGBA background{16 / 255.0, 16 / 255.0, 16 / 255.0, 1.0};  // as the shell window
  GtkWidget* view = webkit_web_view_new_with_context(context);
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &background);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "baseline://page/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
