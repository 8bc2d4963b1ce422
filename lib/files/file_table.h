#pragma once
// Lookups in an open pool's file table, shared by the queries, the namespace
// operations, the write path and the application of journal records.
//
// None of these takes the pool's lock: call with the pool's mutex held, or
// while the open still has the pool to itself. Every lookup costs a few
// ordered-map searches, never a walk over the table.

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/layout/pool.h"

namespace teskar {

using FileTable = decltype(Pool::files);

// The parent of `path`: the bytes before its last '/', or the root (the empty
// path) when it has none.
std::string_view parent_path(std::string_view path);

// The bytes after the last '/' of `path` (all of it when it has none).
std::string_view last_component(std::string_view path);

// The entry whose key equals `path` byte for byte.
// Throws Error(NotFound, "file not found: " + path).
const FileEntry& find_entry(const Pool& pool, std::string_view path);
FileEntry& find_entry(Pool& pool, std::string_view path);

// Passes when `path` has no '/', or when the entry named by the text before
// its last '/' exists and is a directory.
// Throws Error(NotFound, "file not found: " + parent) or
// Error(Unsupported, "parent is not a directory").
void check_parent(const Pool& pool, std::string_view path);

// Whether the library refuses to change `entry`'s data or name because it is
// read-only. Pools with POSIX metadata never do: their permission bits
// decide, checked for each caller by the system that serves the pool.
bool refuses_changes(const Pool& pool, const FileEntry& entry);

// True when some entry lies below `path`: for the root (the empty path), when
// some entry has no '/'; otherwise when some entry begins with path + "/".
bool has_children(const Pool& pool, std::string_view path);

// The root entry for ID 1; otherwise the entry that the file-ID index names.
// Throws Error(NotFound, "file ID not found") for an ID that is not in the
// index or whose path is not in the table.
const FileEntry& entry_by_id(const Pool& pool, std::uint64_t id);
FileEntry& entry_by_id(Pool& pool, std::uint64_t id);

// What every child key of directory `dir` begins with: "" for the root,
// otherwise dir + "/".
std::string child_prefix(std::string_view dir);

// The first direct child at or after `from` of the directory whose child
// prefix is `prefix` (see child_prefix), or files.end(). Passing the
// previous child's successor walks the children in table order. Each deeper
// subtree met on the way is skipped with one search, so a walk costs one
// search per child and per child subtree, however many entries lie deeper.
// REQUIRES: `from` is files.lower_bound(prefix) or lies after it.
FileTable::const_iterator next_child(const FileTable& files, std::string_view prefix,
                                     FileTable::const_iterator from);

}  // namespace teskar
