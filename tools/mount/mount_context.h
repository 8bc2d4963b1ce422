#pragma once
// What the mounted file system serves: the open pool and the state the
// callbacks share. One per process; the file system's user context points
// to it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "lib/layout/pool.h"
#include "platform/fsp/file_system.h"
#include "platform/session/session_event_owner.h"
#include "tools/mount/open_file.h"

namespace teskar::mount {

struct MountContext {
  std::unique_ptr<Pool> pool;  // closed when the context is destroyed
  // True for pools opened as v6 images: real directories, file IDs, stored
  // attributes and times. Every other pool is one flat folder of files with
  // normal attributes and the mount time as every time.
  bool v6 = false;
  // Version 7 in the default mode: callbacks stage their changes and wait,
  // without the context's mutex, until a shared round made them durable.
  bool group_commits = false;
  // The host calls await_changes before it answers (fsp::host_awaits_changes).
  bool host_awaits_changes = false;
  // Reads move access times as Linux's relatime does: a writable pool that
  // keeps Linux metadata.
  bool keeps_access_times = false;
  // The pool keeps Linux metadata and the host has the kernel check its
  // permission bits (fsp::host_checks_permission_bits): those decide who
  // may delete a file, not its read-only attribute.
  bool permission_bits_decide = false;
  // What every file and directory reports as its security; never changes
  // while the file system runs, so GetSecurity reads it without the lock.
  std::vector<std::uint8_t> security_descriptor;
  std::uint64_t mount_time = 0;  // FILETIME

  // Serialises every callback but GetSecurity, and guards open_files. Taken
  // before the pool's own mutex, never after it.
  std::mutex lock;
  // Every context handed to the platform and not yet closed; destroying the
  // context frees those the platform never closed.
  std::unordered_map<OpenFile*, std::unique_ptr<OpenFile>> open_files;

  // The shutdown event, once it exists; and whether the mount was taken
  // away from outside. Whichever of the two comes second sets the event.
  std::atomic<const platform::SessionEventOwner*> stop_event = nullptr;
  std::atomic<bool> unmounted = false;
};

// A context for `pool`, with the current time as mount time and the
// prototype security descriptor (owner and group SYSTEM, all file access for
// Everyone). Throws Error(Unsupported, "could not create prototype security
// descriptor") when the platform cannot make it.
std::unique_ptr<MountContext> create_mount_context(std::unique_ptr<Pool> pool, bool v6);

// The context the file system's user context points to.
MountContext& context_of(fsp::FileSystem& file_system);

// Adds `file` to the open files and returns the context to hand out.
// Call with the context's lock held.
OpenFile* add_open_file(MountContext& context, OpenFile file);

// Makes `event` the shutdown event; sets it at once when the mount was
// already taken away. `event` must stay open until the dispatcher stopped.
void watch_for_unmount(MountContext& context, const platform::SessionEventOwner& event);

// Records that the mount was taken away from outside and sets the shutdown
// event when there is one.
void request_stop_after_unmount(MountContext& context);

// Removes and frees a context handed out by add_open_file. Call with the
// context's lock held.
void remove_open_file(MountContext& context, OpenFile* file);

}  // namespace teskar::mount
