#include "lib/files/legacy_write.h"

#include <algorithm>
#include <set>

#include "lib/core/block.h"
#include "lib/core/error.h"
#include "lib/journal/commit.h"
#include "lib/journal/record.h"
#include "lib/journal/write_operation.h"
#include "lib/layout/pool.h"

namespace teskar {
namespace {

// Never-used bytes of member k above its data tail.
std::uint64_t room(const Pool& pool, std::size_t k) { return pool.members[k]->size - pool.space[k].data_tail; }

// Writes `data` at `offset` of `member`, padded with zeros to whole blocks
// of `block` bytes: the whole blocks straight from `data`, the final partial
// block through a zeroed block.
void write_padded(PoolMember& member, std::uint64_t offset, ConstByteSpan data, std::uint64_t block) {
  const std::uint64_t whole = data.size() / block * block;
  if (whole > 0) member.traced_write(offset, data.first(whole));
  if (whole == data.size()) return;
  Bytes last(block, 0);
  std::copy(data.begin() + static_cast<std::ptrdiff_t>(whole), data.end(), last.begin());
  member.traced_write(offset + whole, last);
}

// v3: pieces at the tails of the members with the most whole blocks of
// room (the lowest index wins a tie), planned on a copy of the tails. Each
// member is chosen at most once: a member that cannot take the rest gives
// all of its room.
std::vector<WriteExtent> plan_v3_pieces(const Pool& pool, std::uint64_t length) {
  const std::uint64_t block = pool.geometry->block_size;
  std::vector<std::uint64_t> tails;
  for (const MemberSpace& s : pool.space) tails.push_back(s.data_tail);
  std::vector<WriteExtent> pieces;
  for (std::uint64_t left = length; left > 0;) {
    std::size_t best = 0;
    std::uint64_t best_room = 0;
    for (std::size_t k = 0; k < tails.size(); ++k) {
      const std::uint64_t whole = (pool.members[k]->size - tails[k]) / block * block;
      if (whole > best_room) best = k, best_room = whole;
    }
    if (best_room == 0) throw Error(ErrorCode::NoDataSpace, "pool is out of data space");
    const std::uint64_t n = std::min(left, best_room);
    pieces.push_back({static_cast<std::uint8_t>(best), tails[best], static_cast<std::uint32_t>(n)});
    tails[best] += round_up_to_block(n, block);
    left -= n;
  }
  return pieces;
}

// The data phase: any failure here turns the pool read-only before it
// propagates (the bytes written lie above the tails and nothing refers to
// them, but a member that fails a write is not trusted with the next one).
template <typename Write>
void data_phase(Pool& pool, Write&& write) {
  try {
    write();
  } catch (...) {
    pool.writable = false;
    throw;
  }
}

std::uint64_t write_v3(Pool& pool, const FileEntry& entry, std::uint64_t offset, ConstByteSpan buffer) {
  require_writable(pool);
  WriteOperation op;
  op.path = entry.path;
  op.offset = offset;
  op.length = static_cast<std::uint32_t>(buffer.size());
  op.extents = plan_v3_pieces(pool, buffer.size());
  const Bytes payload = encode_write_operation(op, pool.version());
  if (!journal_has_room(pool, encode_record(pool.next_sequence, payload, *pool.geometry).size())) {
    throw Error(ErrorCode::MetadataFull, "metadata journal is full");
  }
  data_phase(pool, [&] {
    std::set<std::uint8_t> written;
    std::uint64_t done = 0;
    for (const WriteExtent& piece : op.extents) {
      write_padded(*pool.members[piece.member], piece.physical_offset, buffer.subspan(done, piece.length),
                   pool.geometry->block_size);
      done += piece.length;
      written.insert(piece.member);
    }
    for (std::uint8_t k : written) pool.members[k]->traced_flush();
  });
  commit_operation(pool, payload);
  return buffer.size();
}

std::uint64_t write_placed(Pool& pool, const FileEntry& entry, std::uint64_t offset, ConstByteSpan buffer) {
  const std::uint8_t k = entry.placement;
  const std::uint64_t block = pool.geometry->block_size;
  if (room(pool, k) < round_up_to_block(buffer.size(), block)) {
    throw Error(ErrorCode::NoDataSpace, "member is out of data space");
  }
  require_writable(pool);
  WriteOperation op;
  op.path = entry.path;
  op.offset = offset;
  op.physical_offset = pool.space[k].data_tail;
  op.length = static_cast<std::uint32_t>(buffer.size());
  const Bytes payload = encode_write_operation(op, pool.version());
  data_phase(pool, [&] {
    write_padded(*pool.members[k], op.physical_offset, buffer, block);
    pool.members[k]->traced_flush();
  });
  commit_operation(pool, payload);
  return buffer.size();
}

}  // namespace

std::uint64_t write_legacy_file(Pool& pool, const FileEntry& entry, std::uint64_t offset, ConstByteSpan buffer) {
  if (pool.version() == 3) return write_v3(pool, entry, offset, buffer);
  return write_placed(pool, entry, offset, buffer);
}

}  // namespace teskar
