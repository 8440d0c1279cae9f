#include "app/fonts.h"

#include <string_view>

#include "data/resources.h"
#include "util/textutil.h"

namespace orb {
namespace {

// One table row: file is looked up under "fonts/", and range goes unchanged into the rule's
// unicode-range, so it must be valid CSS.
struct FontSubset {
  const char* file;
  const char* range;
};

// The order matters: the engine tries the faces in declaration order.
constexpr FontSubset kSubsets[] = {
    {"jbm-lat.woff2",
     "U+0000-00FF,U+0131,U+0152-0153,U+02BB-02BC,U+02C6,U+02DA,U+02DC,U+0304,U+0308,U+0329,"
     "U+2000-206F,U+20AC,U+2122,U+2191,U+2193,U+2212,U+2215,U+FEFF,U+FFFD"},
    {"jbm-cyr.woff2", "U+0301,U+0400-045F,U+0490-0491,U+04B0-04B1,U+2116"},
    {"jbm-latext.woff2",
     "U+0100-02BA,U+02BD-02C5,U+02C7-02CC,U+02CE-02D7,U+02DD-02FF,U+1D00-1DBF,U+1E00-1E9F,"
     "U+1EF2-1EFF,U+2020,U+20A0-20AB,U+20AD-20C0,U+2113,U+2C60-2C7F,U+A720-A7FF"},
    {"jbm-box.woff2",
     "U+2190-2193,U+2197,U+221E,U+2500,U+2502,U+2504,U+2506,U+250C,U+2510,U+2514,U+2518,"
     "U+251C,U+2524,U+252C,U+2534,U+253C,U+2550-2551,U+2554,U+2557,U+255A,U+255D,U+2560,"
     "U+2563,U+256D-2570,U+2580,U+2584,U+2588,U+258B-258C,U+2590-2593,U+25A0-25A1,U+25AA,"
     "U+25B6,U+25B8-25BA,U+25C0,U+25C6-25C7,U+25CB,U+25CF,U+2713,U+2715"},
};

}  // namespace

std::string fontFaceCSS() {
  std::string css;
  for (const FontSubset& s : kSubsets) {
    auto bytes = resource(std::string("fonts/") + s.file);
    if (!bytes) continue;
    // The weight is a range, so one file serves weights 300 to 800; font-display:block keeps text
    // invisible for a short while rather than flashing a fallback font.
    css += "@font-face{font-family:\"JBM\";font-style:normal;font-weight:300 800;"
           "font-display:block;src:url(data:font/woff2;base64,";
    css += base64Encode(*bytes);
    // Closes the data URL opened above; the range then limits the face to the listed code points.
    css += ") format(\"woff2\");unicode-range:";
    css += s.range;
    css += "}\n";
  }
  return css;
}

}  // namespace orb
