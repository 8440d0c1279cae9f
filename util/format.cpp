#include "util/format.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace orb {

namespace {

struct Spec {
  bool minus = false, plus = false, space = false, zero = false, sharp = false;
  int width = -1, prec = -1;
};

std::string pad(std::string body, const Spec& sp, bool numeric) {
  if (sp.width < 0) return body;
  // Width counts characters, not bytes.
  size_t chars = 0;
  for (unsigned char c : body)
    if ((c & 0xC0) != 0x80) ++chars;
  size_t w = static_cast<size_t>(sp.width);
  if (chars >= w) return body;
  size_t n = w - chars;
  if (sp.minus) return body + std::string(n, ' ');
  if (sp.zero && numeric) {
    size_t signPos = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    body.insert(signPos, std::string(n, '0'));
    return body;
  }
  return std::string(n, ' ') + body;
}

std::string intText(const FmtArg& a, const Spec& sp, int base, bool upper) {
  bool neg = a.kind == FmtArg::Int && a.i < 0;
  unsigned long long mag = a.kind == FmtArg::Int ? (neg ? 0ULL - static_cast<unsigned long long>(a.i)
                                                         : static_cast<unsigned long long>(a.i))
                                                 : a.u;
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string s;
  do {
    s.insert(s.begin(), digits[mag % static_cast<unsigned>(base)]);
    mag /= static_cast<unsigned>(base);
  } while (mag);
  if (sp.prec >= 0 && s.size() < static_cast<size_t>(sp.prec)) s.insert(0, static_cast<size_t>(sp.prec) - s.size(), '0');
  if (sp.sharp && base == 16) s.insert(0, upper ? "0X" : "0x");
  if (neg) s.insert(s.begin(), '-');
  else if (sp.plus) s.insert(s.begin(), '+');
  else if (sp.space) s.insert(s.begin(), ' ');
  return s;
}

// Shortest text that reads back as the same double, like Go's %v.
std::string floatDefault(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[40];
  for (int p = 1; p <= 17; ++p) {
    std::snprintf(buf, sizeof buf, "%.*g", p, f);
    if (std::strtod(buf, nullptr) == f) break;
  }
  std::string s = buf;
  // Go writes exponents with at least two digits and a sign: 1e+06.
  return s;
}

std::string floatText(double f, const Spec& sp, char verb) {
  if (verb == 'v') return floatDefault(f);
  char fmt[16];
  std::snprintf(fmt, sizeof fmt, "%%%s%s.%d%c", sp.plus ? "+" : "", sp.space ? " " : "", sp.prec < 0 ? 6 : sp.prec,
                verb);
  char buf[512];
  std::snprintf(buf, sizeof buf, fmt, f);
  return buf;
}

std::string valueText(const FmtArg& a) {
  switch (a.kind) {
    case FmtArg::Str: return std::string(a.s);
    case FmtArg::Int: return std::to_string(a.i);
    case FmtArg::Uint: return std::to_string(a.u);
    case FmtArg::Float: return floatDefault(a.f);
    case FmtArg::Bool: return a.b ? "true" : "false";
  }
  return {};
}

const char* kindName(const FmtArg& a) {
  switch (a.kind) {
    case FmtArg::Str: return "string";
    case FmtArg::Int: return "int";
    case FmtArg::Uint: return "uint";
    case FmtArg::Float: return "float64";
    case FmtArg::Bool: return "bool";
  }
  return "?";
}

}  // namespace

std::string quoteText(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    // Keep valid UTF-8 as it is; escape stray bytes.
    size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    bool ok = n && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok) {
      out.append(s.substr(i, n));
      i += n - 1;
    } else {
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  out += "\"";
  return out;
}

std::string formatArgs(std::string_view f, const std::vector<FmtArg>& args) {
  std::string out;
  out.reserve(f.size() + 16 * args.size());
  size_t argi = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (++i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    for (; i < f.size(); ++i) {
      char fl = f[i];
      if (fl == '-') sp.minus = true;
      else if (fl == '+') sp.plus = true;
      else if (fl == ' ') sp.space = true;
      else if (fl == '0') sp.zero = true;
      else if (fl == '#') sp.sharp = true;
      else break;
    }
    while (i < f.size() && f[i] >= '0' && f[i] <= '9') sp.width = (sp.width < 0 ? 0 : sp.width * 10) + (f[i++] - '0');
    if (i < f.size() && f[i] == '.') {
      ++i;
      sp.prec = 0;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') sp.prec = sp.prec * 10 + (f[i++] - '0');
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = f[i];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[argi++];
    std::string body;
    bool numeric = false;
    bool bad = false;
    switch (verb) {
      case 'v':
        if (a.kind == FmtArg::Int || a.kind == FmtArg::Uint) {
          body = intText(a, sp, 10, false);
          numeric = true;
        } else if (a.kind == FmtArg::Float) {
          body = sp.prec >= 0 ? floatText(a.f, sp, 'g') : floatDefault(a.f);
          numeric = true;
        } else {
          body = valueText(a);
        }
        break;
      case 's':
        if (a.kind == FmtArg::Str) {
          body = std::string(a.s);
          if (sp.prec >= 0 && body.size() > static_cast<size_t>(sp.prec)) body.resize(static_cast<size_t>(sp.prec));
        } else {
          bad = true;
        }
        break;
      case 'q':
        if (a.kind == FmtArg::Str) body = quoteText(a.s);
        else bad = true;
        break;
      case 'd':
        if (a.kind == FmtArg::Int || a.kind == FmtArg::Uint) {
          body = intText(a, sp, 10, false);
          numeric = true;
        } else {
          bad = true;
        }
        break;
      case 'x':
      case 'X':
        if (a.kind == FmtArg::Int || a.kind == FmtArg::Uint) {
          body = intText(a, sp, 16, verb == 'X');
          numeric = true;
        } else if (a.kind == FmtArg::Str) {
          static const char* lo = "0123456789abcdef";
          static const char* up = "0123456789ABCDEF";
          for (unsigned char ch : a.s) {
            body.push_back((verb == 'X' ? up : lo)[ch >> 4]);
            body.push_back((verb == 'X' ? up : lo)[ch & 15]);
          }
        } else {
          bad = true;
        }
        break;
      case 'c':
        if (a.kind == FmtArg::Int || a.kind == FmtArg::Uint) {
          unsigned long cp = a.kind == FmtArg::Int ? static_cast<unsigned long>(a.i) : static_cast<unsigned long>(a.u);
          if (cp < 0x80) body.push_back(static_cast<char>(cp));
          else if (cp < 0x800) {
            body.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            body.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
          } else if (cp < 0x10000) {
            body.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            body.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            body.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
          } else {
            body += "\xEF\xBF\xBD";
          }
        } else {
          bad = true;
        }
        break;
      case 't':
        if (a.kind == FmtArg::Bool) body = a.b ? "true" : "false";
        else bad = true;
        break;
      case 'f':
      case 'F':
      case 'e':
      case 'g':
        if (a.kind == FmtArg::Float) body = floatText(a.f, sp, verb == 'F' ? 'f' : verb);
        else if (a.kind == FmtArg::Int) body = floatText(static_cast<double>(a.i), sp, verb == 'F' ? 'f' : verb);
        else if (a.kind == FmtArg::Uint) body = floatText(static_cast<double>(a.u), sp, verb == 'F' ? 'f' : verb);
        else bad = true;
        numeric = true;
        break;
      default: bad = true;
    }
    if (bad) {
      out += "%!";
      out.push_back(verb);
      out += "(";
      out += kindName(a);
      out += "=";
      out += valueText(a);
      out += ")";
      continue;
    }
    out += pad(std::move(body), sp, numeric);
  }
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += kindName(args[k]);
      out += "=";
      out += valueText(args[k]);
    }
    out += ")";
  }
  return out;
}

}  // namespace orb
