#include "os/linux/desktopentry.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <unordered_set>

#include "os/fs.h"
#include "util/textutil.h"

namespace orb {

namespace {

// Larger files are not desktop entries a menu would read either.
constexpr size_t kMaxEntrySize = 256 * 1024;
// A Flatpak's metadata names its permissions and command in a few lines.
constexpr size_t kMaxFlatpakMetadata = 64 * 1024;
// Nested application folders deeper than this are not followed.
constexpr int kMaxDepth = 4;

// The string-value escapes of the format (\s \n \t \r \\).
std::string unescapeValue(std::string_view v) {
  // Unknown escapes and a final backslash stay as they are. Exec has a second quoting layer that
  // splitExec undoes: four backslashes inside quotes in the file become two here and one there.
  std::string out;
  for (size_t i = 0; i < v.size(); i++) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    char c = v[++i];
    switch (c) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default: out += '\\'; out += c;
    }
  }
  return out;
}

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // The bound includes text.size(), so "a\nb\n" gives "a", "b" and a last empty line, and an empty
  // text gives one empty line.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    out.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Empty items are dropped, so the usual closing semicolon adds nothing: "GNOME;KDE;" gives two
// items.
std::vector<std::string> splitList(std::string_view v) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : v) {
    if (c == ';') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  // The regular-file test is needed because directories usually carry the execute bit too.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A name with a slash is tested as given; any other is searched in pathDirs, where the first match
// wins. The result is "" when nothing executable is found.
std::string lookUp(const std::string& program, const std::vector<std::string>& pathDirs) {
  if (program.find('/') != std::string::npos) return isExecutableFile(program) ? program : "";
  for (const std::string& d : pathDirs) {
    std::string p = joinPath(d, program);
    if (isExecutableFile(p)) return p;
  }
  return "";
}

bool isELF(const std::string& path) {
  std::string head;
  readFileInPieces(path, [&](std::string_view piece) {
    // Pieces may be of any size, so the first four bytes are gathered across them. An unreadable
    // file leaves head short and compares unequal.
    if (head.size() < 4) head.append(piece.substr(0, 4 - head.size()));
  });
  // The literal is split because "E" is a hex digit and would otherwise be read as part of the
  // \x7f escape.
  return head == "\x7f" "ELF";
}

// The file name the program's processes carry: symbolic links are followed to
// the real program (a process shows its image, not the link), but a script
// keeps its own name and a dispatcher such as snap's is not taken for the program.
std::string imageName(const std::string& program, const std::vector<std::string>& pathDirs) {
  // A program that cannot be found still yields its base name, so the entry is not lost for that
  // reason.
  std::string found = lookUp(program, pathDirs);
  if (found.empty()) return baseName(program);
  std::string real;
  // The path is resolved before the ELF test because the file reader does not follow links.
  if (!resolvePath(found, real).empty() || !isELF(real)) return baseName(program);
  std::string name = baseName(real);
  // For example, /snap/bin/editor linked to /usr/bin/snap stays "editor".
  return name == "snap" ? baseName(program) : name;
}

std::string flatpakCommand(const std::string& dataDir, const std::string& id) {
  // An export folder is <installation>/exports/share; the app's metadata lies
  // in the same installation.
  const std::string tail = "/exports/share";
  std::string d = dataDir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  if (!endsWith(d, tail) || id.empty() || id.find('/') != std::string::npos || id[0] == '.') return "";
  std::string meta = d.substr(0, d.size() - tail.size()) + "/app/" + id + "/current/active/metadata";
  // An installation's files are its owner's to lay out: links are followed.
  auto text = readFileLimited(meta, kMaxFlatpakMetadata, true).content;
  if (!text) return "";
  bool inApp = false;
  for (const std::string& raw : lines(*text)) {
    std::string line = trim(raw);
    if (!line.empty() && line[0] == '[') inApp = line == "[Application]";
    else if (inApp && startsWith(line, "command=")) return baseName(trim(line.substr(8)));
  }
  return "";
}

void scanDir(const std::string& dataDir, const std::string& dir, const std::string& idPrefix, int depth,
             const EntryPlaces& places, std::unordered_set<std::string>& ids,
             std::unordered_set<std::string>& names, std::vector<InstalledApp>& out) {
  std::vector<std::string> list = listDir(dir);
  std::sort(list.begin(), list.end());
  for (const std::string& n : list) {
    std::string path = joinPath(dir, n);
    if (isDirectory(path)) {
      if (depth < kMaxDepth) scanDir(dataDir, path, idPrefix + n + "-", depth + 1, places, ids, names, out);
      continue;
    }
    if (!endsWith(n, ".desktop")) continue;
    // The same id in a later folder is hidden by this one, even when this one is not shown.
    if (!ids.insert(idPrefix + n).second) continue;
    // An entry may be a link (a package's entries often are); what it names
    // must be a regular file of a sensible size.
    auto text = readFileLimited(path, kMaxEntrySize, true).content;
    if (!text) continue;
    auto e = parseDesktopEntry(*text, places.lang);
    if (!e || e->type != "Application" || e->hidden || e->noDisplay || !shownOn(*e, places.desktops)) continue;
    if (!e->tryExec.empty() && lookUp(e->tryExec, places.pathDirs).empty()) continue;
    auto argv = splitExec(e->exec);
    if (!argv || argv->empty()) continue;
    ExecTarget t = execTarget(*argv);
    std::string exe;
    if (!t.flatpakId.empty()) {
      exe = !t.flatpakCommand.empty() ? baseName(t.flatpakCommand) : flatpakCommand(dataDir, t.flatpakId);
    } else if (!t.program.empty()) {
      exe = imageName(t.program, places.pathDirs);
    }
    if (exe.empty() || e->name.empty()) continue;
    if (!names.insert(toLower(exe)).second) continue;
    out.push_back(InstalledApp{exe, e->name, e->icon});
  }
}

// An unset and an empty variable both give the fallback. The added colon closes the last item, and
// empty items are dropped.
std::vector<std::string> envList(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  std::string s = v && *v ? v : fallback;
  std::vector<std::string> out;
  std::string cur;
  for (char c : s + ":") {
    if (c == ':') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return out;
}

}  // namespace

std::optional<DesktopEntry> parseDesktopEntry(std::string_view text, std::string_view lang) {
  // Text that is not valid UTF-8 is rejected whole, so the names handed on are valid UTF-8.
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::nullopt;
  // Locale forms in order of preference: lang_COUNTRY, lang.
  std::string l(lang.substr(0, lang.find_first_of(".@")));
  // A lang of "de_DE.UTF-8" gives "de_DE", then "de"; the position in this list is the rank, 0
  // being best. "C" and "POSIX" give none, which leaves the plain Name.
  std::vector<std::string> locales;
  if (!l.empty() && l != "C" && l != "POSIX") {
    locales.push_back(l);
    if (size_t u = l.find('_'); u != std::string::npos) locales.push_back(l.substr(0, u));
  }
  DesktopEntry e;
  // seenGroup stays set once the entry group was met. Another group before it rejects the file;
  // one after it only stops the reading of keys.
  bool inGroup = false, seenGroup = false;
  size_t nameRank = SIZE_MAX;
  for (const std::string& raw : lines(text)) {
    std::string line = trim(raw);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // The entry group comes first; other groups (actions) are not entries.
      if (!seenGroup && line == "[Desktop Entry]") inGroup = seenGroup = true;
      else if (!seenGroup) return std::nullopt;
      else inGroup = false;
      continue;
    }
    if (!inGroup) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(line.substr(0, eq));
    // Trimmed before unescaping, so a leading or trailing space written as \s survives.
    std::string value = unescapeValue(trim(line.substr(eq + 1)));
    if (key == "Type") e.type = value;
    else if (key == "Exec") e.exec = value;
    else if (key == "TryExec") e.tryExec = value;
    else if (key == "Icon") e.icon = value;
    else if (key == "NoDisplay") e.noDisplay = value == "true";
    else if (key == "Hidden") e.hidden = value == "true";
    else if (key == "OnlyShowIn") e.onlyShowIn = splitList(value);
    else if (key == "NotShowIn") e.notShowIn = splitList(value);
    else if (startsWith(key, "Name")) {
      // Better than the initial SIZE_MAX, so it is taken when nothing else fits, but worse than
      // every locale match.
      size_t rank = SIZE_MAX - 1;  // the plain Name
      if (key != "Name") {
        // The shortest localized key is "Name[x]", seven characters. For "Name[de]" the text taken
        // below is 2 characters from position 5.
        if (key.size() < 7 || key[4] != '[' || key.back() != ']') continue;
        std::string loc = key.substr(5, key.size() - 6);
        rank = SIZE_MAX;
        for (size_t i = 0; i < locales.size(); i++)
          if (locales[i] == loc) rank = i;
        if (rank == SIZE_MAX) continue;
      }
      // The order in the file does not matter between ranks; among equal ranks the first one
      // stays.
      if (rank < nameRank) {
        nameRank = rank;
        e.name = value;
      }
    }
  }
  if (!seenGroup) return std::nullopt;
  return e;
}

std::optional<std::vector<std::string>> splitExec(std::string_view exec) {
  std::vector<std::string> out;
  std::string cur;
  // have records that an argument has begun even if it is still empty, so a quoted "" counts as an
  // argument while plain blanks do not.
  bool have = false, quoted = false;
  auto finish = [&] {
    if (have) out.push_back(cur);
    cur.clear();
    have = false;
  };
  for (size_t i = 0; i < exec.size(); i++) {
    char c = exec[i];
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else if (c == '\\' && i + 1 < exec.size()) {
        // Within quotes a backslash makes the next character literal, including a quote.
        cur += exec[++i];
      } else {
        cur += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n') {
      finish();
    } else if (c == '"') {
      quoted = have = true;
    } else if (c == '%' && i + 1 < exec.size()) {
      // A field code standing alone yields no argument: "app %U" gives just "app", while "100%%"
      // gives "100%".
      char code = exec[++i];
      if (code == '%') {
        cur += '%';
        have = true;
      }
      // Any other field code stands for arguments the menu fills in: none here.
    } else {
      cur += c;
      have = true;
    }
  }
  // An unclosed quote makes the whole line invalid, and scanDir then skips the entry.
  if (quoted) return std::nullopt;
  finish();
  return out;
}

// Strips wrappers until a program or a flatpak id is left. For env A=1 sh -c "exec foo --x", the
// first round skips env and A=1 and unwraps the shell to foo --x; the second returns foo. An empty
// result means no target was found.
ExecTarget execTarget(const std::vector<std::string>& argvIn) {
  std::vector<std::string> argv = argvIn;
  ExecTarget t;
  // Each round removes one shell layer; the limit ends the loop on deeper nesting, with an empty
  // target.
  for (int round = 0; round < 4; round++) {
    size_t i = 0;
    // env [-i] [-u NAME] [NAME=VALUE]... program; assignments also stand alone.
    if (i < argv.size() && baseName(argv[i]) == "env") {
      i++;
      while (i < argv.size() && startsWith(argv[i], "-")) {
        // These options take their value as a separate word, so two words are skipped: in env -u
        // LANG foo the index goes from 1 to 3.
        if (argv[i] == "-u" || argv[i] == "--unset" || argv[i] == "-C" || argv[i] == "--chdir") i++;
        i++;
      }
    }
    while (i < argv.size() && argv[i].find('=') != std::string::npos && argv[i].find('/') == std::string::npos)
      i++;
    if (i >= argv.size()) return t;
    std::string prog = argv[i];
    std::string base = baseName(prog);
    if (base == "flatpak") {
      size_t r = i + 1;
      while (r < argv.size() && argv[r] != "run") r++;
      // The first word after "run" that is not an option is the app id, and what follows belongs
      // to the app. Without "run" the loop has nothing to visit and the target stays empty.
      for (size_t k = r + 1; k < argv.size(); k++) {
        const std::string& a = argv[k];
        if (startsWith(a, "--command=")) t.flatpakCommand = a.substr(10);
        else if (a == "--command" && k + 1 < argv.size()) t.flatpakCommand = argv[++k];
        else if (startsWith(a, "-")) continue;
        else {
          t.flatpakId = a;
          return t;
        }
      }
      return t;
    }
    // A shell running one command: the command's program is the one.
    if ((base == "sh" || base == "bash" || base == "dash") && i + 2 < argv.size() && argv[i + 1] == "-c") {
      std::vector<std::string> inner = splitWhitespace(argv[i + 2]);
      // The shell's exec only replaces the shell, so the program is the word after it.
      if (!inner.empty() && inner[0] == "exec") inner.erase(inner.begin());
      if (inner.empty()) return t;
      argv = inner;
      continue;
    }
    t.program = prog;
    return t;
  }
  return t;
}

bool shownOn(const DesktopEntry& e, const std::vector<std::string>& desktops) {
  auto any = [&](const std::vector<std::string>& list) {
    for (const std::string& d : desktops)
      for (const std::string& x : list)
        if (equalsIgnoreCase(d, x)) return true;
    return false;
  };
  // With no desktop known, an entry limited by OnlyShowIn is hidden, while one with only NotShowIn
  // is shown.
  if (!e.onlyShowIn.empty() && !any(e.onlyShowIn)) return false;
  return !any(e.notShowIn);
}

std::vector<InstalledApp> scanDesktopEntries(const EntryPlaces& places) {
  std::vector<InstalledApp> out;
  std::unordered_set<std::string> ids, names;
  std::unordered_set<std::string> dirsSeen;
  for (const std::string& d : places.dataDirs) {
    // The same folder can come both from XDG_DATA_DIRS and from the Flatpak places added later.
    // The comparison is by text; the same folder spelled differently is scanned again, but its ids
    // are already taken.
    if (!dirsSeen.insert(d).second) continue;
    scanDir(d, joinPath(d, "applications"), "", 0, places, ids, names, out);
  }
  return out;
}

EntryPlaces sessionEntryPlaces() {
  EntryPlaces p;
  const char* home = std::getenv("HOME");
  std::string h = home && *home ? home : "";
  const char* dh = std::getenv("XDG_DATA_HOME");
  std::string dataHome = dh && *dh ? dh : (h.empty() ? "" : h + "/.local/share");
  // The user's own folder goes first, so its entries override the system's. Without XDG_DATA_HOME
  // and HOME it is left out.
  if (!dataHome.empty()) p.dataDirs.push_back(dataHome);
  for (std::string& d : envList("XDG_DATA_DIRS", "/usr/local/share:/usr/share")) p.dataDirs.push_back(d);
  // Flatpak adds its exports to XDG_DATA_DIRS at login; a session started
  // otherwise still finds them, after the system's own entries.
  if (!dataHome.empty()) p.dataDirs.push_back(dataHome + "/flatpak/exports/share");
  p.dataDirs.push_back("/var/lib/flatpak/exports/share");
  p.desktops = [] {
    std::vector<std::string> out;
    for (std::string& d : envList("XDG_CURRENT_DESKTOP", "")) out.push_back(d);
    return out;
  }();
  p.pathDirs = envList("PATH", "/usr/local/bin:/usr/bin:/bin");
  // The first variable that is set and not empty decides, in the usual order of precedence for
  // message locales.
  for (const char* v : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* s = std::getenv(v);
    if (s && *s) {
      p.lang = s;
      break;
    }
  }
  return p;
}

std::vector<InstalledApp> installedApps() { return scanDesktopEntries(sessionEntryPlaces()); }

int64_t installedAppsStamp() {
  // Stays 0 when none of the folders exists; missing ones are skipped.
  int64_t newest = 0;
  for (const std::string& d : sessionEntryPlaces().dataDirs) {
    struct stat st {};
    if (::stat(joinPath(d, "applications").c_str(), &st) == 0)
      newest = std::max<int64_t>(newest, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
  }
  return newest;
}

}  // namespace orb
