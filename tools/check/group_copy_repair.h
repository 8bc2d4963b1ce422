#pragma once
// Planning the rewrites of journal copies made of group records (version
// 7), under the rules of copy_repair.h, record by record:
// - a record damaged in the middle on a member (a later record or end
//   marker of its own shows that its journal went on) is rewritten, all its
//   blocks, from the first member that holds it whole;
// - a record torn at the tail of one member while every other member holds
//   it whole, and none holds a later one, is completed from the first of
//   them: the end marker after it first, when the source has one there,
//   then its blocks, so that the record never stands before a damaged
//   block;
// - whole copies that differ, a record that no member holds whole while a
//   member's journal goes on past it, and a member whose journal ends (at a
//   clean end or a tail) while another holds two or more records more, are
//   refused.
// Each planned rewrite is laid over the target's bytes before the journals
// are read again, so that the records that follow a healed one are judged
// too.

#include <vector>

#include "tools/check/copy_repair.h"
#include "tools/check/journal_area.h"
#include "tools/check/member_summary.h"

namespace teskar::check {

// Adds the journal rewrites of `by_index` (a complete pool by member index)
// in `area` to `plan`, or sets its refusal. Throws only the members' read
// failures.
void plan_group_journal(const std::vector<const MemberSummary*>& by_index, const JournalArea& area, CopyPlan& plan);

}  // namespace teskar::check
