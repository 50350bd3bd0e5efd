// The floor of the start-up benchmark: the least a GTK 3 + WebKitGTK program does to show one page
// and answer its first command. One window, one web view, one page whose script posts a message
// to a reply handler; when the page has the answer it posts again and the program prints
// "FIRST_COMMAND_ANSWERED" on standard output. Runs until it is ended.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

namespace {

constexpr const char* kPage = R"(<!doctype html>
<html lang="en"><head><meta charset="UTF-8"><title>minimal</title></head>
<body><div id="root">One page</div>
<script>
(async () => {
  const h = window.webkit.messageHandlers.bench;
  const answer = await h.postMessage(JSON.stringify({ cmd: 'get_app_state', args: {} }));
  document.getElementById('root').textContent = answer;
  h.postMessage('answered');
})();
</script></body></html>)";

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    char* text = jsc_value_to_string(value);
    bool answered = text && g_strcmp0(text, "answered") == 0;
    g_free(text);
    if (answered) {
        std::printf("FIRST_COMMAND_ANSWERED\n");
        std::fflush(stdout);
    }
    JSCValue* result = jsc_value_new_string(jsc_value_get_context(value), "{\"ok\":true,\"value\":null}");
    webkit_script_message_reply_return_value(reply, result);
    g_object_unref(result);
    return TRUE;
}

} // namespace

int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "bench", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::bench", G_CALLBACK(on_message), nullptr);
    GtkWidget* view = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1180, 760);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "https://minimal.invalid/");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
