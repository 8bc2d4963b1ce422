/*
 * Tests read_gpt against disk images held in memory. A test builds a GptImage, adds entries, seals
 * the header so both CRC-32s match, and may then damage bytes; a damage that edits header fields
 * re-fixes the header CRC so that only the damage under test is wrong. The reader callback copies
 * from the image and returns fewer bytes past its end. The cases cover two sector sizes, damage
 * that must give no layout and no error, a disk too short for a header, and a failing read whose
 * error must come back.
 */
#include "platform/disks/gpt.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <functional>

namespace teskar::platform {
namespace {

// A disk image in memory with a primary GPT written the way partitioning
// tools write it, and named ways to damage it afterwards.
class GptImage {
 public:
  // The bytes start zeroed, so every slot never written has an all-zero type GUID and counts as
  // unused.
  GptImage(std::uint32_t sector, std::uint64_t sectors) : sector_(sector), bytes_(sector * sectors) {}

  void add_entry(std::uint32_t slot, std::uint8_t type_tag, std::uint8_t unique_tag, std::uint64_t first,
                 std::uint64_t last) {
    // Entries are 128 bytes each from the start of the array, so slot 0 becomes partition number
    // 1; the GUIDs are one repeated tag byte so tests can compare them with filled(tag).
    std::uint8_t* entry = entries() + std::size_t{slot} * entry_size;
    std::memset(entry, type_tag, 16);
    std::memset(entry + 16, unique_tag, 16);
    // First and last LBA are both inclusive, at entry offsets 32 and 40.
    store(entry + 32, first);
    store(entry + 40, last);
  }

  // Writes the header for the entries added so far, with both CRC-32s right.
  void seal() {
    std::uint8_t* h = header();
    std::memcpy(h, "EFI PART", 8);
    // Field offsets: revision at 8, header size 92 at 12, own LBA 1 at 24, disk GUID at 56, array
    // LBA 2 at 72, entry count at 80, entry size at 84, array CRC at 88.
    store(h + 8, std::uint32_t{0x00010000});
    store(h + 12, std::uint32_t{92});
    store(h + 24, std::uint64_t{1});
    std::memset(h + 56, 0xD1, 16);
    store(h + 72, std::uint64_t{2});
    store(h + 80, entry_count);
    store(h + 84, entry_size);
    // 128 entries of 128 bytes make a 16 KiB array: LBAs 2 to 33 with 512-byte sectors, 2 to 5
    // with 4096-byte ones.
    store(h + 88, crc(entries(), entry_count * entry_size));
    // The header CRC comes last because the bytes it covers include the array CRC just stored.
    fix_header_crc();
  }

  void fix_header_crc() {
    // The header CRC covers the 92 header bytes with its own field taken as zero, so the field is
    // cleared before computing.
    store(header() + 16, std::uint32_t{0});
    store(header() + 16, crc(header(), 92));
  }

  std::uint8_t* header() { return bytes_.data() + sector_; }
  std::uint8_t* entries() { return bytes_.data() + 2 * sector_; }
  std::uint32_t sector() const { return sector_; }
  std::uint64_t length() const { return bytes_.size(); }

  DiskReader reader() const {
    // The lambda holds `this`, so the image must outlive every call of the reader; a read starting
    // at or past the end returns a Transfer with nothing copied.
    return [this](std::uint64_t offset, std::span<std::uint8_t> out) {
      Transfer t;
      if (offset >= bytes_.size()) return t;
      t.done = std::min<std::uint64_t>(out.size(), bytes_.size() - offset);
      std::memcpy(out.data(), bytes_.data() + offset, t.done);
      return t;
    };
  }

  template <typename T>
  static void store(std::uint8_t* at, T value) {
    // Little-endian: byte i takes bits 8i to 8i+7, so 92 becomes 5C 00 00 00.
    for (std::size_t i = 0; i < sizeof(T); ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
  }

  static constexpr std::uint32_t entry_count = 128;
  static constexpr std::uint32_t entry_size = 128;

 private:
  static std::uint32_t crc(const std::uint8_t* data, std::size_t length) {
    // The initial value from crc32(0, Z_NULL, 0) gives plain CRC-32 over the bytes.
    return static_cast<std::uint32_t>(::crc32(::crc32(0L, Z_NULL, 0), data, static_cast<uInt>(length)));
  }

  std::uint32_t sector_;
  std::vector<std::uint8_t> bytes_;
};

GuidBytes filled(std::uint8_t tag) {
  GuidBytes g;
  g.fill(tag);
  return g;
}

GptImage two_partition_disk(std::uint32_t sector) {
  // 4096 sectors, so the last usable LBA is 4095.
  GptImage image(sector, 4096);
  // LBAs 256 to 1279 are 1024 sectors, 131072 bytes at 128-byte... at 512-byte sectors, 524288
  // bytes.
  image.add_entry(0, 0xA1, 0x11, 256, 1279);
  // Slot 3 is reported as number 4; LBAs 1280 to 4000 are 2721 sectors.
  image.add_entry(3, 0xA2, 0x22, 1280, 4000);  // slots between stay unused
  image.seal();
  return image;
}

TEST(Gpt, ReadsDiskGuidAndUsedEntriesInBytes) {
  for (const std::uint32_t sector : {512u, 4096u}) {
    const GptImage image = two_partition_disk(sector);
    const GptRead read = read_gpt(image.reader(), sector, image.length());
    ASSERT_EQ(read.error, 0);
    ASSERT_TRUE(read.layout.has_value()) << sector;
    EXPECT_EQ(read.layout->disk_guid, filled(0xD1));
    ASSERT_EQ(read.layout->entries.size(), 2u);
    const GptEntry& first = read.layout->entries[0];
    const GptEntry& second = read.layout->entries[1];
    EXPECT_EQ(first.number, 1u);
    EXPECT_EQ(first.type, filled(0xA1));
    EXPECT_EQ(first.unique, filled(0x11));
    EXPECT_EQ(first.offset, 256u * sector);
    EXPECT_EQ(first.length, 1024u * sector);
    // Numbers follow slots, not the count of used entries, so the skipped slots 1 and 2 still
    // count.
    EXPECT_EQ(second.number, 4u);
    EXPECT_EQ(second.offset, 1280u * sector);
    EXPECT_EQ(second.length, 2721u * sector);
  }
}

// Each damage leaves no valid primary table; nothing in it may be believed.
TEST(Gpt, DamagedTablesAreNoTable) {
  const struct {
    const char* what;
    std::function<void(GptImage&)> damage;
  } cases[] = {
      {"signature", [](GptImage& i) { i.header()[0] = 'X'; i.fix_header_crc(); }},
      {"header checksum", [](GptImage& i) { i.header()[60] ^= 1; }},
      {"entry array checksum", [](GptImage& i) { i.entries()[40] ^= 1; }},
      {"own LBA", [](GptImage& i) { GptImage::store(i.header() + 24, std::uint64_t{2}); i.fix_header_crc(); }},
      {"header size below 92",
       [](GptImage& i) { GptImage::store(i.header() + 12, std::uint32_t{91}); i.fix_header_crc(); }},
      {"header size above a sector",
       [](GptImage& i) { GptImage::store(i.header() + 12, std::uint32_t{513}); i.fix_header_crc(); }},
      {"entry size below 128",
       [](GptImage& i) { GptImage::store(i.header() + 84, std::uint32_t{64}); i.fix_header_crc(); }},
      {"entry array past the end",
       [](GptImage& i) { GptImage::store(i.header() + 72, std::uint64_t{4095}); i.fix_header_crc(); }},
      {"huge entry array",
       [](GptImage& i) { GptImage::store(i.header() + 80, std::uint32_t{0x7FFFFFFF}); i.fix_header_crc(); }},
      {"entry past the end",
       [](GptImage& i) { i.add_entry(5, 0xA3, 0x33, 100, 4096); i.seal(); }},
      {"entry ending before it starts",
       [](GptImage& i) { i.add_entry(5, 0xA3, 0x33, 300, 299); i.seal(); }},
  };
  for (const auto& c : cases) {
    // Each case damages a fresh image, so one damage never hides behind another.
    GptImage image = two_partition_disk(512);
    c.damage(image);
    const GptRead read = read_gpt(image.reader(), 512, image.length());
    // Damage is not a read failure: the error must stay 0 while the layout is absent.
    EXPECT_EQ(read.error, 0) << c.what;
    EXPECT_FALSE(read.layout.has_value()) << c.what;
  }
}

TEST(Gpt, DiskTooShortForAHeaderHasNoTable) {
  // One sector only: reading the header at offset 512 returns nothing.
  const GptImage image(512, 1);
  EXPECT_FALSE(read_gpt(image.reader(), 512, image.length()).layout.has_value());
}

TEST(Gpt, ReadFailureIsReportedNotTakenForNoTable) {
  // Every read fails with EIO, whatever is asked.
  const DiskReader failing = [](std::uint64_t, std::span<std::uint8_t>) { return Transfer{0, EIO}; };
  const GptRead read = read_gpt(failing, 512, 1 << 20);
  EXPECT_EQ(read.error, EIO);
  EXPECT_FALSE(read.layout.has_value());
}

}  // namespace
}  // namespace teskar::platform
