#pragma once
// What `teskar-scrub --help` prints.

namespace teskar::scrub_tool {

inline constexpr const char* kHelpText =
    "Usage: teskar-scrub <member1.img> <member2.img> [up to 16 members]\n"
    "   or: teskar-scrub <drive:>|</folder>\n"
    "Verifies the checksum of every data block of an unmounted version 6 pool and\n"
    "reports damaged blocks. Changes nothing. While standard error is a terminal,\n"
    "a progress line shows there. Given the drive letter or folder of a running\n"
    "mount of this user, the mount verifies its pool while it serves and the same\n"
    "report is printed; Ctrl+C stops that scrub.\n"
    "\n"
    "  --help        print this help and exit\n"
    "  --version     print the version and exit\n"
    "\n"
    "Exit status: 0 clean, 1 usage error or failure, 2 damaged blocks or a corrupt pool.\n"
    "See teskar-scrub(8).\n";

}  // namespace teskar::scrub_tool
