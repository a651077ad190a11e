#pragma once
// Whether a lumo of this user serves the API on this machine's loopback port,
// told from the kernel's table of listening sockets, before any byte (or the
// API password) is sent to whatever listens there.

#include <sys/types.h>

#include <string_view>

namespace cli {

enum class Listener {
  None,    // nothing listens where a connection to 127.0.0.1:port would go
  Mine,    // a socket of `uid` listens there, and no other user's does
  Others,  // a socket of another user listens there
};

// Reads /proc/net/tcp and /proc/net/tcp6 (of this network namespace); None
// when they cannot be read.
Listener LoopbackListener(int port, uid_t uid);

// The same from the texts of the two tables, for tests.
Listener LoopbackListenerIn(std::string_view tcp, std::string_view tcp6, int port, uid_t uid);

}  // namespace cli
