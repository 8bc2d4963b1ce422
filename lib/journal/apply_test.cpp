/*
 * Tests apply_operation by encoding operations for pools from make_pool, then comparing the table,
 * extents, free space and data tail. Helpers turn physical byte offsets into block numbers counted
 * from the geometry's data start, so cases read as block runs. lay_out builds a file from such
 * extents and rebuilds free space around them. Refusal cases compare the whole state with a
 * freshly built pool, or check the tail and extents, to show a refused operation changes nothing.
 * Each table-driven case carries a name printed with any failure.
 */
#include "lib/journal/apply.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "lib/files/testing/pool_builder.h"
#include "lib/journal/allocation.h"
#include "lib/journal/operations.h"
#include "lib/journal/testing/pool_compare.h"
#include "lib/journal/write_operation.h"
#include "tests/support/thrown_error.h"

namespace teskar {
namespace {

using testing::add_directory;
using testing::add_extent;
using testing::add_file;
using testing::data_block;
using testing::error_of;
using testing::make_pool;
using testing::ThrownError;

constexpr std::uint64_t kB = kBlockSize;
// A non-zero time for tree operations, which refuse time 0; kLater differs so a stamped time can
// be told from a built one.
constexpr std::uint64_t kTime = 133'000'000'000'000'000;
constexpr std::uint64_t kLater = kTime + 5;

ThrownError corrupted(const std::string& message) { return {ErrorCode::Corrupted, message}; }

// Runs of whole blocks as (first block, block count), counted from the data start.
using BlockRuns = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Each free range of the member as (block from the data start, block count), in start order from
// by_start.
BlockRuns free_blocks(const Pool& pool, std::size_t member) {
  BlockRuns runs;
  for (const auto& [start, length] : pool.space[member].free.by_start) {
    runs.emplace_back((start - pool.geometry->data_start) / kB, length / kB);
  }
  return runs;
}

// The member's data tail as a block number from the data start.
std::uint64_t tail_block(const Pool& pool, std::size_t member) {
  return (pool.space[member].data_tail - pool.geometry->data_start) / kB;
}

// An extent of a file: logical block, physical block, length in bytes.
struct BlockExtent {
  std::uint64_t logical_block;
  std::uint64_t physical_block;
  std::uint32_t length;
  bool operator==(const BlockExtent&) const = default;
};

// Lets gtest print a BlockExtent in failure messages.
void PrintTo(const BlockExtent& x, std::ostream* os) {
  *os << "{" << x.logical_block << ", " << x.physical_block << ", " << x.length << "}";
}

std::vector<BlockExtent> extents_of(const Pool& pool, const std::string& path) {
  std::vector<BlockExtent> out;
  for (const auto& [logical, x] : pool.files.at(path).extents) {
    // Also checks that each extent is keyed by its own logical offset.
    EXPECT_EQ(logical, x.logical_offset);
    out.push_back({x.logical_offset / kB, (x.physical_offset - pool.geometry->data_start) / kB, x.length});
  }
  return out;
}

// Puts `extents` (all on member 0) into a new file at `path`, the data tail
// at `tail`, and rebuilds free space: every block below the tail that no
// extent holds is free.
void lay_out(Pool& pool, const std::string& path, const std::vector<BlockExtent>& extents, std::uint64_t tail) {
  FileEntry& entry = add_file(pool, path);
  for (const BlockExtent& x : extents) {
    add_extent(entry, {x.logical_block * kB, data_block(pool, x.physical_block), x.length, 0});
  }
  pool.space[0].data_tail = data_block(pool, tail);
  rebuild_free_space(pool);
}

// A write extent of `blocks` whole blocks starting at block `first_block` of the member.
WriteExtent on_blocks(const Pool& pool, std::uint64_t first_block, std::uint64_t blocks, std::uint8_t member = 0) {
  return {member, data_block(pool, first_block), static_cast<std::uint32_t>(blocks * kB)};
}

// The checksum group of a physical offset, with kBlocksPerGroup blocks per group from the data
// start.
std::uint64_t group_of(const Pool& pool, std::uint64_t physical) {
  return (physical - pool.geometry->data_start) / (kBlocksPerGroup * kB);
}

// v6: one page update per group the extents touch, each in the slot after
// the group's current root (slot 0 for a group without one).
std::vector<PageRootUpdate> next_pages(const Pool& pool, const std::vector<WriteExtent>& extents) {
  // A set, so a group touched by several extents is named once, ordered by member and then group.
  std::set<std::pair<std::uint8_t, std::uint64_t>> groups;
  for (const WriteExtent& x : extents) {
    // From the group of the extent's first byte to that of its last byte, so an extent across a
    // group border names both groups.
    for (std::uint64_t g = group_of(pool, x.physical_offset); g <= group_of(pool, x.physical_offset + x.length - 1);
         ++g) {
      groups.emplace(x.member, g);
    }
  }
  std::vector<PageRootUpdate> pages;
  for (const auto& [member, group] : groups) {
    const ChecksumRoots& roots = pool.space[member].checksum_roots;
    const auto root = roots.find(group);
    // The slot alternates from the group's current root slot: after 1 comes 0, after 0 comes 1.
    const std::uint8_t slot = root == roots.end() ? 0 : static_cast<std::uint8_t>(1 - root->second.slot);
    // Every update carries the same fixed root value; these tests check only groups and slots.
    pages.push_back({member, group, slot, 0x5EED});
  }
  return pages;
}

// A write of `extents` from logical `offset`, spanning exactly their lengths.
WriteOperation make_write(const Pool& pool, const std::string& path, std::uint64_t offset, std::uint64_t new_size,
                          const std::vector<WriteExtent>& extents) {
  WriteOperation op;
  op.path = path;
  op.offset = offset;
  // The span is the sum of the extent lengths, so span and extents agree unless a case changes
  // one.
  for (const WriteExtent& x : extents) op.length += x.length;
  op.new_size = new_size;
  op.extents = extents;
  // Only tree pools get page updates and a non-zero time.
  if (pool.tree()) {
    op.page_updates = next_pages(pool, extents);
    op.time = kTime;
  }
  return op;
}

void apply_write_op(Pool& pool, const WriteOperation& op) {
  // Goes through the encoder for the pool's version, so every case also exercises decoding.
  apply_operation(pool, encode_write_operation(op, pool.version()));
}

TEST(ApplyWrite, TakesBlocksOnlyAtTheTailOrInsideOneFreeRange) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> extents;  // (first block, blocks)
    std::optional<ThrownError> error;
    BlockRuns free_after;
    std::uint64_t tail_after;
  };
  const std::string reuse = "v4 write reuses a live data block";
  // Another file holds blocks 0 and 1; blocks 2 to 9 are free; the tail is at 10.
  const Case cases[] = {
      {"at the tail", {{10, 2}}, std::nullopt, {{2, 8}}, 12},
      {"inside a free range", {{4, 2}}, std::nullopt, {{2, 2}, {6, 4}}, 10},
      {"at a free range's start", {{2, 1}}, std::nullopt, {{3, 7}}, 10},
      {"second extent at the tail the first moved", {{10, 1}, {11, 1}}, std::nullopt, {{2, 8}}, 12},
      {"a live block of another file", {{1, 1}}, corrupted(reuse), {}, 0},
      {"from a free range across the tail", {{9, 2}}, corrupted(reuse), {}, 0},
      {"past the tail", {{11, 1}}, corrupted(reuse), {}, 0},
  };
  // Worked case "inside a free range": blocks 4 and 5 split the run (2,8) into (2,2) and (6,4) and
  // leave the tail at 10. "At the tail": blocks 10 and 11 move the tail to 12. "Across the tail":
  // block 9 is free and 10 is at the tail, but one extent may not take both.
  for (const Case& c : cases) {
    auto pool = make_pool(6);
    lay_out(*pool, "other", {{0, 0, 2 * kB}}, 10);
    add_file(*pool, "f");
    std::vector<WriteExtent> extents;
    std::uint64_t span = 0;
    for (const auto& [first, blocks] : c.extents) {
      extents.push_back(on_blocks(*pool, first, blocks));
      span += blocks * kB;
    }
    // Written from offset 0, so the new size equals the span.
    EXPECT_EQ(error_of([&] { apply_write_op(*pool, make_write(*pool, "f", 0, span, extents)); }), c.error) << c.name;
    if (c.error) continue;
    EXPECT_EQ(free_blocks(*pool, 0), c.free_after) << c.name;
    EXPECT_EQ(tail_block(*pool, 0), c.tail_after) << c.name;
  }
}

TEST(ApplyWrite, ReplayOverItsOwnBlocksIsRefused) {
  auto pool = make_pool(6);
  add_file(*pool, "f");
  const WriteOperation op = make_write(*pool, "f", 0, 2 * kB, {on_blocks(*pool, 0, 2)});
  apply_write_op(*pool, op);
  // After the first write the tail sits at 2 and blocks 0 and 1 belong to f.
  EXPECT_EQ(tail_block(*pool, 0), 2u);
  EXPECT_EQ(extents_of(*pool, "f"), (std::vector<BlockExtent>{{0, 0, 2 * kB}}));
  // The same extents again (with the page slots that now come next): their
  // blocks lie below the tail and are live.
  EXPECT_EQ(error_of([&] { apply_write_op(*pool, make_write(*pool, "f", 0, 2 * kB, op.extents)); }),
            corrupted("v4 write reuses a live data block"));
  // The refused replay takes no block: the tail stays at 2.
  EXPECT_EQ(tail_block(*pool, 0), 2u);
}

TEST(ApplyWrite, ChecksumRootsMustNameEachTouchedGroupOnceInTheNextSlot) {
  struct Page {
    std::uint8_t member;
    std::uint64_t group;
    std::uint8_t slot;
  };
  struct Case {
    const char* name;
    std::optional<std::uint8_t> group0_slot;  // the root group 0 has before the write
    std::vector<Page> pages;
    std::optional<ThrownError> error;
  };
  const auto count = corrupted("v6 write checksum-group count differs");
  const auto invalid = corrupted("invalid v6 checksum root update");
  const auto alternate = corrupted("v6 checksum root did not alternate");
  // The write covers blocks 510 to 513 of member 0: groups 0 and 1.
  const Case cases[] = {
      {"first roots use slot 0", std::nullopt, {{0, 0, 0}, {0, 1, 0}}, std::nullopt},
      {"after slot 1 comes slot 0", 1, {{0, 0, 0}, {0, 1, 0}}, std::nullopt},
      {"after slot 0 comes slot 1", 0, {{0, 0, 1}, {0, 1, 0}}, std::nullopt},
      {"slot 0 again", 0, {{0, 0, 0}, {0, 1, 0}}, alternate},
      {"slot 1 for a group without a root", std::nullopt, {{0, 0, 0}, {0, 1, 1}}, alternate},
      {"one group missing", std::nullopt, {{0, 0, 0}}, count},
      {"one group too many", std::nullopt, {{0, 0, 0}, {0, 1, 0}, {0, 2, 0}}, count},
      {"a group twice", std::nullopt, {{0, 0, 0}, {0, 0, 0}}, invalid},
      {"an untouched group", std::nullopt, {{0, 0, 0}, {0, 2, 0}}, invalid},
      {"the same group of another member", std::nullopt, {{0, 0, 0}, {1, 1, 0}}, invalid},
      {"slot 2", std::nullopt, {{0, 0, 2}, {0, 1, 0}}, invalid},
  };
  for (const Case& c : cases) {
    auto pool = make_pool(6);
    add_file(*pool, "f");
    // With the tail at 510, the four-block write lands on blocks 510 to 513 at the tail.
    pool->space[0].data_tail = data_block(*pool, 510);
    // Presets group 0's root in the given slot; without it group 0 has no root.
    if (c.group0_slot) pool->space[0].checksum_roots[0] = {*c.group0_slot, 1};
    WriteOperation op = make_write(*pool, "f", 0, 4 * kB, {on_blocks(*pool, 510, 4)});
    // Pages are set by hand in place of next_pages, so each case can break one rule.
    op.page_updates.clear();
    // 0xC0 + group gives each group a distinct root value, so the check below can tell which
    // update reached which group.
    for (const Page& p : c.pages) op.page_updates.push_back({p.member, p.group, p.slot, 0xC0 + p.group});
    EXPECT_EQ(error_of([&] { apply_write_op(*pool, op); }), c.error) << c.name;
    if (c.error) {
      // On refusal the tail stays at 510, so no block was taken.
      EXPECT_EQ(tail_block(*pool, 0), 510u) << c.name;
      continue;
    }
    for (const Page& p : c.pages) {
      EXPECT_EQ(pool->space[0].checksum_roots.at(p.group), (ChecksumRoot{p.slot, 0xC0 + p.group})) << c.name;
    }
  }
}

TEST(ApplyWrite, RefusesABadSpanOrExtentBeforeChangingAnything) {
  struct Case {
    const char* name;
    std::function<void(const Pool&, WriteOperation&)> change;
    ThrownError error;
  };
  const auto entry = corrupted("invalid v4 write journal entry");
  const auto extent = corrupted("invalid v4 write extent");
  // File f is 5 blocks long and has no data; the write puts 2 blocks at the
  // tail (block 0) into span [4096, 12288).
  const Case cases[] = {
      {"new size below the current size", [](const Pool&, WriteOperation& w) { w.new_size = 5 * kB - 1; }, entry},
      {"new size past span end and size", [](const Pool&, WriteOperation& w) { w.new_size = 5 * kB + 1; }, entry},
      {"empty span", [](const Pool&, WriteOperation& w) { w.length = 0; }, entry},
      {"unaligned span start", [](const Pool&, WriteOperation& w) { w.offset += 1; }, entry},
      {"unaligned span length", [](const Pool&, WriteOperation& w) { w.length += 1; }, entry},
      {"span end overflows",
       [](const Pool&, WriteOperation& w) { w.offset = 0xFFFFFFFFFFFFF000; }, entry},
      {"no extent", [](const Pool&, WriteOperation& w) { w.extents.clear(); }, entry},
      {"empty extent", [](const Pool&, WriteOperation& w) { w.extents[0].length = 0; }, extent},
      {"member out of range", [](const Pool&, WriteOperation& w) { w.extents[0].member = 2; }, extent},
      {"unaligned extent length", [](const Pool&, WriteOperation& w) { w.extents[0].length -= 1; }, extent},
      {"extents longer than the span",
       [](const Pool& p, WriteOperation& w) { w.extents.push_back(on_blocks(p, 2, 1)); }, extent},
      {"extent before the data start",
       [](const Pool& p, WriteOperation& w) { w.extents[0].physical_offset = p.geometry->data_start - kB; }, extent},
      {"unaligned physical offset", [](const Pool&, WriteOperation& w) { w.extents[0].physical_offset += 1; }, extent},
      {"extent past the data end",
       [](const Pool& p, WriteOperation& w) {
         // The last block of the member's data area; a two-block extent from there runs past its
         // end.
         w.extents[0].physical_offset = testing::member_data_end(p, 0) - kB;
       },
       extent},
      {"extents shorter than the span", [](const Pool&, WriteOperation& w) { w.extents[0].length = kB; },
       corrupted("v4 write extent lengths disagree")},
      {"time 0", [](const Pool&, WriteOperation& w) { w.time = 0; }, corrupted("invalid v6 modification time")},
      {"a directory", [](const Pool&, WriteOperation& w) { w.path = "d"; }, corrupted("write targets a directory")},
      {"no such file", [](const Pool&, WriteOperation& w) { w.path = "g"; }, {ErrorCode::NotFound, "file not found: g"}},
  };
  for (const Case& c : cases) {
    auto pool = make_pool(6);
    add_file(*pool, "f", 5 * kB);
    add_directory(*pool, "d");
    // Baseline: 2 blocks on physical blocks 0 and 1 (at the tail) into span [kB, 3kB), with new
    // size 5kB = max(5kB size, 3kB span end). Each case changes one field; "span end overflows"
    // places the span 2 blocks before 2^64, so its end wraps.
    WriteOperation op = make_write(*pool, "f", kB, 5 * kB, {on_blocks(*pool, 0, 2)});
    c.change(*pool, op);
    EXPECT_EQ(error_of([&] { apply_write_op(*pool, op); }), c.error) << c.name;
    // Every refusal leaves the tail at 0 and f without extents.
    EXPECT_EQ(tail_block(*pool, 0), 0u) << c.name;
    EXPECT_TRUE(pool->files.at("f").extents.empty()) << c.name;
  }
}

TEST(ApplyWrite, SplicingKeepsRemaindersReleasesTheSpanAndMerges) {
  struct Case {
    const char* name;
    std::vector<BlockExtent> before;
    std::uint64_t tail;
    std::uint64_t span_block;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> written;  // (first block, blocks)
    std::vector<BlockExtent> after;
    BlockRuns free_after;
  };
  const Case cases[] = {
      {"inside one extent: both remainders stay where they were",
       {{0, 0, 4 * kB}}, 4, 1, {{4, 1}},
       {{0, 0, kB}, {1, 4, kB}, {2, 2, 2 * kB}}, {{1, 1}}},
      {"across two extents",
       {{0, 0, 2 * kB}, {2, 10, 2 * kB}}, 20, 1, {{20, 2}},
       {{0, 0, kB}, {1, 20, 2 * kB}, {3, 11, kB}}, {{1, 10}, {12, 8}}},
      {"continuing the extent before merges with it",
       {{0, 0, kB}}, 1, 1, {{1, 1}},
       {{0, 0, 2 * kB}}, {}},
      {"filling a hole merges with both sides",
       {{0, 0, kB}, {2, 2, kB}}, 3, 1, {{1, 1}},
       {{0, 0, 3 * kB}}, {}},
      {"contiguous new extents merge with each other and the extent after",
       {{3, 3, kB}}, 4, 0, {{0, 2}, {2, 1}},
       {{0, 0, 4 * kB}}, {}},
      {"an extent cut inside a block is released whole",
       {{0, 0, 5000}}, 2, 0, {{2, 2}},
       {{0, 2, 2 * kB}}, {{0, 2}}},
      {"extents wholly inside the span are dropped",
       {{0, 0, kB}, {1, 5, kB}, {2, 1, kB}}, 6, 0, {{6, 3}},
       {{0, 6, 3 * kB}}, {{0, 6}}},
  };
  // Worked case "across two extents": logical blocks 1 and 2 move to physical 20 and 21, the
  // leftover halves on physical 0 and 11 stay, and physical 1 and 10 are freed. With 2..9 already
  // free below the tail, the runs are (1,10) and (12,8), and the tail ends at 22.
  for (const Case& c : cases) {
    auto pool = make_pool(5);
    lay_out(*pool, "f", c.before, c.tail);
    std::vector<WriteExtent> extents;
    std::uint64_t span_end = c.span_block * kB;
    for (const auto& [first, blocks] : c.written) {
      extents.push_back(on_blocks(*pool, first, blocks));
      span_end += blocks * kB;
    }
    // The new size is never below the current size, which the write would refuse.
    const std::uint64_t size = std::max(pool->files.at("f").size, span_end);
    apply_write_op(*pool, make_write(*pool, "f", c.span_block * kB, size, extents));
    EXPECT_EQ(extents_of(*pool, "f"), c.after) << c.name;
    EXPECT_EQ(free_blocks(*pool, 0), c.free_after) << c.name;
    EXPECT_EQ(pool->files.at("f").size, size) << c.name;
  }
}

TEST(ApplyResize, ShrinkingCutsTheExtentAtTheNewEndAndReleasesTheRest) {
  struct Case {
    const char* name;
    std::vector<BlockExtent> before;
    std::uint64_t tail;
    std::uint64_t new_size;
    std::vector<BlockExtent> after;
    BlockRuns free_after;
  };
  const Case cases[] = {
      {"inside a block", {{0, 0, 10000}}, 3, 5000, {{0, 0, 5000}}, {{2, 1}}},
      {"at a block boundary", {{0, 0, 10000}}, 3, 4096, {{0, 0, 4096}}, {{1, 2}}},
      {"at an extent's start", {{0, 0, kB}, {1, 5, 2 * kB}}, 7, kB, {{0, 0, kB}}, {{1, 6}}},
      {"past a hole", {{2, 0, kB}}, 1, kB, {}, {{0, 1}}},
      {"to zero", {{0, 0, 10000}}, 3, 0, {}, {{0, 3}}},
      {"growing adds nothing", {{0, 0, 10000}}, 3, 20000, {{0, 0, 10000}}, {}},
  };
  // Worked cases: "at an extent's start" cuts at kB, where the first extent ends exactly, so only
  // the extent on physical 5..6 is released, joining 1..4 into (1,6). "Past a hole": the only
  // extent starts at logical block 2, past the new end, so it is released whole.
  for (const Case& c : cases) {
    auto pool = make_pool(4);
    lay_out(*pool, "f", c.before, c.tail);
    // A version 4 payload with time 0: not a tree pool, so time 0 passes.
    apply_operation(*pool, encode_resize_operation({"f", c.new_size, 0}, 4));
    EXPECT_EQ(extents_of(*pool, "f"), c.after) << c.name;
    EXPECT_EQ(free_blocks(*pool, 0), c.free_after) << c.name;
    EXPECT_EQ(pool->files.at("f").size, c.new_size) << c.name;
  }
}

// Directories a, a/x, c; files a/x/y, a.b, ab, c/k.
std::unique_ptr<Pool> tree_pool() {
  // a.b and ab sit just before and after a's children in key order ('.' < '/' < 'b'), so a prefix
  // scan that ran past its range would catch them.
  auto pool = make_pool(6);
  add_directory(*pool, "a");
  add_directory(*pool, "a/x");
  add_file(*pool, "a/x/y");
  add_file(*pool, "a.b");
  add_file(*pool, "ab");
  add_directory(*pool, "c");
  add_file(*pool, "c/k");
  return pool;
}

TEST(ApplyRename, MovesADirectoryWithEverythingBelowIt) {
  auto pool = tree_pool();
  const std::map<std::string, std::uint64_t> ids_before = {
      {"a", pool->files.at("a").file_id}, {"a/x", pool->files.at("a/x").file_id},
      {"a/x/y", pool->files.at("a/x/y").file_id}};
  // a moves under c as c/a2, and a/x and a/x/y follow it.
  apply_operation(*pool, encode_rename_operation({"a", "c/a2", kLater}, 6));

  std::vector<std::string> paths;
  for (const auto& [path, entry] : pool->files) {
    paths.push_back(path);
    EXPECT_EQ(entry.path, path);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"a.b", "ab", "c", "c/a2", "c/a2/x", "c/a2/x/y", "c/k"}));
  for (const auto& [old_path, id] : ids_before) {
    // substr(1) drops the leading a: a/x/y becomes c/a2/x/y.
    const std::string moved = "c/a2" + old_path.substr(1);
    EXPECT_EQ(pool->files.at(moved).file_id, id) << moved;
    EXPECT_EQ(pool->ids.at(id), moved);
    EXPECT_EQ(pool->files.at(moved).change_time, kLater) << moved;
    // Moved entries get only change_time.
    EXPECT_EQ(pool->files.at(moved).last_write_time, 0u) << moved;
  }
  for (const char* still : {"a.b", "ab", "c/k"}) EXPECT_EQ(pool->files.at(still).change_time, 0u) << still;
  // Both parents: the root (of a) and c (of c/a2).
  EXPECT_EQ(pool->root.last_write_time, kLater);
  EXPECT_EQ(pool->root.change_time, kLater);
  EXPECT_EQ(pool->files.at("c").last_write_time, kLater);
  EXPECT_EQ(pool->files.at("c").change_time, kLater);
}

// Four nested directories of 250-byte names: 1003 bytes.
std::string deep_directory() {
  const std::string name(250, 'p');
  // 4 × 250 bytes plus 3 slashes: 1003 bytes.
  return name + "/" + name + "/" + name + "/" + name;
}

void add_deep_directory(Pool& pool) {
  const std::string deep = deep_directory();
  // Adds each prefix ending at a name: 250, 501, 752 and 1003 bytes, so every level exists.
  for (std::size_t end = 250; end <= deep.size(); end += 251) add_directory(pool, deep.substr(0, end));
}

TEST(ApplyRename, RefusalsLeaveTheTableAsItWas) {
  struct Case {
    const char* name;
    RenameOperation op;
    ThrownError error;
  };
  const std::string deep = deep_directory() + "/" + std::string(20, 'n');  // 1024 bytes: a/x moved under it is longer
  // Each case fails a different check. z/x makes a to z collide at a/x's target, and under the
  // deep path a itself fits in 1024 bytes while a/x's target takes 1026.
  const Case cases[] = {
      {"into itself", {"a", "a/x2", kLater}, corrupted("invalid v6 directory rename")},
      {"time 0", {"a", "b", 0}, corrupted("invalid v6 directory rename")},
      {"onto an existing entry", {"a", "c", kLater}, corrupted("invalid rename journal entry")},
      {"a moved child hits an unrelated entry", {"a", "z", kLater}, corrupted("rename destination collides")},
      {"a moved child's path is too long", {"a", deep, kLater}, {ErrorCode::InvalidName, "invalid v6 path length"}},
      {"under a file", {"a", "ab/a", kLater}, {ErrorCode::Unsupported, "parent is not a directory"}},
      {"under nothing", {"a", "q/a", kLater}, {ErrorCode::NotFound, "file not found: q"}},
      {"no source", {"n", "m", kLater}, {ErrorCode::NotFound, "file not found: n"}},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Pool> pool = tree_pool(), expected = tree_pool();
    for (Pool* p : {pool.get(), expected.get()}) {
      add_file(*p, "z/x");  // an entry whose parent is missing: only replayed records meet such a table
      add_deep_directory(*p);
    }
    EXPECT_EQ(error_of([&] { apply_operation(*pool, encode_rename_operation(c.op, 6)); }), c.error) << c.name;
    // The whole checkpointed state must match a pool that received no operation.
    testing::expect_same_checkpointed_state(*pool, *expected);
  }
}

// The state every refusal below starts from: directory d with file d/f,
// empty read-only directory e, read-only file ro and file plain (one block).
std::unique_ptr<Pool> refusal_pool(std::uint32_t version) {
  auto pool = make_pool(version);
  // Before version 4 the file gets only its entry, with no extents.
  if (version < 4) {
    add_file(*pool, "plain");
    return pool;
  }
  if (version == 6) {
    add_directory(*pool, "d");
    add_file(*pool, "d/f");
    add_directory(*pool, "e").attributes = 0x11;
    add_file(*pool, "ro").attributes = 0x01;
  }
  // plain takes physical block 0 with the tail at 1; on v6 it comes after d, d/f, e and ro.
  lay_out(*pool, "plain", {{0, 0, kB}}, 1);
  return pool;
}

Bytes with_extra_byte(Bytes payload) {
  payload.push_back(0);
  return payload;
}

TEST(ApplyOperation, RefusesRecordsThatDoNotFitTheTable) {
  struct Case {
    const char* name;
    std::uint32_t version;
    Bytes payload;
    ThrownError error;
  };
  using C = CreateOperation;
  const std::uint64_t plain_id = 6;  // d, d/f, e, ro, plain take IDs 2 to 6
  const auto bad_create = corrupted("invalid v6 create metadata");
  const auto type = corrupted("v6 entry type cannot change");
  const auto overwrite = corrupted("invalid v6 overwrite operation");
  // Each case breaks one rule, and the message shows which check fired. "delete of nothing" is
  // Corrupted while "resize of nothing" is NotFound, since delete looks up with find and resize
  // with find_entry.
  const Case cases[] = {
      {"empty payload", 6, {}, corrupted("truncated journal payload")},
      {"code 0", 6, {0}, corrupted("unsupported journal operation")},
      {"code 8", 6, {8}, corrupted("unsupported journal operation")},
      {"set metadata before v6", 5, encode_set_metadata_operation({1, 0x10}), corrupted("unsupported journal operation")},
      {"overwrite before v6", 5, encode_overwrite_operation({"plain", 0x80, kTime}), corrupted("unsupported journal operation")},
      {"a byte after the last field", 6, with_extra_byte(encode_delete_operation({"plain", kTime}, 6)),
       corrupted("invalid journal payload length")},
      {"create over an entry", 6, encode_create_operation(C{"plain", 255, 0, 0x80, kTime}, 6),
       corrupted("invalid create journal entry")},
      {"create with placement 0 in v6", 6, encode_create_operation(C{"x", 0, 0, 0x80, kTime}, 6),
       corrupted("invalid create journal entry")},
      {"create with placement 255 in v2", 2, encode_create_operation(C{"x", 255}, 2),
       corrupted("invalid create journal entry")},
      {"create of kind 2", 6, encode_create_operation(C{"x", 255, 2, 0x80, kTime}, 6), bad_create},
      {"create at time 0", 6, encode_create_operation(C{"x", 255, 0, 0x80, 0}, 6), bad_create},
      {"create of a file with the directory bit", 6, encode_create_operation(C{"x", 255, 0, 0x10, kTime}, 6), bad_create},
      {"create of a directory without it", 6, encode_create_operation(C{"x", 255, 1, 0x20, kTime}, 6), bad_create},
      {"create with normal and another bit", 6, encode_create_operation(C{"x", 255, 0, 0x81, kTime}, 6), bad_create},
      {"create with attributes 0", 6, encode_create_operation(C{"x", 255, 0, 0, kTime}, 6), bad_create},
      {"create under a file", 6, encode_create_operation(C{"plain/x", 255, 0, 0x80, kTime}, 6),
       {ErrorCode::Unsupported, "parent is not a directory"}},
      {"resize of a directory", 6, encode_resize_operation({"d", 0, kTime}, 6), corrupted("invalid v6 truncate metadata")},
      {"resize at time 0", 6, encode_resize_operation({"plain", 0, 0}, 6), corrupted("invalid v6 truncate metadata")},
      {"resize of nothing", 6, encode_resize_operation({"x", 0, kTime}, 6), {ErrorCode::NotFound, "file not found: x"}},
      {"delete of nothing", 6, encode_delete_operation({"x", kTime}, 6), corrupted("invalid delete journal entry")},
      {"delete of a directory with a child", 6, encode_delete_operation({"d", kTime}, 6),
       corrupted("invalid v6 delete operation")},
      {"delete at time 0", 6, encode_delete_operation({"plain", 0}, 6), corrupted("invalid v6 delete operation")},
      {"rename of nothing before v6", 5, encode_rename_operation({"x", "y"}, 5), corrupted("invalid rename journal entry")},
      {"set metadata of an unknown ID", 6, encode_set_metadata_operation({99}), {ErrorCode::NotFound, "file ID not found"}},
      {"directory bit on a file", 6, encode_set_metadata_operation({plain_id, 0x10}), type},
      {"normal bit on a directory", 6, encode_set_metadata_operation({2, 0x80}), type},
      {"attributes 0", 6, encode_set_metadata_operation({plain_id, 0}), type},
      {"root without the directory bit", 6, encode_set_metadata_operation({1, 0x02}), type},
      {"overwrite of a read-only file", 6, encode_overwrite_operation({"ro", 0x80, kTime}), overwrite},
      {"overwrite of a directory", 6, encode_overwrite_operation({"d", 0x10, kTime}), overwrite},
      {"overwrite with the directory bit", 6, encode_overwrite_operation({"plain", 0x10, kTime}), overwrite},
      {"overwrite at time 0", 6, encode_overwrite_operation({"plain", 0x80, 0}), overwrite},
  };
  for (const Case& c : cases) {
    auto pool = refusal_pool(c.version);
    // Built the same way and never touched, as the reference for the state after a refusal.
    const auto expected = refusal_pool(c.version);
    EXPECT_EQ(error_of([&] { apply_operation(*pool, c.payload); }), c.error) << c.name;
    testing::expect_same_checkpointed_state(*pool, *expected);
  }
}

TEST(ApplyOperation, CreateAndDeleteKeepIdsAndParentTimes) {
  auto pool = refusal_pool(6);
  const std::uint64_t id = pool->next_file_id;
  // Creates directory e/new (kind 1, directory bit set) under read-only e; e's times move, the
  // root's do not.
  apply_operation(*pool, encode_create_operation({"e/new", 255, 1, 0x10, kLater}, 6));
  const FileEntry& created = pool->files.at("e/new");
  EXPECT_EQ(created.file_id, id);
  EXPECT_EQ(created.kind, EntryKind::Directory);
  EXPECT_EQ(created.creation_time, kLater);
  EXPECT_EQ(created.change_time, kLater);
  EXPECT_EQ(pool->ids.at(id), "e/new");
  EXPECT_EQ(pool->next_file_id, id + 1);
  EXPECT_EQ(pool->files.at("e").last_write_time, kLater);
  EXPECT_EQ(pool->root.last_write_time, 0u);

  apply_operation(*pool, encode_delete_operation({"e/new", kLater + 1}, 6));
  apply_operation(*pool, encode_delete_operation({"e", kLater + 2}, 6));  // read-only and now empty
  // plain is top-level, so its delete stamps the root with kLater + 3.
  apply_operation(*pool, encode_delete_operation({"plain", kLater + 3}, 6));
  EXPECT_FALSE(pool->files.contains("e"));
  EXPECT_FALSE(pool->ids.contains(id));
  EXPECT_EQ(pool->root.last_write_time, kLater + 3);
  EXPECT_EQ(pool->root.change_time, kLater + 3);
  EXPECT_EQ(free_blocks(*pool, 0), (BlockRuns{{0, 1}}));  // plain's block
}

TEST(ApplyOperation, OverwriteEmptiesTheFileAndKeepsCreationTime) {
  auto pool = refusal_pool(6);
  FileEntry& plain = pool->files.at("plain");
  plain.creation_time = kTime;
  // The new attributes replace the old ones, and plain's one block returns to free space.
  apply_operation(*pool, encode_overwrite_operation({"plain", 0x22, kLater}));
  EXPECT_TRUE(plain.extents.empty());
  EXPECT_EQ(plain.size, 0u);
  EXPECT_EQ(plain.attributes, 0x22u);
  EXPECT_EQ(plain.creation_time, kTime);
  EXPECT_EQ(plain.last_write_time, kLater);
  EXPECT_EQ(free_blocks(*pool, 0), (BlockRuns{{0, 1}}));
}

TEST(ApplyOperation, SetMetadataReplacesOnlyWhatItNames) {
  auto pool = refusal_pool(6);
  FileEntry& plain = pool->files.at("plain");
  plain.creation_time = kTime;
  plain.last_access_time = kTime;
  const FileEntry before = plain;
  // The default fields keep attributes and all times, so the entry stays equal to its copy.
  apply_operation(*pool, encode_set_metadata_operation({plain.file_id}));
  EXPECT_EQ(plain, before);
  // The fields are ID, attributes, then creation, access, write and change times; creation 0 and
  // write 0 keep their stored values.
  apply_operation(*pool, encode_set_metadata_operation({plain.file_id, 0x21, 0, kLater, 0, kLater + 1}));
  EXPECT_EQ(plain.attributes, 0x21u);
  EXPECT_EQ(plain.creation_time, kTime);
  EXPECT_EQ(plain.last_access_time, kLater);
  EXPECT_EQ(plain.change_time, kLater + 1);
}

}  // namespace
}  // namespace teskar
