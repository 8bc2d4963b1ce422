/*
 * Holds the text teskarctl prints for --help: the four commands, their arguments, what each does
 * and what the exit codes mean.
 */
#pragma once
// What `teskarctl --help` prints.

namespace teskar::ctl {

// The exit codes described here match the returns in managed_mount.cpp and mount_status.cpp:
// report_drive_status returns 1 for "not managed", and list_mounts returns 1 when no mount answers
// or another user's channel is seen.
inline constexpr const char* kHelpText =
    "Usage: teskarctl discover <seed.img> [search-root ...]\n"
    "       teskarctl mount <drive:> <seed.img> [search-root ...]\n"
    "       teskarctl status [<drive:>]\n"
    "       teskarctl unmount <drive:>\n"
    "Finds the members of a pool from one of them, and starts, queries and stops\n"
    "teskar-mount processes. status and unmount also take the absolute folder of a\n"
    "mount made on a folder (teskar-mount, mount -t teskar) in place of the drive.\n"
    "status of a drive also shows the pool, its members, the mode, the process,\n"
    "the space and the last scrub; status alone lists every mount of this user.\n"
    "Searches the seed folder and each drive's Teskar folder by default.\n"
    "Mount control is limited to this user's session.\n"
    "\n"
    "  --help        print this help and exit\n"
    "  --version     print the version and exit\n"
    "\n"
    "Exit status: 0 success; 1 failure (a drive that is not a letter and a colon, a\n"
    "search root that is not there included), or status: not managed; 2 usage error\n"
    "(an option where a path belongs included), or discover: a member is missing.\n"
    "See teskarctl(8).\n";

}  // namespace teskar::ctl
