// The window owners a desktop lists, read from a real X server (Xvfb) whose
// root window carries _NET_CLIENT_LIST as a window manager would set it.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "os/apps.h"
#include "os/fs.h"
#include "os/process.h"

namespace orb {
namespace {

xcb_atom_t atomOf(xcb_connection_t* c, const char* name) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
  xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
  std::free(r);
  return a;
}

TEST(WindowPids, ClientListOwners) {
  if (!fileExists("/usr/bin/Xvfb")) GTEST_SKIP() << "no Xvfb";
  const char* old = std::getenv("DISPLAY");
  std::string saved = old ? old : "";
  ::unsetenv("DISPLAY");
  EXPECT_TRUE(windowProcessIds().empty());  // no display: nothing

  // Xvfb picks a free display number and writes it out when it is ready.
  auto out = std::make_shared<std::string>();
  auto mu = std::make_shared<std::mutex>();
  Process x = startProcess(StartSpec{"/usr/bin/Xvfb", {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "320x240x24"}, "",
                                     [out, mu](std::string_view s) {
                                       std::lock_guard<std::mutex> lock(*mu);
                                       out->append(s);
                                     }}).proc;
  ASSERT_TRUE(x);
  std::string num;
  for (int i = 0; i < 500 && num.empty(); i++) {
    {
      std::lock_guard<std::mutex> lock(*mu);
      size_t nl = out->find('\n');
      if (nl != std::string::npos) num = out->substr(0, nl);
    }
    if (num.empty()) ::usleep(20000);
  }
  ASSERT_FALSE(num.empty()) << *out;
  std::string disp = ":" + num;
  ::setenv("DISPLAY", disp.c_str(), 1);

  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  // No window manager yet: no list, no owners.
  EXPECT_TRUE(windowProcessIds().empty());

  xcb_atom_t list = atomOf(c, "_NET_CLIENT_LIST"), pidAtom = atomOf(c, "_NET_WM_PID");
  std::vector<xcb_window_t> wins;
  const uint32_t pids[] = {4242, 0, 4343, 4242};  // 0 (unknown) is left out; one owner of two windows counts once
  for (uint32_t pid : pids) {
    xcb_window_t w = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, 0, nullptr);
    if (pid) xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, pidAtom, XCB_ATOM_CARDINAL, 32, 1, &pid);
    wins.push_back(w);
  }
  // A window not in the list does not count however it is marked.
  xcb_window_t stray = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, stray, screen->root, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, 0, nullptr);
  uint32_t strayPid = 5555;
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, stray, pidAtom, XCB_ATOM_CARDINAL, 32, 1, &strayPid);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, screen->root, list, XCB_ATOM_WINDOW, 32, uint32_t(wins.size()),
                      wins.data());
  auto* sync = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
  std::free(sync);

  EXPECT_EQ(windowProcessIds(), (std::set<uint64_t>{4242, 4343}));
  xcb_disconnect(c);

  procTerminate(x);
  procWait(x, std::chrono::seconds(5));
  // The display has gone: an error, not an end of the process.
  EXPECT_TRUE(windowProcessIds().empty());
  if (saved.empty()) ::unsetenv("DISPLAY");
  else ::setenv("DISPLAY", saved.c_str(), 1);
}

}  // namespace
}  // namespace orb
