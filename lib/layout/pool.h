#pragma once
// An open pool: its members by index and everything the library knows of its
// namespace, space and commit state.
//
// Ownership: the caller owns the pool through a unique pointer; the pool owns
// its members, each member its device. Destroying the pool closes every device
// and writes nothing: every operation flushed what it wrote before returning.

#include <cstdint>
#include <map>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "lib/core/member_workers.h"
#include "lib/core/pool_member.h"
#include "lib/files/checksum_root.h"
#include "lib/files/file_entry.h"
#include "lib/journal/free_ranges.h"
#include "lib/journal/staged_batch.h"
#include "lib/layout/format.h"
#include "lib/layout/geometry.h"

namespace teskar {

// Per-member allocation and checksum state, in member-index order.
struct MemberSpace {
  std::uint64_t data_tail = 0;        // first never-allocated data byte
  FreeRanges free;                    // v4-v6: unused space below the tail
  UsedRanges checkpoint_used;         // v6: space the last checkpoint's files occupy
  ChecksumRoots checksum_roots;       // v6
  CheckpointSlots checkpoint_slots;   // v6
  // Version 7, while operations are staged (Pool::staged): blocks they
  // released, which the durable state may still use and so stay taken until
  // the staged record is durable, and the checksum groups whose current page
  // they wrote, which later staged writes rewrite in place instead of
  // touching the durable page in the other slot. While a record is replayed,
  // groups_ahead holds the groups its operations switched.
  std::vector<ByteRange> released_ahead;
  std::set<std::uint64_t> groups_ahead;
  // The same for the batch a group-commit round is writing (Pool::round).
  std::vector<ByteRange> released_in_flight;
  std::set<std::uint64_t> groups_in_flight;
  // Version 7: the groups whose page a durable record has switched since the
  // last checkpoint. No open reads the page that checkpoint selects for them
  // any more (replay always passes that record), so a new page may take its
  // slot without a checkpoint first.
  std::set<std::uint64_t> groups_moved_durably;

  // The slot the next page of checksum group `group` goes to: 0 for a group
  // without a page yet; the current one while an operation that is not
  // durable yet switched the group (groups_ahead), since the durable state
  // names the other; else the other one. Writers choose by it and replay
  // checks by it.
  std::uint8_t next_page_slot(std::uint64_t group) const {
    const auto root = checksum_roots.find(group);
    if (root == checksum_roots.end()) return 0;
    return groups_ahead.contains(group) ? root->second.slot : static_cast<std::uint8_t>(1 - root->second.slot);
  }
};

struct Pool {
  explicit Pool(const PoolGeometry& g) : geometry(&g), journal_position(g.journal_offset) {}

  const PoolGeometry* geometry;
  // Version 7: the header's feature bits, equal on every member.
  std::uint64_t features = 0;
  std::vector<std::unique_ptr<PoolMember>> members;  // slot i holds the member whose header says index i
  std::vector<MemberSpace> space;                    // one per member

  // Namespace. Keys compare byte by byte as unsigned values (std::string's
  // ordering), so a prefix sorts before its extensions.
  std::map<std::string, FileEntry, std::less<>> files;
  std::map<std::uint64_t, std::string> ids;  // v6: file ID -> path
  FileEntry root = make_root_entry();        // v6: in neither map
  std::uint64_t next_file_id = 2;            // v6

  // Commit state.
  std::uint64_t journal_position;
  std::uint64_t next_sequence = 1;
  std::uint64_t generation = 0;
  std::uint8_t epoch = 0;
  bool writable = true;
  // Versions 1 to 3: a commit found no room for its record in the single
  // journal area, which made the pool read-only; later changes are refused
  // as the full journal, not as a failed write.
  bool journal_full = false;
  bool incomplete_final_commit = false;
  // Version 7: operations already applied to the state above, in order, that
  // the journal does not hold yet; the next record carries all of them.
  StagedBatch staged;
  // Set while a staged operation is applied, so that what it releases waits.
  bool applying_ahead = false;
  // Version 7: commit_operation only stages; the owner commits the staged
  // operations (commit_staged, wait_until_durable) when it must make them
  // durable.
  bool defer_commits = false;
  // Version 7 group commits: how many operations were ever staged, how many
  // of those are durable, and whether a round is writing a batch with the
  // lock released (wait_until_durable). While a round is in flight only its
  // leader touches the journal position, sequence and `round_workers`.
  std::uint64_t staged_count = 0;
  std::uint64_t durable_count = 0;
  bool round_in_flight = false;
  std::condition_variable_any round_done;  // waited on with `lock`

  // Serialises every public query and operation; held from entry to return.
  mutable std::mutex lock;

  // Threads that write and flush the members at once during a commit, a
  // checkpoint or a data phase; used with `lock` held. Declared after
  // `members` so that its threads are joined before the devices close.
  MemberWorkers workers;
  // The round leader's own threads: a round writes its record while other
  // callers use `workers` for their data.
  MemberWorkers round_workers;

  std::uint32_t version() const { return geometry->version; }
  bool tree() const { return geometry->tree; }
  DataChecksums checksums() const { return geometry->checksums; }
  // Entries keep Linux permissions, owners, special kinds and extended
  // attributes (header_format::kPosixMetadata).
  bool posix() const { return (features & header_format::kPosixMetadata) != 0; }
  std::size_t member_count() const { return members.size(); }

  static FileEntry make_root_entry() {
    FileEntry root;
    root.placement = kPlacementAnyMember;
    root.file_id = kRootFileId;
    root.kind = EntryKind::Directory;
    root.attributes = kDirectoryAttribute;
    return root;
  }
};

}  // namespace teskar
