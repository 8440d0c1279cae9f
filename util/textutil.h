#pragma once
// Small text helpers shared by every subsystem.
#include <string>
#include <string_view>
#include <vector>

namespace orb {

// White space as the settings readers and the page see it (ASCII and Unicode spaces).
std::string trim(std::string_view s);
std::string toLower(std::string_view s);  // ASCII only
// The same into out, reusing its storage (for loops over many names).
void assignLower(std::string& out, std::string_view s);
bool equalsIgnoreCase(std::string_view a, std::string_view b);  // ASCII only
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
bool contains(std::string_view s, std::string_view part);
std::vector<std::string> splitWhitespace(std::string_view s);
std::string replaceAll(std::string s, std::string_view from, std::string_view to);

// A JSON string literal with the quotes. Besides the standard escapes, <, > and &
// become \u003c, \u003e, \u0026 so the text is safe inside a page script too.
// Invalid UTF-8 bytes become U+FFFD.
std::string jsonQuote(std::string_view s);
// Text safe inside a double- or single-quoted HTML attribute.
std::string htmlAttrEscape(std::string_view s);

// Each element as jsonQuote, joined by "," without spaces; empty list → "".
std::string jsonStrList(const std::vector<std::string>& list);

// Lowercase hex of bytes.
std::string hexLower(std::string_view bytes);
// Standard base64 with padding.
std::string base64Encode(std::string_view bytes);
// Standard or URL-safe alphabet, padding optional; false on anything else.
bool base64Decode(std::string_view text, std::string& out);
// SHA-256 of bytes as 64 lowercase hex characters.
std::string sha256Hex(std::string_view bytes);

}  // namespace orb
