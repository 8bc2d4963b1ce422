// Version 7 pools keep what Linux keeps, seen through the mount: modes,
// owners, symbolic links, special files and extended attributes, with the
// kernel's permission checks for the mounting user (root) and for a second
// user, and everything kept across a remount, a check and a scrub.
//
// These tests need /dev/fuse and root (a second user is taken with setpriv).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/mounted_pool_test.h"

namespace teskar {
namespace {

namespace fs = std::filesystem;
using testing::printed;
using testing::ProgramResult;

int current_year() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  return utc.tm_year + 1900;
}

class PosixMount : public testing::MountedPoolTest<> {
 protected:
  void SetUp() override {
    testing::MountedPoolTest<>::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to act as a second user";
    // A second user must reach the drive's folder: its parents let anyone
    // pass, none lets others write.
    fs::create_directories(drives);
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(drives, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    images_ = format({.options = {"--v7"}});
  }

  // `script` in the shell as root, where $U runs a command as user 65534.
  ProgramResult run(const std::string& script) {
    return sh("U='setpriv --reuid=65534 --regid=65534 --clear-groups'; " + script);
  }

  std::vector<std::string> images_;
};

// Each case sets up as root and asks what a program sees, as root and as the
// second user. Refusals print the error's text.
TEST_F(PosixMount, PermissionsAndOwnersAreLinuxs) {
  auto mounted = mount(images_, {"-o", "allow_other"});
  const struct {
    const char* what;
    const char* script;
    const char* expected;
  } cases[] = {
      {"a new file is the caller's, with the mode it asked for",
       "umask 022; touch $M/root-file; mkdir -m 1777 $M/t; $U touch $M/t/u;"
       "stat -c '%a %u %g %n' $M/root-file $M/t/u",
       "644 0 0 /M/root-file\n644 65534 65534 /M/t/u\n"},
      {"another user cannot read a 0600 file",
       "echo secret > $M/s; chmod 600 $M/s; cat $M/s; $U cat $M/s 2>&1 | sed 's/.*: //' || true",
       "secret\nPermission denied\n"},
      {"only root changes owners; an owner changes the group to its own",
       "mkdir -m 777 $M/o; $U touch $M/o/f; $U chown 0 $M/o/f 2>&1 | sed 's/.*: //'; $U chgrp 65534 $M/o/f;"
       "chown 12:34 $M/o/f; stat -c '%u %g' $M/o/f",
       "Operation not permitted\n12 34\n"},
      {"a set-group-ID folder gives its group, and folders the bit",
       "mkdir -m 2775 $M/g; chgrp 50 $M/g; touch $M/g/f; mkdir $M/g/d; stat -c '%A %g' $M/g/f $M/g/d",
       "-rw-r--r-- 50\ndrwxr-sr-x 50\n"},
      {"a sticky folder keeps others' entries from a user",
       "mkdir -m 1777 $M/st; touch $M/st/roots; $U touch $M/st/mine; $U rm -f $M/st/roots 2>&1 | sed 's/.*: //';"
       "$U mv $M/st/roots $M/st/x 2>&1 | sed 's/.*: //'; $U rm $M/st/mine; ls $M/st",
       "Operation not permitted\nOperation not permitted\nroots\n"},
      {"writing by another user clears set-user-ID and set-group-ID",
       "echo x > $M/suid; chmod 6777 $M/suid; $U sh -c 'echo y >> $M/suid'; stat -c %a $M/suid",
       "777\n"},
      {"a folder's default ACL replaces the umask and lets a named user in",
       "mkdir $M/acl; setfacl -d -m u:65534:rwx $M/acl; umask 077; touch $M/acl/f; $U sh -c 'echo w > $M/acl/f';"
       "stat -c %a $M/acl/f; cat $M/acl/f; getfacl -cp $M/acl/f | grep nobody",
       "664\nw\nuser:nobody:rwx\t#effective:rw-\n"},
      {"a file without write bits is written by root and removed by whoever may write its folder",
       "mkdir -m 777 $M/w; $U sh -c 'echo a > $M/w/ro; chmod 444 $M/w/ro'; echo b >> $M/w/ro; cat $M/w/ro;"
       "$U rm -f $M/w/ro; ls $M/w",
       "a\nb\n"},
      {"hard links stay refused", "touch $M/h; ln $M/h $M/h2 2>&1 | sed 's/.*: //'", "Operation not permitted\n"},
  };
  for (const auto& c : cases) {
    std::string script = c.script;
    const ProgramResult result = run(script);
    std::string out = result.out;
    for (std::size_t at = out.find(folder().string()); at != std::string::npos; at = out.find(folder().string())) {
      out.replace(at, folder().string().size(), "/M");
    }
    EXPECT_EQ(out, c.expected) << c.what << "\n" << result.err;
  }
  EXPECT_TRUE(stops_clean(*mounted, images_));
}

// Every kind of entry, with its mode, owner, target or device and its
// extended attributes, as the next mount shows it after a check and a scrub.
TEST_F(PosixMount, KindsAndAttributesSurviveARemount) {
  const std::string make =
      "cd $M; umask 022; mkdir d; echo data > d/f; chown 7:8 d/f; chmod 4710 d/f; ln -s 'd/f' link;"
      "ln -s \"$(printf '%0200d' 0)/../x\" long-link; mkfifo -m 640 fifo; mknod tty c 4 1; mknod disk b 8 16;"
      "python3 -c 'import socket; s = socket.socket(socket.AF_UNIX); s.bind(\"sock\")';"
      "python3 -c 'import os; os.setxattr(\"d/f\", \"user.a\", b\"1\"); os.setxattr(\"d/f\", \"user.big\", b\"v\" * 65536);"
      " os.setxattr(\"d\", \"trusted.t\", b\"\"); os.setxattr(\"d/f\", \"user.gone\", b\"x\");"
      " os.removexattr(\"d/f\", \"user.gone\")';"
      // a read that reaches the pool moves an access time older than the last change
      "touch -a -d 2001-01-01 d/f; echo 3 > /proc/sys/vm/drop_caches; cat d/f > /dev/null";
  const std::string show =
      "cd $M; stat -c '%A %u %g %s %t %T %N' d d/f link fifo tty disk sock; readlink long-link | wc -c; cat link;"
      "python3 -c 'import os; print(sorted(os.listxattr(\"d/f\")), os.getxattr(\"d/f\", \"user.a\"),"
      " len(os.getxattr(\"d/f\", \"user.big\")), os.listxattr(\"d\"))'";
  const std::string expected =
      "drwxr-xr-x 0 0 0 0 0 'd'\n"
      "-rws--x--- 7 8 5 0 0 'd/f'\n"
      "lrwxrwxrwx 0 0 3 0 0 'link' -> 'd/f'\n"
      "prw-r----- 0 0 0 0 0 'fifo'\n"
      "crw-r--r-- 0 0 0 4 1 'tty'\n"
      "brw-r--r-- 0 0 0 8 10 'disk'\n"
      "srwxr-xr-x 0 0 0 0 0 'sock'\n"
      "206\n"
      "data\n"
      "['user.a', 'user.big'] b'1' 65536 ['trusted.t']\n";
  {
    auto mounted = mount(images_);
    ASSERT_TRUE(printed(run(make), "")) << mounted->err();
    EXPECT_TRUE(printed(run(show), expected));
    EXPECT_TRUE(stops_clean(*mounted, images_));
  }
  const ProgramResult scrubbed = testing::run_program(TESKAR_SCRUB_PROGRAM, images_);
  EXPECT_EQ(scrubbed.exit_code, 0) << scrubbed.out << scrubbed.err;
  auto mounted = mount(images_);
  EXPECT_TRUE(printed(run(show), expected));
  EXPECT_TRUE(printed(run("stat -c %x $M/d/f | cut -c1-4 | grep -vx 2001"), std::to_string(current_year()) + "\n"));
  EXPECT_TRUE(stops_clean(*mounted, images_));
}

// A handle taken with name_to_handle_at opens the same file after the
// kernel forgot it and after a remount, on version 6 and 7 pools alike; a
// removed file's handle is stale.
TEST_F(PosixMount, FileHandlesOutliveARemount) {
  for (const std::vector<std::string>& images : {images_, format({.prefix = "v6-"})}) {
    SCOPED_TRACE(images[0]);
    struct Handle {
      file_handle header;
      unsigned char bytes[MAX_HANDLE_SZ];
    } handle{}, folder_handle{};
    {
      auto mounted = mount(images);
      ASSERT_TRUE(printed(run("mkdir -p $M/a/b; echo kept > $M/a/b/f; echo gone > $M/g"), ""));
      handle.header.handle_bytes = folder_handle.header.handle_bytes = MAX_HANDLE_SZ;
      int mount_id = 0;
      ASSERT_EQ(::name_to_handle_at(AT_FDCWD, (folder() / "a/b/f").c_str(), &handle.header, &mount_id, 0), 0)
          << std::strerror(errno);
      ASSERT_EQ(::name_to_handle_at(AT_FDCWD, (folder() / "a/b").c_str(), &folder_handle.header, &mount_id, 0), 0);
      EXPECT_TRUE(stops_clean(*mounted, images));
    }
    Handle gone = handle;
    auto mounted = mount(images);
    {
      gone.header.handle_bytes = MAX_HANDLE_SZ;
      int mount_id = 0;
      ASSERT_EQ(::name_to_handle_at(AT_FDCWD, (folder() / "g").c_str(), &gone.header, &mount_id, 0), 0);
    }
    const int root = ::open(folder().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(root, 0);
    ASSERT_TRUE(printed(run("rm $M/g; echo 3 > /proc/sys/vm/drop_caches"), ""));
    const int fd = ::open_by_handle_at(root, &handle.header, O_RDONLY);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    char text[16] = {};
    EXPECT_EQ(::read(fd, text, sizeof text), 5);
    EXPECT_STREQ(text, "kept\n");
    ::close(fd);
    const int in_folder = ::open_by_handle_at(root, &folder_handle.header, O_RDONLY | O_DIRECTORY);
    EXPECT_GE(in_folder, 0) << std::strerror(errno);
    const int by_name = ::openat(in_folder, "f", O_RDONLY);
    EXPECT_GE(by_name, 0) << std::strerror(errno);
    EXPECT_EQ(::read(by_name, text, sizeof text), 5);
    ::close(by_name);
    ::close(in_folder);
    EXPECT_EQ(::open_by_handle_at(root, &gone.header, O_RDONLY), -1);
    EXPECT_EQ(errno, ESTALE);
    ::close(root);
    EXPECT_TRUE(stops_clean(*mounted, images));
  }
}

}  // namespace
}  // namespace teskar
