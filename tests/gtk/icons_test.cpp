// Icons from a fixture icon theme: themed PNG and SVG, an absolute path, and
// the files that must give no icon (missing, broken, too large, too big a file).
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <zlib.h>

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

// A PNG bomb: a small file whose pixels, once decoded, fill side × side × 1 byte.
void writePNGBomb(const std::string& path, uint32_t side) {
  auto be32 = [](uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  auto chunk = [&](const std::string& type, const std::string& data) {
    std::string td = type + data;
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(td.data()), td.size());
    return be32(uint32_t(data.size())) + td + be32(uint32_t(crc));
  };
  // 8-bit grey, no filter on any row: every row is a 0 byte followed by zeros.
  std::string ihdr = be32(side) + be32(side) + std::string{8, 0, 0, 0, 0};
  z_stream z{};
  ASSERT_EQ(deflateInit(&z, Z_BEST_SPEED), Z_OK);
  std::string row(side + 1, '\0'), idat;
  char out[1 << 16];
  for (uint32_t y = 0; y < side; y++) {
    z.next_in = reinterpret_cast<Bytef*>(row.data());
    z.avail_in = uInt(row.size());
    int flush = y + 1 == side ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = reinterpret_cast<Bytef*>(out);
      z.avail_out = sizeof out;
      deflate(&z, flush);
      idat.append(out, sizeof out - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  std::ofstream(path, std::ios::binary) << "\x89PNG\r\n\x1a\n" << chunk("IHDR", ihdr) << chunk("IDAT", idat)
                                        << chunk("IEND", "");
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
    // 100 MB of pixels in a file of some 100 KB, well under the file size limit.
    writePNGBomb(th + "/32x32/apps/bomb.png", 10000);
    // Small enough that only its declared size can stop it.
    ASSERT_LT(std::ifstream(th + "/32x32/apps/bomb.png", std::ios::binary | std::ios::ate).tellg(), 1 << 20);
    // 100 MB of SVG (sparse on disk): refused by its size before any parsing.
    writeText(th + "/scalable/apps/vast.svg", "<svg xmlns='http://www.w3.org/2000/svg' width='16' height='16'><!--");
    ASSERT_EQ(::truncate((th + "/scalable/apps/vast.svg").c_str(), 100 << 20), 0);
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
      {"bomb", false},         {"vast", false},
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
