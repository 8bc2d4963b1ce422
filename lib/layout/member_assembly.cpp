// Validating the members of a pool against each other and placing them by index.

#include <functional>
#include <set>

#include "lib/core/checked_add.h"
#include "lib/core/error.h"
#include "lib/core/missing_device.h"
#include "lib/layout/format.h"
#include "lib/layout/member_header.h"
#include "lib/layout/pool_open.h"

namespace teskar {
namespace {

[[noreturn]] void corrupted(const std::string& message) { throw Error(ErrorCode::Corrupted, message); }

bool valid_member_size(std::uint64_t size, const PoolGeometry& g) {
  return size >= g.min_member_size && size % g.size_multiple == 0;
}

// Picks the header copy to trust: copy 0 when valid, else copy 1.
Bytes choose_header_copy(PoolMember& member, const PoolGeometry& g) {
  Bytes copy0(kHeaderCopySize), copy1(kHeaderCopySize);
  member.read(0, copy0);
  member.read(kHeaderCopySize, copy1);
  const bool valid0 = check_header_copy(copy0, g);
  const bool valid1 = check_header_copy(copy1, g);
  // Two valid copies must be identical; when only one copy is valid, that copy is used, so one
  // damaged copy is tolerated.
  if (valid0 && valid1 && copy0 != copy1) corrupted("member header copies disagree");
  if (!valid0 && !valid1) {
    // Only for tree geometries: an intact header of an earlier v6 layout revision gets its own
    // message instead of the general one.
    if (g.tree && (is_earlier_v6_layout(copy0, g) || is_earlier_v6_layout(copy1, g))) {
      corrupted("unsupported earlier v6 member layout");
    }
    corrupted("member has no valid pool header");
  }
  return valid0 ? copy0 : copy1;
}

void check_own_manifest(const MemberHeader& h, const PoolGeometry& g) {
  std::set<Identity> seen;
  for (const ManifestEntry& entry : h.manifest) {
    if (!valid_member_size(entry.size, g)) corrupted("invalid member size in manifest");
  }
  for (const ManifestEntry& entry : h.manifest) {
    if (!seen.insert(entry.identity).second) corrupted("duplicate member identity in manifest");
  }
  // The header check kept the index below the count, and decoding read exactly count entries, so
  // this entry exists.
  const ManifestEntry& own = h.manifest[h.index];
  if (own.identity != h.identity || own.size != h.size) corrupted("member does not match manifest");
}

void read_member_header(PoolMember& member, const PoolGeometry& g) {
  const MemberHeader h = decode_member_header(choose_header_copy(member, g), g);
  member.pool_id = h.pool_id;
  member.identity = h.identity;
  member.index = h.index;
  member.size = h.size;
  member.features = h.features;
  if (g.version >= 3) {
    member.count = h.count;
    member.manifest = h.manifest;
    check_own_manifest(h, g);
  }
  const std::uint64_t actual = member.device().size();
  // The size must meet the minimum, equal the device length and, from version 2, be whole blocks.
  // A header saying 268435456 bytes on a 268431360-byte device is refused, and the message gives
  // both numbers.
  const bool size_ok = h.size >= g.min_member_size && h.size == actual && (g.version < 2 || h.size % g.block_size == 0);
  if (!size_ok) {
    corrupted("member size does not match header: " + member.device().name() + " (the header says " +
              std::to_string(h.size) + " bytes, the member has " + std::to_string(actual) + ")");
  }
}

void place_members(Pool& pool, std::vector<std::unique_ptr<PoolMember>>& supplied) {
  const PoolMember& reference = *supplied.front();
  const std::size_t count = pool.members.size();
  for (auto& member : supplied) {
    // The index must be in range and its slot still empty, so a repeated index fails. The member
    // must share the first member's pool ID and features, and from version 3 its manifest and a
    // count equal to the slot count.
    const bool fits = member->index < count && !pool.members[member->index] &&
                      member->pool_id == reference.pool_id && member->features == reference.features &&
                      (pool.version() < 3 || (member->count == count && member->manifest == reference.manifest));
    if (!fits) corrupted("members do not match pool manifest");
    // Read before the move, because the moved-from pointer is null afterwards.
    const std::uint8_t index = member->index;
    pool.members[index] = std::move(member);
  }
}

void check_placed_members(const Pool& pool) {
  for (std::size_t i = 0; i < pool.members.size(); ++i) {
    const auto& member = pool.members[i];
    if (!member) corrupted("pool member is missing");
    if (pool.version() >= 3) {
      const ManifestEntry& entry = member->manifest[i];
      if (entry.identity != member->identity || entry.size != member->size) {
        corrupted("member differs from pool manifest");
      }
    }
  }
  // Versions 1 and 2 have exactly two slots, so comparing slots 0 and 1 covers them all. Later
  // versions get distinct identities from the manifest checks.
  if (pool.version() <= 2 && pool.members[0]->identity == pool.members[1]->identity) {
    corrupted("members have duplicate identity");
  }
}

void check_capacity(const Pool& pool) {
  std::uint64_t total = 0;
  for (const auto& member : pool.members) {
    if (!add_without_overflow(total, data_end(member->size, *pool.geometry) - pool.geometry->data_start)) {
      corrupted("v3 pool capacity exceeds addressable range");
    }
  }
}

// A stand-in for the member the manifest places at `index`, taken from the
// header fields the present `reference` shares with it.
std::unique_ptr<PoolMember> missing_member(const PoolMember& reference, std::uint8_t index, std::string name) {
  const ManifestEntry& entry = reference.manifest[index];
  // Size and identity come from the manifest entry, so the later manifest and capacity checks
  // accept this missing member and count its full size.
  auto member = std::make_unique<PoolMember>(std::make_unique<MissingDevice>(entry.size, std::move(name)),
                                             Hooks::Disabled);
  member->pool_id = reference.pool_id;
  member->identity = entry.identity;
  member->index = index;
  member->size = entry.size;
  member->count = reference.count;
  member->manifest = reference.manifest;
  member->features = reference.features;
  member->missing = true;
  return member;
}

// Every member agrees on the features (place_members); a bit this build does
// not know means rules it cannot keep, so nothing more of the pool is read.
void refuse_unknown_features(const PoolMember& member) {
  const std::uint64_t unknown = member.features & ~header_format::kKnownFeatures;
  if (unknown == 0) return;
  int bit = 0;
  while ((unknown >> bit & 1) == 0) ++bit;
  throw Error(ErrorCode::Unsupported,
              "pool uses feature " + std::to_string(bit) + " that this build does not support");
}

}  // namespace

void assemble_present_members(Pool& pool, std::vector<std::unique_ptr<PoolMember>> supplied,
                              const MissingMemberNamer& name_of_missing) {
  const PoolGeometry& g = *pool.geometry;
  // Unlike assemble_members, a single present member is enough here, but versions below 4 are
  // refused.
  if (supplied.empty() || supplied.size() > 16 || g.version < 4) {
    throw Error(ErrorCode::Unsupported, "invalid member count");
  }
  for (auto& member : supplied) read_member_header(*member, g);
  // The placement moves the owners into the pool; the members stay where they are.
  const PoolMember& first = *supplied.front();
  const std::uint8_t first_index = first.index;
  pool.members.clear();
  // The first member's count sizes the pool; place_members then refuses any member whose count
  // differs.
  pool.members.resize(first.count);
  place_members(pool, supplied);
  refuse_unknown_features(*pool.members[first_index]);
  pool.features = pool.members[first_index]->features;
  for (std::size_t i = 0; i < pool.members.size(); ++i) {
    const auto index = static_cast<std::uint8_t>(i);
    if (pool.members[i]) continue;
    // Each empty slot is filled from the first member's manifest, and the caller's namer receives
    // the slot index and the identity expected there.
    pool.members[i] = missing_member(first, index, name_of_missing(index, first.manifest[index].identity));
  }
  // Runs after filling, so "pool member is missing" cannot arise here; the manifest comparison
  // still covers every slot.
  check_placed_members(pool);
  check_capacity(pool);
}

void assemble_members(Pool& pool, std::vector<std::unique_ptr<PoolMember>> supplied) {
  const PoolGeometry& g = *pool.geometry;
  const std::size_t count = supplied.size();
  // Versions 1 and 2 take exactly two members. All members must be supplied, because the slot
  // count is the supplied count.
  if (count < 2 || count > 16 || (g.version <= 2 && count != 2)) {
    throw Error(ErrorCode::Unsupported, "invalid member count");
  }
  pool.members.clear();
  pool.members.resize(count);
  for (auto& member : supplied) read_member_header(*member, g);
  place_members(pool, supplied);
  check_placed_members(pool);
  // Here placement and the placed checks come before the feature test, and capacity is checked
  // only from version 3.
  refuse_unknown_features(*pool.members[0]);
  pool.features = pool.members[0]->features;
  if (g.version >= 3) check_capacity(pool);
}

}  // namespace teskar
