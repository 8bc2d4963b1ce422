#pragma once
// Unix stream sockets named by files in a folder that only the calling user
// may change: the names of the named events and the mounts' control
// channels. Another user can neither create such a name (the folder is the
// user's own, mode 0700) nor answer in its owner's place, and each end still
// checks the other's credentials, so that a file planted by someone with
// more rights is never believed.
//
// A socket file outlives a killed owner; the next owner of the name finds
// that nobody listens there and takes the name over. Binding and taking
// over happen under an exclusive lock of the folder, so two owners never
// both win, and an owner removes its file when it closes (only its own: a
// successor's stays).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/files/file.h"
#include "platform/session/listener_ends.h"
#include "platform/session/named_event.h"

namespace teskar::platform {

enum class Blocking { Yes, No };

// The folder of the socket files of `scope`, created (mode 0700) when
// missing: ".events" in the drive root for the drive table; for the user
// scope the same in a folder of the user's that does not depend on the
// environment (/run/teskar for root, /tmp/teskar-<uid> for others), so that
// a mount made at boot and a shell find the same names. Throws
// std::runtime_error when the folder, or the folder it lies in, is not the
// user's own (drive_root() throws the same for the drive root).
std::filesystem::path event_folder(EventScope scope);

// A connection to the socket file `path`: `socket` >= 0 and `error` 0; or
// -1 and the error: the system's (ENOENT: no such file; ECONNREFUSED: nobody
// listens there; EAGAIN: the listener's queue is full, without blocking),
// or kForeignOwner when the listener runs as neither root nor this user,
// whose user ID `owner_uid` then gives (the socket is closed unused).
struct SocketConnection {
  int socket = -1;
  int error = 0;
  std::uint32_t owner_uid = 0;
};
SocketConnection connect_socket_file(const std::filesystem::path& path, Blocking blocking);

// A socket listening on a file, and the file's inode: what close_socket_file
// needs to remove only its own.
struct SocketListener {
  int socket = -1;
  std::uint64_t inode = 0;
};

// Binds the socket file `path` and listens on it. A file there that no
// live listener of root or this user answers for (its owner died, it runs
// as someone else, or it is no socket at all) is replaced. Fails with
// EADDRINUSE when a live listener of this user or root holds the name, else
// with the error of the failed call (socket -1).
// REQUIRES: path's folder is an event_folder().
SocketListener listen_socket_file(const std::filesystem::path& path, Blocking blocking);

// Makes what a named event's owner and a control channel's listener hold:
// a listener on the socket file `address()` names (listen_socket_file) and
// a non-blocking pipe whose read end wakes their waits (set, interrupt). An
// address() that throws std::runtime_error (an event folder that is not the
// user's own) fails with EACCES. On failure nothing stays open and `out` is
// empty.
Status listen_with_wake_pipe(const std::function<std::string()>& address, Blocking blocking, ListenerEnds& out);

// Closes what listen_with_wake_pipe made, removing the socket file when it
// is still the listener's, and leaves `ends` empty. Does nothing to empty
// ends.
void close_with_wake_pipe(ListenerEnds& ends);

// Closes `listener` and removes `path` when it is still the listener's file.
void close_socket_file(const std::filesystem::path& path, SocketListener& listener);

// Whether the peer on the connected `socket` runs as root or as this
// process's user: the only peers either end here may heed.
bool peer_is_root_or_own_user(int socket);

}  // namespace teskar::platform
