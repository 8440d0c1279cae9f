// orbelline-install: the install step the client starts detached with the
// verified package (see update/install.h). Run by anything else, it refuses
// what it is given unless every argument checks out.
#include <cstdio>
#include <string>
#include <vector>

#include "update/install.h"

int main(int argc, char** argv) {
  using namespace orb;
  std::vector<std::string> args(argv + 1, argv + argc);
  InstallArgs a;
  if (Error e = parseInstallArgs(args, a); !e.empty()) {
    std::fprintf(stderr, "%s: %s\n", kInstallStepName, e.c_str());
    return 2;
  }
  return runInstallStep(a);
}
