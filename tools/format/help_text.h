/*
 * Holds the text teskar-format prints for --help: both argument forms, the options users are
 * offered, and the exit codes.
 */
#pragma once
// What `teskar-format --help` prints.

namespace teskar::format_tool {

// Lists only the forms meant for users; run also accepts --v3 through --v5, their -sized variants
// and the raw forms.
inline constexpr const char* kHelpText =
    "Usage: teskar-format <size-MiB> <member.img> <member.img> [up to 16 members]\n"
    "   or: teskar-format --sized <size-MiB> <member.img> [repeat 2..16 times]\n"
    "Creates a new Teskar pool (format version 6) from 2 to 16 new member image files.\n"
    "\n"
    "  <size-MiB>    the size of each member in MiB: decimal digits, at least 384\n"
    "  --sized       give each member its own size, as pairs of size and path\n"
    "  --v7          format version 7 instead: many operations per journal record,\n"
    "                renames that replace atomically; --v7-sized as --sized\n"
    "  --help        print this help and exit\n"
    "  --version     print the version and exit\n"
    "\n"
    "Exit status: 0 pool created, 1 formatting failed, 2 usage error or invalid size.\n"
    "See teskar-format(8).\n";

}  // namespace teskar::format_tool
