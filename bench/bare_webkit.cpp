// The yardstick of bench/idle_footprint.sh: the least a WebKitGTK program can be, one GTK window
// with one web view on WebKit's own defaults showing an empty page. It prints "READY <ms>" (the
// milliseconds since the process started) once the page has loaded, then idles until it is
// ended.
// Usage: bare_webkit [width height]   (default 400 300)
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <time.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

double process_start_ms = 0;

double monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

void on_load_changed(WebKitWebView* /*view*/, WebKitLoadEvent event, gpointer /*data*/) {
    if (event != WEBKIT_LOAD_FINISHED)
        return;
    std::printf("READY %.1f\n", monotonic_ms() - process_start_ms);
    std::fflush(stdout);
}

gboolean on_terminate(gpointer /*data*/) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
    process_start_ms = monotonic_ms();
    gtk_init(&argc, &argv);
    const int width = argc > 2 ? std::atoi(argv[1]) : 400;
    const int height = argc > 2 ? std::atoi(argv[2]) : 300;

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "bare WebKitGTK window");
    gtk_window_set_default_size(GTK_WINDOW(window), width > 0 ? width : 400,
                                height > 0 ? height : 300);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_unix_signal_add(SIGTERM, on_terminate, nullptr);

    GtkWidget* view = webkit_web_view_new();
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                              "<!doctype html><html><head><title>bare</title></head>"
                              "<body></body></html>",
                              "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
