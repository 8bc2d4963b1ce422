/*
 * Tests the file-table lookups on small pools made by the pool builder. Each test adds entries,
 * then checks a lookup's result or the exact error it throws, compared through error_of as a
 * code-and-message pair. The table-driven tests stream the failing path, so one bad case is easy
 * to spot.
 */
#include "lib/files/file_table.h"

#include <gtest/gtest.h>

#include "tests/support/thrown_error.h"

#include "lib/core/error.h"
#include "lib/files/testing/pool_builder.h"

namespace teskar {
namespace {

using testing::error_of;
using testing::ThrownError;

using testing::add_directory;
using testing::add_file;
using testing::make_pool;

TEST(FindEntry, MatchesBytesExactly) {
  auto pool = make_pool(6);
  add_file(*pool, "Readme");
  EXPECT_EQ(find_entry(*pool, "Readme").path, "Readme");
  // A lookup differs by case alone, so "README" misses the entry "Readme" and the message echoes
  // the path as given.
  EXPECT_EQ(error_of([&] { find_entry(*pool, "README"); }),
            (ThrownError{ErrorCode::NotFound, "file not found: README"}));
}

TEST(CheckParent, Cases) {
  auto pool = make_pool(6);
  add_directory(*pool, "dir");
  add_file(*pool, "file");
  struct Case {
    std::string path;
    std::optional<ThrownError> failure;
  };
  // A path with no '/' has the root as its parent, so it passes on any pool. The nested miss
  // reports the whole parent "dir/sub", not just its missing last part.
  const Case cases[] = {
      {"anything", std::nullopt},  // the root is always a directory
      {"dir/x", std::nullopt},
      {"file/x", ThrownError{ErrorCode::Unsupported, "parent is not a directory"}},
      {"missing/x", ThrownError{ErrorCode::NotFound, "file not found: missing"}},
      {"dir/sub/x", ThrownError{ErrorCode::NotFound, "file not found: dir/sub"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { check_parent(*pool, c.path); }), c.failure) << c.path;
  }
}

TEST(HasChildren, Cases) {
  struct Case {
    std::vector<std::string> entries;
    std::string path;
    bool expected;
  };
  // "a.b" sorts before "a/b" and "ab" after it, because '.' is below '/' and 'b' is above it.
  // These cases check that neighbours on both sides of the child range never count as children.
  const Case cases[] = {
      {{"a", "a/b"}, "a", true},
      {{"a", "ab"}, "a", false},
      {{"a", "a.b"}, "a", false},
      {{"a", "a.b", "a/b"}, "a", true},
      {{"a", "a/b", "a/b/c"}, "a/b", true},
      {{"a", "a/b", "a/bc"}, "a/b", false},
      {{}, "", false},
      {{"a"}, "", true},
      // The root counts only entries whose parent it is, even in a table
      // whose intermediate directories are missing.
      {{"x/y", "x/z/w"}, "", false},
      {{"x/y", "z"}, "", true},
  };
  for (const Case& c : cases) {
    auto pool = make_pool(6);
    for (const std::string& path : c.entries) add_file(*pool, path);
    EXPECT_EQ(has_children(*pool, c.path), c.expected) << "path '" << c.path << "' after " << c.entries.size();
  }
}

TEST(EntryById, RootKnownAndUnknownIds) {
  auto pool = make_pool(6);
  const std::uint64_t id = add_file(*pool, "f").file_id;
  // The index names the path "gone", which is absent from the table, so the lookup must fail even
  // though the ID is indexed.
  pool->ids[40] = "gone";  // an index entry without a table entry
  EXPECT_EQ(&entry_by_id(*pool, kRootFileId), &pool->root);
  EXPECT_EQ(entry_by_id(*pool, id).path, "f");
  const ThrownError not_found{ErrorCode::NotFound, "file ID not found"};
  // ID 0, the unused ID after the only file, and the dangling ID 40 all fail with one message, so
  // a caller cannot tell which lookup step missed.
  for (std::uint64_t unknown : {std::uint64_t{0}, id + 1, std::uint64_t{40}}) {
    EXPECT_EQ(error_of([&] { entry_by_id(*pool, unknown); }), not_found) << unknown;
  }
}

TEST(PathParts, ParentAndLastComponent) {
  EXPECT_EQ(parent_path("a/b/c"), "a/b");
  EXPECT_EQ(parent_path("a"), "");
  EXPECT_EQ(last_component("a/b/c"), "c");
  EXPECT_EQ(last_component("a"), "a");
}

}  // namespace
}  // namespace teskar
