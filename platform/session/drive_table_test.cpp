/*
 * Checks the drive table against a temporary drive root: each test points TESKAR_DRIVE_ROOT there
 * through ScopedEnv, which puts the variable back when the test's scope ends. The tests cover the
 * order in which the root is chosen, the 0700 mode of what drive_root creates, the refusal of
 * roots others control, the letter bitmask of logical_drives, and drive_type judged by the mount
 * table.
 */
#include "platform/session/drive_table.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "tests/support/temp_dir.h"

namespace teskar::platform {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// Sets (or, with nullopt, removes) an environment variable for one test and
// restores it afterwards.
class ScopedEnv {
 public:
  // The old value is saved before apply overwrites it, so the destructor can put it back. An unset
  // variable stays nullopt and is removed again.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    apply(value);
  }
  ~ScopedEnv() { apply(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void apply(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

// Keeps only the permission bits. A failed stat is reported and yields 0, because st starts
// zeroed.
unsigned permissions_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(DriveTable, RootComesFromTheFirstVariableSetAndIsCreatedPrivate) {
  TempDir dir;
  {
    // Both variables are set, so this case shows that TESKAR_DRIVE_ROOT wins over XDG_RUNTIME_DIR.
    ScopedEnv root("TESKAR_DRIVE_ROOT", (dir / "new" / "drives").string());
    ScopedEnv runtime("XDG_RUNTIME_DIR", (dir / "runtime").string());
    EXPECT_EQ(drive_root(), dir / "new" / "drives");
    EXPECT_EQ(permissions_of(dir / "new" / "drives"), 0700u);
    // The missing parent "new" is created private too, not only the root itself.
    EXPECT_EQ(permissions_of(dir / "new"), 0700u);
    EXPECT_EQ(drive_folder('K'), dir / "new" / "drives" / "K");
  }
  {
    // An empty value counts as unset, so the choice falls to XDG_RUNTIME_DIR.
    ScopedEnv root("TESKAR_DRIVE_ROOT", "");
    ScopedEnv runtime("XDG_RUNTIME_DIR", (dir / "runtime").string());
    fs::create_directory(dir / "runtime");
    EXPECT_EQ(drive_root(), dir / "runtime" / "teskar");
    EXPECT_EQ(permissions_of(dir / "runtime" / "teskar"), 0700u);
  }
  {
    ScopedEnv root("TESKAR_DRIVE_ROOT", std::nullopt);
    ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
    EXPECT_EQ(drive_root(), fs::path("/tmp/teskar-" + std::to_string(::getuid())));
  }
}

TEST(DriveTable, RootThatOthersControlIsRefused) {
  TempDir dir;
  fs::create_directory(dir / "shared");
  ::chmod((dir / "shared").c_str(), 0777);
  fs::create_directory(dir / "mine");
  fs::create_directory_symlink(dir / "mine", dir / "link");
  // "shared" may be written by others (mode 0777) and "link" is a symbolic link; drive_root must
  // refuse both.
  for (const char* name : {"shared", "link"}) {
    ScopedEnv root("TESKAR_DRIVE_ROOT", (dir / name).string());
    EXPECT_THROW(drive_root(), std::runtime_error) << name;
  }
  ScopedEnv root("TESKAR_DRIVE_ROOT", (dir / "mine").string());
  EXPECT_EQ(drive_root(), dir / "mine");
}

TEST(DriveTable, LogicalDrivesAreTheLetterFolders) {
  TempDir dir;
  ScopedEnv root("TESKAR_DRIVE_ROOT", dir.path().string());
  EXPECT_EQ(logical_drives(), 0u);
  fs::create_directory(dir / "A");
  fs::create_directory(dir / "K");
  fs::create_directory(dir / "Z");
  fs::create_directory(dir / "k");   // lower case names no drive
  std::ofstream(dir / "B") << "x";  // a file is no drive folder
  // The worked value is A at bit 0, K at bit 10 and Z at bit 25, so 1 + 1024 + 33554432 =
  // 33555457.
  EXPECT_EQ(logical_drives(), (1u << 0) | (1u << 10) | (1u << 25));
}

TEST(DriveTable, LetterIsOccupiedOnlyWhenSomethingIsMountedOnItsFolder) {
  TempDir dir;
  ScopedEnv root("TESKAR_DRIVE_ROOT", dir.path().string());
  fs::create_directory(dir / "K");
  // A folder alone is not a mount, and a letter without a folder is free as well.
  EXPECT_EQ(drive_type('K'), DriveType::NoRootDir);  // a folder left behind by an earlier mount
  EXPECT_EQ(drive_type('L'), DriveType::NoRootDir);
  // drive_type resolves links before it looks in the mount table, so P counts as /proc.
  fs::create_directory_symlink("/proc", dir / "P");  // resolves to a mount point
  EXPECT_EQ(drive_type('P'), DriveType::Mounted);
}

}  // namespace
}  // namespace teskar::platform
