#pragma once
// Opening a pool: a list of member paths in any order becomes a `Pool` with
// its members placed by index and its metadata recovered.
//
// Every open refuses members with a pending repair sidecar (before any member
// is opened), opens every member, judges both header copies of each, checks
// that the members form exactly one complete pool and hands it to recovery.
// A failure closes everything opened so far; nothing is written before
// recovery. Versions 1 to 3 open through lib/journal/legacy_open.h.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/core/pool_member.h"
#include "lib/layout/pool.h"

namespace teskar {

enum class PoolAccess { ReadWrite, ExclusiveReadOnly };

// Throws Error(Unsupported, "v4 requires 2 to 16 members"), Error(Corrupted,
// "v4 repair is incomplete; run teskar-check offline before mounting"), the
// device open failures, the assembly failures below, and recovery's. The
// exclusive read-only mode (as for v5 and v6 below) serves the offline
// checker, which must prove that the library accepts a pool without writing.
std::unique_ptr<Pool> open_v4_images(const std::vector<std::filesystem::path>& paths,
                                     PoolAccess access = PoolAccess::ReadWrite);

// As open_v4_images, with "v5 requires 2 to 16 members" / "v6 requires 2 to 16
// members" and "member has a pending repair sidecar". In the exclusive
// read-only mode the images are locked against every other opener, the pool
// is not writable and no traced hooks run.
std::unique_ptr<Pool> open_v5_images(const std::vector<std::filesystem::path>& paths, PoolAccess access);
std::unique_ptr<Pool> open_v6_images(const std::vector<std::filesystem::path>& paths, PoolAccess access);
// As open_v6_images for version 7 ("v7 requires 2 to 16 members"), which also
// refuses a pool with feature bits this build does not know ("pool uses
// feature N that this build does not support").
std::unique_ptr<Pool> open_v7_images(const std::vector<std::filesystem::path>& paths, PoolAccess access);

// Validates the supplied members' headers against each other and places them
// into `pool.members` by index. Shared by every version and member kind.
// Throws Error(Unsupported, "invalid member count") and Error(Corrupted) with
// "member header copies disagree", "unsupported earlier v6 member layout",
// "member has no valid pool header", "invalid member size in manifest",
// "duplicate member identity in manifest", "member does not match manifest",
// "member size does not match header", "members do not match pool manifest",
// "pool member is missing", "member differs from pool manifest", "members have
// duplicate identity", "v3 pool capacity exceeds addressable range".
void assemble_members(Pool& pool, std::vector<std::unique_ptr<PoolMember>> supplied);

// The degraded form of assemble_members (versions 4 to 6): `supplied` are the
// members that could be opened, at least one; the member count and manifest
// come from their headers, which must agree as in a complete pool. Every
// index that no supplied member fills gets a stand-in (PoolMember::missing)
// whose device is named `name_of_missing(index, identity in the manifest)`,
// called after every supplied member is placed. Throws as assemble_members,
// but never "pool member is missing".
using MissingMemberNamer = std::function<std::string(std::uint8_t index, const Identity& identity)>;
void assemble_present_members(Pool& pool, std::vector<std::unique_ptr<PoolMember>> supplied,
                              const MissingMemberNamer& name_of_missing);

// Refuses the open when any of `paths` has a pending repair sidecar; looks
// at every path before any member is opened. Throws Error(Corrupted) with
// "v4 repair is incomplete; run teskar-check offline before mounting" for
// version 4 and "member has a pending repair sidecar" for the others.
void refuse_pending_repairs(const std::vector<std::filesystem::path>& paths, std::uint32_t version);

// Each member is opened exclusively, so a path named twice (or two names of
// one file) would fail against our own first open, which reads as if another
// process held it. It is a pool given the same member twice: said so before
// any member is opened. Paths that cannot be reached are left to the open.
// Throws Error(Corrupted, "members do not match pool manifest: " + path +
// " is the same image as " + the earlier path).
void refuse_repeated_images(const std::vector<std::filesystem::path>& paths);

// The name of the repair sidecar that belongs to a member image.
std::filesystem::path undo_sidecar_path(const std::filesystem::path& member_path);

}  // namespace teskar
