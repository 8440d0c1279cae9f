/*
 * Installs a downloaded package from a separate process, so that the client is gone while its
 * files are replaced. startInstallStep runs in the client: it builds an InstallArgs, proves that
 * it survives being written out and parsed back, and launches the step. runInstallStep waits for
 * the client to end, then either runs dpkg itself or, without root, asks the helper, whose
 * counterpart helperInstallPackage picks size and hash from a manifest. Both dpkg runs are given a
 * copy that verifiedPackageCopy hashed while writing, not the downloaded file. Once the client has
 * gone, each outcome of the step tries to launch a.restart.
 */
#include "update/install.h"

#include <openssl/evp.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/appdir.h"
#include "base/log.h"
#include "data/deploy.h"
#include "os/privhelper.h"
#include "os/paths.h"
#include "os/process.h"
#include "os/procscan.h"
#include "update/download.h"
#include "util/clock.h"
#include "util/format.h"
#include "util/textutil.h"

namespace orb {

namespace {

using std::chrono::milliseconds;

// The client ends 0.6 s after the step started; a client that takes longer
// than this is not ending and nothing is installed under it.
constexpr milliseconds kClientEndLimit{60000};
// Applies when the step runs dpkg itself; an install through the helper is waited for under
// kHelperInstallLimit.
constexpr milliseconds kDpkgLimit{300000};
constexpr size_t kEnvValueMax = 4096;
constexpr size_t kLogOutputTail = 600;

constexpr const char* kNeedsRoot = "установка пакета требует прав администратора (клиент запущен не от root)";

// Guards installSink. startInstallStep copies the sink under it and calls the callbacks after
// unlocking, so a callback may call setInstallSink without deadlock.
std::mutex sinkMu;
InstallSink installSink;

bool plainPath(const std::string& p) {
  if (p.empty() || p[0] != '/' || p.size() > 4096) return false;
  for (unsigned char c : p)
    if (c < 0x20 || c == 0x7f) return false;
  // The added slash lets the same searches catch a last component: "/a/.." becomes "/a/../". It
  // also means that "/" and any path ending in a slash are refused, as they now contain "//". The
  // check is on text alone; links are not looked at.
  std::string q = p + "/";
  return q.find("/./") == std::string::npos && q.find("/../") == std::string::npos &&
         q.find("//") == std::string::npos;
}

// Takes values such as ":0" and "wayland-0"; the slash admits a socket given by path.
bool displayName(const std::string& v) {
  if (v.empty() || v.size() > 256) return false;
  for (unsigned char c : v)
    if (!(std::isalnum(c) || c == ':' || c == '.' || c == '_' || c == '-' || c == '/')) return false;
  return true;
}

bool busAddress(const std::string& v) {
  if (v.empty() || v.size() > kEnvValueMax) return false;
  // Refuses spaces and control characters but lets "=", "," and ";" through, which D-Bus addresses
  // use.
  for (unsigned char c : v)
    if (c < 0x21 || c == 0x7f) return false;
  return true;
}

bool digitsOnly(const std::string& s) {
  if (s.empty() || s.size() > 19) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// An update folder of appDir: "<appDir>/update-<digits>".
bool inUpdateFolder(const std::string& package, const std::string& appDir) {
  // Compares text, so both paths must have passed plainPath first. With appDir "/home/u/app",
  // "/home/u/app/update-42/p.deb" passes, while "/home/u/app/update-42/x/p.deb" fails because the
  // parent of its folder is update-42. A bare "update-" fails too, since digitsOnly refuses the
  // empty rest.
  std::string folder = dirName(package);
  if (dirName(folder) != appDir) return false;
  std::string name = baseName(folder);
  return name.rfind("update-", 0) == 0 && digitsOnly(name.substr(7));
}

// Shell quoting: within single quotes everything is literal except the quote itself, which closes
// the string, adds an escaped quote and opens it again. So a'b becomes 'a'\''b'.
std::string quoteArg(const std::string& a) {
  std::string q = "'";
  for (char c : a) {
    if (c == '\'') q += "'\\''";
    else q.push_back(c);
  }
  return q + "'";
}

// One line of the client's own log, as the client writes them; the client is
// not running while the step writes.
void stepLog(const InstallArgs& a, const std::string& message) {
  // Line breaks are escaped because messages can carry dpkg's output, and each call must stay one
  // log line.
  std::string line = wallClockText() + " ";
  for (char c : message) {
    if (c == '\n') line += "\\n";
    else if (c == '\r') line += "\\r";
    else line.push_back(c);
  }
  appendFileNoLinks(joinPath(a.appDir, "Orbelline.log"), line + "\n", 0600);
}

}  // namespace

// Used at both ends: startInstallStep collects these variables and parseInstallArgs refuses any
// other name. As runInstallStep replaces its environment, a variable the restarted client needs
// has to be listed here, and parseInstallArgs must pick a fitting check for its value.
const std::vector<std::string>& installEnvNames() {
  static const std::vector<std::string> names = {"DISPLAY",         "WAYLAND_DISPLAY",  "XDG_RUNTIME_DIR",
                                                 "DBUS_SESSION_BUS_ADDRESS", "HOME", "XDG_DATA_HOME",
                                                 "XDG_CONFIG_HOME", "XDG_CACHE_HOME"};
  return names;
}

// The inverse of parseInstallArgs: flat pairs of key and value, with one "--env" pair per
// variable. A key added here must be accepted there, or startInstallStep's read-back fails.
std::vector<std::string> installStepArgs(const InstallArgs& a) {
  std::vector<std::string> out = {"--package", a.package, "--appdir", a.appDir,
                                  "--size",    std::to_string(a.size), "--sha256", a.sha256,
                                  "--pid",     std::to_string(a.pid),  "--restart", a.restart};
  for (const auto& [name, value] : a.env) {
    out.push_back("--env");
    out.push_back(name + "=" + value);
  }
  return out;
}

Error parseInstallArgs(const std::vector<std::string>& args, InstallArgs& out) {
  // Filled locally and moved to out at the very end, so a refused argument list leaves out
  // untouched.
  InstallArgs a;
  bool seen[6] = {};
  if (args.size() % 2 != 0) return "arguments: a value is missing";
  for (size_t i = 0; i < args.size(); i += 2) {
    const std::string &key = args[i], &v = args[i + 1];
    // Marks the key's slot as a side effect, so it must stay to the right of the key comparison. A
    // second use returns false, and the key then falls through to the final "unknown or repeated"
    // branch.
    auto once = [&](int k) {
      if (seen[k]) return false;
      seen[k] = true;
      return true;
    };
    if (key == "--package" && once(0)) {
      a.package = v;
    } else if (key == "--appdir" && once(1)) {
      a.appDir = v;
    } else if (key == "--size" && once(2)) {
      if (!digitsOnly(v)) return "--size: not a number";
      a.size = std::stoll(v);
    } else if (key == "--sha256" && once(3)) {
      a.sha256 = v;
    } else if (key == "--pid" && once(4)) {
      // digitsOnly allows 19 digits at most, which fit an unsigned 64-bit value, so stoull cannot
      // overflow here.
      if (!digitsOnly(v) || std::stoull(v) == 0 || std::stoull(v) > 0x7fffffff) return "--pid: not a process id";
      a.pid = std::stoull(v);
    } else if (key == "--restart" && once(5)) {
      a.restart = v;
    } else if (key == "--env") {
      // Splits at the first "=", as values may hold more:
      // "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/x" gives the value "unix:path=/run/x".
      size_t eq = v.find('=');
      if (eq == std::string::npos) return "--env: no NAME=VALUE";
      std::string name = v.substr(0, eq), value = v.substr(eq + 1);
      bool known = false;
      for (const std::string& n : installEnvNames()) known = known || n == name;
      if (!known) return "--env: " + name + " is not handed over";
      if (a.env.count(name)) return "--env: " + name + " twice";
      // Names without a check of their own count as paths. All three checks refuse an empty value.
      bool ok = name == "DISPLAY" || name == "WAYLAND_DISPLAY" ? displayName(value)
                : name == "DBUS_SESSION_BUS_ADDRESS"          ? busAddress(value)
                                                              : plainPath(value);
      if (!ok) return "--env: " + name + " has an unusable value";
      a.env[name] = value;
    } else {
      return "arguments: unknown or repeated " + key;
    }
  }
  for (bool s : seen)
    if (!s) return "arguments: --package, --appdir, --size, --sha256, --pid and --restart are all needed";
  if (!plainPath(a.appDir)) return "--appdir: not an absolute plain path";
  if (!plainPath(a.package) || !inUpdateFolder(a.package, a.appDir))
    return "--package: not a file in an update folder of the application folder";
  if (!plainPath(a.restart)) return "--restart: not an absolute plain path";
  if (Error e = validateInstallerManifest(a.size, a.sha256); !e.empty()) return "--size/--sha256: " + e;
  // verifiedPackageCopy compares with lower-case hex character by character, so upper-case digits
  // would never match.
  a.sha256 = toLower(a.sha256);
  out = std::move(a);
  return "";
}

// Copies a.package to copyPath while hashing it and leaves the copy only if type, owner, size and
// SHA-256 are all right. Hashing the same pieces that are written ties the result to the copy's
// content, whatever later happens to the source. a.sha256 must be lower case; on failure the copy
// is removed.
Error verifiedPackageCopy(const InstallArgs& a, uint32_t owner, const std::string& copyPath) {
  std::string folder = dirName(a.package);
  std::optional<FileIdentity> dir = fileIdentityNoLinks(folder);
  // 0170000 masks the file type, and 0040000 is a directory. 0022 are the write bits of group and
  // others: mode 0755 passes, 0775 leaves 0020 and is refused. The package itself is held to the
  // same owner and write rule below.
  if (!dir || (dir->mode & 0170000) != 0040000) return "the update folder is missing or a link";
  if (dir->uid != owner || (dir->mode & 0022) != 0) return "the update folder is not the client's own";
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return "SHA-256 unavailable";
  StreamFile copy;
  if (Error e = createStreamFile(dirName(copyPath), baseName(copyPath), "", copy); !e.empty()) return e;
  int64_t read = 0;
  bool hashOk = true;
  Error writeErr;
  Error e = readCheckedFile(
      a.package,
      [&](const FileIdentity& id) -> Error {
        if ((id.mode & 0170000) != 0100000) return "the package is not a regular file";
        if (id.uid != owner || (id.mode & 0022) != 0) return "the package is not the client's own";
        return "";
      },
      [&](std::string_view piece) {
        read += static_cast<int64_t>(piece.size());
        // Pieces past the expected size are counted but neither hashed nor written, so the copy
        // never outgrows a.size and the error can still name the number of bytes read.
        if (read > a.size) return;
        hashOk = hashOk && EVP_DigestUpdate(ctx.get(), piece.data(), piece.size()) == 1;
        if (writeErr.empty()) writeErr = streamWrite(copy, piece);
      });
  std::string hex;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  // If hashing failed, hex stays empty and the comparison below reports a mismatch.
  if (hashOk && EVP_DigestFinal_ex(ctx.get(), md, &n) == 1)
    for (unsigned i = 0; i < n; ++i) hex += format("%02x", unsigned(md[i]));
  // The first error is kept: reading, then size, hash, writing and finally the sync.
  if (e.empty() && read != a.size) e = format("the package has %d bytes, not %d", read, a.size);
  if (e.empty() && hex != a.sha256) e = "the package's SHA-256 does not match";
  if (e.empty()) e = writeErr;
  if (e.empty()) e = streamSyncClose(copy);
  // Also reached after an earlier error, when streamSyncClose was skipped and the file is still
  // open.
  streamClose(copy);
  if (!e.empty()) {
    removeFile(copy.path);
    return e;
  }
  // The stream file may have been created under another name than the one asked for; the caller
  // hands copyPath to dpkg, so the name must be exact.
  if (copy.path != copyPath) {
    if (Error r = renameFile(copy.path, copyPath); !r.empty()) {
      removeFile(copy.path);
      return r;
    }
  }
  return "";
}

// Accepts the package only if it matches a release in the manifest that s.fetch returns; size and
// hash come from there. output is set only once dpkg has run, for success and failure alike.
Error helperInstallPackage(const HelperInstallSpec& s, std::string& output) {
  output.clear();
  fetchedVer f = s.fetch();
  if (!f.err.empty()) return "the service's manifest could not be had: " + f.err;
  std::vector<const verInfo*> newer;
  // Beta may be null. A release counts only if it is newer than the installed version and has a
  // usable size and hash. The pointers refer into f, which must outlive them.
  for (const verInfo* v : {&f.ver, f.ver.Beta.get()})
    if (v && !v->Version.empty() && isNewer(v->Version, s.installedVersion) &&
        validateInstallerManifest(v->Size, v->SHA256).empty())
      newer.push_back(v);
  if (newer.empty()) return "the manifest offers no release newer than " + s.installedVersion;
  std::string work;
  if (Error e = makeUniqueDir(s.workParent, "install-", work); !e.empty()) return e;
  std::string copy = joinPath(work, "package.deb");
  Error why;
  const verInfo* match = nullptr;
  // The package may be either release, so each is tried in turn. A failed try removes its copy,
  // which frees the same path for the next one and leaves work empty for removal.
  for (const verInfo* v : newer) {
    InstallArgs a;
    a.package = s.package;
    a.size = v->Size;
    a.sha256 = toLower(v->SHA256);
    Error e = verifiedPackageCopy(a, s.owner, copy);
    if (e.empty()) {
      match = v;
      break;
    }
    why += (why.empty() ? "" : "; ") + v->Version + ": " + e;
  }
  if (!match) {
    removeEmptyDir(work);
    return "the package is no release of the manifest (" + why + ")";
  }
  // --force-confold keeps configuration files changed on this machine without dpkg asking, as
  // nobody is there to answer.
  RunResult r = s.run({kDpkgPath, "--force-confold", "-i", copy});
  removeFile(copy);
  removeEmptyDir(work);
  output = tail(r.output, kLogOutputTail);
  if (r.exit != 0) return "dpkg: " + (r.err.empty() ? format("код выхода %d", r.exit) : r.err);
  return "";
}

namespace {

// A user's step has the helper install: it answers once dpkg is done.
constexpr milliseconds kHelperInstallLimit{900000};

// The package was handed to dpkg (or the helper) and is not installed.
void noteFailedInstall(const InstallArgs& a) {
  // The mark is the package's hash, which installFailedBefore compares, so another release with a
  // different hash is not affected. A package that fails the step's own verification is not
  // marked.
  if (a.appDir.empty() || a.sha256.empty()) return;
  if (Error e = writeFileWhole(joinPath(a.appDir, kFailedInstallFile), a.sha256 + "\n", 0600); !e.empty())
    stepLog(a, "Обновление: не записать отметку о неудачной установке: " + e);
}

int helperInstall(const InstallArgs& a, const std::function<int(const char*)>& restart) {
  stepLog(a, format("Обновление: устанавливаю пакет (%d байт)", a.size));
  // Only the path is sent; a.size serves the log line.
  HelperReply h = helperAsk({{"req", "install"}, {"package", a.package}}, kHelperInstallLimit);
  if (!h.ok) {
    stepLog(a, "Обновление: установка не удалась (" + h.why + "): " + h.body.value("out", std::string()));
    noteFailedInstall(a);
    restart("прежний клиент");
    return 1;
  }
  stepLog(a, "Обновление: пакет установлен, запускаю клиент");
  return restart("новый клиент");
}

}  // namespace

int runInstallStep(const InstallArgs& a) {
  // The helper's place, before the environment it may be named in is replaced.
  std::string socket = helperSocket();
  setHelperSocket(socket.empty() ? deploy().helperSocket : socket);
  // Only this PATH and the checked variables remain for dpkg and the restarted client. The sbin
  // folders are included because dpkg looks there for programs it calls.
  std::vector<std::pair<std::string, std::string>> env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
  for (const auto& kv : a.env) env.push_back(kv);
  replaceEnvironment(env);
  if (Error e = waitProcessGone(a.pid, a.restart, kClientEndLimit); !e.empty()) {
    // Still running (or not the client): nothing is installed under it and
    // nothing is started beside it.
    stepLog(a, "Обновление: установка не начата: " + e);
    return 1;
  }
  // Gives the step's exit code. The failure branches ignore it and return 1 even when the former
  // client starts.
  auto restart = [&](const char* which) {
    if (Error e = launchDetached(a.restart, quoteArg(a.restart), ""); !e.empty()) {
      stepLog(a, std::string("Обновление: ") + which + " не запущен: " + e);
      return 1;
    }
    return 0;
  };
  if (!isPrivileged()) {
    if (useHelper()) return helperInstall(a, restart);
    stepLog(a, std::string("Обновление: установка не начата: ") + kNeedsRoot);
    restart("прежний клиент");
    return 1;
  }
  std::string folder = dirName(a.package), work;
  Error e = makeUniqueDir(folder, "verified-", work);
  std::string copy = work.empty() ? "" : joinPath(work, "package.deb");
  // The package must belong to the user the step runs as. If no work folder could be made, e is
  // already set and the empty copy path is never used.
  if (e.empty()) e = verifiedPackageCopy(a, currentUserId(), copy);
  if (!e.empty()) {
    stepLog(a, "Обновление: пакет не прошёл повторную проверку, установка отменена: " + e);
    if (!work.empty()) removeEmptyDir(work);
    restart("прежний клиент");
    return 1;
  }
  stepLog(a, format("Обновление: устанавливаю пакет (%d байт)", a.size));
  RunResult r = runCommand({kDpkgPath, "--force-confold", "-i", copy}, kDpkgLimit);
  removeFile(copy);
  removeEmptyDir(work);
  if (r.exit != 0) {
    std::string why = r.err.empty() ? format("код выхода %d", r.exit) : r.err;
    stepLog(a, "Обновление: установка не удалась (" + why + "): " + tail(r.output, kLogOutputTail));
    noteFailedInstall(a);
    restart("прежний клиент");
    return 1;
  }
  stepLog(a, "Обновление: пакет установлен, запускаю клиент");
  return restart("новый клиент");
}

bool installFailedBefore(const std::string& appDir, const std::string& sha256) {
  LimitedRead r = readFileLimited(joinPath(appDir, kFailedInstallFile), 256, false);
  // trim drops the newline that noteFailedInstall wrote. Without a readable mark, or with an empty
  // hash, the answer is false.
  return r.content && !sha256.empty() && trim(*r.content) == toLower(sha256);
}

void setInstallSink(InstallSink sink) {
  std::lock_guard<std::mutex> lock(sinkMu);
  installSink = std::move(sink);
}

Error startInstallStep(const std::string& path, int64_t size, const std::string& sha256) {
  InstallSink sink;
  {
    std::lock_guard<std::mutex> lock(sinkMu);
    sink = installSink;
  }
  // Installing a package needs root: a client running as a user has the
  // helper install it, and without one cannot install and says so.
  if (!isPrivileged() && !useHelper()) return kNeedsRoot;
  std::string self = selfExePath();
  if (self.empty()) return "путь клиента не определён";
  std::string step = joinPath(dirName(self), kInstallStepName);
  InstallArgs a;
  a.package = path;
  a.appDir = appDir();
  a.size = size;
  a.sha256 = sha256;
  a.pid = currentProcessId();
  a.restart = self;
  // Unset and empty variables are skipped, since the parser refuses empty values.
  for (const std::string& name : installEnvNames())
    if (const char* v = std::getenv(name.c_str()); v && *v) a.env[name] = v;
  // What is handed over must read back: a session variable the step would
  // refuse is left out rather than failing the update.
  InstallArgs check;
  if (Error e = parseInstallArgs(installStepArgs(a), check); !e.empty()) {
    // Tries each variable alone with the fixed arguments and drops those refused: HOME="/home/u/"
    // goes because of its trailing slash, while a good DISPLAY stays. If a fixed argument is at
    // fault, every trial fails, all variables are dropped and the check after the loop returns
    // that error.
    for (auto it = a.env.begin(); it != a.env.end();) {
      InstallArgs one = a;
      one.env = {*it};
      it = parseInstallArgs(installStepArgs(one), check).empty() ? std::next(it) : a.env.erase(it);
    }
    if (Error again = parseInstallArgs(installStepArgs(a), check); !again.empty()) return again;
  }
  std::string cmd = quoteArg(step);
  for (const std::string& arg : installStepArgs(a)) cmd += " " + quoteArg(arg);
  // prepare comes before the launch, and resume follows only if the launch fails. end comes last
  // because the step is then already waiting for this process to go, and gives up after
  // kClientEndLimit.
  if (sink.prepare) sink.prepare();
  if (Error e = launchDetached(step, cmd, "/"); !e.empty()) {
    if (sink.resume) sink.resume();
    return e;
  }
  if (sink.end) sink.end();
  return "";
}

}  // namespace orb
