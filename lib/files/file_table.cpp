/*
 * Holds the path helpers and lookups over the pool's file table, a map sorted by path whose keys
 * put '/' between components. Top-level entries have the empty path, the root, as parent, and the
 * root is kept apart as pool.root. Lookups by ID go through pool.ids to a path and then to the
 * entry. A directory's descendants form one key range after its prefix, and next_child jumps over
 * whole subtrees within that range to reach the direct children.
 */
#include "lib/files/file_table.h"

#include <utility>

#include "lib/core/error.h"

namespace teskar {
namespace {

constexpr char kSeparator = '/';
// The byte after '/': every key that begins with p + "/" sorts before p + "0".
constexpr char kAfterSeparator = kSeparator + 1;

bool starts_with(std::string_view key, std::string_view prefix) {
  return key.substr(0, prefix.size()) == prefix;
}

FileTable::const_iterator find_by_id(const Pool& pool, std::uint64_t id) {
  const auto named = pool.ids.find(id);
  // An ID missing from pool.ids and one whose path is gone from the table get the same NotFound
  // error.
  if (named == pool.ids.end()) throw Error(ErrorCode::NotFound, "file ID not found");
  const auto entry = pool.files.find(named->second);
  if (entry == pool.files.end()) throw Error(ErrorCode::NotFound, "file ID not found");
  return entry;
}

}  // namespace

std::string_view parent_path(std::string_view path) {
  const std::size_t slash = path.rfind(kSeparator);
  // "a/b/c" gives "a/b"; a path with no '/' gives the root's empty path.
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::string_view last_component(std::string_view path) {
  const std::size_t slash = path.rfind(kSeparator);
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

const FileEntry& find_entry(const Pool& pool, std::string_view path) {
  const auto it = pool.files.find(std::string(path));
  if (it == pool.files.end()) throw Error(ErrorCode::NotFound, "file not found: " + std::string(path));
  return it->second;
}

FileEntry& find_entry(Pool& pool, std::string_view path) {
  return const_cast<FileEntry&>(find_entry(std::as_const(pool), path));
}

void check_parent(const Pool& pool, std::string_view path) {
  // A top-level entry's parent is the root, which is always a directory; otherwise a missing
  // parent throws NotFound.
  if (path.find(kSeparator) == std::string_view::npos) return;
  if (find_entry(pool, parent_path(path)).kind != EntryKind::Directory) {
    throw Error(ErrorCode::Unsupported, "parent is not a directory");
  }
}

bool has_children(const Pool& pool, std::string_view path) {
  if (path.empty()) return next_child(pool.files, "", pool.files.begin()) != pool.files.end();
  const std::string prefix = child_prefix(path);
  // Every descendant of path starts with "path/" and sorts at or after it, so the first key from
  // there decides.
  const auto it = pool.files.lower_bound(prefix);
  return it != pool.files.end() && starts_with(it->first, prefix);
}

const FileEntry& entry_by_id(const Pool& pool, std::uint64_t id) {
  // The root is not in pool.ids, so its fixed ID returns pool.root directly.
  if (id == kRootFileId) return pool.root;
  return find_by_id(pool, id)->second;
}

FileEntry& entry_by_id(Pool& pool, std::uint64_t id) {
  return const_cast<FileEntry&>(entry_by_id(std::as_const(pool), id));
}

bool refuses_changes(const Pool& pool, const FileEntry& entry) { return is_read_only(entry) && !pool.posix(); }

std::string child_prefix(std::string_view dir) {
  std::string prefix(dir);
  if (!prefix.empty()) prefix += kSeparator;
  return prefix;
}

FileTable::const_iterator next_child(const FileTable& files, std::string_view prefix,
                                     FileTable::const_iterator from) {
  auto it = from;
  while (it != files.end() && starts_with(it->first, prefix)) {
    const std::size_t slash = it->first.find(kSeparator, prefix.size());
    if (slash == std::string::npos) return it;
    // Everything below this component lies in [key up to '/', that + "0").
    std::string past_subtree = it->first.substr(0, slash);
    past_subtree += kAfterSeparator;
    // With prefix "a/", the key "a/b/c" makes the search jump to "a/b0", past every key below
    // "a/b".
    it = files.lower_bound(past_subtree);
  }
  return files.end();
}

}  // namespace teskar
