#pragma once
// The journal operations other than write: one plain struct per operation
// holding exactly the fields its payload carries, an encoder that gives the
// whole payload (operation code first) and a decoder.
//
// Decoders are called with a cursor placed right after the operation code
// (the caller reads the code to dispatch). Each reads its fields in payload
// order, validating every path for the cursor's version, and calls finish()
// after its last field. They check nothing else: whether an operation fits
// the pool's state is decided when it is applied.
// Every decoder throws Error(Corrupted, "truncated journal payload") or
// Error(Corrupted, "invalid journal payload length") and passes the path
// validators' Error(InvalidName, ...) through.
// Every encoder throws Error(InvalidName, "file path too long") for a path
// above 1024 bytes; encoders do not validate paths otherwise.

#include <cstdint>
#include <string>

#include "lib/core/coding.h"
#include "lib/files/file_entry.h"
#include "lib/journal/payload_cursor.h"
#include "lib/journal/record_format.h"

namespace teskar {

// Code 1, every version. The fields after `placement` exist in version 6 only.
struct CreateOperation {
  std::string path;
  std::uint8_t placement = kPlacementAnyMember;  // v1, v2: member 0 or 1; from v3 on 255
  std::uint8_t kind = 0;                          // v6: 0 file, 1 directory (EntryKind)
  std::uint32_t attributes = 0;                   // v6: normalised attributes
  std::uint64_t time = 0;                         // v6: all four times of the new entry

  bool operator==(const CreateOperation&) const = default;
};

// Code 3, every version. `time` exists in version 6 only.
struct ResizeOperation {
  std::string path;
  std::uint64_t new_size = 0;
  std::uint64_t time = 0;

  bool operator==(const ResizeOperation&) const = default;
};

// Code 4, every version. `time` exists in version 6 only.
struct DeleteOperation {
  std::string path;
  std::uint64_t time = 0;

  bool operator==(const DeleteOperation&) const = default;
};

// Code 5, every version. `time` exists in version 6 only.
struct RenameOperation {
  std::string source;
  std::string destination;
  std::uint64_t time = 0;

  bool operator==(const RenameOperation&) const = default;
};

// Code 6, version 6 only. operation_format::kKeepAttributes and kKeepTime
// leave the matching field unchanged.
struct SetMetadataOperation {
  std::uint64_t file_id = 0;  // 1 is the root
  std::uint32_t attributes = operation_format::kKeepAttributes;
  std::uint64_t creation_time = operation_format::kKeepTime;
  std::uint64_t last_access_time = operation_format::kKeepTime;
  std::uint64_t last_write_time = operation_format::kKeepTime;
  std::uint64_t change_time = operation_format::kKeepTime;

  bool operator==(const SetMetadataOperation&) const = default;
};

// Code 7, version 6 only.
struct OverwriteOperation {
  std::string path;
  std::uint32_t attributes = 0;
  std::uint64_t time = 0;

  bool operator==(const OverwriteOperation&) const = default;
};

// Code 8, version 7: the fields of RenameOperation; the destination may exist.

// The payload of each operation in the layout of format `version`.
Bytes encode_create_operation(const CreateOperation& op, std::uint32_t version);
Bytes encode_resize_operation(const ResizeOperation& op, std::uint32_t version);
Bytes encode_delete_operation(const DeleteOperation& op, std::uint32_t version);
Bytes encode_rename_operation(const RenameOperation& op, std::uint32_t version);
Bytes encode_set_metadata_operation(const SetMetadataOperation& op);
Bytes encode_overwrite_operation(const OverwriteOperation& op);
Bytes encode_replacing_rename_operation(const RenameOperation& op, std::uint32_t version);

// The operation whose fields follow the code byte, in the layout of
// cursor.version(). Fields a version does not carry are left zero.
CreateOperation decode_create_operation(PayloadCursor& cursor);
ResizeOperation decode_resize_operation(PayloadCursor& cursor);
DeleteOperation decode_delete_operation(PayloadCursor& cursor);
RenameOperation decode_rename_operation(PayloadCursor& cursor);
SetMetadataOperation decode_set_metadata_operation(PayloadCursor& cursor);
OverwriteOperation decode_overwrite_operation(PayloadCursor& cursor);

}  // namespace teskar
