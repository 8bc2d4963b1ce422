#pragma once
// The journal operations of version 7 pools with POSIX metadata: one plain
// struct per operation with exactly the fields its payload carries, an
// encoder giving the whole payload (code first) and a decoder called after
// the code, as in operations.h. Decoders validate paths and finish; whether
// an operation fits the pool is decided when it is applied.
//
// Payloads after the code byte (integers little-endian):
//   9  MakeNode      path, kind u8, attributes u32, permissions u16, owner
//                    u32, group u32, device u64, link target (u16 length +
//                    bytes), extended attribute count u8, per attribute name
//                    (u8 length + bytes) and value (u32 length + bytes),
//                    time u64
//   10 SetOwnership  file ID u64, permissions u16 (0xFFFF keeps), owner u32,
//                    group u32 (0xFFFFFFFF keeps each), time u64
//   11 SetXattr      file ID u64, name (u8 length + bytes), value (u32
//                    length + bytes), time u64
//   12 RemoveXattr   file ID u64, name (u8 length + bytes), time u64

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "lib/core/coding.h"
#include "lib/journal/payload_cursor.h"

namespace teskar {

// A new entry of any kind with its owner, permissions and, for a symbolic
// link, its target; for a device, its number.
struct MakeNodeOperation {
  std::string path;
  std::uint8_t kind = 0;
  std::uint32_t attributes = 0;
  std::uint16_t permissions = 0;
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
  std::uint64_t device = 0;
  std::string link_target;
  // Extended attributes the entry starts with (the ACLs a folder's
  // default ACL gives it), names ascending.
  std::vector<std::pair<std::string, Bytes>> xattrs;
  std::uint64_t time = 0;

  bool operator==(const MakeNodeOperation&) const = default;
};

struct SetOwnershipOperation {
  std::uint64_t file_id = 0;  // 1 is the root
  std::uint16_t permissions = 0xFFFF;
  std::uint32_t owner = 0xFFFFFFFF;
  std::uint32_t group = 0xFFFFFFFF;
  std::uint64_t time = 0;  // the change time

  bool operator==(const SetOwnershipOperation&) const = default;
};

// Creates or replaces one extended attribute.
struct SetXattrOperation {
  std::uint64_t file_id = 0;
  std::string name;
  Bytes value;
  std::uint64_t time = 0;

  bool operator==(const SetXattrOperation&) const = default;
};

struct RemoveXattrOperation {
  std::uint64_t file_id = 0;
  std::string name;
  std::uint64_t time = 0;

  bool operator==(const RemoveXattrOperation&) const = default;
};

// Encoders throw Error(InvalidName, "file path too long") for a path above
// 1024 bytes and std::length_error for a link target, name or value longer
// than its length field holds; callers check the POSIX limits first.
Bytes encode_make_node_operation(const MakeNodeOperation& op);
Bytes encode_set_ownership_operation(const SetOwnershipOperation& op);
Bytes encode_set_xattr_operation(const SetXattrOperation& op);
Bytes encode_remove_xattr_operation(const RemoveXattrOperation& op);

MakeNodeOperation decode_make_node_operation(PayloadCursor& cursor);
SetOwnershipOperation decode_set_ownership_operation(PayloadCursor& cursor);
SetXattrOperation decode_set_xattr_operation(PayloadCursor& cursor);
RemoveXattrOperation decode_remove_xattr_operation(PayloadCursor& cursor);

}  // namespace teskar
