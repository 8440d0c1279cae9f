// TUN inbound of the stand-in sing-box, carried the way sing-box's "system" stack does it:
// TCP packets leaving the device are rewritten (addresses, ports, checksums) so that the
// kernel's own TCP stack delivers them to a listener of ours on the device's address; the
// listener's answers come back through the device and are rewritten into what the
// application expects. Each accepted socket is one application connection, which the core
// then carries like any inbound connection. No user-space TCP stack is needed.
#include "coretun.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <tuple>

extern char** environ;

namespace tw {

namespace {

constexpr int kPrioMark = 9000, kPrioExcluded = 9001, kPrioTable = 9002;

int runQuiet(const std::vector<std::string>& argv) {
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Everything auto_route may have added, as a shell text running "ip -batch" once per family
// (few processes: on a loaded machine every process start is costly). The device's own
// routes go with the device.
std::string cleanupScript() {
    std::string s;
    for (const char* fam : {"-4", "-6"}) {
        s += std::string("ip ") + fam + " -force -batch - <<'EOF'\n";
        for (int prio : {kPrioMark, kPrioExcluded, kPrioTable})
            for (int i = 0; i < 24; ++i) s += "rule del priority " + std::to_string(prio) + "\n";
        s += "route flush table " + std::to_string(kTunTable) + "\nEOF\n";
    }
    return s;
}

// Runs batch lines of one family ("-4" or "-6"); "" runs nothing.
int ipBatch(const char* fam, const std::string& lines) {
    if (lines.empty()) return 0;
    return runQuiet({"/bin/sh", "-c", std::string("ip ") + fam + " -batch - <<'EOF'\n" + lines + "EOF\n"});
}

// A previous instance's watcher may still be removing its rules: wait for it, then make sure.
int lockAndClean() {
    // One client namespace per world: the world's directory, which goes with it.
    const char* dir = std::getenv("TW_DIR");
    struct stat st{};
    ::stat("/proc/self/ns/net", &st);
    std::string path = dir && *dir ? std::string(dir) + "/tun.lock"
                                   : "/tmp/tw-core-tun-" + std::to_string(st.st_ino) + ".lock";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::flock(fd, LOCK_EX);
    runQuiet({"/bin/sh", "-c", cleanupScript()});
    return fd;
}

// A process of its own that outlives a kill of this one: when our end of its pipe closes
// it removes the rules and releases the lock the next instance waits on.
void startWatcher(int lockFd) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    std::string script = "read _\n" + cleanupScript();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        ::dup2(p[0], 0);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        if (lockFd >= 0) ::dup2(lockFd, 3);  // dup2 clears close-on-exec
        ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(p[0]);
    // p[1] stays open (close-on-exec) for the life of this process.
}

uint16_t csumFold(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

uint32_t csumAdd(uint32_t sum, const uint8_t* p, size_t n) {
    for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
    return sum;
}

struct Session {
    uint16_t appPort;  // host order
    uint32_t dst;      // network order
    uint16_t dstPort;  // host order
};

struct Nat {
    std::mutex mu;  // guards the maps and next
    std::map<std::tuple<uint16_t, uint32_t, uint16_t>, uint16_t> byFlow;
    std::map<uint16_t, Session> byPort;
    uint16_t next = 20000;

    uint16_t portFor(const Session& s) {
        std::lock_guard<std::mutex> l(mu);
        auto key = std::make_tuple(s.appPort, s.dst, s.dstPort);
        auto it = byFlow.find(key);
        if (it != byFlow.end()) return it->second;
        uint16_t p = next;
        next = next >= 60000 ? 20000 : next + 1;
        auto old = byPort.find(p);
        if (old != byPort.end()) byFlow.erase(std::make_tuple(old->second.appPort, old->second.dst, old->second.dstPort));
        byPort[p] = s;
        byFlow[key] = p;
        return p;
    }
    bool lookup(uint16_t port, Session& out) {
        std::lock_guard<std::mutex> l(mu);
        auto it = byPort.find(port);
        if (it == byPort.end()) return false;
        out = it->second;
        return true;
    }
};

struct Tun {
    int fd = -1;
    uint32_t addr = 0;  // the device's IPv4 address, network order
    uint32_t fake = 0;  // the peer every rewritten connection appears to come from
    uint16_t listenPort = 0;
    Nat nat;
};

Tun gTun;

void rewriteAndSend(uint8_t* pkt, size_t len) {
    size_t ihl = static_cast<size_t>(pkt[0] & 0x0F) * 4;
    if (len < ihl + 20 || pkt[9] != IPPROTO_TCP) return;
    uint32_t src, dst;
    std::memcpy(&src, pkt + 12, 4);
    std::memcpy(&dst, pkt + 16, 4);
    uint8_t* tcp = pkt + ihl;
    uint16_t sport = static_cast<uint16_t>(tcp[0] << 8 | tcp[1]);
    uint16_t dport = static_cast<uint16_t>(tcp[2] << 8 | tcp[3]);
    uint32_t nsrc, ndst;
    uint16_t nsport, ndport;
    if (src == gTun.addr && sport == gTun.listenPort) {
        // Our listener answering: back to the application, from where it meant to go.
        Session s{};
        if (dst != gTun.fake || !gTun.nat.lookup(dport, s)) return;
        nsrc = s.dst;
        nsport = s.dstPort;
        ndst = gTun.addr;
        ndport = s.appPort;
    } else if (src == gTun.addr) {
        uint16_t nat = gTun.nat.portFor({sport, dst, dport});
        nsrc = gTun.fake;
        nsport = nat;
        ndst = gTun.addr;
        ndport = gTun.listenPort;
    } else {
        return;
    }
    std::memcpy(pkt + 12, &nsrc, 4);
    std::memcpy(pkt + 16, &ndst, 4);
    tcp[0] = static_cast<uint8_t>(nsport >> 8);
    tcp[1] = static_cast<uint8_t>(nsport);
    tcp[2] = static_cast<uint8_t>(ndport >> 8);
    tcp[3] = static_cast<uint8_t>(ndport);
    pkt[10] = pkt[11] = 0;
    uint16_t ipc = csumFold(csumAdd(0, pkt, ihl));
    pkt[10] = static_cast<uint8_t>(ipc >> 8);
    pkt[11] = static_cast<uint8_t>(ipc);
    size_t tlen = len - ihl;
    tcp[16] = tcp[17] = 0;
    uint32_t sum = csumAdd(0, pkt + 12, 8);
    sum += IPPROTO_TCP + static_cast<uint32_t>(tlen);
    uint16_t tc = csumFold(csumAdd(sum, tcp, tlen));
    tcp[16] = static_cast<uint8_t>(tc >> 8);
    tcp[17] = static_cast<uint8_t>(tc);
    (void)::write(gTun.fd, pkt, len);
}

void packetLoop() {
    std::vector<uint8_t> buf(65536);
    for (;;) {
        ssize_t n = ::read(gTun.fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return;
        }
        // IPv4 TCP only; UDP, ICMP and IPv6 are not carried by the stand-in.
        if (n >= 20 && (buf[0] >> 4) == 4) rewriteAndSend(buf.data(), static_cast<size_t>(n));
    }
}

std::string ip4(uint32_t a) {
    char t[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &a, t, sizeof t);
    return t;
}

}  // namespace

std::string tunStart(const TunSpec& spec, std::function<void(Fd, const TunFlow&)> onConn) {
    std::string v4;
    bool v6 = false;
    for (const auto& a : spec.addrs) {
        if (a.find(':') != std::string::npos) v6 = true;
        else if (v4.empty()) v4 = a;
    }
    if (v4.empty()) return "tun: no inet4 address";
    int lockFd = lockAndClean();
    int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return std::string("open /dev/net/tun: ") + std::strerror(errno);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, spec.name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0) return std::string("configure tun interface: ") + std::strerror(errno);
    gTun.fd = fd;
    startWatcher(lockFd);
    std::string dev = ifr.ifr_name;
    std::string b4, b6;
    for (const auto& a : spec.addrs) (a.find(':') != std::string::npos ? b6 : b4) += "addr add " + a + " dev " + dev + "\n";
    b4 += "link set dev " + dev + " mtu " + std::to_string(spec.mtu) + " up\n";
    if (spec.autoRoute) {
        std::string table = std::to_string(kTunTable);
        for (std::string* b : {&b4, &b6}) {
            bool six = b == &b6;
            if (six && !v6) continue;
            *b += std::string("route replace ") + (six ? "::/0" : "default") + " dev " + dev + " table " + table + "\n";
            *b += "rule add fwmark " + std::to_string(kTunMark) + " lookup main priority " + std::to_string(kPrioMark) + "\n";
            for (const auto& x : spec.excluded)
                if ((x.find(':') != std::string::npos) == six)
                    *b += "rule add to " + x + " lookup main priority " + std::to_string(kPrioExcluded) + "\n";
            *b += "rule add lookup " + table + " priority " + std::to_string(kPrioTable) + "\n";
        }
        dialMark = kTunMark;
    }
    if (ipBatch("-4", b4) != 0 || ipBatch("-6", b6) != 0)
        return "configure tun interface: addresses, link or routes refused";

    std::string host = v4.substr(0, v4.find('/'));
    ::inet_pton(AF_INET, host.c_str(), &gTun.addr);
    gTun.fake = htonl(ntohl(gTun.addr) + 1);
    Fd l(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = gTun.addr;
    socklen_t sl = sizeof sa;
    if (::bind(l.get(), reinterpret_cast<sockaddr*>(&sa), sl) != 0 || ::listen(l.get(), 256) != 0)
        return std::string("tun listener: ") + std::strerror(errno);
    ::getsockname(l.get(), reinterpret_cast<sockaddr*>(&sa), &sl);
    gTun.listenPort = ntohs(sa.sin_port);

    std::thread(packetLoop).detach();
    int lfd = l.fd;
    l.fd = -1;
    std::thread([lfd, onConn] {
        for (;;) {
            sockaddr_in peer{};
            socklen_t pl = sizeof peer;
            int c = ::accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &pl, SOCK_CLOEXEC);
            if (c < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            Session s{};
            if (peer.sin_addr.s_addr != gTun.fake || !gTun.nat.lookup(ntohs(peer.sin_port), s)) {
                ::close(c);
                continue;
            }
            TunFlow f{ip4(s.dst), s.dstPort, s.appPort, ip4(gTun.addr)};
            setNoDelay(c);
            std::thread([c, f, onConn] { onConn(Fd(c), f); }).detach();
        }
    }).detach();
    return "";
}

std::string tunFlowOwner(const TunFlow& f) {
    in_addr la{}, ra{};
    ::inet_pton(AF_INET, f.srcAddr.c_str(), &la);
    ::inet_pton(AF_INET, f.dstHost.c_str(), &ra);
    char want[64];
    std::snprintf(want, sizeof want, "%08X:%04X %08X:%04X", la.s_addr, f.srcPort, ra.s_addr, f.dstPort);
    std::ifstream in("/proc/net/tcp");
    std::string line, inode;
    while (std::getline(in, line)) {
        if (line.find(want) == std::string::npos) continue;
        std::istringstream ls(line);
        std::string field;
        for (int i = 0; i < 10 && ls >> field; ++i) inode = field;  // the tenth column
        break;
    }
    if (inode.empty() || inode == "0") return "";
    std::string target = "socket:[" + inode + "]";
    DIR* proc = ::opendir("/proc");
    if (!proc) return "";
    std::string owner;
    while (dirent* e = ::readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::string base = std::string("/proc/") + e->d_name;
        DIR* fds = ::opendir((base + "/fd").c_str());
        if (!fds) continue;
        while (dirent* d = ::readdir(fds)) {
            char link[128];
            ssize_t n = ::readlink((base + "/fd/" + d->d_name).c_str(), link, sizeof link - 1);
            if (n <= 0) continue;
            link[n] = 0;
            if (target != link) continue;
            char exe[4096];
            ssize_t m = ::readlink((base + "/exe").c_str(), exe, sizeof exe - 1);
            if (m > 0) {
                exe[m] = 0;
                std::string p = exe;
                owner = p.substr(p.rfind('/') + 1);
            }
            break;
        }
        ::closedir(fds);
        if (!owner.empty()) break;
    }
    ::closedir(proc);
    return owner;
}

}  // namespace tw
