/*
 * Checks that file_identity gives one value for every path to one file. Paths through "..", a
 * symbolic link and a hard link all count. A missing file and a dangling link have no identity.
 * earlier_same_file points only to reachable earlier names.
 */
#include "platform/files/file_identity.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_dir.h"

namespace teskar::platform {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

TEST(FileIdentity, EveryWayToReachAFileGivesTheSameIdentity) {
  TempDir dir;
  fs::create_directory(dir / "sub");
  std::ofstream(dir / "a.img") << "a";
  std::ofstream(dir / "A.img") << "b";  // differs only in case: another file
  fs::create_symlink(dir / "a.img", dir / "sub" / "link.img");
  fs::create_hard_link(dir / "a.img", dir / "hard.img");

  const auto a = file_identity(dir / "a.img");
  ASSERT_TRUE(a.has_value());
  for (const fs::path& other : {dir / "sub" / ".." / "a.img", dir / "sub" / "link.img", dir / "hard.img"}) {
    EXPECT_EQ(file_identity(other), a) << other;
  }
  // This holds only on a file system that keeps names differing only in case as separate files.
  EXPECT_NE(file_identity(dir / "A.img"), a);
}

TEST(FileIdentity, UnreachableFileHasNone) {
  TempDir dir;
  fs::create_symlink(dir / "gone.img", dir / "dangling.img");
  EXPECT_FALSE(file_identity(dir / "missing.img").has_value());
  // The link is followed, so a link whose target is gone has no identity of its own.
  EXPECT_FALSE(file_identity(dir / "dangling.img").has_value());
}

TEST(FileIdentity, EarlierSameFileNamesTheFirstEarlierNameOfOneFile) {
  TempDir dir;
  std::ofstream(dir / "a.img") << "a";
  std::ofstream(dir / "b.img") << "b";
  fs::create_hard_link(dir / "a.img", dir / "hard.img");
  const auto identities = file_identities(
      {dir / "a.img", dir / "missing.img", dir / "b.img", dir / "missing.img", dir / "hard.img", dir / "b.img"});
  // Index 3 repeats a missing path but still gets nothing, because unreachable entries never
  // match. The hard link at 4 matches index 0. The second b.img at 5 matches index 2, not 5.
  const std::optional<std::size_t> expected[] = {std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0, 2};
  for (std::size_t i = 0; i < identities.size(); ++i) EXPECT_EQ(earlier_same_file(identities, i), expected[i]) << i;
}

}  // namespace
}  // namespace teskar::platform
