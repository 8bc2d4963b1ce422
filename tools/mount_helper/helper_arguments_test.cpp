/*
 * Tests helper parsing against tables of mount(8) command lines: the options passed on, the flags,
 * and relative paths made absolute.
 */
#include "tools/mount_helper/helper_arguments.h"

#include <gtest/gtest.h>

namespace teskar::mount_helper {
namespace {

using Args = std::vector<std::string>;

TEST(HelperArguments, MountCommandLinesBecomeTeskarMountOptions) {
  struct Case {
    Args args;
    std::optional<Args> options;  // nothing: not a helper command line
    bool fake = false, verbose = false, remount = false;
  };
  // In these cases "rw" and mount(8)'s own options vanish, "-r" becomes "ro", and remount sets its
  // flag without reaching the options. A comma in the source adds no fsname, and a trailing "-o"
  // or "-N" refuses the line.
  const Case cases[] = {
      {{"/srv/a.img", "/mnt/pool"}, Args{"fsname=/srv/a.img"}},
      {{"/srv/a.img", "/mnt/pool", "-o", "rw,allow_other"}, Args{"allow_other", "fsname=/srv/a.img"}},
      {{"/srv/a.img", "/mnt/pool", "-o", "defaults,nofail,noauto,x-systemd.automount,comment=x,_netdev"},
       Args{"fsname=/srv/a.img"}},
      {{"/srv/a.img", "/mnt/pool", "-o", "ro,nosuid,nodev,noexec,relatime,fsname=pool"},
       Args{"ro", "nosuid", "nodev", "noexec", "fsname=pool"}},
      {{"/srv/a.img", "/mnt/pool", "-o", "rw,remount,ro"}, Args{"ro", "fsname=/srv/a.img"}, false, false, true},
      {{"/srv/a.img", "/mnt/pool", "-r", "-n", "-s", "-t", "teskar"}, Args{"ro", "fsname=/srv/a.img"}},
      {{"-o", "writeback", "/srv/a.img", "/mnt/pool"}, Args{"writeback", "fsname=/srv/a.img"}},
      {{"/srv/a.img", "/mnt/pool", "-f", "-v"}, Args{"fsname=/srv/a.img"}, true, true},
      {{"/srv/a,b.img", "/mnt/pool"}, Args{}},
      {{"/srv/a.img"}, std::nullopt},
      {{"/srv/a.img", "/mnt/pool", "/mnt/other"}, std::nullopt},
      {{"/srv/a.img", "/mnt/pool", "-N", "1234"}, std::nullopt},
      {{"/srv/a.img", "/mnt/pool", "-o"}, std::nullopt},
  };
  // A case expecting no request skips the field checks after the presence check.
  for (const Case& c : cases) {
    const std::optional<HelperRequest> request = parse_helper_arguments(c.args);
    ASSERT_EQ(request.has_value(), c.options.has_value()) << ::testing::PrintToString(c.args);
    if (!request) continue;
    EXPECT_EQ(request->mount_options, *c.options) << ::testing::PrintToString(c.args);
    // Every accepted case mounts on the absolute "/mnt/pool", which normalizing leaves as it is.
    EXPECT_EQ(request->folder, "/mnt/pool");
    EXPECT_EQ(request->fake, c.fake);
    EXPECT_EQ(request->verbose, c.verbose);
    EXPECT_EQ(request->remount, c.remount) << ::testing::PrintToString(c.args);
  }
}

// Uses the real current folder, so the expected paths are built from it, and the added fsname
// follows the normalized source.
TEST(HelperArguments, RelativePathsBecomeAbsoluteWithoutATrailingSeparator) {
  const auto request = parse_helper_arguments({"pool/./a.img", "mnt/pool/"});
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->source, std::filesystem::current_path() / "pool" / "a.img");
  EXPECT_EQ(request->folder, std::filesystem::current_path() / "mnt" / "pool");
  EXPECT_EQ(request->mount_options, Args{"fsname=" + request->source.string()});
}

}  // namespace
}  // namespace teskar::mount_helper
