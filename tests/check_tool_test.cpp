// teskar-check run as a user runs it: exact report, final lines and exit
// codes. Pools are formatted by the library and filled by the test driver;
// interrupted pools come from the driver's real crash hooks, cut off between
// the members of a commit.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>

#include "lib/layout/pool_open.h"
#include "platform/base/system_error.h"
#include "tests/support/check_tool.h"
#include "tests/support/crash_harness.h"
#include "tests/support/pool_bytes.h"

namespace teskar {
namespace {

namespace fs = std::filesystem;
using namespace testing::check_tool;
using testing::change_bytes;
using testing::CrashPool;
using testing::ProgramResult;
using testing::Snapshot;
using testing::TempDir;

// Member sizes in bytes: 384 MiB for v6, which is the 402653184 the reports print as bytes=, and
// 512 MiB for v4.
constexpr std::uint64_t kV6Size = 384ull << 20;
constexpr std::uint64_t kV4Size = 512ull << 20;

// The final lines for a pool whose last commit reached only some members; every inspection that
// prints them exits with code 2 in the tests below.
const std::string kInterrupted =
    "status: INTERRUPTED_FINAL_COMMIT\n"
    "action: mount read-only, or run --repair-final-tail to discard the uncertain final operation\n";
// Printed right after the banner, with no report, when committed undo sidecars are found;
// inspection exits 3 with it.
const std::string kPending =
    "status: PENDING_REPAIR\n"
    "action: run --repair-final-tail offline to restore durable undo sidecars before mounting\n";
const std::string kInspectBanner = "teskar-check: offline read-only inspection\n";
const std::string kRepairBanner = "teskar-check: offline repair inspection\n";
// Repair mode refuses a pool in which no member holds an extra final record, exits 3 and writes
// nothing.
const std::string kCleanRepairRefusal =
    "status: CORRUPT\nreason: --repair-final-tail requires exactly one clean extra final record; no changes made\n";

// A member's undo sidecar sits beside it under the member's own name plus a suffix, and its
// staging file adds ".tmp": m0.img gives m0.img.teskar-check-undo and
// m0.img.teskar-check-undo.tmp.
std::string sidecar(const std::string& member) { return member + ".teskar-check-undo"; }
std::string staging(const std::string& member) { return sidecar(member) + ".tmp"; }

// Sidecar and staging files left in `folder`.
std::vector<std::string> leftovers(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    // Matched by suffix alone, so any .tmp file in the folder counts as a leftover, not only a
    // staging file.
    if (name.ends_with(".teskar-check-undo") || name.ends_with(".tmp")) names.push_back(name);
  }
  return names;
}

// Lowercase hex, two digits per byte, high nibble first: the byte 0x3a gives "3a". Used to print
// ids the way the report does.
std::string hex(ConstByteSpan bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t b : bytes) text += {kDigits[b >> 4], kDigits[b & 0xF]};
  return text;
}

// What the library sees: the driver's dump of flags and entries.
std::string dump(std::uint32_t version, const fs::path& folder, const Paths& members) {
  // The dump opens the pool through the library, so comparing two dumps shows whether the
  // committed state changed.
  const ProgramResult r = testing::run_driver(version, testing::write_script(folder / "dump.txt", {"dump"}), members);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

// A pool whose last commit reached only some members.
struct InterruptedPool {
  Paths members;
  std::string before;        // the dump before the interrupted operation
  std::uint64_t common = 0;  // records every member holds
  std::uint64_t target = 0;  // member offset of the uncertain record
};

const std::vector<std::string> kV4Setup = {"create a", "write a 0 5000 1"};

// Formats a pool in `folder`, commits the setup operations, then one more
// operation that is cut off right after the flush of its record on the
// members marked in `holds`. Each member's share of a commit is traced as
// three operations: write the record, write the end marker, flush; the
// members marked finish their share first, one by one, and the crash comes
// right after the last of them, before any other member starts.
InterruptedPool make_interrupted(const fs::path& folder, const CrashPool& shape, const std::vector<bool>& holds) {
  // The pool is built in three runs of the driver: format, the setup commits, then the one commit
  // that is cut off.
  InterruptedPool pool;
  pool.members = testing::format_crash_pool(folder, shape);
  const auto& setup = shape.version == 6 ? kV6Setup : kV4Setup;
  ProgramResult r =
      testing::run_driver(shape.version, testing::write_script(folder / "setup.txt", setup), pool.members);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  pool.before = dump(shape.version, folder, pool.members);
  // Each setup line is one commit and so one record on every member, which makes the setup's
  // length both the common record count and the journal index of the interrupted record; with
  // kV4Setup it is 2.
  pool.common = setup.size();
  pool.target = record_offset(pool.common);
  // The member order for the driver: every holder in index order, then every other member; holds
  // {true, false, true} gives "0,2,1".
  std::string order;
  std::size_t holders = 0, last_holder = 0;
  for (bool held : {true, false}) {
    for (std::size_t i = 0; i < holds.size(); ++i) {
      if (holds[i] != held) continue;
      order += (order.empty() ? "" : ",") + std::to_string(i);
      if (held) {
        ++holders;
        last_holder = i;
      }
    }
  }
  // The crash point, the member order and the I/O trace all reach the driver through its
  // environment; the trace on stderr is what the counts below read.
  const Env crash = {{"TESKAR_TEST_V4_CRASH_AT", "after:" + std::to_string(3 * (last_holder + 1))},
                     {"TESKAR_TEST_V4_MEMBER_ORDER", order},
                     {"TESKAR_TEST_V4_TRACE_IO", "1"}};
  r = testing::run_driver(shape.version, testing::write_script(folder / "last.txt", {"create last"}), pool.members,
                          crash);
  // 86 is the exit code of every driver run cut off by its crash hook in this file; the trace must
  // show exactly one record write at the target offset and one flush per holder, so only the
  // marked members got the record.
  EXPECT_EQ(r.exit_code, 86) << r.err;
  EXPECT_EQ(testing::count_matches(r.err, "TESKAR_V4_IO \\d+ write " + std::to_string(pool.target) + " "), holders)
      << r.err;
  EXPECT_EQ(testing::count_matches(r.err, "TESKAR_V4_IO \\d+ sync "), holders) << r.err;
  return pool;
}

// The first `holders` members get the final record.
InterruptedPool make_interrupted(const fs::path& folder, const CrashPool& shape, std::size_t holders) {
  // Marks members 0 to `holders` - 1; with 3 members and 2 holders, holds is {true, true, false}.
  std::vector<bool> holds(shape.members, false);
  for (std::size_t i = 0; i < holders; ++i) holds[i] = true;
  return make_interrupted(folder, shape, holds);
}

// The journal lines when the members marked in `holds` have one record more.
std::string journal_lines(const std::vector<bool>& holds, std::uint64_t common) {
  // One line per member in index order, each ending on a clean zero marker: holds {true, false}
  // with common 2 gives records=3, then records=2.
  std::string text;
  for (std::size_t i = 0; i < holds.size(); ++i) {
    text +=
        "  journal[" + std::to_string(i) + "]: records=" + std::to_string(common + (holds[i] ? 1 : 0)) + ", end=zero\n";
  }
  return text;
}

// The first `holders` of `members` hold the extra record.
std::string journal_lines(std::size_t members, std::size_t holders, std::uint64_t common) {
  std::vector<bool> holds(members, false);
  for (std::size_t i = 0; i < holders; ++i) holds[i] = true;
  return journal_lines(holds, common);
}

std::string repaired_tail(std::uint64_t target, std::uint32_t version) {
  // The lines a successful repair appends after the report: the offset of the discarded record,
  // then the version whose normal open worked afterwards.
  return "repair: discarding the uncertain final operation at journal offset " + std::to_string(target) +
         "\nstatus: REPAIRED\naction: uncertain final operation discarded; normal v" + std::to_string(version) +
         " open succeeded\n";
}

TEST(CheckTool, WrongNumberOfMembersPrintsTheUsage) {
  const std::string usage =
      "Usage: teskar-check <member1.img> <member2.img> [up to 16 members]\n"
      "   or: teskar-check --repair-final-tail <member1.img> <member2.img> [up to 16 members]\n";
  // Seventeen copies of one name: the count is refused before any path is opened, so the file need
  // not exist.
  const Paths seventeen(17, "m.img");
  // Zero paths, one path, seventeen paths, the option with one member and the option with
  // seventeen members all get the same usage text on stderr, exit 1 and nothing on stdout.
  for (const Paths& args :
       {Paths{}, Paths{"m.img"}, seventeen, Paths{"--repair-final-tail", "m.img"}, repair(seventeen)}) {
    const ProgramResult r = check(args);
    EXPECT_EQ(r.exit_code, 1) << args.size();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, usage);
  }
}

// An option after the member paths is a mistake of the command line, named
// as such before any member is opened.
TEST(CheckTool, RepairOptionAnywhereButFirstIsAUsageError) {
  TempDir dir;
  const Paths members = testing::format_crash_pool(dir.path(), {6, 2});
  // Real, valid members come first, so the only fault is where the option stands.
  const ProgramResult r = check({members[0], members[1], "--repair-final-tail"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "unknown option: --repair-final-tail\n"
            "Usage: teskar-check <member1.img> <member2.img> [up to 16 members]\n"
            "   or: teskar-check --repair-final-tail <member1.img> <member2.img> [up to 16 members]\n");
}

TEST(CheckTool, FreshPoolReportFollowsSuppliedOrderForMembersAndIndexOrderForTheRest) {
  TempDir dir;
  const Paths members = testing::format_crash_pool(dir.path(), {6, 2});
  // Members are given in the order 1, 0: the member lines follow that order, while the checkpoint
  // and journal lines stay in index order.
  const ProgramResult r = check({members[1], members[0]});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  // The pool id printed is the 16 bytes at offset 12 of member 0's header, in hex.
  EXPECT_EQ(r.out, kInspectBanner + "format: v6\npool_id: " + hex(testing::read_bytes(members[0], 12, 16)) +
                       "\nmembers: 2/2\n"
                       "  member[1]: " +
                       members[1] +
                       ", bytes=402653184, header_copies=2/2\n"
                       "  member[0]: " +
                       members[0] +
                       ", bytes=402653184, header_copies=2/2\n"
                       "  checkpoint[0][0]: valid generation=1 epoch=0 next_sequence=1\n"
                       "  checkpoint[0][1]: absent\n"
                       "  checkpoint[1][0]: valid generation=1 epoch=0 next_sequence=1\n"
                       "  checkpoint[1][1]: absent\n"
                       "  journal[0]: records=0, end=zero\n"
                       "  journal[1]: records=0, end=zero\n"
                       "selected_checkpoint: generation=1, epoch=0\n"
                       "journal_common_records: 0\n" +
                       kClean + kScope);
}

// The member lines follow the supplied order; nothing else depends on it.
std::string without_member_lines(const std::string& report) {
  std::string kept;
  std::istringstream in(report);
  for (std::string line; std::getline(in, line);) {
    // Drops each member line, whose position follows the order of the paths; every other line must
    // not change with it.
    if (!line.starts_with("  member[")) kept += line + "\n";
  }
  return kept;
}

TEST(CheckTool, VerdictDoesNotDependOnTheOrderOfPaths) {
  TempDir dir;
  const Paths members = testing::format_crash_pool(dir.path(), {6, 3});
  // The three v6 setup commits give each member three common records, as the check below requires.
  ASSERT_EQ(testing::run_driver(6, testing::write_script(dir / "s.txt", kV6Setup), members).exit_code, 0);
  Paths order = members;
  const std::string first = check(order).out;
  EXPECT_NE(first.find("journal_common_records: 3\n" + kClean), std::string::npos) << first;
  // next_permutation steps through the orderings that follow `members` lexicographically and
  // returns false after the last one.
  while (std::next_permutation(order.begin(), order.end())) {
    const ProgramResult r = check(order);
    EXPECT_EQ(r.exit_code, 0) << ::testing::PrintToString(order);
    EXPECT_EQ(without_member_lines(r.out), without_member_lines(first)) << ::testing::PrintToString(order);
    // The first path given must head the member lines; its index is read from the character just
    // before the four-character extension of the path.
    EXPECT_NE(r.out.find("  member[" + order[0].substr(order[0].size() - 5, 1) + "]: " + order[0] + ","),
              std::string::npos);
  }
}

TEST(CheckTool, VersionFourAndFivePoolsAreInspected) {
  for (std::uint32_t version : {4u, 5u}) {
    SCOPED_TRACE(version);
    TempDir dir;
    const Paths members = testing::format_crash_pool(dir.path(), {version, 2, member_size(version)});
    // Versions 4 and 5 use the v4 setup script and their own member size.
    ASSERT_EQ(testing::run_driver(version, testing::write_script(dir / "s.txt", kV4Setup), members).exit_code, 0);
    const ProgramResult r = check({members[1], members[0]});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with(kInspectBanner + "format: v" + std::to_string(version) + "\n")) << r.out;
    EXPECT_NE(r.out.find("  member[1]: " + members[1] + ", bytes=" + std::to_string(member_size(version)) +
                         ", header_copies=2/2\n"),
              std::string::npos);
    // Two members, none holding an extra record, and two common records from the two setup
    // commits.
    EXPECT_TRUE(r.out.ends_with(journal_lines(2, 0, 2) +
                                "selected_checkpoint: generation=1, epoch=0\n"
                                "journal_common_records: 2\n" +
                                kClean + scope_of(version)))
        << r.out;
  }
}

struct CrashCase {
  std::uint32_t version;
  std::size_t members;
  std::size_t holders;                   // members that got the final record
  // When set, passed as TESKAR_CHECK_TEST_EXIT_AFTER_FIRST_ZERO; the values used here ("11", "0",
  // "2" and the empty string) must not stop the repair, which still exits 0.
  std::optional<std::string> test_exit;  // TESKAR_CHECK_TEST_EXIT_AFTER_FIRST_ZERO, not "1"
  std::vector<bool> holds = {};          // when set: which members got it (else the first `holders`)
};

TEST(CheckTool, InterruptedFinalCommitIsRepairedToTheStateBeforeIt) {
  const std::vector<CrashCase> cases = {
      {6, 2, 1, "11"}, {6, 3, 1, "0"}, {6, 3, 2, std::nullopt}, {4, 2, 1, ""}, {4, 3, 2, "2"}, {5, 2, 1, ""},
      {6, 3, 2, std::nullopt, {true, false, true}}};
  for (const CrashCase& c : cases) {
    SCOPED_TRACE("v" + std::to_string(c.version) + ", " + std::to_string(c.members) + " members, " +
                 std::to_string(c.holders) + " with the final record");
    TempDir dir;
    std::vector<bool> holds = c.holds;
    if (holds.empty()) {
      holds.assign(c.members, false);
      for (std::size_t i = 0; i < c.holders; ++i) holds[i] = true;
    }
    const InterruptedPool pool =
        make_interrupted(dir.path(), {c.version, c.members, member_size(c.version)}, holds);
    const std::string verdict =
        journal_lines(holds, pool.common) +
        "selected_checkpoint: generation=1, epoch=0\njournal_common_records: " + std::to_string(pool.common) + "\n" +
        kInterrupted + scope_of(c.version);

    // Inspection recognises the cut-off commit and exits 2 without repairing it.
    const ProgramResult inspected = check(pool.members);
    EXPECT_EQ(inspected.exit_code, 2) << inspected.err;
    EXPECT_TRUE(inspected.out.ends_with(verdict)) << inspected.out;

    Env env;
    if (c.test_exit) env.emplace_back("TESKAR_CHECK_TEST_EXIT_AFTER_FIRST_ZERO", *c.test_exit);
    const ProgramResult repaired = check(repair(pool.members), env);
    EXPECT_EQ(repaired.exit_code, 0) << repaired.err;
    EXPECT_EQ(repaired.err, "");
    EXPECT_TRUE(repaired.out.starts_with(kRepairBanner + "format: v")) << repaired.out;
    EXPECT_TRUE(repaired.out.ends_with(verdict + repaired_tail(pool.target, c.version))) << repaired.out;
    // A finished repair leaves no sidecar or staging file, and the library then sees exactly the
    // state from before the cut-off operation.
    EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
    EXPECT_EQ(dump(c.version, dir.path(), pool.members), pool.before);

    // Repaired means clean; repairing a clean pool is refused and writes nothing.
    const ProgramResult again = check(pool.members);
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_TRUE(again.out.ends_with(kClean + scope_of(c.version))) << again.out;
    // Taken before the refused repair, so the comparison afterwards proves it wrote nothing.
    const Snapshot before = journal_and_checkpoints(pool.members);
    const ProgramResult refused = check(repair(pool.members));
    EXPECT_EQ(refused.exit_code, 3);
    EXPECT_EQ(refused.err, kCleanRepairRefusal);
    EXPECT_TRUE(refused.out.ends_with(kClean + scope_of(c.version))) << refused.out;
    EXPECT_EQ(journal_and_checkpoints(pool.members).current(), before.current());
  }
}

// Commits that fill part of epoch 0's area and then move the pool on to its
// second use (generation 3): the area behind the new records still holds the
// records of the first use, with lower sequences.
std::vector<std::string> reused_epoch_setup(std::size_t records) {
  // With 20 records: "create s", 19 resizes, then checkpoint, one more commit and checkpoint,
  // which bring the pool to generation 3 as the clean report below shows; the area behind its new
  // records still holds the old ones.
  std::vector<std::string> lines = {"create s"};
  for (std::size_t i = 1; i < records; ++i) lines.push_back("resize s " + std::to_string(i));
  lines.insert(lines.end(), {"checkpoint", "resize s 0", "checkpoint"});
  return lines;
}

// What can follow the last record of a member, written over the block right
// after a record that reached only member 0 of a pool in its second use of
// epoch 0, and what the library, the check and the repair make of it.
struct FollowingBlock {
  const char* name;
  testing::Change change;  // of the block, which holds a record of the area's first use
  std::string end;         // member 0's end in its journal line; "zero" for either kind of end
};

TEST(CheckTool, RecordOfAnAreasEarlierUseEndsTheJournalLikeAnEndMarker) {
  const std::vector<FollowingBlock> cases = {
      {"end marker", [](Bytes& b) { b.assign(4096, 0); }, "zero"},
      {"record of the earlier use", [](Bytes&) {}, "zero"},
      {"record with a higher sequence", [](Bytes& b) {
         // The record's sequence is the 64-bit value at offset 8; the checksum is refixed so only
         // the sequence is wrong.
         store_u64(b, 8, load_u64(b, 8) + 100);
         testing::fix_record_checksum(b);
       },
       "record length or sequence is invalid"},
      // The check reads the sequence before the checksum.
      {"torn record", [](Bytes& b) { b[30] ^= 0x40; }, "record length or sequence is invalid"},
  };
  for (const FollowingBlock& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const Paths m = testing::format_crash_pool(dir.path(), {6, 2});
    ASSERT_EQ(testing::run_driver(6, testing::write_script(dir / "s.txt", reused_epoch_setup(20)), m).exit_code, 0);
    // "create a" is record 0 of the new use, so "create b" below becomes record 1 and block 2
    // still holds the area's first use.
    ASSERT_EQ(testing::run_driver(6, testing::write_script(dir / "a.txt", {"create a"}), m).exit_code, 0);
    const std::string before = dump(6, dir.path(), m);
    // Cut off right after member 0's record write, before its end marker;
    // member 1 waits for member 0 to finish its share.
    const ProgramResult cut =
        testing::run_driver(6, testing::write_script(dir / "b.txt", {"create b"}), m,
                            {{"TESKAR_TEST_V4_CRASH_AT", "after:1"}, {"TESKAR_TEST_V4_MEMBER_ORDER", "0,1"}});
    ASSERT_EQ(cut.exit_code, 86) << cut.err;
    // Block 2 behind "create b", which only member 0 wrote, must still hold the first use's record
    // with sequence 3 before the case changes it.
    ASSERT_EQ(load_u64(testing::read_bytes(m[0], record_offset(2), 4096), 8), 3u);  // first use's third record
    change_bytes(m[0], record_offset(2), 4096, c.change);
    // Either kind of end lets the library and the check read the journal; anything else is damage.
    const bool ends = c.end == "zero";

    const ProgramResult opened = testing::run_driver(6, testing::write_script(dir / "d.txt", {"dump"}), m);
    EXPECT_EQ(opened.exit_code, ends ? 0 : 1);
    // The first line of a dump is its flags: the library opens the pool read-only and incomplete,
    // while the entries after that line match the dump from before "create b".
    EXPECT_EQ(opened.out, ends ? "writable=0 incomplete=1\n" + before.substr(before.find('\n') + 1) : "");
    EXPECT_EQ(opened.err, ends ? "" : "v4 journal contains a damaged record\n");

    const std::string journal = "  journal[0]: records=2, end=" + c.end + "\n";
    const ProgramResult inspected = check(m);
    // Exit 2 for an interrupted final commit, 3 for damage.
    EXPECT_EQ(inspected.exit_code, ends ? 2 : 3);
    EXPECT_NE(inspected.out.find(journal), std::string::npos) << inspected.out;
    EXPECT_EQ(inspected.err, ends ? "" : corrupt("member journal contains a damaged record or marker"));

    // A repair stopped after its first write, then run to its end.
    const Snapshot damaged = journal_and_checkpoints(m);
    // With "1" a repair exits 89 right after its first zeroing write; a pool that is refused exits
    // 3 before any write.
    const ProgramResult stopped = check(repair(m), {{"TESKAR_CHECK_TEST_EXIT_AFTER_FIRST_ZERO", "1"}});
    EXPECT_EQ(stopped.exit_code, ends ? 89 : 3);
    if (!ends) {
      EXPECT_EQ(journal_and_checkpoints(m).current(), damaged.current()) << "a refused repair wrote";
      continue;
    }
    const ProgramResult repaired = check(repair(m));
    EXPECT_EQ(repaired.exit_code, 0) << repaired.err;
    // The uncertain record is "create b" in block 1, so that is the offset the repair discards.
    EXPECT_TRUE(repaired.out.ends_with(repaired_tail(record_offset(1), 6))) << repaired.out;
    const ProgramResult clean = check(m);
    EXPECT_EQ(clean.exit_code, 0) << clean.err;
    // Both members end cleanly after the one common record "create a", in generation 3.
    EXPECT_TRUE(clean.out.ends_with(journal_lines(2, 0, 1) + "selected_checkpoint: generation=3, epoch=0\n" +
                                    "journal_common_records: 1\n" + kClean + kScope))
        << clean.out;
    EXPECT_EQ(dump(6, dir.path(), m), before);
  }
}

// Makes the path field "d/a" in the payload of the checkpoint in slot 1 of
// `member` invalid, keeping every checksum right.
void spoil_checkpoint_path(const std::string& member) {
  // The value at offset 32 of the checkpoint header is the payload length; the payload starts
  // right after the 4096-byte header.
  Bytes header = testing::read_bytes(member, kSlot1, 4096);
  Bytes payload = testing::read_bytes(member, kSlot1 + 4096, load_u64(header, 32));
  // The stored field is a two-byte length of 3 followed by "d/a".
  const std::string field = std::string("\x03\x00", 2) + "d/a";
  const auto at = std::search(payload.begin(), payload.end(), field.begin(), field.end());
  ASSERT_NE(at, payload.end());
  // at[4] is the 'a' of "d/a" (two length bytes, then 'd' and '/'), replaced by ':', which a
  // Windows path component cannot hold.
  at[4] = ':';
  // The payload checksum at header offset 40 and the header's own checksum are recomputed, so only
  // the path itself is wrong.
  store_u64(header, 40, fnv1a64(payload));
  testing::fix_checkpoint_header_checksum(header);
  testing::write_bytes(member, kSlot1 + 4096, payload);
  testing::write_bytes(member, kSlot1, header);
}

// Damage behind which the check's own readers see a sound pool, and that
// either silently drops committed changes or is refused by the library: the
// check says CORRUPT with the library's words, never CLEAN.
TEST(CheckTool, WhatTheLibraryRefusesIsNeverClean) {
  struct Case {
    const char* name;
    bool checkpoint;  // a checkpoint after the setup, so that it holds every entry
    std::function<void(const std::string&)> damage;  // of each member
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a zeroed journal block with records after it", false,
       [](const std::string& m) { testing::write_bytes(m, record_offset(1), Bytes(4096, 0)); },
       "journal has a gap after record 1"},
      {"a torn journal block with records after it", false,
       [](const std::string& m) { change_bytes(m, record_offset(1) + 30, 1, [](Bytes& b) { b[0] ^= 1; }); },
       "journal has a gap after record 1"},
      {"a journal record's stored path", false,
       [](const std::string& m) {
         // The second record creates "d/a": code, path length, then the path.
         change_bytes(m, record_offset(1), 4096, [](Bytes& b) {
           // By the layout above this byte falls inside the stored path "d/a"; the record checksum
           // is refixed so only the path is wrong.
           b[20 + 1 + 2 + 2] = ':';
           testing::fix_record_checksum(b);
         });
       },
       "journal record at offset 12288: invalid Windows path component"},
      {"a checkpoint's stored path", true, spoil_checkpoint_path,
       "checkpoint file record 1: invalid Windows path component"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const Paths m = testing::format_crash_pool(dir.path(), {6, 2});
    std::vector<std::string> setup = kV6Setup;
    if (c.checkpoint) setup.push_back("checkpoint");
    ASSERT_EQ(testing::run_driver(6, testing::write_script(dir / "s.txt", setup), m).exit_code, 0);
    // Every member gets the same damage, so the copies agree with each other and no member can
    // mend another.
    for (const auto& member : m) c.damage(member);
    const Snapshot damaged = journal_and_checkpoints(m);

    const ProgramResult opened = testing::run_driver(6, testing::write_script(dir / "d.txt", {"dump"}), m);
    EXPECT_EQ(opened.exit_code, 1);
    EXPECT_EQ(opened.err, c.reason + "\n");
    const ProgramResult inspected = check(m);
    EXPECT_EQ(inspected.exit_code, 3);
    EXPECT_EQ(inspected.err, corrupt(c.reason));
    // No status line is printed: the library's refusal appears only in the final lines on stderr.
    EXPECT_EQ(inspected.out.find("status:"), std::string::npos) << inspected.out;
    EXPECT_EQ(journal_and_checkpoints(m).current(), damaged.current()) << "the check wrote";
  }
}

// A three-member v6 pool whose last record reached members 0 and 1, and a
// repair of it stopped right after member 0's record was zeroed: both
// sidecars are committed.
struct StoppedRepair {
  // Declared before `pool` so it is built first: members are initialised in declaration order, and
  // the initialiser of `pool` uses its path.
  TempDir dir;
  InterruptedPool pool;

  // Two holders, so members 0 and 1 hold the record; the stopped repair has zeroed member 0's
  // target block while member 1's block still holds the record.
  StoppedRepair() : pool(make_interrupted(dir.path(), {6, 3}, 2)) {
    const ProgramResult r = check(repair(pool.members), {{"TESKAR_CHECK_TEST_EXIT_AFTER_FIRST_ZERO", "1"}});
    EXPECT_EQ(r.exit_code, 89) << r.err;
    EXPECT_TRUE(r.out.ends_with(kScope + "repair: discarding the uncertain final operation at journal offset " +
                                std::to_string(pool.target) + "\n"))
        << r.out;
    EXPECT_EQ(testing::read_bytes(member(0), pool.target, 4096), Bytes(4096, 0));
  }

  const std::string& member(std::size_t i) const { return pool.members[i]; }
  // The saved record is the 4096 bytes at offset 80 of the sidecar.
  Bytes saved_record(std::size_t i) const { return testing::read_bytes(sidecar(member(i)), 80, 4096); }
};

std::uint32_t permissions(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Permission bits only, including setuid, setgid and sticky; a file with owner read and write
  // alone gives 0600.
  return st.st_mode & 07777;
}

TEST(CheckTool, StoppedRepairLeavesOwnerOnlySidecarsThatBlockEveryOpen) {
  StoppedRepair stopped;
  for (std::size_t i : {0, 1}) EXPECT_EQ(permissions(sidecar(stopped.member(i))), 0600u);
  // Only members that held the record get a sidecar, and member 2 never did.
  EXPECT_FALSE(fs::exists(sidecar(stopped.member(2))));
  // Member 0's sidecar keeps the record it zeroed, which is still the same as member 1's unzeroed
  // copy.
  EXPECT_EQ(stopped.saved_record(0), testing::read_bytes(stopped.member(1), stopped.pool.target, 4096));
  const ProgramResult opened =
      testing::run_driver(6, testing::write_script(stopped.dir / "d.txt", {"dump"}), stopped.pool.members);
  EXPECT_EQ(opened.exit_code, 1);
  EXPECT_EQ(opened.err, "member has a pending repair sidecar\n");
}

TEST(CheckTool, PendingVersionFourRepairBlocksTheLibraryOpen) {
  TempDir dir;
  const InterruptedPool pool = make_interrupted(dir.path(), {4, 2, kV4Size}, 1);
  const ProgramResult stopped = check(repair(pool.members), {{"TESKAR_CHECK_TEST_EXIT_AFTER_FIRST_ZERO", "1"}});
  ASSERT_EQ(stopped.exit_code, 89) << stopped.err;
  const ProgramResult inspected = check(pool.members);
  EXPECT_EQ(inspected.exit_code, 3);
  // Inspection prints only the banner and the pending status, and exits 3.
  EXPECT_EQ(inspected.out, kInspectBanner + kPending);
  const ProgramResult opened = testing::run_driver(4, testing::write_script(dir / "d.txt", {"dump"}), pool.members);
  EXPECT_EQ(opened.exit_code, 1);
  EXPECT_EQ(opened.err, "v4 repair is incomplete; run teskar-check offline before mounting\n");
  const ProgramResult repaired = check(repair(pool.members));
  EXPECT_EQ(repaired.exit_code, 0) << repaired.err;
  // The restore runs first and is reported before the format line; the repair then finishes and
  // the dump matches the state from before the cut-off commit.
  EXPECT_TRUE(repaired.out.starts_with(kRepairBanner +
                                       "recovery: restored 1 original journal record(s) from durable sidecars\n"));
  EXPECT_EQ(dump(4, dir.path(), pool.members), pool.before);
}

// One durable state a repair can stop in, and what the next runs make of it.
struct LifecycleRow {
  const char* name;
  bool stop_after_first_zero;  // start from StoppedRepair's state
  std::function<void(const StoppedRepair&)> leave;
  bool pending;                                   // the next inspection says PENDING_REPAIR
  std::size_t restored;                           // records the next repair run restores
  // After the restore, members 0 and 1 hold the extra record again unless the row says otherwise.
  std::vector<bool> holds = {true, true, false};  // members with the extra record after that
};

TEST(CheckTool, EveryStoppedRepairIsFinishedByTheNextRepairRun) {
  const std::vector<LifecycleRow> rows = {
      {"stopped after zeroing the first target", true, [](const StoppedRepair&) {}, true, 2},
      {"stopped while staging the first sidecar", false,
       [](const StoppedRepair& s) { testing::write_whole(staging(s.member(0)), Bytes(100, 0x5A)); }, false, 0},
      {"stopped while staging the second sidecar", true,
       [](const StoppedRepair& s) {
         // Puts member 0's record back and turns member 1's committed sidecar back into a staging
         // file, so only member 0's sidecar counts and one record is restored.
         testing::write_bytes(s.member(0), s.pool.target, s.saved_record(0));
         fs::rename(sidecar(s.member(1)), staging(s.member(1)));
       },
       true, 1},
      {"stopped in the middle of zeroing a target", true,
       [](const StoppedRepair& s) { testing::write_bytes(s.member(1), s.pool.target, Bytes(2048, 0)); }, true, 2},
      {"stopped after zeroing every target", true,
       [](const StoppedRepair& s) { testing::write_bytes(s.member(1), s.pool.target, Bytes(4096, 0)); }, true, 2},
      {"stopped after removing the first sidecar",
       true,
       [](const StoppedRepair& s) {
         // Member 1's target zeroed too and member 0's sidecar gone: only member 1's record is
         // restored, and member 0 keeps its zeroed block, so only member 1 holds the extra record
         // afterwards.
         testing::write_bytes(s.member(1), s.pool.target, Bytes(4096, 0));
         fs::remove(sidecar(s.member(0)));
       },
       true,
       1,
       {false, true, false}},
  };
  for (const LifecycleRow& row : rows) {
    SCOPED_TRACE(row.name);
    StoppedRepair s;
    if (!row.stop_after_first_zero) {
      // Start over from the interrupted pool, before any repair ran.
      for (std::size_t i : {0, 1}) {
        testing::write_bytes(s.member(i), s.pool.target, s.saved_record(i));
        fs::remove(sidecar(s.member(i)));
      }
    }
    row.leave(s);

    const Snapshot before = journal_and_checkpoints(s.pool.members);
    const ProgramResult inspected = check(s.pool.members);
    // Inspection writes nothing, even with sidecars pending.
    EXPECT_EQ(journal_and_checkpoints(s.pool.members).current(), before.current());
    if (row.pending) {
      EXPECT_EQ(inspected.exit_code, 3);
      EXPECT_EQ(inspected.out, kInspectBanner + kPending);
      const ProgramResult opened =
          testing::run_driver(6, testing::write_script(s.dir / "d.txt", {"dump"}), s.pool.members);
      EXPECT_EQ(opened.err, "member has a pending repair sidecar\n");
    } else {
      EXPECT_EQ(inspected.exit_code, 2);
      EXPECT_TRUE(inspected.out.ends_with(kInterrupted + kScope)) << inspected.out;
    }

    const ProgramResult repaired = check(repair(s.pool.members));
    EXPECT_EQ(repaired.exit_code, 0) << repaired.err;
    // The recovery line appears only when some record was restored.
    const std::string recovery = row.restored == 0 ? ""
                                                   : "recovery: restored " + std::to_string(row.restored) +
                                                         " original journal record(s) from durable sidecars\n";
    EXPECT_TRUE(repaired.out.starts_with(kRepairBanner + recovery + "format: v6\n")) << repaired.out;
    // Whatever was restored, the repair then reports the pool as interrupted, with the row's
    // holders, and discards the final record.
    EXPECT_TRUE(repaired.out.ends_with(journal_lines(row.holds, s.pool.common) +
                                       "selected_checkpoint: generation=1, "
                                       "epoch=0\njournal_common_records: 3\n" +
                                       kInterrupted + kScope + repaired_tail(s.pool.target, 6)))
        << repaired.out;
    // No sidecar or staging file is left over, and the library sees the state from before the
    // cut-off commit.
    EXPECT_EQ(leftovers(s.dir.path()), std::vector<std::string>{});
    EXPECT_EQ(dump(6, s.dir.path(), s.pool.members), s.pool.before);
  }
}

// A damage done to a stopped repair, and the refusal it must meet.
struct Refusal {
  const char* name;
  bool inspect;  // run in inspection mode rather than repair mode
  std::function<void(const StoppedRepair&)> damage;
  std::function<std::string(const StoppedRepair&)> message;
  std::function<Paths(const StoppedRepair&)> paths = nullptr;  // default: the pool's members
};

void edit_sidecar(const std::string& path, const testing::Change& change) {
  Bytes image = testing::read_whole(path);
  change(image);
  // The checksum is refixed, so a refusal comes from the edited field and not from a bad checksum.
  testing::fix_sidecar_checksum(image);
  testing::write_whole(path, image);
}

// Moves member 0's sidecar (and its record) to journal position `k`.
void move_saved_record(const StoppedRepair& s, std::uint64_t k) {
  edit_sidecar(sidecar(s.member(0)), [&](Bytes& b) {
    // The sidecar fields at 56 and 64 become sequence 1 + k and the member offset of block k.
    store_u64(b, 56, 1 + k);  // the pool's checkpoint starts at sequence 1
    store_u64(b, 64, record_offset(k));
    // The saved record inside the sidecar gets the same sequence at its own offset 8 and a fresh
    // checksum, so it stays consistent with the sidecar.
    const ByteSpan record = ByteSpan(b).subspan(80, 4096);
    store_u64(record, 8, 1 + k);
    testing::fix_record_checksum(record);
  });
}

TEST(CheckTool, RestoreRefusesSidecarsThatDoNotDescribeThePool) {
  StoppedRepair s;
  TempDir other;
  const Paths foreign = testing::format_crash_pool(other.path(), {6, 3});
  const auto& m = s.pool.members;
  const std::uint64_t target = s.pool.target;
  auto own = [](const char* text) { return [text](const StoppedRepair&) { return std::string(text); }; };
  auto about = [](const char* text, std::size_t i) {
    return [text, i](const StoppedRepair& st) { return text + sidecar(st.member(i)); };
  };
  // The sidecar length the check accepts is 8192 bytes, so the first two cases make it one byte
  // short or one byte long.
  auto resize = [](std::size_t length) {
    return [length](const StoppedRepair& st) { fs::resize_file(sidecar(st.member(0)), length); };
  };
  auto copy_second_over_first = [](const StoppedRepair& st) {
    testing::write_whole(sidecar(st.member(0)), testing::read_whole(sidecar(st.member(1))));
  };
  const std::vector<Refusal> cases = {
      {"sidecar one byte short", true, resize(8191), about("undo sidecar has wrong length: ", 0)},
      {"sidecar one byte long", false, resize(8193), about("undo sidecar has wrong length: ", 0)},
      {"sidecar copied from another member", true, copy_second_over_first,
       about("repair sidecar does not match its member: ", 0)},
      {"sidecar copied from another member, repair", false, copy_second_over_first,
       about("repair sidecar does not match its member: ", 0)},
      {"a member not supplied", false, [](const StoppedRepair&) {}, own("repair sidecars require every pool member"),
       [](const StoppedRepair& st) {
         // Member 2 is left out, although the sidecars belong to a three-member pool.
         return Paths{st.member(0), st.member(1)};
       }},
      {"a member of another pool", false, [](const StoppedRepair&) {},
       own("repair sidecars have a missing, duplicate, or foreign member"),
       [&](const StoppedRepair& st) {
         // Index 2 is taken by a member of a freshly formatted pool of the same shape.
         return Paths{st.member(0), st.member(1), foreign[2]};
       }},
      {"sidecar from another generation", false,
       [](const StoppedRepair& st) { edit_sidecar(sidecar(st.member(0)), [](Bytes& b) { store_u64(b, 48, 3); }); },
       own("repair sidecar checkpoint is not currently authoritative")},
      {"checkpoint payload differs on one member", false,
       [](const StoppedRepair& st) { change_bytes(st.member(1), kSlot0 + 4096 + 6, 1, [](Bytes& b) { b[0] ^= 1; }); },
       own("repair sidecar checkpoint differs across members")},
      {"a newer checkpoint was written since", false,
       [](const StoppedRepair& st) {
         // Copies slot 0's checkpoint into slot 1 with generation 2 and byte 24 set to 1, then
         // refixes the header checksum, so the pool now holds a checkpoint newer than the one the
         // sidecar names.
         Bytes header = testing::read_bytes(st.member(0), kSlot0, 4096);
         const std::uint64_t length = load_u64(header, 32);
         ASSERT_LT(length, 60000u);
         testing::write_bytes(st.member(0), kSlot1 + 4096, testing::read_bytes(st.member(0), kSlot0 + 4096, length));
         store_u64(header, 8, 2);
         header[24] = 1;
         testing::fix_checkpoint_header_checksum(header);
         testing::write_bytes(st.member(0), kSlot1, header);
       },
       own("repair sidecar is stale after a newer checkpoint")},
      {"target offset changed", false,
       [](const StoppedRepair& st) {
         edit_sidecar(sidecar(st.member(0)), [&](Bytes& b) { store_u64(b, 64, st.pool.target + 4096); });
       },
       own("repair sidecar journal offset or sequence is invalid")},
      {"saved record at the last journal position", false, [](const StoppedRepair& st) { move_saved_record(st, 8191); },
       own("repair sidecar journal offset or sequence is invalid")},
      {"earlier record damaged on a member", false,
       [](const StoppedRepair& st) {
         change_bytes(st.member(2), record_offset(1) + 4000, 1, [](Bytes& b) { b[0] = 1; });
       },
       own("repair sidecar has a damaged or divergent earlier journal record")},
      {"journal data after the target", false,
       [target](const StoppedRepair& st) { change_bytes(st.member(2), target + 4096, 1, [](Bytes& b) { b[0] = 1; }); },
       own("repair sidecar is stale: later journal data exists")},
      {"target changed on a member without a sidecar", false,
       [target](const StoppedRepair& st) { change_bytes(st.member(2), target, 1, [](Bytes& b) { b[0] = 'X'; }); },
       own("journal changed on a member without an undo sidecar")},
      {"sidecars name different epochs", false,
       [](const StoppedRepair& st) { edit_sidecar(sidecar(st.member(1)), [](Bytes& b) { b[45] = 1; }); },
       own("repair sidecars disagree about the interrupted record")},
      {"zeroed target holds another byte", false,
       [target](const StoppedRepair& st) {
         change_bytes(st.member(0), target + 3000, 1, [](Bytes& b) { b[0] = 0x77; });
       },
       own("repair sidecar target changed unexpectedly; refusing restore")},
      {"unzeroed target holds another byte", false,
       [target](const StoppedRepair& st) { change_bytes(st.member(1), target, 1, [](Bytes& b) { b[0] = 'Q'; }); },
       own("repair sidecar target changed unexpectedly; refusing restore")},
  };
  // Saved before the loop and restored after each case, together with the members' journals and
  // checkpoints, so every case starts from the same stopped repair.
  std::vector<Snapshot::Range> ranges = {{sidecar(m[0]), 0, 0}, {sidecar(m[1]), 0, 0}};
  const Snapshot sidecars(ranges);
  const Snapshot members = journal_and_checkpoints(m);
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage(s);
    const Snapshot damaged = journal_and_checkpoints(m);
    // Inspection cases run the check without the option, the others with it; paths default to the
    // pool's members.
    const ProgramResult r = check(c.inspect ? (c.paths ? c.paths(s) : m) : repair(c.paths ? c.paths(s) : m));
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.err, corrupt(c.message(s)));
    // Only the banner is printed: each refusal comes before any report line.
    EXPECT_EQ(r.out, c.inspect ? kInspectBanner : kRepairBanner);
    EXPECT_EQ(journal_and_checkpoints(m).current(), damaged.current()) << "a refused restore wrote";
    sidecars.restore();
    members.restore();
  }
  // Once the last case is undone, the untouched stopped repair still finishes and brings back the
  // state from before the cut-off commit.
  const ProgramResult repaired = check(repair(m));
  EXPECT_EQ(repaired.exit_code, 0) << repaired.err;
  EXPECT_EQ(dump(6, s.dir.path(), m), s.pool.before);
}

// A clean two-member pool with three records on each member, damaged one way
// at a time.
struct CorruptCase {
  const char* name;
  std::function<void(const Paths&)> damage;
  std::string out;  // a line the report must hold
  std::string err;  // the final lines; empty: the pool is clean (or interrupted)
  // -1 lets the loop derive it from `err`: empty gives 0, anything else 3.
  int exit_code = -1;  // when not the one `err` implies
};

// With `fix` the header checksum is recomputed after the edit, so the header fails only on the
// field that was changed.
testing::Change header_change(const std::function<void(Bytes&)>& edit, bool fix) {
  return [=](Bytes& b) {
    edit(b);
    if (fix) testing::fix_header_checksum(b);
  };
}

// Applies `change` to both header copies of `path`.
void change_headers(const std::string& path, const testing::Change& change) {
  // The two header copies are the 4096-byte blocks at offsets 0 and 4096.
  change_bytes(path, 0, 4096, change);
  change_bytes(path, 4096, 4096, change);
}

TEST(CheckTool, DamagedStructuresAreReportedCorrupt) {
  TempDir dir;
  const Paths m = testing::format_crash_pool(dir / "pool", {6, 2});
  ASSERT_EQ(testing::run_driver(6, testing::write_script(dir / "s.txt", kV6Setup), m).exit_code, 0);
  const Paths other = testing::format_crash_pool(dir / "other", {6, 3});
  const std::string headers_invalid = corrupt("one or more supplied member headers are invalid; no changes made");
  const std::string damaged_journal = corrupt("member journal contains a damaged record or marker");
  // Member 0 still holds an intact copy of what is damaged on member 1 in the
  // rows that end with this line.
  const std::string mendable =
      "action: run --repair-copies to rewrite 1 damaged metadata copies from intact members\n";
  const std::string no_checkpoint = corrupt("no common valid checkpoint across all members") + mendable;
  // The same damage on both copies gives the same reason twice, joined by "; ".
  auto both_copies = [&](const std::string& reason) {
    return "  supplied[1]: " + m[1] + " (invalid: no valid v4/v6 header copies: " + reason + "; " + reason + ")\n";
  };
  auto headers = [](std::function<void(Bytes&)> edit, bool fix) {
    return [=](const Paths& p) { change_headers(p[1], header_change(edit, fix)); };
  };
  auto block = [](std::uint64_t offset, std::function<void(Bytes&)> edit) {
    return [=](const Paths& p) { change_bytes(p[1], offset, 4096, edit); };
  };
  auto record_edit = [](std::function<void(Bytes&)> edit) {
    return [=](Bytes& b) {
      edit(b);
      testing::fix_record_checksum(b);
    };
  };
  const std::vector<CorruptCase> cases = {
      {"magic", headers([](Bytes& b) { b[0] = 'X'; }, false), both_copies("not a v4 or v6 member header"),
       headers_invalid},
      {"version 5", headers([](Bytes& b) { b[7] = '5', b[8] = 5; }, true), "  member[0]: " + m[0] + ",",
       corrupt("member belongs to a different pool or manifest")},
      {"count 17", headers([](Bytes& b) { b[45] = 17; }, true), both_copies("invalid member count or index"),
       headers_invalid},
      {"index equal to count", headers([](Bytes& b) { b[44] = 2; }, true), both_copies("invalid member count or index"),
       headers_invalid},
      {"checksum", headers([](Bytes& b) { b[3000] = 1; }, false), both_copies("header checksum mismatch"),
       headers_invalid},
      {"earlier layout", headers([](Bytes& b) { b[46] = 0; }, true), both_copies("unsupported earlier v6 layout"),
       headers_invalid},
      {"member size", headers([](Bytes& b) { store_u64(b, 48, kV6Size + 4096); }, true),
       both_copies("member file length disagrees with header"), headers_invalid},
      {"file grown", [](const Paths& p) { fs::resize_file(p[1], kV6Size + 4096); },
       both_copies("member file length disagrees with header"), headers_invalid},
      {"manifest repeats a member", headers([](Bytes& b) { std::copy_n(b.begin() + 64, 16, b.begin() + 88); }, true),
       both_copies("invalid or duplicate manifest entry"), headers_invalid},
      {"manifest size too small", headers([](Bytes& b) { store_u64(b, 64 + 16, 4096); }, true),
       both_copies("invalid or duplicate manifest entry"), headers_invalid},
      {"identity", headers([](Bytes& b) { b[28] ^= 1; }, true), both_copies("member identity disagrees with manifest"),
       headers_invalid},
      {"different reasons per copy",
       [](const Paths& p) {
         // Copy 0 loses its magic and copy 1 its checksum, so each copy gives its own reason.
         change_bytes(p[1], 0, 1, [](Bytes& b) { b[0] = 'X'; });
         change_bytes(p[1], 4096 + 3000, 1, [](Bytes& b) { b[0] = 1; });
       },
       "  supplied[1]: " + m[1] +
           " (invalid: no valid v4/v6 header copies: not a v4 or v6 member header; header checksum mismatch)\n",
       headers_invalid},
      {"copies differ",
       [](const Paths& p) { change_bytes(p[1], 4096, 4096, header_change([](Bytes& b) { b[4000] = 1; }, true)); },
       "  supplied[1]: " + m[1] + " (invalid: member header copies disagree)\n", headers_invalid},
      {"copy 0 damaged", [](const Paths& p) { change_bytes(p[1], 100, 1, [](Bytes& b) { b[0] ^= 1; }); },
       "  member[1]: " + m[1] + ", bytes=402653184, header_copies=1/2\n", ""},
      {"member of another pool", [](const Paths&) {}, "  member[0]: " + m[0] + ",",
       corrupt("member belongs to a different pool or manifest")},
      {"member index twice", [](const Paths&) {}, "  member[0]: " + m[0] + ",",
       corrupt("duplicate member index supplied")},
      {"checkpoint magic", block(kSlot0, [](Bytes& b) { b[0] = 'X'; }),
       "  checkpoint[1][0]: invalid (bad checkpoint magic)\n", no_checkpoint},
      {"checkpoint of another version", block(kSlot0, [](Bytes& b) { b[7] = '4'; }),
       "  checkpoint[1][0]: invalid (bad checkpoint magic)\n", no_checkpoint},
      {"checkpoint header checksum", block(kSlot0, [](Bytes& b) { b[1000] = 1; }),
       "  checkpoint[1][0]: invalid (checkpoint header is invalid)\n", no_checkpoint},
      {"checkpoint generation in the wrong slot",
       block(kSlot0,
             [](Bytes& b) {
               // Generation 2 stored in slot 0 with a valid checksum is still refused as an
               // invalid header.
               store_u64(b, 8, 2);
               testing::fix_checkpoint_header_checksum(b);
             }),
       "  checkpoint[1][0]: invalid (checkpoint header is invalid)\n", no_checkpoint},
      {"checkpoint payload too short",
       block(kSlot0,
             [](Bytes& b) {
               store_u64(b, 32, 5 + 2 * 8 + 4 + 47);
               testing::fix_checkpoint_header_checksum(b);
             }),
       "  checkpoint[1][0]: invalid (checkpoint header is invalid)\n", no_checkpoint},
      {"checkpoint payload prefix", block(kSlot0 + 4096, [](Bytes& b) { b[4] = 3; }),
       "  checkpoint[1][0]: invalid (checkpoint payload prefix is invalid)\n", no_checkpoint},
      {"checkpoint payload", block(kSlot0 + 4096, [](Bytes& b) { b[5] ^= 1; }),
       "  checkpoint[1][0]: invalid (checkpoint payload checksum mismatch)\n", no_checkpoint},
      {"checkpoint gone", block(kSlot0, [](Bytes& b) { b.assign(4096, 0); }), "  checkpoint[1][0]: absent\n",
       no_checkpoint},
      // The last record failing its checks on one member, with nothing after
      // it: the final commit was cut off while it was being written there.
      {"record magic", block(record_offset(2), [](Bytes& b) { b[3] = '4'; }),
       "  journal[1]: records=2, end=bad record magic\n", "", 2},
      {"record length", block(record_offset(2), record_edit([](Bytes& b) { store_u32(b, 4, 19); })),
       "  journal[1]: records=2, end=record length or sequence is invalid\n", "", 2},
      {"record sequence", block(record_offset(2), record_edit([](Bytes& b) { store_u64(b, 8, 4); })),
       "  journal[1]: records=2, end=record length or sequence is invalid\n", "", 2},
      {"record checksum", block(record_offset(2), [](Bytes& b) { b[21] ^= 1; }),
       "  journal[1]: records=2, end=record checksum or padding is invalid\n", "", 2},
      {"record padding", block(record_offset(2), record_edit([](Bytes& b) { b[4095] = 1; })),
       "  journal[1]: records=2, end=record checksum or padding is invalid\n", "", 2},
      {"end marker torn", block(record_offset(3), [](Bytes& b) { b.assign(4096, 0x5A); }),
       "  journal[1]: records=3, end=bad record magic\n", "", 2},
      // Damage anywhere else stays damage.
      {"a damaged record the others go on from",
       [](const Paths& p) {
         change_bytes(p[1], record_offset(1), 4096, [](Bytes& b) { b[21] ^= 1; });
         // Record 1 is bad while record 2 on the other member goes on from it, so this is damage,
         // not a cut-off tail.
         testing::write_bytes(p[1], record_offset(2), Bytes(4096, 0));
       },
       "  journal[1]: records=1, end=record checksum or padding is invalid\n", damaged_journal + mendable},
      {"a record missing in the middle", block(record_offset(1), [](Bytes& b) { b.assign(4096, 0); }),
       "  journal[1]: records=1, end=zero\n", corrupt("journal has a gap after record 1") + mendable},
      // A member that ends cleanly two records early is an older copy of
      // itself: no copy can give it the data its missing records describe.
      {"two records missing", [](const Paths& p) { testing::write_bytes(p[1], record_offset(1), Bytes(8192, 0)); },
       "  journal[1]: records=1, end=zero\nmember[1] is behind: its journal ends at record 1 where the others hold 3\n",
       corrupt("journal copies differ by more than one final record")},
      {"records differ", block(record_offset(2), record_edit([](Bytes& b) { b[30] ^= 1; })),
       "  journal[1]: records=3, end=zero\n", corrupt("journal copies disagree at record 2")},
  };
  const Snapshot saved = journal_and_checkpoints(m);
  for (const CorruptCase& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage(m);
    Paths args = m;
    // This row replaces member 1 with member 1 of a freshly formatted pool.
    if (std::string(c.name) == "member of another pool") args = {m[0], other[1]};
    if (std::string(c.name) == "member index twice") {
      // A copy of member 0's headers in a file of the same size: same pool, same index.
      const std::string copy = (dir / "copy.img").string();
      // Only the two header copies are copied, then the file is grown to the member size so its
      // length agrees with the header.
      testing::write_whole(copy, testing::read_bytes(m[0], 0, 8192));
      fs::resize_file(copy, kV6Size);
      args = {m[0], copy};
    }
    const ProgramResult r = check(args);
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    EXPECT_EQ(r.err, c.err);
    // Records damaged at the tail pass 2 explicitly; other rows take 0 when `err` is empty and 3
    // otherwise.
    EXPECT_EQ(r.exit_code, c.exit_code >= 0 ? c.exit_code : c.err.empty() ? 0 : 3);
    if (c.exit_code == 2) {
      EXPECT_TRUE(r.out.ends_with(kInterrupted + kScope)) << r.out;
    }
    // Undoes the "file grown" row, which changes the length rather than any byte; every other row
    // leaves the length at its size already.
    fs::resize_file(m[1], kV6Size);
    saved.restore();
  }
}

TEST(CheckTool, MissingMemberAndShortFileAreReported) {
  TempDir dir;
  const Paths m = testing::format_crash_pool(dir.path(), {6, 3});
  // Only members 2 and 0 are given: the report lists them, then names the missing member 1 by the
  // 16 bytes at offset 28 of its header.
  ProgramResult r = check({m[2], m[0]});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_TRUE(r.out.ends_with("members: 2/3\n  member[2]: " + m[2] + ", bytes=402653184, header_copies=2/2\n" +
                              "  member[0]: " + m[0] + ", bytes=402653184, header_copies=2/2\n" +
                              "  missing[1]: expected_member_id=" + hex(testing::read_bytes(m[1], 28, 16)) + "\n"))
      << r.out;
  EXPECT_EQ(r.err, corrupt("required pool member is missing") +
                       "action: if the member is lost, teskar-check --list-lost lists what the members present "
                       "still hold and teskar-mount --degraded serves it read-only\n");

  const std::string tiny = (dir / "tiny.img").string();
  // 8191 bytes, short of the two 4096-byte header copies, so reading the header goes past the end
  // of the file.
  testing::write_whole(tiny, Bytes(8191, 0));
  r = check({m[0], tiny, m[1]});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out,
            kInspectBanner + "  supplied[1]: " + tiny + " (invalid: member read exceeds image length: " + tiny + ")\n");
  EXPECT_EQ(r.err, corrupt("one or more supplied member headers are invalid; no changes made"));
}

// Writes journal blocks 0 to `count` - 1 of epoch 0 on every member as valid
// records with sequences from `first`.
void write_records(const Paths& members, std::uint64_t first, std::uint64_t count) {
  Bytes area(count * 4096, 0);
  for (std::uint64_t k = 0; k < count; ++k) {
    const ByteSpan r = ByteSpan(area).subspan(k * 4096, 4096);
    // Each block is a record with the magic "PJR6", the value 21 at offset 4, its sequence at
    // offset 8 and a one-byte payload at offset 20; the checksum is fixed last.
    store_ascii(r, 0, "PJR6");
    store_u32(r, 4, 21);
    store_u64(r, 8, first + k);
    r[20] = 4;  // an operation code; the checker never decodes payloads
    testing::fix_record_checksum(r);
  }
  // Every member gets the same blocks, so the members never disagree and only the area limits are
  // tested.
  for (const auto& m : members) testing::write_bytes(m, kJournal0, area);
}

TEST(CheckTool, JournalAreaLimitsAreCorrupt) {
  TempDir dir;
  const Paths m = testing::format_crash_pool(dir.path(), {6, 2});
  // 8192 records fill the whole area and leave no block for a zero end marker.
  write_records(m, 1, 8192);
  ProgramResult r = check(m);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_TRUE(r.out.ends_with("  journal[0]: records=8192, end=journal has no zero end marker\n")) << r.out;
  EXPECT_EQ(r.err, corrupt("member journal contains a damaged record or marker"));

  // A checkpoint whose next sequence is the largest one: the second record's
  // sequence does not exist.
  const std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
  for (const auto& path : m) {
    change_bytes(path, kSlot0, 4096, [&](Bytes& b) {
      // Makes the checkpoint's next sequence the largest 64-bit value, so the first record may use
      // it but no record can follow.
      store_u64(b, 16, last);
      testing::fix_checkpoint_header_checksum(b);
    });
  }
  // One record with that sequence: reading past it needs one more sequence, which overflows.
  write_records(m, last, 1);
  r = check(m);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_TRUE(r.out.ends_with("  checkpoint[1][1]: absent\n  journal[0]: records=1, end=record sequence overflows\n"))
      << r.out;
  EXPECT_EQ(r.err, corrupt("member journal contains a damaged record or marker"));
}

TEST(CheckTool, CheckpointPayloadsLongerThanOneBufferAreCheckedWhole) {
  TempDir dir;
  const Paths m = testing::format_crash_pool(dir.path(), {6, 2});
  // The checker reads a payload's prefix and checksum, never its contents.
  Bytes payload(2 * 1024 * 1024 + 12345);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + (i >> 12));
  // Only the four-byte magic and byte 4 form the prefix the checker reads; the rest is the pattern
  // above.
  store_ascii(payload, 0, "SNP6");
  payload[4] = 2;
  for (const auto& path : m) {
    testing::write_bytes(path, kSlot0 + 4096, payload);
    change_bytes(path, kSlot0, 4096, [&](Bytes& b) {
      store_u64(b, 32, payload.size());
      store_u64(b, 40, fnv1a64(payload));
      testing::fix_checkpoint_header_checksum(b);
    });
  }
  // The checker's own readers accept it whole; the library, which decodes
  // it, refuses it, and so does the check.
  ProgramResult r = check(m);
  EXPECT_NE(r.out.find("  checkpoint[1][0]: valid generation=1 epoch=0 next_sequence=1\n  checkpoint[1][1]: absent\n"
                       "  journal[0]: records=0, end=zero\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.err, corrupt("invalid v4 checkpoint data tail"));
  EXPECT_EQ(r.exit_code, 3);
  // Flips the payload's last byte on member 1: the checksum mismatch shows the whole payload is
  // hashed, not only its first buffer.
  change_bytes(m[1], kSlot0 + 4096 + payload.size() - 1, 1, [](Bytes& b) { b[0] ^= 1; });
  r = check(m);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_NE(r.out.find("  checkpoint[1][0]: invalid (checkpoint payload checksum mismatch)\n"), std::string::npos);
}

TEST(CheckTool, MembersHeldByAnOpenPoolAreUnavailable) {
  TempDir dir;
  const InterruptedPool pool = make_interrupted(dir.path(), {6, 2}, 1);
  // The library holds every member open, exclusively, while the pool is open.
  const auto held =
      open_v6_images(std::vector<fs::path>(pool.members.begin(), pool.members.end()), PoolAccess::ReadWrite);
  const Snapshot before = journal_and_checkpoints(pool.members);
  for (const Paths& args : {pool.members, repair(pool.members)}) {
    const ProgramResult r = check(args);
    EXPECT_EQ(r.exit_code, 1);
    // Inspection passes the two members alone; repair mode adds the option, so three arguments
    // mean the repair banner.
    std::string lines = args.size() == 2 ? kInspectBanner : kRepairBanner;
    std::string causes;
    for (std::size_t i = 0; i < 2; ++i) {
      // The tool reports EWOULDBLOCK through the same suffix function, so the expected text is
      // built the same way.
      const std::string cause = "cannot open member exclusively (unmount it first): " + pool.members[i] +
                                platform::system_error_suffix(EWOULDBLOCK);
      lines += "  supplied[" + std::to_string(i) + "]: " + pool.members[i] + " (unavailable: " + cause + ")\n";
      causes += (i == 0 ? "" : "; ") + cause;
    }
    EXPECT_EQ(r.out, lines);
    EXPECT_EQ(r.err,
              "status: ERROR\nreason: one or more members could not be opened exclusively; unmount them and retry; "
              "no changes made: " +
                  causes + "\n");
  }
  // Neither mode wrote to the members or left a sidecar, since both stopped before opening any
  // member.
  EXPECT_EQ(journal_and_checkpoints(pool.members).current(), before.current());
  EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace teskar
