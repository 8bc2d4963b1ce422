// Writing file bytes from v4 on: copy-on-write chunks, each committed by one
// record after its data and checksums are durable.

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "lib/core/block.h"
#include "lib/core/checksum.h"
#include "lib/core/error.h"
#include "lib/core/member_step.h"
#include "lib/files/data_checksums.h"
#include "lib/files/file_io.h"
#include "lib/files/file_table.h"
#include "lib/files/legacy_write.h"
#include "lib/journal/allocation.h"
#include "lib/journal/commit.h"
#include "lib/journal/group_commit.h"
#include "lib/journal/record.h"
#include "lib/journal/write_operation.h"
#include "lib/layout/pool.h"
#include "platform/base/clock.h"

namespace teskar {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr int kTornPageExitCode = 87;

bool tear_checksum_page_requested() {
  const char* value = std::getenv("TESKAR_TEST_V6_TEAR_CHECKSUM_PAGE");
  return value != nullptr && std::string_view(value) == "1";
}

// One chunk made ready for its data phase.
struct PreparedChunk {
  std::uint64_t span_start = 0;
  Bytes scratch;  // the span's new bytes
  std::vector<Extent> extents;
  std::vector<PageUpdate> pages;  // v6
};

bool is_retryable(ErrorCode code) { return code == ErrorCode::NoDataSpace || code == ErrorCode::MetadataFull; }

// Reads the span of [position, position + chunk) back and lays the caller's
// bytes over it.
PreparedChunk read_span(Pool& pool, const FileEntry& entry, std::uint64_t position, ConstByteSpan chunk) {
  PreparedChunk prepared;
  prepared.span_start = position / kBlockSize * kBlockSize;
  const std::uint64_t span_end = round_up_to_block(position + chunk.size(), kBlockSize);
  prepared.scratch.resize(span_end - prepared.span_start);
  read_block_range(pool, entry, prepared.span_start, prepared.scratch);
  std::copy(chunk.begin(), chunk.end(), prepared.scratch.begin() + static_cast<std::ptrdiff_t>(position - prepared.span_start));
  return prepared;
}

// Reads the span and allocates its blocks, shrinking the chunk while space or
// record room runs out. Returns the chunk size that fits.
std::uint64_t prepare_chunk(Pool& pool, const FileEntry& entry, std::uint64_t position, ConstByteSpan rest,
                            PreparedChunk& prepared) {
  std::uint64_t chunk = std::min<std::uint64_t>(rest.size(), kMaxWriteChunk);
  bool checkpointed = false;
  for (;;) {
    if (position + chunk > kU64Max - kBlockSize) throw Error(ErrorCode::Unsupported, "write offset is too large");
    prepared = read_span(pool, entry, position, rest.first(chunk));
    try {
      prepared.extents = allocate_extents(pool, entry, prepared.span_start, prepared.scratch.size());
      return chunk;
    } catch (const Error& e) {
      if (pool.tree() && e.code() == ErrorCode::NoDataSpace && !checkpointed) {
        checkpointed = true;
        write_checkpoint_for_write(pool);
        continue;
      }
      if (chunk < 2 || !is_retryable(e.code())) throw;
      chunk = e.code() == ErrorCode::NoDataSpace ? chunk / 2 : (chunk < 0x80000 ? chunk / 2 : 0x40000);
    }
  }
}

WriteOperation build_write_operation(const Pool& pool, const FileEntry& entry, const PreparedChunk& prepared,
                                     std::uint64_t chunk_end) {
  WriteOperation op;
  op.path = entry.path;
  op.offset = prepared.span_start;
  op.length = static_cast<std::uint32_t>(prepared.scratch.size());
  op.new_size = std::max(chunk_end, entry.size);
  for (const Extent& x : prepared.extents) op.extents.push_back({x.member, x.physical_offset, x.length});
  if (pool.tree()) {
    for (const PageUpdate& p : prepared.pages) op.page_updates.push_back({p.member, p.group, p.slot, p.page_crc});
    op.time = platform::system_time_as_filetime();
  }
  return op;
}

// The record and the end marker after it must fit the current epoch.
void make_journal_room(Pool& pool, std::uint64_t record_size) {
  if (!journal_has_room(pool, record_size)) write_checkpoint_for_write(pool);
}

void write_page(Pool& pool, const PageUpdate& page) {
  PoolMember& member = *pool.members[page.member];
  const std::uint64_t offset = v6_page_offset(pool, page.member, page.group, page.slot);
  if (tear_checksum_page_requested()) {
    member.traced_write(offset, ConstByteSpan(page.page).first(kBlockSize / 2));
    member.traced_flush();
    std::_Exit(kTornPageExitCode);
  }
  member.traced_write(offset, page.page);
}

void write_v5_checksums(Pool& pool, const Extent& x, ConstByteSpan data) {
  Bytes entries(data.size() / kBlockSize * 8);
  for (std::size_t b = 0; b < data.size() / kBlockSize; ++b) {
    store_u64(entries, b * 8, crc64_xz(data.subspan(b * kBlockSize, kBlockSize)));
  }
  pool.members[x.member]->traced_write(v5_entry_offset(pool, x.member, x.physical_offset), entries);
}

// Writes the new blocks, their checksums and pages, then flushes every member
// written once, all of them at once; returns when every flush has returned,
// so the record that follows never precedes its data.
void write_data(Pool& pool, const PreparedChunk& prepared) {
  std::set<std::uint8_t> written;
  for (const Extent& x : prepared.extents) {
    const ConstByteSpan data = ConstByteSpan(prepared.scratch).subspan(x.logical_offset - prepared.span_start, x.length);
    pool.members[x.member]->traced_write(x.physical_offset, data);
    if (pool.checksums() == DataChecksums::Table) write_v5_checksums(pool, x, data);
    written.insert(x.member);
  }
  for (const PageUpdate& page : prepared.pages) {
    write_page(pool, page);
    written.insert(page.member);
  }
  MemberStep flushes;
  for (std::uint8_t member : written) flushes.flush(*pool.members[member]);
  flushes.run(pool.workers);
}

// The chunk's checksum pages, with none in a slot the last checkpoint
// selects. In version 7 a checkpoint written for that makes the staged
// operations durable, so the slots of groups they had switched (rewritten
// in place until then) are chosen again.
void build_pages(Pool& pool, PreparedChunk& prepared) {
  prepared.pages = build_v6_pages(pool, prepared.extents, prepared.scratch, prepared.span_start);
  if (!pool.geometry->group_journal) return release_checkpoint_pages(pool, prepared.pages);
  // After one checkpoint no group is switched by a staged operation and the
  // checkpoint selects every current slot, which new pages never take.
  if (!checkpoint_before_pages(pool, prepared.pages)) return;
  prepared.pages = build_v6_pages(pool, prepared.extents, prepared.scratch, prepared.span_start);
  release_checkpoint_pages(pool, prepared.pages);
}

std::uint64_t write_chunk(Pool& pool, const FileEntry& entry, std::uint64_t position, ConstByteSpan rest) {
  // Room for the operation first: a commit made for it after its pages are
  // chosen would make a page it rewrites in place the durable one.
  if (pool.geometry->group_journal) make_room_to_stage(pool, kLargestLibraryOperation);
  PreparedChunk prepared;
  const std::uint64_t chunk = prepare_chunk(pool, entry, position, rest, prepared);
  if (pool.checksums() == DataChecksums::Groups) build_pages(pool, prepared);
  const Bytes payload = encode_write_operation(build_write_operation(pool, entry, prepared, position + chunk),
                                               pool.version());
  // Encoded once only to learn early that the record fits a block. A
  // version 7 commit makes its own room, with the record it writes.
  if (!pool.geometry->group_journal) {
    make_journal_room(pool, encode_record(pool.next_sequence, payload, *pool.geometry).size());
  }
  try {
    write_data(pool, prepared);
  } catch (...) {
    pool.writable = false;
    throw;
  }
  commit_operation(pool, payload);
  return chunk;
}

}  // namespace

std::uint64_t write_file(Pool& pool, std::string_view path, std::uint64_t offset, ConstByteSpan buffer) {
  if (buffer.size() >= (1ULL << 32) || offset > kU64Max - buffer.size()) {
    throw Error(ErrorCode::Unsupported, "write is too large");
  }
  ChangeLock guard(pool);
  const FileEntry& entry = find_entry(pool, path);
  if (!has_data(entry)) throw Error(ErrorCode::Unsupported, "cannot write a directory");
  if (refuses_changes(pool, entry)) throw Error(ErrorCode::AccessDenied, "file is read-only");
  if (buffer.empty()) return 0;
  if (pool.version() <= 3) return write_legacy_file(pool, entry, offset, buffer);
  if (!pool.writable) throw Error(ErrorCode::PoolReadOnly, "pool is read-only after a failed write");
  const std::string key(path);
  std::uint64_t done = 0;
  while (done < buffer.size()) {
    try {
      done += write_chunk(pool, find_entry(pool, key), offset + done, buffer.subspan(done));
    } catch (const RoundInFlight&) {
      // Nothing of the chunk was written: wait, then look at the file again.
      wait_for_round(pool);
      if (refuses_changes(pool, find_entry(pool, key))) throw Error(ErrorCode::AccessDenied, "file is read-only");
    } catch (const Error& e) {
      if (done > 0 && pool.writable && is_retryable(e.code())) return done;
      throw;
    }
  }
  return done;
}

}  // namespace teskar
