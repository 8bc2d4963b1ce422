// teskar-check --repair-copies run as a user runs it: metadata copies damaged
// on some members by byte edits at their layout offsets are named by a plain
// check, rewritten from the intact members, and the pool then checks clean,
// opens writable and reads back as before. What cannot be mended is refused
// without a write.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <set>

#include "tests/support/check_tool.h"
#include "tests/support/crash_harness.h"
#include "tests/support/pool_bytes.h"

namespace teskar {
namespace {

namespace fs = std::filesystem;
using namespace testing::check_tool;
using testing::change_bytes;
using testing::ProgramResult;
using testing::Snapshot;
using testing::TempDir;

constexpr std::uint64_t kPayload0 = kSlot0 + 4096;

const std::vector<std::string> kV4Setup = {"create a", "write a 0 5000 1", "create b"};

std::string action(std::size_t copies) {
  return "action: run --repair-copies to rewrite " + std::to_string(copies) +
         " damaged metadata copies from intact members\n";
}

// What the library sees: the driver's dump of entries and their data.
ProgramResult run_script(std::uint32_t version, const fs::path& folder, const std::vector<std::string>& script,
                         const Paths& members, const Env& env = {}) {
  return testing::run_driver(version, testing::write_script(folder / "script.txt", script), members, env);
}

struct Pool {
  TempDir dir;
  std::uint32_t version;
  Paths members;
  std::string before;  // the dump of the sound pool

  // `formatted` sees the members before the setup runs.
  explicit Pool(std::size_t count, std::vector<std::string> setup = kV6Setup,
                const std::function<void(const Paths&)>& formatted = {}, std::uint32_t format_version = 6)
      : version(format_version) {
    members = testing::format_crash_pool(dir.path(), {version, count, member_size(version)});
    if (formatted) formatted(members);
    EXPECT_EQ(run(setup).exit_code, 0);
    before = dump();
  }
  ProgramResult run(const std::vector<std::string>& script, const Env& env = {}) const {
    return run_script(version, dir.path(), script, members, env);
  }
  std::string dump() const {
    const ProgramResult r = run({"dump"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }
  const std::string& scope() const { return scope_of(version); }
};

void flip(const std::string& member, std::uint64_t offset) {
  change_bytes(member, offset, 1, [](Bytes& b) { b[0] ^= 0x10; });
}
void zero(const std::string& member, std::uint64_t offset) { testing::write_bytes(member, offset, Bytes(4096, 0)); }
void garbage(const std::string& member, std::uint64_t offset) {
  change_bytes(member, offset, 64, [](Bytes& b) {
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(0xA5 ^ i);
  });
}

struct Damage {
  const char* name;
  std::function<void(const std::string&)> apply;  // to one member
  const char* region;                             // as the rewrite line names it
  bool pool_opens;                                // the library accepts the damaged pool as it is
};

const std::vector<Damage> kDamages = {
    {"header copy 0, a flipped bit", [](const std::string& m) { flip(m, 100); }, "header copy 0", true},
    {"header copy 1, zeroed", [](const std::string& m) { zero(m, 4096); }, "header copy 1", true},
    {"checkpoint header, a flipped bit", [](const std::string& m) { flip(m, kSlot0 + 9); }, "checkpoint slot 0",
     false},
    {"checkpoint header, zeroed", [](const std::string& m) { zero(m, kSlot0); }, "checkpoint slot 0", false},
    {"checkpoint payload, a garbage run", [](const std::string& m) { garbage(m, kPayload0 + 8); },
     "checkpoint slot 0", false},
    {"journal record, a flipped bit", [](const std::string& m) { flip(m, record_offset(1) + 30); },
     "journal record 1", false},
    {"journal record, zeroed", [](const std::string& m) { zero(m, record_offset(1)); }, "journal record 1", false},
    {"journal record, a garbage run", [](const std::string& m) { garbage(m, record_offset(0) + 8); },
     "journal record 0", false},
};

struct Spread {
  std::size_t members;
  std::set<std::size_t> damaged;
  std::uint32_t version = 6;
};

const std::vector<Spread> kSpreads = {{2, {0}}, {3, {2}}, {3, {0, 1}}, {2, {1}, 4}};

std::string rewrite_line(const char* region, std::size_t target, std::size_t source) {
  return "repair: rewrote " + std::string(region) + " of member[" + std::to_string(target) + "] from member[" +
         std::to_string(source) + "]\n";
}

std::size_t first_intact(const Spread& s) {
  std::size_t i = 0;
  while (s.damaged.contains(i)) ++i;
  return i;
}

TEST(CopyRepairTool, DamagedCopiesAreNamedRewrittenAndThePoolIsWholeAgain) {
  for (const Damage& d : kDamages) {
    for (const Spread& s : kSpreads) {
      SCOPED_TRACE(std::string(d.name) + " on v" + std::to_string(s.version) + ", " + std::to_string(s.damaged.size()) + " of " +
                   std::to_string(s.members) + " members, first " + std::to_string(*s.damaged.begin()));
      Pool pool(s.members, s.version == 4 ? kV4Setup : kV6Setup, {}, s.version);
      for (std::size_t i : s.damaged) d.apply(pool.members[i]);
      const ProgramResult opened = pool.run({"dump"});
      EXPECT_EQ(opened.exit_code, d.pool_opens ? 0 : 1) << opened.err;

      const ProgramResult inspected = check(pool.members);
      if (d.pool_opens) {
        EXPECT_EQ(inspected.exit_code, 0) << inspected.err;
        EXPECT_TRUE(inspected.out.ends_with("status: CLEAN\n" + action(s.damaged.size()) + pool.scope()))
            << inspected.out;
      } else {
        EXPECT_EQ(inspected.exit_code, 3);
        EXPECT_TRUE(inspected.err.ends_with(action(s.damaged.size()))) << inspected.err;
      }

      const ProgramResult repaired = check(repair_copies(pool.members));
      EXPECT_EQ(repaired.exit_code, 0) << repaired.err;
      std::string lines;
      for (std::size_t i : s.damaged) {
        lines += rewrite_line(d.region, i, d.region[0] == 'h' ? i : first_intact(s));
      }
      EXPECT_TRUE(repaired.out.starts_with("teskar-check: offline repair inspection\n")) << repaired.out;
      EXPECT_NE(repaired.out.find(lines + "format: v" + std::to_string(s.version) + "\n"), std::string::npos)
          << repaired.out;
      EXPECT_TRUE(repaired.out.ends_with(kClean + pool.scope())) << repaired.out;

      const ProgramResult again = check(pool.members);
      EXPECT_EQ(again.exit_code, 0) << again.err;
      EXPECT_TRUE(again.out.ends_with(kClean + pool.scope())) << again.out;
      EXPECT_NE(again.out.find("header_copies=2/2"), std::string::npos);
      EXPECT_EQ(again.out.find("header_copies=1/2"), std::string::npos) << again.out;
      EXPECT_EQ(pool.dump(), pool.before);
      EXPECT_EQ(pool.run({"create z", "write z 0 3000 2"}).exit_code, 0);
      EXPECT_EQ(check(pool.members).exit_code, 0);
    }
  }
}

// Records 1 and 2 damaged on two members; the run stops after the first
// rewrite. Each rewrite leaves one damaged copy fewer, so the next run
// finds the rest and finishes.
TEST(CopyRepairTool, StoppedRepairIsFinishedByTheNextRun) {
  Pool pool(3);
  flip(pool.members[0], record_offset(1) + 30);
  zero(pool.members[1], record_offset(1));
  const ProgramResult stopped =
      check(repair_copies(pool.members), {{"TESKAR_CHECK_TEST_EXIT_AFTER_FIRST_REWRITE", "1"}});
  EXPECT_EQ(stopped.exit_code, 89) << stopped.err;
  EXPECT_TRUE(stopped.out.ends_with(rewrite_line("journal record 1", 0, 2))) << stopped.out;

  EXPECT_EQ(pool.run({"dump"}).exit_code, 1);
  const ProgramResult inspected = check(pool.members);
  EXPECT_EQ(inspected.exit_code, 3);
  EXPECT_TRUE(inspected.err.ends_with(action(1))) << inspected.err;

  const ProgramResult finished = check(repair_copies(pool.members), {{"TESKAR_CHECK_TEST_EXIT_AFTER_FIRST_REWRITE", "0"}});
  EXPECT_EQ(finished.exit_code, 0) << finished.err;
  EXPECT_NE(finished.out.find(rewrite_line("journal record 1", 1, 0) + "format: v6\n"), std::string::npos)
      << finished.out;
  EXPECT_TRUE(finished.out.ends_with(kClean + kScope)) << finished.out;
  EXPECT_EQ(pool.dump(), pool.before);
}

// Each member's first checkpoint header block, as it was before the setup.
std::vector<Bytes> slot0_before;

struct Refusal {
  const char* name;
  std::vector<std::string> setup;
  std::function<void(const Paths&)> damage;
  std::string reason;
  int plain_exit;  // of a plain check, which must not offer the repair
};

TEST(CopyRepairTool, WhatNoIntactCopyCanSettleIsRefusedWithoutAWrite) {
  const std::string refused = "--repair-copies cannot mend this pool: ";
  const std::string kept = "; no changes made";
  std::vector<std::string> with_checkpoint = kV6Setup;
  with_checkpoint.push_back("checkpoint");
  const std::vector<Refusal> cases = {
      {"valid copies that differ", kV6Setup,
       [](const Paths& m) {
         flip(m[2], record_offset(1) + 30);
         change_bytes(m[0], record_offset(1), 4096, [](Bytes& b) {
           b[21] ^= 1;  // a payload byte: the record still verifies
           testing::fix_record_checksum(b);
         });
       },
       refused + "journal record 1 holds valid copies that differ" + kept, 3},
      {"a journal record damaged on every member", kV6Setup,
       [](const Paths& m) {
         for (const auto& member : m) flip(member, record_offset(1) + 30);
       },
       refused + "journal record 1 is damaged on every member" + kept, 3},
      {"the checkpoint damaged on every member", kV6Setup,
       [](const Paths& m) {
         for (const auto& member : m) flip(member, kSlot0 + 9);
       },
       refused + "no checkpoint has an intact copy on every member or a damaged one to heal" + kept, 3},
      // A checkpoint zeroes the new slot's header block everywhere, writes it
      // everywhere, then zeroes the old one: cut off on its way, it leaves
      // the earlier checkpoint common, and recovery rightly uses that.
      {"a later checkpoint cut off on one member", with_checkpoint,
       [](const Paths& m) {
         for (std::size_t i = 0; i < m.size(); ++i) testing::write_bytes(m[i], kSlot0, slot0_before[i]);
         zero(m[0], kSlot1);
       },
       "--repair-copies found no damaged metadata copy with intact copies to rewrite; no changes made", 0},
      // Without a later record the missing copy is the uncertain last commit.
      {"the last record missing on one member", kV6Setup, [](const Paths& m) { zero(m[1], record_offset(2)); },
       "--repair-copies found no damaged metadata copy with intact copies to rewrite; no changes made", 2},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    Pool pool(3, c.setup, [](const Paths& m) {
      slot0_before.clear();
      for (const auto& member : m) slot0_before.push_back(testing::read_bytes(member, kSlot0, 4096));
    });
    c.damage(pool.members);
    const Snapshot damaged = journal_and_checkpoints(pool.members);
    const ProgramResult plain = check(pool.members);
    EXPECT_EQ(plain.exit_code, c.plain_exit) << plain.out << plain.err;
    EXPECT_EQ((plain.out + plain.err).find("--repair-copies"), std::string::npos) << plain.out << plain.err;
    const ProgramResult r = check(repair_copies(pool.members));
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.err, corrupt(c.reason));
    EXPECT_EQ(r.out.find("repair: rewrote"), std::string::npos) << r.out;
    EXPECT_EQ(journal_and_checkpoints(pool.members).current(), damaged.current()) << "the refused repair wrote";
  }
}

// A member put back from an older copy of itself: its journal ends cleanly
// where the others go on, and the records it lacks describe data it never
// received. It is behind, not damaged: the check says so, advises nothing
// that writes, and neither repair changes a byte.
TEST(CopyRepairTool, MemberRestoredFromAnOlderCopyIsBehindAndNothingIsWritten) {
  for (std::uint32_t version : {4u, 5u, 6u}) {
    SCOPED_TRACE("v" + std::to_string(version));
    Pool pool(2, version == 6 ? kV6Setup : kV4Setup, {}, version);
    const Snapshot older = journal_and_checkpoints({pool.members[1]});
    ASSERT_EQ(pool.run({"create late", "write late 0 9000 3"}).exit_code, 0);
    older.restore();
    const Snapshot stale = journal_and_checkpoints(pool.members);

    const std::string behind = "member[1] is behind: its journal ends at record 3 where the others hold 5";
    const ProgramResult plain = check(pool.members);
    EXPECT_EQ(plain.exit_code, 3);
    EXPECT_NE(plain.out.find("\n" + behind + "\n"), std::string::npos) << plain.out;
    EXPECT_EQ(plain.err, corrupt("journal copies differ by more than one final record"));
    const ProgramResult copies = check(repair_copies(pool.members));
    EXPECT_EQ(copies.exit_code, 3);
    EXPECT_EQ(copies.err, corrupt("--repair-copies cannot mend this pool: " + behind + "; no changes made"));
    const ProgramResult tail = check(repair(pool.members));
    EXPECT_EQ(tail.exit_code, 3);
    EXPECT_EQ(tail.err, corrupt("journal copies differ by more than one final record"));
    EXPECT_EQ(journal_and_checkpoints(pool.members).current(), stale.current()) << "a refused repair wrote";
    EXPECT_EQ(pool.run({"dump"}).exit_code, 1);
  }
}

// The block the last commit was writing, torn on one member (its record,
// or the end marker behind it): an interrupted commit, not a lost pool.
// --repair-final-tail discards what is uncertain; --repair-copies completes
// a torn record that every other member holds whole.
TEST(CopyRepairTool, TornFinalBlockIsAnInterruptedCommitThatEitherRepairSettles) {
  struct Case {
    const char* name;
    std::size_t members;
    std::uint64_t position;  // of the torn block: 3 the last record, 4 the end marker after it
    bool tail_keeps_last;    // the final-tail repair keeps the last record
    bool copies_complete;    // --repair-copies mends it
  };
  const Case cases[] = {{"the last record torn, two members", 2, 3, false, true},
                        {"the last record torn, three members", 3, 3, false, true},
                        {"the end marker torn, two members", 2, 4, true, false},
                        {"the end marker torn, three members", 3, 4, true, false}};
  for (const Case& c : cases) {
    for (const bool by_copies : {false, true}) {
      if (by_copies && !c.copies_complete) continue;
      SCOPED_TRACE(std::string(c.name) + (by_copies ? ", --repair-copies" : ", --repair-final-tail"));
      Pool pool(c.members);
      ASSERT_EQ(pool.run({"create last"}).exit_code, 0);
      const std::string with_last = pool.dump();
      garbage(pool.members.back(), record_offset(c.position) + 1000);

      const ProgramResult inspected = check(pool.members);
      EXPECT_EQ(inspected.exit_code, 2) << inspected.err;
      EXPECT_TRUE(inspected.out.ends_with(
          "status: INTERRUPTED_FINAL_COMMIT\naction: mount read-only, or run --repair-final-tail to discard the "
          "uncertain final operation\n" + kScope))
          << inspected.out;
      const ProgramResult repaired = check(by_copies ? repair_copies(pool.members) : repair(pool.members));
      EXPECT_EQ(repaired.exit_code, 0) << repaired.out << repaired.err;
      const ProgramResult again = check(pool.members);
      EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
      EXPECT_TRUE(again.out.ends_with(kClean + kScope)) << again.out;
      const bool kept = by_copies || c.tail_keeps_last;
      EXPECT_EQ(pool.dump(), kept ? with_last : pool.before);
      EXPECT_EQ(pool.run({"create after", "write after 0 3000 2"}).exit_code, 0);
      EXPECT_EQ(check(pool.members).exit_code, 0);
    }
  }
}

// A final-tail repair stopped after its first zeroed record: its sidecars
// must be restored first, so the copy repair leaves the pool alone.
TEST(CopyRepairTool, PendingFinalTailRepairIsRefusedWithoutAWrite) {
  Pool pool(2);
  const Env crash = {{"TESKAR_TEST_V4_CRASH_AT", "after:3"}, {"TESKAR_TEST_V4_MEMBER_ORDER", "0,1"}};
  ASSERT_EQ(pool.run({"create last"}, crash).exit_code, 86);
  ASSERT_EQ(check(repair(pool.members), {{"TESKAR_CHECK_TEST_EXIT_AFTER_FIRST_ZERO", "1"}}).exit_code, 89);
  const Snapshot pending = journal_and_checkpoints(pool.members);

  const ProgramResult r = check(repair_copies(pool.members));
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.err, corrupt("--repair-copies refuses a pool with a pending final-tail repair; run "
                           "--repair-final-tail first; no changes made"));
  EXPECT_EQ(journal_and_checkpoints(pool.members).current(), pending.current());
  EXPECT_TRUE(fs::exists(pool.members[0] + ".teskar-check-undo"));
}

}  // namespace
}  // namespace teskar
