#pragma once
// Scrubbing a pool that is in use: the same verification as scrub_pool, done
// in slices that each hold the pool's mutex only briefly, so that the
// operations of a mount wait behind at most one slice.
//
// What a slice reports is consistent: its check runs under the mutex, after
// checking that the file still maps exactly those blocks at those offsets.
// Image members are read before the mutex is taken and checked under it
// against the checksums that hold then; a block that does not match is read
// again under the mutex, and only that read counts. (A block that matches
// the checksum holding now is the data that checksum describes.) Other
// devices are read under the mutex.
// Blocks a file no longer maps (rewritten, truncated, deleted since the
// scrub began) are skipped: their replacements were checksummed when they
// were written, and a block that left every file is nobody's data. Files
// created after the scrub began are not visited.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "lib/core/coding.h"
#include "lib/files/file_entry.h"
#include "lib/files/scrub.h"

namespace teskar {

struct Pool;

// At most this many blocks (1 MiB) make one slice: the mutex is held for
// the check of one slice at a time.
inline constexpr std::uint64_t kScrubSliceBlocks = 256;

class SlicedScrub {
 public:
  // Checks the pool as scrub_pool does and takes the list of files to visit.
  // Takes the pool's mutex; do not call with it held. `pool` must outlive the
  // scrub. Throws Error(Unsupported, "scrub requires a v5 or v6 pool") and
  // Error(Corrupted, "members have an incomplete final journal commit").
  explicit SlicedScrub(Pool& pool);

  // Regular files at the start (directories are not counted).
  std::uint64_t file_count() const { return file_count_; }

  // Bytes passed of all bytes to visit (skipped slices count as passed, so
  // that the figure reaches the total), and damaged blocks so far.
  const ScrubProgress& progress() const { return progress_; }

  // Blocks read and verified so far (skipped slices are not counted).
  std::uint64_t verified_blocks() const { return verified_blocks_; }

  // Verifies the next slice under the pool's mutex, then reports its damaged
  // blocks to `callback` (which may be empty) with the mutex released. In a
  // pool opened without some members, an extent on a missing member is one
  // step: reported once as Lost with its block count, never read.
  // Returns false, doing nothing, once every file was visited. Do not call
  // with the mutex held. Member read failures end the scrub and are thrown.
  bool step(const ScrubCallback& callback);

 private:
  // A file to visit and the bytes its extents covered at the start.
  struct Visit {
    std::string path;
    std::uint64_t bytes = 0;
  };

  void load_next_file();
  // Reports the current extent, which lies on a missing member, as lost
  // without reading it, and moves past it.
  void report_lost_extent(std::uint64_t covered, const ScrubCallback& callback);
  std::vector<ScrubIssue> verify_slice(std::uint64_t blocks);

  Pool& pool_;
  std::vector<Visit> files_;  // in table order
  std::uint64_t file_count_ = 0;
  ScrubProgress progress_;
  std::uint64_t verified_blocks_ = 0;

  // Where the scrub stands: file index, the extents of that file as they
  // were when it was reached, the current extent and how far into it.
  std::size_t file_ = 0;
  std::vector<Extent> extents_;
  std::size_t extent_ = 0;
  std::uint64_t done_ = 0;
  Bytes scratch_;
};

}  // namespace teskar
