// Socket helpers shared by the stand-in core and the stand-in servers.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <string>

namespace tw {

// Owns one file descriptor.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
    Fd& operator=(Fd&& o) noexcept;
    ~Fd();
    int get() const { return fd; }
    explicit operator bool() const { return fd >= 0; }
    void reset();
};

struct DialResult {
    Fd fd;
    std::string error;  // empty on success
    bool refused = false;
};

// "host:port" or "[v6]:port" → host, port. False when malformed.
bool splitHostPort(const std::string& s, std::string& host, int& port);

// Names resolved before the system resolver is asked (the servers' view of the hosts file).
using HostMap = std::map<std::string, std::string>;
HostMap readHostsFile(const std::string& path);

// Routing mark put on every socket dialTcp opens (0 = none): the stand-in sing-box's own
// connections must bypass the TUN it routes everything else into.
extern std::atomic<int> dialMark;

// TCP connect with a time limit; bindAddr (may be empty) fixes the source address.
DialResult dialTcp(const std::string& host, int port, const std::string& bindAddr,
                   std::chrono::milliseconds limit, const HostMap* hosts = nullptr);

// Listening socket on addr:port ("" or "0.0.0.0" = any). Returns -1 and sets err on failure.
Fd listenTcp(const std::string& addr, int port, std::string& err);

// Whole-buffer I/O; false on error or peer close.
bool writeAll(int fd, const void* data, size_t len);
bool readExact(int fd, void* data, size_t len, int timeoutMs);

// Reads one line ending in '\n' byte by byte (so nothing after it is consumed).
// False on time-out, error, close or when the line exceeds max.
bool readLine(int fd, std::string& line, size_t max, int timeoutMs);

// Shared by both directions of one relay; the servers flip it from their fault control.
struct RelayControl {
    std::atomic<int> mode{0};           // 0 pass, 1 stall (hold the sockets, move nothing), 2 close
    std::atomic<long> bytesPerSec{0};   // 0 = unlimited
};

// Copies both ways until both sides are done or one side fails. Half-closes are passed on.
void relay(int a, int b, const RelayControl* ctl = nullptr);

void setNoDelay(int fd);
std::string peerAddress(int fd);

}  // namespace tw
