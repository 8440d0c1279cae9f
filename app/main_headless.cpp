// The application without a window: the same start-up, bindings and pushes,
// driven by JSON lines on standard input (see app/console.h). Integration
// tests, scripts and the demo's checks drive the client through it.
#include <cstdio>
#include <cstring>

#include "app/bindings.h"
#include "app/headless.h"
#include "app/host.h"

int main(int argc, char** argv) {
  using namespace orb;
  // "--bindings": the names this build registers, one a line, through the same
  // registration the page's host gets; page tests expose exactly these.
  if (argc == 2 && std::strcmp(argv[1], "--bindings") == 0) {
    Host names;
    names.bind = [](const std::string& name, Binding) { std::printf("%s\n", name.c_str()); };
    registerBindings(names);
    return 0;
  }
  return runHeadless({});
}
