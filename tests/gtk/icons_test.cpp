// Icons from a fixture icon theme: themed PNG and SVG, an absolute path, and
// the files that must give no icon (missing, broken, too large, too big a file).
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "apps/icons.h"
#include "os/iconrender.h"

namespace orb {
namespace {

std::string root;

void writeText(const std::string& path, const std::string& text) {
  std::string dir = path.substr(0, path.rfind('/'));
  ASSERT_EQ(std::system(("mkdir -p '" + dir + "'").c_str()), 0);
  std::ofstream(path, std::ios::binary) << text;
}

void writePNG(const std::string& path, int w, int h) {
  std::string dir = path.substr(0, path.rfind('/'));
  ASSERT_EQ(std::system(("mkdir -p '" + dir + "'").c_str()), 0);
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, w, h);
  gdk_pixbuf_fill(pb, 0x3366ccff);
  ASSERT_TRUE(gdk_pixbuf_save(pb, path.c_str(), "png", nullptr, nullptr));
  g_object_unref(pb);
}

// Width and height of PNG bytes, or 0 × 0.
std::pair<int, int> pngSize(const std::string& png) {
  GdkPixbufLoader* l = gdk_pixbuf_loader_new_with_type("png", nullptr);
  std::pair<int, int> out{0, 0};
  if (gdk_pixbuf_loader_write(l, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(l, nullptr)) {
    if (GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(l)) out = {gdk_pixbuf_get_width(pb), gdk_pixbuf_get_height(pb)};
  }
  g_object_unref(l);
  return out;
}

class Icons : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char t[] = "/tmp/orbicons.XXXXXX";
    root = ::mkdtemp(t);
    // The theme every lookup falls back to; no display, so no user theme.
    std::string th = root + "/share/icons/hicolor";
    writeText(th + "/index.theme",
              "[Icon Theme]\nName=Hicolor\nDirectories=32x32/apps,scalable/apps\n\n"
              "[32x32/apps]\nSize=32\nType=Fixed\n\n[scalable/apps]\nSize=48\nMinSize=8\nMaxSize=512\nType=Scalable\n");
    writePNG(th + "/32x32/apps/good.png", 32, 32);
    writePNG(th + "/32x32/apps/huge.png", 600, 600);
    writeText(th + "/32x32/apps/broken.png", "\x89PNG\r\n\x1a\nnot really");
    writeText(th + "/scalable/apps/vector.svg",
              "<svg xmlns='http://www.w3.org/2000/svg' width='16' height='16'><rect width='16' height='16' "
              "fill='#c33'/></svg>");
    writeText(th + "/scalable/apps/enormous.svg",
              "<svg xmlns='http://www.w3.org/2000/svg' width='16' height='16'><!--" + std::string(5 << 20, 'x') +
                  "--></svg>");
    writePNG(root + "/abs/app icon.png", 64, 64);
    writePNG(root + "/abs/wide.png", 513, 16);
    // The system's data stays behind it: the image loaders need its type database.
    ::setenv("XDG_DATA_DIRS", (root + "/share:/usr/share").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root + "/nohome").c_str(), 1);
    ::setenv("HOME", (root + "/nohome").c_str(), 1);
  }
  static void TearDownTestSuite() {
    if (std::system(("rm -rf '" + root + "'").c_str()) != 0) {
    }
  }
};

TEST_F(Icons, ThemeNamesAndFiles) {
  struct Case {
    std::string icon;
    bool made;
  };
  const Case cases[] = {
      {"good", true},          {"good.png", true},  {"vector", true},   {root + "/abs/app icon.png", true},
      {"orbelline-test-missing", false},      {"broken", false},   {"huge", false},    {"enormous", false},
      {root + "/abs/wide.png", false}, {root + "/abs/none.png", false}, {"../abs/app icon", false},
      {"", false},
  };
  for (const Case& c : cases) {
    std::string png = renderIconPNG(c.icon, 32);
    EXPECT_EQ(!png.empty(), c.made) << c.icon;
    if (c.made) {
      EXPECT_EQ(pngSize(png), std::make_pair(32, 32)) << c.icon;
    }
  }
}

TEST_F(Icons, DataURIThroughTheRenderer) {
  setIconRenderer([](const std::string& icon) { return renderIconPNG(icon, 32); });
  std::string uri = iconDataURI("vector");
  EXPECT_EQ(uri.rfind("data:image/png;base64,iVBORw0KGgo", 0), 0u) << uri.substr(0, 40);
  EXPECT_EQ(iconDataURI("huge"), "");
  setIconRenderer(nullptr);
}

}  // namespace
}  // namespace orb
