#pragma once
// Living beside the DPI-bypass tool zapret: our server addresses go into its
// user exclusion list, and, when the user asks for it, its engine processes are
// stopped while a tunnel is up and started again afterwards.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "os/fs.h"
#include "os/process.h"
#include "os/procscan.h"

namespace orb {

struct zapretProc {
  std::string Exe;      // "exe": the engine's executable
  std::string CmdLine;  // "cmd": its whole command line as it ran
  std::string Dir;      // "dir": the executable's folder
  // Who it is started again as and which file it must be ("uid", "gid",
  // "groups", "dev", "ino", "owner"); a record without them (written by an
  // earlier version) is not started again.
  bool hasLaunch = false;
  LaunchAs launch;
};

// Whether an engine may be paused, and so started again later with root's
// hands: its image must belong to the administrator or to us and be writable
// by nobody else, and so must its folder (else another user could swap the
// program between pause and resume). "" when trusted, else why not.
std::string zapretEngineDistrust(const FileIdentity& image, const std::optional<FileIdentity>& folder, uint32_t me);
// Who a paused engine is started again as: the user it ran as, or the
// administrator when an administrator started it and it dropped to its user
// itself (its own command line drops again).
LaunchAs zapretLaunchAs(const ProcessCredentials& c, const FileIdentity& image);
// The record's JSON and back; a record missing the launch fields reads with
// hasLaunch false.
std::string zapretPausedJSON(const std::vector<zapretProc>& procs);
std::vector<zapretProc> zapretReadPaused(const std::string& text);

// The engine programs and how their lists folder looks. On Windows zapret's
// engine is winws.exe; on Linux nfqws or tpws with an "ipset" folder.
struct ZapretFamily {
  std::vector<std::string> engines;
  std::vector<std::string> listFiles;  // any of them marks a lists folder
  std::vector<std::string> dirNames;   // a folder of this name (any case) is one
  std::string excludeFile;             // the user's exclusion list in it
};
const std::vector<ZapretFamily>& zapretFamilies();
// The family whose engine has this file name (lower case compared), or null.
const ZapretFamily* zapretFamilyOf(const std::string& engineFileName);

bool isZapretListsDir(const std::string& folder);
// The lists folder beside a running engine, or "".
struct ZapretLists {
  std::string dir;
  std::string excludeFile;  // full path
};
ZapretLists findZapretListsDir();
// Lists folder for an engine at this path: the folder's parent and the folder
// itself, each with its lists subfolder, in the order the tool's layouts put them.
ZapretLists zapretListsBeside(const std::string& enginePath);

// The dotted IPv4 addresses of every catalogue server (address, then exit),
// each once, in catalogue order.
std::vector<std::string> ourServerIPs();
// What to append to an exclusion file holding old so that it covers ours: ""
// when it already does.
std::string zapretExclusionAddition(const std::string& old, const std::vector<std::string>& ours, int& added);

// A dotted IPv4 address: four decimal parts of 0 to 255.
bool isDottedIPv4(const std::string& s);

// Appending ours to the exclusion list of these lists: the file, the count
// added, and why not ("open" or "write" failed), for the caller to log.
struct ZapretExclusion {
  std::string file;
  int added = 0;
  std::string openErr, writeErr;
};
ZapretExclusion zapretExcludeIn(const ZapretLists& lists, const std::vector<std::string>& ours);
// At most this many of our addresses go to the helper at once.
inline constexpr size_t kZapretExcludeMax = 1024;

int zapretExcludeOurIPs();
bool relaunchZapret(const zapretProc& p);
// The engines' part of a pause: stops the trusted running engines and gives
// the records of those stopped. recordFirst gets the records of all of them
// before anything is stopped, so that a crash in between still resumes them.
std::vector<zapretProc> zapretStopEngines(const std::function<void(const std::vector<zapretProc>&)>& recordFirst);
// Starts each record again; the number started.
int zapretRelaunchAll(const std::vector<zapretProc>& procs);
void pauseZapretForVPN();
void resumeZapretAfterVPN();

std::string goZapretPause(const std::string& value);
std::string goZapretPauseState();

}  // namespace orb
