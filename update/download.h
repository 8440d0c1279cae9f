#pragma once
// The verified download of a release's package: only from the service's own
// bases, streamed into a temporary file beside the target while hashed, and
// moved to the target only when status, declared length, size and SHA-256
// all match the manifest.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"
#include "os/fs.h"
#include "update/manifest.h"

namespace orb {

inline constexpr int64_t kInstallerMaxSize = int64_t(1) << 30;
inline constexpr const char* kErrInstallerManifest = "missing or invalid installer size/sha256";

using progressFn = std::function<void(int64_t done, int64_t total)>;
using writerFn = std::function<Error(std::string_view piece)>;

// The path asked of every base: the record's "url" path when it has one,
// else the profile's package path. Scheme, host, query and fragment of "url"
// are never used.
std::string installerPath(const verInfo& record);

Error validateInstallerManifest(int64_t size, const std::string& sha256);

// Counts what reaches the destination and reports it after every piece.
struct installerProgressWriter {
  writerFn w;
  int64_t done = 0;
  int64_t total = 0;
  progressFn progress;  // may be empty
  Error Write(std::string_view piece);
};

// One transfer as the copy sees it: calls onHead once with the final answer's
// head, then onBody with each piece of its body (either returning false ends
// it); gives the transport error, or "".
using installerTransfer = std::function<std::string(const std::function<bool(const HttpResponse&)>& onHead,
                                                    const std::function<bool(std::string_view)>& onBody)>;

struct copyResult {
  int64_t bytes = 0;
  std::string err;  // "" when the copy is the installer the manifest describes
};
// Runs the transfer into destination, reading at most size + 1 bytes, and
// checks it: "installer HTTP status %d", "installer Content-Length mismatch",
// "installer size mismatch", "installer SHA-256 mismatch".
copyResult copyVerifiedInstaller(const writerFn& destination, const installerTransfer& response, int64_t size,
                                 const std::string& sha256, const progressFn& progress);

struct downloadResult {
  int64_t bytes = 0;
  bool ok = false;
  std::vector<std::string> errors;  // one per base tried, in order (for tests and callers)
};
// Downloads record's package to target (whose folder exists) from bases,
// preferred first when it is one of them. progress is called after every piece.
downloadResult downloadInstallerFrom(const std::vector<std::string>& bases, const std::string& target,
                                     const std::string& preferredBase, const progressFn& progress,
                                     const verInfo& record);
// The same over the profile's bases.
downloadResult downloadInstaller(const std::string& target, const std::string& preferredBase,
                                 const progressFn& progress, const verInfo& record);

// A fresh update folder "update-…" in dir, owner only.
Error makeUpdateFolder(const std::string& dir, std::string& made);
// Removes the update folders of earlier attempts from dir (a verified
// application directory): each "update-…" directory (no link) with the
// regular files in it. Anything else inside keeps its folder. Gives how many
// folders went.
int removeOldUpdateFolders(const std::string& dir);
// The file name the package is saved under in an update folder.
std::string packageFileName();

}  // namespace orb
