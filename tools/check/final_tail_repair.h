#pragma once
// Discarding an interrupted final journal record. Every record about to be
// zeroed is first saved in an undo sidecar that is durable and committed by
// rename; only then are the records zeroed, the pool checked, the sidecars
// removed and the pool opened through the library to prove it opens writable.
// With group records (version 7) the record's first block is what is saved
// and replaced, by the end marker naming the record's sequence, on every
// member: the end moves back to where the common records end.
// A run stopped at any point leaves a state the next repair run resolves.

#include <ostream>
#include <string>
#include <vector>

#include "tools/check/member_summary.h"
#include "tools/check/pool_analysis.h"

namespace teskar::check {

// Name of the variable that ends the process with kExitAfterFirstZero right
// after the first record is zeroed, when it holds exactly "1".
inline constexpr const char* kExitAfterFirstZeroVariable = "TESKAR_CHECK_TEST_EXIT_AFTER_FIRST_ZERO";
inline constexpr int kExitAfterFirstZero = 89;

// Repairs the pool `analysis` describes, writing the repair lines and the
// final status lines to `out`. `supplied_paths` are the member paths in the
// order supplied, for the library open. REQUIRES: members opened writable;
// `analysis` comes from analyse_pool over `members`. Closes every member.
// Throws Corrupt "--repair-final-tail requires exactly one clean extra final
// record; no changes made", "interrupted journal sequence overflows", "extra
// final record changed before repair", "committed repair sidecar failed
// verification", "repair did not produce a clean matching journal; inspect
// again", "normal vN open remains read-only after repair" (N the pool's
// version); std::runtime_error "cannot stage repair
// sidecar: ", "cannot durably write repair sidecar: " + staging name or
// "cannot commit repair sidecar: " + sidecar name; and the failures of member
// writes, sidecar reads and removal, and the library open.
void repair_final_tail(std::vector<MemberSummary>& members, const PoolAnalysis& analysis,
                       const std::vector<std::string>& supplied_paths, std::ostream& out);

}  // namespace teskar::check
