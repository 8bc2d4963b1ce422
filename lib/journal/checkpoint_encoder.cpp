// Encoding of checkpoint payloads: the one place that lays a pool's state
// into payload bytes (layout in checkpoint_format.h).

#include <cassert>

#include "lib/core/error.h"
#include "lib/files/path.h"
#include "lib/journal/checkpoint.h"
#include "lib/layout/geometry.h"
#include "lib/journal/checkpoint_format.h"
#include "lib/layout/pool.h"

namespace teskar {
namespace {

namespace cf = checkpoint_format;

[[noreturn]] void metadata_full(const char* message) { throw Error(ErrorCode::MetadataFull, message); }

template <typename T>
void append(Bytes& out, T value) {
  const std::size_t at = out.size();
  out.resize(at + sizeof(T));
  store_le<T>(out, at, value);
}

void append_count(Bytes& out, std::uint64_t count, const char* too_many) {
  if (count > cf::kMaxCount) metadata_full(too_many);
  append(out, static_cast<std::uint32_t>(count));
}

void append_prefix_and_tails(Bytes& out, const Pool& pool) {
  for (char c : cf::kPayloadTag) out.push_back(static_cast<std::uint8_t>(c));
  out.push_back(static_cast<std::uint8_t>(cf::version_digit(pool.version())));
  out.push_back(static_cast<std::uint8_t>(pool.member_count()));
  for (const MemberSpace& member : pool.space) append(out, member.data_tail);
}

void append_times(Bytes& out, const FileInfo& info) {
  append(out, info.creation_time);
  append(out, info.last_access_time);
  append(out, info.last_write_time);
  append(out, info.change_time);
}

void append_posix(Bytes& out, const FileEntry& entry) {
  const PosixMetadata& p = entry.posix;
  append(out, p.permissions);
  append(out, p.owner);
  append(out, p.group);
  append(out, p.device);
  append(out, static_cast<std::uint16_t>(p.link_target.size()));
  out.insert(out.end(), p.link_target.begin(), p.link_target.end());
  append(out, static_cast<std::uint32_t>(entry.xattrs.size()));
  for (const auto& [name, value] : entry.xattrs) {
    append(out, static_cast<std::uint8_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
    append(out, static_cast<std::uint32_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
  }
}

void append_root(Bytes& out, const Pool& pool) {
  append(out, pool.root.attributes);
  append_times(out, pool.root);
  append(out, pool.next_file_id);
  if (pool.posix()) append_posix(out, pool.root);
}

void append_extent(Bytes& out, const Extent& extent) {
  append(out, extent.logical_offset);
  append(out, extent.physical_offset);
  append(out, extent.length);
  append(out, extent.member);
}

void append_file(Bytes& out, const FileEntry& entry, const Pool& pool) {
  append_path_field(out, entry.path);
  if (pool.tree()) {
    append(out, entry.file_id);
    append(out, static_cast<std::uint8_t>(entry.kind));
    append(out, entry.attributes);
    append_times(out, entry);
    if (pool.posix()) append_posix(out, entry);
  }
  append(out, entry.size);
  append_count(out, entry.extents.size(), "v4 checkpoint has too many extents");
  for (const auto& [logical, extent] : entry.extents) append_extent(out, extent);
}

void append_file_table(Bytes& out, const Pool& pool) {
  append_count(out, pool.files.size(), "v4 checkpoint has too many files");
  for (const auto& [path, entry] : pool.files) {
    append_file(out, entry, pool);
    if (out.size() > kCheckpointPayloadMax) metadata_full("v4 checkpoint metadata area is full");
  }
}

void append_checksum_roots(Bytes& out, const Pool& pool) {
  std::uint64_t total = 0;
  for (const MemberSpace& member : pool.space) total += member.checksum_roots.size();
  append_count(out, total, "v6 has too many checksum groups");
  for (std::size_t k = 0; k < pool.space.size(); ++k) {
    for (const auto& [group, root] : pool.space[k].checksum_roots) {
      append(out, static_cast<std::uint8_t>(k));
      append(out, group);
      append(out, root.slot);
      append(out, root.page_crc);
    }
  }
  if (out.size() > kCheckpointPayloadMax) metadata_full("v6 checkpoint checksum map is full");
}

}  // namespace

Bytes encode_checkpoint(const Pool& pool) {
  assert(pool.space.size() == pool.member_count());
  Bytes out;
  append_prefix_and_tails(out, pool);
  if (pool.tree()) append_root(out, pool);
  append_file_table(out, pool);
  if (pool.tree()) append_checksum_roots(out, pool);
  return out;
}

}  // namespace teskar
