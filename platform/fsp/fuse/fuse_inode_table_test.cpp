#include "platform/fsp/fuse/fuse_inode_table_linux.h"

#include <gtest/gtest.h>

#include "platform/fsp/fuse/fuse_hidden_files_linux.h"

namespace teskar::fsp {
namespace {

FileInfo file_with_index(std::uint64_t index) {
  FileInfo info;
  info.index_number = index;
  return info;
}

FileInfo folder_with_index(std::uint64_t index) {
  FileInfo info = file_with_index(index);
  info.file_attributes = kFileAttributeDirectory;
  return info;
}

TEST(InodeTable, IndexNumbersAreInodeNumbersAndPathsFollowRenames) {
  InodeTable table;
  EXPECT_EQ(table.number_for(folder_with_index(1), "/"), kRootInode);
  table.remember(5, kRootInode, "d", folder_with_index(5));
  table.remember(9, 5, "f", file_with_index(9));
  EXPECT_EQ(table.number_for(file_with_index(9), "/d/f"), 9u);
  EXPECT_EQ(table.path_of(9), "/d/f");
  EXPECT_EQ(table.path_of(kRootInode), "/");
  table.moved(5, "/d", kRootInode, "e", "/e");  // the folder's files follow it
  EXPECT_EQ(table.path_of(9), "/e/f");
}

TEST(InodeTable, FilesWithoutIndexNumbersKeepTheirNumberUntilTheyAreDeleted) {
  InodeTable table;
  const FileInfo none;
  const std::uint64_t a = table.number_for(none, "/a");
  EXPECT_EQ(table.number_for(none, "/a"), a);
  EXPECT_NE(table.number_for(none, "/b"), a);
  EXPECT_NE(a & (1ULL << 63), 0u);  // never an index number
  table.moved(0, "/a", kRootInode, "c", "/c");
  EXPECT_EQ(table.number_for(none, "/c"), a);
  EXPECT_NE(table.number_for(none, "/a"), a);  // another file now
  table.deleted(0, "/c");
  EXPECT_NE(table.number_for(none, "/c"), a);  // numbers are never given twice
}

TEST(InodeTable, AnInodeStaysWhileLookedUpOrOpen) {
  InodeTable table;
  Node& node = table.remember(7, kRootInode, "f", file_with_index(7));
  table.remember(7, kRootInode, "f", file_with_index(7));
  node.open_handles = 1;
  table.forget(7, 2);
  ASSERT_NE(table.find(7), nullptr);  // still open
  table.find(7)->open_handles = 0;
  table.drop_if_unused(7);
  EXPECT_EQ(table.find(7), nullptr);
  table.forget(kRootInode, 100);
  EXPECT_NE(table.find(kRootInode), nullptr);  // the kernel never forgets the root
}

TEST(InodeTable, ADeletedInodeStaysKnownAsGone) {
  InodeTable table;
  table.remember(7, kRootInode, "f", file_with_index(7));
  table.deleted(7, "/f");
  ASSERT_NE(table.find(7), nullptr);
  EXPECT_EQ(table.find(7)->state, NodeState::Gone);
  table.forget(7, 1);
  EXPECT_EQ(table.find(7), nullptr);
}

// The kernel may hold a file (found by its handle) whose folders it never
// looked up: they stay known, and so its path, until nothing below them does.
TEST(InodeTable, FoldersStayWhileAnythingBelowThemDoes) {
  InodeTable table;
  table.place(5, kRootInode, "d", folder_with_index(5));
  table.place(6, 5, "e", folder_with_index(6));
  table.remember(9, 6, "f", file_with_index(9));
  table.forget(5, 1);  // a stray forget of a folder the kernel never held
  EXPECT_EQ(table.path_of(9), "/d/e/f");
  table.remember(7, kRootInode, "g", folder_with_index(7));
  table.moved(6, "/d/e", 7, "e", "/g/e");  // d is unused now
  EXPECT_EQ(table.find(5), nullptr);
  EXPECT_EQ(table.path_of(9), "/g/e/f");
  table.forget(7, 1);
  EXPECT_NE(table.find(7), nullptr);  // e and f lie below it
  table.forget(9, 1);
  EXPECT_EQ(table.find(9), nullptr);
  EXPECT_EQ(table.find(6), nullptr);
  EXPECT_EQ(table.find(7), nullptr);
  EXPECT_NE(table.find(kRootInode), nullptr);
}

TEST(ParkedNames, AreTheReservedPrefixAndSixteenHexDigits) {
  EXPECT_EQ(parked_name(0x2a), ".teskar-removed-000000000000002a");
  EXPECT_TRUE(is_parked_name(std::string_view(parked_name(1ULL << 63))));
  EXPECT_TRUE(is_parked_name(std::u16string_view(u".teskar-removed-00000000000000AF")));
  EXPECT_FALSE(is_parked_name(std::string_view(".teskar-removed-2a")));
  EXPECT_FALSE(is_parked_name(std::string_view(".teskar-removed-000000000000002g")));
  EXPECT_FALSE(is_parked_name(std::string_view("x.teskar-removed-000000000000002a")));
  EXPECT_TRUE(is_hidden_leftover_name(u".fuse_hidden0000000a00000001"));
  EXPECT_FALSE(is_hidden_leftover_name(u".fuse_hidden0a"));
}

}  // namespace
}  // namespace teskar::fsp
