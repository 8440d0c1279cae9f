#include "app/window.h"

#include <thread>

#include "app/host.h"
#include "app/log.h"
#include "app/openurl.h"
#include "app/textutil.h"
#include "os/weblaunch.h"

namespace orb {

const char* const kNoWebViewTitle = "Orbelline";
const char* const kNoWebViewText =
    "Не удалось открыть окно Orbelline.\n\n"
    "Скорее всего, в системе нет компонента WebKitGTK (пакет libwebkit2gtk-4.1-0) или он не запускается — "
    "он нужен для интерфейса приложения.\n\n"
    "Нажмите «ОК»: откроется страница загрузки Orbelline. Установите пакет менеджером пакетов вашего "
    "дистрибутива, затем запустите Orbelline снова.";

namespace {

void windowCommand(std::function<void()> Host::*cmd) {
  Host* h = activeHost();
  if (h && h->*cmd) (h->*cmd)();
}

}  // namespace

std::string goMin() {
  windowCommand(&Host::minimize);
  return "";
}

std::string goMax() {
  windowCommand(&Host::toggleMaximize);
  return "";
}

std::string goClose() {
  windowCommand(&Host::close);
  return "";
}

std::string goDrag() {
  windowCommand(&Host::drag);
  return "";
}

bool openableURL(const std::string& address) {
  std::string lower = toLower(address.substr(0, 8));
  size_t rest = startsWith(lower, "https://") ? 8 : startsWith(lower, "http://") ? 7 : 0;
  if (rest == 0 || address.size() == rest) return false;
  // A host is needed; the handler must not see anything it could read as a
  // second argument or a different scheme.
  if (address[rest] == '/' || address[rest] == '?' || address[rest] == '#') return false;
  for (unsigned char c : address)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

bool openURL(const std::string& address) {
  // The page decides the address; only web addresses may reach the desktop's
  // handler, never files, other schemes or anything a handler would run.
  if (!openableURL(address)) {
    logln("Ссылка не открыта: разрешены только адреса http и https (%q)", head(address, 200));
    return false;
  }
  std::string err = openDefaultBrowser(address);
  if (!err.empty()) {
    logln("Ссылка не открыта: %v", err);
    return false;
  }
  return true;
}

std::string goOpenURL(const std::string& address) {
  openInBrowser(address);
  return "";
}

}  // namespace orb
