#pragma once
// What `teskar-mount --help` prints.

namespace teskar::mount {

inline constexpr const char* kHelpText =
    "Usage: teskar-mount <drive-letter:> <member.img> <member.img> [up to 16 members]\n"
    "Serves a Teskar pool through FUSE until it is unmounted or told to stop\n"
    "(Ctrl+C, SIGTERM, or teskarctl unmount).\n"
    "\n"
    "  <drive-letter:>  a drive letter such as P:, the folder P of the drive root\n"
    "  --images-v6      the members are version 6 images (the default)\n"
    "  --images-v5      the members are version 5 images\n"
    "  --images-v4      the members are version 4 images\n"
    "  --help           print this help and exit\n"
    "  --version        print the version and exit\n"
    "\n"
    "Exit status: 0 clean shutdown, 1 start-up failure, 2 usage or mount-point error.\n"
    "See teskar-mount(8).\n";

}  // namespace teskar::mount
