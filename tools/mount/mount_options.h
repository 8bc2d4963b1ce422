#pragma once
// The mount options of teskar-mount's "-o OPTIONS" argument: a
// comma-separated list, as mount(8) writes them. Each known option is one
// row of the rule table in mount_options.cpp: to add an option, add its
// field here and its row there.

#include <optional>
#include <string>
#include <string_view>

namespace teskar::mount {

struct MountOptions {
  bool allow_other = false;  // "allow_other": other users may use the mount
  bool read_only = false;    // "ro": the pool is opened read-only and writes are refused
  std::string fsname;        // "fsname=NAME": the source the mount table and df show
  bool writeback = false;    // "writeback": the kernel gathers writes; data is durable at fsync and close
  // "commit=SECONDS": with writeback on a version 7 pool, the longest time
  // a change answered at once waits for its commit.
  unsigned commit_seconds = 5;
  // The kernel's own mount flags: programs on the pool do not run, set-user-ID
  // bits count for nothing, device files do not open.
  bool no_exec = false;  // "noexec"
  bool no_suid = false;  // "nosuid"
  bool no_dev = false;   // "nodev"
  bool degraded = false;     // "degraded" (or --degraded): serve what the members present hold, read-only
};

// Applies every option of `list` to `options`, in order (a later one wins).
// Returns the first item that is not a known option, or a known option
// written with a value it does not take or without one it needs (an empty
// item included); `options` is then partly applied and must not be used.
std::optional<std::string> apply_mount_options(std::string_view list, MountOptions& options);

}  // namespace teskar::mount
