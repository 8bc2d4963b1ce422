#pragma once
// The write operation (code 2) in its three layouts:
//   v1, v2: path, offset (u64), physical offset (u64), length (u32); the
//           bytes lie on the file's placement member.
//   v3:     path, offset (u64), length (u32), extent count (u8), extents.
//   v4-v6:  path, span start (u64), span length (u32), new size (u64),
//           extent count (u8), extents; v6 then page count (u8), page root
//           updates, time (u64).
// An extent is member (u8), physical offset (u64), length (u32); a page root
// update is member (u8), group (u64), slot (u8), page CRC (u64).

#include <cstdint>
#include <string>
#include <vector>

#include "lib/core/coding.h"
#include "lib/journal/payload_cursor.h"

namespace teskar {

// One run of written bytes on one member, as a write record lists it. Its
// logical offset is implied: the write's offset plus the lengths before it.
struct WriteExtent {
  std::uint8_t member = 0;
  std::uint64_t physical_offset = 0;
  std::uint32_t length = 0;

  bool operator==(const WriteExtent&) const = default;
};

// v6: the new checksum root of one group that a write rewrote.
struct PageRootUpdate {
  std::uint8_t member = 0;
  std::uint64_t group = 0;
  std::uint8_t slot = 0;
  std::uint64_t page_crc = 0;

  bool operator==(const PageRootUpdate&) const = default;
};

// The fields of every layout; those a layout does not carry stay zero/empty.
struct WriteOperation {
  std::string path;
  std::uint64_t offset = 0;           // v4-v6: span start; v1-v3: logical offset of the first byte
  std::uint32_t length = 0;           // v4-v6: span length; v1-v3: bytes written
  std::uint64_t new_size = 0;         // v4-v6
  std::uint64_t physical_offset = 0;  // v1, v2
  std::vector<WriteExtent> extents;   // v3-v6, in logical order
  std::vector<PageRootUpdate> page_updates;  // v6
  std::uint64_t time = 0;             // v6: last_write_time and change_time

  bool operator==(const WriteOperation&) const = default;
};

// The write payload in the layout of format `version`.
// Throws Error(InvalidName, "file path too long") for a path above 1024 bytes
// and std::length_error("journal record too large") for more than 255
// extents or page updates, which their one-byte counts cannot carry.
Bytes encode_write_operation(const WriteOperation& op, std::uint32_t version);

// Checks that run while a write payload is decoded, each as soon as the
// fields it needs have been read, so that an applier can refuse a write in
// the order its fields come. Any of them may throw; decoding stops there.
// The defaults accept everything.
class WriteDecodeChecks {
 public:
  virtual ~WriteDecodeChecks() = default;
  // Every layout: op.path and op.offset have been read.
  virtual void target_read(const WriteOperation& /*op*/) {}
  // v3-v6: op.length (and from v4 on op.new_size) and the extent count have
  // been read; no extent yet.
  virtual void header_read(const WriteOperation& /*op*/, std::uint8_t /*extent_count*/) {}
  // v3-v6: op.extents.back() has just been read.
  virtual void extent_read(const WriteOperation& /*op*/) {}
  // v6: every extent and the page count have been read; no page update yet.
  virtual void page_count_read(const WriteOperation& /*op*/, std::uint8_t /*page_count*/) {}
  // v6: op.page_updates.back() has just been read.
  virtual void page_update_read(const WriteOperation& /*op*/) {}
};

// The write whose fields follow the code byte, in the layout of
// cursor.version(), calling `checks` (when given) along the way and finish()
// after the last field. Decodes and checks nothing else.
// Throws Error(Corrupted, "truncated journal payload") or
// Error(Corrupted, "invalid journal payload length"), the path validator's
// Error(InvalidName, ...), and whatever `checks` throws.
WriteOperation decode_write_operation(PayloadCursor& cursor, WriteDecodeChecks* checks = nullptr);

}  // namespace teskar
