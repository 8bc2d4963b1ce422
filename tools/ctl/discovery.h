#pragma once
// Member discovery: from one member image of a current v6 pool (the seed),
// find the image files of all its members. Searched, in order: the seed
// itself, the seed's folder, the Teskar folder of every drive, then each
// search root the user gives (a file is examined itself, a folder is walked
// recursively). Every file is examined at most once however its path is
// written; files of other pools, small files and unreadable files are
// skipped without a word.

#include <filesystem>
#include <ostream>
#include <set>
#include <vector>

#include "platform/files/file_identity.h"
#include "tools/ctl/header_reader.h"

namespace teskar::ctl {

// Where the member of one manifest index was found, if it was.
struct MemberSlot {
  std::filesystem::path path;  // canonical path of the file found
  bool found = false;
};

struct Discovery {
  Identity pool_id{};
  Identity member_id{};
  std::uint8_t member_index = 0;
  DiscoveredManifest manifest;
  std::uint32_t version = 6;
  std::vector<MemberSlot> slots;  // one per manifest entry, in member-index order
  // Files already examined, by identity, so that a file reached by two paths
  // (a second spelling, a symbolic or hard link) counts once.
  std::set<platform::FileIdentity> examined;

  bool complete() const;
};

// Runs discovery for `seed` over the default places and `search_roots`.
// Throws Error with:
//  - "seed is not a valid current v6 member image" (Unsupported) when the
//    seed cannot be read or has no acceptable header;
//  - "matching pool ID has a different member manifest" (Corrupted) when a
//    file of the seed's pool disagrees about the manifest;
//  - "two paths claim the same pool member identity" (AlreadyExists) when two
//    different files carry the same member index of the pool, followed by
//    ": ", both paths joined by " and ", and advice to move the copy away;
//  - "cannot read search root: " + the root + the system error (NotFound)
//    when a search root given cannot be looked at (it does not exist).
Discovery discover_members(const std::filesystem::path& seed, const std::vector<std::filesystem::path>& search_roots);

// Writes "pool: <32 lowercase hex digits>" and one line per member index:
// "member[i]: <path or MISSING> (<manifest size in MiB, rounded down> MiB)".
void write_discovery_report(const Discovery& discovery, std::ostream& out);

// For a pool with members missing, writes the line that says how to serve
// what the members found hold: "degraded: N of M members missing; a
// read-only mount of the rest is possible (teskarctl mount -o degraded
// <drive:> <seed.img>, mount -o degraded); files with data on a missing
// member cannot be read". Writes nothing for a complete pool.
void write_degraded_hint(const Discovery& discovery, std::ostream& out);

}  // namespace teskar::ctl
