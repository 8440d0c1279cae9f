#pragma once
// Values of the running process that every part reads: made once at start,
// or asked of the system.
#include <atomic>
#include <string>

namespace re2 {
class RE2;
}

namespace orb {

// Credentials of the authenticated local SOCKS listeners; made at every start.
extern std::string socksUser;  // 16 lowercase hex
extern std::string socksPass;  // 32 lowercase hex

// The service's five server addresses (DE, RU, SE, LT, PL), then 1.1.1.1 and 8.8.8.8.
extern std::string ownIPList;

// A dotted IPv4 address as a whole word; user part of a share link.
const re2::RE2& ipRe();
const re2::RE2& linkUserRe();

// Set when shutdown begins; every abort test answers "abort" from then on.
extern std::atomic<bool> exiting;

// 2n lowercase hex digits from n random bytes; stops the program when the
// random source fails.
std::string randomHex(size_t n);

// File name of the running executable, or the installed name when unknown.
std::string selfExeName();

// The installed executable's name; an update leaves it renamed with ".old".
inline constexpr const char* kInstalledExeName = "orbelline";

// Makes the credentials, the patterns and the address list; part of start-up.
void initProcessValues();

}  // namespace orb
