/*
 * Tests the read-only open of a pool that has lost members, over format versions 4 to 7. Each test
 * builds a PlacedPool whose files lie on known members, deletes some members with lose, and opens
 * the remaining paths with open_degraded_images. It then checks which reads succeed and which
 * fail, what find_lost_data reports, and how missing members are named. Where fingerprints are
 * taken, they are compared after the open to show that it wrote nothing to any image. Error texts
 * are compared exactly, so changing a message in the degraded or complete open means changing it
 * here too.
 */
#include "lib/layout/degraded_open.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "lib/core/error.h"
#include "lib/files/file_io.h"
#include "lib/files/lost_data.h"
#include "lib/files/namespace_operations.h"
#include "lib/files/queries.h"
#include "lib/layout/format_pool.h"
#include "lib/layout/pool_open.h"
#include "lib/layout/testing/placed_pool.h"
#include "tests/support/pool_bytes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thrown_error.h"

namespace teskar {
namespace {

using testing::Paths;
using testing::error_of;
using testing::ThrownError;

using testing::PlacedPool;
using testing::pattern;
using testing::open_complete;
constexpr std::uint64_t kMiB = testing::kMiB;

TEST(DegradedOpen, FilesOnThePresentMembersReadBackAndFilesOnMissingOnesFailNamingFileAndMember) {
  struct Case {
    std::uint32_t version;
    std::size_t count;
    std::set<std::uint8_t> missing;
  };
  // The cases lose the first, a middle or the last member, and sometimes two of four, so both the
  // naming by position and the data placement are exercised at each end.
  const Case cases[] = {{6, 3, {2}}, {6, 3, {0}}, {6, 4, {1, 3}}, {5, 3, {1}},
                        {4, 3, {1}}, {4, 4, {0, 2}}, {7, 3, {1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE("v" + std::to_string(c.version) + " of " + std::to_string(c.count) + ", first missing " +
                 std::to_string(*c.missing.begin()));
    PlacedPool placed(c.version, c.count);
    std::set<std::uint8_t> used;
    bool spread = false;
    for (const auto& [path, file] : placed.files) {
      const std::vector<std::uint8_t> members = placed.members_of(path);
      used.insert(members.begin(), members.end());
      spread = spread || std::set<std::uint8_t>(members.begin(), members.end()).size() > 1;
    }
    // These two asserts guard the test's own premise: if placement put no data on some member, or
    // no file across two members, the cases could not show a partly lost file.
    ASSERT_EQ(used.size(), c.count) << "every member holds data";
    ASSERT_TRUE(spread) << "one file lies on two members";
    placed.lose(c.missing);
    // Taken after lose, so the final comparison covers only what the degraded open itself did to
    // the images.
    const auto before = placed.fingerprints();

    const auto pool = open_degraded_images(c.version, placed.paths);
    EXPECT_FALSE(pool->writable);
    // A std::set iterates in ascending order, so the expected vector is sorted, matching
    // missing_members, which walks pool.members by index.
    EXPECT_EQ(missing_members(*pool), std::vector<std::uint8_t>(c.missing.begin(), c.missing.end()));
    // Every member carries the whole metadata, so the listing and the sizes stay complete even
    // with data members gone.
    EXPECT_EQ(list_files(*pool).size(), placed.files.size());
    LostData expected_lost;
    for (const auto& [path, file] : placed.files) {
      EXPECT_EQ(file_info(*pool, path).size, file.content.size()) << path;
      const std::optional<std::uint8_t> first_missing = placed.first_missing(path, c.missing);
      const std::uint64_t lost = placed.lost_bytes(path, c.missing);
      Bytes read(file.content.size());
      const auto failure = error_of([&, &name = path] { read_file(*pool, name, 0, read); });
      // A file with no byte on a missing member must read back whole, and the lost-data report
      // must count it among the whole files and bytes.
      if (!first_missing) {
        EXPECT_EQ(failure, std::nullopt) << path;
        EXPECT_TRUE(read == file.content) << path;
        expected_lost.whole_files += 1;
        expected_lost.whole_bytes += file.content.size();
        continue;
      }
      // placed.paths is in index order, so the message names the member by the path at its index
      // (the first rule of path_of_missing).
      const std::string member = "member[" + std::to_string(*first_missing) +
                                 "]: " + placed.paths[*first_missing].string();
      EXPECT_EQ(failure, (ThrownError{ErrorCode::IoFailure,
                                      "file data is on a missing member: " + path + " (" + member + ")"}));
      expected_lost.files.push_back({path, file.content.size(), lost});
    }
    // The entries are compared pairwise, so find_lost_data must list the partly lost files in the
    // same order that placed.files iterates.
    const LostData lost = find_lost_data(*pool);
    ASSERT_EQ(lost.files.size(), expected_lost.files.size());
    for (std::size_t k = 0; k < lost.files.size(); ++k) {
      EXPECT_EQ(lost.files[k].path, expected_lost.files[k].path);
      EXPECT_EQ(lost.files[k].size, expected_lost.files[k].size);
      EXPECT_EQ(lost.files[k].lost_bytes, expected_lost.files[k].lost_bytes);
    }
    EXPECT_EQ(lost.whole_files, expected_lost.whole_files);
    EXPECT_EQ(lost.whole_bytes, expected_lost.whole_bytes);
    // The degraded pool has writable false, so even an empty file create is refused with
    // PoolReadOnly.
    EXPECT_EQ(error_of([&] { create_file(*pool, "new", 0); })->code, ErrorCode::PoolReadOnly);
    EXPECT_EQ(placed.fingerprints(), before);
  }
}

TEST(DegradedOpen, PartOfASpreadFileReadsWhereItLiesOnAPresentMember) {
  PlacedPool placed(6, 3);
  const std::vector<std::uint8_t> members = placed.members_of("a");
  // The test expects file "a" to span exactly two distinct members, with its first kMiB on
  // members[0].
  ASSERT_EQ(members.size(), 2u);
  ASSERT_NE(members[0], members[1]);
  placed.lose({members[1]});
  const auto pool = open_degraded_images(6, placed.paths);
  Bytes first(kMiB);
  EXPECT_EQ(read_file(*pool, "a", 0, first), kMiB);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), placed.files["a"].content.begin()));
  Bytes across(2);
  // The two bytes straddle the boundary: byte kMiB-1 is on the present member and byte kMiB on the
  // lost one. The whole read fails instead of returning one byte.
  EXPECT_EQ(error_of([&] { read_file(*pool, "a", kMiB - 1, across); })->code, ErrorCode::IoFailure);
}

TEST(DegradedOpen, AMissingMemberIsNamedByItsPathWhenThePathsTellWhichItWasElseByItsIdentity) {
  PlacedPool placed(6, 3);
  // The identity is read through a complete open while member 1 still exists, because afterwards
  // no image holds it.
  const Identity identity = open_complete(6, placed.paths, PoolAccess::ExclusiveReadOnly)->members[1]->identity;
  std::string hex;
  // Two lowercase hex digits per byte, high nibble first, which gives the "identity " + 32 digits
  // form.
  for (std::uint8_t b : identity) {
    static constexpr char kDigits[] = "0123456789abcdef";
    hex += {kDigits[b >> 4], kDigits[b & 15]};
  }
  placed.lose({1});
  const Paths& p = placed.paths;
  struct Case {
    const char* name;
    Paths given;
    std::string expected;
  };
  // Out of order: positions 0 and 2 hold indices 2 and 0, so position naming fails, and p[1] is
  // the one path that did not open while exactly one member is missing. With only present paths,
  // nothing names it.
  const Case cases[] = {
      {"in index order", {p[0], p[1], p[2]}, p[1].string()},
      {"out of order, the only path missing", {p[2], p[1], p[0]}, p[1].string()},
      {"only the members present", {p[2], p[0]}, "identity " + hex},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pool = open_degraded_images(6, c.given);
    EXPECT_EQ(describe_member(*pool, 1), "member[1]: " + c.expected);
  }
}

TEST(DegradedOpen, ForeignStaleAndAbsentMembersAreRefusedAsACompleteOpenRefusesThem) {
  PlacedPool placed(6, 3);
  const Paths& p = placed.paths;
  // The copy is taken before three more files are created, so its history lags the live members.
  const std::filesystem::path stale = placed.dir / "stale1.img";
  testing::copy_sparse(p[1], stale);
  {
    auto pool = open_complete(6, p, PoolAccess::ReadWrite);
    for (int k = 0; k < 3; ++k) create_file(*pool, "later" + std::to_string(k), 0);
  }
  testing::TempDir other_dir;
  const Paths other = {other_dir / "o0.img", other_dir / "o1.img"};
  format_pool(6, other, testing::kMemberSize);
  // The complete open's message is used as the expected text, so the degraded open is checked to
  // refuse with the same words.
  const std::string different_histories =
      testing::message_of([&] { open_complete(6, {p[0], stale, p[2]}, PoolAccess::ExclusiveReadOnly); });
  ASSERT_FALSE(different_histories.empty());
  // In every case below p[2] is now absent, so it counts as a missing member and not as an error.
  placed.lose({2});
  struct Case {
    const char* name;
    Paths given;
    std::string message;
  };
  const Case cases[] = {
      {"a member of another pool", {p[0], other[1], p[2]}, "members do not match pool manifest"},
      {"a stale copy of a member beside the others", {p[0], stale, p[2]}, different_histories},
      {"a stale copy beside the member itself", {p[0], p[1], stale}, "members do not match pool manifest"},
      {"no member at all", {placed.dir / "x.img", p[2]}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = placed.fingerprints();
    const std::string message = testing::message_of([&] { open_degraded_images(6, c.given); });
    if (c.message.empty()) {
      EXPECT_TRUE(message.starts_with("no member of the pool could be opened: cannot open member image")) << message;
    } else {
      EXPECT_EQ(message, c.message);
    }
    EXPECT_EQ(placed.fingerprints(), before);
  }
  // A version 3 pool is refused before any path is looked at.
  EXPECT_EQ(error_of([&] { open_degraded_images(3, {p[0]}); }),
            (ThrownError{ErrorCode::Unsupported, "degraded open requires a v4 to v7 pool"}));
}

}  // namespace
}  // namespace teskar
