#pragma once
// When a new mount can be announced: only once a look through its folder is
// answered by the mount itself. Until then a program that takes the
// announcement as "ready" could still meet the folder underneath, or a dead
// mount being detached ("Transport endpoint is not connected"), or a name
// the kernel still remembers from before ("No such file or directory").

#include <filesystem>
#include <functional>

namespace teskar::platform {

// Whether `folder` is answered by a fuse.teskar mount now: the folder lies on
// another device than its parent, the mount table has a fuse.teskar mount of
// that device on top of the folder, and the folder can be opened and its
// first entry read. 0 when it is; else the system error of the look that
// failed (ENXIO when every look succeeded but showed another file system).
// REQUIRES: the mount's requests are being served (by other threads).
int look_through_mount(const std::filesystem::path& folder);

// Looks through `folder` until it is answered (at most about ten seconds,
// with short pauses), or until `give_up` says the mount is going away
// (asked before every look). 0 once it is answered; ECANCELED when it gave
// up; else the error of the last look.
int wait_until_mount_answers(const std::filesystem::path& folder, const std::function<bool()>& give_up);

}  // namespace teskar::platform
