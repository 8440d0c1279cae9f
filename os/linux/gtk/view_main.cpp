// The view process: the page's web view in a plug of the window process's
// window. It lives while the window is shown; the window process starts it
// with the link on descriptor 3 and ends it when the window goes to the tray.
#include <X11/Xlib.h>
#include <fcntl.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "os/linux/gtk/view_gtk.h"
#include "os/linux/viewlink.h"

namespace {

using namespace orb;

constexpr int kLinkFd = 3;

std::string inbuf;
std::map<uint64_t, WindowReply> waiting;  // page calls the window process has not answered
uint64_t nextCall = 0;
bool ending = false;

void end() {
  ending = true;
  if (gtk_main_level() > 0) gtk_main_quit();
}

// What waits to go out. This process never waits to write: while it did, it
// could not read, and a window process waiting on a full link the other way
// would wait on it in turn.
std::string outbuf;
guint outWatch = 0;

bool flushOut() {
  while (!outbuf.empty()) {
    ssize_t n = ::send(kLinkFd, outbuf.data(), outbuf.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      outbuf.erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    end();  // the window process is gone
    return false;
  }
  return true;
}

gboolean onWritable(gint, GIOCondition, gpointer) {
  if (flushOut() && !outbuf.empty()) return G_SOURCE_CONTINUE;
  outWatch = 0;
  return G_SOURCE_REMOVE;
}

void send(char kind, const std::string& body = {}) {
  if (ending) return;
  outbuf += linkFrame(kind, body);
  if (flushOut() && !outbuf.empty() && !outWatch) outWatch = g_unix_fd_add(kLinkFd, G_IO_OUT, onWritable, nullptr);
}

std::pair<std::string, std::string> split0(const std::string& s) {
  size_t z = s.find('\0');
  if (z == std::string::npos) return {s, ""};
  return {s.substr(0, z), s.substr(z + 1)};
}

bool created = false;
bool software = false;  // no GPU: decided once, before the toolkit starts

void create(const std::string& body) {
  // embedIn \0 dataDir \0 background
  auto [xid, rest] = split0(body);
  auto [dataDir, background] = split0(rest);
  ViewSpec spec;
  spec.embedIn = std::strtoull(xid.c_str(), nullptr, 10);
  spec.dataDir = dataDir;
  spec.background = background;
  spec.software = software;
  std::string err;
  if (spec.embedIn == 0 || !viewCreate(spec, err)) {
    send('F', err.empty() ? "no window to join" : err);
    end();
    return;
  }
  created = true;
  viewOnLoaded([] { send('L'); });
  viewOnFailure([] {
    send('F', "the web process keeps ending");
    end();
  });
  viewOnPress([](uint32_t t) { send('B', std::to_string(t)); });
  viewOnGone(end);
  viewOnCall([](const std::string& message, WindowReply reply) {
    uint64_t id = ++nextCall;
    waiting[id] = std::move(reply);
    send('C', std::to_string(id) + '\0' + message);
  });
}

void handle(const LinkFrame& f) {
  if (f.kind != 'W' && !created) return;
  switch (f.kind) {
    case 'W':
      if (!created) create(f.body);
      break;
    case 'N':
      viewExpose(f.body);
      break;
    case 'P': {
      auto [kept, html] = split0(f.body);
      viewSetPage(html, kept);
      break;
    }
    case 'J':
      viewEval(f.body);
      break;
    case 'R': {
      // id \0 ok answer
      auto [id, rest] = split0(f.body);
      auto it = waiting.find(std::strtoull(id.c_str(), nullptr, 10));
      if (it == waiting.end() || rest.empty()) break;
      WindowReply reply = std::move(it->second);
      waiting.erase(it);
      reply(rest[0] == '1', rest.substr(1));
      break;
    }
    case 'H':
      viewRelease([](const std::string& kept) {
        send('K', kept);
        end();
      });
      break;
    case 'G':
      // The press that starts a move is held by this process's connection;
      // the window's process can move the window only once it is let go.
      viewUngrabPointer();
      send('g');
      break;
    case 'Q':
      end();
      break;
    default:
      break;
  }
}

gboolean onLink(gint fd, GIOCondition, gpointer) {
  bool open = linkReceive(fd, inbuf);
  std::vector<LinkFrame> frames;
  bool whole = linkTakeFrames(inbuf, frames);
  for (const LinkFrame& f : frames) {
    if (ending) break;
    handle(f);
  }
  if (!open || !whole) {
    end();
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

// The display is gone: so is the window this view lived in.
int onDisplayIOError(Display*) { ::_exit(1); }

}  // namespace

int main(int argc, char**) {
  if (argc != 1 || fcntl(kLinkFd, F_GETFD) < 0) {
    std::fprintf(stderr, "orbelline-view is started by orbelline\n");
    return 2;
  }
  // The window process decides when this one ends; a ^C in its terminal reaches both.
  signal(SIGINT, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  fcntl(kLinkFd, F_SETFD, FD_CLOEXEC);
  // Without a GPU the page draws without compositing, so there are no GPU
  // buffers to share: the toolkit's GL probe (about 130 ms of the start, for
  // Mesa's GLX driver) and WebKit's DMA-BUF renderer (about 4 MiB) would only
  // cost. The web and network processes this one starts inherit the same.
  software = viewSoftwareRendering();
  if (software) {
    setenv("GDK_GL", "disable", 1);
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
  }
  gdk_set_allowed_backends("x11");  // a plug is an X window (XWayland in a Wayland session)
  if (!gtk_init_check(nullptr, nullptr)) {
    send('F', "no display");
    return 1;
  }
  XSetIOErrorHandler(onDisplayIOError);
  g_unix_fd_add(kLinkFd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), onLink, nullptr);
  if (!ending) gtk_main();
  // The last words (the page's state) go out before the end, within a bound.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!outbuf.empty() && std::chrono::steady_clock::now() < until) {
    pollfd p{kLinkFd, POLLOUT, 0};
    if (::poll(&p, 1, 100) < 0 && errno != EINTR) break;
    ssize_t n = ::send(kLinkFd, outbuf.data(), outbuf.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0)
      outbuf.erase(0, static_cast<size_t>(n));
    else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      break;
  }
  viewDestroy();
  return 0;
}
