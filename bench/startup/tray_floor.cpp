// The floor of a program waiting in the tray: GTK 3 with one AppIndicator icon whose menu has one
// item, and no window. Prints "TRAY_READY" on standard output once the icon is made, and runs
// until it is ended.

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    AppIndicator* indicator = app_indicator_new("tray-floor", "application-x-executable",
                                                APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* item = gtk_menu_item_new_with_label("Quit");
    g_signal_connect(item, "activate", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    std::printf("TRAY_READY\n");
    std::fflush(stdout);
    gtk_main();
    return 0;
}
