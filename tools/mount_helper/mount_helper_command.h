#pragma once
// mount.teskar's work: what mount(8) passes in, a pool served on the folder
// by a teskar-mount in the background, an exit code out.

#include <ostream>
#include <string>
#include <vector>

namespace teskar::mount_helper {

// Exit codes, as mount(8) reads them.
inline constexpr int kExitMounted = 0;
inline constexpr int kExitUsage = 1;          // incorrect invocation
inline constexpr int kExitMountFailure = 32;  // the mount failed

// Finds the members of the source's pool (teskarctl's discovery: the
// source's folder and the drives' Teskar folders), starts teskar-mount for
// the folder in the background, and returns once it serves: its output goes
// to the system log from then on. When the pool is incomplete, or
// teskar-mount ends or does not serve within a minute, writes the discovery
// report or what teskar-mount said, then "mount.teskar: " and the reason, to
// `err`. Messages also go to the system log. `args` excludes the program
// name.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace teskar::mount_helper
