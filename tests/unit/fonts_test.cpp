#include "app/fonts.h"

#include <gtest/gtest.h>

#include "data/resources.h"
#include "util/textutil.h"

namespace orb {
namespace {

// An entry's position counts too: rule number i of the CSS is compared with entry i.
struct Expected {
  const char* file;
  const char* range;
};

// The faces and their unicode ranges as the page's typography requires them.
const Expected kExpected[] = {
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

// Splits at line feeds without an empty last entry, so "a\nb\n" gives two lines. Text with no
// final line feed gets an extra marker entry, which throws off the caller's rule count and fails
// the test.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) {
      out.push_back(text.substr(pos));
      out.push_back("<missing final line feed>");
      break;
    }
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

TEST(FontFaceCSS, OneRulePerSubsetInOrderWithTheEmbeddedFile) {
  const std::string head =
      "@font-face{font-family:\"JBM\";font-style:normal;font-weight:300 800;"
      "font-display:block;src:url(data:font/woff2;base64,";
  const std::string mid = ") format(\"woff2\");unicode-range:";

  std::vector<std::string> rules = lines(fontFaceCSS());
  ASSERT_EQ(rules.size(), std::size(kExpected));
  for (size_t i = 0; i < rules.size(); ++i) {
    const Expected& e = kExpected[i];
    SCOPED_TRACE(e.file);
    const std::string& rule = rules[i];
    ASSERT_TRUE(startsWith(rule, head));
    ASSERT_TRUE(endsWith(rule, mid + e.range + "}"));
    // What remains between head and tail is the base64 text; the final 1 is the closing brace. The
    // two assertions above must come first, as the arithmetic relies on both pieces being there.
    std::string b64 = rule.substr(head.size(), rule.size() - head.size() - mid.size() -
                                                   std::string_view(e.range).size() - 1);
    std::string decoded;
    ASSERT_TRUE(base64Decode(b64, decoded));
    // "-" and "_" are the URL-safe alphabet's replacements for "+" and "/", which a base64 data
    // URL does not use.
    EXPECT_EQ(b64.find_first_of("-_"), std::string::npos) << "standard alphabet expected";
    auto file = resource(std::string("fonts/") + e.file);
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(decoded, *file);
    // Equality alone would also hold if a wrong file were embedded under this name; the WOFF2
    // signature rules that out.
    EXPECT_EQ(decoded.substr(0, 4), "wOF2");
  }
}

TEST(FontFiles, UpdateWindowFacesAreBuiltIn) {
  for (const char* name : {"fonts/JetBrainsMono-Regular.ttf", "fonts/JetBrainsMono-Bold.ttf"}) {
    SCOPED_TRACE(name);
    auto file = resource(name);
    ASSERT_TRUE(file.has_value());
    // Makes sure there is more than a bare signature before the first four bytes are compared.
    ASSERT_GT(file->size(), 4u);
    EXPECT_EQ(file->substr(0, 4), std::string_view("\0\1\0\0", 4));  // TrueType outlines
  }
}

}  // namespace
}  // namespace orb
