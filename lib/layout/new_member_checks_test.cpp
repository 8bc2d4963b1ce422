/*
 * Tests the checks made before creation: DistinctPaths across different spellings and letter case,
 * is_new_path against each kind of existing entry, and member_size_fits at its bounds. The last
 * test also checks add_without_overflow at the top of the 64-bit range.
 */
#include "lib/layout/new_member_checks.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "lib/core/checked_add.h"
#include "tests/support/temp_dir.h"

namespace teskar {
namespace {

TEST(NewMemberChecks, PathsAreTheSameFileWhateverTheirSpellingButCaseCounts) {
  struct Case {
    std::vector<std::filesystem::path> paths;
    bool distinct;
  };
  const Case cases[] = {
      {{"pool/a.img", "pool/b.img"}, true},
      {{"pool/a.img", "pool/./a.img"}, false},
      {{"pool/a.img", "other/../pool/a.img"}, false},
      {{"pool/a.img", std::filesystem::current_path() / "pool/a.img"}, false},
      {{"pool/a.img", "pool/A.img"}, true},
      {{"a.img", "b.img", "c.img", "./b.img"}, false},
  };
  for (const Case& c : cases) {
    DistinctPaths seen;
    bool distinct = true;
    // insert comes before the &&, so every path is still remembered after an earlier repeat has
    // already made distinct false.
    for (const auto& path : c.paths) distinct = seen.insert(path) && distinct;
    EXPECT_EQ(distinct, c.distinct) << c.paths.front() << " " << c.paths.back();
  }
}

TEST(NewMemberChecks, ANewPathNamesNothingNotEvenADanglingLink) {
  testing::TempDir dir;
  std::ofstream(dir / "file") << "x";
  std::filesystem::create_directory(dir / "folder");
  // The link's target never exists, so is_new_path must judge the link itself.
  std::filesystem::create_symlink(dir / "missing", dir / "dangling");
  EXPECT_TRUE(is_new_path(dir / "new.img"));
  for (const char* taken : {"file", "folder", "dangling"}) EXPECT_FALSE(is_new_path(dir / taken)) << taken;
  EXPECT_FALSE(is_new_path(""));
}

TEST(NewMemberChecks, SizesAndCapacities) {
  const PoolGeometry& g = geometry_for_version(6);
  EXPECT_TRUE(member_size_fits(g.min_member_size, g));
  EXPECT_FALSE(member_size_fits(g.min_member_size - g.block_size, g));
  // One byte above the minimum is not a whole number of blocks.
  EXPECT_FALSE(member_size_fits(g.min_member_size + 1, g));
  EXPECT_FALSE(member_size_fits(1ULL << 63, g));
  // The largest block multiple below 2^63 still fits.
  EXPECT_TRUE(member_size_fits((1ULL << 63) - g.block_size, g));
  const std::uint64_t half = (1ULL << 63);
  std::uint64_t total = half;
  // 2^63 plus 2^63 - 1 is exactly the largest uint64, so it fits. Adding one more overflows, and
  // total must stay unchanged.
  EXPECT_TRUE(add_without_overflow(total, half - 1));
  EXPECT_EQ(total, ~0ULL);
  EXPECT_FALSE(add_without_overflow(total, 1));
  EXPECT_EQ(total, ~0ULL);
}

}  // namespace
}  // namespace teskar
