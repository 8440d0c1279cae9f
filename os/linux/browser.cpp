#include "os/browser.h"

#include <gio/gio.h>

namespace orb {

std::string launchDefaultBrowser(const std::string& address) {
  GError* err = nullptr;
  // Without a launch context: the handler (xdg-open's choice) starts detached.
  if (g_app_info_launch_default_for_uri(address.c_str(), nullptr, &err)) return "";
  std::string text = err && err->message ? err->message : "no handler";
  if (err) g_error_free(err);
  return text;
}

}  // namespace orb
