#pragma once
// Pools of format versions 2 and 3 whose members are raw GPT partitions
// (RawVolume): formatting them and opening them.
//
// Formatting opens and checks every member, and proves each one's metadata
// region (the first 128 MiB, where the headers, the journal and the start of
// the data go) holds nothing but zeros, before it writes anything; so it
// never overwrites a file system or an earlier pool, and a refusal leaves
// every byte as it was. Member sizes are the devices' lengths.

#include <memory>
#include <vector>

#include "lib/layout/pool.h"
#include "lib/raw/raw_member_specification.h"
#include "lib/raw/raw_volume.h"

namespace teskar {

// Version 2: exactly two members, each the sole basic-data partition of its
// disk (expected partition GUIDs are not used). Throws RawVolume's refusals,
// then Error(Unsupported) with "raw members must be on different disks",
// "raw member size is unsupported" (below 256 MiB) or "raw member starts
// with nonzero data; refusing to overwrite it"; then the write failures.
void format_raw_v2(const RawMemberSpecification& first, const RawMemberSpecification& second, const RawSystemRecords& records = {});

// Version 3: 2 to 16 members in index order. Throws the set rule's refusals
// (open_raw_v3_members), then Error(Unsupported, "raw member metadata region
// contains data; refusing to overwrite it"); then the write failures.
void format_raw_v3(const std::vector<RawMemberSpecification>& members, const RawSystemRecords& records = {});

// Opens the two members of a raw version 2 pool, in any order. Throws
// RawVolume's refusals, Error(Unsupported, "raw members must be on different
// disks"), then what open_legacy_pool throws.
std::unique_ptr<Pool> open_raw_v2(const RawMemberSpecification& first, const RawMemberSpecification& second,
                                  const RawSystemRecords& records = {});

// Opens a raw version 3 pool, members in any order. Throws the set rule's
// refusals, then what open_legacy_pool throws.
std::unique_ptr<Pool> open_raw_v3(const std::vector<RawMemberSpecification>& members, const RawSystemRecords& records = {});

// The members of a raw version 3 set, opened and checked in order: 2 to 16
// specifications, each with an expected partition GUID; each member at least
// 256 MiB in whole sectors; the capacities summed within 64 bits; no
// partition twice; no two partitions overlapping on one disk. Throws
// Error(Unsupported) with "v3 requires 2 to 16 members", "v3 requires each
// expected partition GUID", "v3 raw member has invalid geometry", "v3 pool
// capacity exceeds addressable range", "v3 members have duplicate partition
// GUIDs" or "v3 raw member partitions overlap", and RawVolume's refusals.
std::vector<std::unique_ptr<RawVolume>> open_raw_v3_members(const std::vector<RawMemberSpecification>& members,
                                                           const RawSystemRecords& records = {});

}  // namespace teskar
