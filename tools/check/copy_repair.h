#pragma once
// Metadata that every member holds a copy of, healed from its intact copies.
//
// A copy is damaged when it fails its own check (a header copy, a checkpoint
// slot, a journal record) while intact copies exist and agree byte for byte;
// the rewrite then copies an intact one over it. Copies that each verify but
// differ are a diverged history, which no copy can settle: nothing is
// planned. A state that an interrupted write leaves by design is never taken
// for damage:
// - any checkpoint slot while a slot is common to all members: a checkpoint
//   zeroes the new slot's header block on every member, writes it on every
//   member and only then zeroes the old slot, so a cut-off checkpoint always
//   leaves the previous one common, and recovery uses that. Without a common
//   slot, an all-zero header block is damage like any other;
// - a journal position that some members lack while no member holds a later
//   record (the uncertain final commit, which --repair-final-tail handles);
//   a torn block there is completed from the others only when every other
//   member holds the same record;
// - a journal that ends cleanly on one member while the others go on for
//   two or more records: that member is behind (an older copy of itself),
//   its missing records describe data it never received, and rewriting them
//   would serve wrong bytes. Nothing is planned.
//
// Journals of group records (version 7) are planned record by record under
// the same rules (group_copy_repair.h).
//
// Every rewrite is idempotent and turns one damaged copy into an intact one;
// a torn rewrite still fails its check. A run stopped at any point therefore
// leaves a pool with a subset of the damage it started with, which the next
// run finds and rewrites again: no undo or redo file is needed.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tools/check/member_summary.h"

namespace teskar::check {

// A byte range of a copy, a multiple of 4096 bytes long: written at
// `offset`, read at `source_offset` (which differ only for the two header
// copies of one member).
struct CopyPiece {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t source_offset = 0;
};

// One damaged copy and the intact copy that replaces it: its pieces, in the
// order written, read from `source` and written to `target`.
struct CopyRewrite {
  std::string region;  // for the report: "header copy 1", "checkpoint slot 0", "journal record 3"
  const MemberSummary* target = nullptr;
  const MemberSummary* source = nullptr;
  std::vector<CopyPiece> pieces;
};

struct CopyPlan {
  std::vector<CopyRewrite> rewrites;  // in the order they must be written
  std::string refusal;                // why the damage cannot be healed; empty otherwise
};

// Plans the rewrites for `members` (a complete pool in supplied order).
// Returns an empty plan when the members do not form one complete pool.
// Throws only the members' read failures.
CopyPlan plan_copy_rewrites(const std::vector<MemberSummary>& members);

// Name of the variable that ends the process with kExitAfterFirstRewrite
// right after the first rewrite, when it holds exactly "1".
inline constexpr const char* kExitAfterFirstRewriteVariable = "TESKAR_CHECK_TEST_EXIT_AFTER_FIRST_REWRITE";
inline constexpr int kExitAfterFirstRewrite = 89;

// Writes every rewrite of `plan` (made over `members`), each durable before
// the next, and one line per rewrite to `out`. REQUIRES: `members` opened
// writable. Throws the members' read and write failures.
void rewrite_copies(const CopyPlan& plan, std::vector<MemberSummary>& members, std::ostream& out);

}  // namespace teskar::check
