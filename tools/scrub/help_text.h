/*
 * Holds the text that teskar-scrub prints for --help: its three ways of being called, its options
 * and its exit statuses.
 */
#pragma once
// What `teskar-scrub --help` prints.

namespace teskar::scrub_tool {

// The 16-member limit and the exit statuses 0, 1 and 2 given here agree with what run,
// ScrubReport::finish and report_failure return.
inline constexpr const char* kHelpText =
    "Usage: teskar-scrub <member1.img> <member2.img> [up to 16 members]\n"
    "   or: teskar-scrub --degraded <member.img> ... [members present or missing]\n"
    "   or: teskar-scrub <drive:>|</folder>\n"
    "Verifies the checksum of every data block of an unmounted version 6 pool and\n"
    "reports damaged blocks. Changes nothing. While standard error is a terminal,\n"
    "a progress line shows there. Given the drive letter or folder of a running\n"
    "mount of this user, the mount verifies its pool while it serves and the same\n"
    "report is printed; Ctrl+C stops that scrub.\n"
    "\n"
    "  --degraded    the pool lost members: verify what the members present hold\n"
    "                and list the blocks on missing members as lost\n"
    "  --help        print this help and exit\n"
    "  --version     print the version and exit\n"
    "\n"
    "Exit status: 0 clean, 1 usage error or failure, 2 damaged or lost blocks or a\n"
    "corrupt pool.\n"
    "See teskar-scrub(8).\n";

}  // namespace teskar::scrub_tool
