#pragma once
// Reading and writing file bytes.
//
// From v4 on a write never changes live data in place: each chunk of at most
// 4 MiB is widened to whole blocks, the span's current bytes are read back
// (verified), the caller's bytes copied over them, the whole span written to
// newly allocated blocks with their checksums, the members flushed, and only
// then one journal record commits the new blocks. A crash before the commit
// leaves the old data, after it the new.

#include <cstdint>
#include <string_view>

#include "lib/core/coding.h"
#include "lib/files/file_entry.h"

namespace teskar {

struct Pool;

inline constexpr std::uint64_t kMaxWriteChunk = 0x400000;  // 4 MiB

// Copies up to buffer.size() bytes from `offset` of the file; returns how
// many (0 at or past the end). Holes read as zeros; v5/v6 blocks are
// verified. Takes the pool's mutex.
// Throws Error(NotFound, "file not found: " + path), Error(Unsupported,
// "cannot read a directory"), Error(IoFailure, "file data is on a missing
// member: " + path + " (member[" + index + "]: " + what the member is known
// by + ")") when any byte asked for lay on a member a degraded open could not
// find (nothing is read then), Error(Corrupted, "file " + path + ": " + the
// verifier's message), and device failures.
std::uint64_t read_file(Pool& pool, std::string_view path, std::uint64_t offset, ByteSpan buffer);

// Writes `buffer` at `offset` (past the end leaves a hole); returns the bytes
// written: all of them, or, when space or metadata room runs out after some
// chunks were committed, the bytes of those chunks. Takes the pool's mutex.
// Versions 1 to 3 append the whole buffer in one record instead, with the
// rules and messages of write_legacy_file (legacy_write.h).
// Throws Error(Unsupported, "write is too large") before looking anything up;
// not found; Error(Unsupported, "cannot write a directory");
// Error(AccessDenied, "file is read-only"); Error(PoolReadOnly, "pool is
// read-only after a failed write"); Error(Unsupported, "write offset is too
// large"); Error(NoDataSpace, "pool is out of data space"); Error(MetadataFull)
// from allocation, checksum pages and the record; the verifier's
// Error(Corrupted) for damage in the span it rewrites; commit and device
// failures. Any failure between the first data write and the commit turns
// the pool read-only.
std::uint64_t write_file(Pool& pool, std::string_view path, std::uint64_t offset, ConstByteSpan buffer);

// Fills `target` with the file's bytes from `offset` (v4 to v6), zeros for
// holes and for everything at or past the size; v5/v6 blocks are verified
// without an issue list, so the first damaged block throws Error(Corrupted).
// Call with the pool's mutex held.
void read_block_range(Pool& pool, const FileEntry& entry, std::uint64_t offset, ByteSpan target);

}  // namespace teskar
