// The floor of the start-up benchmarks: a bare GTK window with a web view
// showing a static page, nothing else. It prints "floor_shown_at <ms>" when
// the window is on screen and "floor_paint_at <ms>" for the page's first
// contentful paint with the page's time origin ("floor_paint_at <ms> origin
// <ms>"), all in milliseconds since the epoch (the paint's from the
// page's own clock: the line itself waits for the page's message), then runs
// until it is ended, so that the benchmark can count what it has loaded.
//
// With PMX_FLOOR_PAGE naming a file, it shows that page instead (the
// benchmark gives it the program's first page as a static document), and
// PMX_FLOOR_SIZE ("1000x700") and PMX_FLOOR_TRANSPARENT give it the
// program's window, and the desktop's font is handed to the page as the
// program hands it: what WebKit alone needs to draw what the program draws.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr const char* kPaintReport = R"(<script>
new PerformanceObserver((list) => {
  for (const e of list.getEntries()) {
    if (e.name === "first-contentful-paint")
      window.webkit.messageHandlers.floor.postMessage(`${performance.timeOrigin + e.startTime} origin ${performance.timeOrigin}`);
  }
}).observe({ type: "paint", buffered: true });
</script>)";

constexpr const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8"><title>floor</title></head>
<body style="font-family: sans-serif"><h1>Floor</h1><p>A static page.</p>)";

// The page to show, its paint report last (the parser puts it in the body).
std::string page_text() {
  std::string page = kPage;
  if (const char* file = std::getenv("PMX_FLOOR_PAGE")) {
    gchar* text = nullptr;
    if (!g_file_get_contents(file, &text, nullptr, nullptr)) {
      std::fprintf(stderr, "cannot read %s\n", file);
      std::exit(2);
    }
    page = text;
    g_free(text);
    // The desktop's font, as the program's window serves it with its page.
    gchar* font = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-font-name", &font, nullptr);
    PangoFontDescription* description = font ? pango_font_description_from_string(font) : nullptr;
    const char* family = description ? pango_font_description_get_family(description) : nullptr;
    if (const auto html = page.find("<html"); family && html != std::string::npos) {
      page.insert(html + 5, std::string(" style=\"--desktop-font: &quot;") + family + "&quot;\"");
    }
    if (description) pango_font_description_free(description);
    g_free(font);
  }
  return page + kPaintReport;
}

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
  int width = 800;
  int height = 600;
  if (const char* size = std::getenv("PMX_FLOOR_SIZE")) std::sscanf(size, "%dx%d", &width, &height);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  if (std::getenv("PMX_FLOOR_TRANSPARENT")) {
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) gtk_widget_set_visual(window, visual);
    gtk_widget_set_app_paintable(window, TRUE);
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &clear);
  }
  g_signal_connect(window, "map-event", G_CALLBACK(mapped), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  const std::string page = page_text();
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page.c_str(), "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
