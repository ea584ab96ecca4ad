// Another application for the paste tests: one window with one text field. On standard output
// it says "READY {window id}" once the window is shown and "TEXT {content}" after every change
// of the field, so a test knows what was typed into it without looking at the screen.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>

namespace {

void on_changed(GtkEditable* field, gpointer) {
    std::printf("TEXT %s\n", gtk_entry_get_text(GTK_ENTRY(field)));
    std::fflush(stdout);
}

gboolean on_mapped(GtkWidget* window, GdkEvent*, gpointer) {
    std::printf("READY %lu\n",
                static_cast<unsigned long>(GDK_WINDOW_XID(gtk_widget_get_window(window))));
    std::fflush(stdout);
    return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), argc > 1 ? argv[1] : "text target");
    gtk_window_set_default_size(GTK_WINDOW(window), 320, 80);
    GtkWidget* field = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(window), field);
    g_signal_connect(field, "changed", G_CALLBACK(on_changed), nullptr);
    g_signal_connect(window, "map-event", G_CALLBACK(on_mapped), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
