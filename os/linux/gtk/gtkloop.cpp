/*
 * Passes closures to the GTK loop on the heap and paints bare widget windows.
 */
#include "os/linux/gtk/gtkloop.h"

namespace orb {

namespace {

gboolean runPosted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  // Removing the source makes GLib call freePosted, which deletes the closure.
  return G_SOURCE_REMOVE;
}

void freePosted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void postToLoop(std::function<void()> fn) {
  // Default priority runs this ahead of GTK's redraws, unlike the usual idle priority.
  g_idle_add_full(G_PRIORITY_DEFAULT, runPosted, new std::function<void()>(std::move(fn)), freePosted);
}

void fillBeforeDrawing(GtkWidget* w, const std::string& colour) {
  GdkRGBA bg;
  GdkWindow* gw = gtk_widget_get_window(w);
  // The window is null until the widget is realized.
  if (!gw || colour.empty() || !gdk_rgba_parse(&bg, colour.c_str())) return;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gdk_window_set_background_rgba(gw, &bg);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

}  // namespace orb
