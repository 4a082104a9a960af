// The yardstick of the whole-process benchmarks: the least a GTK program
// needs to show the application's page. One GtkWindow with one WebKitWebView
// that loads the page from a custom scheme, served from memory as it is on
// disk. No bridge, no plugins, no single instance.
//
//   bare_webview [--width W] [--height H]   show the page until killed
//   bare_webview --no-window                end at once: the price of
//                                           loading the toolkit libraries
//   bare_webview --print-rect SELECTOR      once the page has finished its
//                                           start-up, print "x y w h" of the
//                                           element and end
//
// The bare program gets the same treatment from the benchmark driver as the
// application: same environment, same display, same window size.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "bare_page.hpp"

namespace {

constexpr const char* kScheme = "korvel-app";

const bare_page::File* find_file(std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  for (std::size_t i = 0; i < bare_page::kFileCount; ++i) {
    if (path == bare_page::kFiles[i].path) return &bare_page::kFiles[i];
  }
  return nullptr;
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  const bare_page::File* file = find_file(webkit_uri_scheme_request_get_path(request));
  if (file == nullptr) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GBytes* bytes = g_bytes_new_static(file->bytes, file->size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->size));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, file->content_type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", file->content_type);
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

struct RectProbe {
  WebKitWebView* view = nullptr;
  std::string script;
  int exit_code = 1;
};

void on_rect_answer(GObject* source, GAsyncResult* result, gpointer data) {
  auto* probe = static_cast<RectProbe*>(data);
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
  if (value != nullptr && jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    if (text != nullptr && *text != '\0') {
      std::printf("%s\n", text);
      std::fflush(stdout);
      probe->exit_code = 0;
      g_free(text);
      g_object_unref(value);
      gtk_main_quit();
      return;
    }
    g_free(text);
  }
  if (value != nullptr) g_object_unref(value);
}

gboolean ask_for_rect(gpointer data) {
  auto* probe = static_cast<RectProbe*>(data);
  webkit_web_view_evaluate_javascript(probe->view, probe->script.c_str(), -1, nullptr, nullptr, nullptr,
                                      on_rect_answer, probe);
  return G_SOURCE_CONTINUE;
}

// Whole pixels of the element's box, once the page says its start-up is over.
std::string rect_script(const std::string& selector) {
  std::string quoted = "\"";
  for (char c : selector) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return "(() => { if (document.documentElement.dataset.ready !== 'true') return '';"
         " const e = document.querySelector(" + quoted + "); if (!e) return '';"
         " const r = e.getBoundingClientRect();"
         " return [r.left, r.top, r.width, r.height].map(Math.round).join(' '); })()";
}

}  // namespace

int main(int argc, char** argv) {
  int width = 1280;
  int height = 800;
  std::string rect_selector;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--no-window") return 0;
    if (a == "--width" && i + 1 < argc) width = std::atoi(argv[++i]);
    else if (a == "--height" && i + 1 < argc) height = std::atoi(argv[++i]);
    else if (a == "--print-rect" && i + 1 < argc) rect_selector = argv[++i];
    else {
      std::fprintf(stderr, "usage: bare_webview [--width W] [--height H] [--no-window] [--print-rect SELECTOR]\n");
      return 2;
    }
  }

  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, kScheme, on_scheme_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare web view");
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(view, "korvel-app://localhost/index.html");
  gtk_widget_show_all(window);

  RectProbe probe;
  if (!rect_selector.empty()) {
    probe.view = view;
    probe.script = rect_script(rect_selector);
    g_timeout_add(100, ask_for_rect, &probe);
  }
  gtk_main();
  g_object_unref(context);
  return rect_selector.empty() ? 0 : probe.exit_code;
}
