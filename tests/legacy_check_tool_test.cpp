// teskar-check on version 2 and 3 pools, whose single journal area is
// replayed from its first record at every open: the same verdicts, repairs
// and refusals as for the current formats, with report lines that fit a
// layout without checkpoints.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/layout/legacy_format.h"
#include "tests/support/check_tool.h"
#include "tests/support/crash_harness.h"
#include "tests/support/pool_bytes.h"
#include "tests/support/temp_dir.h"

namespace teskar {
namespace {

namespace fs = std::filesystem;
using namespace testing::check_tool;
using testing::ProgramResult;
using testing::Snapshot;

constexpr std::uint64_t kLegacySize = 256ull << 20;

std::string legacy_scope(std::uint32_t version) {
  return "scope: structural checks only; CLEAN does not verify file-data bytes or all payload semantics; v" +
         std::to_string(version) + " data blocks carry no checksums\n";
}

std::string interrupted(std::uint32_t version) {
  return "status: INTERRUPTED_FINAL_COMMIT\naction: mount read-only, or run --repair-final-tail to discard the "
         "uncertain final operation\n" +
         legacy_scope(version);
}

// A version 2 (two members) or 3 pool holding three records: a file with
// data and an empty one.
struct LegacyPool {
  testing::TempDir dir;
  std::uint32_t version;
  Paths members;
  std::string before;  // the driver's dump of the sound pool

  LegacyPool(std::uint32_t v, std::size_t count) : version(v) {
    std::vector<fs::path> paths;
    for (std::size_t i = 0; i < count; ++i) paths.push_back(dir / ("m" + std::to_string(i) + ".img"));
    for (const auto& p : paths) members.push_back(p.string());
    if (version == 2) {
      format_v2_images(paths[0], paths[1], kLegacySize);
    } else {
      format_v3_images(paths, kLegacySize);
    }
    EXPECT_EQ(run({"create a", "write a 0 5000 1", "create b"}).exit_code, 0);
    before = dump();
  }
  ProgramResult run(const std::vector<std::string>& script, const Env& env = {}) const {
    return testing::run_driver(version, testing::write_script(dir / "script.txt", script), members, env);
  }
  std::string dump() const {
    const ProgramResult r = run({"dump"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }
  std::uint64_t record(std::uint64_t k) const { return 8192 + k * 4096; }
};

TEST(LegacyCheckTool, SoundPoolsAreCleanWithLinesThatFitTheirLayout) {
  for (const auto& [version, count] : {std::pair{2u, 2u}, std::pair{3u, 3u}}) {
    SCOPED_TRACE("v" + std::to_string(version));
    LegacyPool pool(version, count);
    const ProgramResult r = check(pool.members);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("teskar-check: offline read-only inspection\nformat: v" + std::to_string(version) +
                                  "\n"))
        << r.out;
    EXPECT_EQ(r.out.find("checkpoint"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  member[1]: " + pool.members[1] + ", bytes=268435456, header_copies=2/2\n"),
              std::string::npos)
        << r.out;
    std::string journal;
    for (std::size_t i = 0; i < count; ++i) journal += "  journal[" + std::to_string(i) + "]: records=3, end=zero\n";
    EXPECT_TRUE(r.out.ends_with(journal + "journal_common_records: 3\n" + kClean + legacy_scope(version))) << r.out;
  }
}

// The uncertain final commit: one more record on some members, or the block
// the last commit was writing torn on one member. The repair discards it
// under undo sidecars and the pool opens writable at the state before it.
TEST(LegacyCheckTool, UncertainFinalCommitIsRepairedUnderSidecars) {
  struct Case {
    const char* name;
    std::uint32_t version;
    std::size_t members;
    bool torn;  // else the last record exists on member 0 only
  };
  const Case cases[] = {{"v2, an extra record", 2, 2, false},
                        {"v3, an extra record", 3, 3, false},
                        {"v3, a torn last record", 3, 3, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LegacyPool pool(c.version, c.members);
    const Snapshot sound = journal_and_checkpoints(pool.members);
    ASSERT_EQ(pool.run({"create last"}).exit_code, 0);
    if (c.torn) {
      testing::write_bytes(pool.members[1], pool.record(3) + 600, Bytes(64, 0xA5));
    } else {
      for (std::size_t i = 1; i < c.members; ++i) testing::write_bytes(pool.members[i], pool.record(3), Bytes(4096, 0));
    }
    const ProgramResult inspected = check(pool.members);
    EXPECT_EQ(inspected.exit_code, 2) << inspected.err;
    EXPECT_TRUE(inspected.out.ends_with("journal_common_records: 3\n" + interrupted(c.version))) << inspected.out;
    EXPECT_EQ(pool.run({"create refused"}).exit_code, 1);  // read-only until settled

    const ProgramResult repaired = check(repair(pool.members));
    EXPECT_EQ(repaired.exit_code, 0) << repaired.out << repaired.err;
    EXPECT_TRUE(repaired.out.ends_with("repair: discarding the uncertain final operation at journal offset " +
                                       std::to_string(pool.record(3)) +
                                       "\nstatus: REPAIRED\naction: uncertain final operation discarded; normal v" +
                                       std::to_string(c.version) + " open succeeded\n"))
        << repaired.out;
    EXPECT_FALSE(fs::exists(pool.members[0] + ".teskar-check-undo"));
    EXPECT_EQ(journal_and_checkpoints(pool.members).current(), sound.current());
    EXPECT_EQ(pool.dump(), pool.before);
    EXPECT_EQ(pool.run({"create after"}).exit_code, 0);
    EXPECT_EQ(check(pool.members).exit_code, 0);
  }
}

// A repair stopped after its first zeroed target leaves a pending sidecar:
// the library refuses the pool, and the next repair run restores and
// finishes.
TEST(LegacyCheckTool, StoppedRepairIsPendingAndTheNextRunFinishesIt) {
  LegacyPool pool(3, 3);
  ASSERT_EQ(pool.run({"create last"}).exit_code, 0);
  testing::write_bytes(pool.members[2], pool.record(3), Bytes(4096, 0));
  EXPECT_EQ(check(repair(pool.members), {{"TESKAR_CHECK_TEST_EXIT_AFTER_FIRST_ZERO", "1"}}).exit_code, 89);
  const ProgramResult pending = check(pool.members);
  EXPECT_EQ(pending.exit_code, 3);
  EXPECT_NE(pending.out.find("status: PENDING_REPAIR\n"), std::string::npos) << pending.out;
  const ProgramResult refused = pool.run({"dump"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("member has a pending repair sidecar"), std::string::npos) << refused.err;

  const ProgramResult finished = check(repair(pool.members));
  EXPECT_EQ(finished.exit_code, 0) << finished.out << finished.err;
  EXPECT_NE(finished.out.find("recovery: restored 2 original journal record(s) from durable sidecars\n"),
            std::string::npos)
      << finished.out;
  EXPECT_EQ(pool.dump(), pool.before);
}

// A record damaged on one member while the others hold it and go on: the
// pool is refused (its journal has a gap), and the copy repair heals it.
// A member put back from an older copy is behind: nothing is written.
TEST(LegacyCheckTool, DamagedRecordIsHealedFromIntactCopiesAndAStaleMemberIsLeftAlone) {
  LegacyPool pool(3, 3);
  testing::change_bytes(pool.members[1], pool.record(1) + 30, 1, [](Bytes& b) { b[0] ^= 0x10; });
  EXPECT_EQ(pool.run({"dump"}).exit_code, 1);
  const ProgramResult inspected = check(pool.members);
  EXPECT_EQ(inspected.exit_code, 3);
  EXPECT_EQ(inspected.err, corrupt("journal has a gap after record 1") +
                               "action: run --repair-copies to rewrite 1 damaged metadata copies from intact members\n");
  const ProgramResult healed = check(repair_copies(pool.members));
  EXPECT_EQ(healed.exit_code, 0) << healed.out << healed.err;
  EXPECT_NE(healed.out.find("repair: rewrote journal record 1 of member[1] from member[0]\n"), std::string::npos)
      << healed.out;
  EXPECT_TRUE(healed.out.ends_with(kClean + legacy_scope(3))) << healed.out;
  EXPECT_EQ(pool.dump(), pool.before);

  const Snapshot older = journal_and_checkpoints({pool.members[2]});
  ASSERT_EQ(pool.run({"create late", "create later"}).exit_code, 0);
  older.restore();
  const Snapshot stale = journal_and_checkpoints(pool.members);
  const std::string behind = "member[2] is behind: its journal ends at record 3 where the others hold 5";
  const ProgramResult plain = check(pool.members);
  EXPECT_EQ(plain.exit_code, 3);
  EXPECT_NE(plain.out.find("\n" + behind + "\n"), std::string::npos) << plain.out;
  const ProgramResult refused = check(repair_copies(pool.members));
  EXPECT_EQ(refused.err, corrupt("--repair-copies cannot mend this pool: " + behind + "; no changes made"));
  EXPECT_EQ(journal_and_checkpoints(pool.members).current(), stale.current());
}

}  // namespace
}  // namespace teskar
