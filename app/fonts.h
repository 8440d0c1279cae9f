#pragma once
// The page's web fonts: JetBrains Mono subsets inlined as @font-face rules.
#include <string>

namespace orb {

// One rule per built-in subset, Latin first; a subset the build does not
// carry is left out, so the page falls back to its monospace font for it.
std::string fontFaceCSS();

}  // namespace orb
