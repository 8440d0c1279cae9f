// The notification-area icon on Linux: a StatusNotifier item through
// libayatana-appindicator3.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>

#include "os/window.h"

namespace orb {

namespace {

AppIndicator* indicator = nullptr;  // UI thread only
TraySpec tray;
// Set while a notification-area host shows the icon; the window's close then only hides it.
std::atomic<bool> active{false};

void onOpen(GtkMenuItem*, gpointer) {
  if (tray.onOpen) tray.onOpen();
}

void onQuit(GtkMenuItem*, gpointer) {
  if (tray.onQuit) tray.onQuit();
}

void onConnectionChanged(AppIndicator*, gboolean connected, gpointer) {
  bool was = active.exchange(connected);
  // A hidden window without an icon could never be brought back.
  if (was && !connected) windowPresent();
}

}  // namespace

void trayCreate(const TraySpec& spec) {
  if (indicator) return;
  tray = spec;
  indicator = app_indicator_new("orbelline", spec.iconPath.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator) return;
  app_indicator_set_title(indicator, spec.tip.c_str());
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* open = gtk_menu_item_new_with_label(spec.openLabel.c_str());
  GtkWidget* quit = gtk_menu_item_new_with_label(spec.quitLabel.c_str());
  g_signal_connect(open, "activate", G_CALLBACK(onOpen), nullptr);
  g_signal_connect(quit, "activate", G_CALLBACK(onQuit), nullptr);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), open);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
  gtk_widget_show_all(menu);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  // A middle click on the icon opens the window straight away.
  app_indicator_set_secondary_activate_target(indicator, open);
  g_signal_connect(indicator, "connection-changed", G_CALLBACK(onConnectionChanged), nullptr);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
}

bool trayActive() { return active.load(); }

void trayRemove() {
  active = false;
  if (!indicator) return;
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
  g_object_unref(indicator);
  indicator = nullptr;
}

}  // namespace orb
