#include "app/window.h"

#include <functional>

#include "app/host.h"
#include "base/openurl.h"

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

std::string goOpenURL(const std::string& address) {
  openInBrowser(address);
  return "";
}

}  // namespace orb
