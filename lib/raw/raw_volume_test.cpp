/*
 * Exercises RawVolume on real loop disks whose layouts are built with sgdisk arguments. A table of
 * refusal cases checks each error and that the disk image is left byte for byte as it was. Further
 * tests check acceptance, exclusive holding, the smallest guarded size, the system-disk check
 * through substitute mount tables, and reads and writes across buffer and sector edges. Each test
 * builds its own LoopDisks, and SetUp calls TESKAR_REQUIRE_LOOP_DISKS before any disk is made.
 * Cases needing swap or a mount get a Held handle whose release undoes it.
 */
#include "lib/raw/raw_volume.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <numeric>
#include <random>

#include "platform/base/system_error.h"
#include "tests/support/loop_disks.h"
#include "tests/support/thrown_error.h"

namespace teskar {
namespace {

using testing::error_of;
using testing::LoopDisk;
using testing::LoopDisks;
using testing::run_tool;
using testing::ThrownError;

// A fixed GUID used wherever a GUID must differ from those of the disk under test.
constexpr const char* other_guid = "01234567-89AB-CDEF-0123-456789ABCDEF";
// sgdisk arguments for a single partition, numbered 1, from 1 MiB and 40 MiB long; the accepting
// tests use it as a basic-data partition.
const std::vector<std::string> one_basic_partition = {"-n", "1:1M:+40M", "-t", "1:0700"};

// A member that names both the disk and the partition GUID; v2_member leaves the partition GUID
// empty.
RawMemberSpecification v3_member(const LoopDisk& disk, int index = 0) {
  return {disk.partitions.at(index).by_partuuid(), disk.guid, disk.partitions.at(index).guid};
}

RawMemberSpecification v2_member(const LoopDisk& disk, int index = 0) {
  return {disk.partitions.at(index).by_partuuid(), disk.guid, ""};
}

std::vector<char> file_bytes(const std::filesystem::path& file) {
  // Reads the whole disk image, so a refusal can be checked to have changed none of it.
  std::vector<char> bytes(std::filesystem::file_size(file));
  std::ifstream(file, std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

ThrownError unsupported(const std::string& message) { return {ErrorCode::Unsupported, message}; }
ThrownError system_failure(const std::string& message, int error) {
  // Appends the system error text the same way a failed system status does, so the expected error
  // compares equal.
  return {ErrorCode::IoFailure, message + platform::system_error_suffix(error)};
}

// Something a refusal case sets up beside its disk and undoes afterwards.
using Held = std::shared_ptr<void>;

Held undo_with(std::function<void()> undo) {
  // A shared_ptr holding null still calls its deleter when the last copy is destroyed, which runs
  // the undo action. A default Held() runs nothing.
  return Held(nullptr, [undo = std::move(undo)](void*) { undo(); });
}

Held swap_on(const std::string& node) {
  run_tool("mkswap", {node});
  run_tool("swapon", {node});
  return undo_with([node] { testing::run_program(testing::system_tool("swapoff"), {node}); });
}

Held mounted(const std::string& node, const std::filesystem::path& folder) {
  // Lazy initialisation is turned off so mkfs writes the tables itself rather than leaving the
  // work for later.
  run_tool("mkfs.ext4", {"-q", "-E", "lazy_itable_init=0,lazy_journal_init=0", node});
  std::filesystem::create_directories(folder);
  run_tool("mount", {node, folder.string()});
  return undo_with([folder] { testing::run_program(testing::system_tool("umount"), {folder.string()}); });
}

// A GUID no other disk of a parallel test carries.
std::string fresh_guid() {
  std::random_device random;
  // 36 GUID characters and the terminating null.
  char text[37];
  // The groups are 8, 4, 4, 4 and 12 hex digits. The last group joins a 16-bit and a 32-bit value,
  // and each random() call yields one unsigned int.
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%04X-%04X%08X", random(), random() & 0xFFFF, random() & 0xFFFF,
                random() & 0xFFFF, random() & 0xFFFF, random());
  return text;
}

struct RefusalCase {
  const char* what;
  std::vector<std::string> layout;
  std::vector<std::vector<std::string>> afterwards;
  std::function<RawMemberSpecification(const LoopDisk&)> member;
  ThrownError expected;
  std::function<Held(LoopDisk&, LoopDisks&)> hold = nullptr;
  // A mounted file system changes the image by itself, so such a case skips the byte comparison.
  bool writes_itself = false;  // the held state writes to the disk (a mounted file system)
};

std::vector<RefusalCase> refusal_cases() {
  const auto path_refused = unsupported(
      "raw member must be an exact /dev/disk/by-partuuid/ path, not a drive letter or disk path");
  const auto with_path = [](std::function<std::string(const LoopDisk&)> path) {
    return [path](const LoopDisk& d) { return RawMemberSpecification{path(d), d.guid, d.partitions[0].guid}; };
  };
  // The moved case creates and recreates its partition with this GUID, so it is still found by
  // path while its place changes.
  const std::string moved = fresh_guid();
  const std::vector<std::string> two_basic = {"-n", "1:1M:+30M", "-t", "1:0700", "-n", "2:0:+30M", "-t", "2:0700"};
  return {
      {"partition node instead of the path", one_basic_partition, {},
       with_path([](const LoopDisk& d) { return d.partitions[0].node; }), path_refused},
      {"disk node instead of the path", one_basic_partition, {},
       with_path([](const LoopDisk& d) { return d.node; }), path_refused},
      {"drive letter", one_basic_partition, {}, with_path([](const LoopDisk&) { return std::string("V:"); }),
       path_refused},
      {"prefix in other letter case", one_basic_partition, {},
       with_path([](const LoopDisk& d) { return "/dev/disk/by-PARTUUID/" + d.partitions[0].guid; }), path_refused},
      {"GUID in braces inside the path", one_basic_partition, {},
       with_path([](const LoopDisk& d) { return "/dev/disk/by-partuuid/{" + d.partitions[0].guid + "}"; }),
       path_refused},
      {"expected disk GUID of 35 digits", one_basic_partition, {},
       [](const LoopDisk& d) { return RawMemberSpecification{d.partitions[0].by_partuuid(), d.guid.substr(1), ""}; },
       unsupported("invalid GUID")},
      {"no partition carries the GUID", one_basic_partition, {},
       [](const LoopDisk& d) {
         // No partition carries this GUID, so the lookup fails with ENOENT before anything is
         // opened.
         return RawMemberSpecification{std::string("/dev/disk/by-partuuid/") + other_guid, d.guid, ""};
       },
       system_failure("cannot open raw member volume (run as root and check the volume path)", ENOENT)},
      {"partition of another type", {"-n", "1:1M:+40M", "-t", "1:8300"}, {}, [](auto& d) { return v3_member(d); },
       unsupported("raw member must be a GPT basic-data partition")},
      {"disk with an MBR (its partitions carry no GPT GUID)", one_basic_partition, {{"-m", "1"}},
       [](auto& d) { return v3_member(d); },
       system_failure("cannot open raw member volume (run as root and check the volume path)", ENOENT)},
      {"partition start not 4096-byte aligned", {"-a", "1", "-n", "1:2049:+40M", "-t", "1:0700"}, {},
       [](auto& d) { return v3_member(d); }, unsupported("raw member partition start must be 4096-byte aligned")},
      {"disk with an EFI system partition", {"-n", "1:1M:+40M", "-t", "1:0700", "-n", "2:0:+8M", "-t", "2:ef00"}, {},
       [](auto& d) { return v3_member(d); }, unsupported("raw member disk contains an EFI system partition")},
      {"wrong expected disk GUID", one_basic_partition, {},
       [](const LoopDisk& d) { return RawMemberSpecification{d.partitions[0].by_partuuid(), other_guid, ""}; },
       unsupported("underlying GPT disk GUID differs from the expected disk")},
      {"wrong expected partition GUID", one_basic_partition, {},
       [](const LoopDisk& d) { return RawMemberSpecification{d.partitions[0].by_partuuid(), d.guid, other_guid}; },
       unsupported("raw member GPT partition GUID differs from the expected partition")},
      {"v2 member beside another basic-data partition", two_basic, {}, [](auto& d) { return v2_member(d); },
       unsupported("v2 raw member must be the disk's sole basic-data partition")},
      {"partition of exactly 16 MiB", {"-n", "1:1M:+16M", "-t", "1:0700"}, {}, [](auto& d) { return v3_member(d); },
       unsupported("raw member length must match its GPT partition and leave a 16 MiB tail guard")},
      {"partition with a file system mounted", one_basic_partition, {}, [](auto& d) { return v3_member(d); },
       system_failure("cannot exclusively lock raw member volume", EBUSY),
       [](LoopDisk& d, LoopDisks& disks) { return mounted(d.partitions[0].node, disks.folder() / "mnt"); }, true},
      {"kernel's table older than the disk's: the partition moved since it was read",
       {"-n", "1:1M:+40M", "-t", "1:0700", "-u", "1:" + moved}, {}, [](auto& d) { return v3_member(d); },
       unsupported("raw volume extent differs from its GPT partition"),
       [moved](LoopDisk& d, LoopDisks&) {
         // sgdisk rewrites the image file, not the loop device. The table on disk then puts the
         // partition at 2 MiB while the kernel still sees it at 1 MiB, and Held() has nothing to
         // undo.
         run_tool("sgdisk", {"-d", "1", "-n", "1:2M:+40M", "-t", "1:0700", "-u", "1:" + moved, d.image.string()});
         return Held();
       }},
      {"disk with active swap on a sibling partition",
       {"-n", "1:1M:+40M", "-t", "1:0700", "-n", "2:0:+8M", "-t", "2:8200"}, {}, [](auto& d) { return v3_member(d); },
       unsupported("raw member is on a swap disk"),
       [](LoopDisk& d, LoopDisks&) { return swap_on(d.partitions[1].node); }},
  };
}

class RawVolumeTest : public ::testing::Test {
 protected:
  void SetUp() override { TESKAR_REQUIRE_LOOP_DISKS(); }
};

// Each refusal names what is wrong and leaves every byte of the disk as it was.
TEST_F(RawVolumeTest, RefusalsOfRealDisks) {
  // Each case gets its own LoopDisks, so one case's disk, swap or mount ends before the next
  // begins.
  for (const RefusalCase& c : refusal_cases()) {
    SCOPED_TRACE(c.what);
    LoopDisks disks;
    LoopDisk& disk = disks.add(64, c.layout, c.afterwards);
    // The hold runs before the snapshot, so writes made by mkswap or mkfs are already part of the
    // expected image.
    const Held held = c.hold ? c.hold(disk, disks) : nullptr;
    const std::vector<char> before = c.writes_itself ? std::vector<char>{} : file_bytes(disk.image);
    // Construction is expected to throw, and error_of compares the thrown error with the expected
    // code and message.
    EXPECT_EQ(error_of([&] { RawVolume volume(c.member(disk)); }), c.expected);
    if (!c.writes_itself) {
      EXPECT_TRUE(file_bytes(disk.image) == before);
    }
  }
}

TEST_F(RawVolumeTest, AcceptsTheExactPathWithOneTrailingSlash) {
  LoopDisks disks;
  LoopDisk& disk = disks.add(64, one_basic_partition);
  RawMemberSpecification member = v3_member(disk);
  member.volume_path += "/";
  {
    RawVolume volume(member);
    // A 40 MiB partition minus the 16 MiB guard gives 24 MiB.
    EXPECT_EQ(volume.size(), (40u << 20) - raw_tail_guard);
    EXPECT_EQ(volume.partition_offset(), 1u << 20);
    EXPECT_EQ(volume.partition_length(), 40u << 20);
    EXPECT_EQ(volume.disk_guid(), disk.guid);
    EXPECT_EQ(volume.partition_guid(), disk.partitions[0].guid);
    EXPECT_EQ(volume.name(), disk.partitions[0].by_partuuid());
  }
  // Closing released the partition; the same one opens again as a v2
  // member, its disk GUID given in lower case.
  for (char& ch : member.expected_disk_guid) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  member.expected_partition_guid.clear();
  RawVolume again(member);
  EXPECT_EQ(again.disk_guid(), disk.guid);
}

TEST_F(RawVolumeTest, PartitionHeldByOneMemberIsRefusedToAnother) {
  LoopDisks disks;
  LoopDisk& disk = disks.add(64, one_basic_partition);
  // first holds the exclusive lock for the whole test, so a second member of the same partition
  // fails with EBUSY.
  RawVolume first(v3_member(disk));
  EXPECT_EQ(error_of([&] { RawVolume second(v2_member(disk)); }),
            system_failure("cannot exclusively lock raw member volume", EBUSY));
}

TEST_F(RawVolumeTest, GuardedPartitionOf16MiBAndOneSector) {
  LoopDisks disks;
  // 16388K is 16 MiB plus 4 KiB, leaving a member of exactly one sector once the guard is taken.
  LoopDisk& disk = disks.add(64, {"-n", "1:1M:+16388K", "-t", "1:0700"});
  RawVolume volume(v2_member(disk));
  EXPECT_EQ(volume.size(), 4096u);
}

std::string device_number_of(const LoopDisk& disk) {
  // The sysfs dev file holds the disk's major:minor number, which is the form mountinfo uses in
  // its third field.
  std::ifstream in("/sys/class/block/" + disk.node.substr(disk.node.rfind('/') + 1) + "/dev");
  std::string number;
  in >> number;
  return number;
}

TEST_F(RawVolumeTest, SystemDiskFromTheMountTable) {
  LoopDisks disks;
  LoopDisk& disk = disks.add(64, one_basic_partition);
  const LoopDisk& other = disks.add(64, {});
  // A mountinfo line holds the mount id, parent id, major:minor, root, mount point, options, the
  // "-" separator, file system type, source and super options.
  const std::string root_elsewhere = "20 1 " + device_number_of(other) + " / / rw - ext4 " + other.node + " rw\n";
  const std::string member_disk = device_number_of(disk) + " / ";
  const struct {
    const char* what;
    std::string table;
    std::optional<ThrownError> expected;  // nothing: the member opens
  } cases[] = {
      {"root file system on the member's disk", "20 1 " + member_disk + "/ rw - ext4 " + disk.node + " rw\n",
       unsupported("raw member is on the system boot disk")},
      {"/usr on the member's disk", root_elsewhere + "21 20 " + member_disk + "/usr rw - ext4 " + disk.node + " rw\n",
       unsupported("raw member is on the system boot disk")},
      {"/home on the member's disk", root_elsewhere + "21 20 " + member_disk + "/home rw - ext4 x rw\n",
       std::nullopt},
      {"root on a file system without a block device", "20 1 0:40 / / rw - tmpfs tmpfs rw\n",
       system_failure("cannot resolve protected system volume", ENODEV)},
      {"no root file system", "21 1 0:40 / /tmp rw - tmpfs tmpfs rw\n",
       system_failure("cannot locate system volume", ENOENT)},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same file, and only the mount table is replaced in the records;
    // sysfs, /dev and the swap table stay the real ones.
    const std::filesystem::path table = disks.folder() / "mountinfo";
    std::ofstream(table) << c.table;
    RawSystemRecords records;
    records.mountinfo = table;
    EXPECT_EQ(error_of([&] { RawVolume volume(v3_member(disk), records); }), c.expected) << c.what;
  }
}

// A member whose partition holds 3 MiB after the guard: transfers cross the
// 1 MiB buffer and sector edges.
class RawVolumeIoTest : public RawVolumeTest {
 protected:
  void SetUp() override {
    RawVolumeTest::SetUp();
    // If the base SetUp skipped the test, no disk is built and no volume is opened.
    if (IsSkipped() || HasFatalFailure()) return;
    // 19 MiB minus the 16 MiB guard leaves 3 MiB, the length of the pattern, so the whole member
    // is written at once.
    disk = &disks.add(64, {"-n", "1:1M:+19M", "-t", "1:0700"});
    volume = std::make_unique<RawVolume>(v3_member(*disk));
    pattern.resize(3 << 20);
    // Bytes vary within a sector and with the sector index, so a sector landing in the wrong place
    // reads differently.
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
  }

  LoopDisks disks;
  LoopDisk* disk = nullptr;
  std::unique_ptr<RawVolume> volume;
  std::vector<std::uint8_t> pattern;
};

TEST_F(RawVolumeIoTest, ReadsAnyRangeOfWhatWasWritten) {
  ASSERT_EQ(volume->size(), pattern.size());
  volume->write(0, pattern.data(), pattern.size());
  volume->flush();
  const struct {
    std::uint64_t offset, length;
  } ranges[] = {{4095, 10}, {0, 1}, {4095, (2 << 20) + 10}, {(1 << 20) - 3, 6}, {(3 << 20) - 1, 1}, {100, 0}};
  for (const auto& r : ranges) {
    std::vector<std::uint8_t> out(r.length);
    volume->read(r.offset, out.data(), r.length);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), pattern.begin() + static_cast<std::ptrdiff_t>(r.offset)))
        << r.offset << "+" << r.length;
  }
}

TEST_F(RawVolumeIoTest, WritesLandAtTheirPartitionOffsetAndSpareTheGuard) {
  volume->write(4096, pattern.data(), 8192);
  volume->flush();
  volume.reset();
  const std::vector<char> image = file_bytes(disk->image);
  const std::size_t partition = 1 << 20;
  EXPECT_TRUE(std::equal(pattern.begin(), pattern.begin() + 8192, image.begin() + partition + 4096,
                         [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }));
  // The guard starts 3 MiB into the partition. It is expected to hold zeros, as nothing in this
  // test writes there.
  const auto guard_begin = image.begin() + partition + (3 << 20);
  EXPECT_TRUE(std::all_of(guard_begin, guard_begin + raw_tail_guard, [](char b) { return b == 0; }));
}

TEST_F(RawVolumeIoTest, OutOfRangeAndUnalignedTransfersAreRefused) {
  const std::uint64_t end = volume->size();
  std::vector<std::uint8_t> buffer(2 * 4096);
  const struct {
    const char* what;
    std::function<void()> call;
    ThrownError expected;
  } cases[] = {
      {"10-byte write", [&] { volume->write(0, buffer.data(), 10); },
       unsupported("raw writes require 4096-byte aligned offsets and lengths")},
      {"write at an unaligned offset", [&] { volume->write(1, buffer.data(), 4096); },
       unsupported("raw writes require 4096-byte aligned offsets and lengths")},
      {"write ending one byte past the member", [&] { volume->write(end - 4095, buffer.data(), 4096); },
       unsupported("raw write exceeds member length")},
      {"aligned write ending one sector past the member", [&] { volume->write(end - 4096, buffer.data(), 8192); },
       unsupported("raw write exceeds member length")},
      {"write starting past the member", [&] { volume->write(end + 4096, buffer.data(), 0); },
       unsupported("raw write exceeds member length")},
      {"read ending one byte past the member", [&] { volume->read(end - 9, buffer.data(), 10); },
       unsupported("raw read exceeds member length")},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.call), c.expected) << c.what;
  // The boundary cases that must pass: a zero-length read at the end, and a write of the last
  // whole sector.
  volume->read(end, buffer.data(), 0);
  volume->write(end - 4096, buffer.data(), 4096);
}

}  // namespace
}  // namespace teskar
