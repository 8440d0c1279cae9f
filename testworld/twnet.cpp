/*
 * Wraps plain POSIX TCP sockets: parsing and resolving endpoints, dialling, listening,
 * whole-buffer and line I/O, and a two-way relay. Descriptors are owned by Fd, so leaving a scope
 * on a failure path also closes the socket, while the I/O functions take a raw int and leave
 * ownership with the caller. dialTcp connects in non-blocking mode to enforce its limit, then
 * hands back a blocking socket, which is what writeAll expects. The timed readers poll through
 * waitFd before each recv, and relay runs its own poll loop and sends through writeAll.
 */
#include "twnet.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tw {

Fd& Fd::operator=(Fd&& o) noexcept {
    // Without this test, self-assignment would close the very descriptor it is meant to keep.
    if (this != &o) {
        reset();
        fd = o.fd;
        // The source gives up its number; otherwise both destructors would close the same
        // descriptor.
        o.fd = -1;
    }
    return *this;
}

Fd::~Fd() { reset(); }

void Fd::reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

bool splitHostPort(const std::string& s, std::string& host, int& port) {
    size_t colon;
    if (!s.empty() && s[0] == '[') {
        size_t close = s.find(']');
        // For "[::1]:80" the bracket closes at index 4, so host is the 3 characters from index 1,
        // "::1", and the colon is at index 5.
        if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
        host = s.substr(1, close - 1);
        colon = close + 1;
    } else {
        // The last colon splits the string, and a colon at index 0 means an empty host, which is
        // refused.
        colon = s.rfind(':');
        if (colon == std::string::npos || colon == 0) return false;
        host = s.substr(0, colon);
    }
    std::string p = s.substr(colon + 1);
    // Five digits at most keep v at or below 99999, so the sum below cannot overflow an int.
    if (p.empty() || p.size() > 5) return false;
    int v = 0;
    for (char c : p) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v <= 0 || v > 65535) return false;
    // port is written only on success, whereas host may already have changed when false is
    // returned.
    port = v;
    return true;
}

// A file that can't be opened gives an empty map, since the first getline fails.
HostMap readHostsFile(const std::string& path) {
    HostMap m;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        auto hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        std::istringstream ls(line);
        std::string addr, name;
        if (!(ls >> addr)) continue;
        while (ls >> name) m.emplace(name, addr);
    }
    return m;
}

// True means poll reported something, which may be an error or hang-up rather than the requested
// event, so callers must still check the socket. A time-out and a failed poll both give false.
static bool waitFd(int fd, short events, int timeoutMs) {
    pollfd p{fd, events, 0};
    for (;;) {
        int r = ::poll(&p, 1, timeoutMs);
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

std::atomic<int> dialMark{0};

// Tries the resolved addresses in order and returns the first that connects. Each `continue` drops
// s, which closes that attempt's socket, and error ends up with the last recorded reason.
DialResult dialTcp(const std::string& hostIn, int port, const std::string& bindAddr,
                   std::chrono::milliseconds limit, const HostMap* hosts) {
    DialResult res;
    std::string host = hostIn;
    if (hosts) {
        auto it = hosts->find(host);
        if (it != hosts->end()) host = it->second;
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // A bind address pins the lookup to its own family, because a socket can't bind an IPv4 source
    // and connect to an IPv6 target.
    hints.ai_family = bindAddr.empty() ? AF_UNSPEC : (bindAddr.find(':') != std::string::npos ? AF_INET6 : AF_INET);
    addrinfo* ai = nullptr;
    std::string ps = std::to_string(port);
    int gr = ::getaddrinfo(host.c_str(), ps.c_str(), &hints, &ai);
    if (gr != 0 || !ai) {
        res.error = "lookup " + host + ": " + gai_strerror(gr);
        return res;
    }
    std::string lastErr = "no address";
    for (addrinfo* p = ai; p; p = p->ai_next) {
        Fd s(::socket(p->ai_family, p->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!s) continue;
        // Set before connect, so that the handshake packets are already routed by the mark.
        if (int mark = dialMark.load()) ::setsockopt(s.get(), SOL_SOCKET, SO_MARK, &mark, sizeof mark);
        if (!bindAddr.empty()) {
            // The port stays zero, which lets the kernel pick the source port.
            sockaddr_storage ss{};
            socklen_t sl;
            if (p->ai_family == AF_INET) {
                auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
                sa->sin_family = AF_INET;
                if (::inet_pton(AF_INET, bindAddr.c_str(), &sa->sin_addr) != 1) continue;
                sl = sizeof(sockaddr_in);
            } else {
                auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
                sa->sin6_family = AF_INET6;
                if (::inet_pton(AF_INET6, bindAddr.c_str(), &sa->sin6_addr) != 1) continue;
                sl = sizeof(sockaddr_in6);
            }
            if (::bind(s.get(), reinterpret_cast<sockaddr*>(&ss), sl) != 0) {
                lastErr = std::string("bind ") + bindAddr + ": " + std::strerror(errno);
                continue;
            }
        }
        int r = ::connect(s.get(), p->ai_addr, p->ai_addrlen);
        if (r != 0 && errno != EINPROGRESS) {
            res.refused = errno == ECONNREFUSED;
            lastErr = std::strerror(errno);
            continue;
        }
        if (r != 0) {
            // The limit applies to each address separately, not to the whole call.
            if (!waitFd(s.get(), POLLOUT, static_cast<int>(limit.count()))) {
                lastErr = "connect timed out";
                continue;
            }
            // A socket also turns writable when the connect fails; SO_ERROR tells the two outcomes
            // apart.
            int soerr = 0;
            socklen_t len = sizeof soerr;
            ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &soerr, &len);
            if (soerr != 0) {
                res.refused = soerr == ECONNREFUSED;
                lastErr = std::strerror(soerr);
                continue;
            }
        }
        // Back to blocking: writeAll treats EAGAIN as a failure, so a full send buffer would
        // otherwise break the connection.
        int fl = ::fcntl(s.get(), F_GETFL);
        ::fcntl(s.get(), F_SETFL, fl & ~O_NONBLOCK);
        setNoDelay(s.get());
        res.fd = std::move(s);
        res.error.clear();
        ::freeaddrinfo(ai);
        return res;
    }
    ::freeaddrinfo(ai);
    res.error = lastErr;
    return res;
}

Fd listenTcp(const std::string& addr, int port, std::string& err) {
    std::string a = addr.empty() ? "0.0.0.0" : addr;
    bool v6 = a.find(':') != std::string::npos;
    Fd s(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s) {
        err = std::strerror(errno);
        return Fd();
    }
    // Lets a restarted server bind its port again while old connections linger in TIME_WAIT.
    int one = 1;
    ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t sl;
    if (v6) {
        auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
        sa->sin6_family = AF_INET6;
        sa->sin6_port = htons(static_cast<uint16_t>(port));
        if (::inet_pton(AF_INET6, a.c_str(), &sa->sin6_addr) != 1) {
            err = "bad listen address " + a;
            return Fd();
        }
        sl = sizeof(sockaddr_in6);
    } else {
        auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
        sa->sin_family = AF_INET;
        sa->sin_port = htons(static_cast<uint16_t>(port));
        if (::inet_pton(AF_INET, a.c_str(), &sa->sin_addr) != 1) {
            err = "bad listen address " + a;
            return Fd();
        }
        sl = sizeof(sockaddr_in);
    }
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&ss), sl) != 0 || ::listen(s.get(), 512) != 0) {
        err = std::string("listen ") + a + ":" + std::to_string(port) + ": " + std::strerror(errno);
        return Fd();
    }
    return s;
}

bool writeAll(int fd, const void* data, size_t len) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        // With MSG_NOSIGNAL a closed peer shows up as an error return instead of a SIGPIPE that
        // would end the process.
        ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // send may take only part: if 600 of 1000 bytes go out, the next pass sends the remaining
        // 400.
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool readExact(int fd, void* data, size_t len, int timeoutMs) {
    char* p = static_cast<char*>(data);
    // One deadline covers the whole read, so a peer that trickles bytes can't extend it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (len > 0) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now()).count());
        // The check on left matters because poll takes a negative timeout as wait forever.
        if (left <= 0 || !waitFd(fd, POLLIN, left)) return false;
        ssize_t n = ::recv(fd, p, len, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool readLine(int fd, std::string& line, size_t max, int timeoutMs) {
    line.clear();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now()).count());
        if (left <= 0 || !waitFd(fd, POLLIN, left)) return false;
        char c;
        ssize_t n = ::recv(fd, &c, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return true;
        }
        line.push_back(c);
        // max counts a trailing '\r' too: with max 3, "abc\n" passes but "abc\r\n" fails at the
        // '\r'.
        if (line.size() > max) return false;
    }
}

void setNoDelay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Gives the numeric address without the port, or an empty string if the peer can't be read or is
// neither IPv4 nor IPv6.
std::string peerAddress(int fd) {
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &sl) != 0) return "";
    char buf[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
    else if (ss.ss_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof buf);
    return buf;
}

// Serves both directions from one thread and one buffer. It never closes a or b; that stays with
// the caller.
void relay(int a, int b, const RelayControl* ctl) {
    constexpr size_t kBuf = 128 * 1024;
    std::vector<char> buf(kBuf);
    bool aOpen = true, bOpen = true;  // whether each side may still send to us
    while (aOpen || bOpen) {
        int mode = ctl ? ctl->mode.load() : 0;
        if (mode == 2) return;
        pollfd p[2];
        // ia and ib are slots in p, or -1 when not polled. With only b open, b sits in slot 0, so
        // ib is 0 and ia is -1.
        int n = 0, ia = -1, ib = -1;
        // When stalled, n stays 0 and the poll below merely sleeps 100 ms before the mode is read
        // again.
        if (mode == 0) {
            if (aOpen) { p[n] = {a, POLLIN, 0}; ia = n++; }
            if (bOpen) { p[n] = {b, POLLIN, 0}; ib = n++; }
        }
        // With a controller the state is looked at again every 100 ms; otherwise wait for data.
        int r = ::poll(p, static_cast<nfds_t>(n), ctl ? 100 : -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (r == 0) continue;
        for (int k = 0; k < 2; ++k) {
            int idx = k == 0 ? ia : ib;
            // Hang-ups and errors go to recv as well, which reports them as 0 or a failure.
            if (idx < 0 || !(p[idx].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            int from = k == 0 ? a : b, to = k == 0 ? b : a;
            size_t want = kBuf;
            long rate = ctl ? ctl->bytesPerSec.load() : 0;
            // Reads about a tenth of a second's worth, but at least 1024 bytes. At 50000 bytes per
            // second that is 5000 bytes, followed by a 100 ms sleep; at 2000 it is 1024 bytes and
            // 512 ms.
            if (rate > 0) want = std::min<size_t>(kBuf, std::max<long>(1024, rate / 10));
            ssize_t got = ::recv(from, buf.data(), want, 0);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            // End of stream closes only the write side of the other socket, so the opposite
            // direction can finish; a real error ends the whole relay.
            if (got <= 0) {
                if (got < 0) return;
                ::shutdown(to, SHUT_WR);
                (k == 0 ? aOpen : bOpen) = false;
                continue;
            }
            if (!writeAll(to, buf.data(), static_cast<size_t>(got))) return;
            // The sleep holds up both directions, so they share the one rate.
            if (rate > 0)
                std::this_thread::sleep_for(std::chrono::microseconds(got * 1000000L / rate));
        }
    }
}

}  // namespace tw
