/*
 * The text mount.teskar prints for --help: usage, a mount(8) call and an fstab line, what the
 * helper does, its options and exit statuses.
 */
#pragma once
// What `mount.teskar --help` prints.

namespace teskar::mount_helper {

// The -o options it calls ignored and its refusal of remount match is_dropped_option and
// parse_helper_arguments. A change to either should change this text too.
inline constexpr const char* kHelpText =
    "Usage: mount.teskar <member.img> <folder> [-o options]\n"
    "The helper mount(8) runs for file systems of type teskar:\n"
    "  mount -t teskar /srv/pool/a.img /mnt/pool -o allow_other\n"
    "  /srv/pool/a.img /mnt/pool teskar defaults,nofail 0 0     (an /etc/fstab line)\n"
    "Finds the other members of the pool from the one given (in its folder and the\n"
    "drives' Teskar folders), starts teskar-mount on the folder in the background and\n"
    "returns once the pool is served. umount <folder> ends it.\n"
    "\n"
    "  -o options   ro, allow_other, writeback, noexec, nosuid, nodev, fsname=NAME\n"
    "               (default: the member given), passed to teskar-mount; options\n"
    "               of mount(8) itself (defaults, nofail, noauto, x-..., ...) are ignored;\n"
    "               remount is refused: unmount and mount again\n"
    "  -f           find the members, but mount nothing\n"
    "  -v           say which process serves the pool\n"
    "  --help       print this help and exit\n"
    "  --version    print the version and exit\n"
    "\n"
    "Exit status: 0 mounted, 1 usage error, 32 mount failure. Messages also go to the\n"
    "system log. See teskar-mount(8).\n";

}  // namespace teskar::mount_helper
