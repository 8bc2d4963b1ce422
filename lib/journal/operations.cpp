/*
 * Encodes and decodes the payloads of non-write journal operations. Create, resize, delete, rename
 * and replacing rename take a format version and add trailing fields only when the geometry for
 * that version has a tree. Set-metadata and overwrite always use one fixed layout. Each decoder
 * reads fields in exactly its encoder's order, so the two must change together.
 */
#include "lib/journal/operations.h"

#include "lib/journal/payload_builder.h"
#include "lib/layout/geometry.h"

namespace teskar {
namespace {

// The version 6 fields are keyed off the geometry's tree flag, not off a comparison of version
// numbers.
bool has_v6_fields(std::uint32_t version) { return geometry_for_version(version).tree; }

PayloadBuilder start(OperationCode code) {
  PayloadBuilder out;
  out.put_u8(static_cast<std::uint8_t>(code));
  return out;
}

// Appends the trailing time of a v6 operation.
Bytes finish_with_time(PayloadBuilder out, std::uint64_t time, std::uint32_t version) {
  if (has_v6_fields(version)) out.put_u64(time);
  return std::move(out).take();
}

// Reads the trailing time of a v6 operation (0 before v6), then finishes.
std::uint64_t take_time_and_finish(PayloadCursor& cursor) {
  const std::uint64_t time = has_v6_fields(cursor.version()) ? cursor.take_u64() : 0;
  cursor.finish();
  return time;
}

}  // namespace

// Field order: code, path, placement, then for tree versions kind and attributes, then time.
Bytes encode_create_operation(const CreateOperation& op, std::uint32_t version) {
  PayloadBuilder out = start(OperationCode::Create);
  out.put_path(op.path);
  out.put_u8(op.placement);
  if (has_v6_fields(version)) {
    out.put_u8(op.kind);
    out.put_u32(op.attributes);
  }
  return finish_with_time(std::move(out), op.time, version);
}

Bytes encode_resize_operation(const ResizeOperation& op, std::uint32_t version) {
  PayloadBuilder out = start(OperationCode::Resize);
  out.put_path(op.path);
  out.put_u64(op.new_size);
  return finish_with_time(std::move(out), op.time, version);
}

Bytes encode_delete_operation(const DeleteOperation& op, std::uint32_t version) {
  PayloadBuilder out = start(OperationCode::Delete);
  out.put_path(op.path);
  return finish_with_time(std::move(out), op.time, version);
}

Bytes encode_rename_operation(const RenameOperation& op, std::uint32_t version) {
  PayloadBuilder out = start(OperationCode::Rename);
  out.put_path(op.source);
  out.put_path(op.destination);
  return finish_with_time(std::move(out), op.time, version);
}

// Same bytes as encode_rename_operation except for the operation code.
Bytes encode_replacing_rename_operation(const RenameOperation& op, std::uint32_t version) {
  PayloadBuilder out = start(OperationCode::ReplacingRename);
  out.put_path(op.source);
  out.put_path(op.destination);
  return finish_with_time(std::move(out), op.time, version);
}

// Takes no version; every field is always written.
Bytes encode_set_metadata_operation(const SetMetadataOperation& op) {
  PayloadBuilder out = start(OperationCode::SetMetadata);
  out.put_u64(op.file_id);
  out.put_u32(op.attributes);
  out.put_u64(op.creation_time);
  out.put_u64(op.last_access_time);
  out.put_u64(op.last_write_time);
  out.put_u64(op.change_time);
  return std::move(out).take();
}

// The time here is written unconditionally, unlike the version-dependent encoders.
Bytes encode_overwrite_operation(const OverwriteOperation& op) {
  PayloadBuilder out = start(OperationCode::Overwrite);
  out.put_path(op.path);
  out.put_u32(op.attributes);
  out.put_u64(op.time);
  return std::move(out).take();
}

// For versions without a tree, kind, attributes and time keep their zero defaults.
CreateOperation decode_create_operation(PayloadCursor& cursor) {
  CreateOperation op;
  op.path = cursor.take_path();
  op.placement = cursor.take_u8();
  if (has_v6_fields(cursor.version())) {
    op.kind = cursor.take_u8();
    op.attributes = cursor.take_u32();
  }
  op.time = take_time_and_finish(cursor);
  return op;
}

ResizeOperation decode_resize_operation(PayloadCursor& cursor) {
  ResizeOperation op;
  op.path = cursor.take_path();
  op.new_size = cursor.take_u64();
  op.time = take_time_and_finish(cursor);
  return op;
}

DeleteOperation decode_delete_operation(PayloadCursor& cursor) {
  DeleteOperation op;
  op.path = cursor.take_path();
  op.time = take_time_and_finish(cursor);
  return op;
}

RenameOperation decode_rename_operation(PayloadCursor& cursor) {
  RenameOperation op;
  op.source = cursor.take_path();
  op.destination = cursor.take_path();
  op.time = take_time_and_finish(cursor);
  return op;
}

SetMetadataOperation decode_set_metadata_operation(PayloadCursor& cursor) {
  SetMetadataOperation op;
  op.file_id = cursor.take_u64();
  op.attributes = cursor.take_u32();
  op.creation_time = cursor.take_u64();
  op.last_access_time = cursor.take_u64();
  op.last_write_time = cursor.take_u64();
  op.change_time = cursor.take_u64();
  cursor.finish();
  return op;
}

OverwriteOperation decode_overwrite_operation(PayloadCursor& cursor) {
  OverwriteOperation op;
  op.path = cursor.take_path();
  op.attributes = cursor.take_u32();
  // Read unconditionally, matching encode_overwrite_operation.
  op.time = cursor.take_u64();
  cursor.finish();
  return op;
}

}  // namespace teskar
