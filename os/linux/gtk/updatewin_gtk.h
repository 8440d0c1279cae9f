#pragma once
// The update's progress window of the windowed build.
#include <string>

namespace orb {

// Installs the GTK progress window as the update window's backend. The two
// JetBrains Mono faces (TTF bytes) draw its text; without both it falls back
// to the desktop's monospace face. Call once at start, before any update runs.
void useGtkUpdateWindow(std::string regularTtf, std::string boldTtf);

}  // namespace orb
