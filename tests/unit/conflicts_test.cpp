#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "data/deploy.h"
#include "os/fs.h"
#include "os/process.h"
#include "system/conflicts.h"
#include "fakerunner.h"
#include "testutil.h"

namespace orb {
namespace {

// Flattens a list into one text, {"a", "b"} into "a|b", so that a failed comparison prints the
// whole list at once.
std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += (out.empty() ? "" : "|") + s;
  return out;
}

// The image path decides the name. Under Wine the image is just the loader, so argv[0] is used
// instead if it names an .exe in any letter case, with either kind of slash: "C:\Program
// Files\Happ\Happ.exe" gives "Happ.exe".
TEST(Conflicts, ProgramFileNameFromImageOrWineArgv0) {
  struct Case {
    const char* image;
    const char* argv0;
    const char* name;
    // False when there is no image to back the name. A name taken from argv[0] under a Wine loader
    // still counts as true.
    bool trusted;
  };
  for (const Case& c : std::vector<Case>{
           {"/usr/bin/warp-svc", "", "warp-svc", true},
           // A name longer than the kernel's 15-character short name stays whole.
           {"/opt/roblox/RobloxPlayerBeta.exe", "", "RobloxPlayerBeta.exe", true},
           // argv[0] cannot rename a native program.
           {"/usr/bin/sleep", "/usr/sbin/openvpn", "sleep", true},
           {"/usr/lib/wine/wine64-preloader", "C:\\Program Files\\Happ\\Happ.exe", "Happ.exe", true},
           {"/usr/bin/wine", "/home/u/.wine/drive_c/winws.EXE", "winws.EXE", true},
           // Wine running something that is not a Windows program.
           {"/usr/lib/wine/wine64-preloader", "notepad", "wine64-preloader", true},
           // Another user's process: only its own claim, good for a label only.
           {"", "/usr/bin/nordvpnd", "nordvpnd", false},
           {"", "", "", false},
       }) {
    ProgramName p = programFileName(c.image, c.argv0);
    EXPECT_EQ(p.name, c.name) << c.image << " " << c.argv0;
    EXPECT_EQ(p.trusted, c.trusted) << c.image << " " << c.argv0;
  }
}

// Builds a directory laid out like /proc and passes it as the root, so the result does not depend
// on what runs on the machine.
TEST(Conflicts, ProcessTreeIsReadByImageNotShortName) {
  std::string root = test::makeTempDir();
  // An ASSERT inside a lambda leaves the lambda and not the test, so a failed setup step shows up
  // again in the checks on the result.
  auto proc = [&](const char* pid, const char* image, const std::string& cmdline) {
    std::string d = root + "/" + pid;
    ASSERT_EQ(makeDirs(d, 0755), "");
    // "?" stands for an image we may not read (EACCES in /proc): not a link.
    if (std::string(image) == "?") {
      // Reading a link fails on a regular file, yet the entry exists. That separates process 14,
      // whose name then comes from argv[0], from process 16, which has no exe entry and gets no
      // name despite its command line.
      ASSERT_EQ(writeFileWhole(d + "/exe", "", 0644), "");
    } else if (*image) {
      // The link may dangle: its target text is what matters, and the program need not be
      // installed.
      ASSERT_EQ(::symlink(image, (d + "/exe").c_str()), 0);
    }
    ASSERT_EQ(writeFileWhole(d + "/cmdline", cmdline, 0644), "");
    // The short name is a lie that must not count.
    ASSERT_EQ(writeFileWhole(d + "/comm", "openvpn\n", 0644), "");
  };
  // The length is given because the arguments are separated by NUL bytes, and a string built from
  // the bare literal would end at the first: 7 + 1 + 5 + 1 = 14.
  proc("12", "/opt/nekoray/nekoray", std::string("nekoray\0-many\0", 14));
  proc("13", "/usr/lib/wine/wine64-preloader", std::string("C:\\Apps\\winws.exe\0--wf-tcp=80\0", 31));
  proc("14", "?", std::string("/usr/bin/warp-svc\0", 18));
  // Linux adds " (deleted)" to the link when the program file was removed or replaced while
  // running. The mark must not end up in the name or the path.
  proc("15", "/usr/bin/sleep (deleted)", "");
  // No image at all (a kernel thread, a zombie): nothing more is read.
  proc("16", "", std::string("ghost\0", 6));
  // An entry whose name is not a number is no process, so the count below is 5 and not 6.
  ASSERT_EQ(makeDirs(root + "/self", 0755), "");
  std::vector<RunningProcess> ps = runningProcesses(root);
  // Directory entries come in no fixed order, so they are sorted by id before being compared as
  // one text.
  std::sort(ps.begin(), ps.end(), [](auto& a, auto& b) { return a.id < b.id; });
  ASSERT_EQ(ps.size(), 5u);
  std::vector<std::string> got;
  for (const RunningProcess& p : ps)
    got.push_back(std::to_string(p.id) + ":" + p.fileName + ":" + (p.trusted ? "t" : "u") + ":" + p.imagePath);
  EXPECT_EQ(join(got),
            "12:nekoray:t:/opt/nekoray/nekoray|13:winws.exe:t:/usr/lib/wine/wine64-preloader|"
            "14:warp-svc:u:|15:sleep:t:/usr/bin/sleep|16::u:");
  // The tree was created by this test, so the owner found for its entries is the test's own user.
  EXPECT_EQ(ps[0].uid, ::geteuid());
  std::system(("rm -rf " + root).c_str());
}

// A process may be stopped when its whole name is listed, ignoring case and an .exe ending, and
// the name is trusted. It must also belong to the same user unless we are root, and must not be
// our own process, another run of our image or a program inside our data directory. Root lifts
// just the user condition.
TEST(Conflicts, WhatTheStopMayTouch) {
  std::vector<std::string> stop = {"happ", "openvpn", "warp-svc"};
  // The values are process id, user id, own image and data directory. Id 100 matches the
  // "ourselves" row, while the row with id 8 is recognised by the image path alone.
  Self user{100, 1000, "/usr/bin/orbelline", "/home/u/.local/share/OrbellineTester"};
  Self root{100, 0, "/usr/bin/orbelline", "/root/.local/share/OrbellineTester"};
  auto p = [](uint64_t id, uint32_t uid, std::string name, std::string image, bool trusted = true) {
    RunningProcess r;
    r.id = id;
    r.uid = uid;
    r.fileName = std::move(name);
    r.imagePath = std::move(image);
    r.trusted = trusted;
    return r;
  };
  struct Case {
    RunningProcess proc;
    bool asUser, asRoot;
    const char* why;
  };
  for (const Case& c : std::vector<Case>{
           {p(7, 1000, "openvpn", "/usr/sbin/openvpn"), true, true, "listed, same user"},
           {p(7, 1000, "OpenVPN.EXE", "/usr/lib/wine/wine64-preloader"), true, true, "Windows name, any case"},
           {p(7, 1000, "happ.exe.bak", "/tmp/happ.exe.bak"), false, false, "only the whole name counts"},
           {p(7, 1000, "unhapp", "/tmp/unhapp"), false, false, "no part of a name"},
           {p(7, 1000, "wireguard-go", "/usr/bin/wireguard-go"), false, false, "only detected"},
           {p(7, 0, "warp-svc", "/usr/bin/warp-svc"), false, true, "another user's: root only"},
           {p(7, 1000, "warp-svc", "", false), false, false, "name only claimed by argv[0]"},
           {p(100, 1000, "openvpn", "/usr/bin/orbelline"), false, false, "ourselves"},
           {p(8, 1000, "openvpn", "/usr/bin/orbelline"), false, false, "another instance of us"},
           {p(9, 1000, "openvpn", "/home/u/.local/share/OrbellineTester/openvpn"), false, false, "kept in appDir"},
           {p(9, 1000, "openvpn", "/home/u/.local/share/OrbellineTesterX/openvpn"), true, true, "a look-alike dir"},
       }) {
    EXPECT_EQ(mayStop(c.proc, stop, user), c.asUser) << c.why;
    Self r = root;
    // Root has a different data directory, so the row under the user's directory would not be
    // protected by it. For that row the directory is swapped in; the trailing slash keeps
    // OrbellineTesterX out of the swap.
    if (c.proc.imagePath.rfind("/home/u/.local/share/OrbellineTester/", 0) == 0) r.appDir = user.appDir;
    EXPECT_EQ(mayStop(c.proc, stop, r), c.asRoot) << c.why;
  }
}

// The defaults describe an adapter that is up, has no hardware address and is not loopback, so a
// row spells out just the property that should disqualify it.
NetInterface nif(std::string name, std::string kind, std::vector<std::string> v4, bool up = true, bool hw = false,
                 bool lo = false) {
  NetInterface i;
  i.name = std::move(name);
  i.kind = std::move(kind);
  i.ipv4 = std::move(v4);
  i.up = up;
  i.hasHwAddr = hw;
  i.loopback = lo;
  return i;
}

TEST(Conflicts, ForeignTunnelClassification) {
  // A listed name makes up for a missing kind: CloudflareWARP has an empty kind and is still
  // found, while dummy0, also without one, is not.
  std::vector<std::string> known = {"CloudflareWARP"};
  struct Case {
    NetInterface i;
    bool foreign;
    const char* why;
  };
  for (const Case& c : std::vector<Case>{
           {nif("tun0", "tun", {"10.8.0.2"}), true, "tun with an address"},
           {nif("wg0", "wireguard", {"10.66.0.2"}), true, "wireguard"},
           {nif("nordlynx", "none", {"10.5.0.2"}), true, "no link layer"},
           {nif("CloudflareWARP", "", {"172.16.0.2"}), true, "a known client's name"},
           {nif("Orbelline", "tun", {"172.19.0.1"}), false, "our own adapter"},
           {nif("xORBELLINEx", "tun", {"172.19.0.1"}), false, "our own, any case"},
           {nif("isatap0", "none", {"10.1.1.1"}), false, "isatap"},
           {nif("teredo", "tun", {"10.1.1.1"}), false, "teredo"},
           {nif("tun1", "tun", {"10.8.0.2"}, false), false, "down"},
           {nif("lo", "", {"127.0.0.1"}, true, false, true), false, "loopback"},
           {nif("tap0", "tun", {"10.8.0.2"}, true, true), false, "has a hardware address"},
           {nif("eth0", "", {"192.168.1.5"}, true, true), false, "ordinary card"},
           {nif("dummy0", "", {"10.9.9.9"}), false, "not a tunnel, unknown name"},
           {nif("tun2", "tun", {}), false, "IPv6 only"},
           {nif("tun3", "tun", {"169.254.3.3", "127.0.0.2"}), false, "link-local and loopback only"},
           {nif("tun4", "tun", {"169.254.3.3", "10.0.0.4"}), true, "one usable address is enough"},
       })
    EXPECT_EQ(foreignTunnelIn({c.i}, known), c.foreign ? c.i.name : "") << c.why;
  // The first in the kernel's order wins.
  EXPECT_EQ(foreignTunnelIn({nif("eth0", "", {"192.168.1.5"}, true, true), nif("wg1", "wireguard", {"10.0.0.1"}),
                             nif("tun0", "tun", {"10.0.0.2"})},
                            known),
            "wg1");
}

TEST(Conflicts, InterfacesFromSysTree) {
  std::string root = test::makeTempDir();
  // Writes the files Linux offers for an interface under /sys/class/net. In flags, bit 0x1 means
  // up and 0x8 loopback, so 0x9 is both, while 0x1090 has neither and tun0 comes out as down.
  auto dev = [&](const char* name, int index, const char* flags, int type, const char* addr, const char* uevent,
                 bool tun) {
    std::string d = root + "/" + name;
    ASSERT_EQ(makeDirs(d, 0755), "");
    ASSERT_EQ(writeFileWhole(d + "/ifindex", std::to_string(index) + "\n", 0644), "");
    ASSERT_EQ(writeFileWhole(d + "/flags", std::string(flags) + "\n", 0644), "");
    ASSERT_EQ(writeFileWhole(d + "/type", std::to_string(type) + "\n", 0644), "");
    ASSERT_EQ(writeFileWhole(d + "/address", std::string(addr) + "\n", 0644), "");
    ASSERT_EQ(writeFileWhole(d + "/uevent", uevent, 0644), "");
    // The presence of this file is what marks a tun device. The type number cannot do it, because
    // wg0 has the same 65534 and is told apart by DEVTYPE.
    if (tun) {
      ASSERT_EQ(writeFileWhole(d + "/tun_flags", "0x1001\n", 0644), "");
    }
  };
  // The devices are created out of order on purpose: indexes 5, 1, 2, 4, 3 must come back sorted
  // as lo, eth0, sit0, tun0, wg0. An address made of zeros, as on lo and sit0, does not count as a
  // hardware address.
  dev("wg0", 5, "0x91", 65534, "", "DEVTYPE=wireguard\nINTERFACE=wg0\nIFINDEX=5\n", false);
  dev("lo", 1, "0x9", 772, "00:00:00:00:00:00", "INTERFACE=lo\nIFINDEX=1\n", false);
  dev("eth0", 2, "0x1003", 1, "52:54:00:12:34:56", "INTERFACE=eth0\nIFINDEX=2\n", false);
  dev("tun0", 4, "0x1090", 65534, "", "INTERFACE=tun0\nIFINDEX=4\n", true);
  dev("sit0", 3, "0x80", 776, "00:00:00:00", "INTERFACE=sit0\nIFINDEX=3\n", false);
  std::vector<std::string> got;
  for (const NetInterface& i : netInterfaces(root))
    got.push_back(i.name + ":" + (i.up ? "up" : "down") + (i.loopback ? ",lo" : "") + (i.hasHwAddr ? ",hw" : "") +
                  ":" + i.kind);
  EXPECT_EQ(join(got), "lo:up,lo:|eth0:up,hw:|sit0:down:|tun0:down:tun|wg0:up:wireguard");
  std::system(("rm -rf " + root).c_str());
}

// A hard conflict needs a tunnel: nordvpnd without one reports nothing. With a tunnel, a running
// known client gives the label, and otherwise the interface name is shown, as for wg0 beside bash.
// Soft conflicts come from process names alone, and unknown programs are ignored.
TEST(Conflicts, LabelsFromProcessesAndTunnel) {
  // The program's own table is used here, so changing its labels or their order can require new
  // expected texts below.
  const Deploy& d = deploy();
  struct Case {
    std::vector<std::string> procs;
    std::string tunnel;
    std::string report;
  };
  for (const Case& c : std::vector<Case>{
           {{}, "", R"j({"hard":[],"soft":[]})j"},
           {{"winws.exe", "goodbyedpi.exe", "bash"}, "", R"j({"hard":[],"soft":["zapret","GoodbyeDPI"]})j"},
           // Linux engines of the same tool name it once.
           {{"nfqws", "tpws", "ciadpi"}, "", R"j({"hard":[],"soft":["zapret","ByeDPI"]})j"},
           {{"bash"}, "wg0", R"j({"hard":["другой VPN (wg0)"],"soft":[]})j"},
           {{"AmneziaVPN.exe"}, "wg0", R"j({"hard":["AmneziaVPN"],"soft":[]})j"},
           {{"AmneziaVPN"}, "amn0", R"j({"hard":["AmneziaVPN"],"soft":[]})j"},
           // The table's order decides between two running clients.
           {{"openvpn", "warp-svc"}, "CloudflareWARP", R"j({"hard":["Cloudflare WARP"],"soft":[]})j"},
           // A client whose tunnel is down is no hard conflict.
           {{"nordvpnd", "winws.exe"}, "", R"j({"hard":[],"soft":["zapret"]})j"},
           // Whole names only: no part of another program's name.
           {{"unhapp.exe", "happ.exe.old", "my-openvpn"}, "tun0", R"j({"hard":["другой VPN (tun0)"],"soft":[]})j"},
       }) {
    std::string got = conflictReport(conflictsFrom(c.procs, c.tunnel, d));
    EXPECT_EQ(got, c.report) << join(c.procs) << " / " << c.tunnel;
  }
}

// Of the values tried, "1" and "true" switch the setting on, and the rest store "0" instead of
// being rejected. The file holds the normalised value, so "true" is saved as "1".
TEST(Conflicts, KillVpnSwitch) {
  test::TempAppDir app;
  // Asked before anything is written, so this covers the missing file, which reads as off.
  EXPECT_EQ(goKillVpnState(), "0");
  struct Case {
    const char* value;
    const char* file;
  };
  // The order matters: "yes" and "0" each follow a value that stored "1", so they must overwrite
  // it and not just leave the file alone.
  for (const Case& c : std::vector<Case>{{"1", "1"}, {"yes", "0"}, {"true", "1"}, {"0", "0"}, {"", "0"}}) {
    EXPECT_EQ(goKillVpn(c.value), "");
    auto f = readFile(app.path("killvpn.txt"));
    ASSERT_TRUE(f);
    EXPECT_EQ(*f, c.file) << c.value;
    EXPECT_EQ(goKillVpnState(), c.file) << c.value;
  }
}

TEST(Conflicts, StopIsOffWithoutTheSetting) {
  test::TempAppDir app;
  // Nothing runs, nothing is logged: the setting is off.
  test::FakeRunner runner;
  killConflictingVPNs();
  EXPECT_EQ(runner.count(), 0u);
}

}  // namespace
}  // namespace orb
