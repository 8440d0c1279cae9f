// The update's progress window: a borderless, always-on-top GTK window drawn
// with Cairo in the page's terminal look. It lives on the GTK loop's thread;
// the updating task reaches it through the backend's calls, which post there.
#include "os/linux/gtk/updatewin_gtk.h"

#include <cairo-ft.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "os/linux/gtk/gtkloop.h"
#include "os/updatewin.h"
#include "os/window.h"

namespace orb {

namespace {

constexpr int kW = 340, kH = 400;
constexpr const char* kTitle = "Обновление Orbelline";

struct Rgb {
  double r, g, b;
};
// Splits 0xRRGGBB into the 0 to 1 channels that cairo takes: 0xffb020 gives r = 1.0, g = 176/255 ≈
// 0.69, b = 32/255 ≈ 0.125.
constexpr Rgb hex(unsigned v) { return {((v >> 16) & 255) / 255.0, ((v >> 8) & 255) / 255.0, (v & 255) / 255.0}; }
constexpr Rgb kBackground = hex(0x050506), kFrame = hex(0x37270b), kAmber = hex(0xffb020), kText = hex(0xe9e4d8),
              kSecondary = hex(0xbdb7a9), kDim = hex(0x7d786c), kMute = hex(0x4a4740), kGlyphs = hex(0x1c1a16),
              kEmptySegment = hex(0x1f1d19), kScanLine = hex(0x030304);

// Steady clock, so a change of the system time cannot upset the repaint gate, which gets its times
// from here.
int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// What the updating task writes and the painting reads.
struct Shared {
  // Guards every other field here, the gate included: progress consults it on the task's thread
  // and onDraw updates it on the loop's.
  std::mutex mu;
  // True from the end of a successful openOnLoop until closeOnLoop; progress drops whatever
  // arrives outside that span.
  bool open = false;
  std::string status, version;
  int percent = 0;
  RepaintGate gate;
};
Shared shared;

// UI thread only.
GtkWidget* win = nullptr;
GtkWidget* area = nullptr;
std::chrono::steady_clock::time_point openedAt;

// The faces: JetBrains Mono from the built-in files, made once; a face that
// cannot be made leaves the fallback.
std::string regularTtf, boldTtf;
cairo_font_face_t* regularFace = nullptr;
cairo_font_face_t* boldFace = nullptr;
// Set before the attempt, so a failure is not retried at each opening and the fallback stays for
// good.
bool facesTried = false;

// FreeType reads the font from the caller's bytes without copying them, so regularTtf and boldTtf
// must stay unchanged once a face is made. Null for empty bytes or a font FreeType rejects.
cairo_font_face_t* memoryFace(FT_Library lib, const std::string& bytes) {
  FT_Face face = nullptr;
  if (bytes.empty() ||
      FT_New_Memory_Face(lib, reinterpret_cast<const FT_Byte*>(bytes.data()), static_cast<FT_Long>(bytes.size()), 0,
                         &face) != 0)
    return nullptr;
  // The FreeType face lives as long as the process, like the cairo face made from it.
  return cairo_ft_font_face_create_for_ft_face(face, 0);
}

void makeFaces() {
  if (facesTried) return;
  facesTried = true;
  FT_Library lib = nullptr;
  if (FT_Init_FreeType(&lib) != 0) return;
  cairo_font_face_t* r = memoryFace(lib, regularTtf);
  cairo_font_face_t* b = memoryFace(lib, boldTtf);
  // Both or neither: a mix would draw the window in two faces.
  if (r && b) {
    regularFace = r;
    boldFace = b;
  } else {
    if (r) cairo_font_face_destroy(r);
    if (b) cairo_font_face_destroy(b);
  }
}

struct Font {
  double size;
  bool bold;
};
constexpr Font kTitleFont{14, true}, kStatusFont{12, false}, kPercentFont{30, true}, kRingFont{11, true},
    kSmallFont{10, false};

// Sets face and size on the context. Measuring and drawing both depend on this state, so each
// painter calls it before advance, text or wrapped.
void useFont(cairo_t* cr, Font f) {
  cairo_font_face_t* face = f.bold ? boldFace : regularFace;
  if (face)
    cairo_set_font_face(cr, face);
  else
    cairo_select_font_face(cr, "monospace", CAIRO_FONT_SLANT_NORMAL,
                           f.bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, f.size);
}

void colour(cairo_t* cr, Rgb c) { cairo_set_source_rgb(cr, c.r, c.g, c.b); }

void rect(cairo_t* cr, double x, double y, double w, double h, Rgb c) {
  colour(cr, c);
  cairo_rectangle(cr, x, y, w, h);
  cairo_fill(cr);
}

// The pen's movement, not the inked width, so trailing blanks count; positions computed from it
// line up with what text returns.
double advance(cairo_t* cr, const std::string& s) {
  cairo_text_extents_t e;
  cairo_text_extents(cr, s.c_str(), &e);
  return e.x_advance;
}

// Text with its cell's top at y, as the window's coordinates are given; the
// pen's x after it.
double text(cairo_t* cr, double x, double y, const std::string& s, Rgb c) {
  cairo_font_extents_t fe;
  cairo_font_extents(cr, &fe);
  colour(cr, c);
  // Cairo places text by its baseline; adding the ascent turns the given cell top into one.
  cairo_move_to(cr, x, y + fe.ascent);
  cairo_show_text(cr, s.c_str());
  return x + advance(cr, s);
}

void centred(cairo_t* cr, double y, const std::string& s, Rgb c) { text(cr, (kW - advance(cr, s)) / 2, y, s, c); }

// Word-wrapped inside the box; lines that do not fit below it are left out.
void wrapped(cairo_t* cr, double x, double y, double right, double bottom, const std::string& s, Rgb c) {
  cairo_font_extents_t fe;
  cairo_font_extents(cr, &fe);
  std::string line;
  size_t i = 0;
  // Moves y down even for a line that was not drawn, so once one line falls below the box the
  // later ones do too.
  auto flush = [&] {
    if (y + fe.height <= bottom) text(cr, x, y, line, c);
    y += fe.height;
    line.clear();
  };
  while (i < s.size()) {
    size_t end = s.find(' ', i);
    std::string word = s.substr(i, end == std::string::npos ? std::string::npos : end - i);
    i = end == std::string::npos ? s.size() : end + 1;
    std::string joined = line.empty() ? word : line + " " + word;
    // The check for an empty line lets a word wider than the box stand on a line of its own,
    // running past the right edge, instead of flushing blank lines before it.
    if (!line.empty() && x + advance(cr, joined) > right) {
      flush();
      line = word;
    } else {
      line = joined;
    }
  }
  if (!line.empty()) flush();
}

// A faint backdrop of dots and colons, one 60-character line every 15 px. Two sine waves are
// summed, giving -2 to 2; only the crests show, above 1.2 as '.' and above 1.55 as ':'. The first
// wave contains t, so the pattern drifts between repaints.
void paintGlyphField(cairo_t* cr, double t) {
  useFont(cr, kSmallFont);
  int r = 0;
  for (int y = 36; y < kH - 8; y += 15, r++) {
    std::string line(60, ' ');
    for (int a = 0; a < 60; a++) {
      double s = std::sin(0.2 * t + 0.11 * a - 0.53 * r) + std::sin(0.37 * a + 0.9 * r);
      if (y <= 205 && a >= 15 && a <= 45) s = 0;  // the ring's area stays clear
      line[a] = s > 1.55 ? ':' : s > 1.2 ? '.' : ' ';
    }
    text(cr, 6, y, line, kGlyphs);
  }
}

// Blends linearly between four colour stops over levels 0 to 9. Level 5: x = 1.67, so b = 1 and f
// = 0.67, giving red 90 + 106 * 0.67 = 160 after truncation.
Rgb ambRamp(int level) {
  static const double stops[4][3] = {{22, 14, 3}, {90, 54, 8}, {196, 128, 22}, {255, 200, 96}};
  double x = level / 9.0 * 3;
  // Capped at 2 because stops[b + 1] is read: level 9 gives x = 3, which becomes b = 2 with f = 1,
  // the last stop exactly.
  int b = std::min(static_cast<int>(std::floor(x)), 2);
  double f = x - b;
  auto ch = [&](int k) { return std::trunc(stops[b][k] + (stops[b + 1][k] - stops[b][k]) * f) / 255.0; };
  return {ch(0), ch(1), ch(2)};
}

// Draws a ring out of characters on a grid about 150 px wide and 13 rows high, brighter cells
// getting denser characters. The angle is offset by 3.2 * t, so the bright spot goes round in
// about two seconds.
void paintRing(cairo_t* cr, double t) {
  useFont(cr, kRingFont);
  // Averaged over ten letters; the grid relies on a monospaced face. A width of zero would divide
  // by zero below, hence the return.
  double cw = advance(cr, "MMMMMMMMMM") / 10;
  if (cw <= 0) return;
  int cols = static_cast<int>(std::floor(150 / cw));
  constexpr int rows = 13;
  constexpr double rowH = 11, top = 49.5;
  double gridW = cols * cw, gridH = rows * rowH;
  double left = (kW - gridW) / 2;
  double cx = kW / 2.0, cy = top + gridH / 2;
  double radius = 0.96 * std::min(gridW, gridH) / 2;
  static const char ramp[] = " .:-=+*#%@";
  for (int row = 0; row < rows; row++) {
    for (int col = 0; col < cols; col++) {
      double dx = left + (col + 0.5) * cw - cx, dy = top + (row + 0.5) * rowH - cy;
      double d = std::hypot(dx, dy) / radius;
      // Keeps a thin band around 0.88 of the radius; the middle stays empty for the percentage.
      if (d < 0.78 || d > 0.98) continue;
      double e = std::atan2(dy, dx) - 3.2 * t;
      // Three factors: full strength at the band's centre falling to 0.55 at its edges; a base of
      // 0.36 plus a head and a narrower, weaker spot opposite; and the scale to levels. At the
      // head's centre this is 1 * (0.36 + 0.9) * 9.5 ≈ 12, which the clamp brings down to 9, the
      // last index of ramp.
      double level = (0.55 + 0.45 * (1 - std::fabs(d - 0.88) / 0.1)) *
                     (0.36 + 0.9 * std::pow(std::max(0.0, std::cos(e)), 12) +
                      0.5 * std::pow(std::max(0.0, std::cos(M_PI + e)), 30)) *
                     9.5;
      int lv = std::clamp(static_cast<int>(std::lround(level)), 1, 9);
      text(cr, left + col * cw, top + row * rowH, std::string(1, ramp[lv]), ambRamp(lv));
    }
  }
}

gboolean onDraw(GtkWidget*, cairo_t* cr, gpointer) {
  std::string status, version;
  int percent;
  {
    // Copies the state and lets go of the lock before painting, so the updating task never waits
    // for a whole frame.
    std::lock_guard<std::mutex> lock(shared.mu);
    repaintDone(shared.gate, nowNs());
    status = shared.status;
    version = shared.version;
    percent = shared.percent;
  }
  double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - openedAt).count();
  cairo_font_options_t* fo = cairo_font_options_create();
  cairo_font_options_set_antialias(fo, CAIRO_ANTIALIAS_SUBPIXEL);
  cairo_set_font_options(cr, fo);
  cairo_font_options_destroy(fo);

  rect(cr, 0, 0, kW, kH, kBackground);
  paintGlyphField(cr, t);
  colour(cr, kScanLine);
  // One dark row in three, gathered into a single path and filled once. They come before the ring
  // and the texts, which therefore stay unstriped.
  for (int y = 0; y < kH; y += 3) cairo_rectangle(cr, 0, y, kW, 1);
  cairo_fill(cr);

  // Border, then the amber corner brackets.
  colour(cr, kFrame);
  cairo_set_line_width(cr, 1);
  // The half-pixel offset puts a 1 px stroke on whole pixels; on integer coordinates it would
  // smear over two.
  cairo_rectangle(cr, 0.5, 0.5, kW - 1, kH - 1);
  cairo_stroke(cr);
  for (auto [x, y, w, h] : {std::array<double, 4>{0, 0, 13, 2}, {0, 0, 2, 13}, {kW - 13.0, kH - 2.0, 13, 2},
                            {kW - 2.0, kH - 13.0, 2, 13}})
    rect(cr, x, y, w, h, kAmber);

  // Header.
  rect(cr, 1, 1, kW - 2, 29, kBackground);
  useFont(cr, kSmallFont);
  text(cr, 14, 8, "UPDATE.SYS — ORBELLINE", kDim);
  std::string v = "v" + version;
  text(cr, kW - 14 - advance(cr, v), 8, v, kMute);
  rect(cr, 1, 30, kW - 2, 1, kFrame);

  paintRing(cr, t);

  useFont(cr, kPercentFont);
  centred(cr, 104, std::to_string(percent) + "%", kAmber);

  // Title line, centred with its cursor so that the blink does not move it.
  useFont(cr, kTitleFont);
  // The title is Cyrillic, so upper-casing has to understand UTF-8; a bytewise toupper would not
  // do it.
  gchar* upper = g_utf8_strup(kTitle, -1);
  std::string title = upper;
  g_free(upper);
  double x = (kW - advance(cr, "// " + title + " ▋")) / 2;
  x = text(cr, x, 214, "// ", kMute);
  x = text(cr, x, 214, title, kText);
  // Visible for half a second, hidden for the next: t = 0.3 gives 0 and draws it, t = 0.7 gives 1
  // and does not.
  if (static_cast<long>(std::floor(2 * t)) % 2 == 0) text(cr, x, 214, " ▋", kAmber);

  UpdateBar bar = updateBar(kW, percent);
  for (int i = 0; i < bar.segments; i++) rect(cr, bar.firstX + 8 * i, 252, 6, 10, i < bar.lit ? kAmber : kEmptySegment);

  useFont(cr, kStatusFont);
  text(cr, 34, 280, ">", kAmber);
  wrapped(cr, 50, 280, kW - 34, kH - 40, status, kSecondary);

  useFont(cr, kSmallFont);
  centred(cr, kH - 26, "не закрывайте — Orbelline перезапустится сам", kMute);
  return TRUE;
}

gboolean onPress(GtkWidget*, GdkEventButton* e, gpointer) {
  // With no title bar to grab, a left press anywhere in the window starts the window manager's
  // move.
  if (e->button == 1 && win)
    gtk_window_begin_move_drag(GTK_WINDOW(win), 1, static_cast<int>(e->x_root), static_cast<int>(e->y_root), e->time);
  return TRUE;
}

// Must match kBackground, so that no other colour flashes up before the first draw. The X window
// exists only from realize on.
void onRealize(GtkWidget* w, gpointer) { fillBeforeDrawing(w, "#050506"); }

bool openOnLoop(const std::string& version) {
  {
    std::lock_guard<std::mutex> lock(shared.mu);
    shared.status = "Подготовка… (" + version + ")";
    shared.version = version;
    shared.percent = 0;
    shared.gate = RepaintGate{};
  }
  openedAt = std::chrono::steady_clock::now();
  // A second opening reuses the window: the state was reset above, and a redraw is enough.
  if (win) {
    gtk_widget_queue_draw(area);
    return true;
  }
  GtkWidget* mainWin = static_cast<GtkWidget*>(windowHandle());
  GdkDisplay* display = gdk_display_get_default();
  if (!display) {
    if (mainWin) windowPresent();
    // Without a display no window can be made; the caller learns it from false, and the main
    // window, if there is one, is brought forward.
    return false;
  }
  makeFaces();
  // Negative means no place found yet. The place is taken from the main window while it is still
  // visible, before the hide below.
  int x = -1, y = -1;
  if (mainWin && gtk_widget_get_visible(mainWin)) {
    int mx = 0, my = 0, mw = 0, mh = 0;
    gtk_window_get_position(GTK_WINDOW(mainWin), &mx, &my);
    gtk_window_get_size(GTK_WINDOW(mainWin), &mw, &mh);
    x = mx + (mw - kW) / 2;
    y = my + (mh - kH) / 2;
  }
  if (mainWin) gtk_widget_hide(mainWin);
  // Also catches a computed place off the left or top: a 300 px wide main window at x = 10 gives
  // 10 + (300 - 340) / 2 = -10, so the monitor's centre is used instead.
  if (x < 0 || y < 0) {
    GdkMonitor* m = gdk_display_get_primary_monitor(display);
    if (!m) m = gdk_display_get_monitor(display, 0);
    GdkRectangle g{0, 0, kW, kH};
    if (m) gdk_monitor_get_geometry(m, &g);
    x = g.x + (g.width - kW) / 2;
    y = g.y + (g.height - kH) / 2;
  }
  win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(win);
  gtk_window_set_title(w, kTitle);
  gtk_window_set_decorated(w, FALSE);
  gtk_window_set_resizable(w, FALSE);
  gtk_window_set_keep_above(w, TRUE);
  gtk_window_set_default_size(w, kW, kH);
  gtk_window_move(w, x, y);
  area = gtk_drawing_area_new();
  gtk_widget_set_size_request(area, kW, kH);
  gtk_widget_add_events(area, GDK_BUTTON_PRESS_MASK);
  g_signal_connect(area, "draw", G_CALLBACK(onDraw), nullptr);
  g_signal_connect(area, "button-press-event", G_CALLBACK(onPress), nullptr);
  // Connected before gtk_widget_show_all, which realizes the window and so fires this signal.
  g_signal_connect(win, "realize", G_CALLBACK(onRealize), nullptr);
  // Only this code ends it: a close from outside would leave the update without its window.
  g_signal_connect(win, "delete-event", G_CALLBACK(gtk_true), nullptr);
  gtk_container_add(GTK_CONTAINER(win), area);
  gtk_widget_show_all(win);
  std::lock_guard<std::mutex> lock(shared.mu);
  // Set last, when win and area exist, so progress starts posting redraws only for a finished
  // window.
  shared.open = true;
  return true;
}

void closeOnLoop(bool showMain) {
  {
    std::lock_guard<std::mutex> lock(shared.mu);
    // Cleared first, so progress calls from here on are ignored. A redraw already posted finds
    // area null and does nothing.
    shared.open = false;
  }
  if (win) gtk_widget_destroy(win);
  win = nullptr;
  area = nullptr;
  if (showMain && windowHandle()) windowPresent();
}

bool onLoopThread() { return g_main_context_is_owner(g_main_context_default()); }

// The task waits for the loop this long to open the window; one that comes
// later finds the request withdrawn.
constexpr auto kOpenWait = std::chrono::seconds(10);

bool openWindow(const std::string& version) {
  // Waiting here on the loop's own thread would block the very loop that has to run the request,
  // so it is called directly.
  if (onLoopThread()) return openOnLoop(version);
  struct Ask {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false, withdrawn = false, opened = false;
  };
  // Shared ownership, because the posted function may run after the caller has given up and
  // returned.
  auto ask = std::make_shared<Ask>();
  postToLoop([ask, version] {
    std::unique_lock<std::mutex> lock(ask->mu);
    if (ask->withdrawn) return;
    // Released during the opening so that the waiting task can wake at its time limit; wait_for
    // must retake this mutex before it returns.
    lock.unlock();
    bool opened = openOnLoop(version);
    lock.lock();
    ask->opened = opened;
    ask->done = true;
    ask->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(ask->mu);
  if (!ask->cv.wait_for(lock, kOpenWait, [&] { return ask->done; })) ask->withdrawn = true;
  return ask->opened;
}

void progress(int percent, const std::string& status) {
  {
    std::lock_guard<std::mutex> lock(shared.mu);
    if (!shared.open) return;
    shared.percent = percent;
    shared.status = status;
    // The new values are stored before the gate is asked, so a skipped repaint loses nothing: the
    // next one paints the latest state.
    if (!repaintWanted(shared.gate, percent, nowNs())) return;
  }
  postToLoop([] {
    if (area) gtk_widget_queue_draw(area);
  });
}

// From another thread this only posts the close and returns without waiting for it.
void closeWindow(bool showMain) {
  if (onLoopThread())
    closeOnLoop(showMain);
  else
    postToLoop([showMain] { closeOnLoop(showMain); });
}

}  // namespace

// Has to run before the first window opens: makeFaces reads the font bytes once, and later ones
// would not be picked up.
void useGtkUpdateWindow(std::string regular, std::string bold) {
  regularTtf = std::move(regular);
  boldTtf = std::move(bold);
  setUpdateWindowBackend({openWindow, progress, closeWindow});
}

}  // namespace orb
