// Window owners through the window manager's list (_NET_CLIENT_LIST) and each
// window's _NET_WM_PID. XCB rather than Xlib: a lost connection is an error
// value here, not the process-wide I/O error handler the window host installs.
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

#include "os/apps.h"

namespace orb {

namespace {

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* r =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
  std::free(r);
  return a;
}

}  // namespace

std::set<uint64_t> windowProcessIds() {
  std::set<uint64_t> out;
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return out;
  int screenNo = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screenNo);
  if (!c || xcb_connection_has_error(c)) {
    if (c) xcb_disconnect(c);
    return out;
  }
  const xcb_setup_t* setup = xcb_get_setup(c);
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screenNo && it.rem; i++) xcb_screen_next(&it);
  xcb_atom_t list = atom(c, "_NET_CLIENT_LIST"), pidAtom = atom(c, "_NET_WM_PID");
  if (it.rem && list != XCB_ATOM_NONE && pidAtom != XCB_ATOM_NONE) {
    // At most 4096 windows: far more than any desktop lists.
    xcb_get_property_reply_t* r = xcb_get_property_reply(
        c, xcb_get_property(c, 0, it.data->root, list, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096), nullptr);
    if (r && r->format == 32) {
      int n = xcb_get_property_value_length(r) / 4;
      const auto* wins = static_cast<const xcb_window_t*>(xcb_get_property_value(r));
      std::vector<xcb_get_property_cookie_t> cookies;
      for (int i = 0; i < n; i++) cookies.push_back(xcb_get_property(c, 0, wins[i], pidAtom, XCB_GET_PROPERTY_TYPE_ANY, 0, 1));
      for (auto& ck : cookies) {
        xcb_get_property_reply_t* p = xcb_get_property_reply(c, ck, nullptr);
        if (p && p->format == 32 && xcb_get_property_value_length(p) >= 4) {
          uint32_t pid = *static_cast<const uint32_t*>(xcb_get_property_value(p));
          if (pid != 0) out.insert(pid);
        }
        std::free(p);
      }
    }
    std::free(r);
  }
  xcb_disconnect(c);
  return out;
}

}  // namespace orb
