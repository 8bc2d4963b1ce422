/*
 * Tests for the read-only queries on pools built in memory by pool_builder. Each test sets the
 * version, adds entries and extents, and writes space fields such as data_tail and the free ranges
 * directly. It then compares the query results or the thrown errors, often in table-driven cases
 * labelled so that a failure names its row.
 */
#include "lib/files/queries.h"

#include <gtest/gtest.h>

#include "tests/support/thrown_error.h"

#include <functional>

#include "lib/core/error.h"
#include "lib/files/testing/pool_builder.h"
#include "lib/journal/allocation.h"

namespace teskar {
namespace {

using testing::error_of;
using testing::ThrownError;

using testing::add_directory;
using testing::add_file;
using testing::make_pool;

std::vector<std::string> paths_of(const std::vector<FileInfo>& infos) {
  std::vector<std::string> paths;
  for (const FileInfo& info : infos) paths.push_back(info.path);
  return paths;
}

using Names = std::vector<std::string>;

TEST(ListDirectory, ChildrenInByteOrderByName) {
  auto pool = make_pool(6);
  for (const char* dir : {"x", "x/z", "d", "d/e", "d/e/f"}) add_directory(*pool, dir);
  // These files sit at several depths, so the cases below show that deeper descendants such as
  // "x/z/deep" are left out of a parent's listing.
  for (const char* file : {"x.y", "x/z/deep", "x/w", "d/e/f/g", "d.txt", "\xC3\xA9"}) add_file(*pool, file);
  struct Case {
    std::string path;
    Names names;
  };
  // Each row is a directory and the names of exactly its direct children, in unsigned byte order.
  const Case cases[] = {
      {"", {"d", "d.txt", "x", "x.y", "\xC3\xA9"}},  // bytes compare unsigned: 0xC3 after 'x'
      {"x", {"w", "z"}},
      {"x/z", {"deep"}},
      {"d", {"e"}},
      {"d/e/f", {"g"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(paths_of(list_directory(*pool, c.path)), c.names) << c.path;
  }
}

TEST(ListDirectory, KeepsMetadataAndShortensPath) {
  auto pool = make_pool(6);
  add_directory(*pool, "x");
  // The odd size and the distinct times make the whole-record comparison below cover more than
  // default values.
  FileEntry& file = add_file(*pool, "x/z", 12345);
  file.creation_time = 7;
  file.change_time = 9;
  const std::vector<FileInfo> infos = list_directory(*pool, "x");
  ASSERT_EQ(infos.size(), 1u);
  FileInfo expected = file.info();
  expected.path = "z";
  // Comparing whole records shows that only the path differs from the entry's own info.
  EXPECT_EQ(infos[0], expected);
}

TEST(ListDirectory, SiblingsThatSharePrefixAreNotChildren) {
  auto pool = make_pool(6);
  add_directory(*pool, "x");
  add_file(*pool, "x.y");
  add_file(*pool, "x/z");
  // "x.y" sorts between "x" and "x/z" in the table, yet it is listed only under the root.
  EXPECT_EQ(paths_of(list_directory(*pool, "")), (Names{"x", "x.y"}));
  EXPECT_EQ(paths_of(list_directory(*pool, "x")), (Names{"z"}));
}

TEST(Queries, RefusalsInOrder) {
  auto v6 = make_pool(6);
  add_file(*v6, "file");
  auto v5 = make_pool(5);
  add_file(*v5, "file");
  const ThrownError needs_v6{ErrorCode::Unsupported, "directories require v6"};
  const ThrownError not_dir{ErrorCode::Unsupported, "path is not a directory"};
  const ThrownError missing{ErrorCode::NotFound, "file not found: nope"};
  struct Case {
    const char* name;
    std::function<void()> call;
    ThrownError failure;
  };
  // The pairs of rows fix the check order. On v5 a missing path still gives the version error. On
  // v6 a missing path gives NotFound, not "not a directory".
  const Case cases[] = {
      {"list v5 root", [&] { list_directory(*v5, ""); }, needs_v6},
      {"list v5 missing", [&] { list_directory(*v5, "nope"); }, needs_v6},
      {"list v6 file", [&] { list_directory(*v6, "file"); }, not_dir},
      {"list v6 missing", [&] { list_directory(*v6, "nope"); }, missing},
      {"empty? v5", [&] { is_directory_empty(*v5, "nope"); }, needs_v6},
      {"empty? v6 file", [&] { is_directory_empty(*v6, "file"); }, not_dir},
      {"empty? v6 missing", [&] { is_directory_empty(*v6, "nope"); }, missing},
      {"root v5", [&] { root_info(*v5); }, {ErrorCode::Unsupported, "root metadata requires v6"}},
      {"id v5", [&] { path_for_id(*v5, 1); }, {ErrorCode::Unsupported, "file IDs require v6"}},
      {"id 0", [&] { path_for_id(*v6, 0); }, {ErrorCode::NotFound, "file ID not found"}},
      {"info case", [&] { file_info(*v6, "FILE"); }, {ErrorCode::NotFound, "file not found: FILE"}},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.call), c.failure) << c.name;
}

TEST(Queries, FileInfoAndListFilesCarryFullPaths) {
  auto pool = make_pool(6);
  add_directory(*pool, "d");
  add_file(*pool, "d/f", 5);
  add_file(*pool, "Readme");
  EXPECT_EQ(file_info(*pool, "d/f"), pool->files.at("d/f").info());
  // The table order is byte order, and 'R' sorts before 'd', so "Readme" comes first.
  EXPECT_EQ(paths_of(list_files(*pool)), (Names{"Readme", "d", "d/f"}));
}

TEST(Queries, PathForIdFollowsTheIndex) {
  auto pool = make_pool(6);
  const std::uint64_t id = add_file(*pool, "a").file_id;
  EXPECT_EQ(path_for_id(*pool, id), "a");
  // With the index emptied, the root must still resolve, which shows its ID is not looked up
  // there.
  pool->ids.clear();  // the root's ID never goes through the index
  EXPECT_EQ(path_for_id(*pool, kRootFileId), "");
}

TEST(Queries, RootInfoIsTheRootEntry) {
  auto pool = make_pool(6);
  pool->root.creation_time = 77;
  const FileInfo info = root_info(*pool);
  EXPECT_EQ(info, pool->root.info());
  EXPECT_EQ(info.path, "");
  EXPECT_EQ(info.file_id, kRootFileId);
}

TEST(Queries, IsDirectoryEmpty) {
  auto pool = make_pool(6);
  EXPECT_TRUE(is_directory_empty(*pool, ""));
  add_directory(*pool, "d");
  // "d.x" lies beside "d", not under it: the root becomes non-empty while "d" stays empty.
  add_file(*pool, "d.x");
  EXPECT_FALSE(is_directory_empty(*pool, ""));
  EXPECT_TRUE(is_directory_empty(*pool, "d"));
  add_file(*pool, "d/x");
  EXPECT_FALSE(is_directory_empty(*pool, "d"));
}

TEST(Queries, CapacityAndFreeSpace) {
  // 384 MiB v6 members have data end 0x17F80000 (32640 data blocks).
  auto v6 = make_pool(6, {0x18000000, 0x18000000});
  EXPECT_EQ(total_bytes(*v6), 2 * 32640 * kBlockSize);
  // A fresh pool has used nothing, so free space equals capacity.
  EXPECT_EQ(free_bytes(*v6), 2 * 32640 * kBlockSize);
  v6->space[0].data_tail = testing::data_block(*v6, 100);
  add_free_range(v6->space[0].free, testing::data_block(*v6, 10), testing::blocks(*v6, 5));
  // The tail at block 100 uses up 100 blocks of member 0, and the 5-block free range gives 5 of
  // them back.
  EXPECT_EQ(free_bytes(*v6), (2 * 32640 - 100 + 5) * kBlockSize);

  auto v3 = make_pool(3, {0x10000000, 0x20000000});  // data start 128 MiB
  // Member data ends minus the 128 MiB data start: 0x10000000 - 0x8000000 and 0x20000000 -
  // 0x8000000.
  EXPECT_EQ(total_bytes(*v3), 0x8000000u + 0x18000000u);
  v3->space[1].data_tail += 3 * kBlockSize;
  // v3 counts only the room above the tail, so moving it up by 3 blocks takes exactly 3 blocks
  // off.
  EXPECT_EQ(free_bytes(*v3), 0x8000000u + 0x18000000u - 3 * kBlockSize);
}

TEST(Queries, AllocatedBytesCountBlocksNotHoles) {
  auto v6 = make_pool(6, {0x18000000, 0x18000000});
  FileEntry& sparse = add_file(*v6, "sparse");
  testing::add_extent(sparse, {0, testing::data_block(*v6, 0), 100, 0});
  // The second extent begins 1 GiB into the file. The gap before it is a hole that occupies no
  // blocks, and its 8192 bytes take 2 blocks.
  testing::add_extent(sparse, {1ULL << 30, testing::data_block(*v6, 1), 8192, 1});
  add_directory(*v6, "d");
  EXPECT_EQ(allocated_bytes(*v6, "sparse"), 3 * kBlockSize);  // 100 bytes take a whole block
  EXPECT_EQ(allocated_bytes(*v6, "d"), 0u);
  EXPECT_EQ(error_of([&] { allocated_bytes(*v6, "missing"); }),
            (ThrownError{ErrorCode::NotFound, "file not found: missing"}));

  auto v3 = make_pool(3, {0x10000000, 0x20000000});
  add_file(*v3, "f", 5000);
  // Before v4 the size is rounded up: 5000 bytes become 2 blocks.
  EXPECT_EQ(allocated_bytes(*v3, "f"), 2 * kBlockSize);
}

TEST(Queries, AvailableSpaceCountsBlocksTheNextCheckpointFrees) {
  auto v6 = make_pool(6, {0x18000000, 0x18000000});
  // 100 blocks used on member 0; a file that still holds 10 of them; the
  // other 90 are released but, apart from 5 free ones, still reserved.
  v6->space[0].data_tail = testing::data_block(*v6, 100);
  add_free_range(v6->space[0].free, testing::data_block(*v6, 10), testing::blocks(*v6, 5));
  testing::add_extent(add_file(*v6, "kept"), {0, testing::data_block(*v6, 0), 10 * 4096, 0});
  EXPECT_EQ(free_bytes(*v6), (2 * 32640 - 100 + 5) * kBlockSize);
  // Capacity minus the 10 blocks the kept file occupies: the 85 released but reserved blocks count
  // as available, unlike in free_bytes.
  EXPECT_EQ(available_bytes(*v6), (2 * 32640 - 10) * kBlockSize);

  auto v5 = make_pool(5, {0x18000000, 0x18000000});  // free ranges are free at once
  v5->space[1].data_tail = testing::data_block(*v5, 7);
  // Below v6 available_bytes is free_bytes itself.
  EXPECT_EQ(available_bytes(*v5), free_bytes(*v5));
}

TEST(Queries, IncompleteFinalCommitFlag) {
  auto pool = make_pool(4);
  // A freshly built pool reports no incomplete final commit.
  EXPECT_FALSE(has_incomplete_final_commit(*pool));
  pool->incomplete_final_commit = true;
  EXPECT_TRUE(has_incomplete_final_commit(*pool));
}

}  // namespace
}  // namespace teskar
