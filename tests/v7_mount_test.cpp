// Version 7 pools through the programs: formatted with --v7, found by the
// mount's default mode, renames that replace in one operation, and the
// delayed commits of a writeback mount, which keep every fsync'd change and
// lose only whole later ones when the mount is killed.
//
// These tests need /dev/fuse (tests/support/mounted_pool_test.h).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/files/file_io.h"
#include "lib/journal/group_scan.h"
#include "lib/layout/pool_open.h"
#include "tests/support/mounted_pool_test.h"

namespace teskar {
namespace {

namespace fs = std::filesystem;
using testing::MountProcess;
using testing::ProgramResult;

class V7Mount : public testing::MountedPoolTest<> {
 protected:
  std::vector<std::string> format_v7() { return format({.options = {"--v7"}}); }

  static std::unique_ptr<Pool> open_offline(const std::vector<std::string>& images) {
    return open_v7_images(std::vector<fs::path>(images.begin(), images.end()), PoolAccess::ExclusiveReadOnly);
  }

  static std::string content(Pool& pool, const std::string& path) {
    std::string text(pool.files.at(path).size, '\0');
    read_file(pool, path, 0, ByteSpan(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
    return text;
  }

  // The records of member 0's journal (a fresh pool's first epoch).
  static std::vector<GroupRecord> records_of(Pool& pool) {
    return scan_group_journal(*pool.members[0], 0x2000, 32ull << 20, 1).records;
  }

  // The operation codes of every record of member 0's journal, in order.
  static std::vector<std::uint8_t> operation_codes(Pool& pool) {
    std::vector<std::uint8_t> codes;
    for (const GroupRecord& record : records_of(pool)) {
      for (const Bytes& op : record.operations) codes.push_back(op[0]);
    }
    return codes;
  }
};

TEST_F(V7Mount, TheDefaultModeServesItAndARenameReplacesInOneOperation) {
  const auto images = format_v7();
  auto mounted = mount(images);
  const ProgramResult run = sh(
      "mkdir $M/d $M/e $M/full; echo old > $M/d/x; echo new > $M/d/x.tmp; touch $M/full/f;"
      "mv $M/d/x.tmp $M/d/x; cat $M/d/x;"
      "mv -T $M/d $M/e; ls $M;"
      "if mv -T $M/e $M/full 2>/dev/null; then echo replaced a full folder; fi");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "new\ne\nfull\n");
  EXPECT_EQ(mounted->stop(SIGINT), 0) << mounted->err();
  std::vector<std::string> scrub_args = images;
  const ProgramResult scrubbed = testing::run_program(TESKAR_SCRUB_PROGRAM, scrub_args);
  EXPECT_EQ(scrubbed.exit_code, 0) << scrubbed.out << scrubbed.err;

  auto pool = open_offline(images);
  EXPECT_FALSE(pool->incomplete_final_commit);
  EXPECT_EQ(content(*pool, "e/x"), "new\n");
  EXPECT_FALSE(pool->files.contains("e/x.tmp"));
  EXPECT_TRUE(pool->files.contains("full/f"));
  const std::vector<std::uint8_t> codes = operation_codes(*pool);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 8), 2) << "each replacing rename is one operation";
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 4), 0) << "no delete came before a rename";
}

// A rename over a file that a program still reads: the program keeps the
// old bytes, the name shows the new file at once, and the old file's move
// aside and the new one's move in are one record.
TEST_F(V7Mount, ARenameOverAnOpenFileIsOneRecord) {
  const auto images = format_v7();
  auto mounted = mount(images);
  const ProgramResult run = sh(
      "printf old > $M/x; printf new > $M/x.tmp; "
      "python3 -c 'import os,sys; f=open(sys.argv[1]); os.rename(sys.argv[2], sys.argv[1]); "
      "print(f.read(), open(sys.argv[1]).read())' $M/x $M/x.tmp; ls $M");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "old new\nx\n");
  EXPECT_EQ(mounted->stop(SIGINT), 0) << mounted->err();
  EXPECT_EQ(check_status(images), "status: CLEAN");
  auto pool = open_offline(images);
  EXPECT_EQ(content(*pool, "x"), "new");
  const std::vector<GroupRecord> records = records_of(*pool);
  const bool one_record = std::any_of(records.begin(), records.end(), [](const GroupRecord& r) {
    return r.operations.size() == 2 && r.operations[0][0] == 5 && r.operations[1][0] == 5;
  });
  EXPECT_TRUE(one_record) << "the old file's move aside and the new one's move in were not one record";
}

// With writeback, changes are answered before they are committed: a kill
// keeps everything up to the last fsync and loses what came after it, as
// whole operations; the timer and a clean stop commit the rest.
TEST_F(V7Mount, WritebackKeepsEveryFsyncAndLosesOnlyWholeLaterChanges) {
  struct Case {
    const char* name;
    const char* options;
    int signal;
    unsigned wait_seconds;  // before the signal, after the writes
    bool later_kept;
  } cases[] = {
      {"killed", "writeback,commit=3600", SIGKILL, 0, false},
      {"stopped", "writeback,commit=3600", SIGINT, 0, true},
      {"killed after the timer", "writeback,commit=1", SIGKILL, 3, true},
      {"killed, without writeback", "", SIGKILL, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* image : {"m0.img", "m1.img"}) fs::remove(dir / image);
    const auto images = format_v7();
    auto mounted = *c.options == '\0' ? mount(images) : mount(images, {"-o", c.options});
    const ProgramResult run = sh(
        "mkdir $M/kept; printf durable > $M/kept/a; "
        "python3 -c 'import os,sys; fd=os.open(sys.argv[1], os.O_RDONLY); os.fsync(fd)' $M/kept/a;"
        "mkdir $M/later; printf later > $M/later/b; mv $M/kept/a $M/kept/c");
    ASSERT_EQ(run.exit_code, 0) << run.err;
    if (c.wait_seconds != 0) ::sleep(c.wait_seconds);
    mounted->stop(c.signal);

    EXPECT_EQ(check_status(images), "status: CLEAN");
    auto pool = open_offline(images);
    EXPECT_FALSE(pool->incomplete_final_commit);
    EXPECT_EQ(pool->files.contains("later/b"), c.later_kept);
    EXPECT_EQ(pool->files.contains("kept/c"), c.later_kept);
    EXPECT_EQ(content(*pool, c.later_kept ? "kept/c" : "kept/a"), "durable");
  }
}

// Eight programs creating files at once in the default mode, each in a
// folder of its own (the kernel lets one create at a time into a folder):
// each request is answered once durable, and requests that arrive during a
// commit share the next one, so the journal holds fewer records than changes.
TEST_F(V7Mount, ConcurrentCreatorsShareCommits) {
  const auto images = format_v7();
  auto mounted = mount(images);
  const ProgramResult run = sh(
      "for p in 1 2 3 4 5 6 7 8; do mkdir $M/p$p; done;"
      "for p in 1 2 3 4 5 6 7 8; do (for i in $(seq 30); do echo $i > $M/p$p/$i; done) & done; wait; "
      "ls $M/* | grep -c '^[0-9]'");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "240\n");
  EXPECT_EQ(mounted->stop(SIGINT), 0) << mounted->err();
  auto pool = open_offline(images);
  const std::vector<GroupRecord> records = records_of(*pool);
  std::size_t operations = 0;
  for (const GroupRecord& record : records) operations += record.operations.size();
  EXPECT_GE(operations, 488u);  // the folders, and a create and a write per file
  EXPECT_LT(records.size() * 4, operations * 3) << "records: " << records.size();
}

TEST_F(V7Mount, ModesAndOptionsOfOtherVersionsRefuseItByName) {
  const auto images = format_v7();
  std::vector<std::string> args{"--images-v6", "P:"};
  args.insert(args.end(), images.begin(), images.end());
  const ProgramResult refused = run_in_drives(TESKAR_MOUNT_PROGRAM, args);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("the members are v7 images, not v6"), std::string::npos) << refused.err;

  for (const char* option : {"commit=0", "commit=x", "commit=86401", "commit"}) {
    std::vector<std::string> with_option{"-o", option, "P:"};
    with_option.insert(with_option.end(), images.begin(), images.end());
    EXPECT_EQ(run_in_drives(TESKAR_MOUNT_PROGRAM, with_option).exit_code, 2) << option;
  }
}

}  // namespace
}  // namespace teskar
