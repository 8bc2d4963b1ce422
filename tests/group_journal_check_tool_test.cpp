// teskar-check run as a user runs it on version 7 pools, whose journal
// records span blocks and end in an end marker: the report, the interrupted
// final commit and its repair, copies healed record by record, what is
// refused without a write, and the listing of a pool that lost a member.
// Pools are made by the library, one record per group of operations, and
// damaged by byte edits where the records lie.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <mutex>

#include "lib/files/namespace_operations.h"
#include "lib/journal/commit.h"
#include "lib/journal/group_commit.h"
#include "lib/journal/group_record.h"
#include "lib/journal/group_scan.h"
#include "lib/journal/operations.h"
#include "lib/layout/pool.h"
#include "lib/layout/pool_open.h"
#include "tests/support/check_tool.h"
#include "tests/support/crash_harness.h"
#include "tests/support/pool_bytes.h"

namespace teskar {
namespace {

namespace fs = std::filesystem;
using namespace testing::check_tool;
using testing::ProgramResult;
using testing::Snapshot;
using testing::TempDir;

constexpr std::uint64_t kAreaSize = 32ull << 20;
constexpr std::uint32_t kFolder = 0x10;
constexpr std::uint32_t kNormal = 0x80;

const std::string kInterrupted =
    "status: INTERRUPTED_FINAL_COMMIT\n"
    "action: mount read-only, or run --repair-final-tail to discard the uncertain final operation\n";
const std::string kPending =
    "status: PENDING_REPAIR\n"
    "action: run --repair-final-tail offline to restore durable undo sidecars before mounting\n";

std::vector<fs::path> paths_of(const Paths& members) { return {members.begin(), members.end()}; }

// The operations of one record.
using Operations = std::function<void(Pool&)>;

// Sixty files in "d" with long names: one record of several blocks.
Operations many_files(const std::string& prefix) {
  return [prefix](Pool& pool) {
    for (int i = 0; i < 60; ++i) create_file(pool, "d/" + prefix + std::to_string(i) + std::string(120, 'x'), kNormal);
  };
}

// Commits each entry of `records` as one record.
void commit_records(const Paths& members, const std::vector<Operations>& records) {
  const auto pool = open_v7_images(paths_of(members), PoolAccess::ReadWrite);
  pool->defer_commits = true;
  for (const Operations& record : records) {
    record(*pool);
    std::lock_guard guard(pool->lock);
    commit_staged(*pool);
  }
}

std::string library_dump(const fs::path& folder, const Paths& members) {
  const ProgramResult r = testing::run_driver(7, testing::write_script(folder / "dump.txt", {"dump"}), members);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

std::string rewrite_line(std::size_t record, std::size_t target, std::size_t source) {
  return "repair: rewrote journal record " + std::to_string(record) + " of member[" + std::to_string(target) +
         "] from member[" + std::to_string(source) + "]\n";
}

std::string action(std::size_t copies) {
  return "action: run --repair-copies to rewrite " + std::to_string(copies) +
         " damaged metadata copies from intact members\n";
}

// A three-member pool with four records in epoch 0: 0 makes folder "d"
// (one block), 1 sixty files in it (several blocks), 2 the file "one" (one
// block), 3 sixty more files (several blocks).
struct GroupPool {
  TempDir dir;
  Paths members;
  std::vector<std::uint64_t> starts;  // where each record starts, the same on every member
  std::vector<std::uint64_t> ends;    // where each ends: its end marker follows
  std::string before_last;            // what the library shows without record 3
  std::string full;                   // and with it

  GroupPool() {
    members = testing::format_crash_pool(dir.path(), {7, 3});
    commit_records(members, {[](Pool& p) { create_directory(p, "d", kFolder); }, many_files("a"),
                             [](Pool& p) { create_file(p, "one", kNormal); }});
    before_last = library_dump(dir.path(), members);
    commit_records(members, {many_files("b")});
    full = library_dump(dir.path(), members);
    const auto pool = open_v7_images(paths_of(members), PoolAccess::ExclusiveReadOnly);
    const GroupScan scan = scan_group_journal(*pool->members[0], kJournal0, kAreaSize, 1);
    EXPECT_EQ(scan.records.size(), 4u);
    starts = scan.offsets;
    for (std::size_t k = 0; k < starts.size(); ++k) ends.push_back(k + 1 < starts.size() ? starts[k + 1] : scan.stop);
    EXPECT_GT(ends[1] - starts[1], 2 * 4096) << "record 1 spans blocks";
    EXPECT_GT(ends[3] - starts[3], 2 * 4096) << "record 3 spans blocks";
  }

  const std::string& member(std::size_t i) const { return members[i]; }
  std::string dump() const { return library_dump(dir.path(), members); }
};

void flip(const std::string& member, std::uint64_t offset) {
  testing::change_bytes(member, offset, 1, [](Bytes& b) { b[0] ^= 0x10; });
}
void zero_block(const std::string& member, std::uint64_t offset) {
  testing::write_bytes(member, offset, Bytes(4096, 0));
}

std::string journal_lines(const std::vector<std::string>& ends) {
  std::string text;
  for (std::size_t i = 0; i < ends.size(); ++i) text += "  journal[" + std::to_string(i) + "]: " + ends[i] + "\n";
  return text;
}

std::string verdict(std::uint64_t common, const std::string& status) {
  return "selected_checkpoint: generation=1, epoch=0\njournal_common_records: " + std::to_string(common) + "\n" +
         status + kScope;
}

TEST(GroupJournalCheckTool, SoundPoolIsCleanAndCountsRecords) {
  GroupPool pool;
  const ProgramResult r = check(pool.members);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.starts_with("teskar-check: offline read-only inspection\nformat: v7\n")) << r.out;
  EXPECT_NE(r.out.find("  member[2]: " + pool.member(2) + ", bytes=402653184, header_copies=2/2\n"),
            std::string::npos);
  EXPECT_TRUE(r.out.ends_with("  checkpoint[2][0]: valid generation=1 epoch=0 next_sequence=1\n"
                              "  checkpoint[2][1]: absent\n" +
                              journal_lines(std::vector<std::string>(3, "records=4, end=marker")) +
                              verdict(4, kClean)))
      << r.out;
}

// The last commit cut off, one way per row; --repair-final-tail writes the
// end marker naming the uncertain record's sequence where it began on every
// member, and the pool opens writable with what the common records hold.
struct TailCase {
  const char* name;
  std::function<void(const GroupPool&)> damage;
  std::vector<std::string> journals;  // the journal lines' ends, by member
  std::uint64_t common;               // records every member holds whole
  bool stop_after_first = false;      // the first repair run ends after its first replacement
  std::size_t holders = 0;            // members with the extra record whole: one sidecar each
};

TEST(GroupJournalCheckTool, InterruptedFinalCommitIsDiscardedBehindAnEndMarker) {
  const std::vector<TailCase> cases = {
      {"the last record torn in its second block on member 1",
       [](const GroupPool& p) { flip(p.member(1), p.starts[3] + 4096 + 100); },
       {"records=4, end=marker", "records=3, end=tail", "records=4, end=marker"}, 3},
      // The commit's first block never reached member 2: the end marker
      // before it is still there, with the record's later blocks behind it.
      // On member 0 the record is whole and the end marker after it torn.
      {"the last record missing its first block on member 2 and torn after it on member 0, repair stopped after "
       "its first write",
       [](const GroupPool& p) {
         testing::write_bytes(p.member(2), p.starts[3], encode_end_marker(4));
         flip(p.member(0), p.ends[3] + 20);
       },
       {"records=4, end=tail", "records=4, end=marker", "records=3, end=marker"}, 3, true, 2},
      {"the end marker after the last record torn on member 0",
       [](const GroupPool& p) { flip(p.member(0), p.ends[3] + 20); },
       {"records=4, end=tail", "records=4, end=marker", "records=4, end=marker"}, 4},
  };
  for (const TailCase& c : cases) {
    SCOPED_TRACE(c.name);
    GroupPool pool;
    c.damage(pool);
    const std::uint64_t target = c.common == 4 ? pool.ends[3] : pool.starts[c.common];
    const std::string interrupted = journal_lines(c.journals) + verdict(c.common, kInterrupted);
    const std::string repaired_tail = "repair: discarding the uncertain final operation at journal offset " +
                                      std::to_string(target) +
                                      "\nstatus: REPAIRED\naction: uncertain final operation discarded; normal v7 "
                                      "open succeeded\n";

    const ProgramResult inspected = check(pool.members);
    EXPECT_EQ(inspected.exit_code, 2) << inspected.err;
    EXPECT_TRUE(inspected.out.ends_with(interrupted)) << inspected.out;

    std::string recovery;
    if (c.stop_after_first) {
      const ProgramResult stopped = check(repair(pool.members), {{"TESKAR_CHECK_TEST_EXIT_AFTER_FIRST_ZERO", "1"}});
      EXPECT_EQ(stopped.exit_code, 89) << stopped.err;
      const ProgramResult pending = check(pool.members);
      EXPECT_EQ(pending.exit_code, 3);
      EXPECT_EQ(pending.out, "teskar-check: offline read-only inspection\n" + kPending);
      const ProgramResult opened =
          testing::run_driver(7, testing::write_script(pool.dir / "d.txt", {"dump"}), pool.members);
      EXPECT_EQ(opened.err, "member has a pending repair sidecar\n");
      recovery = "recovery: restored " + std::to_string(c.holders) + " original journal record(s) from durable "
                 "sidecars\n";
    }
    const ProgramResult repaired = check(repair(pool.members));
    EXPECT_EQ(repaired.exit_code, 0) << repaired.err;
    EXPECT_EQ(repaired.err, "");
    EXPECT_TRUE(repaired.out.starts_with("teskar-check: offline repair inspection\n" + recovery + "format: v7\n"))
        << repaired.out;
    EXPECT_TRUE(repaired.out.ends_with(interrupted + repaired_tail)) << repaired.out;

    for (const std::string& m : pool.members) {
      EXPECT_EQ(testing::read_bytes(m, target, 4096), encode_end_marker(1 + c.common)) << m;
      EXPECT_FALSE(fs::exists(m + ".teskar-check-undo")) << m;
    }
    const ProgramResult clean = check(pool.members);
    EXPECT_EQ(clean.exit_code, 0) << clean.err;
    EXPECT_TRUE(clean.out.ends_with(verdict(c.common, kClean))) << clean.out;
    EXPECT_EQ(pool.dump(), c.common == 4 ? pool.full : pool.before_last);
    // What the discarded commit left behind the marker never counts.
    commit_records(pool.members, {many_files("c")});
    EXPECT_EQ(check(pool.members).exit_code, 0);
  }
}

// A repair stopped after its first write, with sidecars for members 0 and 1,
// and what must stop the next run from putting the saved blocks back.
TEST(GroupJournalCheckTool, RestoreRefusesWhenTheSavedRecordNoLongerFits) {
  GroupPool pool;
  testing::write_bytes(pool.member(2), pool.starts[3], encode_end_marker(4));
  ASSERT_EQ(check(repair(pool.members), {{"TESKAR_CHECK_TEST_EXIT_AFTER_FIRST_ZERO", "1"}}).exit_code, 89);
  std::vector<Snapshot::Range> ranges = {{pool.member(0) + ".teskar-check-undo", 0, 0},
                                         {pool.member(1) + ".teskar-check-undo", 0, 0}};
  const Snapshot sidecars(ranges);
  const Snapshot stopped = journal_and_checkpoints(pool.members);
  const struct {
    const char* name;
    std::function<void()> damage;
    std::string reason;
  } cases[] = {
      {"a later block of the saved record changed on member 0",
       [&] { flip(pool.member(0), pool.starts[3] + 8192 + 9); },
       "repair sidecar target changed unexpectedly; refusing restore"},
      {"a later record after the target on member 2",
       [&] {
         const CreateOperation late{"late", kPlacementAnyMember, 0, kNormal, 132000000000000000ull};
         testing::write_bytes(pool.member(2), pool.ends[3] + 4096,
                              encode_group_record(5, std::vector<Bytes>{encode_create_operation(late, 7)}));
       },
       "repair sidecar is stale: later journal data exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    const Snapshot damaged = journal_and_checkpoints(pool.members);
    const ProgramResult r = check(repair(pool.members));
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.err, corrupt(c.reason));
    EXPECT_EQ(journal_and_checkpoints(pool.members).current(), damaged.current()) << "a refused restore wrote";
    stopped.restore();
    sidecars.restore();
  }
  EXPECT_EQ(check(repair(pool.members)).exit_code, 0);
  EXPECT_EQ(pool.dump(), pool.before_last);
}

// A record damaged on some members is rewritten, all its blocks, from a
// member that holds it whole; the journals are read again after each
// planned rewrite, so that what follows a healed record is judged too.
struct CopyCase {
  const char* name;
  std::function<void(const GroupPool&)> damage;
  int plain_exit;
  std::string plain_err;
  std::string rewrites;
};

TEST(GroupJournalCheckTool, RecordsDamagedOnSomeMembersAreRewrittenWhole) {
  const std::string gap = corrupt("journal has a gap after record 1");
  const std::vector<CopyCase> cases = {
      {"a block inside record 1 on member 1", [](const GroupPool& p) { flip(p.member(1), p.starts[1] + 4096 + 50); },
       3, gap + action(1), rewrite_line(1, 1, 0)},
      {"record 1's first block zeroed on members 0 and 2",
       [](const GroupPool& p) {
         zero_block(p.member(0), p.starts[1]);
         zero_block(p.member(2), p.starts[1]);
       },
       3, gap + action(2), rewrite_line(1, 0, 1) + rewrite_line(1, 2, 1)},
      {"records 1 and 3 damaged on member 0",
       [](const GroupPool& p) {
         flip(p.member(0), p.ends[1] - 10);
         flip(p.member(0), p.starts[3] + 40);
       },
       3, gap + action(2), rewrite_line(1, 0, 1) + rewrite_line(3, 0, 1)},
      // The last record torn on one member while the others hold it: an
      // interrupted commit, which the copies complete.
      {"the last record torn on member 1", [](const GroupPool& p) { flip(p.member(1), p.starts[3] + 4096 + 100); }, 2,
       "", rewrite_line(3, 1, 0)},
  };
  for (const CopyCase& c : cases) {
    SCOPED_TRACE(c.name);
    GroupPool pool;
    c.damage(pool);
    const ProgramResult plain = check(pool.members);
    EXPECT_EQ(plain.exit_code, c.plain_exit) << plain.out << plain.err;
    EXPECT_EQ(plain.err, c.plain_err);

    const ProgramResult repaired = check(repair_copies(pool.members));
    EXPECT_EQ(repaired.exit_code, 0) << repaired.err;
    EXPECT_NE(repaired.out.find("inspection\n" + c.rewrites + "format: v7\n"), std::string::npos) << repaired.out;
    EXPECT_TRUE(repaired.out.ends_with(verdict(4, kClean))) << repaired.out;
    EXPECT_EQ(check(pool.members).exit_code, 0);
    EXPECT_EQ(pool.dump(), pool.full);
  }
}

// What no copy can settle, and a pool this build cannot read: every mode
// refuses it, says what the library says of it, and writes nothing.
struct Refusal {
  const char* name;
  std::function<void(const GroupPool&)> damage;
  std::string line;     // a line the plain report holds
  std::string plain;    // the final lines of a plain check and of --repair-final-tail
  std::string copies;   // of --repair-copies
  std::string library;  // the library's refusal
};

TEST(GroupJournalCheckTool, WhatNoCopyCanSettleIsRefusedWithoutAWrite) {
  const std::string refused = "--repair-copies cannot mend this pool: ";
  const std::string kept = "; no changes made";
  const std::string behind = "member[1] is behind: its journal ends at record 2 where the others hold 4";
  const std::string feature = "status: ERROR\nreason: pool uses feature 5 that this build does not support\n";
  const std::vector<Refusal> cases = {
      {"record 1 damaged on every member",
       [](const GroupPool& p) {
         for (const auto& m : p.members) flip(m, p.starts[1] + 8192 + 7);
       },
       "  journal[0]: records=1, end=damaged\n", corrupt("journal has a gap after record 1"),
       corrupt(refused + "journal record 1 is damaged on every member" + kept), "journal contains a damaged record"},
      // Member 1 put back from a copy taken after record 1: it missed two
      // commits, and the files they made have no data on it.
      {"member 1 two records behind",
       [](const GroupPool& p) {
         testing::write_bytes(p.member(1), p.starts[2], encode_end_marker(3));
         testing::write_bytes(p.member(1), p.starts[2] + 4096, Bytes(p.ends[3] - p.starts[2], 0));
       },
       "  journal[1]: records=2, end=marker\n  journal[2]: records=4, end=marker\n" + behind + "\n",
       corrupt("journal copies differ by more than one final record"), corrupt(refused + behind + kept),
       "journal copies have different histories"},
      {"member 1 two records behind, torn at its end",
       [](const GroupPool& p) {
         testing::write_bytes(p.member(1), p.starts[2], Bytes(p.ends[3] - p.starts[2] + 4096, 0x5A));
       },
       "  journal[1]: records=2, end=tail\n  journal[2]: records=4, end=marker\n" + behind + "\n",
       corrupt("journal copies differ by more than one final record"), corrupt(refused + behind + kept),
       "journal copies have different histories"},
      {"record 2 whole but different on member 0",
       [](const GroupPool& p) {
         const CreateOperation other{"two", kPlacementAnyMember, 0, kNormal, 132000000000000000ull};
         testing::write_bytes(p.member(0), p.starts[2],
                              encode_group_record(3, std::vector<Bytes>{encode_create_operation(other, 7)}));
       },
       "  journal[0]: records=4, end=marker\n", corrupt("journal copies disagree at record 2"),
       corrupt(refused + "journal record 2 holds valid copies that differ" + kept), "journal copies disagree"},
      {"a feature this build does not know",
       [](const GroupPool& p) {
         for (const auto& m : p.members) {
           for (std::uint64_t copy : {0ull, 4096ull}) {
             testing::change_bytes(m, copy, 4096, [](Bytes& b) {
               store_u64(b, 448, 1ull << 5);
               testing::fix_header_checksum(b);
             });
           }
         }
       },
       "teskar-check: offline read-only inspection\n", feature, feature,
       "pool uses feature 5 that this build does not support"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    GroupPool pool;
    c.damage(pool);
    const Snapshot damaged = journal_and_checkpoints(pool.members);
    const ProgramResult opened =
        testing::run_driver(7, testing::write_script(pool.dir / "d.txt", {"dump"}), pool.members);
    EXPECT_EQ(opened.exit_code, 1);
    EXPECT_EQ(opened.err, c.library + "\n");

    const ProgramResult plain = check(pool.members);
    EXPECT_NE(plain.out.find(c.line), std::string::npos) << plain.out;
    EXPECT_EQ(plain.err, c.plain);
    const int exit = c.plain.starts_with("status: ERROR") ? 1 : 3;
    EXPECT_EQ(plain.exit_code, exit);
    const ProgramResult copies = check(repair_copies(pool.members));
    EXPECT_EQ(copies.err, c.copies);
    EXPECT_EQ(copies.exit_code, exit);
    const ProgramResult tail = check(repair(pool.members));
    EXPECT_EQ(tail.err, c.plain);
    EXPECT_EQ(tail.exit_code, exit);
    EXPECT_EQ(journal_and_checkpoints(pool.members).current(), damaged.current()) << "a refused run wrote";
  }
}

TEST(GroupJournalCheckTool, LostMemberListingReadsWhatTheOthersHold) {
  TempDir dir;
  const Paths m = testing::prepare_crash_pool(
      dir.path(), {7, 3},
      {"create a", "write a 0 3000000 1", "create b", "write b 0 3000000 2", "create c", "write c 0 3000000 3"});
  fs::remove(m[1]);
  const ProgramResult r = check({"--list-lost", m[0], m[1], m[2]});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("teskar-check: lost-data listing, read-only\nformat: v7\nmembers: 2/3 present\n"
                                "  member[1]: missing (" +
                                m[1] + ")\n"))
      << r.out;
  // Every file is either listed as lost or counted whole.
  const std::size_t lost = testing::count_matches(r.out, "\nlost: file=[abc] size=3000000 lost_bytes=[1-9]");
  EXPECT_GT(lost, 0u) << r.out;
  EXPECT_NE(r.out.find("whole_files: " + std::to_string(3 - lost) + " "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("lost_files: " + std::to_string(lost) + " "), std::string::npos) << r.out;
}

}  // namespace
}  // namespace teskar
