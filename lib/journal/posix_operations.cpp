/*
 * Encodes and decodes the four POSIX-metadata journal operations as payloads. Each encoder starts
 * a PayloadBuilder with the operation's code byte, appends the fields in a fixed order and moves
 * the finished bytes out. Each decoder reads the same fields in the same order from a cursor
 * already past the code, then calls finish. Variable-length fields carry a length prefix whose
 * width caps them, and the helpers throw std::length_error rather than write a truncated length.
 * The layout of each operation is defined only by its encoder and decoder agreeing, so the two
 * must always change together.
 */
#include "lib/journal/posix_operations.h"

#include <limits>
#include <stdexcept>

#include "lib/journal/payload_builder.h"
#include "lib/journal/record_format.h"

namespace teskar {
namespace {

// The code byte comes first in every payload; decoders never read it back, because their caller
// reads it to choose the decoder.
PayloadBuilder start(OperationCode code) {
  PayloadBuilder out;
  out.put_u8(static_cast<std::uint8_t>(code));
  return out;
}

void put_name(PayloadBuilder& out, std::string_view name) {
  // The length prefix is one byte, so a name holds 0 to 255 bytes; a 256-byte name throws before
  // its prefix is appended, though earlier fields are already in the builder.
  if (name.size() > std::numeric_limits<std::uint8_t>::max()) throw std::length_error("journal field too long");
  out.put_u8(static_cast<std::uint8_t>(name.size()));
  out.put_text(name);
}

// Layout shared by MakeNode's attribute list and SetXattr: the name with its one-byte length, then
// a four-byte value length and the raw value.
void put_attribute(PayloadBuilder& out, std::string_view name, ConstByteSpan value) {
  put_name(out, name);
  if (value.size() > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("journal field too long");
  out.put_u32(static_cast<std::uint32_t>(value.size()));
  out.put_bytes(value);
}

// Copies exactly `length` bytes from the cursor into an owned string; what happens when fewer
// remain is decided by take_bytes.
std::string take_text(PayloadCursor& cursor, std::size_t length) {
  const ConstByteSpan bytes = cursor.take_bytes(length);
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

Bytes encode_make_node_operation(const MakeNodeOperation& op) {
  PayloadBuilder out = start(OperationCode::MakeNode);
  // put_path applies its own path rule, which the header gives as at most 1024 bytes.
  out.put_path(op.path);
  out.put_u8(op.kind);
  out.put_u32(op.attributes);
  out.put_u16(op.permissions);
  out.put_u32(op.owner);
  out.put_u32(op.group);
  out.put_u64(op.device);
  // The link target's length field is two bytes, so targets are limited to 65535 bytes.
  if (op.link_target.size() > std::numeric_limits<std::uint16_t>::max()) {
    throw std::length_error("journal field too long");
  }
  out.put_u16(static_cast<std::uint16_t>(op.link_target.size()));
  out.put_text(op.link_target);
  // The attribute count is one byte, so at most 255 attributes; each is then checked against its
  // own name and value limits.
  if (op.xattrs.size() > std::numeric_limits<std::uint8_t>::max()) throw std::length_error("journal field too long");
  out.put_u8(static_cast<std::uint8_t>(op.xattrs.size()));
  for (const auto& [name, value] : op.xattrs) put_attribute(out, name, value);
  out.put_u64(op.time);
  return std::move(out).take();
}

Bytes encode_set_ownership_operation(const SetOwnershipOperation& op) {
  PayloadBuilder out = start(OperationCode::SetOwnership);
  out.put_u64(op.file_id);
  out.put_u16(op.permissions);
  out.put_u32(op.owner);
  out.put_u32(op.group);
  out.put_u64(op.time);
  return std::move(out).take();
}

Bytes encode_set_xattr_operation(const SetXattrOperation& op) {
  PayloadBuilder out = start(OperationCode::SetXattr);
  out.put_u64(op.file_id);
  put_attribute(out, op.name, op.value);
  out.put_u64(op.time);
  return std::move(out).take();
}

Bytes encode_remove_xattr_operation(const RemoveXattrOperation& op) {
  PayloadBuilder out = start(OperationCode::RemoveXattr);
  out.put_u64(op.file_id);
  put_name(out, op.name);
  out.put_u64(op.time);
  return std::move(out).take();
}

MakeNodeOperation decode_make_node_operation(PayloadCursor& cursor) {
  MakeNodeOperation op;
  op.path = cursor.take_path();
  op.kind = cursor.take_u8();
  op.attributes = cursor.take_u32();
  op.permissions = cursor.take_u16();
  op.owner = cursor.take_u32();
  op.group = cursor.take_u32();
  op.device = cursor.take_u64();
  // The two-byte length is taken as an argument, so it is read before the text it measures,
  // matching the encoder's order.
  op.link_target = take_text(cursor, cursor.take_u16());
  const std::uint8_t count = cursor.take_u8();
  for (std::uint8_t i = 0; i < count; ++i) {
    std::string name = take_text(cursor, cursor.take_u8());
    const ConstByteSpan value = cursor.take_bytes(cursor.take_u32());
    // The span views bytes the cursor still holds, so the value is copied into the operation
    // before the next read.
    op.xattrs.emplace_back(std::move(name), Bytes(value.begin(), value.end()));
  }
  op.time = cursor.take_u64();
  // finish is called only after time, the last field the encoder writes, so every field has been
  // taken first.
  cursor.finish();
  return op;
}

SetOwnershipOperation decode_set_ownership_operation(PayloadCursor& cursor) {
  SetOwnershipOperation op;
  op.file_id = cursor.take_u64();
  op.permissions = cursor.take_u16();
  op.owner = cursor.take_u32();
  op.group = cursor.take_u32();
  op.time = cursor.take_u64();
  cursor.finish();
  return op;
}

SetXattrOperation decode_set_xattr_operation(PayloadCursor& cursor) {
  SetXattrOperation op;
  op.file_id = cursor.take_u64();
  // The name length is read as one byte, the same width put_name writes.
  op.name = take_text(cursor, cursor.take_u8());
  const ConstByteSpan value = cursor.take_bytes(cursor.take_u32());
  op.value.assign(value.begin(), value.end());
  op.time = cursor.take_u64();
  cursor.finish();
  return op;
}

RemoveXattrOperation decode_remove_xattr_operation(PayloadCursor& cursor) {
  RemoveXattrOperation op;
  op.file_id = cursor.take_u64();
  op.name = take_text(cursor, cursor.take_u8());
  op.time = cursor.take_u64();
  cursor.finish();
  return op;
}

}  // namespace teskar
