// The floor of the start-up benchmarks: a bare GTK window with a web view
// showing a static page, nothing else. It prints "floor_shown_at <ms>" when
// the window is on screen and "floor_paint_at <ms>" for the page's first
// contentful paint with the page's time origin ("floor_paint_at <ms> origin
// <ms>"), all in milliseconds since the epoch (the paint's from the
// page's own clock: the line itself waits for the page's message), then runs
// until it is ended, so that the benchmark can count what it has loaded.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

namespace {

constexpr const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8"><title>floor</title></head>
<body style="font-family: sans-serif"><h1>Floor</h1><p>A static page.</p>
<script>
new PerformanceObserver((list) => {
  for (const e of list.getEntries()) {
    if (e.name === "first-contentful-paint")
      window.webkit.messageHandlers.floor.postMessage(`${performance.timeOrigin + e.startTime} origin ${performance.timeOrigin}`);
  }
}).observe({ type: "paint", buffered: true });
</script></body></html>)";

void painted(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  char* at = jsc_value_to_string(value);
  std::printf("floor_paint_at %s\n", at);
  std::fflush(stdout);
  g_free(at);
}

void mapped(GtkWidget*, GdkEvent*, gpointer) {
  std::printf("floor_shown_at %.3f\n", static_cast<double>(g_get_real_time()) / 1000.0);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::floor", G_CALLBACK(painted), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "floor");
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  g_signal_connect(window, "map-event", G_CALLBACK(mapped), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
