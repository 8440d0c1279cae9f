// The application without a window: the same start-up, bindings and pushes,
// driven by JSON lines on standard input (see app/console.h). Integration
// tests, scripts and the demo's checks drive the client through it.
#include "app/headless.h"

int main() { return orb::runHeadless({}); }
