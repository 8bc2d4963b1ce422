#pragma once
// Operations that change the namespace of an open pool. Each takes the pool's
// mutex for its whole run, checks everything against the file table, builds
// one journal operation and commits it; the table changes only when the
// durable record is applied. A failed check writes and changes nothing.
//
// Besides the messages listed, every operation passes through commit's
// failures: "pool is read-only after journal divergence or a failed write"
// (PoolReadOnly), "metadata record exceeds block size" and "metadata journal
// is full" (MetadataFull), and device failures.

#include <cstdint>
#include <string_view>

namespace teskar {

struct Pool;

inline constexpr std::uint32_t kKeepAttributes = 0xFFFFFFFF;

// Throws the path validator's Error(InvalidName), check_parent's errors (v6),
// Error(AlreadyExists, "file already exists"), Error(MetadataFull, "v6 file
// ID space is exhausted"), Error(Unsupported, "unsupported file attributes").
void create_file(Pool& pool, std::string_view path, std::uint32_t attributes);

// v6 only. Throws Error(Unsupported, "directories require v6"), the path and
// parent errors, Error(AlreadyExists, "path already exists"), and as
// create_file.
void create_directory(Pool& pool, std::string_view path, std::uint32_t attributes);

// Growing leaves a hole; shrinking releases the data past the new end.
// Throws Error(NotFound, "file not found: " + path), Error(Unsupported,
// "cannot resize a directory"), Error(AccessDenied, "file is read-only").
void resize_file(Pool& pool, std::string_view path, std::uint64_t size);

enum class AttributeUpdate { Merge, Replace };

// v6: empties a file and sets its attributes in one record.
// Throws Error(Unsupported, "atomic overwrite requires v6"), not found,
// Error(Unsupported, "cannot overwrite a directory"), Error(AccessDenied,
// "file is read-only"), Error(Unsupported, "unsupported file attributes").
void overwrite_file(Pool& pool, std::string_view path, std::uint32_t attributes, AttributeUpdate update);

// Throws not found, Error(Unsupported, "directory is not empty") (v6),
// Error(AccessDenied, "file is read-only") for a read-only file.
void delete_entry(Pool& pool, std::string_view path);

// Throws what the commit of delete_entry(pool, path) would refuse before it
// writes anything: the refusal of a pool that is not writable, and (versions
// 1 to 3, whose journal cannot make room) Error(MetadataFull, "metadata
// journal is full") when its record does not fit. For callers that must
// answer whether a deletion can happen before they ask for it.
void check_delete_can_commit(Pool& pool, std::string_view path);

// v6 moves a directory with everything below it.
// Throws not found (source), the destination's path and parent errors,
// Error(Unsupported, "cannot move directory into itself"),
// Error(AlreadyExists, "destination already exists").
void rename_entry(Pool& pool, std::string_view source, std::string_view destination);

// Version 7: as rename_entry, but an existing destination is replaced in the
// same operation: a file by a file, an empty folder by a folder. Nothing
// happens when source and destination are the same entry.
// Throws as rename_entry without "destination already exists", and
// Error(Unsupported, "replacing rename requires v7"), Error(AlreadyExists,
// "destination is a folder") for a file onto a folder, Error(AlreadyExists,
// "destination is not a folder") for a folder onto a file, Error(AlreadyExists,
// "directory is not empty") for a folder onto a folder that holds entries,
// Error(AccessDenied, "destination is read-only") for a read-only file.
void replace_entry(Pool& pool, std::string_view source, std::string_view destination);

// Version 7: as replace_entry for a file onto a file that must stay
// readable under another name (open handles keep using it): the
// destination moves to `parked` and the source onto the destination's name,
// in one record, so that no state between the two is ever durable.
// Throws as replace_entry, and Error(AlreadyExists, "destination already
// exists") when `parked` exists, Error(Unsupported, "destination is not a
// file") when the destination is missing or a folder.
void replace_keeping_destination(Pool& pool, std::string_view source, std::string_view destination,
                                 std::string_view parked);

// v6: attributes kKeepAttributes and times 0 keep the current values; when
// nothing changes, nothing is written. ID 1 is the root directory.
// Throws Error(Unsupported, "persistent metadata requires v6"),
// Error(NotFound, "file ID not found"), Error(Unsupported, "unsupported file
// attributes").
void set_metadata(Pool& pool, std::uint64_t file_id, std::uint32_t attributes, std::uint64_t creation_time,
                  std::uint64_t last_access_time, std::uint64_t last_write_time, std::uint64_t change_time);

}  // namespace teskar
