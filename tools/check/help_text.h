/*
 * Holds the usage text the checker prints for --help, as one constant that the tool's
 * standard-option handling writes out.
 */
#pragma once
// What `teskar-check --help` prints.

namespace teskar::check {

// Adjacent literals join into one string in which every line ends with its own newline, the last
// one included. The string names the four invocation forms, the four verdicts and exit statuses 0
// to 3. Nothing ties it to the code, so changing an option, verdict or exit code means editing
// this text by hand.
inline constexpr const char* kHelpText =
    "Usage: teskar-check <member1.img> <member2.img> [up to 16 members]\n"
    "   or: teskar-check --repair-final-tail <member1.img> <member2.img> [up to 16 members]\n"
    "   or: teskar-check --repair-copies <member1.img> <member2.img> [up to 16 members]\n"
    "   or: teskar-check --list-lost <member.img> [up to 16 members, missing ones too]\n"
    "Inspects the structure of an unmounted version 4, 6 or 7 pool and reports\n"
    "CLEAN, INTERRUPTED_FINAL_COMMIT, PENDING_REPAIR or CORRUPT.\n"
    "\n"
    "  --repair-final-tail  discard an interrupted final journal commit, safely\n"
    "                       (undo sidecars protect every change until it is done)\n"
    "  --repair-copies      rewrite metadata copies that fail their checks on some\n"
    "                       members from the intact, identical copies on the others\n"
    "  --list-lost          for a pool that lost members: list every file with data\n"
    "                       on them (path, size, lost bytes) and count the whole\n"
    "                       files; opens the members present read-only\n"
    "  --help               print this help and exit\n"
    "  --version            print the version and exit\n"
    "\n"
    "Exit status: 0 clean or repaired, 1 usage error or failure, 2 interrupted final\n"
    "commit, 3 corrupt or pending repair.\n"
    "See teskar-check(8).\n";

}  // namespace teskar::check
