/*
 * Tests a single checkpoint slot being written and read over in-memory devices. They cover the
 * round trip for several pool versions, the writer's refusal of inconsistent fields before any
 * I/O, and the exact order of writes and flushes. They also cover the I/O trace, what an
 * interrupted write leaves behind, the reader's rejection of damaged headers, and a payload that
 * fills the slot. header_block lays out a header by hand at fixed offsets, so the expected bytes
 * do not depend on the encoder under test.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "lib/core/checksum.h"
#include "lib/core/error.h"
#include "lib/core/memory_device.h"
#include "lib/journal/checkpoint.h"

namespace teskar {
namespace {

// Version 6 slot offsets. The trace test's 67117056 is kSlot0 written in decimal.
constexpr std::uint64_t kSlot0 = 0x4002000;
constexpr std::uint64_t kSlot1 = 0xA001000;
// This is the space between slot 0's header and slot 1: 0xA001000 - 0x4002000 - 0x1000 (one header
// block) = 0x5FFE000.
constexpr std::uint64_t kPayloadMax = 0x5FFE000;

const PoolGeometry& v6() { return geometry_for_version(6); }

// A member over a MemoryDevice that the test keeps a handle on.
struct TestMember {
  // device is a raw pointer to the MemoryDevice that member owns, so it stays valid only as long
  // as member does.
  explicit TestMember(Hooks hooks = Hooks::Disabled) {
    auto owned = std::make_unique<MemoryDevice>(0);
    device = owned.get();
    member = std::make_unique<PoolMember>(std::move(owned), hooks);
  }
  MemoryDevice* device;
  std::unique_ptr<PoolMember> member;
};

Checkpoint checkpoint(std::uint64_t generation, std::uint64_t next_sequence, std::uint8_t epoch, Bytes payload) {
  return Checkpoint{generation, next_sequence, epoch, std::move(payload)};
}

// A header block laid out field by field, with a correct header checksum.
Bytes header_block(std::string_view magic, std::uint64_t generation, std::uint64_t next_sequence, std::uint8_t epoch,
                   std::uint64_t payload_length, std::uint64_t payload_checksum) {
  // Offsets follow the header layout: magic 0, generation 8, next sequence 16, epoch 24, payload
  // length 32, payload checksum 40, header checksum 48.
  Bytes b(4096, 0);
  store_ascii(b, 0, magic);
  store_u64(b, 8, generation);
  store_u64(b, 16, next_sequence);
  store_u8(b, 24, epoch);
  store_u64(b, 32, payload_length);
  store_u64(b, 40, payload_checksum);
  // The header checksum is hashed while its own field is still zero, which matches what the reader
  // recomputes.
  store_u64(b, 48, fnv1a64(b));
  return b;
}

void put(MemoryDevice& device, std::uint64_t offset, ConstByteSpan bytes) {
  device.write(offset, bytes.data(), bytes.size());
}

// For each version and slot, the written checkpoint reads back equal. The other slot stays empty,
// and every other version's geometry rejects the block through its magic.
TEST(CheckpointSlot, WrittenCheckpointReadsBackAndLeavesTheOtherSlotAlone) {
  struct Case {
    std::uint32_t version;
    std::uint32_t slot;
    Checkpoint written;
  };
  const Case cases[] = {
      {6, 0, checkpoint(1, 1, 0, Bytes(73, 0x5A))},
      {6, 1, checkpoint(2, 8192, 1, Bytes{1, 2, 3})},
      {5, 0, checkpoint(3, 16383, 0, Bytes{})},
      {4, 1, checkpoint(~0ull - 1, 7, 1, Bytes(5000, 0xC3))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written.generation);
    const PoolGeometry& g = geometry_for_version(c.version);
    TestMember m;
    write_checkpoint_slot(*m.member, c.slot, c.written, g);
    // A write only grows the device to its own end. Zero-filling to past slot 1's header plus the
    // largest payload (5000) lets either slot be read in full.
    m.device->bytes().resize(kSlot1 + 2 * 4096 + 5000);  // room to read either slot
    EXPECT_EQ(read_checkpoint_slot(*m.member, c.slot, g), c.written);
    EXPECT_EQ(read_checkpoint_slot(*m.member, 1 - c.slot, g), std::nullopt);
    for (std::uint32_t other = 4; other <= 6; ++other) {
      if (other != c.version) {
        EXPECT_EQ(read_checkpoint_slot(*m.member, c.slot, geometry_for_version(other)), std::nullopt);
      }
    }
  }
}

// The writer checks the fields before any I/O. After each refusal the device must still be empty
// and never flushed. Every case reports the same MetadataFull error.
TEST(CheckpointSlot, WriterRefusesFieldsThatDoNotBelongTogetherBeforeWriting) {
  struct Case {
    const char* name;
    std::uint32_t slot;
    Checkpoint written;
  };
  const Case cases[] = {
      {"even generation in slot 0", 0, checkpoint(2, 1, 0, {})},
      {"odd generation in slot 1", 1, checkpoint(1, 1, 1, {})},
      {"epoch differs from slot", 0, checkpoint(1, 1, 1, {})},
      {"epoch 2", 1, checkpoint(2, 1, 2, {})},
      {"generation 0", 1, checkpoint(0, 1, 1, {})},
      {"next sequence 0", 0, checkpoint(1, 0, 0, {})},
      {"slot 2", 2, checkpoint(1, 1, 0, {})},
      {"payload one byte over the slot", 0, checkpoint(1, 1, 0, Bytes(kPayloadMax + 1))},
  };
  for (const Case& c : cases) {
    TestMember m;
    try {
      write_checkpoint_slot(*m.member, c.slot, c.written, v6());
      ADD_FAILURE() << c.name << ": written";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "v4 checkpoint metadata area is full") << c.name;
      EXPECT_EQ(e.code(), ErrorCode::MetadataFull) << c.name;
    }
    EXPECT_TRUE(m.device->bytes().empty()) << c.name;
    EXPECT_EQ(m.device->flushes, 0u) << c.name;
  }
}

// A device that records every write and flush, in order.
class RecordingDevice final : public MemberDevice {
 public:
  struct Op {
    std::uint64_t offset;
    Bytes bytes;  // empty for a flush
    bool flush;
  };

  std::uint64_t size() override { return inner_.size(); }
  std::uint64_t read(std::uint64_t offset, void* buffer, std::uint64_t length) override {
    return inner_.read(offset, buffer, length);
  }
  std::uint64_t write(std::uint64_t offset, const void* buffer, std::uint64_t length) override {
    const auto* p = static_cast<const std::uint8_t*>(buffer);
    ops.push_back({offset, Bytes(p, p + length), false});
    return inner_.write(offset, buffer, length);
  }
  // A flush is only recorded, because the inner MemoryDevice needs nothing persisted.
  void flush() override { ops.push_back({0, {}, true}); }

  std::vector<Op> ops;

 private:
  MemoryDevice inner_{0};
};

// One member gives six operations: a zeroed header at kSlot1, flush, the payload at kSlot1 + 4096,
// flush, the real header at kSlot1, flush.
TEST(CheckpointSlot, ZeroesHeaderThenWritesPayloadThenHeaderEachFollowedByAFlush) {
  auto owned = std::make_unique<RecordingDevice>();
  RecordingDevice& device = *owned;
  PoolMember member(std::move(owned), Hooks::Disabled);
  const Checkpoint c = checkpoint(2, 40, 1, Bytes{9, 8, 7, 6, 5});
  write_checkpoint_slot(member, 1, c, v6());

  ASSERT_EQ(device.ops.size(), 6u);
  EXPECT_EQ(device.ops[0].offset, kSlot1);
  EXPECT_EQ(device.ops[0].bytes, Bytes(4096, 0));
  EXPECT_TRUE(device.ops[1].flush);
  EXPECT_EQ(device.ops[2].offset, kSlot1 + 4096);
  EXPECT_EQ(device.ops[2].bytes, c.payload);
  EXPECT_TRUE(device.ops[3].flush);
  EXPECT_EQ(device.ops[4].offset, kSlot1);
  // The expected header is built independently. Its payload length is 5, and its checksum is that
  // of the five payload bytes.
  EXPECT_EQ(device.ops[4].bytes, header_block("TKRCP006", 2, 40, 1, 5, fnv1a64(c.payload)));
  EXPECT_TRUE(device.ops[5].flush);
}

TEST(CheckpointSlot, WritesAndFlushesAreTraced) {
  // The threadsafe style runs the child in a fresh process, so the environment variable set inside
  // it does not reach other tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("TESKAR_TEST_V4_TRACE_IO", "1", 1);
        TestMember m(Hooks::Enabled);
        write_checkpoint_slot(*m.member, 0, checkpoint(1, 1, 0, Bytes(73, 1)), v6());
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^TESKAR_V4_IO 1 write 67117056 4096\n"
      "TESKAR_V4_IO 2 sync 0 0\n"
      "TESKAR_V4_IO 3 write 67121152 73\n"
      "TESKAR_V4_IO 4 sync 0 0\n"
      "TESKAR_V4_IO 5 write 67117056 4096\n"
      "TESKAR_V4_IO 6 sync 0 0\n$");
}

// writes_left lets only that many device writes through. Slot 0 was zeroed first, so it reads as
// empty, while slot 1's earlier checkpoint survives untouched.
TEST(CheckpointSlot, InterruptedWriteLeavesTheSlotEmpty) {
  // After the zeroed header block (1 write) or the payload too (2 writes).
  for (std::uint64_t writes : {1u, 2u}) {
    TestMember m;
    write_checkpoint_slot(*m.member, 0, checkpoint(1, 1, 0, Bytes(100, 1)), v6());
    write_checkpoint_slot(*m.member, 1, checkpoint(2, 5, 1, Bytes(100, 2)), v6());
    m.device->writes_left = writes;
    EXPECT_THROW(write_checkpoint_slot(*m.member, 0, checkpoint(3, 9, 0, Bytes(100, 3)), v6()), Error);
    EXPECT_EQ(read_checkpoint_slot(*m.member, 0, v6()), std::nullopt) << writes;
    EXPECT_EQ(read_checkpoint_slot(*m.member, 1, v6()), checkpoint(2, 5, 1, Bytes(100, 2))) << writes;
  }
}

TEST(CheckpointSlot, ReaderRefusesBadHeaderBlocks) {
  const Bytes payload = {1, 2, 3, 4};
  const std::uint64_t sum = fnv1a64(payload);
  struct Case {
    const char* name;
    std::uint32_t slot;
    Bytes block;
    bool valid;
  };
  Bytes reserved_changed = header_block("TKRCP006", 1, 1, 0, 4, sum);
  // Byte 100 is outside every named field but inside the checksummed block. header_block already
  // stored the checksum, so the change makes it mismatch.
  reserved_changed[100] = 1;
  Bytes checksum_changed = header_block("TKRCP006", 1, 1, 0, 4, sum);
  checksum_changed[48] ^= 1;
  const Case cases[] = {
      {"valid slot 0", 0, header_block("TKRCP006", 1, 1, 0, 4, sum), true},
      {"valid slot 1", 1, header_block("TKRCP006", 2, 1, 1, 4, sum), true},
      {"even generation in slot 0", 0, header_block("TKRCP006", 2, 1, 0, 4, sum), false},
      {"odd generation in slot 1", 1, header_block("TKRCP006", 3, 1, 1, 4, sum), false},
      {"epoch differs from slot", 0, header_block("TKRCP006", 1, 1, 1, 4, sum), false},
      {"generation 0", 1, header_block("TKRCP006", 0, 1, 1, 4, sum), false},
      {"next sequence 0", 0, header_block("TKRCP006", 1, 0, 0, 4, sum), false},
      {"magic of version 5", 0, header_block("TKRCP005", 1, 1, 0, 4, sum), false},
      {"payload longer than the slot", 0, header_block("TKRCP006", 1, 1, 0, kPayloadMax + 1, sum), false},
      {"payload one byte longer than written", 0, header_block("TKRCP006", 1, 1, 0, 5, sum), false},
      {"payload checksum", 0, header_block("TKRCP006", 1, 1, 0, 4, sum + 1), false},
      {"reserved byte changed", 0, reserved_changed, false},
      {"header checksum changed", 0, checksum_changed, false},
      {"all zero", 0, Bytes(4096, 0), false},
  };
  for (const Case& c : cases) {
    TestMember m;
    const std::uint64_t at = c.slot == 0 ? kSlot0 : kSlot1;
    put(*m.device, at, c.block);
    put(*m.device, at + 4096, payload);
    // Extends the device past the payload so an overlong payload length reads zeros instead of
    // running off the end.
    m.device->bytes().resize(at + 8192);  // zeros after the payload
    const auto read = read_checkpoint_slot(*m.member, c.slot, v6());
    EXPECT_EQ(read.has_value(), c.valid) << c.name;
    if (read) {
      EXPECT_EQ(read->payload, payload) << c.name;
    }
  }
}

TEST(CheckpointSlot, PayloadThatFillsTheSlotExactlyIsWrittenAndRead) {
  TestMember m;
  Bytes payload(kPayloadMax, 0);
  payload.front() = 1;
  payload.back() = 2;
  const Checkpoint c = checkpoint(1, 1, 0, std::move(payload));
  write_checkpoint_slot(*m.member, 0, c, v6());
  // The payload runs from kSlot0 + 4096 to exactly kSlot1, so the device's size equals kSlot1.
  EXPECT_EQ(m.device->bytes().size(), kSlot1);  // ends exactly where slot 1 begins
  EXPECT_EQ(read_checkpoint_slot(*m.member, 0, v6()), c);
}

}  // namespace
}  // namespace teskar
