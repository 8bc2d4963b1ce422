#pragma once
// teskarctl's work: arguments in, report lines and an exit code out.
//
//   teskarctl discover <seed.img> [search-root ...]
//   teskarctl mount <drive:> <seed.img> [search-root ...]
//   teskarctl status [<drive:>]
//   teskarctl unmount <drive:>

#include <ostream>
#include <string>
#include <vector>

namespace teskar::ctl {

// `args` excludes the program name. A command line of no known form writes
// the usage text to `err` and returns 2. A failing command writes
// "teskarctl: " + the message to `err` and returns 1. Otherwise: "discover"
// returns 0 when every member was found and 2 when any is missing; "mount"
// and "unmount" return 0; "status" returns 0 when mounted and 1 when not.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace teskar::ctl
