/*
 * Scrubs a checksummed pool under its mutex by walking every extent of every entry in table order.
 * Each extent is read in whole-block runs through verify_blocks into one reused scratch buffer,
 * and every failing block is reported and counted. An extent on a missing member is reported once
 * as lost and never read. The running progress lives in a ScrubRun shared by every extent, and its
 * total is fixed before the first read.
 */
#include "lib/files/scrub.h"

#include <algorithm>
#include <mutex>

#include "lib/core/block.h"
#include "lib/core/error.h"
#include "lib/files/data_checksums.h"
#include "lib/layout/pool.h"

namespace teskar {
namespace {

// What one scrub run carries from extent to extent.
struct ScrubRun {
  Bytes scratch;  // reused for every read
  ScrubProgress progress;
  // Held by reference: it refers to the progress callback passed to scrub_pool, which outlives the
  // run.
  const ScrubProgressCallback& report;
};

std::uint64_t bytes_to_scrub(const Pool& pool) {
  std::uint64_t total = 0;
  // Sums the same whole-block rounding that scrub_extent walks, so verified_bytes reaches
  // total_bytes at the end.
  for (const auto& [path, entry] : pool.files) total += extent_block_bytes(entry, kBlockSize);
  return total;
}

// Reports an extent on a missing member as lost, without reading it.
void report_lost_extent(const std::string& path, const Extent& extent, ScrubRun& run_state,
                        const ScrubCallback& callback) {
  // The length is rounded up to whole blocks: a 100-byte extent covers one block.
  const std::uint64_t covered = round_up_to_block(extent.length, kBlockSize);
  const std::uint64_t blocks = covered / kBlockSize;
  if (callback) {
    callback({path, extent.member, extent.logical_offset, extent.physical_offset, ScrubFinding::Lost, blocks});
  }
  // Lost bytes count as verified so the progress still reaches the total; they are not added to
  // the damage count.
  run_state.progress.verified_bytes += covered;
  run_state.progress.lost_blocks += blocks;
  if (run_state.report) run_state.report(run_state.progress);
}

std::uint64_t scrub_extent(Pool& pool, const std::string& path, const Extent& extent, ScrubRun& run_state,
                           const ScrubCallback& callback) {
  if (pool.members[extent.member]->missing) {
    report_lost_extent(path, extent, run_state, callback);
    return 0;
  }
  const std::uint64_t covered = round_up_to_block(extent.length, kBlockSize);
  Bytes& scratch = run_state.scratch;
  std::uint64_t damaged = 0;
  for (std::uint64_t done = 0; done < covered;) {
    // covered is a whole number of blocks, so the division is exact. With a limit of 256, a
    // 300-block extent is read as 256 blocks and then 44.
    const std::uint64_t blocks = std::min(kMaxVerifiedRunBlocks, (covered - done) / kBlockSize);
    // The scratch buffer only grows, so later runs reuse it without reallocating.
    scratch.resize(std::max<std::size_t>(scratch.size(), blocks * kBlockSize));
    const ByteSpan run = ByteSpan(scratch).first(blocks * kBlockSize);
    std::vector<std::uint64_t> issues;
    verify_blocks(pool, extent.member, extent.physical_offset + done, run, &issues);
    for (std::uint64_t t : issues) {
      // Each issue is a block index within the run, turned here into a byte offset within the
      // extent.
      const std::uint64_t offset = done + t * kBlockSize;
      // The remaining fields keep their defaults: Damaged and one block.
      if (callback) callback({path, extent.member, extent.logical_offset + offset, extent.physical_offset + offset});
      ++damaged;
    }
    done += blocks * kBlockSize;
    run_state.progress.verified_bytes += blocks * kBlockSize;
    run_state.progress.damaged_blocks += issues.size();
    if (run_state.report) run_state.report(run_state.progress);
  }
  return damaged;
}

}  // namespace

std::uint64_t scrub_pool(Pool& pool, const ScrubCallback& callback, const ScrubProgressCallback& progress) {
  std::lock_guard guard(pool.lock);
  if (pool.checksums() == DataChecksums::None) {
    throw Error(ErrorCode::Unsupported, "scrub requires a v5 or v6 pool");
  }
  if (pool.incomplete_final_commit) {
    throw Error(ErrorCode::Corrupted, "members have an incomplete final journal commit");
  }
  // Empty scratch; progress of 0 verified bytes out of the precomputed total, with no damaged or
  // lost blocks yet.
  ScrubRun run_state{{}, {0, bytes_to_scrub(pool), 0, 0}, progress};
  if (progress) progress(run_state.progress);
  std::uint64_t damaged = 0;
  for (const auto& [path, entry] : pool.files) {
    for (const auto& [logical, extent] : entry.extents)
      damaged += scrub_extent(pool, path, extent, run_state, callback);
  }
  return damaged;
}

}  // namespace teskar
