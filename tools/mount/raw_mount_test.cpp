/*
 * Tests raw request parsing. The first two tests call the parser directly on argument tables; the
 * last runs the whole command through run_with and compares exit codes and error text.
 */
#include "tools/mount/raw_mount.h"

#include <gtest/gtest.h>

#include "tools/mount/testing/command_line.h"

namespace teskar::mount {
namespace {

using testing::Args;
using testing::concat;
using testing::RunResult;
using testing::run_with;

// Triple k is "pathk", "diskk", "partk", so a test can tell which argument landed in which member
// field.
Args triples(std::size_t count) {
  Args args;
  for (std::size_t k = 0; k < count; ++k) {
    const std::string n = std::to_string(k);
    args.insert(args.end(), {"path" + n, "disk" + n, "part" + n});
  }
  return args;
}

// Accepted counts, one past each end, a stray argument, and option spelling and place. Each
// refused case must give no request at all.
TEST(RawMount, OptionsAndTheirArgumentCounts) {
  const struct {
    Args args;
    std::optional<RawMode> mode;
    std::size_t members;
  } cases[] = {
      {concat({"--raw-v3", "V:"}, triples(2)), RawMode::V3, 2},
      {concat({"--raw-v3", "V:"}, triples(16)), RawMode::V3, 16},
      {concat({"--raw-v3", "V:"}, triples(1)), std::nullopt, 0},
      {concat({"--raw-v3", "V:"}, triples(17)), std::nullopt, 0},
      {concat(concat({"--raw-v3", "V:"}, triples(2)), {"one"}), std::nullopt, 0},  // seven after the drive
      {{"--raw", "p0", "d0", "p1", "d1", "V:"}, RawMode::V2, 2},
      {{"--raw", "p0", "d0", "p1", "V:"}, std::nullopt, 0},
      {{"--raw", "p0", "d0", "p1", "d1", "p2", "V:"}, std::nullopt, 0},
      {concat({"--RAW-V3", "V:"}, triples(2)), std::nullopt, 0},
      {concat({"V:", "--raw-v3"}, triples(2)), std::nullopt, 0},
  };
  // ASSERT stops at the first case whose presence differs, so the checks inside never read an
  // empty optional.
  for (const auto& c : cases) {
    const auto request = parse_raw_mount_request(c.args);
    ASSERT_EQ(request.has_value(), c.mode.has_value()) << ::testing::PrintToString(c.args);
    if (request) {
      EXPECT_EQ(request->mode, *c.mode);
      EXPECT_EQ(request->members.size(), c.members);
    }
  }
}

// V2 pairs carry no partition GUID, so it stays empty, and its drive is the last argument, not the
// second.
TEST(RawMount, FieldsFillInTheOrderGiven) {
  const auto v3 = parse_raw_mount_request(concat({"--raw-v3", "W:"}, triples(2)));
  ASSERT_TRUE(v3.has_value());
  EXPECT_EQ(v3->drive, "W:");
  EXPECT_EQ(v3->members[1].volume_path, "path1");
  EXPECT_EQ(v3->members[1].expected_disk_guid, "disk1");
  EXPECT_EQ(v3->members[1].expected_partition_guid, "part1");
  const auto v2 = parse_raw_mount_request({"--raw", "p0", "d0", "p1", "d1", "V:"});
  ASSERT_TRUE(v2.has_value());
  EXPECT_EQ(v2->drive, "V:");
  EXPECT_EQ(v2->members[0].volume_path, "p0");
  EXPECT_EQ(v2->members[1].expected_disk_guid, "d1");
  EXPECT_EQ(v2->members[1].expected_partition_guid, "");
}

// Each system names its partitions by GUID in its own way.
#ifdef _WIN32
constexpr const char* kNotExact = "raw member must be an exact volume GUID path, not a drive letter or disk path";
#else
// The refusal the command prints when a member names a drive letter or disk path instead of a
// partition.
constexpr const char* kNotExact = "raw member must be an exact /dev/disk/by-partuuid/ path, not a drive letter or disk path";
#endif

// Wrong counts fall through to the usage text with code 2. "--raw V: b c d e" parses but takes "e"
// as the drive, so the drive message follows. A drive letter as a member parses, and opening then
// refuses it with code 1.
TEST(RawMount, CommandLineOutcomes) {
  const std::string& usage = testing::kUsage;
  const std::string& drive_message = testing::kDriveMessage;
  const struct {
    const char* what;
    Args args;
    int code;
    std::string err;
  } cases[] = {
      {"--raw with three member arguments", {"--raw", "a", "b", "c", "V:"}, 2, usage},
      {"--raw-v3 with seven arguments after the drive", concat(concat({"--raw-v3", "V:"}, triples(2)), {"x"}), 2,
       usage},
      {"--raw takes the last argument as the drive", {"--raw", "V:", "b", "c", "d", "e"}, 2, drive_message},
      {"a drive letter as a member", {"--raw-v3", "V:", "W:", "d", "p", "X:", "d", "p"}, 1,
       std::string("teskar-mount: ") + kNotExact + "\n"},
  };
  // Each case runs the full command with both streams captured, and `what` names a failing case.
  for (const auto& c : cases) {
    const RunResult r = run_with(c.args);
    EXPECT_EQ(r.code, c.code) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
  }
}

}  // namespace
}  // namespace teskar::mount
