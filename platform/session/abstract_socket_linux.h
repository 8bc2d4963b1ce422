#pragma once
// Stream sockets in Linux's abstract namespace, as the named events and the
// mounts' control channels use them: an address there is a name, gone with
// the last socket bound to it, and never a file left behind.

#include <string_view>

namespace teskar::platform {

enum class Blocking { Yes, No };

// Connects a new stream socket to the abstract `address` (no leading zero in
// it). Returns the socket, or -1 with errno set: ENAMETOOLONG when the
// address does not fit, else the error of the failed call.
int connect_abstract(std::string_view address, Blocking blocking);

// Binds a new stream socket to the abstract `address` and listens on it.
// Returns the socket, or -1 with errno set (EADDRINUSE when another socket
// holds the address).
int listen_abstract(std::string_view address, Blocking blocking);

// Whether the peer on the connected `socket` runs as root or as this
// process's user: the only peers a listener here may heed.
bool peer_is_root_or_own_user(int socket);

}  // namespace teskar::platform
