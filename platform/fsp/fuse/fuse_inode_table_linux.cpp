/*
 * Maps the kernel's inode numbers to nodes and rebuilds paths from them. number_for picks a
 * number: the root, the file's index number, or a counter value kept per path. remember and place
 * add nodes and count each one against its parent. forget and drop_if_unused erase nodes with no
 * lookups, handles or children, walking upward. moved and deleted keep the given numbers and node
 * names in step with renames and deletions.
 */
#include "platform/fsp/fuse/fuse_inode_table_linux.h"

#include <vector>

#include "platform/fsp/fuse/fuse_translation_linux.h"

namespace teskar::fsp {
namespace {

// Numbers the table gives have the top bit set, so that they never meet an
// index number the file system gives.
constexpr std::uint64_t kGivenInodeBit = 1ULL << 63;

}  // namespace

// The first number given is the top bit plus 2, and the counter only grows.
InodeTable::InodeTable() : next_given_(kGivenInodeBit | 2) {
  Node& root = nodes_[kRootInode];
  root.directory = true;
  // Together with forget refusing the root, this keeps the root node for good.
  root.lookups = 1;  // the kernel never forgets the root
}

std::uint64_t InodeTable::number_for(const FileInfo& info, const std::string& path) {
  if (path == "/") return kRootInode;
  // An index number of 0 means the file system gave none.
  if (info.index_number != 0) return info.index_number;
  // An existing path keeps its number, so repeated calls for "/a" agree; the counter moves only
  // when a path is added.
  const auto [entry, added] = given_.try_emplace(path, next_given_);
  if (added) ++next_given_;
  return entry->second;
}

Node* InodeTable::find(std::uint64_t inode) {
  const auto found = nodes_.find(inode);
  return found == nodes_.end() ? nullptr : &found->second;
}

Node& InodeTable::place(std::uint64_t inode, std::uint64_t parent, const std::string& name, const FileInfo& info) {
  const auto [found, added] = nodes_.try_emplace(inode);
  Node& node = found->second;
  if (inode != kRootInode) {
    if (added) {
      node.parent = parent;
      // The parent must be known; its children count keeps it alive while this node exists.
      ++nodes_[parent].children;
    } else {
      // The node may have moved since it was known; set_parent moves the child count.
      set_parent(inode, node, parent);
    }
    node.name = name;
    node.state = NodeState::Named;
    node.directory = (info.file_attributes & kFileAttributeDirectory) != 0;
  }
  node.last_info = info;
  return node;
}

Node& InodeTable::remember(std::uint64_t inode, std::uint64_t parent, const std::string& name, const FileInfo& info) {
  Node& node = place(inode, parent, name, info);
  // Only remember counts a lookup, so a node that was only placed stays only while something lies
  // below it.
  if (inode != kRootInode) ++node.lookups;
  return node;
}

void InodeTable::set_parent(std::uint64_t inode, Node& node, std::uint64_t parent) {
  const std::uint64_t old_parent = node.parent;
  if (old_parent == parent) return;
  node.parent = parent;
  // The new parent is counted before the old one may be dropped: moving /a/b/c to /a raises a
  // before b's drop lowers it again.
  ++nodes_[parent].children;
  if (Node* old = find(old_parent); old != nullptr && old->children > 0) --old->children;
  if (old_parent != inode) drop_if_unused(old_parent);
}

void InodeTable::forget(std::uint64_t inode, std::uint64_t count) {
  Node* node = find(inode);
  if (node == nullptr || inode == kRootInode) return;
  // The count saturates at zero: two lookups and forget(5) give 0.
  node->lookups = count >= node->lookups ? 0 : node->lookups - count;
  drop_if_unused(inode);
}

void InodeTable::drop_if_unused(std::uint64_t inode) {
  // Erasing a node removes one child from its parent, which may then be unused too; the root is
  // never erased.
  while (inode != kRootInode) {
    const Node* node = find(inode);
    if (node == nullptr || node->lookups != 0 || node->open_handles != 0 || node->children != 0) return;
    const std::uint64_t parent = node->parent;
    nodes_.erase(inode);
    Node* above = find(parent);
    if (above == nullptr) return;
    if (above->children > 0) --above->children;
    inode = parent;
  }
}

std::string InodeTable::path_of(std::uint64_t inode) const {
  std::vector<const std::string*> names;
  // Names are collected leaf to root and then reversed: 9, 6, 5 give "/d/e/f".
  for (std::uint64_t at = inode; at != kRootInode;) {
    const auto found = nodes_.find(at);
    if (found == nodes_.end()) break;  // only for an unknown `inode`: known nodes keep their parents
    names.push_back(&found->second.name);
    at = found->second.parent;
  }
  std::string path;
  for (auto name = names.rbegin(); name != names.rend(); ++name) path += "/" + **name;
  // An unknown inode collects no names and yields "/".
  return path.empty() ? "/" : path;
}

void InodeTable::moved(std::uint64_t inode, const std::string& from, std::uint64_t parent, const std::string& name,
                       const std::string& to) {
  // A given number follows the file, so "/c" keeps "/a"'s number and "/a" later gets a fresh one.
  if (const auto given = given_.find(from); given != given_.end()) {
    const std::uint64_t number = given->second;
    given_.erase(given);
    given_[to] = number;
  }
  if (Node* node = find(inode); node != nullptr && inode != kRootInode) {
    node->name = name;
    set_parent(inode, *node, parent);
  }
}

void InodeTable::deleted(std::uint64_t inode, const std::string& path) {
  // The node is marked Gone and kept until the kernel forgets it.
  given_.erase(path);
  if (Node* node = find(inode); node != nullptr && inode != kRootInode) node->state = NodeState::Gone;
}

}  // namespace teskar::fsp
