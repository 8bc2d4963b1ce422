#pragma once
// What the owning end of a named event or of a control channel holds of the
// system, on either system: the listener, the wake-up that ends its waits,
// and (Linux) the socket file it made and must remove again.

#include <cstdint>
#include <string>

namespace teskar::platform {

struct ListenerEnds {
  int listener = -1;    // the listening socket, or the event or pipe instance handle's slot
  int wake_read = -1;   // ready once woken (set, interrupt)
  int wake_write = -1;  // where a wake-up is written, when that differs from wake_read
  std::string address;  // the socket file, or where further pipe instances are made
  std::uint64_t file_inode = 0;  // the socket file's inode, so that closing removes only its own (Linux)
};

}  // namespace teskar::platform
