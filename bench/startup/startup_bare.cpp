// The reference: a bare WebKitGTK program (no sash code) that opens the same
// start page the same way: its own custom scheme marked secure and
// CORS-enabled, a script message handler with reply and a document-start
// script standing in for the bridge.
//   bench_startup_bare PAGE_FILE

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <string>

#include "bench/startup/bench_clock.h"

namespace {

// Holds the page file's bytes, read once in main. They are served for every bench: request.
std::string g_page;
// Created in main. on_message quits it, which ends the run.
GMainLoop* g_loop = nullptr;

// Answers every request on the bench scheme with the whole page, whatever path was asked for,
// using status 200 and text/html.
void serve(WebKitURISchemeRequest* request, gpointer) {
  GBytes* bytes = g_bytes_new(g_page.data(), g_page.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_page.size()));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, "text/html");
  // A header set with Content-Type is attached in addition to set_content_type.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", "text/html");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  // This function's own references are dropped only after the response has been handed to the
  // request.
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Handles the first bridge call. It prints the ready time, replies with {"ok":true,"value":null}
// so the page's invoke promise settles, then quits the main loop.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer) {
  char* json = jsc_value_to_json(value, 0);
  // The time is taken before the reply is built, so the reply's cost is not counted.
  bench::report_ready();
  JSCValue* answer =
      jsc_value_new_from_json(jsc_value_get_context(value), "{\"ok\":true,\"value\":null}");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  g_free(json);
  g_main_loop_quit(g_loop);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("BENCH_TRACE")) bench::report_phase("main");
  // Needs exactly one argument, the page file. Otherwise it exits with code 2.
  if (argc != 2) return 2;
  gchar* contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(argv[1], &contents, &length, nullptr)) return 1;
  g_page.assign(contents, length);
  g_free(contents);
  // Fails and exits 1 when no display can be opened.
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  g_loop = g_main_loop_new(nullptr, FALSE);

  WebKitWebContext* context = webkit_web_context_new();
  // The scheme is registered on a dedicated context before the view exists, so the first load can
  // use it.
  webkit_web_context_register_uri_scheme(context, "bench", serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "bench");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bench");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The handler name "bench" must match the signal detail below and
  // window.webkit.messageHandlers.bench in the injected script.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bench", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::bench", G_CALLBACK(on_message),
                   nullptr);
  // Defines window.sashBridge.invoke, which sends { cmd, payload } to the native side. It is
  // injected into the top frame at document start, so the page's first script finds it already
  // there.
  WebKitUserScript* script = webkit_user_script_new(
      "window.sashBridge = { invoke: function (c, a) {"
      " return window.webkit.messageHandlers.bench.postMessage({ cmd: c, payload: a }); } };",
      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
      nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Quillmarch: Velmora");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 720);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://localhost/index.html");

  // Returns only after on_message quits the loop. No timeout is set here.
  g_main_loop_run(g_loop);
  gtk_widget_destroy(window);
  g_object_unref(content);
  g_object_unref(context);
  g_main_loop_unref(g_loop);
  return 0;
}
