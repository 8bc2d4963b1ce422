/*
 * Encodes and decodes the write operation in three layouts chosen by format version. layout_of
 * picks the layout and has_page_updates decides the v6 tail. The encoder writes fields in one
 * fixed order, and the decoder reads them back in that order. Each WriteDecodeChecks hook runs as
 * soon as its fields are read, and finish() runs only after the last field.
 */
#include "lib/journal/write_operation.h"

#include <stdexcept>

#include "lib/journal/payload_builder.h"
#include "lib/journal/record_format.h"
#include "lib/layout/geometry.h"

namespace teskar {
namespace of = operation_format;
namespace {

enum class WriteLayout { Placed, Appended, CopyOnWrite };  // v1-v2, v3, v4-v6

// 1 and 2 map to Placed, 3 to Appended, and every version from 4 up to CopyOnWrite.
WriteLayout layout_of(std::uint32_t version) {
  if (version <= 2) return WriteLayout::Placed;
  return version == 3 ? WriteLayout::Appended : WriteLayout::CopyOnWrite;
}

// Decided by the version's geometry rather than the number: only group checksums carry page root
// updates.
bool has_page_updates(std::uint32_t version) {
  return geometry_for_version(version).checksums == DataChecksums::Groups;
}

// Throws before the cast, so a list longer than the one-byte count allows is never written with a
// wrapped count.
std::uint8_t list_count(std::size_t size) {
  if (size > of::kMaxListCount) throw std::length_error("journal record too large");
  return static_cast<std::uint8_t>(size);
}

void put_extents(PayloadBuilder& out, const std::vector<WriteExtent>& extents) {
  out.put_u8(list_count(extents.size()));
  for (const WriteExtent& e : extents) {
    out.put_u8(e.member);
    out.put_u64(e.physical_offset);
    out.put_u32(e.length);
  }
}

void put_page_updates(PayloadBuilder& out, const std::vector<PageRootUpdate>& updates) {
  out.put_u8(list_count(updates.size()));
  for (const PageRootUpdate& u : updates) {
    out.put_u8(u.member);
    out.put_u64(u.group);
    out.put_u8(u.slot);
    out.put_u64(u.page_crc);
  }
}

WriteExtent take_extent(PayloadCursor& cursor) {
  WriteExtent e;
  e.member = cursor.take_u8();
  e.physical_offset = cursor.take_u64();
  e.length = cursor.take_u32();
  return e;
}

PageRootUpdate take_page_update(PayloadCursor& cursor) {
  PageRootUpdate u;
  u.member = cursor.take_u8();
  u.group = cursor.take_u64();
  u.slot = cursor.take_u8();
  u.page_crc = cursor.take_u64();
  return u;
}

void take_extents(PayloadCursor& cursor, WriteOperation& op, std::uint8_t count, WriteDecodeChecks& checks) {
  op.extents.reserve(count);
  for (std::uint8_t i = 0; i < count; ++i) {
    op.extents.push_back(take_extent(cursor));
    // Runs after each extent, so a check can refuse a write before the next extent is read.
    checks.extent_read(op);
  }
}

void take_page_updates(PayloadCursor& cursor, WriteOperation& op, WriteDecodeChecks& checks) {
  const std::uint8_t count = cursor.take_u8();
  // Runs before any page update is read or space is reserved for it.
  checks.page_count_read(op, count);
  op.page_updates.reserve(count);
  for (std::uint8_t i = 0; i < count; ++i) {
    op.page_updates.push_back(take_page_update(cursor));
    checks.page_update_read(op);
  }
}

// The fields after path and offset, v3 to v6.
void take_extent_layout(PayloadCursor& cursor, WriteOperation& op, WriteDecodeChecks& checks) {
  const std::uint32_t version = cursor.version();
  op.length = cursor.take_u32();
  if (layout_of(version) == WriteLayout::CopyOnWrite) op.new_size = cursor.take_u64();
  const std::uint8_t count = cursor.take_u8();
  checks.header_read(op, count);
  take_extents(cursor, op, count, checks);
  if (has_page_updates(version)) {
    take_page_updates(cursor, op, checks);
    // The time is read only alongside page updates, mirroring the encoder's order.
    op.time = cursor.take_u64();
  }
}

}  // namespace

Bytes encode_write_operation(const WriteOperation& op, std::uint32_t version) {
  PayloadBuilder out;
  out.put_u8(static_cast<std::uint8_t>(OperationCode::Write));
  out.put_path(op.path);
  out.put_u64(op.offset);
  const WriteLayout layout = layout_of(version);
  if (layout == WriteLayout::Placed) {
    out.put_u64(op.physical_offset);
    out.put_u32(op.length);
    // Placed stops here, so extents, new_size, page updates and time are left out even when set.
    return std::move(out).take();
  }
  out.put_u32(op.length);
  // Appended (v3) has no new_size, so its extent count follows the length directly.
  if (layout == WriteLayout::CopyOnWrite) out.put_u64(op.new_size);
  put_extents(out, op.extents);
  if (has_page_updates(version)) {
    put_page_updates(out, op.page_updates);
    out.put_u64(op.time);
  }
  return std::move(out).take();
}

WriteOperation decode_write_operation(PayloadCursor& cursor, WriteDecodeChecks* checks) {
  // A local default object, so `hooks` always has something to call when no checks are given.
  WriteDecodeChecks accept_all;
  WriteDecodeChecks& hooks = checks != nullptr ? *checks : accept_all;
  WriteOperation op;
  // The code byte is not read here: the caller has already consumed it, unlike the encoder, which
  // writes it.
  op.path = cursor.take_path();
  op.offset = cursor.take_u64();
  hooks.target_read(op);
  if (layout_of(cursor.version()) == WriteLayout::Placed) {
    op.physical_offset = cursor.take_u64();
    op.length = cursor.take_u32();
  } else {
    take_extent_layout(cursor, op, hooks);
  }
  // Called only after every field of the layout is taken, so anything left over is judged against
  // the complete layout.
  cursor.finish();
  return op;
}

}  // namespace teskar
