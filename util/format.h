#pragma once
// printf-style formatting with the verbs the log messages use: %s %d %v %q %t
// %f (with precision, e.g. %.0f), %x, %c, %%, plus flags and width.
// %v prints any value in its default form, %q a quoted text with backslash
// escapes, %t true/false. A missing argument prints "%!v(MISSING)".
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace orb {

struct FmtArg {
  enum Kind { Str, Int, Uint, Float, Bool } kind;
  std::string_view s;
  long long i = 0;
  unsigned long long u = 0;
  double f = 0;
  bool b = false;

  FmtArg(std::string_view v) : kind(Str), s(v) {}
  FmtArg(const std::string& v) : kind(Str), s(v) {}
  FmtArg(const char* v) : kind(Str), s(v ? v : "") {}
  FmtArg(bool v) : kind(Bool), b(v) {}
  FmtArg(char v) : kind(Int), i(v) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, char> &&
                                          !std::is_same_v<T, bool>, int> = 0>
  FmtArg(T v) : kind(Int), i(v) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>, int> = 0>
  FmtArg(T v) : kind(Uint), u(v) {}
  template <class T, std::enable_if_t<std::is_floating_point_v<T>, int> = 0>
  FmtArg(T v) : kind(Float), f(static_cast<double>(v)) {}
};

std::string formatArgs(std::string_view format, const std::vector<FmtArg>& args);

template <class... A>
std::string format(std::string_view fmt, const A&... args) {
  return formatArgs(fmt, std::vector<FmtArg>{FmtArg(args)...});
}

// A text in double quotes with backslash escapes (the %q form).
std::string quoteText(std::string_view s);

}  // namespace orb
