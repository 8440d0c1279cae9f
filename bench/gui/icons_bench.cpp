// Program icons through the desktop's icon theme: one icon rendered per kind
// of source, and the picker's list of 500 programs built with and without
// icons, with the size of the list text the cache and the page hold.
// Needs no display; the theme is a fixture tree under a scratch XDG_DATA_DIRS.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "apps/icons.h"
#include "apps/inventory.h"
#include "base/appdir.h"
#include "os/fs.h"
#include "os/iconrender.h"

namespace {

using namespace orb;

constexpr int kRows = 500;
std::string root;

void writePNG(const std::string& path, int side) {
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, side, side);
  // Noise over a gradient: the encoder finds little to compress, so the list's
  // size is an upper bound for real icons of this size.
  guchar* px = gdk_pixbuf_get_pixels(pb);
  int stride = gdk_pixbuf_get_rowstride(pb);
  uint32_t h = 2166136261u;
  for (int y = 0; y < side; y++)
    for (int x = 0; x < side; x++) {
      h = (h ^ uint32_t(x * 7919 + y)) * 16777619u;
      guchar* p = px + y * stride + x * 4;
      p[0] = guchar(x * 255 / side), p[1] = guchar(y * 255 / side), p[2] = guchar(h >> 24), p[3] = guchar(160 + (h >> 28));
    }
  gdk_pixbuf_save(pb, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pb);
}

void writeText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

const char* kSvg =
    "<svg xmlns='http://www.w3.org/2000/svg' width='48' height='48' viewBox='0 0 48 48'>"
    "<defs><linearGradient id='g'><stop offset='0' stop-color='#2bd9a8'/><stop offset='1' stop-color='#4a8cff'/>"
    "</linearGradient></defs><rect width='48' height='48' rx='10' fill='url(#g)'/>"
    "<path d='M12 14h24v14H22l-8 6v-6h-2z' fill='#fff'/></svg>";

// The kinds of icon a desktop entry names, one per row in turn.
std::string iconOf(int i) {
  switch (i % 4) {
    case 0: return "bench-png48-" + std::to_string(i);
    case 1: return "bench-png256-" + std::to_string(i);
    case 2: return "bench-svg-" + std::to_string(i);
    default: return root + "/pixmaps/bench-abs-" + std::to_string(i) + ".png";
  }
}

void makeTheme() {
  char t[] = "/tmp/orbiconbench.XXXXXX";
  root = ::mkdtemp(t);
  std::string th = root + "/share/icons/hicolor";
  for (const char* d : {"/48x48/apps", "/256x256/apps", "/scalable/apps"}) makeDirs(th + d, 0755);
  makeDirs(root + "/pixmaps", 0755);
  makeDirs(root + "/appdir", 0755);
  writeText(th + "/index.theme",
            "[Icon Theme]\nName=Hicolor\nDirectories=48x48/apps,256x256/apps,scalable/apps\n\n"
            "[48x48/apps]\nSize=48\nType=Fixed\n\n[256x256/apps]\nSize=256\nType=Fixed\n\n"
            "[scalable/apps]\nSize=48\nMinSize=8\nMaxSize=512\nType=Scalable\n");
  for (int i = 0; i < kRows; i++) {
    std::string n = std::to_string(i);
    switch (i % 4) {
      case 0: writePNG(th + "/48x48/apps/bench-png48-" + n + ".png", 48); break;
      case 1: writePNG(th + "/256x256/apps/bench-png256-" + n + ".png", 256); break;
      case 2: writeText(th + "/scalable/apps/bench-svg-" + n + ".svg", kSvg); break;
      default: writePNG(root + "/pixmaps/bench-abs-" + n + ".png", 64); break;
    }
  }
  // The image loaders find a file's type through the shared MIME database.
  ::setenv("XDG_DATA_DIRS", (root + "/share:/usr/share").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root + "/nohome").c_str(), 1);
  ::setenv("HOME", (root + "/nohome").c_str(), 1);
  setAppDir(root + "/appdir");
}

// One icon of each kind, rendered to 32 × 32 PNG bytes.
void BM_RenderIcon(benchmark::State& state) {
  std::string icon = iconOf(int(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string png = renderIconPNG(icon, 32);
    if (png.empty()) {
      state.SkipWithError("no icon");
      break;
    }
    bytes = png.size();
    benchmark::DoNotOptimize(png);
  }
  state.counters["png_bytes"] = double(bytes);
}
BENCHMARK(BM_RenderIcon)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->ArgName("kind");  // png48 png256 svg abs-png64

// The picker's list of 500 programs; items per second counts rows.
void BM_ProgramList(benchmark::State& state) {
  bool icons = state.range(0) != 0;
  std::vector<InstalledApp> apps;
  for (int i = 0; i < kRows; i++)
    apps.push_back({"bench-program-" + std::to_string(i), "Bench Program " + std::to_string(i), iconOf(i)});
  AppSources src;
  src.installed = [&] { return apps; };
  src.windowPids = [] { return std::set<uint64_t>{}; };
  src.icon = [icons](const std::string& icon) { return icons ? iconDataURI(icon) : std::string(); };
  size_t bytes = 0, iconBytes = 0;
  for (auto _ : state) {
    std::string list = enumAppsJSON(src);
    bytes = list.size();
    benchmark::DoNotOptimize(list);
  }
  if (icons) {
    for (int i = 0; i < kRows; i++) iconBytes += iconDataURI(iconOf(i)).size();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["list_bytes"] = double(bytes);
  state.counters["icon_uri_bytes"] = double(iconBytes);
  state.counters["bytes_per_row"] = double(bytes) / kRows;
}
BENCHMARK(BM_ProgramList)->Arg(0)->Arg(1)->ArgName("icons")->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  makeTheme();
  setIconRenderer([](const std::string& icon) { return renderIconPNG(icon, 32); });
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  setIconRenderer(nullptr);
  if (std::system(("rm -rf '" + root + "'").c_str()) != 0) {
  }
  return 0;
}
