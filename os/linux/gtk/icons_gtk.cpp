// Icons through a private GtkIconTheme: the default one belongs to the UI
// thread, and the program list is built on a task.
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <mutex>

#include "os/iconrender.h"

namespace orb {

namespace {

// Larger icon files are refused before any decoding (a 100 MB SVG, say).
constexpr off_t kMaxIconFile = 4 * 1024 * 1024;
// Raster images beyond this in either direction give no icon.
constexpr int kMaxSide = 512;

// Guards theme and themeName.
std::mutex themeMu;
GtkIconTheme* theme = nullptr;
std::string themeName;

std::string pngOf(GdkPixbuf* pb) {
  gchar* buf = nullptr;
  gsize len = 0;
  std::string out;
  if (gdk_pixbuf_save_to_buffer(pb, &buf, &len, "png", nullptr, nullptr)) out.assign(buf, len);
  g_free(buf);
  return out;
}

std::string renderFile(const std::string& path, int size) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxIconFile) return "";
  int w = 0, h = 0;
  GdkPixbufFormat* fmt = gdk_pixbuf_get_file_info(path.c_str(), &w, &h);
  if (!fmt) return "";
  bool scalable = gdk_pixbuf_format_is_scalable(fmt);
  // A raster's header gives its size before anything is decoded: a PNG bomb stops here.
  if (!scalable && (w < 1 || h < 1 || w > kMaxSide || h > kMaxSide)) return "";
  GError* err = nullptr;
  GdkPixbuf* pb = gdk_pixbuf_new_from_file_at_size(path.c_str(), size, size, &err);
  if (err) g_error_free(err);
  if (!pb) return "";
  std::string out;
  int pw = gdk_pixbuf_get_width(pb), ph = gdk_pixbuf_get_height(pb);
  if (pw >= 1 && ph >= 1 && pw <= kMaxSide && ph <= kMaxSide) out = pngOf(pb);
  g_object_unref(pb);
  return out;
}

}  // namespace

void prepareIconRendering() {
  gchar* name = nullptr;
  if (GtkSettings* s = gtk_settings_get_default()) g_object_get(s, "gtk-icon-theme-name", &name, nullptr);
  std::lock_guard<std::mutex> lock(themeMu);
  themeName = name ? name : "";
  g_free(name);
}

std::string renderIconPNG(const std::string& icon, int size) {
  if (icon.empty() || size < 1 || size > kMaxSide) return "";
  if (icon[0] == '/') return renderFile(icon, size);
  // A themed name never names a file by a path of its own.
  if (icon.find('/') != std::string::npos) return "";
  std::lock_guard<std::mutex> lock(themeMu);
  if (!theme) {
    theme = gtk_icon_theme_new();
    if (!themeName.empty()) gtk_icon_theme_set_custom_theme(theme, themeName.c_str());
  }
  // Some entries name the icon with its file ending.
  std::string name = icon;
  for (const char* ext : {".png", ".svg", ".xpm"})
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ext) == 0) name.resize(name.size() - 4);
  GtkIconInfo* info = gtk_icon_theme_lookup_icon(theme, name.c_str(), size, GTK_ICON_LOOKUP_FORCE_SIZE);
  if (!info) return "";
  std::string out;
  if (const gchar* file = gtk_icon_info_get_filename(info)) out = renderFile(file, size);
  g_object_unref(info);
  return out;
}

}  // namespace orb
