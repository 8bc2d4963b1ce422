/*
 * Exercises the opening of version 1 to 3 pools through LegacyImages, which builds fresh member
 * images, opens them and appends raw journal records to one member. The tests cover fresh pools,
 * journals that differ between members, damaged and lost records, members given out of order,
 * refused member sets and damaged headers or sizes. Each test writes with a pool held in an inner
 * scope, so that pool is closed before the image bytes are changed and the images are opened
 * again.
 */
#include "lib/journal/legacy_open.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "lib/core/disk_image.h"
#include "lib/files/file_io.h"
#include "lib/files/namespace_operations.h"
#include "lib/files/queries.h"
#include "lib/journal/operations.h"
#include "lib/journal/record.h"
#include "lib/journal/testing/legacy_images.h"
#include "lib/layout/legacy_format.h"
#include "tests/support/pool_bytes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thrown_error.h"

namespace teskar {
namespace {

using Paths = std::vector<std::filesystem::path>;
using testing::error_of;
using testing::ThrownError;

// The size cases below resize images relative to 256 * MiB.
constexpr std::uint64_t MiB = 1 << 20;

using testing::LegacyImages;

// The path of each entry list_files reports, in its order; the tests compare against ordered
// vectors, so that order matters.
std::vector<std::string> names(const Pool& pool) {
  std::vector<std::string> out;
  for (const FileInfo& info : list_files(pool)) out.push_back(info.path);
  return out;
}

// Versions 1 and 2 take exactly two members, so only version 3 is built with three. A
// journal_position of 8192 with next_sequence 1 means nothing was replayed and the first commit
// goes at the start of the journal area.
TEST(LegacyOpen, FreshPoolsOpenEmptyAndWritable) {
  for (std::uint32_t version : {1u, 2u, 3u}) {
    const LegacyImages images(version, version == 3 ? 3 : 2);
    const auto pool = images.open();
    EXPECT_EQ(pool->version(), version);
    EXPECT_TRUE(pool->writable);
    EXPECT_FALSE(pool->incomplete_final_commit);
    EXPECT_FALSE(pool->members[0]->hooks_enabled());
    EXPECT_TRUE(names(*pool).empty());
    EXPECT_EQ(pool->journal_position, 8192u);
    EXPECT_EQ(pool->next_sequence, 1u);
  }
}

// The last member gets one well-formed record past the two commits every member shares. The copies
// then diverge, so the flag is set and the pool opens at the shared state (a, b), while the extra
// record is never applied. Only version 1 stays writable.
TEST(LegacyOpen, OneExtraRecordOnOneMember) {
  struct Case {
    std::uint32_t version;
    std::size_t members;
    bool writable_after;
  };
  for (const Case c : {Case{3, 3, false}, Case{2, 2, false}, Case{1, 2, true}}) {
    SCOPED_TRACE(c.version);
    const LegacyImages images(c.version, c.members);
    std::uint64_t position = 0, sequence = 0;
    {
      const auto pool = images.open();
      create_file(*pool, "a", 0);
      create_file(*pool, "b", 0);
      position = pool->journal_position;
      sequence = pool->next_sequence;
    }
    // The position and sequence read after "b" are where the next commit would have gone, so the
    // extra record directly follows the common records.
    images.append_records(c.members - 1, position, sequence, {images.create_payload("extra")});
    auto pool = images.open();
    EXPECT_EQ(pool->writable, c.writable_after);
    EXPECT_TRUE(has_incomplete_final_commit(*pool));
    EXPECT_EQ(names(*pool), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(pool->journal_position, position);
    EXPECT_EQ(pool->next_sequence, sequence);
    if (c.writable_after) {
      // The next commit lands where the extra record lay, on every member.
      create_file(*pool, "c", 0);
      pool.reset();
      const auto again = images.open();
      EXPECT_FALSE(has_incomplete_final_commit(*again));
      EXPECT_EQ(names(*again), (std::vector<std::string>{"a", "b", "c"}));
    } else {
      // Versions 2 and 3 refuse the write after divergence.
      EXPECT_EQ(error_of([&] { create_file(*pool, "c", 0); }),
                (ThrownError{ErrorCode::PoolReadOnly, "pool is read-only after journal divergence or a failed write"}));
    }
  }
}

// positions[i] is where record i starts. Sequences start at 1, so the record at position k carries
// sequence k + 1. Because the comparison stops at the first differing position, the matching
// records after k are not replayed either: k = 0 gives an empty pool, and k = 3 gives f0 to f2.
TEST(LegacyOpen, DivergentRecordAtPositionKReplaysExactlyKRecords) {
  for (std::uint64_t k : {0u, 1u, 3u}) {
    SCOPED_TRACE(k);
    const LegacyImages images(3, 2);
    std::vector<std::uint64_t> positions;
    {
      const auto pool = images.open();
      for (const char* name : {"f0", "f1", "f2", "f3", "f4"}) {
        positions.push_back(pool->journal_position);
        create_file(*pool, name, 0);
      }
    }
    // Member 1 holds a different, well-formed record at position k, and the
    // same records as the others after it.
    std::vector<Bytes> diverged{images.create_payload("other")};
    // The later records are rewritten identically, so only position k differs between the members.
    for (std::uint64_t i = k + 1; i < 5; ++i) diverged.push_back(images.create_payload("f" + std::to_string(i)));
    images.append_records(1, positions[k], k + 1, diverged);
    const auto pool = images.open();
    EXPECT_EQ(names(*pool).size(), k);
    EXPECT_TRUE(pool->incomplete_final_commit);
    EXPECT_FALSE(pool->writable);
  }
}

// Each create record here fills one 4096-byte unit, so 8192 + 2 * 4096 + 25 lies 25 bytes into the
// third record ("f2") on member 0. That scan stops damaged with two records; those two are
// replayed and the pool becomes read-only. No record follows the damaged one, so this is not a
// gap.
TEST(LegacyOpen, DamagedFinalRecordEndsTheCommonRecords) {
  const LegacyImages images(3, 2);
  {
    const auto pool = images.open();
    for (const char* name : {"f0", "f1", "f2"}) create_file(*pool, name, 0);
  }
  testing::change_bytes(images.paths[0], 8192 + 2 * 4096 + 25, 1, [](Bytes& b) { b[0] ^= 0x40; });
  const auto pool = images.open();
  EXPECT_EQ(names(*pool), (std::vector<std::string>{"f0", "f1"}));
  EXPECT_TRUE(pool->incomplete_final_commit);
  EXPECT_FALSE(pool->writable);
}

// Records go on after a lost block: reading the journal as ending there
// would open the pool at an older state, and the next write would overwrite
// the later records for good.
TEST(LegacyOpen, JournalThatGoesOnAfterALostBlockIsRefused) {
  // Record 1 ("f1") is lost while records 2 and 3 still follow it, so every case must be refused
  // rather than opened at the state after f0.
  struct Case {
    const char* what;
    std::vector<std::size_t> members;  // whose record 1 is lost
    bool zeroed;                       // else a flipped byte
  };
  const Case cases[] = {{"zeroed on every member", {0, 1, 2}, true},
                        {"damaged on one member", {1}, false},
                        {"zeroed on one member", {2}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const LegacyImages images(3, 3);
    {
      const auto pool = images.open();
      for (const char* name : {"f0", "f1", "f2", "f3"}) create_file(*pool, name, 0);
    }
    for (std::size_t m : c.members) {
      if (c.zeroed) {
        // Zeroes the whole 4096-byte unit of record 1.
        testing::write_bytes(images.paths[m], 8192 + 4096, Bytes(4096, 0));
      } else {
        // Flips one byte 25 bytes into record 1, the same place the damaged-final-record test
        // changes in record 2.
        testing::change_bytes(images.paths[m], 8192 + 4096 + 25, 1, [](Bytes& b) { b[0] ^= 0x40; });
      }
    }
    // The error is the same whether the block is zeroed or damaged, and whether one member or all
    // are affected.
    EXPECT_EQ(error_of([&] { images.open(); }),
              (ThrownError{ErrorCode::Corrupted, "journal has a gap after record 1"}));
  }
}

// Paths given reversed (v1) or rotated (v3) still come out with members[i] holding index i.
TEST(LegacyOpen, MembersInAnyOrderArePlacedByIndex) {
  const LegacyImages v1(1, 2);
  const auto pool = open_v1_images(v1.paths[1], v1.paths[0]);
  EXPECT_EQ(pool->members[0]->index, 0);
  EXPECT_EQ(pool->members[1]->index, 1);
  const LegacyImages v3(3, 3);
  const auto pool3 = open_v3_images({v3.paths[2], v3.paths[0], v3.paths[1]});
  for (std::uint8_t i = 0; i < 3; ++i) EXPECT_EQ(pool3->members[i]->index, i);
}

TEST(LegacyOpen, Refusals) {
  const LegacyImages v2(2, 2);
  const LegacyImages v3(3, 3);
  // The hard link gives a second spelling of one file, which the file-identity check catches even
  // though the path strings differ.
  std::filesystem::create_hard_link(v2.paths[0], v2.paths[0].string() + ".link");
  const ThrownError twice{ErrorCode::Unsupported, "pool members must be different images"};
  const ThrownError mismatch{ErrorCode::Corrupted, "members do not match pool manifest"};
  struct Case {
    const char* what;
    std::function<void()> open;
    ThrownError expected;
  };
  const Case cases[] = {
      {"v2 same path twice", [&] { open_v2_images(v2.paths[0], v2.paths[0]); }, twice},
      {"v2 through a hard link", [&] { open_v2_images(v2.paths[0], v2.paths[0].string() + ".link"); }, twice},
      {"v2 opened as v1",
       [&] { open_v1_images(v2.paths[0], v2.paths[1]); },
       {ErrorCode::Corrupted, "member has no valid pool header"}},
      {"v3 one member",
       [&] { open_v3_images({v3.paths[0]}); },
       {ErrorCode::Unsupported, "v3 requires 2 to 16 members"}},
      {"v3 two of three members",
       [&] {
         // Two paths pass the 2-to-16 count check, but they do not match the three-member
         // manifest.
         open_v3_images({v3.paths[0], v3.paths[1]});
       },
       mismatch},
      {"v3 member of a v2 pool",
       [&] {
         // A version 2 member has no header that is valid for a version 3 open.
         open_v3_images({v3.paths[0], v3.paths[1], v2.paths[1]});
       },
       {ErrorCode::Corrupted, "member has no valid pool header"}},
      {"v2 given three devices",
       [&] {
         // Three devices go straight to open_legacy_pool, past the pair-only v2 entry point, so
         // assemble_members must reject the count.
         std::vector<std::unique_ptr<MemberDevice>> devices;
         for (const auto& p : {v2.paths[0], v2.paths[1], v3.paths[0]}) {
           devices.push_back(std::make_unique<DiskImage>(p, ImageMode::ReadWrite));
         }
         open_legacy_pool(2, std::move(devices));
       },
       {ErrorCode::Unsupported, "invalid member count"}},
  };
  // error_of gives the code and message thrown, and the cases are compared against those.
  for (const Case& c : cases) EXPECT_EQ(error_of(c.open), c.expected) << c.what;
}

// An empty message means the open must succeed; otherwise the thrown message must start with it,
// which allows detail after it.
TEST(LegacyOpen, DamagedMembers) {
  struct Case {
    const char* what;
    std::uint32_t version;
    std::function<void(const Paths&)> damage;
    std::string message;  // "" = opens
  };
  const Case cases[] = {
      {"v1 header copy 0 flipped", 1,
       [](const Paths& p) { testing::change_bytes(p[0], 20, 1, [](Bytes& b) { b[0] ^= 1; }); }, ""},
      {"v1 bytes after the checksummed part", 1,
       [](const Paths& p) {
         // Byte 70 is changed in both header copies (at 0 and at 4096). The open still succeeds,
         // so for version 1 that byte lies outside the checked part. The case above shows that one
         // damaged copy alone is tolerated.
         testing::change_bytes(p[0], 70, 1, [](Bytes& b) { b[0] ^= 1; });
         testing::change_bytes(p[0], 4096 + 70, 1, [](Bytes& b) { b[0] ^= 1; });
       },
       ""},
      {"v3 both header copies flipped", 3,
       [](const Paths& p) {
         // For version 3, byte 100 is inside the checked part, and with both copies damaged no
         // header remains.
         testing::change_bytes(p[1], 100, 1, [](Bytes& b) { b[0] ^= 1; });
         testing::change_bytes(p[1], 4096 + 100, 1, [](Bytes& b) { b[0] ^= 1; });
       },
       "member has no valid pool header"},
      {"v2 image truncated", 2, [](const Paths& p) { std::filesystem::resize_file(p[1], 256 * MiB - 4096); },
       "member size does not match header"},
      {"v3 image grown", 3, [](const Paths& p) { std::filesystem::resize_file(p[0], 256 * MiB + 1); },
       "member size does not match header"},
      {"v1 image truncated into its journal", 1, [](const Paths& p) { std::filesystem::resize_file(p[0], 10000); },
       "member size does not match header"},
  };
  for (const Case& c : cases) {
    // Every case builds two members, which a version 3 pool also accepts.
    const LegacyImages images(c.version, 2);
    c.damage(images.paths);
    // The v1 case truncated to 10000 bytes cuts into the journal at 8192, yet it is reported as a
    // size mismatch.
    const std::string message = testing::message_of([&] { images.open(); });
    EXPECT_TRUE(c.message.empty() ? message.empty() : message.starts_with(c.message)) << c.what << ": " << message;
  }
}

}  // namespace
}  // namespace teskar
