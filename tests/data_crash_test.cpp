// Crash consistency of file data: a rewrite cut off at any traced write or
// flush leaves every chunk wholly old or wholly new, chunks complete in
// order, and every referenced block verifies.

#include <gtest/gtest.h>

#include "lib/files/file_io.h"
#include "lib/files/queries.h"
#include "lib/files/scrub.h"
#include "lib/layout/pool.h"
#include "lib/layout/pool_open.h"
#include "tests/driver/pattern.h"
#include "tests/support/crash_harness.h"

namespace teskar {
namespace {

// 1 << 20 is 1048576, so 10 * MiB is 10485760, the length the setup and workload scripts write.
constexpr std::uint64_t MiB = 1 << 20;

// Converts the member path strings to the path range the v6 opener takes and opens the pool
// read-write, as the crashed driver left it.
std::unique_ptr<Pool> open_members(const std::vector<std::string>& members) {
  return open_v6_images({members.begin(), members.end()}, PoolAccess::ReadWrite);
}

// Every referenced block verifies. A pool whose members disagree on the
// final commit is refused by scrub; its reads above verified what it serves.
void expect_scrub_clean(Pool& pool) {
  if (!pool.incomplete_final_commit) {
    EXPECT_EQ(scrub_pool(pool, {}), 0u);
  }
}

// Sizes the buffer from the file's recorded size and fills it from offset 0, so a file whose size
// survived but whose data did not still shows as a mismatch rather than a short read.
Bytes read_whole(Pool& pool, const std::string& path) {
  Bytes content(file_info(pool, path).size);
  read_file(pool, path, 0, content);
  return content;
}

// Whether content[from, to) equals expected[from, to).
bool same_range(const Bytes& content, const Bytes& expected, std::uint64_t from, std::uint64_t to) {
  // Requires from <= to <= the size of both buffers; the chunk test asserts the 10 MiB size before
  // calling this.
  return std::equal(content.begin() + static_cast<std::ptrdiff_t>(from), content.begin() + static_cast<std::ptrdiff_t>(to),
                    expected.begin() + static_cast<std::ptrdiff_t>(from));
}

TEST(DataCrash, TenMebibyteRewriteKeepsWholeChunksInOrder) {
  const Bytes old_data = testing::pattern_bytes(1, 0, 10 * MiB);
  const Bytes new_data = testing::pattern_bytes(2, 0, 10 * MiB);
  // Chunks are [0, 4 MiB), [4 MiB, 8 MiB) and [8 MiB, 10 MiB); the last one is only 2 MiB.
  const std::uint64_t chunk_ends[] = {4 * MiB, 8 * MiB, 10 * MiB};
  // Setup creates f and fills it with seed 1 (old_data); the workload cut off at each point
  // rewrites all of it with seed 2 (new_data).
  testing::crash_workload_at_every_point(
      {}, {"create f", "write f 0 10485760 1"}, {"write f 0 10485760 2"},
      [&](const std::vector<std::string>& members, std::size_t) {
        const auto pool = open_members(members);
        const Bytes content = read_whole(*pool, "f");
        ASSERT_EQ(content.size(), 10 * MiB);
        // Stays true only while every chunk so far is new: old, new, old fails the order check at
        // the second chunk, while new, new, old passes.
        bool still_new = true;
        std::uint64_t start = 0;
        for (std::uint64_t end : chunk_ends) {
          const bool is_new = same_range(content, new_data, start, end);
          EXPECT_TRUE(is_new || same_range(content, old_data, start, end)) << "chunk ending at " << end;
          EXPECT_TRUE(still_new || !is_new) << "chunk ending at " << end << " is new after an old one";
          still_new = still_new && is_new;
          start = end;
        }
        expect_scrub_clean(*pool);
      });
}

TEST(DataCrash, SmallOverwriteInsideABlockIsAllOrNothing) {
  const Bytes old_data = testing::pattern_bytes(1, 0, 3 * 4096);
  // The patch is generated at offset 5000, as the driver's write generates it, so new_data matches
  // what "write f 5000 100 2" stores; bytes 5000 to 5099 lie inside the second 4096-byte block.
  Bytes new_data = old_data;
  const Bytes patch = testing::pattern_bytes(2, 5000, 100);
  std::copy(patch.begin(), patch.end(), new_data.begin() + 5000);
  testing::crash_workload_at_every_point(
      {}, {"create f", "write f 0 12288 1"}, {"write f 5000 100 2"},
      [&](const std::vector<std::string>& members, std::size_t completed) {
        const auto pool = open_members(members);
        const Bytes content = read_whole(*pool, "f");
        EXPECT_TRUE(content == old_data || content == new_data);
        // Once the one workload operation is counted as completed, only the new content is
        // acceptable.
        if (completed == 1) {
          EXPECT_EQ(content, new_data);
        }
        expect_scrub_clean(*pool);
      });
}

TEST(DataCrash, TornChecksumPageLeavesTheCommittedData) {
  testing::TempDir dir;
  const auto members = testing::format_crash_pool(dir / "pool", {});
  const auto setup = testing::write_script(dir / "setup.txt", {"create f", "write f 0 8192 1"});
  ASSERT_EQ(testing::run_driver(6, setup, members).exit_code, 0);
  const auto script = testing::write_script(dir / "tear.txt", {"write f 0 8192 2"});
  const testing::ProgramResult torn =
      testing::run_driver(6, script, members, {{"TESKAR_TEST_V6_TEAR_CHECKSUM_PAGE", "1"}});
  EXPECT_EQ(torn.exit_code, 87) << torn.err;
  const auto pool = open_members(members);
  // After the torn rewrite the file must still read as the seed 1 data committed by setup.
  EXPECT_EQ(read_whole(*pool, "f"), testing::pattern_bytes(1, 0, 8192));
  EXPECT_EQ(scrub_pool(*pool, {}), 0u);
}

}  // namespace
}  // namespace teskar
