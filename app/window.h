#pragma once
// Window commands of the page, and the notice shown when the web view cannot
// start.
#include <string>

namespace orb {

// Page bindings; each acts on the active host's window and returns "".
std::string goMin();
std::string goMax();
std::string goClose();
std::string goDrag();

// Page binding: opens the address in the default browser in the background.
std::string goOpenURL(const std::string& address);

// Title and text of the notice shown when the web view cannot be created.
extern const char* const kNoWebViewTitle;
extern const char* const kNoWebViewText;

}  // namespace orb
