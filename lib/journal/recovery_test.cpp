/*
 * Tests recover_pool through full opens of version 6 pools stored in image files. TestImages
 * formats fresh member images and lets a test write raw bytes or whole checkpoints into one member
 * between opens. create_record and journal_block place records in epoch 0 where a writer would.
 * Each case then either opens the pool and checks how many records were replayed, the next
 * sequence, the journal position and the commit flags, or expects the exact error the open throws.
 * Together the cases cover comparing journal copies, choosing the checkpoint slot and erasing a
 * leftover slot header.
 */
#include "lib/journal/recovery.h"

#include <gtest/gtest.h>

#include "tests/support/pool_bytes.h"

#include <algorithm>
#include <functional>
#include <optional>

#include "lib/core/disk_image.h"
#include "lib/files/namespace_operations.h"
#include "lib/journal/checkpoint.h"
#include "lib/journal/commit.h"
#include "lib/journal/operations.h"
#include "lib/journal/record.h"
#include "lib/layout/format_pool.h"
#include "lib/layout/pool_open.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thrown_error.h"
#include "tests/support/unlocked_image.h"

namespace teskar {
namespace {

using testing::error_of;
using testing::ThrownError;

constexpr std::uint64_t kMemberSize = 384ull << 20;
constexpr std::uint64_t kTime = 133'000'000'000'000'000;
// The offset where epoch 0's journal starts; journal_block steps from here in whole 4096-byte
// blocks, since version 6 records fill one block each.
constexpr std::uint64_t kEpoch0 = 0x2000;

const PoolGeometry& v6() { return geometry_for_version(6); }

bool all_zero(const Bytes& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// A v6 pool formatted on sparse images in a temporary folder, whose member
// images the tests read and change directly between opens.
class TestImages {
 public:
  void format(std::size_t members) {
    for (std::size_t i = 0; i < members; ++i) paths_.push_back(dir_ / ("m" + std::to_string(i) + ".img"));
    format_pool(6, paths_, kMemberSize);
  }

  std::unique_ptr<Pool> open(PoolAccess access = PoolAccess::ReadWrite) { return open_v6_images(paths_, access); }

  Bytes read(std::size_t member, std::uint64_t offset, std::size_t length) {
    return testing::read_bytes(paths_[member], offset, length);
  }

  void write(std::size_t member, std::uint64_t offset, ConstByteSpan bytes) {
    testing::write_bytes(paths_[member], offset, bytes);
  }

  std::optional<Checkpoint> read_slot(std::size_t member, std::uint32_t slot) {
    // Reads one member's slot directly through its image, without opening a pool.
    PoolMember m(std::make_unique<testing::UnlockedImage>(paths_[member]), Hooks::Disabled);
    return read_checkpoint_slot(m, slot, v6());
  }

  void write_slot(std::size_t member, std::uint32_t slot, const Checkpoint& checkpoint) {
    PoolMember m(std::make_unique<testing::UnlockedImage>(paths_[member]), Hooks::Disabled);
    write_checkpoint_slot(m, slot, checkpoint, v6());
  }

  Bytes slot_header(std::size_t member, std::uint32_t slot) { return read(member, checkpoint_slot_offset(slot), 4096); }

  // Writes checkpoints until the pool's generation is `generation`.
  void checkpoint_up_to(std::uint64_t generation) {
    // Holds the pool lock while checkpointing; the loop ends only because each write_checkpoint
    // raises the generation.
    auto pool = open();
    std::lock_guard guard(pool->lock);
    while (pool->generation < generation) write_checkpoint(*pool);
  }

 private:
  testing::TempDir dir_;
  std::vector<std::filesystem::path> paths_;
};

// Record `index` of epoch 0 (sequence index + 1) creating file `name`.
Bytes create_record(std::uint64_t index, const std::string& name) {
  // Record at index k carries sequence k + 1, so index 0 is sequence 1 and a pool replaying n
  // records ends with next_sequence n + 1.
  return encode_record(index + 1, encode_create_operation({name, 255, 0, 0x80, kTime}, 6), v6());
}

// For example, index 3 lands at 0x2000 + 3 × 4096 = 0x5000.
std::uint64_t journal_block(std::uint64_t index) { return kEpoch0 + index * 4096; }

struct JournalCase {
  const char* name;
  // Written identically to every member, named f0, f1 and so on.
  std::size_t common;                // records f0, f1, ... on every member
  // One entry per member; its size also sets how many members are formatted.
  std::vector<std::size_t> extra;    // per member: records x5, x6, ... after them
  // Receives a writer into a member image and damages the journal before the open.
  std::function<void(std::function<void(std::size_t, std::uint64_t, ConstByteSpan)>)> damage;
  std::optional<ThrownError> error;
  // When true, the open must also leave the pool read-only.
  bool incomplete = false;           // when the open succeeds
  // Set when a torn block makes fewer records than `common` replay.
  std::optional<std::size_t> replayed = std::nullopt;  // records replayed, when not `common`
};

TEST(Recovery, JournalCopiesAreComparedRecordByRecord) {
  const auto corrupted = [](const char* m) { return ThrownError{ErrorCode::Corrupted, m}; };
  const auto none = [](auto) {};
  // Traces: with 5, 5 and 6 records the minimum is 5 and the maximum 6, so 5 replay and the commit
  // is incomplete. With 5, 7 and 5 the spread is 2, so the histories differ. Damaging block 2 on a
  // member that still has later records is a gap after sequence 2. Zeroing block 0 leaves no
  // record before it, hence 0. A torn block at index 4 on one member leaves it 4 records against 5
  // elsewhere, a spread of 1, so it counts as a cut-off commit and 4 replay. With 1, 1 and 0 extra
  // records and block 4 torn on the last member, the spread is 2, so the damage is reported.
  const JournalCase cases[] = {
      {"empty epoch", 0, {0, 0, 0}, none, std::nullopt},
      {"5, 5, 5", 5, {0, 0, 0}, none, std::nullopt},
      {"5, 5, 6", 5, {0, 0, 1}, none, std::nullopt, true},
      {"6, 5, 5", 5, {1, 0, 0}, none, std::nullopt, true},
      {"5, 7, 5", 5, {0, 2, 0}, none, corrupted("v4 journal copies have different histories")},
      {"6, 6, 6 with the fourth record differing on one member", 6, {0, 0, 0},
       [](auto put) { put(1, journal_block(3), create_record(3, "other")); },
       corrupted("v4 journal copies disagree")},
      // Records go on after the lost block: reading the journal as ending
      // there would drop them.
      {"a damaged shared record on one member", 5, {0, 0, 0},
       [](auto put) { put(2, journal_block(2) + 30, Bytes{0x55}); },
       corrupted("journal has a gap after record 2")},
      {"a zeroed shared record on every member", 5, {0, 0, 0},
       [](auto put) {
         for (std::size_t m = 0; m < 3; ++m) put(m, journal_block(1), Bytes(4096, 0));
       },
       corrupted("journal has a gap after record 1")},
      {"the first record zeroed on every member", 5, {0, 0, 0},
       [](auto put) {
         for (std::size_t m = 0; m < 3; ++m) put(m, journal_block(0), Bytes(4096, 0));
       },
       corrupted("journal has a gap after record 0")},
      // Where the common records end, a block failing its checks with
      // nothing after it is the last commit cut off while being written.
      {"the last shared record torn on one member", 5, {0, 0, 0},
       [](auto put) { put(0, journal_block(4) + 30, Bytes{0x55}); }, std::nullopt, true, 4},
      {"a torn end marker after the shared records on one member", 5, {0, 0, 0},
       [](auto put) { put(1, journal_block(5), Bytes(4096, 0x55)); }, std::nullopt, true, 5},
      {"the extra record torn on one member, whole on another", 5, {0, 1, 1},
       [](auto put) { put(2, journal_block(5) + 100, Bytes{0x55}); }, std::nullopt, true, 5},
      {"the last record torn on every member", 5, {1, 1, 1},
       [](auto put) {
         for (std::size_t m = 0; m < 3; ++m) put(m, journal_block(5) + 100, Bytes{0x55});
       },
       std::nullopt, true, 5},
      {"a torn block after a member's extra record", 5, {1, 0, 0},
       [](auto put) { put(0, journal_block(6), Bytes(4096, 0x55)); },
       corrupted("v4 journal contains a damaged record")},
      {"a torn block two records behind the others", 5, {1, 1, 0},
       [](auto put) { put(2, journal_block(4) + 30, Bytes{0x55}); },
       corrupted("v4 journal contains a damaged record")},
  };
  // A fresh fixture per case keeps one case's writes out of the next.
  for (const JournalCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestImages fixture;  // a fresh pool per case
    fixture.format(c.extra.size());
    for (std::size_t m = 0; m < c.extra.size(); ++m) {
      for (std::size_t k = 0; k < c.common; ++k) fixture.write(m, journal_block(k), create_record(k, "f" + std::to_string(k)));
      for (std::size_t k = c.common; k < c.common + c.extra[m]; ++k) {
        fixture.write(m, journal_block(k), create_record(k, "x" + std::to_string(k)));
      }
    }
    c.damage([&](std::size_t m, std::uint64_t offset, ConstByteSpan bytes) { fixture.write(m, offset, bytes); });

    std::unique_ptr<Pool> pool;
    // A case that expects no error needs the open to succeed.
    EXPECT_EQ(error_of([&] { pool = fixture.open(); }), c.error);
    if (c.error) continue;
    const std::size_t replayed = c.replayed.value_or(c.common);
    EXPECT_EQ(pool->files.size(), replayed);
    // The first record past the common ones must never be replayed, whichever members hold it.
    EXPECT_FALSE(pool->files.contains("x" + std::to_string(c.common)));
    EXPECT_EQ(pool->next_sequence, 1 + replayed);
    // The journal position is the block after the last replayed record.
    EXPECT_EQ(pool->journal_position, journal_block(replayed));
    EXPECT_EQ(pool->incomplete_final_commit, c.incomplete);
    // A pool is writable exactly when its final commit is complete.
    EXPECT_EQ(pool->writable, !c.incomplete);
  }
}

TEST(Recovery, IncompleteFinalCommitRefusesCommitsAndWritesNothing) {
  TestImages images;
  images.format(3);
  // Member 2 alone gets a sixth record, so the copies differ by one and the open marks the final
  // commit incomplete.
  for (std::size_t m = 0; m < 3; ++m) {
    for (std::size_t k = 0; k < 5; ++k) images.write(m, journal_block(k), create_record(k, "f" + std::to_string(k)));
  }
  images.write(2, journal_block(5), create_record(5, "x5"));
  auto pool = images.open();
  ASSERT_TRUE(pool->incomplete_final_commit);
  // The block where a new record would go; it must be unchanged after the refused create.
  const Bytes before = images.read(0, journal_block(5), 4096);

  EXPECT_EQ(error_of([&] { create_file(*pool, "new", 0); }),
            (ThrownError{ErrorCode::PoolReadOnly, "pool is read-only after journal divergence or a failed write"}));
  // A refused commit consumes no sequence number, so it stays at 6, after the 5 replayed records.
  EXPECT_EQ(pool->next_sequence, 6u);
  EXPECT_EQ(images.read(0, journal_block(5), 4096), before);
  EXPECT_FALSE(pool->files.contains("new"));
}

TEST(Recovery, NewerSlotMissingOnOneMemberSelectsTheOlderAndOnlyAWritableOpenErasesIt) {
  TestImages images;
  images.format(3);
  images.checkpoint_up_to(3);  // slot 0: generation 3 everywhere
  Checkpoint newer = *images.read_slot(0, 0);
  ASSERT_EQ(newer.generation, 3u);
  newer.generation = 4;
  newer.epoch = 1;
  // Generation 4 reaches two of three members, so slot 1 is not common and slot 0's generation 3
  // is chosen.
  images.write_slot(0, 1, newer);  // generation 4 reached members 0 and 1 only
  images.write_slot(1, 1, newer);

  // A read-only open chooses the older checkpoint but leaves the stray slot 1 headers in place.
  EXPECT_EQ(images.open(PoolAccess::ExclusiveReadOnly)->generation, 3u);
  EXPECT_FALSE(all_zero(images.slot_header(0, 1)));
  EXPECT_FALSE(all_zero(images.slot_header(1, 1)));

  // A writable open erases slot 1 on every member: with generation 3 odd, slot 1 is the unused
  // slot.
  auto pool = images.open();
  EXPECT_EQ(pool->generation, 3u);
  EXPECT_EQ(pool->epoch, 0);
  EXPECT_TRUE(pool->writable);
  for (std::size_t m = 0; m < 3; ++m) {
    EXPECT_TRUE(all_zero(images.slot_header(m, 1))) << m;
    EXPECT_EQ(images.read_slot(m, 0)->generation, 3u) << m;
  }
}

TEST(Recovery, OfTwoCommonSlotsTheHigherGenerationWinsAndTheOtherIsErased) {
  // With older 5, the newer generation 6 goes to slot 1 and epoch 1; with older 6, generation 7
  // goes to slot 0 and epoch 0.
  for (const std::uint64_t older : {5u, 6u}) {  // the newer one in slot 1, then in slot 0
    SCOPED_TRACE(older);
    TestImages fixture;
    fixture.format(2);
    fixture.checkpoint_up_to(older);
    const std::uint32_t old_slot = older % 2 == 1 ? 0 : 1;
    std::vector<Bytes> saved;
    for (std::size_t m = 0; m < 2; ++m) saved.push_back(fixture.slot_header(m, old_slot));
    // One more checkpoint erases the older slot; restoring the saved headers then leaves two valid
    // common slots on both members.
    fixture.checkpoint_up_to(older + 1);  // a crash before the old header was erased leaves it set:
    for (std::size_t m = 0; m < 2; ++m) fixture.write(m, checkpoint_slot_offset(old_slot), saved[m]);
    ASSERT_EQ(fixture.read_slot(1, old_slot)->generation, older);

    auto pool = fixture.open();
    EXPECT_EQ(pool->generation, older + 1);
    EXPECT_EQ(pool->epoch, 1 - old_slot);
    for (std::size_t m = 0; m < 2; ++m) EXPECT_TRUE(all_zero(fixture.slot_header(m, old_slot))) << m;
  }
}

TEST(Recovery, ASlotIsCommonOnlyWhenEveryMemberHoldsTheSameCheckpoint) {
  struct Case {
    const char* name;
    std::function<void(Checkpoint&)> member1_change;  // to the generation 2 written into slot 1
    std::uint64_t selected;
  };
  // Any difference in member 1's copy makes slot 1 not common, so the formatted checkpoint in slot
  // 0, generation 1, is chosen instead.
  const Case cases[] = {
      {"identical everywhere", [](Checkpoint&) {}, 2},
      {"one payload byte differs", [](Checkpoint& c) { c.payload[33] ^= 1; }, 1},
      {"next sequence differs", [](Checkpoint& c) { c.next_sequence += 1; }, 1},
      {"payload one byte longer", [](Checkpoint& c) { c.payload.push_back(0); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestImages fixture;
    fixture.format(3);
    Checkpoint second = *fixture.read_slot(0, 0);
    second.generation = 2;
    second.epoch = 1;
    for (std::size_t m = 0; m < 3; ++m) {
      Checkpoint copy = second;
      if (m == 1) c.member1_change(copy);
      fixture.write_slot(m, 1, copy);
    }
    EXPECT_EQ(fixture.open()->generation, c.selected);
  }
}

TEST(Recovery, NoCommonSlotFailsTheOpen) {
  TestImages images;
  images.format(2);
  // Changing one byte in the only written slot makes member 1's checkpoint invalid, so neither
  // slot is valid on both members.
  images.write(1, checkpoint_slot_offset(0) + 100, Bytes{1});  // breaks member 1's only checkpoint
  EXPECT_EQ(error_of([&] { images.open(); }), (ThrownError{ErrorCode::Corrupted, "v4 has no common valid checkpoint"}));
}

}  // namespace
}  // namespace teskar
