#include "lib/journal/group_scan.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "lib/core/memory_device.h"
#include "lib/layout/geometry.h"

namespace teskar {
namespace {

constexpr std::uint64_t kAreaStart = 8192;
constexpr std::uint64_t kAreaBlocks = 512;
constexpr std::uint64_t kFirst = 100;

Bytes operation(std::size_t size, std::uint8_t code) {
  Bytes bytes(size, code);
  return bytes;
}

// One member whose device holds a version 7 journal area at kAreaStart, and
// what a writer lays into it, unit by unit.
class GroupArea {
 public:
  // An area of `blocks` blocks, with room behind it for a record that runs
  // past its end.
  explicit GroupArea(std::uint64_t blocks = kAreaBlocks) : blocks_(blocks) {
    auto device = std::make_unique<MemoryDevice>(kAreaStart + (kAreaBlocks + 4) * kBlockSize);
    device_ = device.get();
    member_ = std::make_unique<PoolMember>(std::move(device), Hooks::Disabled);
  }

  // Lays the record `sequence` with operations of `sizes` bytes at block
  // `block` of the area; returns the block after it.
  std::uint64_t record(std::uint64_t block, std::uint64_t sequence, std::vector<std::size_t> sizes) {
    std::vector<Bytes> operations;
    for (std::size_t size : sizes) operations.push_back(operation(size, static_cast<std::uint8_t>(sequence)));
    return lay(block, encode_group_record(sequence, operations));
  }
  std::uint64_t end_marker(std::uint64_t block, std::uint64_t next) { return lay(block, encode_end_marker(next)); }

  // Changes `count` blocks from `block`, each with `change`.
  void change(std::uint64_t block, std::uint64_t count, const std::function<void(ByteSpan)>& change) {
    for (std::uint64_t k = 0; k < count; ++k) change(block_bytes(block + k));
  }

  GroupScan scan() { return scan_group_journal(*member_, kAreaStart, blocks_ * kBlockSize, kFirst); }

 private:
  ByteSpan block_bytes(std::uint64_t block) {
    return ByteSpan(device_->bytes()).subspan(kAreaStart + block * kBlockSize, kBlockSize);
  }
  std::uint64_t lay(std::uint64_t block, const Bytes& unit) {
    std::copy(unit.begin(), unit.end(), block_bytes(block).begin());
    return block + unit.size() / kBlockSize;
  }

  std::uint64_t blocks_;
  MemoryDevice* device_ = nullptr;
  std::unique_ptr<PoolMember> member_;
};

void zero(ByteSpan block) { std::fill(block.begin(), block.end(), 0); }
void flip(ByteSpan block) { block[2000] ^= 0x10; }

// Three commits: record 100 (1 block), 101 (3 blocks), 102 (1 block), then
// the end marker naming 103: blocks 0, 1-3, 4, 5.
std::uint64_t three_commits(GroupArea& area) {
  std::uint64_t at = area.record(0, 100, {10});
  at = area.record(at, 101, {5000, 4000});
  at = area.record(at, 102, {7});
  return area.end_marker(at, 103);
}

std::string end_name(GroupScan::End end) {
  switch (end) {
    case GroupScan::End::EndMarker: return "end marker";
    case GroupScan::End::EarlierUse: return "earlier use";
    case GroupScan::End::Tail: return "tail";
    case GroupScan::End::Damaged: return "damaged";
  }
  return "?";
}

TEST(GroupScan, EachWayAJournalCanEndIsToldApart) {
  struct Case {
    const char* what;
    std::function<void(GroupArea&)> lay;
    std::size_t records;
    GroupScan::End end;
    std::uint64_t area_blocks = kAreaBlocks;
  };
  using End = GroupScan::End;
  const Case cases[] = {
      {"an empty area's end marker", [](GroupArea& a) { a.end_marker(0, 100); }, 0, End::EndMarker},
      {"three commits", [](GroupArea& a) { three_commits(a); }, 3, End::EndMarker},
      {"a fresh area, the end marker lost", [](GroupArea& a) { a.change(three_commits(a) - 1, 1, zero); }, 3,
       End::Tail},
      {"the last record torn in its middle block",
       [](GroupArea& a) {
         a.end_marker(a.record(a.record(0, 100, {10}), 101, {5000, 4000}), 102);
         a.change(2, 1, zero);  // record 101's second block and everything after: never written
         a.change(4, 1, zero);
       },
       1, End::Tail},
      {"a record of an earlier use where the end marker belongs",
       [](GroupArea& a) {
         a.record(2, 60, {10});
         a.record(a.record(0, 100, {10}), 101, {10});
       },
       2, End::EarlierUse},
      {"an end marker of an earlier use", [](GroupArea& a) { a.end_marker(a.record(0, 100, {10}), 77); }, 1,
       End::EarlierUse},
      {"the middle record zeroed", [](GroupArea& a) { three_commits(a); a.change(1, 3, zero); }, 1, End::Damaged},
      {"one block of the middle record zeroed", [](GroupArea& a) { three_commits(a); a.change(2, 1, zero); }, 1,
       End::Damaged},
      {"a flipped bit in the middle record", [](GroupArea& a) { three_commits(a); a.change(3, 1, flip); }, 1,
       End::Damaged},
      // A commit writes its record and its end marker in one go: the end
      // marker alone on the disk is a torn final commit, not damage.
      {"a flipped bit in the last record", [](GroupArea& a) { three_commits(a); a.change(4, 1, flip); }, 2,
       End::Tail},
      {"the last record's first block lost, its end marker written",
       [](GroupArea& a) { three_commits(a); a.change(4, 1, zero); }, 2, End::Tail},
      {"a zeroed block, then an end marker two commits on",
       [](GroupArea& a) {
         three_commits(a);
         a.change(4, 1, zero);
         a.end_marker(5, 104);
       },
       2, End::Damaged},
      {"the last record zeroed with its end marker", [](GroupArea& a) { three_commits(a); a.change(4, 2, zero); },
       2, End::Tail},
      {"a record whose blocks run past the area", [](GroupArea& a) { a.record(0, 100, {9000}); }, 0, End::Tail, 2},
  };
  for (const Case& c : cases) {
    GroupArea area(c.area_blocks);
    c.lay(area);
    const GroupScan scan = area.scan();
    EXPECT_EQ(scan.records.size(), c.records) << c.what;
    EXPECT_EQ(end_name(scan.end), end_name(c.end)) << c.what;
    for (std::size_t k = 0; k < scan.records.size(); ++k) {
      EXPECT_EQ(scan.records[k].sequence, kFirst + k) << c.what;
    }
  }
}

TEST(GroupScan, RecordsComeBackWithTheirOperationsAndPlaces) {
  GroupArea area;
  three_commits(area);
  const GroupScan scan = area.scan();
  ASSERT_EQ(scan.records.size(), 3u);
  const std::vector<std::uint64_t> offsets{kAreaStart, kAreaStart + kBlockSize, kAreaStart + 4 * kBlockSize};
  EXPECT_EQ(scan.offsets, offsets);
  EXPECT_EQ(scan.records[1].operations, (std::vector<Bytes>{operation(5000, 101), operation(4000, 101)}));
  EXPECT_EQ(scan.stop, kAreaStart + 5 * kBlockSize);
}

}  // namespace
}  // namespace teskar
