#pragma once
// The raw mount modes of teskar-mount: pools whose members are GPT
// partitions, named by /dev/disk/by-partuuid/ paths and their expected GUIDs.
//
//   --raw-v3 <drive> then 2 to 16 triples: path, disk GUID, partition GUID
//   --raw    two pairs of path and disk GUID, then <drive> last
//
// Such a mount is visible to every user of the system (the global form).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/layout/pool.h"
#include "lib/raw/raw_member_specification.h"

namespace teskar::mount {

enum class RawMode { V2, V3 };

struct RawMountRequest {
  RawMode mode = RawMode::V3;
  std::string drive;  // as typed
  std::vector<RawMemberSpecification> members;
};

// The raw request `args` (without the program name) asks for: the option
// first and exactly, with an argument count that fits it. Nothing otherwise,
// so that a wrong count falls through to the usage text.
std::optional<RawMountRequest> parse_raw_mount_request(const std::vector<std::string>& args);

// Opens the pool (open_raw_v2 or open_raw_v3); throws their refusals.
std::unique_ptr<Pool> open_raw_pool(const RawMountRequest& request);

}  // namespace teskar::mount
