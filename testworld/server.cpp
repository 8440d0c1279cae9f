// Stand-in servers of the test world: one listener per catalogue server address and port.
// A connection opens with one JSON line {"proto","key","sni","target"}; the reply is "OK" or
// "ERR reason", then bytes flow raw. The target is dialled from the variant's exit address.
//
// tw-server --plan servers.json --dir TW_DIR --hosts HOSTS_FILE

#include "twnet.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <map>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using nlohmann::json;

namespace {

struct Accept {
    std::string proto, sni, exit;
};

// Fault state of one labelled server; connections keep a shared pointer to it.
struct Label {
    std::string name;
    std::string fault = "up";  // up, down, blackhole, wrongexit, slow, latency
    long slowRate = 0;
    std::atomic<long> latencyMs{0};
    std::atomic<int> mode{0};  // mirrors fault for the relays: 0 pass, 1 stall, 2 close
    std::atomic<long> rate{0};
    std::mutex mu;             // guards fault and the list of live relay controls
    std::vector<std::weak_ptr<tw::RelayControl>> relays;
};

struct Listener {
    std::string addr;
    int port = 0;
    std::shared_ptr<Label> label;
    std::vector<Accept> accepts;
    tw::Fd fd;
};

std::string gDir;
std::string gWrongExit;
tw::HostMap gHosts;
std::vector<std::unique_ptr<Listener>> gListeners;
std::map<std::string, std::shared_ptr<Label>> gLabels;

// Active keys, reloaded when keys.json changes so tests can deactivate keys at run time.
std::mutex gKeysMu;
std::vector<std::string> gActive;  // guarded by gKeysMu
timespec gKeysMtime{};             // guarded by gKeysMu
off_t gKeysSize = -1;              // guarded by gKeysMu

bool keyActive(const std::string& key) {
    std::lock_guard lk(gKeysMu);
    std::string path = gDir + "/service/keys.json";
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 &&
        (st.st_mtim.tv_sec != gKeysMtime.tv_sec || st.st_mtim.tv_nsec != gKeysMtime.tv_nsec || st.st_size != gKeysSize)) {
        std::ifstream in(path);
        try {
            json j = json::parse(in);
            std::vector<std::string> act;
            for (const auto& k : j.at("active"))
                if (k.is_string()) act.push_back(k.get<std::string>());
            gActive = std::move(act);
            gKeysMtime = st.st_mtim;
            gKeysSize = st.st_size;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "tw-server: keys.json unreadable: %s\n", e.what());
        }
    }
    return !key.empty() && std::find(gActive.begin(), gActive.end(), key) != gActive.end();
}

void reply(int fd, const std::string& text) {
    std::string l = text + "\n";
    tw::writeAll(fd, l.data(), l.size());
}

void stallUntilClosed(int fd) {
    char buf[4096];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
}

void serve(tw::Fd c, Listener* L) {
    auto label = L->label;
    int fd = c.get();
    if (label->mode == 1) return stallUntilClosed(fd);
    std::string line;
    if (!tw::readLine(fd, line, 4096, 10000)) return;
    json hs;
    try {
        hs = json::parse(line);
    } catch (const std::exception&) {
        return reply(fd, "ERR bad handshake");
    }
    if (!hs.is_object()) return reply(fd, "ERR bad handshake");
    auto get = [&](const char* k) {
        auto it = hs.find(k);
        return it != hs.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::string proto = get("proto"), key = get("key"), sni = get("sni"), target = get("target");
    const Accept* acc = nullptr;
    for (const auto& a : L->accepts)
        if (a.proto == proto && a.sni == sni) acc = &a;
    if (!acc) return reply(fd, "ERR no " + proto + " service for server name " + sni);
    if (!keyActive(key)) return reply(fd, "ERR key not active");
    std::string host;
    int port = 0;
    if (!tw::splitHostPort(target, host, port)) return reply(fd, "ERR bad target");
    if (label->mode == 1) return stallUntilClosed(fd);
    std::string fault;
    {
        std::lock_guard lk(label->mu);
        fault = label->fault;
    }
    if (fault == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (long ms = label->latencyMs.load(); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    std::string from = fault == "wrongexit" ? gWrongExit : acc->exit;
    auto d = tw::dialTcp(host, port, from, std::chrono::seconds(5), &gHosts);
    if (!d.fd) return reply(fd, "ERR dial " + target + ": " + d.error);
    reply(fd, "OK");
    auto ctl = std::make_shared<tw::RelayControl>();
    {
        std::lock_guard lk(label->mu);
        ctl->mode = label->mode.load();
        ctl->bytesPerSec = label->rate.load();
        std::erase_if(label->relays, [](const auto& w) { return w.expired(); });
        label->relays.push_back(ctl);
    }
    tw::relay(fd, d.fd.get(), ctl.get());
}

void acceptLoop(Listener* L, int lfd) {
    for (;;) {
        int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EINVAL) {
                // shut down for a "down" fault: this loop owns the descriptor from then on
                ::close(lfd);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        tw::setNoDelay(c);
        std::thread(serve, tw::Fd(c), L).detach();
    }
}

bool openListener(Listener& L) {
    std::string err;
    L.fd = tw::listenTcp(L.addr, L.port, err);
    if (!L.fd) {
        std::fprintf(stderr, "tw-server: %s\n", err.c_str());
        return false;
    }
    std::thread(acceptLoop, &L, L.fd.get()).detach();
    return true;
}

void closeListener(Listener& L) {
    if (!L.fd) return;
    // shutdown stops new connections at once and wakes the accept loop, which closes it.
    ::shutdown(L.fd.get(), SHUT_RDWR);
    L.fd.fd = -1;
}

// Runs nft on a script file; true when it succeeded.
bool runNft(const std::string& script) {
    std::string path = gDir + "/faults/nft.tmp";
    std::ofstream(path) << script;
    const char* argv[] = {"nft", "-f", path.c_str(), nullptr};
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "nft", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return false;
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// The handshake of a connection to the label's addresses completes no sooner
// than ms: its SYNs are dropped until then, so the client's connect time
// rounds up to its SYN retransmission (1 s, 3 s, ...). There is no delay
// queue in this kernel; dropping is what the world can do. 0 removes it.
void setHandshakeDelay(const Label& lab, long ms) {
    std::string table = "tw_latency_" + lab.name;
    runNft("table inet " + table + " {}\ndelete table inet " + table + "\n");
    if (ms <= 0) return;
    std::string addrs;
    for (const auto& L : gListeners)
        if (L->label.get() == &lab && addrs.find(L->addr) == std::string::npos)
            addrs += (addrs.empty() ? "" : ", ") + L->addr;
    if (addrs.empty()) return;
    std::string syn = "ip daddr { " + addrs + " } tcp flags & (syn | ack) == syn ";
    std::string script = "table inet " + table + " {\n"
        "  set held { type ipv4_addr . inet_service; flags dynamic, timeout; timeout " + std::to_string(ms) + "ms; }\n"
        "  set seen { type ipv4_addr . inet_service; flags dynamic, timeout; timeout 120s; }\n"
        "  chain input {\n"
        "    type filter hook input priority -5; policy accept;\n"
        "    " + syn + "ip saddr . tcp sport @held drop\n"
        "    " + syn + "ip saddr . tcp sport @seen accept\n"
        "    " + syn + "add @held { ip saddr . tcp sport } add @seen { ip saddr . tcp sport } drop\n"
        "  }\n}\n";
    if (!runNft(script)) std::fprintf(stderr, "tw-server: latency for %s: nft failed\n", lab.name.c_str());
}

// Fault files: $TW_DIR/faults/<LABEL> holds "<fault> [rate|ms] <generation>" written by ctl;
// once applied, the same text is echoed to <LABEL>.ack.
void applyFault(Label& lab, const std::string& text) {
    std::istringstream in(text);
    std::string fault;
    in >> fault;
    long rate = 0, latency = 0;
    if (fault == "slow") in >> rate;
    if (fault == "latency") in >> latency;
    if (latency != lab.latencyMs.load()) setHandshakeDelay(lab, latency);
    lab.latencyMs = latency;
    if (rate <= 0) rate = 256 * 1024 / 8;  // 256 kbit/s unless told otherwise
    bool wasDown;
    {
        std::lock_guard lk(lab.mu);
        wasDown = lab.fault == "down";
        lab.fault = fault;
        lab.mode = fault == "down" ? 2 : fault == "blackhole" ? 1 : 0;
        lab.rate = fault == "slow" ? rate : 0;
        for (auto& w : lab.relays)
            if (auto r = w.lock()) {
                r->mode = lab.mode.load();
                r->bytesPerSec = lab.rate.load();
            }
    }
    for (auto& L : gListeners) {
        if (L->label.get() != &lab) continue;
        if (fault == "down") closeListener(*L);
        else if (wasDown || !L->fd) openListener(*L);
    }
    std::ofstream(gDir + "/faults/" + lab.name + ".ack") << text;
}

void watchFaults() {
    std::map<std::string, std::string> seen;
    for (;;) {
        for (auto& [name, lab] : gLabels) {
            std::ifstream in(gDir + "/faults/" + name);
            if (!in) continue;
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (text.empty() || seen[name] == text) continue;
            seen[name] = text;
            applyFault(*lab, text);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    std::string plan, hosts;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--plan") plan = argv[i + 1];
        else if (a == "--dir") gDir = argv[i + 1];
        else if (a == "--hosts") hosts = argv[i + 1];
    }
    if (plan.empty() || gDir.empty()) {
        std::fprintf(stderr, "usage: tw-server --plan FILE --dir TW_DIR [--hosts FILE]\n");
        return 2;
    }
    if (!hosts.empty()) gHosts = tw::readHostsFile(hosts);
    json p;
    try {
        std::ifstream in(plan);
        p = json::parse(in);
        gWrongExit = p.at("wrongExit").get<std::string>();
        for (const auto& l : p.at("listeners")) {
            auto L = std::make_unique<Listener>();
            L->addr = l.at("addr").get<std::string>();
            L->port = l.at("port").get<int>();
            std::string name = l.at("label").get<std::string>();
            auto& lab = gLabels[name];
            if (!lab) {
                lab = std::make_shared<Label>();
                lab->name = name;
            }
            L->label = lab;
            for (const auto& a : l.at("accept"))
                L->accepts.push_back({a.at("proto").get<std::string>(), a.at("sni").get<std::string>(),
                                      a.at("exit").get<std::string>()});
            gListeners.push_back(std::move(L));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tw-server: bad plan %s: %s\n", plan.c_str(), e.what());
        return 2;
    }
    ::mkdir((gDir + "/faults").c_str(), 0755);
    for (auto& L : gListeners)
        if (!openListener(*L)) return 1;
    std::ofstream(gDir + "/servers.ready") << ::getpid() << "\n";
    watchFaults();
}
