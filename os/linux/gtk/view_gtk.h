#pragma once
// The page's web view, in a process of its own: it lives in a plug that the
// window process's socket holds (XEmbed), so the window stays when the view
// and its web engine are let go. UI thread only.
#include <cstdint>
#include <functional>
#include <string>

#include "os/window.h"

namespace orb {

struct ViewSpec {
  uint64_t embedIn = 0;     // the X window of the holder's socket
  std::string dataDir;      // the web view's own storage
  std::string background;   // colour shown before the page paints, "#rrggbb"
  bool software = false;    // viewSoftwareRendering(), asked once per process
};

// No GPU to render with (no render node, or software forced): the page draws
// without compositing, on the processor.
bool viewSoftwareRendering();

// Makes the plug with its web view (sandbox on) and shows it in the holder.
bool viewCreate(const ViewSpec& spec, std::string& err);
// Makes window[name](...args) in the page return a promise; before viewSetPage.
void viewExpose(const std::string& name);
void viewOnCall(WindowCallHandler handler);
// Loads the page; kept is the state the page handed over at the last release
// (a JSON object, or ""), given to the page's first script as window.ORB_KEPT.
void viewSetPage(const std::string& html, const std::string& kept);
// Evaluates a script in the page, in order; held until the page has loaded.
void viewEval(const std::string& script);
// Asks the page for the state to keep (orbKeep) and gives it to done, "" when
// the page does not answer within 3 s.
void viewRelease(std::function<void(const std::string& kept)> done);
// Called once the page has loaded.
void viewOnLoaded(std::function<void()> fn);
// Called when the web process cannot be made or keeps dying before the page
// ever loaded.
void viewOnFailure(std::function<void()> fn);
// Called with the server time of each press of the first button on the page.
void viewOnPress(std::function<void(uint32_t time)> fn);
// Called when the holder's socket is gone (the plug was taken out or destroyed).
void viewOnGone(std::function<void()> fn);
// Lets go of the pointer (the grab a press on the page holds).
void viewUngrabPointer();
void viewDestroy();

}  // namespace orb
