#pragma once
// What a caller names a raw member by.

#include <cstddef>
#include <string>
#include <vector>

namespace teskar {

struct RawMemberSpecification {
  // The partition by its GUID: /dev/disk/by-partuuid/... on Linux,
  // \\?\Volume{...} on Windows.
  std::string volume_path;
  std::string expected_disk_guid;       // the GPT disk that must hold the partition
  std::string expected_partition_guid;  // empty for version 2 members
};

// The members that `words[first, last)` name, `fields` words each: the
// volume path and the disk GUID, and with three fields the partition GUID.
// Words left over at the end name no member.
inline std::vector<RawMemberSpecification> raw_members_from(const std::vector<std::string>& words, std::size_t first,
                                                            std::size_t last, std::size_t fields) {
  std::vector<RawMemberSpecification> members;
  for (std::size_t i = first; i + fields <= last; i += fields) {
    members.push_back({words[i], words[i + 1], fields == 3 ? words[i + 2] : std::string()});
  }
  return members;
}

}  // namespace teskar
