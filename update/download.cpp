#include "update/download.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "data/deploy.h"
#include "os/random.h"
#include "util/format.h"
#include "util/textutil.h"

namespace orb {

namespace {

constexpr const char* kUpdateFolderPrefix = "update-";

bool hexText(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

struct Sha256 {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  void add(std::string_view p) {
    if (ok) ok = EVP_DigestUpdate(ctx.get(), p.data(), p.size()) == 1;
  }
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!ok || EVP_DigestFinal_ex(ctx.get(), md, &n) != 1) return "";
    return hexLower(std::string_view(reinterpret_cast<const char*>(md), n));
  }
};

bool folderNameOfOurs(const std::string& name) {
  if (!startsWith(name, kUpdateFolderPrefix) || name.size() == std::string_view(kUpdateFolderPrefix).size())
    return false;
  return std::all_of(name.begin() + std::string_view(kUpdateFolderPrefix).size(), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

std::string extensionOf(const std::string& name) {
  size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
}

// The body is received on a thread of its own and handed over in large
// pieces, so that hashing and writing (on the caller's thread) overlap the
// network instead of holding it up, and the file gets few large writes.
constexpr size_t kHandOverPiece = size_t(1) << 20;
constexpr size_t kHandOverLimit = 8 * kHandOverPiece;
// What has come is taken at least this often, even short of a piece, so that
// progress (and the window's animation, which follows it) keeps moving on a
// slow line or a stalled one.
constexpr auto kHandOverAfter = std::chrono::milliseconds(20);

struct HandOver {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> pieces;
  std::string filling;    // the piece being received
  size_t queued = 0;      // bytes in pieces and filling
  bool finished = false;  // the receiving side has returned
  bool stopped = false;   // the consuming side wants no more
};

std::string receiveAside(const updateGetSpec& base, const std::function<bool(std::string_view)>& onBody) {
  HandOver h;
  std::string err;
  std::thread receiver([&] {
    updateGetSpec spec = base;
    spec.onBody = [&](std::string_view piece) {
      std::unique_lock<std::mutex> lock(h.mu);
      // Bounded by the consumer, which takes a piece or stops.
      h.cv.wait(lock, [&] { return h.stopped || h.queued < kHandOverLimit; });
      if (h.stopped) return false;
      h.filling.append(piece);
      h.queued += piece.size();
      if (h.filling.size() >= kHandOverPiece) {
        h.pieces.push_back(std::move(h.filling));
        h.filling.clear();
        h.cv.notify_all();
      }
      return true;
    };
    std::string e = updateGet(spec).err;
    std::lock_guard<std::mutex> lock(h.mu);
    err = std::move(e);
    h.finished = true;
    h.cv.notify_all();
  });
  bool consumerStopped = false;
  for (;;) {
    std::string piece;
    {
      std::unique_lock<std::mutex> lock(h.mu);
      h.cv.wait_for(lock, kHandOverAfter, [&] { return h.finished || !h.pieces.empty(); });
      if (!h.pieces.empty()) {
        piece = std::move(h.pieces.front());
        h.pieces.pop_front();
      } else if (!h.filling.empty()) {
        piece = std::move(h.filling);
        h.filling.clear();
      } else if (h.finished) {
        break;
      } else {
        continue;
      }
      h.queued -= piece.size();
      h.cv.notify_all();
    }
    bool more = false;
    try {
      more = onBody(piece);
    } catch (...) {
      // The receiver is stopped and joined before the error goes on.
      {
        std::lock_guard<std::mutex> lock(h.mu);
        h.stopped = true;
        h.cv.notify_all();
      }
      receiver.join();
      throw;
    }
    if (!more) {
      consumerStopped = true;
      std::lock_guard<std::mutex> lock(h.mu);
      h.stopped = true;
      h.cv.notify_all();
      break;
    }
  }
  receiver.join();
  // Ended by the copy's own checks: what the network did after is not the answer.
  return consumerStopped ? "" : err;
}

}  // namespace

std::string installerPath(const verInfo& record) {
  const std::string& u = record.URL;
  std::string path;
  if (!u.empty() && u[0] == '/' && (u.size() < 2 || u[1] != '/')) {
    // A reference without scheme and host: its path as written.
    path = u.substr(0, u.find_first_of("?#"));
  } else if (size_t sep = u.find("://"); sep != std::string::npos) {
    size_t rest = u.find_first_of("/?#", sep + 3);
    // Without a "/" after the host the address has no path of its own.
    if (rest != std::string::npos && u[rest] == '/') path = urlPath(u);
  }
  return path.empty() ? deploy().updatePackagePath : path;
}

Error validateInstallerManifest(int64_t size, const std::string& sha256) {
  if (sha256.size() != 64 || !hexText(sha256) || size < 1 || size > kInstallerMaxSize) return kErrInstallerManifest;
  return "";
}

Error installerProgressWriter::Write(std::string_view piece) {
  Error e = w(piece);
  // The destination writes all or fails; what failed is not counted.
  if (e.empty()) done += static_cast<int64_t>(piece.size());
  if (progress) progress(done, total);
  return e;
}

copyResult copyVerifiedInstaller(const writerFn& destination, const installerTransfer& response, int64_t size,
                                 const std::string& sha256, const progressFn& progress) {
  copyResult out;
  if (Error e = validateInstallerManifest(size, sha256); !e.empty()) {
    out.err = e;
    return out;
  }
  Sha256 hash;
  installerProgressWriter pw{[&](std::string_view p) {
                               hash.add(p);
                               return destination(p);
                             },
                             0, size, progress};
  const int64_t limit = size + 1;
  std::string stopped;  // the check that ended the transfer
  auto onHead = [&](const HttpResponse& head) {
    if (head.status != 200) {
      stopped = format("installer HTTP status %d", head.status);
      return false;
    }
    std::string declared = head.header("content-length");
    if (!declared.empty()) {
      bool digits = declared.size() <= 18 && std::all_of(declared.begin(), declared.end(), [](char c) {
        return c >= '0' && c <= '9';
      });
      if (!digits || std::stoll(declared) != size) {
        stopped = "installer Content-Length mismatch";
        return false;
      }
    }
    return true;
  };
  auto onBody = [&](std::string_view piece) {
    int64_t room = limit - pw.done;
    bool full = static_cast<int64_t>(piece.size()) >= room;
    if (full) piece = piece.substr(0, static_cast<size_t>(room));
    if (Error e = pw.Write(piece); !e.empty()) {
      stopped = e;
      return false;
    }
    return !full;
  };
  std::string transportErr = response(onHead, onBody);
  out.bytes = pw.done;
  if (!stopped.empty()) {
    out.err = stopped;
  } else if (!transportErr.empty()) {
    out.err = transportErr;
  } else if (pw.done != size) {
    out.err = "installer size mismatch";
  } else if (!equalsIgnoreCase(hash.hex(), sha256)) {
    out.err = "installer SHA-256 mismatch";
  }
  return out;
}

downloadResult downloadInstallerFrom(const std::vector<std::string>& bases, const std::string& target,
                                     const std::string& preferredBase, const progressFn& progress,
                                     const verInfo& record) {
  downloadResult res;
  if (Error e = validateInstallerManifest(record.Size, record.SHA256); !e.empty()) {
    logln("Update refused: %v", e);
    return res;
  }
  std::vector<std::string> order;
  if (std::find(bases.begin(), bases.end(), preferredBase) != bases.end()) order.push_back(preferredBase);
  for (const std::string& b : bases)
    if (b != preferredBase) order.push_back(b);

  const std::string path = installerPath(record);
  const std::string dir = dirName(target);
  const std::string ext = extensionOf(baseName(target));
  for (const std::string& base : order) {
    StreamFile tmp;
    bool cannotCreate = false;
    std::string createErr;
    installerTransfer transfer = [&](const std::function<bool(const HttpResponse&)>& onHead,
                                     const std::function<bool(std::string_view)>& onBody) {
      updateGetSpec spec;
      spec.url = base + path;
      spec.bases = bases;
      // The file is made once an answer has come, as the body needs it.
      spec.onHead = [&](const HttpResponse& head) {
        if (Error e = createStreamFile(dir, "ob-update-", ext, tmp); !e.empty()) {
          cannotCreate = true;
          createErr = e;
          return false;
        }
        return onHead(head);
      };
      return receiveAside(spec, onBody);
    };
    copyResult c = copyVerifiedInstaller([&](std::string_view p) { return streamWrite(tmp, p); }, transfer,
                                         record.Size, record.SHA256, progress);
    if (cannotCreate) {
      res.errors.push_back(createErr);
      return res;
    }
    if (tmp.handle < 0) {  // no answer: nothing was made
      res.errors.push_back(c.err);
      continue;
    }
    std::string err = c.err;
    if (Error e = streamSyncClose(tmp); err.empty()) err = e;
    if (err.empty()) err = renameFile(tmp.path, target);
    if (!err.empty()) {
      removeFile(tmp.path);
      res.errors.push_back(err);
      continue;
    }
    res.errors.push_back("");
    res.bytes = c.bytes;
    res.ok = true;
    return res;
  }
  return res;
}

downloadResult downloadInstaller(const std::string& target, const std::string& preferredBase,
                                 const progressFn& progress, const verInfo& record) {
  return downloadInstallerFrom(deploy().bases, target, preferredBase, progress, record);
}

Error makeUpdateFolder(const std::string& dir, std::string& made) {
  // "update-" and random digits: the install step takes only such a folder
  // (mkdtemp's letters it would refuse). dir is the user's own 0700 folder,
  // so nobody else can make the name between the look and the mkdir.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string bytes;
    if (!osRandomBytes(8, bytes)) return "the system random source failed";
    uint64_t n = 0;
    for (unsigned char c : bytes) n = n << 8 | c;
    std::string path = joinPath(dir, kUpdateFolderPrefix + std::to_string(n % 1000000000000ULL));
    if (fileExistsNoLinks(path)) continue;
    if (Error e = makePrivateDir(path); !e.empty()) return e;
    made = path;
    return "";
  }
  return "no free update folder name in " + dir;
}

int removeOldUpdateFolders(const std::string& dir) {
  int removed = 0;
  for (const std::string& name : listDir(dir)) {
    if (!folderNameOfOurs(name)) continue;
    std::string folder = joinPath(dir, name);
    if (!isDirectoryNoLinks(folder)) continue;
    if (!removeRegularFilesIn(folder, listDir(folder)).empty()) continue;
    if (removeEmptyDir(folder).empty() && !fileExistsNoLinks(folder)) ++removed;
  }
  return removed;
}

std::string packageFileName() { return baseName(deploy().updatePackagePath); }

}  // namespace orb
