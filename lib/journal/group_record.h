#pragma once
// Encoding and decoding one version 7 journal record (one or more operations
// in 1 to 256 blocks) and the end marker that follows the last record
// (group_record_format.h). Reading a whole journal area, and what a record
// that is not whole means there, is the scanner's business.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "lib/core/coding.h"

namespace teskar {

struct GroupRecord {
  std::uint64_t sequence = 0;
  std::vector<Bytes> operations;  // each its code and fields, in apply order

  bool operator==(const GroupRecord&) const = default;
};

// The bytes a record carrying operations of `sizes` bytes takes in its
// blocks before padding: the header, and each operation with its length.
std::uint64_t group_record_length(std::span<const std::size_t> sizes);

// What one operation of `size` bytes adds to a record's length.
std::uint64_t framed_operation_length(std::size_t size);

// Whether operations of `sizes` bytes fit one record (at most 256 blocks and
// 65535 operations), so that a writer can split a batch before it encodes.
bool fits_one_record(std::span<const std::size_t> sizes);

// The same for `count` operations (at least one) that make a record of
// `length` bytes (group_record_length), for a writer that keeps the length
// as it adds operations.
bool fits_one_record(std::uint64_t length, std::size_t count);

// The blocks of record `sequence` carrying `operations` in order: the fewest
// blocks that hold them. Throws Error(MetadataFull, "journal record exceeds
// 256 blocks") when they do not fit one record (fits_one_record), and
// std::invalid_argument for no operation or an empty one, before building
// anything.
Bytes encode_group_record(std::uint64_t sequence, std::span<const Bytes> operations);

// The one block of the end marker that names `next_sequence`.
Bytes encode_end_marker(std::uint64_t next_sequence);

// What a block that could start a record or an end marker says of it: its
// kind, its block count and its sequence. Read before the record's other
// blocks, so that the reader knows how many to read.
struct GroupRecordStart {
  bool end_marker = false;
  std::uint32_t blocks = 1;
  std::uint64_t sequence = 0;
};

// The start `first_block` (one block) announces: the magic, a known kind,
// zero reserved bytes, a block count of 1 to 256 (1 for an end marker) and
// a length that needs exactly that many blocks. Nothing otherwise. Says
// nothing of the checksum: decode the whole unit for that.
std::optional<GroupRecordStart> read_group_record_start(ConstByteSpan first_block);

// The record in `blocks` (exactly the blocks its start announces) when it is
// whole: its start is right, its checksum matches, its padding is zero and
// its payload splits exactly into its operation count of non-empty framed
// operations. Nothing otherwise; never throws for any bytes.
std::optional<GroupRecord> decode_group_record(ConstByteSpan blocks);

// The next sequence that the end marker `block` names, when it is a right
// end marker (its start, checksum and zero payload). Nothing otherwise.
std::optional<std::uint64_t> decode_end_marker(ConstByteSpan block);

}  // namespace teskar
