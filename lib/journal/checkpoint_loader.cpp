// Loading a checkpoint payload: the one place that decodes payload bytes
// (layout in checkpoint_format.h). The payload is parsed once, front to
// back, and every value is checked before the pool relies on it.

#include <cassert>
#include <string>

#include "lib/core/block.h"
#include "lib/core/error.h"
#include "lib/files/file_table.h"
#include "lib/files/posix_rules.h"
#include "lib/journal/allocation.h"
#include "lib/journal/checkpoint.h"
#include "lib/journal/checkpoint_format.h"
#include "lib/journal/payload_cursor.h"
#include "lib/layout/pool.h"

namespace teskar {
namespace {

namespace cf = checkpoint_format;

[[noreturn]] void corrupted(const char* message) { throw Error(ErrorCode::Corrupted, message); }

// What every step needs: the pool, its constants and the read position.
struct Loader {
  Pool& pool;
  PayloadCursor in;
  std::uint32_t version;
  bool tree;
  std::uint64_t block_size;
  std::uint64_t data_start;
};

void load_prefix(Loader& l) {
  const ConstByteSpan tag = l.in.take_bytes(cf::kPayloadTag.size() + 1);
  const std::string expected = std::string(cf::kPayloadTag) + cf::version_digit(l.version);
  if (!ascii_equals(tag, 0, expected)) corrupted("invalid v4 checkpoint payload");
  if (l.in.take_u8() != l.pool.member_count()) corrupted("v4 checkpoint member count differs");
}

void load_data_tails(Loader& l) {
  for (std::size_t i = 0; i < l.pool.member_count(); ++i) {
    const auto tail = l.in.take_u64();
    const std::uint64_t end = data_end(l.pool.members[i]->size, *l.pool.geometry);
    if (tail < l.data_start || tail > end || tail % l.block_size != 0) corrupted("invalid v4 checkpoint data tail");
    l.pool.space[i].data_tail = tail;
  }
}

// Stored attributes: non-zero, only allowed bits, and the normal bit alone.
bool attributes_valid(std::uint32_t attributes) {
  return attributes != 0 && (attributes & ~cf::kAllowedAttributes) == 0 && attributes <= cf::kHighestAttributes;
}

void take_times(PayloadCursor& in, FileInfo& info) {
  info.creation_time = in.take_u64();
  info.last_access_time = in.take_u64();
  info.last_write_time = in.take_u64();
  info.change_time = in.take_u64();
}

// The POSIX section of `entry`, whose kind is known; every value checked
// by posix_metadata_valid and the attribute names in strictly ascending order.
void load_posix(Loader& l, FileEntry& entry) {
  PosixMetadata& p = entry.posix;
  p.permissions = l.in.take_u16();
  p.owner = l.in.take_u32();
  p.group = l.in.take_u32();
  p.device = l.in.take_u64();
  const ConstByteSpan target = l.in.take_bytes(l.in.take_u16());
  p.link_target.assign(target.begin(), target.end());
  if (!posix_metadata_valid(entry.kind, p)) corrupted("invalid v7 POSIX metadata");
  const auto count = l.in.take_u32();
  for (std::uint32_t i = 0; i < count; ++i) {
    const ConstByteSpan name_bytes = l.in.take_bytes(l.in.take_u8());
    std::string name(name_bytes.begin(), name_bytes.end());
    const ConstByteSpan value = l.in.take_bytes(l.in.take_u32());
    const bool ordered = entry.xattrs.empty() || entry.xattrs.rbegin()->first < name;
    if (!ordered || !xattr_name_valid(name) || value.size() > kMaxXattrValue) {
      corrupted("invalid v7 extended attribute");
    }
    entry.xattrs.emplace_hint(entry.xattrs.end(), std::move(name), Bytes(value.begin(), value.end()));
  }
}

void load_root(Loader& l) {
  FileEntry& root = l.pool.root;
  root.attributes = l.in.take_u32();
  take_times(l.in, root);
  l.pool.next_file_id = l.in.take_u64();
  const bool valid = attributes_valid(root.attributes) && (root.attributes & cf::kDirectoryBit) != 0 &&
                     root.creation_time != 0 && l.pool.next_file_id >= kFirstFileId;
  if (!valid) corrupted("invalid v6 root metadata");
  if (l.pool.posix()) load_posix(l, root);
}

bool entry_metadata_valid(const Pool& pool, const FileEntry& e) {
  const bool directory = e.kind == EntryKind::Directory;
  return e.file_id > kRootFileId && e.file_id < pool.next_file_id && e.creation_time != 0 &&
         attributes_valid(e.attributes) && ((e.attributes & cf::kDirectoryBit) != 0) == directory &&
         (has_data(e) || e.size == 0) && (!pool.posix() || attributes_agree(e.kind, e.attributes, e.posix));
}

void load_v6_metadata(Loader& l, FileEntry& entry) {
  entry.file_id = l.in.take_u64();
  const auto kind = l.in.take_u8();
  const std::uint8_t last_kind = l.pool.posix() ? kLastEntryKind : static_cast<std::uint8_t>(EntryKind::Directory);
  if (kind > last_kind) corrupted("invalid v6 entry type");
  entry.kind = static_cast<EntryKind>(kind);
  entry.attributes = l.in.take_u32();
  take_times(l.in, entry);
  if (l.pool.posix()) load_posix(l, entry);
  entry.size = l.in.take_u64();
  if (!entry_metadata_valid(l.pool, entry) || !l.pool.ids.try_emplace(entry.file_id, entry.path).second) {
    corrupted("invalid v6 entry metadata");
  }
}

// The tests of one extent, in their fixed order; `end` is where the file's
// previous extent ended (0 for the first).
bool extent_valid(const Loader& l, const FileEntry& entry, const Extent& x, std::uint64_t end) {
  const std::uint64_t b = l.block_size;
  if (x.member >= l.pool.member_count() || x.length == 0) return false;
  if (x.logical_offset % b != 0 || x.physical_offset % b != 0) return false;
  if (x.logical_offset < end || x.logical_offset >= entry.size) return false;
  if (x.logical_offset > UINT64_MAX - x.length) return false;
  const std::uint64_t stop = x.logical_offset + x.length;
  if (stop > entry.size && stop - entry.size >= b) return false;  // at most a partial block past the end
  const std::uint64_t tail = l.pool.space[x.member].data_tail;
  if (x.physical_offset < l.data_start || x.physical_offset > tail) return false;
  return tail - x.physical_offset >= round_up_to_block(x.length, b);
}

void load_extents(Loader& l, FileEntry& entry) {
  const auto count = l.in.take_u32();
  if (!has_data(entry) && count != 0) corrupted("directory contains file extents");
  std::uint64_t end = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    Extent x;
    x.logical_offset = l.in.take_u64();
    x.physical_offset = l.in.take_u64();
    x.length = l.in.take_u32();
    x.member = l.in.take_u8();
    if (!extent_valid(l, entry, x, end)) corrupted("invalid v4 checkpoint extent");
    entry.extents.emplace_hint(entry.extents.end(), x.logical_offset, x);  // ascending, checked above
    end = x.logical_offset + x.length;
  }
}

// Runs `step` on checkpoint file record `index`. A stored path or field that
// fails validation although the payload's checksum is right is damage of
// that record, never bad input: its failure becomes Corrupted, naming the
// record (counted from 0 in payload order).
template <typename Step>
void in_file_record(std::uint64_t index, Step&& step) {
  try {
    step();
  } catch (const Error& e) {
    if (e.code() == ErrorCode::Corrupted) throw;
    throw Error(ErrorCode::Corrupted, "checkpoint file record " + std::to_string(index) + ": " + e.what());
  }
}

void load_file_record(Loader& l) {
  FileEntry entry;
  entry.path = l.in.take_path();
  entry.placement = kPlacementAnyMember;
  if (l.tree) {
    load_v6_metadata(l, entry);
  } else {
    entry.size = l.in.take_u64();
  }
  load_extents(l, entry);
  // Payloads list files in table order, so the end is the right hint.
  const std::size_t before = l.pool.files.size();
  const std::string path = entry.path;
  l.pool.files.emplace_hint(l.pool.files.end(), path, std::move(entry));
  if (l.pool.files.size() == before) corrupted("duplicate file in v4 checkpoint");
}

void load_file_table(Loader& l) {
  l.pool.files.clear();
  l.pool.ids.clear();
  const auto count = l.in.take_u32();
  for (std::uint32_t i = 0; i < count; ++i) in_file_record(i, [&] { load_file_record(l); });
}

// Every entry's parent is the root or a directory of the table.
// The table holds the records in payload order.
void check_tree(const Pool& pool) {
  std::uint64_t index = 0;
  for (const auto& file : pool.files) in_file_record(index++, [&] { check_parent(pool, file.first); });
}

std::uint64_t group_count(const Pool& pool, std::size_t member) {
  const std::uint64_t blocks = data_block_count(pool.members[member]->size, *pool.geometry);
  return (blocks + kBlocksPerGroup - 1) / kBlocksPerGroup;
}

void load_checksum_roots(Loader& l) {
  for (MemberSpace& member : l.pool.space) member.checksum_roots.clear();
  const auto count = l.in.take_u32();
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto member = l.in.take_u8();
    const auto group = l.in.take_u64();
    ChecksumRoot root;
    root.slot = l.in.take_u8();
    root.page_crc = l.in.take_u64();
    const bool valid = member < l.pool.member_count() && root.slot <= 1 && group < group_count(l.pool, member) &&
                       l.pool.space[member].checksum_roots.try_emplace(group, root).second;
    if (!valid) corrupted("invalid v6 checkpoint checksum map");
  }
}

// Every group that holds a block of a file has a checksum root.
void check_live_roots(const Loader& l) {
  const std::uint64_t group_bytes = kBlocksPerGroup * l.block_size;
  for (const auto& [path, entry] : l.pool.files) {
    for (const auto& [logical, x] : entry.extents) {
      const ChecksumRoots& roots = l.pool.space[x.member].checksum_roots;
      const std::uint64_t first = (x.physical_offset - l.data_start) / group_bytes;
      const std::uint64_t last =
          (x.physical_offset + round_up_to_block(x.length, l.block_size) - l.data_start - 1) / group_bytes;
      for (std::uint64_t g = first; g <= last; ++g) {
        if (!roots.contains(g)) corrupted("v6 checkpoint is missing a live checksum root");
      }
    }
  }
}

}  // namespace

void load_checkpoint(Pool& pool, ConstByteSpan payload) {
  assert(pool.space.size() == pool.member_count());
  const PoolGeometry& g = *pool.geometry;
  Loader l{pool, PayloadCursor(payload, g.version), g.version, g.tree, g.block_size, g.data_start};
  load_prefix(l);
  load_data_tails(l);
  if (l.tree) load_root(l);
  load_file_table(l);
  if (l.tree) {
    check_tree(pool);
    load_checksum_roots(l);
    check_live_roots(l);
  }
  l.in.finish();
  // Last: overlapping extents and extents outside [data start, tail) are
  // found while the free space is rebuilt.
  rebuild_free_space(pool);
}

}  // namespace teskar
