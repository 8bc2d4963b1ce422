#pragma once
// Opening a pool that has lost members: read-only, from the members that are
// still there.
//
// Every member carries the whole metadata (the same checkpoints and journal),
// so the members present are enough to rebuild the namespace; only the file
// data that lay on the missing members is gone. The open never writes a byte
// to any member: the images are opened read-only and locked against other
// openers, no hooks run and recovery finishes nothing.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/layout/pool.h"

namespace teskar {

// Opens the version 4 to 7 pool whose members `paths` name, in any order.
// A path that does not exist, or whose image cannot be opened or whose header
// cannot be read for a reason other than another opener holding it, is a
// missing member; every other path must be a member of the pool, as in a
// complete open. At least one member must be present. The pool's members are
// the present ones by index and, for every index the manifest lists and no
// present member holds, a stand-in (PoolMember::missing) whose reads fail.
//
// Recovery runs as in a complete open over the members present (the newest
// checkpoint they all hold identically, the journal they share, an extra
// final record read as an interrupted commit). The pool is never writable.
//
// A missing member is known by a path when one can be told: the path given
// at the position of its index when the members present were given at the
// positions of theirs (as discovery lists a pool), else the one path that
// could not be opened when exactly one member is missing; otherwise by its
// identity ("identity " + 32 hexadecimal digits).
//
// Throws Error(Unsupported, "degraded open requires a v4 to v7 pool") and
// Error(Unsupported, "degraded open takes 1 to 16 member paths") before
// anything is opened; the pending-repair refusal of the complete open; the
// failure of the first path when no member could be opened; "cannot open
// member image exclusively for scrub: " + path when another process holds a
// member; the assembly and recovery failures of the complete open.
std::unique_ptr<Pool> open_degraded_images(std::uint32_t version, const std::vector<std::filesystem::path>& paths);

// The format version (4 to 7) of the first of `paths` that can be read and
// has a valid header copy of one of those versions, or nothing. Reads
// without a lock and changes nothing; the open that follows says what is
// wrong with any path.
std::optional<std::uint32_t> first_member_version(const std::vector<std::filesystem::path>& paths);

// The indices of the pool's missing members, in order; empty for a complete
// pool.
std::vector<std::uint8_t> missing_members(const Pool& pool);

// "member[" + index + "]: " + what the member is known by, for messages.
std::string describe_member(Pool& pool, std::uint8_t index);

}  // namespace teskar
