// Reading file bytes: verified runs of whole blocks from v5 on, the newest
// write-log entry wins before v4.

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "lib/core/block.h"
#include "lib/core/error.h"
#include "lib/files/data_checksums.h"
#include "lib/files/file_io.h"
#include "lib/files/file_table.h"
#include "lib/files/lost_data.h"
#include "lib/layout/degraded_open.h"
#include "lib/layout/pool.h"

namespace teskar {
namespace {

// Reads the logical bytes [from, to) of `extent`, which lie inside it, into
// `out` (the target positioned at `from`), verifying whole blocks.
void read_verified(Pool& pool, const Extent& extent, std::uint64_t from, std::uint64_t to, ByteSpan out) {
  const std::uint64_t last = round_up_to_block(to, kBlockSize);
  Bytes temporary;
  for (std::uint64_t run = from / kBlockSize * kBlockSize; run < to;) {
    const std::uint64_t run_end = std::min(run + kMaxVerifiedRunBlocks * kBlockSize, last);
    const std::uint64_t physical = extent.physical_offset + (run - extent.logical_offset);
    if (run >= from && run_end <= to) {
      verify_blocks(pool, extent.member, physical, out.subspan(run - from, run_end - run));
    } else {
      temporary.assign(run_end - run, 0);
      verify_blocks(pool, extent.member, physical, temporary);
      const std::uint64_t lo = std::max(run, from), hi = std::min(run_end, to);
      std::copy_n(temporary.begin() + static_cast<std::ptrdiff_t>(lo - run), hi - lo,
                  out.begin() + static_cast<std::ptrdiff_t>(lo - from));
    }
    run = run_end;
  }
}

// Before v4: zeros, then the newest write-log entries first, each filling
// only what no newer entry filled.
void read_write_log(Pool& pool, const FileEntry& entry, std::uint64_t offset, ByteSpan target) {
  std::fill(target.begin(), target.end(), 0);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> unfilled{{offset, offset + target.size()}};
  for (auto it = entry.write_log.rbegin(); it != entry.write_log.rend() && !unfilled.empty(); ++it) {
    const Extent& e = *it;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> still;
    for (const auto& [lo, hi] : unfilled) {
      const std::uint64_t a = std::max(lo, e.logical_offset), b = std::min(hi, e.logical_offset + e.length);
      if (a >= b) {
        still.emplace_back(lo, hi);
        continue;
      }
      pool.members[e.member]->read(e.physical_offset + (a - e.logical_offset), target.subspan(a - offset, b - a));
      if (lo < a) still.emplace_back(lo, a);
      if (b < hi) still.emplace_back(b, hi);
    }
    unfilled = std::move(still);
  }
}

// A read that touches data of a missing member (a degraded open) fails as a
// whole before anything is read: the caller gets no byte it could mistake
// for the file's.
void refuse_lost_data(Pool& pool, std::string_view path, const FileEntry& entry, std::uint64_t offset,
                      std::uint64_t length) {
  const std::optional<std::uint8_t> missing = missing_member_in_range(pool, entry, offset, length);
  if (!missing) return;
  throw Error(ErrorCode::IoFailure,
              "file data is on a missing member: " + std::string(path) + " (" + describe_member(pool, *missing) + ")");
}

}  // namespace

void read_block_range(Pool& pool, const FileEntry& entry, std::uint64_t offset, ByteSpan target) {
  std::fill(target.begin(), target.end(), 0);
  if (offset >= entry.size || target.empty()) return;
  const std::uint64_t end = offset + std::min<std::uint64_t>(target.size(), entry.size - offset);
  auto it = entry.extents.upper_bound(offset);
  if (it != entry.extents.begin()) --it;
  for (; it != entry.extents.end() && it->second.logical_offset < end; ++it) {
    const Extent& x = it->second;
    const std::uint64_t from = std::max(x.logical_offset, offset);
    const std::uint64_t to = std::min(x.logical_offset + x.length, end);
    if (from >= to) continue;
    const ByteSpan out = target.subspan(from - offset, to - from);
    if (pool.checksums() == DataChecksums::None) {
      pool.members[x.member]->read(x.physical_offset + (from - x.logical_offset), out);
    } else {
      read_verified(pool, x, from, to, out);
    }
  }
}

std::uint64_t read_file(Pool& pool, std::string_view path, std::uint64_t offset, ByteSpan buffer) {
  std::lock_guard guard(pool.lock);
  const FileEntry& entry = find_entry(pool, path);
  if (entry.kind == EntryKind::Directory) throw Error(ErrorCode::Unsupported, "cannot read a directory");
  if (offset >= entry.size) return 0;
  const std::uint64_t n = std::min<std::uint64_t>(entry.size - offset, buffer.size());
  if (n == 0) return 0;
  if (pool.version() <= 3) {
    read_write_log(pool, entry, offset, buffer.first(n));
    return n;
  }
  refuse_lost_data(pool, path, entry, offset, n);
  try {
    read_block_range(pool, entry, offset, buffer.first(n));
  } catch (const Error& e) {
    if (e.code() != ErrorCode::Corrupted) throw;
    throw Error(ErrorCode::Corrupted, "file " + std::string(path) + ": " + e.what());
  }
  return n;
}

}  // namespace teskar
