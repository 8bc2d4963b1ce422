#include "lib/raw/raw_pool.h"

#include <algorithm>
#include <limits>
#include <string>

#include "lib/core/checked_add.h"
#include "lib/core/coding.h"
#include "lib/core/error.h"
#include "lib/journal/legacy_open.h"
#include "lib/layout/geometry.h"
#include "lib/layout/legacy_format.h"
#include "lib/raw/guid.h"

namespace teskar {
namespace {

constexpr std::size_t max_v3_members = 16;

[[noreturn]] void refuse(const char* message) { throw Error(ErrorCode::Unsupported, message); }

// The bytes a new pool's member claims first: headers, journal and the space
// up to the data start.
std::uint64_t metadata_region() { return geometry_for_version(3).data_start; }
std::uint64_t min_member_size() { return geometry_for_version(3).min_member_size; }

bool starts_with_zeros(RawVolume& volume, std::uint64_t length) {
  std::vector<std::uint8_t> piece(raw_buffer_size);
  for (std::uint64_t at = 0; at < length; at += piece.size()) {
    const std::uint64_t n = std::min<std::uint64_t>(piece.size(), length - at);
    volume.read(at, piece.data(), n);
    if (!is_all_zero(ConstByteSpan(piece).first(n))) return false;
  }
  return true;
}

// A version 2 member names no partition: it must be its disk's only
// basic-data partition.
RawMemberSpecification without_partition_guid(RawMemberSpecification member) {
  member.expected_partition_guid.clear();
  return member;
}

std::vector<std::unique_ptr<RawVolume>> open_raw_v2_members(const RawMemberSpecification& first, const RawMemberSpecification& second,
                                                           const RawSystemRecords& records) {
  std::vector<std::unique_ptr<RawVolume>> volumes;
  volumes.push_back(std::make_unique<RawVolume>(without_partition_guid(first), records));
  volumes.push_back(std::make_unique<RawVolume>(without_partition_guid(second), records));
  if (volumes[0]->disk_number() == volumes[1]->disk_number()) refuse("raw members must be on different disks");
  return volumes;
}

// One spelling per GUID: the canonical text when it parses, else the text in
// upper case (RawVolume refuses it later with its own message).
std::string comparable_guid(const std::string& text) {
  try {
    return format_guid(parse_guid(text));
  } catch (const Error&) {
    std::string upper = text;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    return upper;
  }
}

void check_v3_geometry(const RawVolume& volume, std::uint64_t& capacity) {
  const std::uint64_t length = volume.member_length();
  if (length < min_member_size() || length % raw_sector != 0 || volume.partition_guid().empty() ||
      volume.partition_length() == 0 ||
      volume.partition_offset() > std::numeric_limits<std::uint64_t>::max() - volume.partition_length()) {
    refuse("v3 raw member has invalid geometry");
  }
  if (!add_without_overflow(capacity, length - metadata_region())) refuse("v3 pool capacity exceeds addressable range");
}

bool overlap(const RawVolume& a, const RawVolume& b) {
  return a.disk_number() == b.disk_number() && a.partition_offset() < b.partition_offset() + b.partition_length() &&
         b.partition_offset() < a.partition_offset() + a.partition_length();
}

void check_against_earlier(const std::vector<std::unique_ptr<RawVolume>>& volumes) {
  const RawVolume& latest = *volumes.back();
  for (std::size_t i = 0; i + 1 < volumes.size(); ++i) {
    if (volumes[i]->partition_guid() == latest.partition_guid()) refuse("v3 members have duplicate partition GUIDs");
    if (overlap(*volumes[i], latest)) refuse("v3 raw member partitions overlap");
  }
}

std::vector<NewLegacyMember> new_members(std::vector<std::unique_ptr<RawVolume>> volumes) {
  std::vector<NewLegacyMember> members;
  for (auto& volume : volumes) {
    const std::uint64_t size = volume->size();
    members.push_back({std::move(volume), size});
  }
  return members;
}

std::vector<std::unique_ptr<MemberDevice>> devices(std::vector<std::unique_ptr<RawVolume>> volumes) {
  return {std::make_move_iterator(volumes.begin()), std::make_move_iterator(volumes.end())};
}

}  // namespace

std::vector<std::unique_ptr<RawVolume>> open_raw_v3_members(const std::vector<RawMemberSpecification>& members,
                                                           const RawSystemRecords& records) {
  if (members.size() < 2 || members.size() > max_v3_members) refuse("v3 requires 2 to 16 members");
  std::vector<std::unique_ptr<RawVolume>> volumes;
  std::uint64_t capacity = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].expected_partition_guid.empty()) refuse("v3 requires each expected partition GUID");
    // A partition named twice would fail the second exclusive open; name the
    // real fault before trying.
    for (std::size_t j = 0; j < i; ++j) {
      if (comparable_guid(members[j].expected_partition_guid) == comparable_guid(members[i].expected_partition_guid)) {
        refuse("v3 members have duplicate partition GUIDs");
      }
    }
    volumes.push_back(std::make_unique<RawVolume>(members[i], records));
    check_v3_geometry(*volumes.back(), capacity);
    check_against_earlier(volumes);
  }
  return volumes;
}

void format_raw_v2(const RawMemberSpecification& first, const RawMemberSpecification& second, const RawSystemRecords& records) {
  std::vector<std::unique_ptr<RawVolume>> volumes = open_raw_v2_members(first, second, records);
  for (const auto& volume : volumes) {
    if (volume->size() < min_member_size() || volume->size() % raw_sector != 0) refuse("raw member size is unsupported");
    // The whole metadata region, not only the first blocks: some file
    // systems (btrfs) keep their first structures 64 KiB in.
    if (!starts_with_zeros(*volume, metadata_region())) {
      refuse("raw member starts with nonzero data; refusing to overwrite it");
    }
  }
  write_new_legacy_pool(2, new_members(std::move(volumes)));
}

void format_raw_v3(const std::vector<RawMemberSpecification>& members, const RawSystemRecords& records) {
  std::vector<std::unique_ptr<RawVolume>> volumes = open_raw_v3_members(members, records);
  for (const auto& volume : volumes) {
    if (!starts_with_zeros(*volume, metadata_region())) {
      refuse("raw member metadata region contains data; refusing to overwrite it");
    }
  }
  write_new_legacy_pool(3, new_members(std::move(volumes)));
}

std::unique_ptr<Pool> open_raw_v2(const RawMemberSpecification& first, const RawMemberSpecification& second,
                                  const RawSystemRecords& records) {
  return open_legacy_pool(2, devices(open_raw_v2_members(first, second, records)));
}

std::unique_ptr<Pool> open_raw_v3(const std::vector<RawMemberSpecification>& members, const RawSystemRecords& records) {
  return open_legacy_pool(3, devices(open_raw_v3_members(members, records)));
}

}  // namespace teskar
