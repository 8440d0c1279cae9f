#pragma once
// The current user's desktop proxy setting, as each settings store the desktop
// keeps holds it (GNOME's GSettings; KDE's kioslaverc where KDE runs; the
// Internet Settings registry key on Windows). Which address and whose it is
// is decided by the caller.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "os/fs.h"

namespace orb {

struct DesktopProxy {
  std::string store;     // "gnome", "kde"
  bool enabled = false;  // the manual proxy is switched on
  std::string server;    // the manual HTTP proxy as "host:port", possibly with a scheme
};

struct DesktopProxyRead {
  std::vector<DesktopProxy> stores;  // the stores that could be read
  std::string err;                   // why a store could not be read; "" when all could
};
DesktopProxyRead readDesktopProxy();

// Makes address ("host:port") the store's manual HTTP and HTTPS proxy and
// switches the manual proxy on.
Error enableDesktopProxy(const std::string& store, const std::string& address);
// Switches the manual proxy off; the address stays as it is.
Error disableDesktopProxy(const std::string& store);
// The store's values that enabling overwrites, as the store holds them, so that
// they can be put back exactly: GNOME "mode", "http.host", "http.port",
// "https.host", "https.port" as GVariant text; KDE "ProxyType", "httpProxy",
// "httpsProxy" as the entries' text, nothing for an entry the file lacks.
using DesktopProxyValues = std::map<std::string, std::optional<std::string>>;
Error readDesktopProxyValues(const std::string& store, DesktopProxyValues& values);
// Puts such values back (the mode last); an entry given as nothing is removed.
// Names the store does not have are refused before anything is written.
Error writeDesktopProxyValues(const std::string& store, const DesktopProxyValues& values);

// Tells running applications that the setting changed, where the desktop needs it.
void refreshDesktopProxy();

}  // namespace orb
