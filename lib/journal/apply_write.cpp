// Applying a write record (code 2) in each version's layout, and splicing new
// extents into a file.

#include <limits>
#include <set>
#include <utility>

#include "lib/core/block.h"
#include "lib/files/file_table.h"
#include "lib/journal/allocation.h"
#include "lib/journal/apply_internal.h"
#include "lib/journal/write_operation.h"
#include "lib/layout/pool.h"

namespace teskar {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

bool adds_overflow(std::uint64_t a, std::uint64_t b) { return a > kU64Max - b; }

std::uint64_t group_of(const Pool& pool, std::uint64_t physical) {
  return (physical - pool.geometry->data_start) / (kBlocksPerGroup * kBlockSize);
}

// Checks of a v4-v6 write, run as its fields are decoded.
class ExtentWriteChecks final : public WriteDecodeChecks {
 public:
  explicit ExtentWriteChecks(Pool& pool) : pool_(pool) {}

  FileEntry* entry = nullptr;
  std::uint64_t lengths = 0;
  std::set<std::pair<std::uint8_t, std::uint64_t>> touched;  // v6: (member, group)

  void target_read(const WriteOperation& op) override {
    entry = &find_entry(pool_, op.path);
    if (pool_.tree() && !has_data(*entry)) refuse_operation("write targets a directory");
  }

  void header_read(const WriteOperation& op, std::uint8_t count) override {
    const std::uint64_t size = entry->size;
    const bool ok = op.length != 0 && count != 0 && op.length % kBlockSize == 0 && op.offset % kBlockSize == 0 &&
                    !adds_overflow(op.offset, op.length) && size <= op.new_size &&
                    op.new_size <= std::max(op.offset + op.length, size);
    if (!ok) refuse_operation("invalid v4 write journal entry");
  }

  void extent_read(const WriteOperation& op) override {
    const WriteExtent& x = op.extents.back();
    const bool member_ok = x.member < pool_.member_count();
    const std::uint64_t end = member_ok ? data_end(pool_.members[x.member]->size, *pool_.geometry) : 0;
    const bool ok = x.length != 0 && member_ok && x.length % kBlockSize == 0 && x.length <= op.length - lengths &&
                    x.physical_offset >= pool_.geometry->data_start && x.physical_offset % kBlockSize == 0 &&
                    x.physical_offset <= end && end - x.physical_offset >= x.length;
    if (!ok) refuse_operation("invalid v4 write extent");
    lengths += x.length;
    if (!pool_.tree()) return;
    const std::uint64_t last = group_of(pool_, x.physical_offset + x.length - 1);
    for (std::uint64_t g = group_of(pool_, x.physical_offset); g <= last; ++g) touched.emplace(x.member, g);
  }

  void page_count_read(const WriteOperation&, std::uint8_t count) override {
    if (count != touched.size()) refuse_operation("v6 write checksum-group count differs");
  }

  void page_update_read(const WriteOperation& op) override {
    const PageRootUpdate& u = op.page_updates.back();
    const auto key = std::make_pair(u.member, u.group);
    if (!touched.contains(key) || !seen_.insert(key).second || u.slot > 1) {
      refuse_operation("invalid v6 checksum root update");
    }
    // In a record of many operations, a group that an earlier one switched
    // keeps its new slot: its page is rewritten in place, never the one the
    // state before the record names.
    if (u.slot != pool_.space[u.member].next_page_slot(u.group)) {
      refuse_operation("v6 checksum root did not alternate");
    }
  }

 private:
  Pool& pool_;
  std::set<std::pair<std::uint8_t, std::uint64_t>> seen_;
};

// Takes an extent's blocks: at the member's data tail it extends the tail,
// anywhere else it must lie inside one free range.
void take_space(Pool& pool, const WriteExtent& x) {
  MemberSpace& space = pool.space[x.member];
  if (x.physical_offset == space.data_tail) {
    space.data_tail += x.length;
  } else if (!take_free_range(space.free, x.physical_offset, x.length)) {
    refuse_operation("v4 write reuses a live data block");
  }
}

// Merges the extent that holds logical offset `key` with its neighbours
// where both continue each other logically and physically on one member.
// A new extent may already have been merged into the one before it (two new
// extents can be physically contiguous), so the holder is searched, not the
// key itself.
void merge_neighbours(std::map<std::uint64_t, Extent>& extents, std::uint64_t key) {
  auto joins = [](const Extent& a, const Extent& b) {
    return a.member == b.member && a.logical_offset + a.length == b.logical_offset &&
           a.physical_offset + a.length == b.physical_offset &&
           static_cast<std::uint64_t>(a.length) + b.length <= std::numeric_limits<std::uint32_t>::max();
  };
  auto it = extents.upper_bound(key);
  if (it == extents.begin()) return;  // cannot happen: the new extent was inserted
  --it;
  if (it != extents.begin()) {
    auto before = std::prev(it);
    if (joins(before->second, it->second)) {
      before->second.length += it->second.length;
      extents.erase(it);
      it = before;
    }
  }
  auto after = std::next(it);
  if (after != extents.end() && joins(it->second, after->second)) {
    it->second.length += after->second.length;
    extents.erase(after);
  }
}

// Replaces the file's data in [start, end) by `fresh`: the extents there lose
// the part inside the span (their blocks under it are released), the parts
// outside it stay where they are.
void splice(Pool& pool, FileEntry& entry, std::uint64_t start, std::uint64_t end, const std::vector<Extent>& fresh) {
  auto& extents = entry.extents;
  auto it = extents.upper_bound(start);
  if (it != extents.begin() && std::prev(it)->second.logical_offset + std::prev(it)->second.length > start) --it;
  struct Release {
    std::uint8_t member;
    std::uint64_t from, to;  // physical [from, to)
  };
  std::vector<Extent> kept;
  std::vector<Release> releases;  // made once the new extents are in
  while (it != extents.end() && it->second.logical_offset < end) {
    const Extent x = it->second;
    it = extents.erase(it);
    const std::uint64_t x_end = x.logical_offset + x.length;
    if (x.logical_offset < start) kept.push_back({x.logical_offset, x.physical_offset, static_cast<std::uint32_t>(start - x.logical_offset), x.member});
    if (end < x_end) kept.push_back({end, x.physical_offset + (end - x.logical_offset), static_cast<std::uint32_t>(x_end - end), x.member});
    const std::uint64_t from = x.physical_offset + (std::max(x.logical_offset, start) - x.logical_offset);
    const std::uint64_t to = round_up_to_block(x.physical_offset + std::min(x_end, end) - x.logical_offset, kBlockSize);
    releases.push_back({x.member, from, to});
  }
  for (const Extent& k : kept) extents.emplace(k.logical_offset, k);
  for (const Extent& n : fresh) {
    if (!extents.emplace(n.logical_offset, n).second) refuse_operation("overlapping v4 write extent");
  }
  for (const Release& r : releases) {
    if (r.to > r.from) release_range(pool, r.member, r.from, r.to - r.from);
  }
  for (const Extent& n : fresh) merge_neighbours(extents, n.logical_offset);
}

void apply_extent_write(Pool& pool, PayloadCursor& cursor) {
  ExtentWriteChecks checks(pool);
  const WriteOperation op = decode_write_operation(cursor, &checks);
  if (pool.tree() && op.time == 0) refuse_operation("invalid v6 modification time");
  if (checks.lengths != op.length) refuse_operation("v4 write extent lengths disagree");
  std::vector<Extent> fresh;
  std::uint64_t logical = op.offset;
  for (const WriteExtent& x : op.extents) {
    take_space(pool, x);
    fresh.push_back({logical, x.physical_offset, x.length, x.member});
    logical += x.length;
  }
  FileEntry& entry = *checks.entry;
  splice(pool, entry, op.offset, op.offset + op.length, fresh);
  entry.size = op.new_size;
  if (!pool.tree()) return;
  entry.last_write_time = entry.change_time = op.time;
  for (const PageRootUpdate& u : op.page_updates) {
    pool.space[u.member].checksum_roots[u.group] = ChecksumRoot{u.slot, u.page_crc};
    if (pool.geometry->group_journal) pool.space[u.member].groups_ahead.insert(u.group);
  }
}

// Checks of a v3 write, run as its fields are decoded, on a copy of the tails.
class AppendWriteChecks final : public WriteDecodeChecks {
 public:
  explicit AppendWriteChecks(Pool& pool) : pool_(pool) {
    for (const MemberSpace& s : pool.space) tails.push_back(s.data_tail);
  }

  FileEntry* entry = nullptr;
  std::vector<std::uint64_t> tails;
  std::uint64_t lengths = 0;

  void target_read(const WriteOperation& op) override { entry = &find_entry(pool_, op.path); }

  void header_read(const WriteOperation& op, std::uint8_t count) override {
    if (op.length == 0 || count == 0 || count > pool_.member_count() || adds_overflow(op.offset, op.length)) {
      refuse_operation("invalid v3 write journal entry");
    }
  }

  void extent_read(const WriteOperation& op) override {
    const WriteExtent& x = op.extents.back();
    if (x.length == 0 || x.member >= pool_.member_count() || x.length > op.length - lengths) {
      refuse_operation("invalid v3 write extent");
    }
    const std::uint64_t rounded = round_up_to_block(x.length, kBlockSize);
    const std::uint64_t size = pool_.members[x.member]->size;
    if (x.physical_offset != tails[x.member] || x.physical_offset % kBlockSize != 0 || x.physical_offset > size ||
        size - x.physical_offset < rounded) {
      refuse_operation("invalid v3 write extent location");
    }
    tails[x.member] = x.physical_offset + rounded;
    lengths += x.length;
  }

 private:
  Pool& pool_;
};

void apply_append_write(Pool& pool, PayloadCursor& cursor) {
  AppendWriteChecks checks(pool);
  const WriteOperation op = decode_write_operation(cursor, &checks);
  if (checks.lengths != op.length) refuse_operation("v3 write extent lengths disagree");
  FileEntry& entry = *checks.entry;
  std::uint64_t logical = op.offset;
  for (const WriteExtent& x : op.extents) {
    entry.write_log.push_back({logical, x.physical_offset, x.length, x.member});
    logical += x.length;
  }
  entry.size = std::max(entry.size, op.offset + op.length);
  for (std::size_t k = 0; k < checks.tails.size(); ++k) pool.space[k].data_tail = checks.tails[k];
}

// Versions 1 and 2: one run on the file's placement member.
class PlacedWriteChecks final : public WriteDecodeChecks {
 public:
  explicit PlacedWriteChecks(Pool& pool) : pool_(pool) {}
  FileEntry* entry = nullptr;
  void target_read(const WriteOperation& op) override { entry = &find_entry(pool_, op.path); }

 private:
  Pool& pool_;
};

void apply_placed_write(Pool& pool, PayloadCursor& cursor) {
  PlacedWriteChecks checks(pool);
  const WriteOperation op = decode_write_operation(cursor, &checks);
  FileEntry& entry = *checks.entry;
  const std::uint8_t k = entry.placement;
  const std::uint64_t d = pool.geometry->data_start;
  const std::uint64_t block = pool.geometry->block_size;
  const std::uint64_t size = k < pool.member_count() ? pool.members[k]->size : 0;
  const std::uint64_t rounded = round_up_to_block(op.length, block);
  const std::uint64_t p = op.physical_offset;
  bool ok = k < pool.member_count() && op.length != 0 && !adds_overflow(op.offset, op.length) && p >= d &&
            size >= d && size - d >= rounded && size >= rounded && p <= size - rounded;
  if (ok && pool.version() == 2) ok = p % block == 0 && p == pool.space[k].data_tail;
  if (!ok) refuse_operation("invalid write journal entry");
  entry.write_log.push_back({op.offset, p, op.length, k});
  entry.size = std::max(entry.size, op.offset + op.length);
  pool.space[k].data_tail = std::max(pool.space[k].data_tail, p + rounded);
}

}  // namespace

void apply_write(Pool& pool, PayloadCursor& cursor) {
  if (pool.version() >= 4) {
    apply_extent_write(pool, cursor);
  } else if (pool.version() == 3) {
    apply_append_write(pool, cursor);
  } else {
    apply_placed_write(pool, cursor);
  }
}

}  // namespace teskar
