#include "engine/cores.h"

#include <openssl/evp.h>

#include <memory>

#include "base/appdir.h"
#include "base/log.h"
#include "data/resources.h"
#include "os/privhelper.h"
#include "os/process.h"
#include "util/clock.h"
#include "util/textutil.h"

namespace orb {

namespace {

const char* const kOwnedCores[] = {kSingBoxName, kXrayName, kHysteriaName, kLegacyAwgName};

// Drops repeated and trailing separators: "/a//b/" → "/a/b".
std::string cleanPath(const std::string& p) {
  std::string out;
  for (char c : p) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Whether the file on disk is already the built-in core: same size, executable
// mode, and the digest the build made of it. Reading it costs far less than
// writing it and keeps the core's bytes in the executable untouched.
bool coreUpToDate(const std::string& path, std::string_view data, std::string_view digestHex) {
  auto mode = fileMode(path);
  if (!mode || (*mode & 0777) != 0755 || digestHex.size() < 64) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return false;
  uint64_t size = 0;
  bool read = readFileInPieces(path, [&](std::string_view piece) {
    size += piece.size();
    if (size <= data.size()) EVP_DigestUpdate(ctx.get(), piece.data(), piece.size());
  });
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (!read || size != data.size() || EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return false;
  std::string hex = hexLower(std::string_view(reinterpret_cast<const char*>(md), len));
  return equalsIgnoreCase(hex, std::string(digestHex.substr(0, 64)));
}

}  // namespace

std::string xrayPath() { return appPath(kXrayName); }
std::string singBoxPath() { return appPath(kSingBoxName); }
std::string hysteriaPath() { return appPath(kHysteriaName); }

void Signal::raise() {
  std::lock_guard<std::mutex> l(mu);
  raised = true;
  cv.notify_all();
}

bool Signal::wait(Ms limit) {
  std::unique_lock<std::mutex> l(mu);
  return cv.wait_for(l, limit, [&] { return raised; });
}

StartResult startCore(const CoreStart& c) {
  if (c.tunTier && useHelper()) {
    std::optional<std::string> text = readFile(c.config);
    if (!text) return {nullptr, c.config + ": unreadable"};
    OutputSink sink;
    if (c.capture) sink = [capture = c.capture](std::string_view b) { capture->Write(b); };
    return startHelperCore(*text, sink);
  }
  StartSpec spec;
  spec.path = c.exe;
  spec.args = {c.verb, "-c", c.config};
  if (c.inAppDir) spec.workDir = appDir();
  if (c.capture) spec.output = [capture = c.capture](std::string_view b) { capture->Write(b); };
  return startProcess(spec);
}

void stopCore(const Process& proc, const SignalPtr& done) {
  if (!proc) return;
  procTerminate(proc);
  if (done) {
    done->wait(scaled(Ms(4000)));
    return;
  }
  procWait(proc, std::chrono::seconds(10));
  procWaitOutput(proc, Ms(500));
}

VerifiedDir verifiedOwnedAppDir(const std::string& path) {
  std::string clean = cleanPath(path);
  if (clean.empty() || clean[0] != '/' || !equalsIgnoreCase(baseName(clean), kAppDirName))
    return {"", "not the owned application directory"};
  std::string resolved;
  if (Error e = resolvePath(clean, resolved); !e.empty()) return {"", e};
  if (!equalsIgnoreCase(clean, cleanPath(resolved))) return {"", "redirected application directory"};
  return {resolved, ""};
}

Error cleanupLegacyCoreFiles(const std::string& dir) {
  VerifiedDir v = verifiedOwnedAppDir(dir);
  if (!v.err.empty()) return v.err;
  return removeRegularFilesIn(v.path, {kLegacyAwgName, "awg.json", "awg.conf.json"});
}

bool ownedCorePath(const std::string& directory, const std::string& path) {
  std::string dir = directory;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.size() < 2 || dir[0] != '/') return false;
  size_t i = 1;
  while (i <= dir.size()) {
    size_t j = dir.find('/', i);
    if (j == std::string::npos) j = dir.size();
    std::string_view elem(dir.data() + i, j - i);
    if (elem == "." || elem == ".." || elem.empty()) return false;
    i = j + 1;
  }
  for (const char* name : kOwnedCores)
    if (path == dir + "/" + name) return true;
  return false;
}

void killStaleCores() {
  VerifiedDir v = verifiedOwnedAppDir(appDir());
  if (!v.err.empty()) {
    logln("Stale core cleanup skipped: %v", v.err);
    return;
  }
  int killed = 0;
  auto owned = [&v](const std::string& image) {
    std::string resolved = image, r;
    if (resolvePath(image, r).empty()) resolved = r;
    return ownedCorePath(v.path, resolved);
  };
  for (const ProcInfo& p : processSnapshot()) {
    if (p.imagePath.empty() || !owned(p.imagePath)) continue;
    // Checked again on the process that will be signalled: its pid may have
    // been reused since the snapshot.
    TerminateResult t = terminateProcessIf(p.id, owned);
    if (!t.err.empty()) logln("Owned stale core termination failed: %v", t.err);
    else if (t.matched) ++killed;
  }
  if (killed > 0) sleepScaled(Ms(700));
}

int writeCoreFiles() {
  int written = 0;
  for (const char* name : {kXrayName, kHysteriaName, kSingBoxName}) {
    auto data = resource(std::string("cores/") + name);
    if (!data) continue;
    auto digest = resource(std::string("cores/") + name + ".sha256");
    std::string path = appPath(name);
    if (digest && coreUpToDate(path, *data, *digest)) {
      ++written;
      continue;
    }
    // Not flushed to disk: a torn file differs from the digest and is written again at the next start.
    if (writeFileWhole(path, *data, 0755, false).empty()) ++written;
    // Written out, the core's bytes need not stay in memory nor in the page cache.
    releaseMappedMemory(*data);
    dropFileCache(path);
  }
  if (!resource("cores/xray") && !resource("cores/sing-box") && !resource("cores/hysteria"))
    logln("Старт: сборка не содержит ядер подключения (xray, sing-box, hysteria)");
  return written;
}

}  // namespace orb
