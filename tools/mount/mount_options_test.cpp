/*
 * Checks apply_mount_options against a table of lists. Each case gives the item expected back and
 * the fields it should leave set, including those already applied when a later item is refused. A
 * three-character flag string stands for noexec, nosuid and nodev. A second test checks that
 * degraded forces read-only in any order and takes no value.
 */
#include "tools/mount/mount_options.h"

#include <gtest/gtest.h>

namespace teskar::mount {
namespace {

TEST(MountOptions, KnownOptionsApplyInOrderAndTheFirstUnknownItemIsNamed) {
  struct Case {
    std::string list;
    std::optional<std::string> unknown;
    bool allow_other, read_only;
    std::string fsname;
    bool writeback = false;
    std::string kernel_flags = "";  // "x" for each of noexec, nosuid, nodev set, in that order, else "-"
  };
  // "ro," applies ro and then reports the trailing empty item, so read_only is expected true.
  // ",ro" stops at the leading empty item before ro is reached.
  const Case cases[] = {
      {"ro", std::nullopt, false, true, ""},
      {"allow_other", std::nullopt, true, false, ""},
      {"fsname=/srv/pool/a.img", std::nullopt, false, false, "/srv/pool/a.img"},
      {"ro,allow_other,fsname=pool", std::nullopt, true, true, "pool"},
      {"fsname=a=b", std::nullopt, false, false, "a=b"},
      {"fsname=first,fsname=second", std::nullopt, false, false, "second"},
      {"rw", "rw", false, false, ""},
      {"writeback", std::nullopt, false, false, "", true},
      {"allow_other,writeback,fsname=p", std::nullopt, true, false, "p", true},
      {"ro,async", "async", false, true, ""},
      {"writeback=1", "writeback=1", false, false, ""},
      {"", "", false, false, ""},
      {"ro,", "", false, true, ""},
      {",ro", "", false, false, ""},
      {"ro=1", "ro=1", false, false, ""},
      {"fsname", "fsname", false, false, ""},
      {"fsname=", "fsname=", false, false, ""},
      {"RO", "RO", false, false, ""},
      {"noexec", std::nullopt, false, false, "", false, "x--"},
      {"nosuid,nodev", std::nullopt, false, false, "", false, "-xx"},
      {"ro,noexec,nosuid,nodev", std::nullopt, false, true, "", false, "xxx"},
      {"noexec=1", "noexec=1", false, false, ""},
  };
  for (const Case& c : cases) {
    MountOptions options;
    EXPECT_EQ(apply_mount_options(c.list, options), c.unknown) << c.list;
    EXPECT_EQ(options.allow_other, c.allow_other) << c.list;
    EXPECT_EQ(options.read_only, c.read_only) << c.list;
    EXPECT_EQ(options.fsname, c.fsname) << c.list;
    EXPECT_EQ(options.writeback, c.writeback) << c.list;
    // The kernel flags are compared only for lists that were fully accepted, because a refused
    // list leaves options partly applied.
    if (!c.unknown) {
      const std::string flags = std::string(options.no_exec ? "x" : "-") + (options.no_suid ? "x" : "-") +
                                (options.no_dev ? "x" : "-");
      EXPECT_EQ(flags, c.kernel_flags.empty() ? "---" : c.kernel_flags) << c.list;
    }
  }
}

TEST(MountOptions, DegradedIsReadOnly) {
  // Placing ro before or after degraded gives the same result, since degraded sets read_only
  // itself.
  for (const char* list : {"degraded", "ro,degraded", "degraded,ro"}) {
    MountOptions options;
    EXPECT_EQ(apply_mount_options(list, options), std::nullopt) << list;
    EXPECT_TRUE(options.degraded) << list;
    EXPECT_TRUE(options.read_only) << list;
  }
  MountOptions options;
  EXPECT_EQ(apply_mount_options("degraded=1", options), "degraded=1");
}

}  // namespace
}  // namespace teskar::mount
