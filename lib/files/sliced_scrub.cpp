#include "lib/files/sliced_scrub.h"

#include <algorithm>
#include <mutex>

#include "lib/core/block.h"
#include "lib/core/error.h"
#include "lib/files/data_checksums.h"
#include "lib/layout/pool.h"

namespace teskar {
namespace {

// Whether `entry` still maps the `length` bytes from `offset` into extent `x`
// to the same blocks: every logical block of the range lies in an extent on
// x's member at x's distance between logical and physical offsets.
bool still_maps(const FileEntry& entry, const Extent& x, std::uint64_t offset, std::uint64_t length) {
  std::uint64_t at = x.logical_offset + offset;
  const std::uint64_t end = at + length;
  auto it = entry.extents.upper_bound(at);
  if (it == entry.extents.begin()) return false;
  for (--it; at < end; ++it) {
    if (it == entry.extents.end()) return false;
    const Extent& e = it->second;
    const std::uint64_t e_end = e.logical_offset + round_up_to_block(e.length, kBlockSize);
    if (e.logical_offset > at || e_end <= at) return false;
    // Unsigned differences: equal exactly when both map logical to physical alike.
    if (e.member != x.member || e.physical_offset - e.logical_offset != x.physical_offset - x.logical_offset) {
      return false;
    }
    at = e_end;
  }
  return true;
}

}  // namespace

SlicedScrub::SlicedScrub(Pool& pool) : pool_(pool) {
  std::lock_guard guard(pool.lock);
  if (pool.checksums() == DataChecksums::None) {
    throw Error(ErrorCode::Unsupported, "scrub requires a v5 or v6 pool");
  }
  if (pool.incomplete_final_commit) {
    throw Error(ErrorCode::Corrupted, "members have an incomplete final journal commit");
  }
  for (const auto& [path, entry] : pool.files) {
    if (entry.kind == EntryKind::File) ++file_count_;
    const std::uint64_t bytes = extent_block_bytes(entry, kBlockSize);
    if (bytes > 0) files_.push_back({path, bytes});
    progress_.total_bytes += bytes;
  }
}

void SlicedScrub::load_next_file() {
  const Visit& visit = files_[file_++];
  extents_.clear();
  extent_ = 0;
  done_ = 0;
  std::lock_guard guard(pool_.lock);
  const auto it = pool_.files.find(visit.path);
  if (it != pool_.files.end()) {
    for (const auto& [logical, extent] : it->second.extents) extents_.push_back(extent);
  }
  // The file may have grown or shrunk since the start: the total follows it.
  std::uint64_t now = 0;
  for (const Extent& x : extents_) now += round_up_to_block(x.length, kBlockSize);
  progress_.total_bytes = progress_.total_bytes - visit.bytes + now;
}

std::vector<ScrubIssue> SlicedScrub::verify_slice(std::uint64_t blocks) {
  const Extent& x = extents_[extent_];
  const std::string& path = files_[file_ - 1].path;
  const std::uint64_t physical = x.physical_offset + done_;
  scratch_.resize(std::max<std::size_t>(scratch_.size(), blocks * kBlockSize));
  const ByteSpan run = ByteSpan(scratch_).first(blocks * kBlockSize);
  // The member list never changes while the pool is open, so a device that
  // reads concurrently is read before the mutex is taken: what the mount
  // waits for is then only the check against the checksums.
  PoolMember& member = *pool_.members[x.member];
  const bool read_early = member.device().reads_concurrently();
  if (read_early) member.read(physical, run);
  std::vector<std::uint64_t> issues;
  std::lock_guard guard(pool_.lock);
  const auto it = pool_.files.find(path);
  if (it == pool_.files.end() || !still_maps(it->second, x, done_, run.size())) return {};
  if (read_early) {
    check_read_blocks(pool_, x.member, physical, run, issues);
    // The early read may have met a write of these blocks after they were
    // freed and reused: only what a read under the mutex shows is damage.
    if (!issues.empty()) {
      issues.clear();
      verify_blocks(pool_, x.member, physical, run, &issues);
    }
  } else {
    verify_blocks(pool_, x.member, physical, run, &issues);
  }
  verified_blocks_ += blocks;
  std::vector<ScrubIssue> found;
  for (std::uint64_t t : issues) {
    const std::uint64_t offset = done_ + t * kBlockSize;
    found.push_back({path, x.member, x.logical_offset + offset, x.physical_offset + offset});
  }
  return found;
}

void SlicedScrub::report_lost_extent(std::uint64_t covered, const ScrubCallback& callback) {
  const Extent& x = extents_[extent_];
  const std::uint64_t blocks = covered / kBlockSize;
  const ScrubIssue lost{files_[file_ - 1].path, x.member, x.logical_offset, x.physical_offset, ScrubFinding::Lost,
                        blocks};
  progress_.verified_bytes += covered;
  progress_.lost_blocks += blocks;
  ++extent_;
  done_ = 0;
  if (callback) callback(lost);
}

bool SlicedScrub::step(const ScrubCallback& callback) {
  while (extent_ == extents_.size()) {
    if (file_ == files_.size()) return false;
    load_next_file();
  }
  const std::uint64_t covered = round_up_to_block(extents_[extent_].length, kBlockSize);
  if (pool_.members[extents_[extent_].member]->missing) {
    report_lost_extent(covered, callback);
    return true;
  }
  const std::uint64_t blocks = std::min(kScrubSliceBlocks, (covered - done_) / kBlockSize);
  const std::vector<ScrubIssue> issues = blocks == 0 ? std::vector<ScrubIssue>{} : verify_slice(blocks);
  done_ += blocks * kBlockSize;
  progress_.verified_bytes += blocks * kBlockSize;
  progress_.damaged_blocks += issues.size();
  if (done_ >= covered) {
    ++extent_;
    done_ = 0;
  }
  if (callback) {
    for (const ScrubIssue& issue : issues) callback(issue);
  }
  return true;
}

}  // namespace teskar
