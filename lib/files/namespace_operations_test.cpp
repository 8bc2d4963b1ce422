/*
 * Runs the namespace operations on pools built in memory. One table of refused calls checks that
 * each refusal throws the expected error, leaves every member device without bytes and the journal
 * at its start, and leaves the checkpointed state equal to a second, untouched sample pool. The
 * remaining tests check accepted calls: a single commit moves the journal 4096 bytes past its
 * start, renames keep the ID table in step, writes stamp times, overwrite merges or replaces
 * attributes, and early versions place a new file on the member with more room.
 */
#include "lib/files/namespace_operations.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "lib/files/testing/pool_builder.h"
#include "lib/journal/testing/pool_compare.h"
#include "tests/support/thrown_error.h"

namespace teskar {
namespace {

using testing::add_directory;
using testing::add_file;
using testing::error_of;
using testing::make_pool;
using testing::ThrownError;

// Journal position of a freshly built pool that has committed nothing; nothing_written compares
// against it, and the other tests measure each commit's advance from it.
constexpr std::uint64_t kJournalStart = 0x2000;

// Four nested directories of 250-byte names under x: 1005 bytes.
std::string deep_directory() {
  const std::string name(250, 'p');
  // Each component is 250 bytes, under the 255-unit component limit, so only the total length
  // nears the 1024-byte path limit.
  return "x/" + name + "/" + name + "/" + name + "/" + name;
}

// v6: directory d holding file d/f, empty read-only directory rd, read-only
// file ro, file plain, and the chain of directories deep_directory().
// Earlier versions: files plain and ro only.
std::unique_ptr<Pool> sample_pool(std::uint32_t version) {
  auto pool = make_pool(version);
  add_file(*pool, "plain");
  // Only v6 marks ro read-only, so every read-only refusal in the table runs on version 6.
  add_file(*pool, "ro").attributes = version == 6 ? 0x01 : 0;
  if (version != 6) return pool;
  add_directory(*pool, "d");
  add_file(*pool, "d/f");
  // 0x11 sets the directory bit 0x10 together with 0x01, so ReadOnlyEmptyDirectoryCanBeDeleted
  // shows that this flag does not block deleting an empty directory.
  add_directory(*pool, "rd").attributes = 0x11;
  const std::string deep = deep_directory();
  add_directory(*pool, "x");
  // Adds each level of the chain after its parent: the first prefix is "x/" plus 250 bytes (252),
  // and each step adds "/" plus 250, giving 252, 503, 754 and 1005.
  for (std::size_t end = 252; end <= deep.size(); end += 251) add_directory(*pool, deep.substr(0, end));
  return pool;
}

std::uint64_t id_of(const Pool& pool, const std::string& path) { return pool.files.at(path).file_id; }

// True only when no member device holds any bytes and the journal position has not moved. The cast
// assumes that make_pool gives each member a MemoryDevice.
bool nothing_written(Pool& pool) {
  for (const auto& member : pool.members) {
    if (!static_cast<MemoryDevice&>(member->device()).bytes().empty()) return false;
  }
  return pool.journal_position == kJournalStart;
}

TEST(NamespaceOperations, RefusalsWriteAndChangeNothing) {
  struct Case {
    const char* name;
    std::uint32_t version;
    std::function<void(Pool&)> operation;
    ThrownError error;
  };
  const ThrownError unsupported_attributes{ErrorCode::Unsupported, "unsupported file attributes"};
  const ThrownError read_only{ErrorCode::AccessDenied, "file is read-only"};
  const ThrownError not_a_directory{ErrorCode::Unsupported, "parent is not a directory"};
  // Renaming d to this path would make its child too_deep + "/f", which is 1026 bytes, so the
  // length refusal comes from the child and not from the destination itself.
  const std::string too_deep = deep_directory() + "/" + std::string(18, 'n');  // 1024 bytes; d/f below it is longer
  const Case cases[] = {
      {"create under a file", 6, [](Pool& p) { create_file(p, "plain/a", 0); }, not_a_directory},
      {"create under nothing", 6, [](Pool& p) { create_file(p, "q/a", 0); }, {ErrorCode::NotFound, "file not found: q"}},
      {"create over a file", 6, [](Pool& p) { create_file(p, "plain", 0); }, {ErrorCode::AlreadyExists, "file already exists"}},
      {"create with the directory bit", 6, [](Pool& p) { create_file(p, "a", 0x10); }, unsupported_attributes},
      {"create with a bad name", 6, [](Pool& p) { create_file(p, "a:b", 0); },
       {ErrorCode::InvalidName, "invalid Windows path component"}},
      {"create with no file ID left", 6,
       [](Pool& p) {
         // With the counter at its largest value no further ID can be handed out. This case
         // changes next_file_id itself, which is why the loop copies it back before comparing.
         p.next_file_id = std::numeric_limits<std::uint64_t>::max();
         create_file(p, "a", 0);
       },
       {ErrorCode::MetadataFull, "v6 file ID space is exhausted"}},
      {"create a/b before v6", 5, [](Pool& p) { create_file(p, "a/b", 0); }, {ErrorCode::InvalidName, "invalid file name"}},
      {"directory over a directory", 6, [](Pool& p) { create_directory(p, "d", 0); },
       {ErrorCode::AlreadyExists, "path already exists"}},
      {"directory under a file", 6, [](Pool& p) { create_directory(p, "plain/a", 0); }, not_a_directory},
      {"directory with an unknown bit", 6, [](Pool& p) { create_directory(p, "a", 0x40); }, unsupported_attributes},
      {"directory before v6", 5, [](Pool& p) { create_directory(p, "a", 0); },
       {ErrorCode::Unsupported, "directories require v6"}},
      {"resize of a directory", 6, [](Pool& p) { resize_file(p, "d", 0); },
       {ErrorCode::Unsupported, "cannot resize a directory"}},
      {"resize of a read-only file", 6, [](Pool& p) { resize_file(p, "ro", 0); }, read_only},
      {"resize of nothing", 6, [](Pool& p) { resize_file(p, "n", 0); }, {ErrorCode::NotFound, "file not found: n"}},
      {"overwrite of a directory", 6, [](Pool& p) { overwrite_file(p, "d", 0, AttributeUpdate::Replace); },
       {ErrorCode::Unsupported, "cannot overwrite a directory"}},
      {"overwrite of a read-only file", 6, [](Pool& p) { overwrite_file(p, "ro", 0, AttributeUpdate::Replace); },
       read_only},
      {"overwrite before v6", 5, [](Pool& p) { overwrite_file(p, "plain", 0, AttributeUpdate::Replace); },
       {ErrorCode::Unsupported, "atomic overwrite requires v6"}},
      {"delete of a directory with a child", 6, [](Pool& p) { delete_entry(p, "d"); },
       {ErrorCode::Unsupported, "directory is not empty"}},
      {"delete of a read-only file", 6, [](Pool& p) { delete_entry(p, "ro"); }, read_only},
      {"rename of a directory into itself", 6, [](Pool& p) { rename_entry(p, "d", "d/e"); },
       {ErrorCode::Unsupported, "cannot move directory into itself"}},
      {"rename onto itself", 6, [](Pool& p) { rename_entry(p, "d", "d"); },
       {ErrorCode::AlreadyExists, "destination already exists"}},
      {"rename onto another file", 6, [](Pool& p) { rename_entry(p, "plain", "d/f"); },
       {ErrorCode::AlreadyExists, "destination already exists"}},
      {"rename pushing a child past 1024 bytes", 6, [&](Pool& p) { rename_entry(p, "d", too_deep); },
       {ErrorCode::InvalidName, "invalid v6 path length"}},
      {"rename under a file", 6, [](Pool& p) { rename_entry(p, "d", "plain/d"); }, not_a_directory},
      {"rename of nothing", 6, [](Pool& p) { rename_entry(p, "n", "m"); }, {ErrorCode::NotFound, "file not found: n"}},
      {"rename to a/b before v6", 5, [](Pool& p) { rename_entry(p, "plain", "a/b"); },
       {ErrorCode::InvalidName, "invalid file name"}},
      {"metadata of an unknown ID, changing nothing", 6,
       [](Pool& p) { set_metadata(p, 999, kKeepAttributes, 0, 0, 0, 0); }, {ErrorCode::NotFound, "file ID not found"}},
      {"directory bit on a file", 6, [](Pool& p) { set_metadata(p, id_of(p, "plain"), 0x10, 0, 0, 0, 0); },
       unsupported_attributes},
      {"metadata before v6", 5, [](Pool& p) { set_metadata(p, 1, 0x10, 0, 0, 0, 0); },
       {ErrorCode::Unsupported, "persistent metadata requires v6"}},
  };
  // Each case gets two identically built pools: one for the operation and one as the reference
  // state it must still match.
  for (const Case& c : cases) {
    auto pool = sample_pool(c.version);
    const auto expected = sample_pool(c.version);
    EXPECT_EQ(error_of([&] { c.operation(*pool); }), c.error) << c.name;
    EXPECT_TRUE(nothing_written(*pool)) << c.name;
    // Undoes only the test's own change to the ID counter, so the comparison that follows judges
    // just what the operation did.
    pool->next_file_id = expected->next_file_id;
    testing::expect_same_checkpointed_state(*pool, *expected);
  }
}

// "dd" begins with "d", so this rename succeeds only if the into-itself check matches d followed
// by a slash. The child's ID must then map to its new path, and the whole move must take one
// 4096-byte journal step.
TEST(NamespaceOperations, RenameTestsTheDirectoryFollowedByASlash) {
  auto pool = sample_pool(6);
  rename_entry(*pool, "d", "dd");
  EXPECT_FALSE(pool->files.contains("d"));
  EXPECT_TRUE(pool->files.contains("dd"));
  EXPECT_EQ(pool->ids.at(id_of(*pool, "dd/f")), "dd/f");
  EXPECT_EQ(pool->journal_position, kJournalStart + 4096);
}

TEST(NamespaceOperations, ReadOnlyEmptyDirectoryCanBeDeleted) {
  auto pool = sample_pool(6);
  delete_entry(*pool, "rd");
  EXPECT_FALSE(pool->files.contains("rd"));
}

// Keep-all requests on a file and on the root (ID 1) must not touch the journal. A real change
// must take exactly one 4096-byte step.
TEST(NamespaceOperations, SetMetadataThatChangesNothingWritesNothing) {
  auto pool = sample_pool(6);
  set_metadata(*pool, id_of(*pool, "plain"), kKeepAttributes, 0, 0, 0, 0);
  set_metadata(*pool, 1, kKeepAttributes, 0, 0, 0, 0);
  EXPECT_TRUE(nothing_written(*pool));
  set_metadata(*pool, 1, 0x12, 0, 0, 0, 0);  // the root keeps its directory bit
  EXPECT_EQ(pool->root.attributes, 0x12u);
  EXPECT_EQ(pool->journal_position, kJournalStart + 4096);
}

// plain is created with size 0, so resizing it to 0 changes no size, yet it still commits one
// record and stamps last_write_time with change_time equal to it.
TEST(NamespaceOperations, ResizeToTheSameSizeStillCommits) {
  auto pool = sample_pool(6);
  resize_file(*pool, "plain", 0);
  EXPECT_EQ(pool->journal_position, kJournalStart + 4096);
  EXPECT_NE(pool->files.at("plain").last_write_time, 0u);
  EXPECT_EQ(pool->files.at("plain").change_time, pool->files.at("plain").last_write_time);
}

TEST(NamespaceOperations, OverwriteMergesOrReplacesAttributes) {
  struct Case {
    std::uint32_t current, requested;
    AttributeUpdate update;
    std::uint32_t stored;
  };
  // Merge ORs the request into the current value after normalising: 0x20 with 0x02 gives 0x22, and
  // the lone 0x80 is dropped when 0x02 arrives. Replace stores the request alone, and 0 becomes
  // the file default 0x80.
  const Case cases[] = {
      {0x80, 0x02, AttributeUpdate::Merge, 0x02},
      {0x20, 0x02, AttributeUpdate::Merge, 0x22},
      {0x20, 0x02, AttributeUpdate::Replace, 0x02},
      {0x22, 0, AttributeUpdate::Replace, 0x80},
  };
  for (const Case& c : cases) {
    auto pool = sample_pool(6);
    pool->files.at("plain").attributes = c.current;
    overwrite_file(*pool, "plain", c.requested, c.update);
    EXPECT_EQ(pool->files.at("plain").attributes, c.stored) << c.current << " " << c.requested;
  }
}

TEST(NamespaceOperations, EarlyVersionsPlaceANewFileOnTheMemberWithMoreRoom) {
  // Members of 256 MiB and 512 MiB. Each case expects the index of the larger member, and on a tie
  // member 0.
  const std::uint64_t small = 256ull << 20;
  const struct {
    std::uint64_t member0, member1;
    std::uint8_t placement;
  } cases[] = {{small, 2 * small, 1}, {2 * small, small, 0}, {small, small, 0}};
  for (const auto& c : cases) {
    auto pool = make_pool(2, {c.member0, c.member1});
    create_file(*pool, "a", 0);
    EXPECT_EQ(pool->files.at("a").placement, c.placement);
  }
}

}  // namespace
}  // namespace teskar
