#pragma once
// Local stream sockets: the IPC endpoints other programs of the same user
// open in the runtime folder. The I/O is that of os/socket.h.
#include <string>

#include "os/socket.h"

namespace orb {

// Connects to the socket at path, non-blocking, only when the path itself (no
// link followed) is a socket owned by the current user and the program
// listening on it runs as that user: another user could otherwise stand in
// for the program we mean to talk to. err says why not ("" on success).
SocketOpen localSocketConnect(const std::string& path);

}  // namespace orb
