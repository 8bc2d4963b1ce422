#pragma once
// The inodes the kernel knows of a mount: their numbers, the name each has
// now, how often the kernel looked each up, and how many handles are open
// on each. The kernel names files by inode number; the callbacks name them
// by path, which this table builds from the names.
//
// A file's number is its index number where the file system gives one (a
// stable file ID); otherwise the table gives it one, kept while the file
// keeps existing (also across renames), and never given to another file
// during the mount.
//
// Invariant: a node stays while the kernel holds it (lookups), a handle is
// open on it, or a node names it as parent (children), so that every known
// node's path can be built. The kernel may hold a file whose folders it
// never looked up: one it found again by a file handle.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/fsp/records.h"

namespace teskar::fsp {

inline constexpr std::uint64_t kRootInode = 1;

// Where a known inode's file is.
enum class NodeState {
  Named,   // under its name
  Parked,  // removed while open: kept under a parked name until its last handle closes
  Gone,    // deleted; the kernel may still ask about it
};

struct Node {
  std::uint64_t parent = kRootInode;
  std::string name;  // one component (UTF-8); empty for the root
  NodeState state = NodeState::Named;
  bool directory = false;
  std::uint64_t lookups = 0;
  std::uint32_t open_handles = 0;
  std::uint64_t children = 0;  // nodes whose parent this is
  FileInfo last_info;  // attributes as last seen: the answer once the file is gone
  // The number of subdirectories, once counted; kept current by the
  // changes made through the mount.
  std::optional<std::uint32_t> subdirectories;
};

class InodeTable {
 public:
  InodeTable();

  // The number of the file `info` describes, named `path` ("/a/b").
  std::uint64_t number_for(const FileInfo& info, const std::string& path);

  // The node of `inode`, or null when the kernel does not know it.
  Node* find(std::uint64_t inode);

  // Records one more lookup of `inode`, named `name` in `parent` (a known
  // node).
  Node& remember(std::uint64_t inode, std::uint64_t parent, const std::string& name, const FileInfo& info);

  // Knows `inode`, named `name` in `parent` (a known node), without a
  // lookup: a folder on the way to a file the kernel found by its handle.
  // It stays while something below it does.
  Node& place(std::uint64_t inode, std::uint64_t parent, const std::string& name, const FileInfo& info);

  // The kernel forgot `count` lookups of `inode`; an inode neither looked
  // up nor open is dropped.
  void forget(std::uint64_t inode, std::uint64_t count);

  // Drops `inode` when the kernel forgot it, no handle is open on it and no
  // node lies below it; then its parent, when that is unused now.
  void drop_if_unused(std::uint64_t inode);

  // The path of `inode` ("/" for the root), from the names of its parents.
  std::string path_of(std::uint64_t inode) const;

  // The file named `from` is now named `name` in `parent` (path `to`).
  // `inode` may be unknown to the kernel (0 or not in the table). Numbers
  // the table gave are kept by path; only pools without folders have files
  // without index numbers, so no file below a renamed folder has one.
  void moved(std::uint64_t inode, const std::string& from, std::uint64_t parent, const std::string& name,
             const std::string& to);

  // The file named `path` is deleted: its node (when known) answers from
  // its last attributes, and a number the table gave it is not given again.
  void deleted(std::uint64_t inode, const std::string& path);

 private:
  // Makes `parent` the parent of `node` (numbered `inode`).
  void set_parent(std::uint64_t inode, Node& node, std::uint64_t parent);

  std::unordered_map<std::uint64_t, Node> nodes_;
  std::unordered_map<std::string, std::uint64_t> given_;  // path -> number the table gave
  std::uint64_t next_given_;
};

}  // namespace teskar::fsp
