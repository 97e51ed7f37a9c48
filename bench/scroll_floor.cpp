// The floor beside the result page's scrolling figures
// (bench/transcript_window.mjs): a bare GTK window of the program's size with
// a web view showing a long static page of text. The page measures frame
// intervals for 200 frames standing still, then 200 frames while a scrolling
// box moves 120 px a frame, exactly as the benchmark does in the program's
// window, and prints "floor_still <json>" and "floor_scrolling <json>" (the
// intervals in ms), then ends. With the argument "document" the page itself
// scrolls instead of a box inside it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8"><title>floor</title>
<style>
html, body { margin: 0; height: 100%; font-family: sans-serif; }
#list { height: 100%; overflow-y: auto; padding: 20px; box-sizing: border-box; }
body.document #list { height: auto; overflow: visible; }
p { font-size: 15px; line-height: 28px; margin: 0 0 12px; }
span { font: 12px monospace; color: #666; }
</style></head>
<body><div id="list"></div>
<script>
const words = ["budget", "meeting", "plan", "quarter", "review", "seats", "今天", "会议", "İstanbul", "straße"];
const list = document.getElementById("list");
if ("@MODE@" === "document") document.body.className = "document";
const parts = [];
for (let i = 0; i < 2000; i++) {
  const text = Array.from({ length: 12 + (i % 30) }, (_, k) => words[(i + k * 3) % words.length]).join(" ");
  parts.push("<p><span>" + String(i).padStart(5, "0") + "</span><br>" + text + ".</p>");
}
list.innerHTML = parts.join("");
const scroller = "@MODE@" === "document" ? document.scrollingElement : list;
const frames = (scroll) => new Promise((done) => {
  const gaps = [];
  let last = null;
  let n = 0;
  const step = (t) => {
    if (last !== null) gaps.push(t - last);
    last = t;
    if (scroll) scroller.scrollTop += 120;
    if (++n <= 200) requestAnimationFrame(step); else done(gaps);
  };
  requestAnimationFrame(step);
});
const post = (text) => window.webkit.messageHandlers.floor.postMessage(text);
addEventListener("load", async () => {
  post("floor_still " + JSON.stringify(await frames(false)));
  post("floor_scrolling " + JSON.stringify(await frames(true)));
  post("floor_done");
});
</script></body></html>)";

void received(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  std::printf("%s\n", text);
  std::fflush(stdout);
  if (std::strcmp(text, "floor_done") == 0) gtk_main_quit();
  g_free(text);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const bool document = argc > 1 && std::strcmp(argv[1], "document") == 0;
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::floor", G_CALLBACK(received), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "floor");
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1000, 700);
  gtk_container_add(GTK_CONTAINER(window), view);
  std::string page = kPage;
  for (auto at = page.find("@MODE@"); at != std::string::npos; at = page.find("@MODE@"))
    page.replace(at, 6, document ? "document" : "box");
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page.c_str(), "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
