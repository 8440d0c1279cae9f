#pragma once
// Files and directories. Paths are UTF-8 texts; no link is followed where a
// function says so.
#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orb {

// Error text; empty means success.
using Error = std::string;

// Whole content, or nothing when the file is missing or unreadable.
std::optional<std::string> readFile(const std::string& path);

// Reading a file the client does not own (the hosts file, the desktop's
// settings, other programs' lists and entries): never blocks (a FIFO or a
// device is refused at once, not waited on), only a regular file, at most
// limit bytes (a larger one is refused without being read through). Without
// followLinks a link in the last place is refused.
struct LimitedRead {
  std::optional<std::string> content;  // nothing on any failure
  bool missing = false;                // no such file
  Error err;                           // why content is nothing
};
LimitedRead readFileLimited(const std::string& path, size_t limit, bool followLinks);

// The same, but for a path in another user's reach: every folder from / down
// is opened in turn without following a link, and so is the file.
LimitedRead readFileNoLinks(const std::string& path, size_t limit);
// Appends under the same rule (created with the mode when absent); only to a
// regular file with no other name, never waiting on a FIFO. Errors begin with
// the step that failed: "open" or "write".
Error appendFileNoLinks(const std::string& path, std::string_view data, unsigned mode);
// Whether the path names a directory / anything, reached without any link.
bool isDirectoryNoLinks(const std::string& path);
bool fileExistsNoLinks(const std::string& path);

// Which file a path names, and who may change it.
struct FileIdentity {
  uint64_t dev = 0, ino = 0;
  uint32_t uid = 0, gid = 0;
  unsigned mode = 0;  // type and permission bits
};
// Of the path reached without any link; nothing when it cannot be.
std::optional<FileIdentity> fileIdentityNoLinks(const std::string& path);

// Writes a temporary file beside the target, then renames it over the target,
// so a reader sees the old or the new content, never a mix. durable also
// flushes it to disk first (settings, account files).
Error writeFileWhole(const std::string& path, std::string_view data, unsigned mode, bool durable = true);

// Edits a file that other programs share (such as the hosts file) as a whole:
// it is opened for reading and writing only if it exists (so a file that may
// not be written is refused before anything is read), at most maxBytes - 1
// bytes are read, and edit gives the new content or nothing to leave it. The
// new content replaces the file whole, keeping its mode and owner: a new file
// renamed over it, or, where that cannot be (the path is a mount point, as a
// file bound over /etc/hosts in a container is; the directory refuses new
// files), rewritten in place through the open handle, then truncated.
enum class EditStage { done, open, read, tooBig, write, truncate, sync };
struct FileEditResult {
  EditStage stage = EditStage::done;  // where it stopped; done when edited or left as it was
  Error err;                          // the reason at stage, with the path
  bool changed = false;               // new content was written
  bool inPlace = false;               // rewritten through the open handle
};
FileEditResult editSharedFile(const std::string& path, size_t maxBytes,
                              const std::function<std::optional<std::string>(const std::string&)>& edit);

// Hands the file to fn piece by piece (a link is not followed), leaving its
// pages out of the page cache afterwards; false when it cannot be read whole.
bool readFileInPieces(const std::string& path, const std::function<void(std::string_view)>& fn);

// Opens the file without following a link, hands what the descriptor names
// to accept (which refuses with an error), then the content to fn piece by
// piece from that same descriptor: the file checked is the file read.
Error readCheckedFile(const std::string& path, const std::function<Error(const FileIdentity&)>& accept,
                      const std::function<void(std::string_view)>& fn);

// Asks the kernel to drop the file's cached pages (written pages once they
// are on disk).
void dropFileCache(const std::string& path);

// Lets the kernel drop the resident pages of read-only memory mapped from a
// file, such as data built into the executable; touched again, they are read
// back from the file.
void releaseMappedMemory(std::string_view bytes);

// Appends to the file (created with the mode when absent). Without followLinks
// a link in the path's last place is refused (a file in another program's
// folder, which its owner could point anywhere). Errors begin with the step
// that failed: "open" or "write".
Error appendFile(const std::string& path, std::string_view data, unsigned mode, bool followLinks = true);

// Missing file is no error.
Error removeFile(const std::string& path);

// Creates the directory and its parents.
Error makeDirs(const std::string& path, unsigned mode);

// The same, for a process that may have more rights than whoever can change
// the path (root): every directory from / down must belong to the
// administrator or the current user and be writable by nobody else (a sticky
// one such as /tmp excepted), a link on the way is followed only when it is
// the administrator's or the user's, and each missing directory is made in a
// parent already checked. Nothing is made below a directory that fails.
Error makeCheckedDirs(const std::string& path, unsigned mode);
// Why the directory, or the part of its path that exists, fails that rule; ""
// when it passes.
Error checkDirsAbove(const std::string& path);

// A file of the current user's own that a process with more rights than the
// user (root) must never be led to read or change elsewhere, such as a
// desktop's settings file: its directory is reached under makeCheckedDirs'
// rule and is itself the user's and not a link; the file is not a link and,
// when there, a regular file of the user's. Anything else is refused.
LimitedRead readOwnFile(const std::string& path, size_t limit);
// Replaces such a file whole: a new file made in that directory (with the old
// file's permissions, or mode for a new one) is renamed over it. A missing
// directory is made, mode 0700.
Error writeOwnFile(const std::string& path, std::string_view data, unsigned mode);

bool fileExists(const std::string& path);
bool isDirectory(const std::string& path);

// Resolves every link in the path; the path must exist.
Error resolvePath(const std::string& path, std::string& resolved);

// Removes the named entries of a directory when each is a regular file. The
// directory is opened without following links and names cannot leave it.
// Missing names are skipped; anything but a regular file is left alone.
Error removeRegularFilesIn(const std::string& dir, const std::vector<std::string>& names);

// Makes path a directory only the current user can change, or says why it
// cannot be: created with mode 0700 when missing (its parents too, under
// makeCheckedDirs' rule, before anything is made in them); it must be
// a directory, not a link, and the current user's own; group and other
// permissions are removed. Every directory above it must belong to the
// administrator or the current user and be writable by nobody else, except a
// sticky one such as /tmp (others cannot move or replace entries there).
Error makePrivateDir(const std::string& path);

// A new directory with a unique name (prefix + random) under parent, mode 0700,
// under the same rule for the directories above it; made is its path.
Error makeUniqueDir(const std::string& parent, const std::string& prefix, std::string& made);

// A file written piece by piece: made new (never an existing one) in a
// folder, owner only, so a download lands whole under its final name or not at
// all. The handle is the platform's; -1 when none is open.
struct StreamFile {
  intptr_t handle = -1;
  std::string path;
};
// Creates dir/prefix + random + suffix exclusively.
Error createStreamFile(const std::string& dir, const std::string& prefix, const std::string& suffix,
                       StreamFile& out);
Error streamWrite(StreamFile& f, std::string_view data);
// Flushes to disk and closes (closed also on a failed flush).
Error streamSyncClose(StreamFile& f);
// Closes without flushing; harmless on a closed handle.
void streamClose(StreamFile& f);
// Renames within one file system, replacing the target.
Error renameFile(const std::string& from, const std::string& to);
// Removes an empty directory (not a link); a missing one is no error.
Error removeEmptyDir(const std::string& path);

// Permission bits of the file (links not followed), or nothing.
std::optional<unsigned> fileMode(const std::string& path);

// Last modification time of the file in nanoseconds since the epoch, or nothing.
std::optional<int64_t> fileModTimeNs(const std::string& path);

// Names in a directory (no "." or ".."), empty when unreadable.
std::vector<std::string> listDir(const std::string& path);

// Joins with the platform separator.
std::string joinPath(const std::string& dir, const std::string& name);
std::string dirName(const std::string& path);
std::string baseName(const std::string& path);

}  // namespace orb
