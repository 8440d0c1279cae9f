#include "os/desktopproxy.h"

#include <charconv>
#include <cstdlib>

#include "os/linux/gsettings.h"
#include "os/process.h"
#include "util/textutil.h"

namespace orb {

namespace {

using std::chrono::seconds;

constexpr const char* kSchema = "org.gnome.system.proxy";
constexpr const char* kHttpSchema = "org.gnome.system.proxy.http";
constexpr const char* kHttpsSchema = "org.gnome.system.proxy.https";
constexpr const char* kKdeGroup = "[Proxy Settings]";
// KDE's own settings file runs to a few kilobytes; a larger one is not it.
constexpr size_t kKioslavercMax = 1024 * 1024;

// The value arrives as GVariant text, so a string still has its quotes and needs parseGString.
bool gsGet(const char* schema, const char* key, std::string& value, std::string& err) {
  return gsettingsAccess().get(schema, key, value, err);
}

// Takes GVariant text: a plain string has to pass through quoteGString first, while a port's
// digits are valid as they are.
Error gsSet(const char* schema, const char* key, const std::string& gvariant) {
  return gsettingsAccess().set(schema, key, gvariant);
}

// A GVariant string literal: single quotes unless the text holds one.
bool parseGString(std::string_view v, std::string& out) {
  // The length check keeps a lone quote from serving as both the opening and the closing one.
  if (v.size() < 2 || (v.front() != '\'' && v.front() != '"') || v.back() != v.front()) return false;
  out.clear();
  for (size_t i = 1; i + 1 < v.size(); ++i) {
    char c = v[i];
    // The bound keeps an escape from taking the closing quote as its character. 'a\'b' gives a'b.
    if (c == '\\' && i + 2 < v.size()) {
      c = v[++i];
      if (c == 'n') c = '\n';
      else if (c == 't') c = '\t';
    }
    out.push_back(c);
  }
  return true;
}

// The reverse of parseGString for quotes and backslashes: it's becomes 'it\'s'. Without the
// escapes a quote in the text would end the literal early.
std::string quoteGString(std::string_view s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') q.push_back('\\');
    q.push_back(c);
  }
  q.push_back('\'');
  return q;
}

// Accepts a bare number or one with a type prefix, so "int32 8080" gives 8080. Zero passes here,
// as a stored port may be unset. The port may have been overwritten even when the result is false,
// for example by 70000.
bool parsePort(std::string_view v, int& port) {
  for (std::string_view prefix : {"int32 ", "uint32 "})
    if (startsWith(v, prefix)) v.remove_prefix(prefix.size());
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
  return ec == std::errc() && p == v.data() + v.size() && port >= 0 && port <= 65535;
}

bool splitAddress(const std::string& address, std::string& host, std::string& port) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  for (unsigned char c : host)
    if (c <= 0x20 || c == 0x7f) return false;
  int n = 0;
  return parsePort(port, n) && n > 0 && port.find_first_not_of("0123456789") == std::string::npos;
}

bool readGnome(DesktopProxy& p, std::string& err) {
  std::string mode, host, port;
  if (!gsGet(kSchema, "mode", mode, err) || !gsGet(kHttpSchema, "host", host, err) ||
      !gsGet(kHttpSchema, "port", port, err))
    return false;
  std::string modeText, hostText;
  int portNum = 0;
  if (!parseGString(mode, modeText) || !parseGString(host, hostText) || !parsePort(port, portNum)) {
    err = "gsettings: unreadable proxy values";
    return false;
  }
  p.store = "gnome";
  p.enabled = modeText == "manual";
  // Filled in even when the mode is not manual, so a server alone doesn't mean the proxy is on. An
  // empty host with port 0 reads as ":0".
  p.server = hostText + ":" + std::to_string(portNum);
  return true;
}

Error enableGnome(const std::string& host, const std::string& port) {
  for (const char* schema : {kHttpSchema, kHttpsSchema}) {
    if (Error e = gsSet(schema, "host", quoteGString(host)); !e.empty()) return e;
    if (Error e = gsSet(schema, "port", port); !e.empty()) return e;
  }
  // The mode goes last, so the proxy is switched on only once both addresses are in place. An
  // earlier failure leaves the mode as it was, though some addresses may have changed.
  return gsSet(kSchema, "mode", "'manual'");
}

// ---- KDE: kioslaverc, an INI file KIO rereads when told to ----

bool kdeRuns() {
  const char* d = std::getenv("XDG_CURRENT_DESKTOP");
  return d && contains(d, "KDE");
}

std::string kioslavercPath() {
  const char* x = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored, as the XDG rules ask, and HOME decides.
  if (x && x[0] == '/') return joinPath(x, "kioslaverc");
  const char* home = std::getenv("HOME");
  return joinPath(joinPath(home ? home : "", ".config"), "kioslaverc");
}

// A final newline adds no empty line: "a\n\nb\n" gives "a", "" and "b". Since kdeWithValues ends
// each line with a newline, untouched lines come back the same.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

// The key of a "key=value" line; KDE may mark a key with flags like "[$e]".
std::string keyOf(std::string_view line) {
  size_t eq = line.find('=');
  // An empty key stands for "not an entry"; kdeWithValues copies such lines through.
  if (eq == std::string_view::npos) return "";
  std::string key = trim(line.substr(0, eq));
  size_t flag = key.find('[');
  return flag == std::string::npos ? key : trim(std::string_view(key).substr(0, flag));
}

bool isGroupLine(std::string_view line) {
  std::string t = trim(line);
  return t.size() >= 2 && t.front() == '[' && t.back() == ']';
}

// The value of a key in [Proxy Settings], or nothing.
bool kdeValue(const std::vector<std::string>& lines, const std::string& key, std::string& value) {
  bool inGroup = false;
  for (const auto& l : lines) {
    if (isGroupLine(l)) {
      inGroup = trim(l) == kKdeGroup;
      continue;
    }
    if (inGroup && keyOf(l) == key) {
      // Taken from after the first "=", so a value may hold more of them.
      value = trim(std::string_view(l).substr(l.find('=') + 1));
      return true;
    }
  }
  return false;
}

using KdeValues = std::vector<std::pair<std::string, std::optional<std::string>>>;

// A value that stays on its own line as the one value of its key: no control
// character; the proxy type a number, as KDE writes it.
bool kdeSafeValue(std::string_view key, std::string_view v) {
  for (unsigned char c : v)
    if (c < 0x20 || c == 0x7f) return false;
  if (key == "ProxyType") return !v.empty() && v.size() <= 2 && v.find_first_not_of("0123456789") == std::string_view::npos;
  return true;
}

// Sets keys in [Proxy Settings], adding the group or keys that are missing; a
// key given as nothing is removed. Every other line stays as it was.
std::string kdeWithValues(const std::vector<std::string>& lines, const KdeValues& values) {
  // One pass copies the lines and swaps in values where their keys stand. With ProxyType=1 and
  // httpProxy given, a group holding just ProxyType=0 gets the new type in its place and httpProxy
  // at its end.
  std::vector<std::string> out;
  std::vector<bool> done(values.size(), false);
  bool inGroup = false, sawGroup = false;
  auto addMissing = [&] {
    for (size_t i = 0; i < values.size(); ++i) {
      if (!done[i] && values[i].second) out.push_back(values[i].first + "=" + *values[i].second);
      // Marked for removed keys too, so a second group of the same name gets nothing added and its
      // old lines for these keys are dropped.
      done[i] = true;
    }
  };
  for (const auto& l : lines) {
    if (isGroupLine(l)) {
      if (inGroup) {
        // Missing keys go before the blank lines that separate the groups.
        size_t blanks = 0;
        while (!out.empty() && trim(out.back()).empty()) out.pop_back(), ++blanks;
        addMissing();
        out.insert(out.end(), blanks, "");
      }
      inGroup = trim(l) == kKdeGroup;
      sawGroup = sawGroup || inGroup;
      out.push_back(l);
      continue;
    }
    if (inGroup) {
      std::string key = keyOf(l);
      bool replaced = false;
      for (size_t i = 0; i < values.size() && !key.empty(); ++i) {
        if (values[i].first == key) {
          // The line is written with the bare key, so a flag such as "[$e]" doesn't carry over to
          // the new value.
          if (!done[i] && values[i].second) out.push_back(key + "=" + *values[i].second);
          done[i] = true;  // a repeated key is dropped
          replaced = true;
          break;
        }
      }
      if (replaced) continue;
    }
    out.push_back(l);
  }
  // No further group line came to trigger the additions when this group is the last in the file.
  if (inGroup) addMissing();
  bool anyValue = false;
  for (const auto& v : values) anyValue = anyValue || v.second.has_value();
  // A file without the group gets one only if there is something to set; pure removals leave no
  // empty group behind.
  if (!sawGroup && anyValue) {
    if (!out.empty() && !trim(out.back()).empty()) out.push_back("");
    out.push_back(kKdeGroup);
    addMissing();
  }
  std::string text;
  for (const auto& l : out) text += l + "\n";
  return text;
}

// kioslaverc is the user's own file in a folder of theirs: a link there, or a
// file of another user, is refused, so a client with more rights than the
// user is never led to change a file elsewhere.
Error kdeWrite(const KdeValues& values) {
  std::string path = kioslavercPath();
  // Writing what could not be read would drop the user's other settings.
  LimitedRead old = readOwnFile(path, kKioslavercMax);
  if (!old.content && !old.missing) return "kioslaverc: unreadable " + path + " (" + old.err + ")";
  std::string text = old.content.value_or("");
  if (Error e = writeOwnFile(path, kdeWithValues(splitLines(text), values), 0600); !e.empty())
    return "kioslaverc: " + e;
  return "";
}

void readKde(DesktopProxy& p) {
  p.store = "kde";
  std::vector<std::string> lines = splitLines(readOwnFile(kioslavercPath(), kKioslavercMax).content.value_or(""));
  std::string type, server;
  p.enabled = kdeValue(lines, "ProxyType", type) && trim(type) == "1";
  if (kdeValue(lines, "httpProxy", server)) {
    // KDE writes "scheme://host port"; the space stands for the colon.
    size_t sp = server.find_last_of(" \t");
    if (sp != std::string::npos) server = trim(std::string_view(server).substr(0, sp)) + ":" + trim(std::string_view(server).substr(sp + 1));
    p.server = server;
  }
}

// What enabling overwrites, by the names the saved values use.
struct GnomeKey {
  // The name under which the value is saved, apart from where gsettings keeps it. After a rename,
  // values saved under the old name are refused on restore.
  const char* name;
  const char* schema;
  const char* key;
};
// The mode comes last, so a restore switches the mode once the addresses are back.
const GnomeKey kGnomeKeys[] = {
    {"http.host", kHttpSchema, "host"},   {"http.port", kHttpSchema, "port"},
    {"https.host", kHttpsSchema, "host"}, {"https.port", kHttpsSchema, "port"},
    {"mode", kSchema, "mode"},
};
// Order doesn't matter here, because kdeWrite puts all the keys into the file in one replacement.
const char* const kKdeKeys[] = {"ProxyType", "httpProxy", "httpsProxy"};

}  // namespace

Error readDesktopProxyValues(const std::string& store, DesktopProxyValues& values) {
  values.clear();
  if (store == "gnome") {
    for (const auto& k : kGnomeKeys) {
      std::string v, err;
      if (!gsGet(k.schema, k.key, v, err)) return err;
      values[k.name] = v;
    }
    return "";
  }
  if (store == "kde") {
    std::string path = kioslavercPath();
    LimitedRead text = readOwnFile(path, kKioslavercMax);
    if (!text.content && !text.missing) return "kioslaverc: unreadable " + path + " (" + text.err + ")";
    std::vector<std::string> lines = splitLines(text.content.value_or(""));
    for (const char* k : kKdeKeys) {
      std::string v;
      values[k] = kdeValue(lines, k, v) ? std::optional<std::string>(v) : std::nullopt;
    }
    return "";
  }
  return "unknown proxy store " + store;
}

Error writeDesktopProxyValues(const std::string& store, const DesktopProxyValues& values) {
  if (store == "gnome") {
    for (const auto& [name, v] : values) {
      bool known = false;
      for (const auto& k : kGnomeKeys) known = known || name == k.name;
      if (!known || !v) return "gsettings: bad saved value for " + name;
    }
    // Each value is parsed as the key's own type, so a damaged one is refused there.
    for (const auto& k : kGnomeKeys) {
      auto it = values.find(k.name);
      if (it == values.end()) continue;
      if (Error e = gsSet(k.schema, k.key, *it->second); !e.empty()) return e;
    }
    return "";
  }
  if (store == "kde") {
    KdeValues kv;
    for (const auto& [name, v] : values) {
      bool known = false;
      for (const char* k : kKdeKeys) known = known || name == k;
      // The saved values come from a file in appDir and, before that, from
      // the user's own kioslaverc; a line break or another control character
      // would add entries or groups of its own.
      if (!known || (v && !kdeSafeValue(name, *v))) return "kioslaverc: bad saved value for " + name;
      kv.emplace_back(name, v);
    }
    return kdeWrite(kv);
  }
  return "unknown proxy store " + store;
}

// An error covers the GNOME read alone: on KDE the list can still hold the "kde" store beside it.
DesktopProxyRead readDesktopProxy() {
  DesktopProxyRead r;
  DesktopProxy gnome;
  if (readGnome(gnome, r.err)) r.stores.push_back(gnome);
  if (kdeRuns()) {
    DesktopProxy kde;
    readKde(kde);
    r.stores.push_back(kde);
  }
  return r;
}

Error enableDesktopProxy(const std::string& store, const std::string& address) {
  std::string host, port;
  if (!splitAddress(address, host, port)) return "bad proxy address: " + address;
  if (store == "gnome") return enableGnome(host, port);
  if (store == "kde") {
    std::string v = "http://" + host + " " + port;
    return kdeWrite({{"ProxyType", "1"}, {"httpProxy", v}, {"httpsProxy", v}});
  }
  return "unknown proxy store " + store;
}

// The addresses stay in the store; bringing back earlier ones takes writeDesktopProxyValues.
Error disableDesktopProxy(const std::string& store) {
  if (store == "gnome") return gsSet(kSchema, "mode", "'none'");
  if (store == "kde") return kdeWrite({{"ProxyType", "0"}});
  return "unknown proxy store " + store;
}

// No function here calls this, so it is the caller's step after a change. Outside KDE it does
// nothing.
void refreshDesktopProxy() {
  // GSettings tells its watchers itself; KIO workers reread only when asked.
  if (kdeRuns())
    commandRunner()({"dbus-send", "--type=signal", "/KIO/Scheduler",
                     "org.kde.KIO.Scheduler.reparseSlaveConfiguration", "string:"},
                    seconds(5));
}

}  // namespace orb
