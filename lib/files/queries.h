#pragma once
// Read-only queries on an open pool, for the tools and the mount service.
//
// Each takes the pool's mutex at entry and holds it until it returns, so a
// query never sees an operation half done. The mutex is not recursive: do
// not call these with it held.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/files/file_entry.h"

namespace teskar {

struct Pool;

// Every entry of the file table in table order, each with its full path.
std::vector<FileInfo> list_files(const Pool& pool);

// v6: the entries whose parent is directory `path` (the root for ""), in
// table order (ascending byte order of their names), each with its path
// replaced by its last component.
// Throws, in this order: Error(Unsupported, "directories require v6");
// for a non-empty path Error(NotFound, "file not found: " + path) and
// Error(Unsupported, "path is not a directory").
std::vector<FileInfo> list_directory(const Pool& pool, std::string_view path);

// v6: the root directory's metadata (empty path, file ID 1).
// Throws Error(Unsupported, "root metadata requires v6").
FileInfo root_info(const Pool& pool);

// The entry named exactly `path`, with its full path.
// Throws Error(NotFound, "file not found: " + path).
FileInfo file_info(const Pool& pool, std::string_view path);

// v6: the current path of file ID `id`; the empty path for the root (ID 1).
// Throws Error(Unsupported, "file IDs require v6"),
// Error(NotFound, "file ID not found").
std::string path_for_id(const Pool& pool, std::uint64_t id);

// v6: true when nothing lies below directory `path` (the root for "").
// Throws as list_directory.
bool is_directory_empty(const Pool& pool, std::string_view path);

// Returns once every operation before it is durable: the one in progress,
// if any, has finished, and (version 7, Pool::defer_commits) the staged
// operations are committed. Throws commit_staged's errors.
void flush(Pool& pool);

// The pool's data capacity: the sum over members of data end - data start.
std::uint64_t total_bytes(const Pool& pool);

// The sum over members of the never-used room above the data tail, plus from
// v4 on the bytes in the member's free ranges.
std::uint64_t free_bytes(const Pool& pool);

// The bytes the data of entry `path` occupies on the members: from v4 on the
// whole blocks of its extents (holes take none), before that its size
// rounded up to blocks; 0 for a directory.
// Throws Error(NotFound, "file not found: " + path).
std::uint64_t allocated_bytes(const Pool& pool, std::string_view path);

// The bytes new data can use: free_bytes, plus in v6 the blocks released
// since the last checkpoint, which stay reserved until the next one (a write
// that finds no other room takes that checkpoint first).
std::uint64_t available_bytes(const Pool& pool);

// Whether recovery found the members' journals ending in different final
// commits (the pool is then read-only).
bool has_incomplete_final_commit(const Pool& pool);

}  // namespace teskar
