/*
 * Reports a failed start on standard error first, then, if the display flag is set, in a GTK
 * dialog whose response becomes the returned choice. The flag starts false and is only ever set to
 * true, so a failure reported before note_display_open never touches GTK widgets. It is a plain
 * bool without a lock, so both functions belong on one thread.
 */
#include "shell/gtk/start_failure_dialog.h"

#include <gtk/gtk.h>

#include <cstdio>

namespace pylo::shell {

namespace {

bool g_display_open = false; // GTK thread

} // namespace

void note_display_open() {
    g_display_open = true;
}

StartFailureChoice tell_start_failure(const std::string& what, const std::string& advice,
                                      const std::optional<std::filesystem::path>& keep_settings_as) {
    std::fprintf(stderr, "%s\n%s\n", what.c_str(), advice.c_str());
    std::fflush(stderr);
    if (!g_display_open) return StartFailureChoice::Quit;

    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE,
                                               "Pylo Desktop Client cannot start");
    // The texts go in as arguments to "%s", so a percent sign in a path is not read as a format.
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s\n\n%s", what.c_str(), advice.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "Pylo Desktop Client cannot start");
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    // The paths in the text can be long and are worth copying.
    if (GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))) {
        GList* labels = gtk_container_get_children(GTK_CONTAINER(area));
        for (GList* l = labels; l; l = l->next)
            if (GTK_IS_LABEL(l->data)) {
                gtk_label_set_selectable(GTK_LABEL(l->data), TRUE);
                gtk_label_set_max_width_chars(GTK_LABEL(l->data), 72);
            }
        // Frees only the list, which the caller owns; the labels still belong to the dialog.
        g_list_free(labels);
    }
    gtk_dialog_add_button(GTK_DIALOG(dialog), "_Quit", GTK_RESPONSE_CLOSE);
    if (keep_settings_as)
        gtk_dialog_add_button(GTK_DIALOG(dialog), "_Start with the default settings", GTK_RESPONSE_ACCEPT);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
    // Closing the window gives a response other than ACCEPT, which ends as Quit below. The dialog
    // outlives gtk_dialog_run and has to be destroyed separately.
    const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    if (keep_settings_as && response == GTK_RESPONSE_ACCEPT) return StartFailureChoice::StartWithDefaults;
    return StartFailureChoice::Quit;
}

} // namespace pylo::shell
