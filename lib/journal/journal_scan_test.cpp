#include "lib/journal/journal_scan.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "lib/core/memory_device.h"
#include "lib/journal/record.h"
#include "lib/journal/record_format.h"
#include "tests/support/thrown_error.h"

namespace teskar {
namespace {

namespace rf = record_format;

constexpr std::uint64_t kAreaStart = 8192;

// One member whose device covers a journal area at kAreaStart, with helpers
// to lay records into the area.
class JournalArea {
 public:
  JournalArea(std::uint32_t version, std::uint64_t area_size)
      : g_(geometry_for_version(version)), area_size_(area_size) {
    // Room behind the area lets a test lay a record that runs past its end.
    auto device = std::make_unique<MemoryDevice>(kAreaStart + area_size + kSlack);
    device_ = device.get();
    member_ = std::make_unique<PoolMember>(std::move(device), Hooks::Disabled);
  }

  // Appends the record of `payload` with the next sequence, or with
  // `sequence` when given; returns its offset.
  std::uint64_t append(const Bytes& payload, std::optional<std::uint64_t> sequence = std::nullopt) {
    return append_unit(encode_record(sequence.value_or(next_sequence_), payload, g_));
  }

  std::uint64_t append_unit(const Bytes& unit) {
    const std::uint64_t at = position_;
    EXPECT_LE(at + unit.size(), device_->bytes().size());
    std::copy(unit.begin(), unit.end(), device_->bytes().begin() + static_cast<std::ptrdiff_t>(at));
    position_ += unit.size();
    ++next_sequence_;
    return at;
  }

  JournalScan scan() { return scan_journal(*member_, g_, kAreaStart, area_size_, kFirstSequence); }

  static constexpr std::uint64_t kFirstSequence = 10;
  static constexpr std::uint64_t kSlack = 8192;
  std::uint64_t position() const { return position_; }

 private:
  const PoolGeometry& g_;
  std::uint64_t area_size_;
  MemoryDevice* device_ = nullptr;
  std::unique_ptr<PoolMember> member_;
  std::uint64_t position_ = kAreaStart;
  std::uint64_t next_sequence_ = kFirstSequence;
};

Bytes payload_of(std::size_t size, std::uint8_t seed) {
  Bytes p(size);
  for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(seed + i);
  return p;
}

// Deliberate damage: recompute the checksum after a change, so that only the
// change itself can make the record fail.
void fix_checksum(Bytes& unit) { store_u32(unit, rf::kChecksum, record_checksum(unit)); }

TEST(ScanJournal, EmptyAreaGivesNoRecordsAndNoDamage) {
  JournalArea area(6, 16 * 4096);
  const JournalScan scan = area.scan();
  EXPECT_TRUE(scan.records.empty());
  EXPECT_FALSE(scan.damaged);
  EXPECT_EQ(scan.end, kAreaStart);
}

TEST(ScanJournal, StopsAtTheEndMarkerAndNeverLooksBeyondIt) {
  JournalArea area(4, 16 * 4096);
  area.append(payload_of(3, 1));
  area.append(payload_of(4076, 2));
  area.append_unit(Bytes(4096, 0));  // end marker
  area.append(Bytes{0xEE}, 999);     // a stale record that does not continue the chain
  const JournalScan scan = area.scan();

  EXPECT_FALSE(scan.damaged);
  ASSERT_EQ(scan.records.size(), 2u);
  EXPECT_EQ(scan.records[0].sequence, 10u);
  EXPECT_EQ(scan.records[1].sequence, 11u);
  EXPECT_EQ(Bytes(scan.records[0].payload().begin(), scan.records[0].payload().end()), payload_of(3, 1));
  EXPECT_EQ(scan.records[1].payload().size(), 4076u);
  EXPECT_EQ(scan.records[0].unit.size(), 4096u);
  EXPECT_EQ(scan.end, kAreaStart + 2 * 4096);
}

TEST(ScanJournal, AreaFullOfRecordsEndsCleanlyAtItsEnd) {
  JournalArea area(6, 4 * 4096);
  for (int i = 0; i < 4; ++i) area.append(payload_of(10, static_cast<std::uint8_t>(i)));
  const JournalScan scan = area.scan();
  EXPECT_FALSE(scan.damaged);
  EXPECT_EQ(scan.records.size(), 4u);
  EXPECT_EQ(scan.end, kAreaStart + 4 * 4096);
}

TEST(ScanJournal, StopsAtTheFirstRecordThatFailsAFramingCheck) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;  // applied to the third record's unit
  };
  const Case cases[] = {
      {"length 19", [](Bytes& u) { store_u32(u, rf::kLength, 19); fix_checksum(u); }},
      {"length 4097", [](Bytes& u) { store_u32(u, rf::kLength, 4097); fix_checksum(u); }},
      {"non-zero padding", [](Bytes& u) { u[4000] = 1; fix_checksum(u); }},
      {"other version's magic", [](Bytes& u) { u[3] = '5'; fix_checksum(u); }},
      {"wrong checksum", [](Bytes& u) { u[rf::kPayload] ^= 1; }},
      {"sequence skips one", [](Bytes& u) { store_u64(u, rf::kSequence, 13); fix_checksum(u); }},
  };
  for (const Case& c : cases) {
    JournalArea area(4, 16 * 4096);
    area.append(payload_of(5, 1));
    area.append(payload_of(6, 2));
    Bytes third = encode_record(12, payload_of(7, 3), geometry_for_version(4));
    c.damage(third);
    area.append_unit(third);
    area.append(payload_of(8, 4));  // valid, but after the damaged one
    const JournalScan scan = area.scan();
    EXPECT_TRUE(scan.damaged) << c.name;
    EXPECT_EQ(scan.records.size(), 2u) << c.name;
    EXPECT_EQ(scan.end, kAreaStart + 2 * 4096) << c.name;
  }
}

// A crash between a record and its end marker leaves whatever the next
// block held behind the record: in an epoch area used for the second time, a
// whole record of its earlier use, with a lower sequence. That ends the
// records like an end marker; anything else that is not the next record is
// damage. Areas that are never reused (versions 1 to 3) hold no such records.
TEST(ScanJournal, WhatFollowsTheLastRecordEndsTheScanOrIsDamage) {
  struct Case {
    const char* name;
    std::uint32_t version;
    std::function<Bytes(const PoolGeometry&)> block;  // laid right after the second record (sequence 11)
    bool damaged;
  };
  auto record = [](std::uint64_t sequence) {
    return [sequence](const PoolGeometry& g) { return encode_record(sequence, payload_of(9, 7), g); };
  };
  auto torn = [](const PoolGeometry& g) {
    Bytes unit = encode_record(4, payload_of(9, 7), g);
    unit[rf::kPayload + 3] ^= 0x10;
    return unit;
  };
  const Case cases[] = {
      {"end marker", 6, [](const PoolGeometry&) { return Bytes(4096, 0); }, false},
      {"record of the earlier use", 6, record(4), false},
      {"record of the earlier use, sequence one below", 4, record(11), false},
      {"record of the earlier use, sequence zero", 5, record(0), false},
      {"record with a higher sequence", 6, record(13), true},
      {"torn record of the earlier use", 6, torn, true},
      {"lower sequence where areas are never reused", 3, record(4), true},
  };
  for (const Case& c : cases) {
    const PoolGeometry& g = geometry_for_version(c.version);
    JournalArea area(c.version, 16 * 4096);
    area.append(payload_of(5, 1));
    area.append(payload_of(6, 2));
    area.append_unit(c.block(g));
    area.append(payload_of(8, 4), 13);  // a record the scan must not reach
    const JournalScan scan = area.scan();
    EXPECT_EQ(scan.damaged, c.damaged) << c.name;
    EXPECT_EQ(scan.stopped_at_earlier_use, !c.damaged && c.block(g) != Bytes(4096, 0)) << c.name;
    EXPECT_EQ(scan.records.size(), 2u) << c.name;
    EXPECT_EQ(scan.end, kAreaStart + 2 * 4096) << c.name;
  }
}

TEST(ScanJournal, V1RecordsFollowEachOtherAndEndAtA20ByteMarker) {
  JournalArea area(1, 4096);
  area.append(payload_of(3, 1));   // 23 bytes
  area.append(Bytes{});            // 20 bytes
  area.append(payload_of(10, 2));  // 30 bytes
  area.append_unit(Bytes(20, 0));
  area.append(payload_of(1, 3), 999);  // junk behind the marker
  const JournalScan scan = area.scan();

  EXPECT_FALSE(scan.damaged);
  ASSERT_EQ(scan.records.size(), 3u);
  EXPECT_EQ(scan.records[0].unit.size(), 23u);
  EXPECT_EQ(scan.records[1].unit.size(), 20u);
  EXPECT_TRUE(scan.records[1].payload().empty());
  EXPECT_EQ(Bytes(scan.records[2].payload().begin(), scan.records[2].payload().end()), payload_of(10, 2));
  EXPECT_EQ(scan.records[2].sequence, 12u);
  EXPECT_EQ(scan.end, kAreaStart + 73);
}

TEST(ScanJournal, V1RecordRunningPastTheAreaIsDamaged) {
  JournalArea area(1, 100);
  area.append(payload_of(3, 1));   // 23 bytes, ends at 23
  area.append(payload_of(70, 2));  // 90 bytes from 23: past the 100-byte area
  const JournalScan scan = area.scan();
  EXPECT_TRUE(scan.damaged);
  EXPECT_EQ(scan.records.size(), 1u);
}

TEST(ScanJournal, V1AreaWithLessThanAHeaderLeftEndsCleanly) {
  JournalArea area(1, 50);
  area.append(payload_of(3, 1));  // 23 bytes
  area.append(payload_of(5, 2));  // 25 bytes: 2 bytes of area left
  const JournalScan scan = area.scan();
  EXPECT_FALSE(scan.damaged);
  EXPECT_EQ(scan.records.size(), 2u);
  EXPECT_EQ(scan.end, kAreaStart + 48);
}

// The scan reads ahead in pieces of up to 1 MiB; records on and across the
// piece boundaries must come back whole.
TEST(ScanJournal, ReadsRecordsAcrossReadAheadPieces) {
  JournalArea blocks(6, 300 * 4096);
  for (int i = 0; i < 300; ++i) blocks.append(payload_of(100, static_cast<std::uint8_t>(i)));
  const JournalScan block_scan = blocks.scan();
  EXPECT_FALSE(block_scan.damaged);
  ASSERT_EQ(block_scan.records.size(), 300u);
  EXPECT_EQ(block_scan.records[299].payload()[0], static_cast<std::uint8_t>(299));

  JournalArea bytes(1, 2 * 1024 * 1024);
  std::size_t count = 0;
  while (bytes.position() + 1000 + 20 <= kAreaStart + 2 * 1024 * 1024) {
    bytes.append(payload_of(977 + count % 7, static_cast<std::uint8_t>(count)));
    ++count;
  }
  const JournalScan byte_scan = bytes.scan();
  EXPECT_FALSE(byte_scan.damaged);
  EXPECT_EQ(byte_scan.records.size(), count);
  EXPECT_EQ(byte_scan.end, bytes.position());
  for (std::size_t i = 0; i < count; ++i) {
    ASSERT_EQ(byte_scan.records[i].payload().size(), 977 + i % 7) << i;
    ASSERT_EQ(byte_scan.records[i].payload()[0], static_cast<std::uint8_t>(i)) << i;
  }
}

TEST(ScanJournal, DeviceFailuresPassThrough) {
  const PoolGeometry& g = geometry_for_version(6);
  PoolMember member(std::make_unique<MemoryDevice>(kAreaStart), Hooks::Disabled);
  const auto thrown = testing::error_of([&] { scan_journal(member, g, kAreaStart, 2 * 4096, 1); });
  ASSERT_TRUE(thrown.has_value());
  EXPECT_EQ(thrown->code, ErrorCode::IoFailure);
}

}  // namespace
}  // namespace teskar
