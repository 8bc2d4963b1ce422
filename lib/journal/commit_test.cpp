/*
 * Tests commit_operation on v6 pools whose members are sparse image files opened over devices that
 * log every write and flush into one shared list. expect_steps compares that list with expected
 * steps: members may interleave within a step, but each member keeps its own order and no step
 * starts before the previous one has finished. After a commit, tests check the bytes on the
 * images, the pool's position, sequence, generation and files, and often reopen the images to see
 * what recovery makes of them. Failures are injected through fail_writes, a cleared writable flag,
 * or a payload that cannot be applied.
 */
#include "lib/journal/commit.h"

#include <gtest/gtest.h>

#include "tests/support/pool_bytes.h"

#include <stdlib.h>

#include <algorithm>
#include <mutex>
#include <ostream>

#include "lib/core/disk_image.h"
#include "lib/files/file_io.h"
#include "lib/files/namespace_operations.h"
#include "lib/files/testing/pool_builder.h"
#include "lib/journal/checkpoint.h"
#include "lib/journal/operations.h"
#include "lib/journal/record.h"
#include "lib/journal/recovery.h"
#include "lib/journal/write_operation.h"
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
// Start of journal epoch 0. kEpoch1 - kEpoch0 is 0x2000000 bytes, or 8192 blocks of 4096, so the
// last block of epoch 0 is kEpoch1 - 4096.
constexpr std::uint64_t kEpoch0 = 0x2000;
constexpr std::uint64_t kEpoch1 = 0x2002000;
// Checkpoint slots: the epoch test expects the new checkpoint's header at kSlot1 with its payload
// from kSlot1 + 4096, and slot 0's header block at kSlot0 to be zeroed.
constexpr std::uint64_t kSlot0 = 0x4002000;
constexpr std::uint64_t kSlot1 = 0xA001000;

const PoolGeometry& v6() { return geometry_for_version(6); }

// One write or flush that reached a member's device.
struct DeviceOp {
  std::size_t member;
  char kind;  // 'w' write, 'f' flush
  // A flush keeps offset and length at zero, so flush_op(m) compares equal to every flush that
  // member m logs.
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const DeviceOp&) const = default;
};

void PrintTo(const DeviceOp& op, std::ostream* os) {
  *os << "m" << op.member << " " << op.kind << " 0x" << std::hex << op.offset << " " << std::dec << op.length;
}

using DeviceLog = std::vector<DeviceOp>;

// `log` ordered by member, each member's operations in the order they came.
DeviceLog by_member(DeviceLog log) {
  // A stable sort removes only the interleaving between members. Two logs therefore compare equal
  // when each member did the same operations in the same order.
  std::stable_sort(log.begin(), log.end(), [](const DeviceOp& a, const DeviceOp& b) { return a.member < b.member; });
  return log;
}

// `log` holds `steps` one after another: the members of a step may
// interleave, but each member's operations keep their order, and every
// operation of a step comes after every operation of the step before.
void expect_steps(const DeviceLog& log, const std::vector<DeviceLog>& steps) {
  std::size_t start = 0;
  for (std::size_t s = 0; s < steps.size(); ++s) {
    ASSERT_LE(start + steps[s].size(), log.size()) << "step " << s;
    // Step s takes the next steps[s].size() entries of the log. For example, the step {m0 w, m0 f,
    // m1 w, m1 f} matches the log m1 w, m0 w, m0 f, m1 f, but not one where m0's flush comes
    // before its write.
    const DeviceLog taken(log.begin() + static_cast<std::ptrdiff_t>(start),
                          log.begin() + static_cast<std::ptrdiff_t>(start + steps[s].size()));
    EXPECT_EQ(by_member(taken), by_member(steps[s])) << "step " << s;
    start += steps[s].size();
  }
  // Catches operations logged after the last expected step.
  EXPECT_EQ(start, log.size());
}

DeviceOp write_op(std::size_t member, std::uint64_t offset, std::uint64_t length = 4096) {
  return {member, 'w', offset, length};
}
DeviceOp flush_op(std::size_t member) { return {member, 'f'}; }

// A member image whose writes and flushes are logged in one list shared by
// all members of a pool, in the order they reach the devices; `fail_writes`
// makes every later write fail.
class LoggingDevice final : public MemberDevice {
 public:
  // The log and its mutex are held by reference and belong to LoggedPool, which outlives every
  // device it opens.
  LoggingDevice(const std::filesystem::path& path, std::size_t member, DeviceLog& log, std::mutex& log_mutex)
      : image_(path, ImageMode::ReadWrite), member_(member), log_(log), log_mutex_(log_mutex) {}

  std::uint64_t size() override { return image_.size(); }
  std::uint64_t read(std::uint64_t offset, void* buffer, std::uint64_t length) override {
    return image_.read(offset, buffer, length);
  }
  std::uint64_t write(std::uint64_t offset, const void* buffer, std::uint64_t length) override {
    // The throw comes before append and the image write, so a refused write leaves no log entry
    // and no bytes on the image; flushes still go through.
    if (fail_writes) throw Error(ErrorCode::IoFailure, "member image write failed");
    append(write_op(member_, offset, length));
    return image_.write(offset, buffer, length);
  }
  void flush() override {
    append(flush_op(member_));
    image_.flush();
  }

  bool fail_writes = false;

 private:
  void append(const DeviceOp& op) {
    // Members are written concurrently on the pool's workers, so the shared log needs a lock.
    std::lock_guard lock(log_mutex_);
    log_.push_back(op);
  }

  DiskImage image_;
  std::size_t member_;
  DeviceLog& log_;
  std::mutex& log_mutex_;
};

// A v6 pool formatted on sparse images and opened over logging devices.
class LoggedPool {
 public:
  explicit LoggedPool(std::size_t members) {
    for (std::size_t i = 0; i < members; ++i) paths.push_back(dir_ / ("m" + std::to_string(i) + ".img"));
    format_pool(6, paths, kMemberSize);
  }

  // Opens the pool the way the library's open does, with every member's
  // device logging into `log` (cleared once recovery is done).
  std::unique_ptr<Pool> open() {
    auto pool = std::make_unique<Pool>(v6());
    std::vector<std::unique_ptr<PoolMember>> supplied;
    // The previous pointers refer to devices owned by the pool that was opened earlier, so they
    // are dropped.
    devices.clear();
    for (std::size_t i = 0; i < paths.size(); ++i) {
      auto device = std::make_unique<LoggingDevice>(paths[i], i, log, log_mutex);
      devices.push_back(device.get());
      supplied.push_back(std::make_unique<PoolMember>(std::move(device), Hooks::Disabled));
    }
    assemble_members(*pool, std::move(supplied));
    recover_pool(*pool);
    // Clearing after recovery leaves only the device operations of the calls made by the test.
    log.clear();
    return pool;
  }

  Bytes read(std::size_t member, std::uint64_t offset, std::size_t length) {
    return testing::read_bytes(paths[member], offset, length);
  }

  void write(std::size_t member, std::uint64_t offset, ConstByteSpan bytes) {
    testing::write_bytes(paths[member], offset, bytes);
  }

  std::optional<Checkpoint> read_slot(std::size_t member, std::uint32_t slot) {
    // Reads the slot through a separate member on the image file, independently of the open pool.
    PoolMember m(std::make_unique<testing::UnlockedImage>(paths[member]), Hooks::Disabled);
    return read_checkpoint_slot(m, slot, v6());
  }

 private:
  testing::TempDir dir_;  // first: removed last

 public:
  std::vector<std::filesystem::path> paths;
  std::mutex log_mutex;
  DeviceLog log;  // read it only between operations
  std::vector<LoggingDevice*> devices;  // owned by the open pool
};

Bytes create_payload(const std::string& path) { return encode_create_operation({path, 255, 0, 0x80, kTime}, 6); }

// Takes the pool's mutex, which the commit interface requires its callers to hold.
void commit(Pool& pool, ConstByteSpan payload) {
  std::lock_guard guard(pool.lock);
  commit_operation(pool, payload);
}

const ThrownError kReadOnly{ErrorCode::PoolReadOnly, "pool is read-only after journal divergence or a failed write"};

TEST(Commit, WritesRecordAndEndMarkerToEveryMemberAtOnceThenApplies) {
  LoggedPool images(3);
  // Filling the block after the first record with 0xAA means the all-zero block read back later
  // can only have come from the commit's end-marker write.
  for (std::size_t m = 0; m < 3; ++m) images.write(m, kEpoch0 + 4096, Bytes(4096, 0xAA));
  auto pool = images.open();
  const Bytes payload = create_payload("a");
  commit(*pool, payload);

  DeviceLog expected;
  for (std::size_t m = 0; m < 3; ++m) {
    expected.insert(expected.end(), {write_op(m, kEpoch0), write_op(m, kEpoch0 + 4096), flush_op(m)});
  }
  expect_steps(images.log, {expected});
  for (std::size_t m = 0; m < 3; ++m) {
    EXPECT_EQ(images.read(m, kEpoch0, 4096), encode_record(1, payload, v6())) << m;
    EXPECT_EQ(images.read(m, kEpoch0 + 4096, 4096), Bytes(4096, 0)) << m;
  }
  // The position stops on the end marker's block, one block past the record, so the next record
  // overwrites the marker.
  EXPECT_EQ(pool->journal_position, kEpoch0 + 4096);
  EXPECT_EQ(pool->next_sequence, 2u);
  EXPECT_TRUE(pool->files.contains("a"));
}

TEST(Commit, RecordAfterTheLastOfAnEpochGoesFirstIntoANewCheckpointsEpoch) {
  LoggedPool images(2);
  auto pool = images.open();
  ASSERT_EQ(pool->generation, 1u);
  // As if 8190 records had been committed since the checkpoint (next sequence 1).
  pool->next_sequence = 8191;
  pool->journal_position = kEpoch0 + 8190 * 4096;
  commit(*pool, create_payload("last"));  // record 8191 still fits with its end marker
  // The same operations on every member, as one step.
  auto on_every_member = [](auto ops_of) {
    DeviceLog step;
    for (std::size_t m = 0; m < 2; ++m) {
      const DeviceLog ops = ops_of(m);
      step.insert(step.end(), ops.begin(), ops.end());
    }
    return step;
  };
  expect_steps(images.log, {on_every_member([](std::size_t m) {
                 return DeviceLog{write_op(m, kEpoch0 + 8190 * 4096), write_op(m, kEpoch1 - 4096), flush_op(m)};
               })});
  EXPECT_EQ(pool->generation, 1u);

  images.log.clear();
  const Bytes payload = create_payload("first");
  // Record 8192 has no room left for an end marker in epoch 0. A checkpoint therefore comes first:
  // epoch 1's first block is prepared, slot 1's header is written, then its payload, then the
  // header again, and slot 0 is erased. Only then does the record go to kEpoch1, with its end
  // marker at kEpoch1 + 4096.
  commit(*pool, payload);
  // The payload length is read back from slot 1 because it depends on how the checkpoint encodes
  // the state.
  const std::uint64_t checkpoint_length = images.read_slot(0, 1)->payload.size();
  // Each step of the checkpoint is done on every member before the next.
  auto write_and_flush = [&](std::uint64_t offset, std::uint64_t length = 4096) {
    return on_every_member([=](std::size_t m) { return DeviceLog{write_op(m, offset, length), flush_op(m)}; });
  };
  expect_steps(images.log,
               {write_and_flush(kEpoch1), write_and_flush(kSlot1), write_and_flush(kSlot1 + 4096, checkpoint_length),
                write_and_flush(kSlot1), write_and_flush(kSlot0), on_every_member([](std::size_t m) {
                  return DeviceLog{write_op(m, kEpoch1), write_op(m, kEpoch1 + 4096), flush_op(m)};
                })});

  EXPECT_EQ(pool->generation, 2u);
  EXPECT_EQ(pool->epoch, 1);
  EXPECT_EQ(pool->next_sequence, 8193u);
  EXPECT_EQ(pool->journal_position, kEpoch1 + 4096);
  for (std::size_t m = 0; m < 2; ++m) {
    const std::optional<Checkpoint> slot1 = images.read_slot(m, 1);
    ASSERT_TRUE(slot1) << m;
    EXPECT_EQ(slot1->generation, 2u);
    // The checkpoint records 8192, the sequence of the record that opens epoch 1, while the pool
    // has moved on to 8193.
    EXPECT_EQ(slot1->next_sequence, 8192u);
    EXPECT_EQ(slot1->epoch, 1);
    EXPECT_EQ(images.read(m, kSlot0, 4096), Bytes(4096, 0)) << m;
    EXPECT_EQ(images.read(m, kEpoch1, 4096), encode_record(8192, payload, v6())) << m;
  }

  pool.reset();
  // After reopening, "last" comes from the checkpoint and "first" from epoch 1's only record.
  auto reopened = open_v6_images(images.paths, PoolAccess::ReadWrite);
  EXPECT_EQ(reopened->generation, 2u);
  EXPECT_EQ(reopened->next_sequence, 8193u);
  EXPECT_TRUE(reopened->files.contains("last"));
  EXPECT_TRUE(reopened->files.contains("first"));
}

TEST(Commit, RecordLongerThanABlockIsRefusedAndThePoolStaysWritable) {
  LoggedPool images(2);
  auto pool = images.open();
  // The payload is large enough that its framed record exceeds one block. It is refused before any
  // device operation.
  EXPECT_EQ(error_of([&] { commit(*pool, Bytes(4077, 1)); }),
            (ThrownError{ErrorCode::MetadataFull, "metadata record exceeds block size"}));
  EXPECT_TRUE(images.log.empty());
  EXPECT_TRUE(pool->writable);
  create_file(*pool, "after", 0);
  EXPECT_TRUE(pool->files.contains("after"));
  // The following create takes sequence 1, which shows that the refused record used no sequence
  // number.
  EXPECT_EQ(pool->next_sequence, 2u);
}

TEST(Commit, ReadOnlyPoolRefusesBeforeWritingAnything) {
  LoggedPool images(2);
  auto pool = images.open();
  pool->writable = false;
  // The pool is refused before any write: the log stays empty and the journal position is
  // unchanged.
  EXPECT_EQ(error_of([&] { commit(*pool, create_payload("a")); }), kReadOnly);
  EXPECT_TRUE(images.log.empty());
  EXPECT_EQ(pool->journal_position, kEpoch0);
  EXPECT_FALSE(pool->files.contains("a"));
}

TEST(Commit, FailureAfterTheFirstMemberWriteTurnsThePoolReadOnly) {
  struct Case {
    const char* name;
    bool fail_member1;  // else the record is refused when it is applied
    Bytes payload;
    ThrownError error;
    bool incomplete_after_reopen;
  };
  // In the first case member 1's write is refused; in the second the record is durable on both
  // members but applying it throws. In both cases member 0 holds the record.
  const Case cases[] = {
      {"member 1 cannot be written", true, create_payload("a"), {ErrorCode::IoFailure, "member image write failed"}, true},
      {"the durable record does not apply", false, encode_delete_operation({"missing", kTime}, 6),
       {ErrorCode::Corrupted, "invalid delete journal entry"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoggedPool images(2);
    auto pool = images.open();
    images.devices[1]->fail_writes = c.fail_member1;
    EXPECT_EQ(error_of([&] { commit(*pool, c.payload); }), c.error);
    EXPECT_FALSE(pool->writable);
    EXPECT_EQ(images.read(0, kEpoch0, 4096), encode_record(1, c.payload, v6()));
    images.log.clear();
    // Once the pool is read-only, the next commit is refused with no device operation at all.
    EXPECT_EQ(error_of([&] { commit(*pool, create_payload("b")); }), kReadOnly);
    EXPECT_TRUE(images.log.empty());
    pool.reset();
    if (!c.incomplete_after_reopen) continue;  // the refused record is refused again at every open
    auto reopened = open_v6_images(images.paths, PoolAccess::ReadWrite);
    EXPECT_TRUE(reopened->incomplete_final_commit);
    EXPECT_FALSE(reopened->writable);
    EXPECT_TRUE(reopened->files.empty());
  }
}

TEST(Commit, MembersAfterAFailedOneStillGetTheRecordAndTheNextOpenSeesAnInterruptedCommit) {
  LoggedPool images(3);
  auto pool = images.open();
  // Member 0 is the first member, yet members 1 and 2 still receive the record, and the error
  // reported is member 0's.
  images.devices[0]->fail_writes = true;
  const Bytes payload = create_payload("a");
  EXPECT_EQ(error_of([&] { commit(*pool, payload); }),
            (ThrownError{ErrorCode::IoFailure, "member image write failed"}));
  EXPECT_FALSE(pool->writable);
  EXPECT_FALSE(pool->files.contains("a"));
  // Member 0's refused write never reached its image, so its first journal block is still zero.
  EXPECT_EQ(images.read(0, kEpoch0, 4096), Bytes(4096, 0));
  for (std::size_t m : {1, 2}) EXPECT_EQ(images.read(m, kEpoch0, 4096), encode_record(1, payload, v6())) << m;
  pool.reset();
  auto reopened = open_v6_images(images.paths, PoolAccess::ReadWrite);
  EXPECT_TRUE(reopened->incomplete_final_commit);
  EXPECT_FALSE(reopened->writable);
  EXPECT_TRUE(reopened->files.empty());
}

TEST(Commit, EveryMemberAWriteReachedIsFlushedBeforeAnyMemberGetsItsRecord) {
  LoggedPool images(2);
  auto pool = images.open();
  create_file(*pool, "f", 0);
  // Two blocks of room on each member: three blocks of data land on both.
  for (std::size_t m = 0; m < 2; ++m) pool->space[m].data_tail = data_end(pool->members[m]->size, v6()) - 8192;
  images.log.clear();
  EXPECT_EQ(write_file(*pool, "f", 0, Bytes(3 * 4096, 7)), 3u * 4096);
  // The committed record sits one block before the journal position, which points at its end
  // marker.
  const std::uint64_t record_offset = pool->journal_position - 4096;
  const DeviceLog& log = images.log;
  auto is_data = [](const DeviceOp& op) { return op.kind == 'w' && op.offset >= v6().data_start; };
  // Converting to a forward iterator gives the position just past the last data write of any
  // member.
  const auto last_data = std::find_if(log.rbegin(), log.rend(), is_data).base();
  // The first record write of any member.
  const auto record = std::find_if(last_data, log.end(), [&](const DeviceOp& op) {
    return op.kind == 'w' && op.offset == record_offset;
  });
  ASSERT_NE(record, log.end());
  // No data write may follow the first record write of any member.
  for (auto op = record; op != log.end(); ++op) EXPECT_FALSE(is_data(*op));
  for (std::size_t m = 0; m < 2; ++m) {
    SCOPED_TRACE(m);
    const auto member_data = std::find_if(log.rbegin(), log.rend(), [&](const DeviceOp& op) {
                               return op.member == m && is_data(op);
                             }).base();
    // If base() equals begin, this member received no data write.
    ASSERT_NE(member_data, log.begin()) << ::testing::PrintToString(log);
    // Between each member's last data write and the first record write, that member is flushed
    // exactly once.
    EXPECT_EQ(std::count(member_data, record, flush_op(m)), 1);
  }
}

TEST(Commit, FullV3JournalRefusesTheRecordAndTurnsThePoolReadOnly) {
  auto pool = testing::make_pool(3);
  const PoolGeometry& g = *pool->geometry;
  // The v3 journal is a single area, so no checkpoint can make room and the pool turns read-only.
  pool->journal_position = g.journal_offset + g.journal_size - 4096;  // room for a record, not its end marker
  EXPECT_EQ(error_of([&] { commit(*pool, encode_create_operation({"a", 255}, 3)); }),
            (ThrownError{ErrorCode::MetadataFull, "metadata journal is full"}));
  EXPECT_FALSE(pool->writable);
  // The in-memory member device is still empty, so nothing was written.
  EXPECT_TRUE(static_cast<MemoryDevice&>(pool->members[0]->device()).bytes().empty());
}

TEST(Commit, CheckpointAfterWriteOnlyWhenTheTestSwitchIsExactlyOne) {
  struct Case {
    const char* value;  // nullptr: unset
    bool write;         // else a create
    std::uint64_t generation_after;
  };
  // Only exactly "1" combined with a write operation brings a checkpoint (generation 1 to 2). A
  // create with "1", a trailing space, "true", or an unset variable leaves the generation at 1.
  const Case cases[] = {{"1", true, 2}, {"1", false, 1}, {"1 ", true, 1}, {"true", true, 1}, {nullptr, true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    LoggedPool images(2);
    auto pool = images.open();
    commit(*pool, create_payload("a"));
    WriteOperation w;
    w.path = "a";
    w.length = 4096;
    w.new_size = 4096;
    // One 4096-byte extent at the start of the data area, written to "a", which the first commit
    // created.
    w.extents = {{0, v6().data_start, 4096}};
    w.page_updates = {{0, 0, 0, 1}};
    w.time = kTime;
    if (c.value) ::setenv("TESKAR_TEST_V6_CHECKPOINT_AFTER_WRITE", c.value, 1);
    commit(*pool, c.write ? encode_write_operation(w, 6) : create_payload("b"));
    ::unsetenv("TESKAR_TEST_V6_CHECKPOINT_AFTER_WRITE");
    EXPECT_EQ(pool->generation, c.generation_after);
  }
}

}  // namespace
}  // namespace teskar
