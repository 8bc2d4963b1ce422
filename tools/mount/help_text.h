/*
 * Holds the usage text as one compile-time string: two usage forms, the options with the mount
 * options that -o takes, and exit statuses 0, 1 and 2. Being an inline constexpr variable in a
 * header, it is one constant shared by every file that includes it, with no separate definition
 * needed.
 */
#pragma once
// What `teskar-mount --help` prints.

namespace teskar::mount {

// Every line, including the last, ends in its own newline, so the string can be printed as it
// stands. Descriptions are aligned with spaces, so a new option must pad its text to the same
// column to line up.
inline constexpr const char* kHelpText =
    "Usage: teskar-mount <drive-letter:> <member.img> <member.img> [up to 16 members]\n"
    "   or: teskar-mount [--degraded] [-o OPTIONS] [--images-vN] <drive-letter:|/folder> <member.img> ...\n"
    "Serves a Teskar pool through FUSE until it is unmounted or told to stop\n"
    "(Ctrl+C, SIGTERM, umount, or teskarctl unmount).\n"
    "\n"
    "  <drive-letter:>  a drive letter such as P:, the folder P of the drive root\n"
    "  /folder          an existing, empty folder (an absolute path) to mount on\n"
    "  --degraded       serve a pool that lost members, read-only, from the members\n"
    "                   present (first of all; the same as -o degraded)\n"
    "  -o OPTIONS       comma-separated mount options, before everything else:\n"
    "                     ro            open the pool read-only; writes are refused\n"
    "                     allow_other   let other users use the mount\n"
    "                     fsname=NAME   the source the mount table and df show\n"
    "                                   (default: the first member's path)\n"
    "                     writeback     gather writes in the page cache; data is\n"
    "                                   durable at fsync, msync and close; on a\n"
    "                                   version 7 pool changes are answered at once\n"
    "                                   and committed together: at fsync, unmount\n"
    "                                   and at the latest every commit=SECONDS\n"
    "                     commit=SECONDS   version 7 with writeback: the longest a\n"
    "                                   change waits for its commit (default 5)\n"
    "                     noexec, nosuid, nodev   the kernel's mount flags\n"
    "                     degraded      read-only; members that are missing (not\n"
    "                                   found or unreadable) are left out, and\n"
    "                                   reads of data on them fail with EIO\n"
    "  --images-v7      the members are version 7 images (found by the default too)\n"
    "  --images-v6      the members are version 6 images (the default)\n"
    "  --images-v5      the members are version 5 images\n"
    "  --images-v4      the members are version 4 images\n"
    "  --images-v3      the members are version 3 images\n"
    "  --help           print this help and exit\n"
    "  --version        print the version and exit\n"
    "\n"
    "Exit status: 0 clean shutdown, 1 start-up failure, 2 usage or mount-point error.\n"
    "See teskar-mount(8).\n";

}  // namespace teskar::mount
