#pragma once
// What a caller names a raw member by.

#include <string>

namespace teskar {

struct RawMemberSpecification {
  std::string volume_path;              // exactly /dev/disk/by-partuuid/ and the partition's GUID
  std::string expected_disk_guid;       // the GPT disk that must hold the partition
  std::string expected_partition_guid;  // empty for version 2 members
};

}  // namespace teskar
